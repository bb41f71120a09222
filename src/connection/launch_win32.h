// Starting one OpenVPN process for a table entry (Win32 only).
#pragma once

#include <windows.h>

#include <cstdint>

// Claims the entry for a new attempt and hands the launch to a connection
// thread of its own (the questions, the pre-connect script, the process,
// then the status window). 1 when the launch is under way; 0 when the
// entry is busy, the program is exiting, or the old version allows no
// second connection (reported). A launch that fails later reports it and
// gives the entry back on its own thread.
int start_openvpn(int index);
// The same, for the monitor of an ended attempt that hands the entry over
// to the next one (a Reconnect, a resume after a late suspend).
int start_openvpn_after(int index, int32_t ended_attempt);

// Creates (or opens) the entry's named exit event; 0 after a message.
int create_exit_event(int index);

// The priority class named by priority_string; 0 after message 1206.
int get_priority_class(DWORD* priority_class);

// 1 when a line of the entry's configuration file begins with the first four
// characters of option; 0 otherwise (after message 1514 when the file cannot
// be read).
int config_has_option(int index, const char* option);
