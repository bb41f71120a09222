/*
 * Feeds pipe bytes to a line reader, telling the closing of the write end from other failures.
 */
#include "connection/pipe_source_win32.h"

namespace {

int read_pipe(void* context, char* buffer, unsigned max, unsigned* got) {
  DWORD n = 0;
  *got = 0;
  if (!ReadFile(static_cast<HANDLE>(context), buffer, max, &n, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? READ_BROKEN_PIPE : READ_ERROR;
  *got = n;
  // A zero-byte write also arrives here, with *got 0.
  return READ_DATA;
}

}  // namespace

ByteSource pipe_byte_source(HANDLE pipe) { return ByteSource{pipe, read_pipe}; }
