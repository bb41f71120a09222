// IBM code page 850, the code page OpenVPN before 2.4 reads its answers in.
//
// The conversion takes UTF-16 text as 16-bit units (Windows' WCHAR): the
// Win32 layer passes its WCHAR buffers as uint16_t, which keeps this code
// independent of the width of wchar_t.
#pragma once

#include <cstdint>

enum { CP850_SIZE = 256 };

// The Unicode character of each byte value of code page 850. Bytes 0x00 to
// 0x7F are the characters with the same number, the control characters
// included.
extern const uint16_t CP850_TABLE[CP850_SIZE];

// Converts NUL-terminated UTF-16 source into dest, size bytes (size at least
// 1): at most size - 1 bytes and the terminator. A unit that no byte of the
// code page stands for is written as "." (0x2E). Units beyond size - 1 are
// dropped and do not count as a failure. Returns 1 when every unit written
// was converted, 0 when at least one became ".".
int wide_to_cp850(const uint16_t* source, char* dest, int size);
