// The engine's interface to the desktop and the user (Win32 only): one call
// per thing the main window is asked for. The tray maps its messages and
// menu commands to these and keeps only what is its own (menus, the icon,
// dialogs, the wait for the taskbar). All of them run on the main thread,
// inside the main window's procedure; those that wait say so.
#pragma once

#include <windows.h>

#include <cstdint>

#include "connection/engine.h"

// The autostart's step, which the engine posts to the main window and the
// main window hands back to autoconnect_step; and the end of a launch
// (wparam: the entry), which a connection thread posts once its OpenVPN
// runs or its launch has failed, and the main window hands to launch_over.
enum { WM_AUTOCONNECT_NEXT = WM_APP + 2, WM_LAUNCH_OVER = WM_APP + 8 };

// Connect of entry index, from the menu (retry_of 0), or a retry after a
// wrong passphrase posted by the monitor with the number of the attempt it
// continues (its entry waits DISCONNECTING with its status window open): it
// goes ahead only while the retry still waits (a stop or another start
// meanwhile has taken its place). When the new attempt cannot be launched
// (its failure has been reported), the entry is given back.
void connect_entry(int index, int32_t retry_of);

// Disconnect of entry index from the menu: the stop, and no restart.
// Returns at once (the disconnect script runs on a worker).
void disconnect_entry(int index);

// Suspend and resume. At a suspend, with disconnect-on-suspend set, every
// CONNECTED entry is suspended and the call waits up to SUSPEND_WAIT_MS for
// them to end (Windows gives the message about two seconds); those still
// ending are left SUSPENDING and stopped at the resume, which starts the
// SUSPENDED ones again, once per suspend.
enum { SUSPEND_WAIT_MS = 1500 };
void power_event(PowerEvent event);

// The autostart: the --connect entries are started one at a time, in table
// order, each once the launch before it is over (its OpenVPN runs, or it
// failed), and one per posted message, so that the window answers between
// launches. start_autoconnect posts the first step to window;
// autoconnect_step starts one entry, and the next step follows when its
// launch is over (launch_over) or at once when it could not be started.
// While a step is still to come, all_disconnected is false (the table is
// kept as it is).
void start_autoconnect(HWND window);
void autoconnect_step(HWND window);
void launch_over(HWND window, int index);
// Any thread: the connection thread's word that the launch of index is over.
void post_launch_over(int index);

// No entry is connected, no launch is under way for any and none is still to
// be started by the autostart: the tray may rescan the configurations, and
// Exit need not ask.
bool all_disconnected();

// A double-click on the icon when all were disconnected and the
// configurations have been rescanned: the only configuration, if there is
// just one, is started.
void start_only_configuration();

// The program ends (the main window is being destroyed): every connection is
// stopped, their scripts run; waits until all have ended, bounded.
void stop_for_exit();

// The Windows session ends: every OpenVPN is told to exit at once; waits at
// most SESSION_END_BOUND_MS.
void stop_for_session_end();
