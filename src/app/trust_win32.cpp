// What the trust decision needs from Windows: the token's elevation, the
// trusted folders, and each folder's attributes, final path and security
// descriptor.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "app/file_guard_win32.h"
#include "app/options.h"
#include "app/settings_registry_win32.h"
#include "app/trust.h"

namespace {

std::wstring widen(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], n);
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

std::string narrow(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], n, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(n - 1));
  return utf8;
}

std::string without_trailing_backslash(std::string path) {
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// Elevated when the token says so; where it cannot tell (a Windows without
// elevation), the program is taken to hold every right it may have.
int elevated(void*) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  BOOL known = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return !known || elevation.TokenIsElevated != 0;
}

void add_root(std::vector<std::string>* roots, const wchar_t* folder) {
  std::string path = without_trailing_backslash(narrow(folder));
  if (plain_path(path)) roots->push_back(path);
}

// A REG_SZ value of a key below HKEY_LOCAL_MACHINE in one registry view.
bool read_machine_text(const char* key_name, const wchar_t* value, REGSAM view, wchar_t* buf, DWORD capacity) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = (capacity - 1) * sizeof(wchar_t);
  LONG status = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return false;
  buf[size / sizeof(wchar_t)] = L'\0';
  return true;
}

// The Windows folder of the system (not a per-user one), the Program Files
// folders as the machine's registry names them (never the environment,
// which the user sets), and OpenVPN's install folder in both views.
std::vector<std::string> roots(void*) {
  std::vector<std::string> result;
  wchar_t folder[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  if (n != 0 && n < MAX_PATH) add_root(&result, folder);
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    for (const wchar_t* value : {L"ProgramFilesDir", L"ProgramFilesDir (x86)", L"ProgramW6432Dir"})
      if (read_machine_text("Software\\Microsoft\\Windows\\CurrentVersion", value, view, folder, MAX_PATH + 1))
        add_root(&result, folder);
    if (read_machine_text("Software\\OpenVPN", L"", view, folder, MAX_PATH + 1)) add_root(&result, folder);
  }
  return result;
}

SecurityDescription windows_folder(void*) { return windows_folder_security(); }

// The settings hold text in the program's code page, as the A functions
// that run them read it; a byte sequence without an exact wide form cannot
// be checked.
int to_utf8(void*, const char* text, std::string* utf8) {
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return 0;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, &wide[0], n);
  *utf8 = narrow(wide.c_str());
  return 1;
}

void describe(void*, PathStep* step) {
  const std::wstring path = widen(step->path);
  DWORD attributes = GetFileAttributesW(path.c_str());
  step->exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!step->exists) return;
  step->reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  HANDLE object = open_for_security(path.c_str());
  if (object == INVALID_HANDLE_VALUE) return;
  wchar_t final_path[MAX_PATH + 8];
  DWORD n = GetFinalPathNameByHandleW(object, final_path, MAX_PATH + 8, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n != 0 && n < MAX_PATH + 8) {
    const wchar_t* local = final_path;
    // "\\?\C:\..." for a local drive; "\\?\UNC\..." stays as it is and
    // does not match.
    if (wcsncmp(local, L"\\\\?\\", 4) == 0 && local[4] != L'\0' && local[5] == L':') local += 4;
    step->final_path = narrow(local);
  }
  step->security = describe_security(object);
  CloseHandle(object);
}

}  // namespace

int check_setting_places_win32() {
  const TrustPlatform platform = {nullptr, elevated, roots, windows_folder, to_utf8, describe};
  return check_setting_places(platform);
}
