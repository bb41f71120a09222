// qm_key_writer.exe (key_writer_child.h): ends itself as a killed program
// would, with half of a new key written. The unit tests run it to see what
// such an end leaves on the disk.
#include "key_writer_child.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "app/messages.h"
#include "keys/key_file.h"
#include "keys/passphrase_change.h"

int load_message_text(int, char* buf, int capacity) {
  if (capacity > 0) buf[0] = '\0';
  return 0;
}

int present_message(MessageKind, const char*, const char*) { return ANSWER_OK; }

namespace {

std::u16string widen(const char* text) { return std::u16string(text, text + std::strlen(text)); }

int write_half_then_die(void*, void* handle, const unsigned char* data, size_t size) {
  KEY_FILE_PLATFORM.write(nullptr, handle, data, size / 2);
  TerminateProcess(GetCurrentProcess(), kKeyWriterKilled);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  KeyFilePlatform ops = KEY_FILE_PLATFORM;
  ops.write = write_half_then_die;
  const std::u16string old_passphrase = widen(argv[3]), new_passphrase = widen(argv[4]);
  auto rewrite = std::strcmp(argv[1], "pkcs12") == 0 ? rewrite_pkcs12_key : rewrite_pem_key;
  rewrite(ops, argv[2], reinterpret_cast<const uint16_t*>(old_passphrase.c_str()),
          reinterpret_cast<const uint16_t*>(new_passphrase.c_str()));
  return 3;  // the write was never reached
}
