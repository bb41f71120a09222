// The prompt dialogs 150 and 180 and the answers' writes to OpenVPN's
// standard input.
//
// Both dialogs run modally, without an owner, on the thread that reads the
// connection's output: while one is open that connection's output waits.
// Each dialog gets the address of its caller's buffer at creation, so two
// connections can prompt at the same time.
#include <windows.h>

#include <cstdint>

#include "app/options.h"
#include "connection/control.h"
#include "connection/status_window.h"
#include "prompts/answers.h"
#include "prompts/prompts.h"
#include "resource.h"

static_assert(DIALOG_OK == IDOK && DIALOG_CANCEL == IDCANCEL, "dialog results are IDOK and IDCANCEL");
static_assert(sizeof(WCHAR) == sizeof(uint16_t), "WCHAR is one UTF-16 unit");

INT_PTR CALLBACK passphrase_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK auth_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

namespace {

// Gives the dialog the connecting icon, keeps the caller's buffer address
// and brings the dialog to the foreground with the focus in its first field.
void init_prompt_dialog(HWND dialog, LPARAM buffer, int first_field) {
  set_dialog_icons(dialog, IDI_CONNECTING);
  SetWindowLongPtrA(dialog, GWLP_USERDATA, buffer);
  SetForegroundWindow(dialog);
  SetFocus(GetDlgItem(dialog, first_field));
}

template <typename T>
T* dialog_buffer(HWND dialog) {
  return reinterpret_cast<T*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
}

// Reads an edit control as UTF-16, at most max_chars characters.
void read_field(HWND dialog, int control, uint16_t* text, int max_chars) {
  GetDlgItemTextW(dialog, control, reinterpret_cast<LPWSTR>(text), max_chars + 1);
}

void on_passphrase_ok(HWND dialog) {
  uint16_t* input = dialog_buffer<uint16_t>(dialog);
  if (input != nullptr) read_field(dialog, IDC_PASSPHRASE, input, PASSPHRASE_MAX_CHARS);
  SetDlgItemTextW(dialog, IDC_PASSPHRASE, L"");
  EndDialog(dialog, IDOK);
}

void on_auth_ok(HWND dialog) {
  // The UTF-16 copies live only while OK is handled.
  uint16_t username[AUTH_MAX_CHARS + 1];
  uint16_t password[AUTH_MAX_CHARS + 1];
  read_field(dialog, IDC_AUTH_USERNAME, username, AUTH_MAX_CHARS);
  read_field(dialog, IDC_AUTH_PASSWORD, password, AUTH_MAX_CHARS);
  if (AuthAnswer* answer = dialog_buffer<AuthAnswer>(dialog)) fill_auth_answer(answer, username, password);
  SecureZeroMemory(username, sizeof username);
  SecureZeroMemory(password, sizeof password);
  SetDlgItemTextW(dialog, IDC_AUTH_USERNAME, L"");
  SetDlgItemTextW(dialog, IDC_AUTH_PASSWORD, L"");
  EndDialog(dialog, IDOK);
}

// Shared by both dialogs: OK is the dialog's own, Cancel and the title-bar
// close button end it at once. Closing ends with 0, which the caller takes
// as OK with an empty answer.
INT_PTR prompt_dialog_message(HWND dialog, UINT message, WPARAM wparam, void (*on_ok)(HWND)) {
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK:
          on_ok(dialog);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, IDCANCEL);
          return TRUE;
      }
      break;
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
  }
  return FALSE;
}

int run_dialog(int template_id, DLGPROC procedure, void* buffer) {
  return static_cast<int>(DialogBoxParamA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(template_id),
                                          nullptr, procedure, reinterpret_cast<LPARAM>(buffer)));
}

int ask_passphrase(void*, uint16_t* input) { return run_dialog(IDD_PASSPHRASE, passphrase_dialog_proc, input); }

int ask_auth(void*, AuthAnswer* answer) { return run_dialog(IDD_AUTH, auth_dialog_proc, answer); }

void stop(void*, int index) { stop_openvpn(index); }

int write_stdin(void*, int index, const char* bytes, size_t length) {
  HANDLE pipe = static_cast<HANDLE>(g_options.connections[index].stdin_write);
  DWORD written = 0;
  BOOL ok = WriteFile(pipe, bytes, static_cast<DWORD>(length), &written, nullptr);
  return ok && written == length ? 1 : 0;
}

const PromptActions WIN32_ACTIONS = {nullptr, ask_passphrase, ask_auth, stop, write_stdin};

}  // namespace

INT_PTR CALLBACK passphrase_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    init_prompt_dialog(dialog, lparam, IDC_PASSPHRASE);
    return FALSE;
  }
  return prompt_dialog_message(dialog, message, wparam, on_passphrase_ok);
}

INT_PTR CALLBACK auth_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    init_prompt_dialog(dialog, lparam, IDC_AUTH_USERNAME);
    return FALSE;
  }
  return prompt_dialog_message(dialog, message, wparam, on_auth_ok);
}

void check_passphrase_prompt(char* pending, int index) { answer_passphrase_prompt(WIN32_ACTIONS, pending, index); }

void check_auth_username_prompt(char* pending, int index) {
  answer_auth_username_prompt(WIN32_ACTIONS, pending, index);
}

void check_auth_password_prompt(char* pending) { answer_auth_password_prompt(pending); }

void run_prompt_handlers(char* pending, int index) {
  check_passphrase_prompt(pending, index);
  check_auth_username_prompt(pending, index);
  check_auth_password_prompt(pending);
}
