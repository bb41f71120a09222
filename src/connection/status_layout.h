// The status window's layout: where its controls go in a client area of a
// given size. Portable: no Windows header.
//
// The distances and sizes are those of a screen at 96 DPI (100 %), scaled
// to the system's DPI, so that the buttons keep room for their texts, which
// grow with the system font, at 125 to 200 %.
#pragma once

#include "resource.h"

enum { STATUS_LAYOUT_CONTROLS = 5, BASE_DPI = 96 };

struct ControlPlace {
  int id;
  int x, y, cx, cy;
};

// pixels at 96 DPI, at dpi (rounded to the nearest pixel).
inline int scale_for_dpi(int pixels, int dpi) { return (pixels * dpi + BASE_DPI / 2) / BASE_DPI; }

// The controls in a client area of w x h pixels at dpi. The log view keeps
// its margins and the buttons their distance from the bottom edge.
inline void status_window_layout(int w, int h, int dpi, ControlPlace out[STATUS_LAYOUT_CONTROLS]) {
  auto s = [dpi](int pixels) { return scale_for_dpi(pixels, dpi); };
  const ControlPlace places[STATUS_LAYOUT_CONTROLS] = {
      {IDC_STATUS_LOG, s(20), s(25), w - s(40), h - s(70)},
      {IDC_STATUS_TEXT, s(20), s(5), w - s(25), s(15)},
      {IDC_STATUS_DISCONNECT, s(20), h - s(30), s(90), s(23)},
      {IDC_STATUS_RECONNECT, s(125), h - s(30), s(90), s(23)},
      {IDC_STATUS_HIDE, w - s(110), h - s(30), s(90), s(23)},
  };
  for (int i = 0; i < STATUS_LAYOUT_CONTROLS; ++i) out[i] = places[i];
}

// The smallest size the window can be given: 450 x 300 pixels at 96 DPI.
inline void status_window_min_size(int dpi, int* cx, int* cy) {
  *cx = scale_for_dpi(450, dpi);
  *cy = scale_for_dpi(300, dpi);
}
