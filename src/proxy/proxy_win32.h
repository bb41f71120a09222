// The proxy subsystem's Win32 operations: the settings at start-up, the
// Proxy Settings dialog (200), the options of each launch with the
// credentials dialog (250), and the credentials files.
#pragma once

#include <windows.h>

#include "proxy/proxy_settings.h"

// At start-up, before any connection thread: sets proxy_authfile (below
// Quillmoor in the system's ProgramData folder; 2051 and C:\ProgramData
// when the system cannot name it) and reads the proxy values from the
// program's key (defaults without a message when it cannot be opened).
void load_proxy_settings();

// The proxy settings as a whole, as the last OK of dialog 200 left them;
// safe from any thread.
ProxySettings current_proxy_settings();

// Replaces them as a whole (the dialog's OK, on the main thread).
void set_current_proxy_settings(const ProxySettings& settings);

// Dialog 200, modal on the main thread, owned by the main window.
INT_PTR CALLBACK proxy_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// 1 when the dialog's entries may be saved, 0 after a warning.
int validate_proxy_settings(HWND dialog);

// Copies the dialog's controls into the settings and writes them to the
// registry.
void save_proxy_settings(HWND dialog);

// Fills dest (size characters) with the proxy options of a launch of the
// connection at index, perhaps after dialog 250 has asked for credentials
// and written them to that connection's own credentials file. Runs on the
// launching thread.
void build_proxy_options_win32(int index, char* dest, unsigned size);

// Deletes the credentials file of the connection at index, if there is one.
void delete_proxy_authfile(int index);

// The credentials file of the connection at index (PROXY_AUTHFILE_CAPACITY).
void proxy_authfile_path(int index, char* path, unsigned capacity);

// Shared by both proxy dialogs: Escape (IDCANCEL) ends the dialog with
// IDCANCEL and the close box with 0, neither storing anything. True when
// the message was one of those.
bool end_proxy_dialog_on_cancel(HWND dialog, UINT message, WPARAM wparam);

// Dialog 250: asks for the proxy user name and password and writes them to
// the file at authfile (1609 when it cannot be created).
INT_PTR CALLBACK proxy_auth_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
void ask_proxy_credentials(const char* authfile);

// For its lifetime, dialog 250 opened on this thread is the open prompt of
// connection index, which a stop closes as Cancel does. Scopes nest (a
// launch started from inside another's dialog).
class ProxyQuestionFor {
 public:
  explicit ProxyQuestionFor(int index);
  ~ProxyQuestionFor();
  ProxyQuestionFor(const ProxyQuestionFor&) = delete;
  ProxyQuestionFor& operator=(const ProxyQuestionFor&) = delete;

 private:
  int saved_;
};
