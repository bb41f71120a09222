// Stopping, suspending, resuming and starting connections by table index.
#pragma once

#include <cstdint>

// Every --connect name must be the file name of a discovered configuration
// (ignoring case). 1 when all are, else 0 after message 1238 for the first
// that is not.
int check_autostart_names();

// The number of table entries in use whose state is state.
int count_connections(int state);

// Win32 layer.
// Marks the entry DISCONNECTING and, when an OpenVPN process belongs to it
// and no earlier stop is already ending it, greys its controls and hands
// the rest to a worker thread: the disconnect script, then the exit event,
// then a bounded wait for the process. Returns at once, on any thread.
void stop_openvpn(int index);
// The user's Disconnect, from the tray menu or the status window: the stop,
// and the connection is not started again when its process has ended,
// whatever marked it for that before (a wrong passphrase, a Reconnect).
void disconnect_openvpn(int index);
// The status window's Reconnect: the stop, and the connection starts again
// once its process has ended. A stop already under way is left alone.
void reconnect_openvpn(int index);
// Marks the entry SUSPENDING with restart set and signals its exit event;
// runs no script.
void suspend_openvpn(int index);
// Stops every active entry (the disconnect scripts run here, one after the
// other), lets the stops that were under way tell their OpenVPN, then waits
// until all are DISCONNECTED, at most about five seconds.
void stop_all_openvpn();
// The end of the Windows session: nothing starts any more, every OpenVPN is
// told to exit at once, then the disconnect scripts run, and the wait for
// the connections to end, all within SESSION_END_BOUND_MS (Windows ends the
// process a few seconds after the message).
enum { SESSION_END_BOUND_MS = 4000 };
void stop_all_for_session_end();

// An entry that no attempt owns, left DISCONNECTING with its status window
// open (a retry that was cancelled or could not be launched), ends: it
// becomes DISCONNECTED, its window closes, menus and tray follow.
void end_idle_entry(int index);

// An OpenVPN that does not end on its exit event is ended by force: a stop
// waits EXIT_WAIT_BOUND_MS for it in the background, the exit and the end
// of the session at the end of their own bounded waits.
enum { EXIT_WAIT_BOUND_MS = 10000 };
// Ends the OpenVPN of the attempt when that attempt still owns the entry and
// its process still runs, and marks the entry so that the attempt's monitor
// notes it in the log. True when it did.
bool end_openvpn_by_force(int index, int32_t attempt);
// Ends by force every OpenVPN still running; the number it ended.
int end_remaining_openvpn();
// The monitor closes the process handle at the end of the output.
void close_process_handle(int index);

// The exit event is signalled by stops on any thread and closed by the
// monitor at the end of the output; these never overlap. The second form
// signals only while the given attempt still owns the entry.
void signal_exit_event(int index);
void signal_exit_event(int index, int32_t attempt);
void close_exit_event(int index);
