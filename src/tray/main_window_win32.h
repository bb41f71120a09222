// The hidden main window (Win32 only).
#pragma once

#include <windows.h>

#define MAIN_WINDOW_CLASS "Quillmoor"

// The registered message (RegisterWindowMessage) by which another program
// of the same user and rights, such as the setup, asks Quillmoor to exit the
// way its Exit command does: the user is asked when connections are up, then
// they are closed and their disconnect scripts run. Sent to the main window,
// not posted: the result is 1 when the program exits (its window is gone by
// the time the call returns) and 0 when the user chose to keep it running.
#define EXIT_REQUEST_MESSAGE "Quillmoor.ExitRequest"

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The tray icon's mouse messages.
void handle_tray_notify(LPARAM mouse_message);

// Asks the exit questions and, unless declined, destroys the window.
void confirm_exit(HWND window);

// Gives the main window icon 90 as small and big icon; 1 when set.
int set_main_window_icons();

INT_PTR CALLBACK about_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
