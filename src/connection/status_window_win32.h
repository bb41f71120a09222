// The status window of a connection (dialog 160) and its thread (Win32 only).
//
// A status window is changed only by its own thread, the connection's
// thread that created it. The monitor, the stop's worker and the scripts
// post it what happened, each post carrying the number of the attempt it
// is for; the window applies a post only while it serves that attempt (the
// one that created it or took it over last), so a post that arrives late
// leaves a newer attempt's window alone. Nothing here waits for the
// window's thread.
#pragma once

#include <windows.h>

#include <cstdint>

// Messages posted to a status window; lparam is always the attempt.
enum {
  // A new attempt of the entry uses the kept window (Reconnect, a retry, a
  // resume): its text and icon say connecting, its buttons are enabled.
  WM_STATUS_TAKE_OVER = WM_APP + 11,
  // A step of the stop: Disconnect and Reconnect greyed and, unless wparam
  // is 0, the text wparam in the status line.
  WM_STATUS_STOPPING = WM_APP + 12,
  // wparam MAKEWPARAM(text, icon): the status line and, unless icon is 0,
  // the window's small icon.
  WM_STATUS_STATE = WM_APP + 13,
  // wparam the text: the attempt failed or ended; the disconnected icon,
  // the buttons greyed and the window brought forward.
  WM_STATUS_FAILED = WM_APP + 14,
  WM_STATUS_HIDE = WM_APP + 15,
  // Shown and brought forward (OpenVPN waits for an answer it printed).
  WM_STATUS_FORWARD = WM_APP + 16,
  // The attempt is over: the window goes.
  WM_STATUS_END = WM_APP + 17,
  // The user's Show Status, for whichever attempt: restored and brought to
  // the front.
  WM_STATUS_RESTORE = WM_APP + 18,
};

// Any thread: posts message to window (nothing when window is null).
void post_status(HWND window, UINT message, WPARAM wparam, int32_t attempt);
// Any thread: the same to the entry's current window.
void post_status_to_entry(int index, UINT message, WPARAM wparam, int32_t attempt);

// Any thread: string id into the status line of the window of the attempt
// that owns the entry.
void set_status_text(int index, int string_id);

// Any thread: a step of the stop of attempt (WM_STATUS_STOPPING).
void post_status_stopping(int index, int32_t attempt, int string_id);

// The entry's current status window (null when none), and the attempt that
// created it or took it over last.
HWND status_window_of(int index);
int32_t window_attempt(int index);

// The connection's thread, once attempt's OpenVPN runs: creates the window
// or has the kept one taken over, starts the monitor, and runs the window's
// messages until it is destroyed.
void run_status_window(int index, int32_t attempt);

INT_PTR CALLBACK status_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
