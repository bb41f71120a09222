// The hidden main window (Win32 only).
#pragma once

#include <windows.h>

#define MAIN_WINDOW_CLASS "Quillmoor"

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The tray icon's mouse messages.
void handle_tray_notify(LPARAM mouse_message);

// Asks the exit questions and, unless declined, destroys the window.
void confirm_exit(HWND window);

// Gives the main window icon 90 as small and big icon; 1 when set.
int set_main_window_icons();

INT_PTR CALLBACK about_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
