// What the screen shows: the pixels of a rectangle of it, as a person sees
// them.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// What the screen shows: pixels of a window's rectangle.
struct Capture {
  int width = 0, height = 0;
  std::vector<COLORREF> pixels;  // row by row, top first
  COLORREF at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

inline Capture capture(const RECT& r) {
  Capture c;
  c.width = r.right - r.left;
  c.height = r.bottom - r.top;
  if (c.width <= 0 || c.height <= 0) return c;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, c.width, c.height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, c.width, c.height, screen, r.left, r.top, SRCCOPY);
  c.pixels.resize(static_cast<size_t>(c.width) * c.height);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) c.pixels[static_cast<size_t>(y) * c.width + x] = GetPixel(memory, x, y);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return c;
}

// The capture's most common colour: a control's face, a window's
// background.
inline COLORREF most_common_colour(const Capture& c) {
  std::map<COLORREF, int> counts;
  for (COLORREF p : c.pixels) ++counts[p];
  COLORREF common = 0;
  int most = -1;
  for (const auto& kv : counts)
    if (kv.second > most) most = kv.second, common = kv.first;
  return common;
}

inline int colour_distance(COLORREF a, COLORREF b) {
  return std::abs(GetRValue(a) - GetRValue(b)) + std::abs(GetGValue(a) - GetGValue(b)) +
         std::abs(GetBValue(a) - GetBValue(b));
}

// Pixels that differ clearly from the rectangle's background (its most
// common colour).
inline int drawn_pixels(const Capture& c) {
  const COLORREF background = most_common_colour(c);
  int drawn = 0;
  for (COLORREF p : c.pixels)
    if (colour_distance(p, background) > 120) ++drawn;
  return drawn;
}

// The window the shell draws the notification area in, once it shows:
// under Wine without a desktop of its own the standalone window "Wine
// System Tray", on Windows the taskbar. Null when none shows in time.
inline HWND wait_tray_window(DWORD timeout_ms) {
  HWND tray = nullptr;
  DWORD start = GetTickCount();
  for (;;) {
    tray = FindWindowA(nullptr, "Wine System Tray");
    if (tray == nullptr) tray = FindWindowA("Shell_TrayWnd", nullptr);
    if (tray != nullptr && IsWindowVisible(tray)) return tray;
    if (GetTickCount() - start >= timeout_ms) return nullptr;
    Sleep(20);
  }
}

}  // namespace e2e
