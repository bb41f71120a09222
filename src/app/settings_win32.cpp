// Settings in the registry: HKLM\Software\OpenVPN (read only), the
// administrators' policy, the program's key in HKEY_LOCAL_MACHINE (read
// only), and the program's own key in HKEY_CURRENT_USER.
#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "app/messages.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/settings_registry_win32.h"
#include "resource.h"

namespace {

const char OPENVPN_KEY[] = "Software\\OpenVPN";

int windows_directory(void*, char* buf, unsigned capacity) {
  UINT n = GetWindowsDirectoryA(buf, capacity);
  return n != 0 && n < capacity;
}

// The 64-bit OpenVPN installer writes its key in the 64-bit registry view
// only, where a 32-bit program's plain reads are redirected away from
// (to WOW6432Node); the 32-bit installer writes the 32-bit view. The 64-bit
// view is read first; on 32-bit Windows both flags name the one registry.
int read_install_folder(void*, char* buf, unsigned capacity) {
  int result = INSTALL_FOLDER_NO_KEY;
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, OPENVPN_KEY, 0, KEY_READ | view, &key) != ERROR_SUCCESS) continue;
    int stored = read_string_value(key, "", buf, capacity);
    RegCloseKey(key);
    if (stored) return INSTALL_FOLDER_OK;
    result = INSTALL_FOLDER_NO_VALUE;
  }
  return result;
}

// The policy key is read in the same two views as OpenVPN's key, the 64-bit
// one first: an administrator's tool may write either.
int query_policy(void*, const char* name, char* buf, unsigned capacity) {
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, APP_REGISTRY_KEY, 0, KEY_READ | view, &key) != ERROR_SUCCESS) continue;
    int stored = read_string_value(key, name, buf, capacity);
    RegCloseKey(key);
    if (stored) return QUERY_OK;
  }
  buf[0] = '\0';
  return QUERY_MISSING;
}

int query_value(void*, const char* name, char* buf, unsigned capacity) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, APP_REGISTRY_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    DWORD disposition;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, APP_REGISTRY_KEY, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &key, &disposition) != ERROR_SUCCESS)
      return QUERY_NO_KEY;
  }
  DWORD type = 0;
  DWORD size = capacity;
  LONG status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) {
    buf[0] = '\0';
    return QUERY_MISSING;
  }
  if (status != ERROR_SUCCESS || type != REG_SZ) {
    buf[0] = '\0';
    return QUERY_UNUSABLE;
  }
  return terminate_stored_text(buf, size, capacity) ? QUERY_OK : QUERY_UNUSABLE;
}

int store_value(void*, const char* name, const char* text) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, APP_REGISTRY_KEY, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
    return STORE_NO_KEY;
  LONG status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               static_cast<DWORD>(std::strlen(text) + 1));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? STORE_OK : STORE_FAILED;
}

void expand(void*, const char* text, char* buf, unsigned capacity) {
  // Expand into a roomy buffer first: the result is then cut to the field.
  static char expanded[32768];
  DWORD n = ExpandEnvironmentStringsA(text, expanded, sizeof expanded);
  if (n == 0 || n > sizeof expanded) {
    copy_text(buf, capacity, text);
    return;
  }
  copy_text(buf, capacity, expanded);
}

}  // namespace

int read_string_value(HKEY key, const char* name, char* buf, unsigned capacity) {
  DWORD type = 0;
  DWORD size = capacity;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return 0;
  if (type != REG_SZ) return 0;
  return static_cast<int>(terminate_stored_text(buf, size, capacity));
}

int write_string_value(HKEY key, const char* name, const char* text) {
  if (RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(std::strlen(text) + 1)) != ERROR_SUCCESS) {
    show_message(IDS_ERR_WRITE_REGISTRY_VALUE, APP_REGISTRY_KEY, name);
    return 0;
  }
  return 1;
}

int load_settings_win32() {
  const SettingsPlatform platform = {nullptr,     windows_directory, read_install_folder, query_value,
                                     store_value, expand,            query_policy};
  return load_settings(platform);
}
