// Starting one OpenVPN process for a table entry (Win32 only).
#pragma once

#include <windows.h>

#include <cstdint>

// 1 when the process runs and its status thread was started; 0 after a
// refusal or failure (reported, except a No to the log-option question).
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
