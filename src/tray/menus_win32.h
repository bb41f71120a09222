// The popup menus (Win32 only). Only the main thread builds, marks and
// destroys them; other threads post their marks (tray/tray_notes_win32.h).
#pragma once

#include <windows.h>

void create_menus();
void build_menus();
void destroy_menus();
// delete_tray_icon's part: the main menu with the submenus attached to it.
void destroy_main_menu();
void set_menu_state(int index, int state);
void set_service_menu_state();

// The main menu, for tests that look at it in this process.
HMENU main_menu_for_tests();

// Shows the main menu at the cursor; the choice arrives as WM_COMMAND.
void track_main_menu(HWND owner);
