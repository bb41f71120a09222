// Small helpers shared by the program's windows and dialogs (Win32 only).
#include "app/window_helpers_win32.h"

#include "app/dpi_win32.h"
#include "app/options.h"
#include "resource.h"

bool set_dialog_icons(HWND window, int small_icon_id) {
  HINSTANCE instance = static_cast<HINSTANCE>(g_options.instance);
  const int small = small_icon_size(), big = big_icon_size();
  // LR_SHARED leaves the icon with the system, which hands back the same one for later loads of
  // this size, so no handle has to be kept or freed here.
  HANDLE small_icon = LoadImageA(instance, MAKEINTRESOURCEA(small_icon_id), IMAGE_ICON, small, small, LR_SHARED);
  HANDLE big_icon = LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, big, big, LR_SHARED);
  // Checked before either message goes out, so a failed load leaves both of the window's icons as
  // they were.
  if (small_icon == nullptr || big_icon == nullptr) return false;
  SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
  return true;
}

void read_field(HWND dialog, int control, uint16_t* text, int max_chars) {
  // Set first, so that a failed read leaves an empty string and not the buffer's old contents.
  text[0] = 0;
  GetDlgItemTextW(dialog, control, reinterpret_cast<LPWSTR>(text), max_chars + 1);
}
