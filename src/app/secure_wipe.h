// Wiping buffers that held a passphrase, user name or password.
#pragma once

#include <cstddef>

// Overwrites size bytes at data with zeros. The stores go through a volatile
// pointer, so the compiler keeps them even when the buffer is never read
// again (a plain memset before a buffer dies may be dropped).
inline void secure_wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
}
