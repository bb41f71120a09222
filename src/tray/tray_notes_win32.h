// What the connection threads tell the main window about the tray icon, its
// tooltip, its balloons and the menus (Win32 only).
//
// Only the main thread changes those. Every other thread posts what
// happened here and goes on at once: no connection thread sends into the
// main window or waits for it, so a main window busy with a dialog, a
// menu or a bounded wait never holds a connection up. The main window
// hands these messages to handle_tray_note.
#pragma once

#include <windows.h>

#include <cstdint>

enum {
  // wparam: MAKEWPARAM(index, state); lparam: the attempt whose marks these
  // are (0: whichever attempt the entry has).
  WM_TRAY_NOTE_MARKS = WM_APP + 3,
  // The states of the connections changed: icon and tooltip follow.
  WM_TRAY_NOTE_REFRESH = WM_APP + 4,
  // lparam: a TrayBalloon, which the main thread deletes.
  WM_TRAY_NOTE_BALLOON = WM_APP + 5,
  // The service's menu items follow g_options.service_running.
  WM_TRAY_NOTE_SERVICE_MARKS = WM_APP + 6,
  // wparam: a tray state (TRAY_*) shown whatever the connections' states.
  WM_TRAY_NOTE_ICON = WM_APP + 7,
};

// Any thread. The entry's menu marks for the given state, applied only
// while `attempt` is the latest one claimed for the entry (a newer attempt
// sets its own).
void post_menu_state(int index, int32_t attempt, int state);
// Any thread. The icon and tooltip from the states of all connections, as
// the main thread finds them when it gets to it; posts that come while one
// is still waiting are folded into it.
void post_tray_refresh();
// Any thread. A balloon with these texts (copied).
void post_tray_balloon(const char* title, const char* text);

// Any thread. The service's menu marks; an icon for a given tray state.
void post_service_marks();
void post_tray_icon(int tray_state);

// Main thread: applies a note; false when message is not one.
bool handle_tray_note(UINT message, WPARAM wparam, LPARAM lparam);
