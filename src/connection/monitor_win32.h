// The output monitor of a connection attempt (Win32 only).
#pragma once

#include <windows.h>

// Thread entry: reads OpenVPN's output until it ends, logs and shows every
// line, drives the connection's state, then finishes the attempt.
DWORD WINAPI monitor_thread(LPVOID index);
