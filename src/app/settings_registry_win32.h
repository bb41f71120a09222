// One REG_SZ value of an open registry key (Win32 only).
#pragma once

#include <windows.h>

#define APP_REGISTRY_KEY "Software\\Brackenfold\\Quillmoor"

// Bytes stored (terminator included) when the value exists, is REG_SZ and
// fits capacity; otherwise 0. Shows no message.
int read_string_value(HKEY key, const char* name, char* buf, unsigned capacity);

// Writes text as REG_SZ with its terminator; 0 after message 1812.
int write_string_value(HKEY key, const char* name, const char* text);
