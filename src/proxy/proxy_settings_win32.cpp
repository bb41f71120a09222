// The proxy settings in the registry and the Proxy Settings dialog (200).
#include <windows.h>
#include <shlobj.h>

#include "app/lock_win32.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/settings_registry_win32.h"
#include "app/window_helpers_win32.h"
#include "proxy/proxy_win32.h"
#include "resource.h"

namespace {

// Guards the proxy part of g_options: the dialog's OK writes it on the main
// thread while a launch on a monitor thread may be copying it.
Lock g_proxy_lock;

// Where the credentials files go when the system cannot say where its
// ProgramData folder is.
const char FALLBACK_CREDENTIALS_FOLDER[] = "C:\\ProgramData\\Quillmoor\\";

// The folder for the credentials files, ending in a backslash: Quillmoor in
// the system's ProgramData folder, as the known-folder API (not the
// environment) names it. False when it cannot be named in the ANSI code
// page or does not fit.
bool credentials_folder(char* folder, unsigned capacity) {
  PWSTR wide = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &wide))) return false;
  char path[MAX_PATH + 1];
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, path, sizeof path, nullptr, &lossy);
  CoTaskMemFree(wide);
  if (n == 0 || lossy) return false;
  size_t len = lstrlenA(path);
  if (len > 0 && path[len - 1] == '\\') path[--len] = '\0';
  if (len + sizeof "\\Quillmoor\\" > sizeof path) return false;
  lstrcatA(path, "\\Quillmoor\\");
  if (!proxy_temp_folder_fits(path)) return false;
  copy_text(folder, capacity, path);
  return true;
}

HWND item(HWND dialog, int id) { return GetDlgItem(dialog, id); }
bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

void enable(HWND dialog, int id, bool on) { EnableWindow(item(dialog, id), on ? TRUE : FALSE); }

void apply_enabling(HWND dialog, int clicked) {
  const ProxyEnabling e = proxy_enabling_after_click(clicked, checked(dialog, IDC_PROXY_TYPE_HTTP));
  const struct {
    int control_set;
    int ids[2];
  } groups[] = {
      {PROXY_TYPE_BUTTONS, {IDC_PROXY_TYPE_HTTP, IDC_PROXY_TYPE_SOCKS}},
      {PROXY_HTTP_FIELDS, {IDC_PROXY_HTTP_ADDRESS, IDC_PROXY_HTTP_PORT}},
      {PROXY_HTTP_AUTH, {IDC_PROXY_HTTP_AUTH, IDC_PROXY_HTTP_AUTH}},
      {PROXY_SOCKS_FIELDS, {IDC_PROXY_SOCKS_ADDRESS, IDC_PROXY_SOCKS_PORT}},
  };
  for (const auto& g : groups) {
    if ((e.changed & g.control_set) == 0) continue;
    for (int id : g.ids) enable(dialog, id, (e.enabled & g.control_set) != 0);
  }
}

void on_init(HWND dialog) {
  set_dialog_icons(dialog, IDI_APP);
  SendDlgItemMessageA(dialog, IDC_PROXY_HTTP_PORT, EM_SETLIMITTEXT, PROXY_PORT_CAPACITY - 1, 0);
  SendDlgItemMessageA(dialog, IDC_PROXY_SOCKS_PORT, EM_SETLIMITTEXT, PROXY_PORT_CAPACITY - 1, 0);
  const ProxySettings s = current_proxy_settings();
  CheckRadioButton(dialog, IDC_PROXY_TYPE_HTTP, IDC_PROXY_TYPE_SOCKS,
                   s.type == PROXY_TYPE_SOCKS ? IDC_PROXY_TYPE_SOCKS : IDC_PROXY_TYPE_HTTP);
  const int source_buttons[] = {IDC_PROXY_SOURCE_CONFIG, IDC_PROXY_SOURCE_IE, IDC_PROXY_SOURCE_MANUAL};
  // What a click on the source button does: select it and apply its
  // enabling rule. (BM_CLICK itself may fail while the dialog is not yet
  // active.) Source 3 selects no button and leaves everything enabled.
  if (s.source >= PROXY_SOURCE_CONFIG && s.source <= PROXY_SOURCE_MANUAL) {
    CheckRadioButton(dialog, IDC_PROXY_SOURCE_CONFIG, IDC_PROXY_SOURCE_MANUAL, source_buttons[s.source]);
    apply_enabling(dialog, source_buttons[s.source]);
  }
  SetDlgItemTextA(dialog, IDC_PROXY_HTTP_ADDRESS, s.http_address);
  SetDlgItemTextA(dialog, IDC_PROXY_HTTP_PORT, s.http_port);
  SetDlgItemTextA(dialog, IDC_PROXY_SOCKS_ADDRESS, s.socks_address);
  SetDlgItemTextA(dialog, IDC_PROXY_SOCKS_PORT, s.socks_port);
  if (s.http_auth) CheckDlgButton(dialog, IDC_PROXY_HTTP_AUTH, BST_CHECKED);
}

ProxyEntries read_entries(HWND dialog) {
  ProxyEntries e;
  e.source_config = checked(dialog, IDC_PROXY_SOURCE_CONFIG);
  e.source_ie = checked(dialog, IDC_PROXY_SOURCE_IE);
  e.source_manual = checked(dialog, IDC_PROXY_SOURCE_MANUAL);
  e.type_http = checked(dialog, IDC_PROXY_TYPE_HTTP);
  e.http_auth = checked(dialog, IDC_PROXY_HTTP_AUTH);
  GetDlgItemTextA(dialog, IDC_PROXY_HTTP_ADDRESS, e.http_address, sizeof e.http_address);
  GetDlgItemTextA(dialog, IDC_PROXY_HTTP_PORT, e.http_port, sizeof e.http_port);
  GetDlgItemTextA(dialog, IDC_PROXY_SOCKS_ADDRESS, e.socks_address, sizeof e.socks_address);
  GetDlgItemTextA(dialog, IDC_PROXY_SOCKS_PORT, e.socks_port, sizeof e.socks_port);
  return e;
}

// The program's key, open for writing while the values are saved.
struct RegistryStore {
  HKEY key = nullptr;
};

const ProxyStorePlatform WIN32_STORE = {
    nullptr,
    APP_REGISTRY_KEY,
    [](void* context) {
      RegistryStore& r = *static_cast<RegistryStore*>(context);
      DWORD disposition;
      return RegCreateKeyExA(HKEY_CURRENT_USER, APP_REGISTRY_KEY, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &r.key, &disposition) == ERROR_SUCCESS
                 ? 1
                 : 0;
    },
    [](void* context, const char* name, const char* text) {
      return write_string_value(static_cast<RegistryStore*>(context)->key, name, text);
    },
    [](void* context) { RegCloseKey(static_cast<RegistryStore*>(context)->key); },
};

}  // namespace

ProxySettings current_proxy_settings() {
  Locked locked(g_proxy_lock);
  return proxy_settings_of(g_options);
}

void set_current_proxy_settings(const ProxySettings& settings) {
  Locked locked(g_proxy_lock);
  set_proxy_settings(g_options, settings);
}

void load_proxy_settings() {
  char folder[PROXY_AUTHFILE_CAPACITY];
  if (!credentials_folder(folder, sizeof folder)) {
    show_message(IDS_ERR_PROGRAMDATA_PATH);
    copy_text(folder, sizeof folder, FALLBACK_CREDENTIALS_FOLDER);
  }
  char authfile[PROXY_AUTHFILE_CAPACITY];
  proxy_authfile_base(folder, authfile, sizeof authfile);

  ProxySettings settings = proxy_settings_of(g_options);
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, APP_REGISTRY_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    const ProxyReadPlatform reader = {
        &key,
        [](void* context, const char* name, char* buffer, unsigned capacity) {
          // Through a buffer of our own: a failed query may have written
          // into it, and the field must then keep its value.
          char value[PROXY_ADDRESS_CAPACITY];
          if (capacity > sizeof value) capacity = sizeof value;
          int stored = read_string_value(*static_cast<HKEY*>(context), name, value, capacity);
          if (stored) copy_text(buffer, capacity, value);
          return stored;
        },
    };
    read_proxy_values(&reader, settings);
    RegCloseKey(key);
  }
  Locked locked(g_proxy_lock);
  copy_text(g_options.proxy_authfile, sizeof g_options.proxy_authfile, authfile);
  set_proxy_settings(g_options, settings);
}

int validate_proxy_settings(HWND dialog) {
  int message = check_proxy_entries(read_entries(dialog));
  if (message == 0) return 1;
  show_message(message);
  return 0;
}

void save_proxy_settings(HWND dialog) {
  char source_text[FLAG_CAPACITY];
  const ProxySettings s = proxy_settings_from_entries(read_entries(dialog), current_proxy_settings(), source_text);
  set_current_proxy_settings(s);
  // The registry is written outside the lock: its messages must not hold
  // up a launch.
  RegistryStore registry;
  ProxyStorePlatform store = WIN32_STORE;
  store.context = &registry;
  write_proxy_values(store, s, source_text);
}

INT_PTR CALLBACK proxy_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      on_init(dialog);
      return TRUE;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      if (id == IDOK) {
        if (validate_proxy_settings(dialog)) {
          save_proxy_settings(dialog);
          EndDialog(dialog, IDOK);
        }
        return TRUE;
      }
      if (HIWORD(wparam) == BN_CLICKED && id != IDCANCEL) apply_enabling(dialog, id);
      break;
    }
  }
  return end_proxy_dialog_on_cancel(dialog, message, wparam) ? TRUE : FALSE;
}

bool end_proxy_dialog_on_cancel(HWND dialog, UINT message, WPARAM wparam) {
  if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
    return true;
  }
  if (message == WM_CLOSE) {
    EndDialog(dialog, 0);
    return true;
  }
  return false;
}
