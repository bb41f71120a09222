// The key file replacement on POSIX systems, for the native build of the
// tests: the same steps as on Windows with open, fsync and rename. A file
// without its owner's write permission counts as read-only, as the Windows
// attribute does (the owner could still rename over it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>

#include "keys/key_file.h"

namespace {

int fd_of(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

int can_replace(void*, const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || (info.st_mode & S_IWUSR) == 0) return 0;
  int fd = open(path, O_WRONLY);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int create(void*, const char* path, void** handle) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  *handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  return 1;
}

int write_all(void*, void* handle, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd_of(handle), data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 0;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 1;
}

int flush_close(void*, void* handle) {
  int synced = fsync(fd_of(handle));
  int closed = close(fd_of(handle));
  return synced == 0 && closed == 0 ? 1 : 0;
}

void abandon(void*, void* handle) { close(fd_of(handle)); }

int replace(void*, const char* from, const char* to) { return rename(from, to) == 0 ? 1 : 0; }

void remove_file(void*, const char* path) { unlink(path); }

}  // namespace

const KeyFileOps PLATFORM_KEY_FILE_OPS = {nullptr, can_replace, create, write_all, flush_close, abandon, replace,
                                          remove_file};
