// Directory search for configuration discovery. The folder is listed with
// the wide-character functions: the ANSI ones give each name through the
// code page's best-fit mapping, where a look-alike of a character (a
// full-width quote, a division slash) becomes the real one.
#include <windows.h>

#include <string>

#include "app/discovery.h"

namespace {

// name in the program's code page; 0 when it has no exact form there (a
// character was replaced or did not come back the same).
int exact_ansi_name(const wchar_t* wide, char* name, int capacity) {
  // UTF-8 as the code page takes neither flag nor default character (and
  // has no best fit); the round trip below still checks it.
  const bool utf8 = GetACP() == CP_UTF8;
  BOOL defaulted = FALSE;
  int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, name, capacity, nullptr,
                              utf8 ? nullptr : &defaulted);
  if (n <= 0) {
    name[0] = '\0';
    return 0;
  }
  if (defaulted) return 0;
  wchar_t back[PATH_CAPACITY];
  int m = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, back, PATH_CAPACITY);
  return m > 0 && wcscmp(back, wide) == 0;
}

int list_directory(void*, const char* pattern, std::vector<DirEntry>* entries) {
  wchar_t wide_pattern[PATH_CAPACITY + 2];
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, pattern, -1, wide_pattern, PATH_CAPACITY + 2) <= 0) return 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide_pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    DirEntry entry;
    entry.name_lost = !exact_ansi_name(found.cFileName, entry.name, sizeof entry.name);
    if (entry.name_lost && entry.name[0] == '\0') {
      // Too long for the field in this code page: what fits, for the message.
      WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, entry.name, sizeof entry.name, nullptr, nullptr);
      entry.name[sizeof entry.name - 1] = '\0';
    }
    entry.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries->push_back(entry);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return 1;
}

}  // namespace

int discover_configs_win32() {
  const DiscoveryPlatform platform = {nullptr, list_directory};
  return discover_configs(platform);
}
