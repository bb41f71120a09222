// The hidden main window.
#pragma once

#include <windows.h>

#define MAIN_WINDOW_CLASS "Quillmoor"

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
