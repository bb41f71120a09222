// Small helpers shared by the program's windows and dialogs (Win32 only).
#pragma once

#include <windows.h>

#include <cstdint>

// Gives a window the small icon small_icon_id and icon 90 (the program's)
// as big icon, at the sizes the screen asks for; only when both load, and
// then returns true. Icons are shared and never destroyed.
bool set_dialog_icons(HWND window, int small_icon_id);

// Reads a dialog's edit control as UTF-16 into text, at most max_chars
// characters and the terminator (text holds max_chars + 1 units); empty
// when the control cannot be read.
void read_field(HWND dialog, int control, uint16_t* text, int max_chars);
