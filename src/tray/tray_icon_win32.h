// The notification-area icon (Win32 only).
#pragma once

#include <windows.h>
#include <shellapi.h>

#include "tray/tray_state.h"

// WM_APP + 1: the icon's callback message, the mouse message in lParam.
enum { WM_TRAY_NOTIFY = 0x8001 };

// The size of the notification record in the layout with the balloon fields
// and a 128-character tooltip.
enum { TRAY_RECORD_SIZE = 488 };

int create_tray_icon();
int update_tray_icon(int state);
void refresh_tray_icon();
void delete_tray_icon();
void show_tray_balloon(const char* title, const char* text);

// For tests that look at the record and at the calls to the shell in this
// process.
const NOTIFYICONDATAA& tray_record_for_tests();
typedef BOOL(WINAPI* ShellNotifyFn)(DWORD message, PNOTIFYICONDATAA record);
void set_shell_notify_for_tests(ShellNotifyFn notify);
