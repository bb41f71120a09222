// The prompt dialogs 150, 180 and 190 and the answers' writes to OpenVPN's
// standard input.
//
// Both dialogs run modally, without an owner, on the thread that reads the
// connection's output: while one is open that connection's output waits.
// Each dialog gets the address of its caller's buffer at creation, so two
// connections can prompt at the same time.
//
// A dialog that opens while another program has the focus (at resume, a
// start-up --connect, a retry) is not let into the foreground by Windows:
// the user would see at most a flashing taskbar button while OpenVPN waits.
// Such a dialog shows a balloon naming its connection, and the main thread
// brings it forward when the balloon or the tray icon is clicked.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "app/messages.h"
#include "app/options.h"
#include "app/window_helpers_win32.h"
#include "connection/connection_run_win32.h"
#include "connection/control.h"
#include "prompts/answers.h"
#include "prompts/prompts.h"
#include "prompts/questions.h"
#include "resource.h"
#include "tray/tray_notes_win32.h"
#include "tray/tray_state.h"

static_assert(DIALOG_OK == IDOK && DIALOG_CANCEL == IDCANCEL, "dialog results are IDOK and IDCANCEL");
static_assert(sizeof(WCHAR) == sizeof(uint16_t), "WCHAR is one UTF-16 unit");

INT_PTR CALLBACK passphrase_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK auth_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK challenge_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

namespace {

// What a prompt dialog is created with: the caller's buffer and the
// connection that asks.
struct PromptDialog {
  void* buffer;
  int index;
  int first_field;
  bool balloon_shown;  // once per dialog
  HWND window;         // set once the dialog exists
};

// The connection whose dialog last said it waits behind other windows.
std::atomic<int> g_waiting_index{-1};

// Posted by a dialog to itself when it lost the activation: by the time it
// arrives the new foreground window is known.
const UINT WM_CHECK_FOREGROUND = WM_APP + 20;

PromptDialog* prompt_of(HWND dialog) {
  return reinterpret_cast<PromptDialog*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
}

template <typename T>
T* dialog_buffer(HWND dialog) {
  PromptDialog* prompt = prompt_of(dialog);
  return prompt != nullptr ? static_cast<T*>(prompt->buffer) : nullptr;
}

// Whether a window of another program has the foreground: then this
// dialog cannot be seen to wait.
bool foreground_elsewhere() {
  HWND foreground = GetForegroundWindow();
  DWORD pid = 0;
  if (foreground != nullptr) GetWindowThreadProcessId(foreground, &pid);
  return pid != GetCurrentProcessId();
}

// Tells the user, once per dialog, which connection waits for an answer:
// when the dialog is behind another program's window and nothing has been
// typed into it yet.
void tell_if_hidden(HWND dialog) {
  PromptDialog* prompt = prompt_of(dialog);
  if (prompt == nullptr || prompt->balloon_shown) return;
  if (GetWindowTextLengthA(GetDlgItem(dialog, prompt->first_field)) != 0 || !foreground_elsewhere()) return;
  prompt->balloon_shown = true;
  g_waiting_index = prompt->index;
  char title[BALLOON_FORMAT_CAPACITY], text[BALLOON_FORMAT_CAPACITY];
  prompt_balloon_texts(g_options.connections[prompt->index], title, text);
  post_tray_balloon(title, text);
}

// Gives the dialog the connecting icon, keeps what it was created with and
// brings it to the foreground with the focus in its first field.
void init_prompt_dialog(HWND dialog, LPARAM created_with) {
  PromptDialog* prompt = reinterpret_cast<PromptDialog*>(created_with);
  set_dialog_icons(dialog, IDI_CONNECTING);
  SetWindowLongPtrA(dialog, GWLP_USERDATA, created_with);
  prompt->window = dialog;
  set_open_prompt(prompt->index, dialog);
  SetForegroundWindow(dialog);
  SetFocus(GetDlgItem(dialog, prompt->first_field));
  // Checked once the dialog shows, which is after this message.
  PostMessageA(dialog, WM_CHECK_FOREGROUND, 0, 0);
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

// Cancel and the title-bar close button leave no typed secret in the
// dialog's fields either, as OK does (a field the dialog lacks is skipped).
void empty_secret_fields(HWND dialog) {
  for (int field : {IDC_PASSPHRASE, IDC_AUTH_USERNAME, IDC_AUTH_PASSWORD, IDC_CHALLENGE_ANSWER})
    if (GetDlgItem(dialog, field) != nullptr) SetDlgItemTextW(dialog, field, L"");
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
          empty_secret_fields(dialog);
          EndDialog(dialog, IDCANCEL);
          return TRUE;
      }
      break;
    case WM_CLOSE:
      empty_secret_fields(dialog);
      EndDialog(dialog, 0);
      return TRUE;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) PostMessageA(dialog, WM_CHECK_FOREGROUND, 0, 0);
      return FALSE;
    default:
      if (message == WM_CHECK_FOREGROUND) {
        tell_if_hidden(dialog);
        return TRUE;
      }
  }
  return FALSE;
}

// Dialog 190 is created with its question and answer buffer.
struct QuestionDialog {
  const Question* question;
  uint16_t* input;
};

// How often dialog 190 looks whether its connection still waits for it.
const UINT CHALLENGE_WATCH_MS = 250;
const UINT_PTR CHALLENGE_WATCH_TIMER = 1;

// Text from OpenVPN (UTF-8 from 2.4 on) into a control; bytes that are no
// UTF-8 are shown in the ANSI code page.
void set_openvpn_text(HWND dialog, int control, const char* text) {
  WCHAR wide[QUESTION_TEXT_CAPACITY];
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, QUESTION_TEXT_CAPACITY);
  if (n > 0) {
    SetDlgItemTextW(dialog, control, wide);
  } else {
    SetDlgItemTextA(dialog, control, text);
  }
}

// Whether the connection has stopped waiting for the answer: its OpenVPN
// has ended, or a stop (Disconnect, Exit, suspend) has been asked for. The
// process handle stays open while the dialog runs: the monitor thread that
// runs it closes the handle only when the output has ended.
bool question_abandoned(int index) {
  const Connection& c = g_options.connections[index];
  HANDLE process = connection_run(index).process.load();
  if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
  const int32_t state = c.state;
  return state != CONNECTING && state != RECONNECTING && state != CONNECTED;
}

void init_challenge_dialog(HWND dialog, LPARAM created_with) {
  const PromptDialog* prompt = reinterpret_cast<const PromptDialog*>(created_with);
  const QuestionDialog* q = static_cast<const QuestionDialog*>(prompt->buffer);
  char format[QUESTION_TEXT_CAPACITY], caption[QUESTION_TEXT_CAPACITY];
  load_text(IDS_CHALLENGE_CAPTION, format, sizeof format);
  format_message(caption, sizeof caption, format, g_options.connections[prompt->index].config_name);
  SetWindowTextA(dialog, caption);
  set_openvpn_text(dialog, IDC_CHALLENGE_QUESTION, q->question->text);
  HWND answer = GetDlgItem(dialog, IDC_CHALLENGE_ANSWER);
  SendMessageW(answer, EM_LIMITTEXT, QUESTION_MAX_CHARS, 0);
  if (q->question->echo) SendMessageW(answer, EM_SETPASSWORDCHAR, 0, 0);
  SetTimer(dialog, CHALLENGE_WATCH_TIMER, CHALLENGE_WATCH_MS, nullptr);
  init_prompt_dialog(dialog, created_with);
}

void on_challenge_ok(HWND dialog) {
  const QuestionDialog* q = dialog_buffer<QuestionDialog>(dialog);
  if (q != nullptr) read_field(dialog, IDC_CHALLENGE_ANSWER, q->input, QUESTION_MAX_CHARS);
  SetDlgItemTextW(dialog, IDC_CHALLENGE_ANSWER, L"");
  EndDialog(dialog, IDOK);
}

// context: the asking connection's index.
int run_dialog(void* context, int template_id, DLGPROC procedure, void* buffer, int first_field) {
  PromptDialog prompt = {buffer, *static_cast<const int*>(context), first_field, false, nullptr};
  int result =
      static_cast<int>(DialogBoxParamA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(template_id),
                                       nullptr, procedure, reinterpret_cast<LPARAM>(&prompt)));
  if (prompt.window != nullptr) clear_open_prompt(prompt.index, prompt.window);
  return result;
}

int ask_passphrase(void* context, uint16_t* input) {
  return run_dialog(context, IDD_PASSPHRASE, passphrase_dialog_proc, input, IDC_PASSPHRASE);
}

int ask_auth(void* context, AuthAnswer* answer) {
  return run_dialog(context, IDD_AUTH, auth_dialog_proc, answer, IDC_AUTH_USERNAME);
}

void stop(void*, int index) { stop_openvpn(index); }
int ask_question(void* context, const Question& question, uint16_t* input) {
  QuestionDialog q = {&question, input};
  return run_dialog(context, IDD_CHALLENGE, challenge_dialog_proc, &q, IDC_CHALLENGE_ANSWER);
}

// The monitor thread owns the connection's pipe ends and closes them at the
// end of the output; an empty handle is skipped there.
void close_input(void*, int index) {
  HANDLE& input = connection_run(index).stdin_write;
  if (input != nullptr) CloseHandle(input);
  input = nullptr;
}

int static_echo(void*, int index) { return config_static_challenge_echo(index); }


int write_stdin(void*, int index, const char* bytes, size_t length) {
  HANDLE pipe = connection_run(index).stdin_write;
  if (pipe == nullptr) return 0;
  DWORD written = 0;
  BOOL ok = WriteFile(pipe, bytes, static_cast<DWORD>(length), &written, nullptr);
  return ok && written == length ? 1 : 0;
}

const PromptPlatform WIN32_PROMPT_PLATFORM = {nullptr, ask_passphrase, ask_auth, stop, write_stdin};
const QuestionPlatform WIN32_QUESTION_PLATFORM = {WIN32_PROMPT_PLATFORM, ask_question, close_input, static_echo};

}  // namespace

INT_PTR CALLBACK passphrase_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    init_prompt_dialog(dialog, lparam);
    return FALSE;
  }
  return prompt_dialog_message(dialog, message, wparam, on_passphrase_ok);
}

INT_PTR CALLBACK auth_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    init_prompt_dialog(dialog, lparam);
    return FALSE;
  }
  return prompt_dialog_message(dialog, message, wparam, on_auth_ok);
}

INT_PTR CALLBACK challenge_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      init_challenge_dialog(dialog, lparam);
      return FALSE;
    case WM_TIMER:
      if (wparam == CHALLENGE_WATCH_TIMER) {
        const PromptDialog* prompt = prompt_of(dialog);
        if (prompt != nullptr && question_abandoned(prompt->index)) {
          empty_secret_fields(dialog);
          EndDialog(dialog, DIALOG_ABANDONED);
        }
        return TRUE;
      }
      break;
    case WM_DESTROY:
      KillTimer(dialog, CHALLENGE_WATCH_TIMER);
      break;
  }
  return prompt_dialog_message(dialog, message, wparam, on_challenge_ok);
}

void check_question(char* pending, int index) {
  QuestionPlatform actions = WIN32_QUESTION_PLATFORM;
  actions.prompt.context = &index;
  answer_question(actions, pending, index);
}

void check_passphrase_prompt(char* pending, int index) {
  PromptPlatform actions = WIN32_PROMPT_PLATFORM;
  actions.context = &index;
  answer_passphrase_prompt(actions, pending, index);
}

void check_auth_username_prompt(char* pending, int index) {
  PromptPlatform actions = WIN32_PROMPT_PLATFORM;
  actions.context = &index;
  answer_auth_username_prompt(actions, pending, index);
}

int bring_prompt_forward() {
  // The one the last balloon named; else any that is open.
  int waiting = g_waiting_index;
  HWND dialog = waiting >= 0 ? connection_run(waiting).prompt_window.load() : nullptr;
  for (int i = 0; dialog == nullptr && i < MAX_CONFIGS; ++i) dialog = connection_run(i).prompt_window;
  if (dialog == nullptr) return 0;
  // The dialog may have closed meanwhile; then these fail harmlessly. It
  // belongs to its connection's thread: nothing here waits for that.
  if (IsIconic(dialog)) ShowWindowAsync(dialog, SW_RESTORE);
  SetForegroundWindow(dialog);
  return 1;
}

void check_auth_password_prompt(char* pending) { answer_auth_password_prompt(pending); }

void set_open_prompt(int index, void* dialog) { connection_run(index).prompt_window = static_cast<HWND>(dialog); }

void clear_open_prompt(int index, void* dialog) {
  HWND expected = static_cast<HWND>(dialog);
  connection_run(index).prompt_window.compare_exchange_strong(expected, nullptr);
}

void cancel_open_prompt(int index) {
  HWND dialog = connection_run(index).prompt_window.load();
  if (dialog != nullptr) PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

void check_dynamic_login(char* pending, int index) {
  QuestionPlatform actions = WIN32_QUESTION_PLATFORM;
  actions.prompt.context = &index;
  answer_dynamic_login(actions, pending, index);
}

void report_unasked_challenge(int index) {
  if (!challenge_left_unasked(index)) return;
  Connection& c = g_options.connections[index];
  // A new OpenVPN would read the same credentials and meet the same
  // challenge: the attempt ends here.
  c.failed_psw = 0;
  g_dynamic_challenges[index].present = false;
  show_message(IDS_ERR_CHALLENGE_NOT_ASKED, c.config_name);
}

void run_prompt_handlers(char* pending, int index) {
  check_passphrase_prompt(pending, index);
  check_dynamic_login(pending, index);
  check_auth_username_prompt(pending, index);
  check_auth_password_prompt(pending);
  check_question(pending, index);
}
