// The key file replacement on POSIX systems, for the native build of the
// tests: the same steps as on Windows with open, fsync and rename. Where
// Linux allows, the new file is made without a name (O_TMPFILE) and gets it
// only once complete, so that a process killed midway leaves nothing; as on
// Windows, a failure that the program sees removes it. A file without its
// owner's write permission counts as read-only, as the Windows attribute
// does (the owner could still rename over it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "keys/key_file.h"

namespace {

struct NewFile {
  int fd;
  std::string path;
  bool unnamed;  // made with O_TMPFILE: linked to path once complete
};

int can_replace(void*, const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || (info.st_mode & S_IWUSR) == 0) return 0;
  int fd = open(path, O_WRONLY);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int create(void*, const char* path, void** handle) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(folder_of(path).c_str(), O_WRONLY | O_TMPFILE, 0600);
#endif
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  *handle = new NewFile{fd, path, unnamed};
  return 1;
}

int write_all(void*, void* handle, const unsigned char* data, size_t size) {
  const int fd = static_cast<NewFile*>(handle)->fd;
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 0;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 1;
}

int flush_close(void*, void* handle) {
  NewFile* f = static_cast<NewFile*>(handle);
  bool ok = fsync(f->fd) == 0;
  if (ok && f->unnamed) {
    // A file of that name from an earlier attempt gives way.
    unlink(f->path.c_str());
    const std::string self = "/proc/self/fd/" + std::to_string(f->fd);
    ok = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, f->path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  ok = close(f->fd) == 0 && ok;
  delete f;
  return ok ? 1 : 0;
}

void abandon(void*, void* handle) {
  NewFile* f = static_cast<NewFile*>(handle);
  close(f->fd);
  delete f;
}

int replace(void*, const char* from, const char* to) { return rename(from, to) == 0 ? 1 : 0; }

void remove_file(void*, const char* path) { unlink(path); }

}  // namespace

const KeyFilePlatform KEY_FILE_PLATFORM = {nullptr, can_replace, create, write_all, flush_close, abandon, replace,
                                          remove_file};
