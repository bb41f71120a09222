// Stopping and suspending connections through their exit events, stopping
// all at exit, and the start-up autostart.
#include <windows.h>

#include "app/lock_win32.h"
#include "app/options.h"
#include "connection/control.h"
#include "connection/launch.h"
#include "connection/scripts.h"
#include "connection/status_window.h"
#include "resource.h"
#include "tray/menus.h"

namespace {

Lock g_event_locks[MAX_CONFIGS];

bool has_process(int index) { return g_options.connections[index].exit_event.load() != nullptr; }

// What a stop and a suspend share once the process has been asked to end.
void ask_to_exit(int index) {
  enable_status_buttons(index, false);
  set_menu_state(index, DISCONNECTING);
  set_status_text(index, IDS_STATE_WAITING_FOR_EXIT);
  signal_exit_event(index);
}

}  // namespace

void signal_exit_event(int index) {
  Locked lock(g_event_locks[index]);
  HANDLE event = static_cast<HANDLE>(g_options.connections[index].exit_event.load());
  if (event != nullptr) SetEvent(event);
}

void close_exit_event(int index) {
  Locked lock(g_event_locks[index]);
  HANDLE event = static_cast<HANDLE>(g_options.connections[index].exit_event.exchange(nullptr));
  if (event != nullptr) CloseHandle(event);
}

void stop_openvpn(int index) {
  g_options.connections[index].state = DISCONNECTING;
  if (!has_process(index)) return;
  run_disconnect_script(index, 0);
  ask_to_exit(index);
}

void suspend_openvpn(int index) {
  Connection& c = g_options.connections[index];
  c.state = SUSPENDING;
  c.restart = 1;
  if (!has_process(index)) return;
  ask_to_exit(index);
}

void stop_all_openvpn() {
  // An entry whose process was just launched is still DISCONNECTED until
  // its monitor runs; it has an exit event already, and is told to exit too.
  for (int i = 0; i < g_options.num_configs; ++i)
    if (g_options.connections[i].state != DISCONNECTED || has_process(i)) stop_openvpn(i);
  for (int n = 0; n < 20; ++n) {
    if (count_connections(DISCONNECTED) == g_options.num_configs) return;
    Sleep(250);
  }
}

int start_autoconnect() {
  for (int i = 0; i < g_options.num_configs; ++i)
    if (g_options.connections[i].auto_connect == 1) start_openvpn(i);
  return 1;
}
