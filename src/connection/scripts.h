// The per-configuration batch files <config_name>_pre.bat, _up.bat and
// _down.bat beside the configuration file (Win32 only).
#pragma once

#include <cstdint>

// Runs the pre-connect script, if there is one, and waits for it.
void run_preconnect_script(int index);
// Runs the connect script; reports its failures (1246 to 1249). With
// no_status_text 0 the status line shows that the script runs.
void run_connect_script(int index, int no_status_text);
// Runs the disconnect script and waits for it; never reports anything.
// With shown_for an attempt (not 0), that attempt's status window is posted
// that the script runs.
void run_disconnect_script(int index, int32_t shown_for);
// The same without a status text, waiting at most milliseconds (and never
// longer than the disconnect script time-out).
void run_disconnect_script_within(int index, unsigned long milliseconds);
