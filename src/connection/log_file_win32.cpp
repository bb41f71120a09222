#include "connection/log_file_win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "app/file_guard_win32.h"

std::FILE* open_log_file(const char* path, bool append, bool* redirected) {
  *redirected = false;
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return nullptr;
  // The sharing of the C library's fopen: others may read and write the
  // log while it is open, as a viewer does.
  HANDLE file = INVALID_HANDLE_VALUE;
  bool created = false;
  GuardedOpen opened = open_unredirected(full, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, true,
                                         FILE_ATTRIBUTE_NORMAL, &file, &created);
  if (opened == GUARDED_REDIRECTED) *redirected = true;
  if (opened != GUARDED_OPENED) return nullptr;
  // Emptied as fopen's "w" would; only a file on a disk has an end to set.
  if (!append && !created && GetFileType(file) == FILE_TYPE_DISK) {
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      CloseHandle(file);
      return nullptr;
    }
  }
  // Text mode as fopen's default: each "\n" is written as CRLF. With
  // _O_APPEND every write goes to the end, wherever others wrote.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_TEXT | (append ? _O_APPEND : 0));
  if (fd == -1) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, append ? "a" : "w");
  if (stream == nullptr) _close(fd);
  return stream;
}
