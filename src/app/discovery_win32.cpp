// Directory search for configuration discovery.
#include <windows.h>

#include "app/discovery.h"

namespace {

int list_directory(void*, const char* pattern, std::vector<DirEntry>* entries) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  // FindFirstFileA has already delivered the first entry, so it is stored before the next is asked
  // for. "." and ".." are passed on too; discover_configs drops them.
  do {
    DirEntry entry;
    copy_text(entry.name, sizeof entry.name, found.cFileName);
    entry.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries->push_back(entry);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return 1;
}

}  // namespace

// The search keeps no state between calls, hence the null context.
int discover_configs() {
  const DiscoveryPlatform platform = {nullptr, list_directory};
  return discover_configs(platform);
}
