// The status window of a connection (dialog 160) and its thread (Win32 only).
#pragma once

#include <windows.h>

#include <cstdint>

#include "app/window_helpers_win32.h"  // set_dialog_icons, used beside this window

// Thread entry: creates or takes over the window, starts the monitor.
DWORD WINAPI status_thread(LPVOID index);

INT_PTR CALLBACK status_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Puts string id into the entry's status line (control 161). Safe from any
// thread: the window's own thread does the change.
void set_status_text(int index, int string_id);

// Posts the entry's window a step of the stop of attempt: its Disconnect
// and Reconnect buttons greyed and, unless string_id is 0, that text in its
// status line. Never waits for the window's thread; a window that a newer
// attempt has taken over meanwhile ignores it.
void post_status_stopping(int index, int32_t attempt, int string_id);

// The entry's current status window (null when none), and the attempt that
// created it or took it over last.
HWND status_window_of(int index);
int32_t window_attempt(int index);

// The same changes on a given window, for an attempt that keeps its own.
void set_window_status_text(HWND window, int string_id);
void enable_window_buttons(HWND window, bool enabled);
