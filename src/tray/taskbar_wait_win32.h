// Waiting for the notification area at start-up (Win32 only).
//
// A program started at log-on can run before the shell has made the
// notification area, and adding the icon then fails. Instead of giving up
// at once the main window waits, a bounded time, for the shell's
// "TaskbarCreated" broadcast, and tries again now and then meanwhile in case
// the shell was only slow to answer.
#pragma once

#include <windows.h>

// The main window's timer of the wait.
enum { TASKBAR_WAIT_TIMER = 1 };

// Bounds of the wait, in milliseconds.
enum {
  TASKBAR_WAIT_LIMIT_MS = 120000,
  TASKBAR_WAIT_RETRY_MS = 2000,
};

enum TaskbarWaitResult {
  TASKBAR_NOT_WAITING,   // no wait is going on
  TASKBAR_STILL_WAITING, // the icon could not be added yet
  TASKBAR_ICON_ADDED,    // the wait is over: the icon is there
  TASKBAR_GAVE_UP,       // the wait is over: the limit has passed
};

// Starts waiting after the first attempt to add the icon failed.
void start_taskbar_wait(HWND window);
// Whether a wait is going on.
bool taskbar_wait_active();
// On "TaskbarCreated" or the wait's timer: tries to add the icon again and
// says how the wait stands; the wait's timer is gone once it is over.
TaskbarWaitResult retry_taskbar_wait(HWND window);

// For tests: other bounds (0 keeps the default).
void set_taskbar_wait_for_tests(unsigned limit_ms, unsigned retry_ms);
