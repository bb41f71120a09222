// The proxy credentials: dialog 250 and the file it writes for OpenVPN's
// --http-proxy option, in a folder that only SYSTEM and the administrators
// can open.
#include <windows.h>

#include <cstring>

#include "app/file_guard_win32.h"
#include "app/lock_win32.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/secure_wipe.h"
#include "app/window_helpers_win32.h"
#include "prompts/prompts.h"
#include "proxy/proxy_win32.h"
#include "resource.h"

namespace {

// Typing limit of both edit controls and the base of the buffer sizes below;
// write_credentials_file copies without a length check, so its callers must keep to it.
enum { CREDENTIAL_MAX_CHARS = 48 };

// The connection whose launch asks on this thread, -1 when none does.
thread_local int t_asking_index = -1;

// The folder of the credentials files, made private to the administrators
// once per process: after that nobody else can change it.
Lock g_folder_lock;
bool g_folder_ready = false;

bool prepare_credentials_folder(const char* path) {
  char folder[PROXY_AUTHFILE_CAPACITY];
  copy_text(folder, sizeof folder, path);
  char* last = std::strrchr(folder, '\\');
  if (last == nullptr) return false;
  *last = '\0';
  Locked locked(g_folder_lock);
  if (!g_folder_ready) g_folder_ready = prepare_private_folder(folder) != 0;
  return g_folder_ready;
}

// Writes the two lines to a new file at path, in a folder that only SYSTEM
// and the administrators may open, and gives the file the same access list
// (OpenVPN runs with the administrators' rights). A file left there earlier
// is removed first and the new one is made with CREATE_NEW, never following
// a link, so that no file someone else prepared is written into; it must
// then be at path itself. False when the folder or the file cannot be
// made so.
bool write_credentials_file(const char* path, const char* username, const char* password) {
  if (!prepare_credentials_folder(path)) return false;
  AdminsOnlySecurity security;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (security.ok()) {
    DeleteFileA(path);
    file = CreateFileA(path, GENERIC_WRITE | DELETE, 0, &security.attributes, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (file != INVALID_HANDLE_VALUE && !opened_where_meant(file, path)) {
    delete_on_close(file);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[2 * (CREDENTIAL_MAX_CHARS + 2) + 1];
  const size_t user_length = std::strlen(username), password_length = std::strlen(password);
  char* p = text;
  std::memcpy(p, username, user_length);
  p += user_length;
  *p++ = '\r';
  *p++ = '\n';
  std::memcpy(p, password, password_length);
  p += password_length;
  *p++ = '\r';
  *p++ = '\n';
  const DWORD length = static_cast<DWORD>(p - text);
  DWORD written = 0;
  BOOL ok = WriteFile(file, text, length, &written, nullptr);
  secure_wipe(text, sizeof text);
  if (!ok || written != length) delete_on_close(file);
  ok = CloseHandle(file) && ok;
  return ok && written == length;
}

void on_ok(HWND dialog) {
  const char* path = reinterpret_cast<const char*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
  char username[CREDENTIAL_MAX_CHARS + 1] = "";
  char password[CREDENTIAL_MAX_CHARS + 1] = "";
  GetDlgItemTextA(dialog, IDC_PROXY_AUTH_USERNAME, username, sizeof username);
  GetDlgItemTextA(dialog, IDC_PROXY_AUTH_PASSWORD, password, sizeof password);
  SetDlgItemTextA(dialog, IDC_PROXY_AUTH_PASSWORD, "");
  // The null test comes first, so without a path nothing is created and the message shows an empty
  // name.
  bool written = path != nullptr && write_credentials_file(path, username, password);
  secure_wipe(username, sizeof username);
  secure_wipe(password, sizeof password);
  if (!written) show_message(IDS_ERR_CREATE_AUTH_FILE, path != nullptr ? path : "");
  EndDialog(dialog, IDOK);
}

}  // namespace

void proxy_authfile_path(int index, char* path, unsigned capacity) {
  proxy_authfile_for(g_options.proxy_authfile, index, path, capacity);
}

void delete_proxy_authfile(int index) {
  if (g_options.proxy_authfile[0] == '\0') return;
  char path[PROXY_AUTHFILE_CAPACITY];
  proxy_authfile_path(index, path, sizeof path);
  DeleteFileA(path);
}

INT_PTR CALLBACK proxy_auth_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      if (t_asking_index >= 0) set_open_prompt(t_asking_index, dialog);
      set_dialog_icons(dialog, IDI_CONNECTING);
      SetWindowLongPtrA(dialog, GWLP_USERDATA, lparam);
      SendDlgItemMessageA(dialog, IDC_PROXY_AUTH_USERNAME, EM_SETLIMITTEXT, CREDENTIAL_MAX_CHARS, 0);
      SendDlgItemMessageA(dialog, IDC_PROXY_AUTH_PASSWORD, EM_SETLIMITTEXT, CREDENTIAL_MAX_CHARS, 0);
      SetForegroundWindow(dialog);
      return TRUE;
    case WM_DESTROY:
      if (t_asking_index >= 0) clear_open_prompt(t_asking_index, dialog);
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        on_ok(dialog);
        return TRUE;
      }
      break;
  }
  // Cancel (the Escape key) and the close box leave no typed password in
  // the field either, as OK does.
  if ((message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) || message == WM_CLOSE)
    SetDlgItemTextA(dialog, IDC_PROXY_AUTH_PASSWORD, "");
  return end_proxy_dialog_on_cancel(dialog, message, wparam) ? TRUE : FALSE;
}

// Modal: the calling thread waits here until the dialog ends, so authfile stays valid throughout
// and any file is complete on return.
void ask_proxy_credentials(const char* authfile) {
  DialogBoxParamA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(IDD_PROXY_AUTH), nullptr,
                  proxy_auth_dialog_proc, reinterpret_cast<LPARAM>(authfile));
}

ProxyQuestionFor::ProxyQuestionFor(int index) : saved_(t_asking_index) { t_asking_index = index; }

ProxyQuestionFor::~ProxyQuestionFor() { t_asking_index = saved_; }
