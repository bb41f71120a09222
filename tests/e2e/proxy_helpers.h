// What the proxy tests share: the texts and ids of the proxy dialogs, reading
// and clicking dialog 200 from outside the program, the credentials dialog
// 250, the credentials files and their security, and Internet Explorer's
// proxy settings in the registry.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "connection_helpers.h"
#include "harness.h"
#include "prompt_helpers.h"

namespace e2e {

namespace proxy_text {

constexpr char kHttpAddress[] = "You must specify a HTTP proxy address.";                  // 1601
constexpr char kHttpPort[] = "You must specify a HTTP proxy port.";                        // 1602
constexpr char kHttpPortRange[] = "You must specify a HTTP proxy port between 1-65535";    // 1603
constexpr char kSocksAddress[] = "You must specify a SOCKS proxy address.";                // 1604
constexpr char kSocksPort[] = "You must specify a SOCKS proxy port.";                      // 1605
constexpr char kSocksPortRange[] = "You must specify a SOCKS proxy port between 1-65535";  // 1606
constexpr char kCreateKey[] = "Error creating \"HKEY_CURRENT_USER\\%s\" key.";             // 1607
constexpr char kCreateAuthFile[] = "Error creating AUTH file. (%s)";                       // 1609
constexpr char kIeProxy[] = "Unable to get IE proxy settings because:\n%s";                // 1208
constexpr char kWriteValue[] = "Error writing registry value \"HKEY_CURRENT_USER\\%s\\%s\".";  // 1812

}  // namespace proxy_text

constexpr int IDM_PROXY = 221;

// Dialog 200.
constexpr int ID_SOURCE_CONFIG = 210;
constexpr int ID_SOURCE_IE = 211;
constexpr int ID_SOURCE_MANUAL = 212;
constexpr int ID_TYPE_HTTP = 213;
constexpr int ID_HTTP_ADDRESS = 214;
constexpr int ID_HTTP_PORT = 215;
constexpr int ID_HTTP_AUTH = 218;
constexpr int ID_TYPE_SOCKS = 219;
constexpr int ID_SOCKS_ADDRESS = 220;
constexpr int ID_SOCKS_PORT = 221;

// Dialog 250.
constexpr int ID_AUTH_USERNAME = 251;
constexpr int ID_AUTH_PASSWORD = 252;

constexpr wchar_t kProxyDialogCaption[] = L"OpenVPN\u2014Proxy Settings";
constexpr wchar_t kProxyAuthCaption[] = L"OpenVPN\u2014Proxy Authentication";

// The visible top-level dialogs of a process with this caption.
inline std::vector<HWND> dialogs_captioned(DWORD pid, const wchar_t* caption) {
  std::vector<HWND> found;
  for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", caption); w != nullptr;
       w = FindWindowExW(nullptr, w, L"#32770", caption)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid && IsWindowVisible(w)) found.push_back(w);
  }
  return found;
}

inline bool is_checked(HWND dialog, int id) {
  return send_bounded_a(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// Clicks a button of another process's dialog as the mouse does.
inline void click(HWND dialog, int id) { send_bounded_a(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// What dialog 200 shows, as text: the checked buttons, the disabled
// controls, and the four fields.
struct ProxyDialogView {
  std::string checked;
  std::string disabled;
  std::string fields;
};

inline ProxyDialogView read_proxy_dialog(HWND dialog) {
  ProxyDialogView view;
  auto add = [](std::string& list, int id) { list += (list.empty() ? "" : " ") + std::to_string(id); };
  for (int id : {ID_SOURCE_CONFIG, ID_SOURCE_IE, ID_SOURCE_MANUAL, ID_TYPE_HTTP, ID_TYPE_SOCKS, ID_HTTP_AUTH})
    if (is_checked(dialog, id)) add(view.checked, id);
  for (int id : {ID_SOURCE_CONFIG, ID_SOURCE_IE, ID_SOURCE_MANUAL, ID_TYPE_HTTP, ID_HTTP_ADDRESS, ID_HTTP_PORT,
                 ID_HTTP_AUTH, ID_TYPE_SOCKS, ID_SOCKS_ADDRESS, ID_SOCKS_PORT})
    if (!IsWindowEnabled(GetDlgItem(dialog, id))) add(view.disabled, id);
  view.fields = control_text_of(GetDlgItem(dialog, ID_HTTP_ADDRESS)) + ":" +
                control_text_of(GetDlgItem(dialog, ID_HTTP_PORT)) + " " +
                control_text_of(GetDlgItem(dialog, ID_SOCKS_ADDRESS)) + ":" +
                control_text_of(GetDlgItem(dialog, ID_SOCKS_PORT));
  return view;
}

inline std::ostream& operator<<(std::ostream& os, const ProxyDialogView& v) {
  return os << "checked [" << v.checked << "] disabled [" << v.disabled << "] fields [" << v.fields << "]";
}
inline bool operator==(const ProxyDialogView& a, const ProxyDialogView& b) {
  return a.checked == b.checked && a.disabled == b.disabled && a.fields == b.fields;
}

// The proxy values under the program's key, "name=text" in the order of the
// dialog's writes; absent values are left out.
inline std::string stored_proxy_values() {
  std::string out;
  for (const char* name : {"proxy_source", "proxy_type", "proxy_http_auth", "proxy_http_address", "proxy_http_port",
                           "proxy_socks_address", "proxy_socks_port"}) {
    std::optional<RegValue> v = reg_get(HKEY_CURRENT_USER, kQuillmoorKey, name);
    if (!v) continue;
    out += (out.empty() ? "" : " ") + std::string(name) + "=" + v->text();
  }
  return out;
}

// Where the program keeps the credentials files: Quillmoor in the system's
// ProgramData folder, as the shell names it. Empty when it cannot tell.
inline std::string credentials_folder() {
  char path[MAX_PATH] = "";
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return std::string();
  return join(path, "Quillmoor");
}

// Internet Explorer's manual proxy, where WinINet reads it.
constexpr char kInternetSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The SID of the user this process runs as, as text.
inline std::string current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size ? size : 1);
  std::string text;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    char* sid = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

// A file's access list read back: "protected" when it inherits nothing,
// then one "SID:allow:MASK" or "SID:deny:MASK" per entry; "no DACL" when it
// has none (everyone may do everything), "unreadable" when it cannot be read.
inline std::string file_access_list(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return "unreadable";
  std::string out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  if (dacl == nullptr) {
    out = "no DACL";
  } else {
    if (control & SE_DACL_PROTECTED) out = "protected";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      PSID sid = nullptr;
      ACCESS_MASK mask = 0;
      const char* kind = "other";
      if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
        kind = "allow";
      } else if (ace->AceType == ACCESS_DENIED_ACE_TYPE) {
        sid = &reinterpret_cast<ACCESS_DENIED_ACE*>(ace)->SidStart;
        mask = reinterpret_cast<ACCESS_DENIED_ACE*>(ace)->Mask;
        kind = "deny";
      }
      char* text = nullptr;
      std::string who = "?";
      if (sid != nullptr && ConvertSidToStringSidA(sid, &text)) {
        who = text;
        LocalFree(text);
      }
      char entry[160];
      std::snprintf(entry, sizeof entry, " %s:%s:0x%lx", who.c_str(), kind, static_cast<unsigned long>(mask));
      out += entry;
    }
  }
  LocalFree(descriptor);
  return out;
}

}  // namespace e2e
