#include <gtest/gtest.h>

#include "connection/status_layout.h"

namespace {

struct Rect {
  int left, top, right, bottom;
};
Rect rect_of(const ControlPlace& p) { return {p.x, p.y, p.x + p.cx, p.y + p.cy}; }
bool overlap(const Rect& a, const Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

TEST(StatusLayout, At96DpiThePixelsOfTheDesign) {
  ControlPlace places[STATUS_LAYOUT_CONTROLS];
  status_window_layout(600, 400, 96, places);
  const ControlPlace expected[STATUS_LAYOUT_CONTROLS] = {
      {IDC_STATUS_LOG, 20, 25, 560, 330},        {IDC_STATUS_TEXT, 20, 5, 575, 15},
      {IDC_STATUS_DISCONNECT, 20, 370, 90, 23}, {IDC_STATUS_RECONNECT, 125, 370, 90, 23},
      {IDC_STATUS_HIDE, 490, 370, 90, 23},
  };
  for (int i = 0; i < STATUS_LAYOUT_CONTROLS; ++i) {
    EXPECT_EQ(places[i].id, expected[i].id);
    EXPECT_EQ(places[i].x, expected[i].x) << expected[i].id;
    EXPECT_EQ(places[i].y, expected[i].y) << expected[i].id;
    EXPECT_EQ(places[i].cx, expected[i].cx) << expected[i].id;
    EXPECT_EQ(places[i].cy, expected[i].cy) << expected[i].id;
  }
  int cx, cy;
  status_window_min_size(96, &cx, &cy);
  EXPECT_EQ(cx, 450);
  EXPECT_EQ(cy, 300);
}

// At every DPI from 100 to 200 %, even at the smallest size the window can
// have, every control lies inside the client area, the buttons keep their
// distance from each other and the log view keeps its room.
TEST(StatusLayout, ScaledWithTheDpiNothingIsCutOrOverlaps) {
  for (int dpi : {96, 120, 144, 168, 192}) {
    SCOPED_TRACE(dpi);
    int min_cx, min_cy;
    status_window_min_size(dpi, &min_cx, &min_cy);
    EXPECT_EQ(min_cx, (450 * dpi + 48) / 96);
    // The client area of the smallest window: less a frame and a caption.
    const int w = min_cx - scale_for_dpi(16, dpi), h = min_cy - scale_for_dpi(39, dpi);
    ControlPlace places[STATUS_LAYOUT_CONTROLS];
    status_window_layout(w, h, dpi, places);
    for (const ControlPlace& p : places) {
      EXPECT_GE(p.x, 0) << p.id;
      EXPECT_GE(p.y, 0) << p.id;
      EXPECT_LE(p.x + p.cx, w) << p.id;
      EXPECT_LE(p.y + p.cy, h) << p.id;
      EXPECT_GT(p.cx, 0) << p.id;
      EXPECT_GT(p.cy, 0) << p.id;
    }
    // A button is 23 pixels high at 96 DPI, scaled.
    EXPECT_EQ(places[2].cy, scale_for_dpi(23, dpi));
    for (int i = 0; i < STATUS_LAYOUT_CONTROLS; ++i)
      for (int j = i + 1; j < STATUS_LAYOUT_CONTROLS; ++j)
        EXPECT_FALSE(overlap(rect_of(places[i]), rect_of(places[j]))) << places[i].id << " and " << places[j].id;
    EXPECT_GE(places[0].cy, scale_for_dpi(100, dpi)) << "the log view";
  }
}

}  // namespace
