// The bounded wait for the notification area at start-up. Runs on the main
// thread only, from the main window's messages.
#include "tray/taskbar_wait_win32.h"

#include "tray/tray_icon_win32.h"

namespace {

bool g_waiting;
DWORD g_started;
unsigned g_limit_ms = TASKBAR_WAIT_LIMIT_MS;
unsigned g_retry_ms = TASKBAR_WAIT_RETRY_MS;

}  // namespace

void start_taskbar_wait(HWND window) {
  g_waiting = true;
  g_started = GetTickCount();
  SetTimer(window, TASKBAR_WAIT_TIMER, g_retry_ms, nullptr);
}

bool taskbar_wait_active() { return g_waiting; }

TaskbarWaitResult retry_taskbar_wait(HWND window) {
  if (!g_waiting) return TASKBAR_NOT_WAITING;
  // A shell that timed out may have added the icon all the same; it then
  // refuses a second add, but takes an update.
  bool added = create_tray_icon() || update_tray_icon(TRAY_DISCONNECTED);
  // Unsigned arithmetic: right across the tick count's wrap as well.
  bool over = GetTickCount() - g_started >= g_limit_ms;
  if (!added && !over) return TASKBAR_STILL_WAITING;
  g_waiting = false;
  KillTimer(window, TASKBAR_WAIT_TIMER);
  return added ? TASKBAR_ICON_ADDED : TASKBAR_GAVE_UP;
}

void set_taskbar_wait_for_tests(unsigned limit_ms, unsigned retry_ms) {
  g_limit_ms = limit_ms != 0 ? limit_ms : static_cast<unsigned>(TASKBAR_WAIT_LIMIT_MS);
  g_retry_ms = retry_ms != 0 ? retry_ms : static_cast<unsigned>(TASKBAR_WAIT_RETRY_MS);
}
