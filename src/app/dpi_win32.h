// The screen's DPI and the icon sizes it asks for (Win32 only). The program
// declares itself DPI aware in its manifest: Windows then reports the real
// system DPI and icon sizes instead of scaling a 96-DPI picture up.
#pragma once

#include <windows.h>

inline int system_dpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// The small icon (title bars, the notification area): 16 pixels at 100 %,
// 20 at 125 %, 24 at 150 %, 32 at 200 %.
inline int small_icon_size() {
  int size = GetSystemMetrics(SM_CXSMICON);
  return size > 0 ? size : 16;
}

// The big icon (Alt+Tab, the About box): 32 pixels at 100 %, 48 at 150 %.
inline int big_icon_size() {
  int size = GetSystemMetrics(SM_CXICON);
  return size > 0 ? size : 32;
}
