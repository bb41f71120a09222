// Stopping and suspending connections through their exit events, and
// stopping all at exit.
#include <windows.h>

#include <atomic>

#include "app/lock_win32.h"
#include "app/options.h"
#include "connection/attempt.h"
#include "connection/connection_run_win32.h"
#include "connection/control.h"
#include "connection/launch_win32.h"
#include "connection/scripts.h"
#include "connection/status_window_win32.h"
#include "prompts/prompts.h"
#include "resource.h"
#include "tray/tray_notes_win32.h"

namespace {

// How long the exit and the end of the session give the monitors of the
// OpenVPNs they had to end to note it.
const DWORD FORCED_END_NOTE_MS = 1000;

Connection& entry(int index) { return g_options.connections[index]; }

bool has_exit_event(int index) { return connection_run(index).exit_event.load() != nullptr; }

// The exit code of an OpenVPN ended by force.
const UINT FORCED_EXIT_CODE = 1;

struct ExitWatch {
  int index;
  int32_t attempt;
  HANDLE process;  // a copy of the entry's handle, for waiting only
};

DWORD WINAPI exit_watch_thread(LPVOID parameter) {
  ExitWatch* watch = static_cast<ExitWatch*>(parameter);
  if (WaitForSingleObject(watch->process, EXIT_WAIT_BOUND_MS) == WAIT_TIMEOUT)
    end_openvpn_by_force(watch->index, watch->attempt);
  CloseHandle(watch->process);
  delete watch;
  return 0;
}

// Once an attempt's OpenVPN has been told to exit, a thread of its own waits
// for the process, so that no caller of a stop waits; when the bound runs
// out the process is ended.
void watch_exit(int index, int32_t attempt) {
  HANDLE copy = nullptr;
  {
    Locked lock(connection_run(index).handle_lock);
    HANDLE process = connection_run(index).process.load();
    if (owning_attempt(entry(index)) != attempt || process == nullptr) return;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) return;
  }
  ExitWatch* watch = new ExitWatch{index, attempt, copy};
  HANDLE thread = CreateThread(nullptr, 0, exit_watch_thread, watch, 0, nullptr);
  if (thread != nullptr) {
    CloseHandle(thread);
    return;
  }
  CloseHandle(copy);
  delete watch;
}

// What a stop and a suspend share once the process has been asked to end:
// only while the attempt that was asked is still the one running.
void ask_to_exit(int index, int32_t attempt) {
  if (owning_attempt(entry(index)) != attempt) return;
  post_status_stopping(index, attempt, IDS_STATE_WAITING_FOR_EXIT);
  post_menu_state(index, attempt, DISCONNECTING);
  signal_exit_event(index, attempt);
  watch_exit(index, attempt);
}

// The same at exit and at the end of the session, where nothing waits for
// the process in the background: the program's own end waits for it.
void tell_to_exit(int index, int32_t attempt) {
  if (owning_attempt(entry(index)) != attempt) return;
  post_status_stopping(index, attempt, IDS_STATE_WAITING_FOR_EXIT);
  post_menu_state(index, attempt, DISCONNECTING);
  signal_exit_event(index, attempt);
}

// The stops whose worker still runs (their disconnect script, then the exit
// event); Exit lets them get that far before it waits for the connections.
std::atomic<int> g_stop_workers{0};

// The rest of a stop once its controls are greyed: the disconnect script,
// then the exit event, then the wait in the background.
void finish_stop(int index, int32_t attempt) {
  run_disconnect_script(index, attempt);
  ask_to_exit(index, attempt);
}

struct StopWork {
  int index;
  int32_t attempt;
};

DWORD WINAPI stop_worker(LPVOID parameter) {
  StopWork* work = static_cast<StopWork*>(parameter);
  finish_stop(work->index, work->attempt);
  delete work;
  g_stop_workers.fetch_sub(1);
  return 0;
}

// A stop's script may take up to its time-out: it runs on a thread of its
// own, so that the window that asked for the stop (the tray, a status
// window) goes on answering. Without such a thread the stop finishes here.
void finish_stop_aside(int index, int32_t attempt) {
  g_stop_workers.fetch_add(1);
  StopWork* work = new StopWork{index, attempt};
  HANDLE thread = CreateThread(nullptr, 0, stop_worker, work, 0, nullptr);
  if (thread != nullptr) {
    CloseHandle(thread);
    return;
  }
  delete work;
  g_stop_workers.fetch_sub(1);
  finish_stop(index, attempt);
}

// A stop that cancels a retry ends the attempt the retry would have
// continued.
void stop_idle(int index, StopFound found) {
  if (found == STOP_FOUND_RETRY) end_idle_entry(index);
}

}  // namespace

void signal_exit_event(int index) {
  Locked lock(connection_run(index).handle_lock);
  HANDLE event = connection_run(index).exit_event.load();
  if (event != nullptr) SetEvent(event);
}

void signal_exit_event(int index, int32_t attempt) {
  Locked lock(connection_run(index).handle_lock);
  if (owning_attempt(entry(index)) != attempt) return;
  HANDLE event = connection_run(index).exit_event.load();
  if (event != nullptr) SetEvent(event);
}

void close_exit_event(int index) {
  Locked lock(connection_run(index).handle_lock);
  HANDLE event = connection_run(index).exit_event.exchange(nullptr);
  if (event != nullptr) CloseHandle(event);
}

bool end_openvpn_by_force(int index, int32_t attempt) {
  Locked lock(connection_run(index).handle_lock);
  Connection& c = entry(index);
  HANDLE process = connection_run(index).process.load();
  if (owning_attempt(c) != attempt || process == nullptr) return false;
  if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return false;
  // Marked first: the monitor may see the end of the output at once.
  connection_run(index).forced_end = attempt;
  if (TerminateProcess(process, FORCED_EXIT_CODE)) return true;
  connection_run(index).forced_end = 0;
  return false;
}

int end_remaining_openvpn() {
  int ended = 0;
  for (int i = 0; i < g_options.num_configs; ++i) {
    const int32_t attempt = owning_attempt(entry(i));
    if (attempt != 0 && end_openvpn_by_force(i, attempt)) ++ended;
  }
  return ended;
}

void close_process_handle(int index) {
  Locked lock(connection_run(index).handle_lock);
  HANDLE process = connection_run(index).process.exchange(nullptr);
  if (process != nullptr) CloseHandle(process);
}

void end_idle_entry(int index) {
  Connection& c = entry(index);
  if (owning_attempt(c) != 0) return;
  c.restart = 0;
  c.failed_psw_attempts = 0;
  // A start that claimed the entry meanwhile keeps it, and its window.
  if (!end_idle(c)) return;
  // The window left by the attempt that ended, unless a newer one serves it.
  post_status_to_entry(index, WM_STATUS_END, 0, window_attempt(index));
  post_menu_state(index, 0, DISCONNECTED);
  post_tray_refresh();
}

namespace {

// Only the stop that ends an active state goes on: a second one while the
// first still runs its disconnect script or waits (a Disconnect in the
// status window after one from the menu, an Exit after a Disconnect) runs
// no script again and leaves the connection to the first. The controls are
// greyed before the script, so that they offer no second stop meanwhile.
void stop_connection(int index, bool restart) {
  int32_t attempt = 0;
  StopFound found = request_stop(entry(index), DISCONNECTING, &attempt);
  if (found != STOP_FOUND_RUNNING) return stop_idle(index, found);
  cancel_open_prompt(index);
  if (restart) entry(index).restart = 1;
  if (!has_exit_event(index)) return;
  post_status_stopping(index, attempt, 0);
  post_menu_state(index, attempt, DISCONNECTING);
  finish_stop_aside(index, attempt);
}

}  // namespace

void stop_openvpn(int index) { stop_connection(index, false); }

void disconnect_openvpn(int index) {
  // Cleared before the stop: from the stop on the monitor classifies no
  // more lines, so nothing sets it again for this attempt.
  entry(index).restart = 0;
  stop_connection(index, false);
}

void reconnect_openvpn(int index) { stop_connection(index, true); }

void suspend_openvpn(int index) {
  Connection& c = entry(index);
  int32_t attempt = 0;
  StopFound found = request_stop(c, SUSPENDING, &attempt);
  if (found == STOP_FOUND_NOTHING) return;
  c.restart = 1;
  if (found != STOP_FOUND_RUNNING) return stop_idle(index, found);
  cancel_open_prompt(index);
  if (!has_exit_event(index)) return;
  ask_to_exit(index, attempt);
}

void stop_all_openvpn() {
  // From here on nothing launches or retries; an attempt still being
  // launched is CONNECTING and is told to stop like the others.
  set_exiting();
  // Each connection's disconnect script runs, then its OpenVPN is told to
  // exit, one after the other as for a Disconnect; but the status windows
  // are only posted their change: their threads may be busy with a flood of
  // output, and the exit must not wait for fifty of them in turn.
  for (int i = 0; i < g_options.num_configs; ++i) {
    if (g_options.connections[i].state == DISCONNECTED) continue;
    int32_t attempt = 0;
    StopFound found = request_stop(entry(i), DISCONNECTING, &attempt);
    if (found != STOP_FOUND_RUNNING) {
      stop_idle(i, found);
      continue;
    }
    cancel_open_prompt(i);
    if (!has_exit_event(i)) continue;
    run_disconnect_script(i, attempt);
    tell_to_exit(i, attempt);
  }
  // A stop that came before still runs its script on its worker: it tells
  // its OpenVPN once the script is over, within the script's time-out.
  const DWORD script_bound = static_cast<DWORD>(g_options.disconnectscript_timeout + 1) * 1000;
  const DWORD workers_from = GetTickCount();
  while (g_stop_workers.load() != 0 && GetTickCount() - workers_from < script_bound) Sleep(50);
  for (int n = 0; n < 20; ++n) {
    if (count_connections(DISCONNECTED) == g_options.num_configs) return;
    Sleep(250);
  }
  // An OpenVPN that is still there ignores its exit event: it would outlive
  // the program with its tunnel up. It is ended, and its monitor gets a
  // moment to note that in its log.
  if (end_remaining_openvpn() == 0) return;
  const DWORD start = GetTickCount();
  while (count_connections(DISCONNECTED) != g_options.num_configs && GetTickCount() - start < FORCED_END_NOTE_MS)
    Sleep(50);
}

void stop_all_for_session_end() {
  set_exiting();
  const DWORD start = GetTickCount();
  // First every OpenVPN is told to exit: the process may be ended at any
  // moment from here on, and a tunnel left up outlives us.
  bool stopping[MAX_CONFIGS] = {};
  for (int i = 0; i < g_options.num_configs; ++i) {
    int32_t attempt = 0;
    StopFound found = request_stop(entry(i), DISCONNECTING, &attempt);
    if (found == STOP_FOUND_RUNNING) cancel_open_prompt(i);
    if ((found == STOP_FOUND_RUNNING || found == STOP_FOUND_STOPPING) && has_exit_event(i)) {
      // A stop already under way may still be in its script: its OpenVPN
      // too is told now, and its script is not run a second time.
      tell_to_exit(i, attempt);
      stopping[i] = found == STOP_FOUND_RUNNING;
    } else {
      stop_idle(i, found);
    }
  }
  // Then the disconnect scripts, one after the other, all within the bound.
  for (int i = 0; i < g_options.num_configs; ++i)
    if (stopping[i]) run_disconnect_script_within(i, SESSION_END_BOUND_MS - (GetTickCount() - start));
  // Then the wait; what still runs near the bound is ended by force, with
  // time left for its monitor to note it.
  const DWORD force_at = SESSION_END_BOUND_MS - FORCED_END_NOTE_MS;
  while (count_connections(DISCONNECTED) != g_options.num_configs && GetTickCount() - start < force_at) Sleep(50);
  if (end_remaining_openvpn() == 0) return;
  while (count_connections(DISCONNECTED) != g_options.num_configs && GetTickCount() - start < SESSION_END_BOUND_MS)
    Sleep(50);
}

