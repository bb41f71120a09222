// The run-time record of each table entry (Win32 only): the handles of its
// OpenVPN, its status window and open prompt, the lines on their way to the
// window, and the locks that several threads share for them.
//
// There is one record per index of the connection table, made before the
// program's first thread starts and kept for the life of the process. It
// starts empty (null handles, zero numbers). A rescan of the configurations
// refills the table but leaves the records as they are: it runs only while
// every entry is DISCONNECTED and no attempt owns one, so no OpenVPN runs
// and no handle is open; a window an ended attempt still shows (its
// failure's message box up) goes as before, and the next attempt of the
// index sets whatever it uses.
//
// The threads named below: the connection thread of the attempt (it runs
// the launch, then owns the status window it creates; start_openvpn claims
// the attempt on the caller's thread and starts it), the monitor of the
// attempt, a stop (stop_openvpn and the others, on any thread, and the
// stop's worker), the exit watch, the main thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "app/lock_win32.h"
#include "connection/connection_run.h"
#include "connection/monitor_logic.h"

// The log lines the monitor has given the status window and the window has
// not taken yet (log_view_feed_win32.h).
struct LogFeed {
  Lock lock;
  // Under lock: the monitor adds to it, the window's thread takes it whole,
  // the connection thread empties it before it makes a new window.
  LogViewBatch batch;
  // Under lock: a WM_STATUS_LOG_BATCH is on its way to the window; set by
  // the monitor when it posts one, cleared by the window's thread when it
  // takes the batch.
  bool posted = false;
};

struct ConnectionRunWin32 {
  ConnectionRun portable;

  // Held while exit_event is signalled or closed, while process is used or
  // closed, and while forced_end is set with the process's end by force,
  // so that no stop signals an event or ends a process whose handle the
  // monitor is closing.
  Lock handle_lock;
  // The named exit event of the running OpenVPN; null when none runs.
  // Written by the launch (null, then the new event); signalled by stops,
  // under handle_lock; closed and set null under handle_lock by the
  // monitor at the end of the output, or by a launch that fails or gives
  // the attempt up. Read without the lock, as a test
  // whether there is one, by stops.
  std::atomic<HANDLE> exit_event{nullptr};
  // The OpenVPN process. Written by the launch once the process runs (under
  // the child launch lock); used by the exit watch and by an end by force,
  // under handle_lock; closed and set null under handle_lock by the monitor
  // at the end of the output (or by the connection thread when no monitor
  // will run). Read without the lock by the monitor's challenge
  // dialog, on the thread that alone closes it.
  std::atomic<HANDLE> process{nullptr};
  // The attempt whose OpenVPN the program ended by force (0: none). Set
  // under handle_lock by end_openvpn_by_force (the exit watch, or the main
  // thread at exit and at the end of the session), read and cleared by the
  // attempt's monitor at the end of the output to note it in the log.
  std::atomic<int32_t> forced_end{0};
  // The program's ends of OpenVPN's output and input pipes. Set by the
  // launch on the connection thread before it starts the monitor (thread
  // creation orders the writes before their use): the monitor reads
  // stdout_read, its prompt handlers write to stdin_write (and close it
  // when a question is cancelled), and it closes both at the end of the
  // output. The connection thread closes them instead when it gives the
  // attempt up before a monitor runs. One thread at a time: no lock.
  HANDLE stdout_read = nullptr;
  HANDLE stdin_write = nullptr;

  // The entry's status window (dialog 160), null when none. Set by the
  // connection thread that creates it (null when it cannot); set null, by
  // compare-and-exchange, by the window itself as it is destroyed, on its
  // thread. Read by the main thread, the monitor, stops and the window.
  std::atomic<HWND> status_window{nullptr};
  // The attempt that uses status_window: the one that created it or took it
  // over last. Written by that attempt's connection thread before the
  // window is told (the window itself keeps the attempt it serves); read by
  // whoever addresses a post to the window's attempt.
  std::atomic<int32_t> window_attempt{0};
  LogFeed log_feed;

  // The open prompt dialog (150, 180 or 190 of the monitor, or 250 of the
  // launch), null when none. Set by the dialog's thread when the dialog
  // opens and set null by it, by compare-and-exchange, when it ends. Read
  // by stops, which post it a Cancel, and by the main thread, which brings
  // it forward.
  std::atomic<HWND> prompt_window{nullptr};
};

// The record of table index index (0 .. MAX_CONFIGS - 1).
ConnectionRunWin32& connection_run(int index);
