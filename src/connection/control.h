// Stopping, suspending, resuming and starting connections by table index.
#pragma once

// Every --connect name must be the file name of a discovered configuration
// (ignoring case). 1 when all are, else 0 after message 1238 for the first
// that is not.
int check_autostart_names();

// The number of table entries in use whose state is state.
int count_connections(int state);

// Win32 layer.
// Marks the entry DISCONNECTING and, when an OpenVPN process belongs to it,
// runs its disconnect script and signals its exit event. Never waits for the
// process.
void stop_openvpn(int index);
// Marks the entry SUSPENDING with restart set and signals its exit event;
// runs no script.
void suspend_openvpn(int index);
// Stops every active entry, then waits until all are DISCONNECTED, at most
// about five seconds.
void stop_all_openvpn();
// Starts every entry named with --connect, in table order. Always 1.
int start_autoconnect();

// The exit event is signalled by stops on any thread and closed by the
// monitor at the end of the output; these two never overlap.
void signal_exit_event(int index);
void close_exit_event(int index);
