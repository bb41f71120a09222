// The key file replacement on Windows: a new file beside the key, flushed,
// then put in the key's place with one ReplaceFile.
#include <windows.h>

#include "keys/key_file.h"

namespace {

// The new file while it is written. It is marked for deletion until it is
// complete, so that the system removes it should the program end midway
// (killed, or the machine going down); where the file system cannot mark
// it, a failure that the program sees still removes it.
struct NewFile {
  HANDLE file;
  bool marked;
};

bool set_delete_mark(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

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
  HANDLE file = CreateFileA(path, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  *handle = new NewFile{file, set_delete_mark(file, true)};
  return 1;
}

int write(void*, void* handle, const unsigned char* data, size_t size) {
  HANDLE file = static_cast<NewFile*>(handle)->file;
  while (size > 0) {
    DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return 0;
    data += written;
    size -= written;
  }
  return 1;
}

// Flushed and complete, the file loses its deletion mark and is closed; a
// file that could not be flushed keeps it and goes with the close.
int flush_close(void*, void* handle) {
  NewFile* f = static_cast<NewFile*>(handle);
  bool kept = FlushFileBuffers(f->file) != 0 && (!f->marked || set_delete_mark(f->file, false));
  bool closed = CloseHandle(f->file) != 0;
  delete f;
  return kept && closed ? 1 : 0;
}

void abandon(void*, void* handle) {
  NewFile* f = static_cast<NewFile*>(handle);
  CloseHandle(f->file);
  delete f;
}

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
