// What the desktop and the user ask of the engine, on the main thread.
#include "connection/engine_win32.h"

#include "app/options.h"
#include "connection/attempt.h"
#include "connection/control.h"
#include "connection/launch_win32.h"

namespace {

// The entry the next autostart step starts, -1 when none is left, and the
// entry whose launch the next step waits for (-1: none).
int g_autoconnect_next = -1;
int g_autoconnect_waits_for = -1;

PowerWatch g_power = {false};

void autoconnect_from(HWND window, int first) {
  g_autoconnect_next = next_autoconnect(g_options, first);
  if (g_autoconnect_next >= 0 && !PostMessageA(window, WM_AUTOCONNECT_NEXT, 0, 0)) g_autoconnect_next = -1;
}

void suspend_connections() {
  if (g_options.disconnect_on_suspend[0] != '1') return;
  for (int i = 0; i < g_options.num_configs; ++i)
    if (suspended_at_suspend(g_options.connections[i].state)) suspend_openvpn(i);
  const DWORD start = GetTickCount();
  while (count_connections(SUSPENDING) != 0 && GetTickCount() - start < SUSPEND_WAIT_MS) Sleep(50);
}

void resume_connections() {
  // Each look reads the state afresh: the monitors move it meanwhile.
  for (int i = 0; i < g_options.num_configs; ++i) {
    if (resume_step(g_options.connections[i].state) == RESUME_START) start_openvpn(i);
    if (resume_step(g_options.connections[i].state) == RESUME_STOP) stop_openvpn(i);
  }
}

}  // namespace

void connect_entry(int index, int32_t retry_of) {
  Connection& c = g_options.connections[index];
  if (retry_of != 0 && !take_retry(c, retry_of)) return;
  // A launch that fails later ends a retry's entry on its own thread; one
  // refused here (the program is exiting) ends it now.
  if (start_openvpn(index)) return;
  if (owning_attempt(c) == 0 && c.state.load() == DISCONNECTING && c.retry_of.load() == 0) end_idle_entry(index);
}

void disconnect_entry(int index) { disconnect_openvpn(index); }

void power_event(PowerEvent event) {
  const bool resume = resume_due(g_power, event);
  if (event == POWER_SUSPEND) suspend_connections();
  if (resume) resume_connections();
}

void start_autoconnect(HWND window) { autoconnect_from(window, 0); }

void autoconnect_step(HWND window) {
  const int index = g_autoconnect_next;
  if (index < 0 || g_autoconnect_waits_for >= 0) return;
  if (start_openvpn(index)) {
    g_autoconnect_waits_for = index;
    return;
  }
  autoconnect_from(window, index + 1);
}

void launch_over(HWND window, int index) {
  if (index != g_autoconnect_waits_for) return;
  g_autoconnect_waits_for = -1;
  autoconnect_from(window, index + 1);
}

void post_launch_over(int index) {
  HWND main = static_cast<HWND>(g_options.main_window);
  if (main != nullptr) PostMessageA(main, WM_LAUNCH_OVER, static_cast<WPARAM>(index), 0);
}

bool all_disconnected() { return all_disconnected_in(g_options, g_autoconnect_next); }

void start_only_configuration() {
  if (only_configuration_idle(g_options)) start_openvpn(0);
}

void stop_for_exit() { stop_all_openvpn(); }

void stop_for_session_end() { stop_all_for_session_end(); }
