// The key file replacement on Windows: a new file beside the key, flushed,
// then put in the key's place with one ReplaceFile.
#include <windows.h>

#include "keys/key_file.h"

namespace {

int can_replace(void*, const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) return 0;
  // Opening for writing without changing anything shows a file that access
  // rights or another program's lock keep us from replacing.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(file);
  return 1;
}

int create(void*, const char* path, void** handle) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  *handle = file;
  return 1;
}

int write(void*, void* handle, const unsigned char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle), data, chunk, &written, nullptr) || written == 0) return 0;
    data += written;
    size -= written;
  }
  return 1;
}

int flush_close(void*, void* handle) {
  BOOL flushed = FlushFileBuffers(static_cast<HANDLE>(handle));
  BOOL closed = CloseHandle(static_cast<HANDLE>(handle));
  return flushed && closed ? 1 : 0;
}

void abandon(void*, void* handle) { CloseHandle(static_cast<HANDLE>(handle)); }

// ReplaceFile rather than a plain rename: the key keeps its own access
// rights, attributes and creation time, so a key that only its owner may
// read stays so. Without a backup name, a failure leaves both files under
// their own names.
int replace(void*, const char* from, const char* to) {
  return ReplaceFileA(to, from, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) ? 1 : 0;
}

void remove(void*, const char* path) { DeleteFileA(path); }

}  // namespace

const KeyFileOps PLATFORM_KEY_FILE_OPS = {nullptr, can_replace, create, write, flush_close, abandon, replace, remove};
