// At the screen's DPI (the prefix's LogPixels: 96 is 100 %, 144 is 150 %)
// the tray icon, the status window and a prompt dialog show everything
// whole: the program lays the status window out for the DPI, every control
// lies inside its window, every button's text is drawn clear of its edges,
// and the tray icon is drawn from an image of its own size, with the sharp
// outline colour of the picture. A screenshot of the scene is saved where
// QM_SCREENSHOT_DIR says (quillmoor-dpi-N.bmp), to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "prompt_helpers.h"
#include "quillmoor_test.h"
#include "screen_capture.h"

namespace e2e {
namespace {

int prefix_dpi() {
  std::optional<RegValue> v = reg_get(HKEY_CURRENT_USER, "Control Panel\\Desktop", "LogPixels");
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return 96;
  DWORD dpi;
  memcpy(&dpi, v->data.data(), 4);
  return dpi > 0 ? static_cast<int>(dpi) : 96;
}

int scaled(int pixels, int dpi) { return (pixels * dpi + 48) / 96; }

RECT client_on_screen(HWND w) {
  RECT r;
  GetClientRect(w, &r);
  MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

RECT window_rect(HWND w) {
  RECT r;
  GetWindowRect(w, &r);
  return r;
}

bool inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

std::string describe(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// The ink of a control's text: the pixels well away from the control's face
// colour, inside its border. Whole when it keeps clear of the left and right
// edges of that inner area (a text cut by its control ends at the edge).
struct Ink {
  int count = 0;
  int left = 0, right = 0;  // columns of the inner area, right exclusive
  int inner_width = 0;
};

Ink ink_of(HWND control, int border) {
  RECT r = window_rect(control);
  InflateRect(&r, -border, -border);
  Capture c = capture(r);
  const COLORREF face = most_common_colour(c);
  Ink ink;
  ink.inner_width = c.width;
  ink.left = c.width;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      if (colour_distance(c.at(x, y), face) <= 200) continue;
      ++ink.count;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x + 1);
    }
  return ink;
}

::testing::AssertionResult text_whole(HWND dialog, int id, int border) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return ::testing::AssertionFailure() << "no control " << id;
  Ink ink;
  bool ok = wait_until(
      [&] {
        ink = ink_of(control, border);
        return ink.count > 15 && ink.left > 0 && ink.right < ink.inner_width;
      },
      5000);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "control " << id << ": ink " << ink.count << " pixels in columns "
                                       << ink.left << " to " << ink.right << " of " << ink.inner_width;
}

// Writes the screen as a 24-bit BMP file.
void save_screen(const std::string& path) {
  RECT all = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  Capture c = capture(all);
  if (c.width <= 0) return;
  const int stride = (c.width * 3 + 3) / 4 * 4;
  std::string bytes(static_cast<size_t>(54 + stride * c.height), '\0');
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfSize = static_cast<DWORD>(bytes.size());
  file.bfOffBits = 54;
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = c.width;
  info.biHeight = c.height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  memcpy(&bytes[0], &file, 14);
  memcpy(&bytes[14], &info, 40);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      COLORREF p = c.at(x, c.height - 1 - y);
      char* out = &bytes[static_cast<size_t>(54 + y * stride + x * 3)];
      out[0] = static_cast<char>(GetBValue(p));
      out[1] = static_cast<char>(GetGValue(p));
      out[2] = static_cast<char>(GetRValue(p));
    }
  write_file(path, bytes);
}

class DpiTest : public QuillmoorTest {};

TEST_F(DpiTest, TheTrayTheStatusWindowAndAPromptShowEverythingWhole) {
  const int dpi = prefix_dpi();
  SCOPED_TRACE("DPI " + std::to_string(dpi));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\nprint Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14 starting\n") +
                                    "raw Enter Private Key Password:\ntimeout 60000\nread\nprint " + kMarkerLine +
                                    "\nwait_event\nexit 0\n"));
  Quillmoor* q = start("--silent_connection 0 --connect office.ovpn");
  ASSERT_NE(q, nullptr);
  HWND status = wait_window([&] {
    HWND w = find_status_window(q->pid(), "office");
    return w != nullptr && IsWindowVisible(w) ? w : nullptr;
  });
  ASSERT_NE(status, nullptr) << "no status window";
  HWND prompt = wait_window([&] {
    HWND w = find_passphrase_dialog(q->pid());
    return w != nullptr && IsWindowVisible(w) ? w : nullptr;
  });
  ASSERT_NE(prompt, nullptr) << "no passphrase dialog";
  HWND tray = wait_tray_window(10000);
  ASSERT_NE(tray, nullptr) << "no notification area";
  // The two windows side by side below it, in front of everything.
  const int top = std::max(0L, window_rect(tray).bottom) + 10;
  SetWindowPos(status, HWND_TOPMOST, 0, top, 0, 0, SWP_NOSIZE);
  RECT s = window_rect(status);
  SetWindowPos(prompt, HWND_TOPMOST, s.right + 10, top, 0, 0, SWP_NOSIZE);
  ASSERT_TRUE(wait_until([&] { return window_rect(prompt).left == s.right + 10; }, 5000));

  // The layout is the program's, for this DPI: a button 23 pixels high at
  // 100 %, and the log view 20 pixels from the left edge.
  const RECT area = client_on_screen(status);
  const RECT hide = window_rect(GetDlgItem(status, 165));
  EXPECT_EQ(hide.bottom - hide.top, scaled(23, dpi)) << describe(hide);
  EXPECT_EQ(window_rect(GetDlgItem(status, 162)).left - area.left, scaled(20, dpi));
  for (int id : {161, 162, 163, 164, 165})
    EXPECT_TRUE(inside(window_rect(GetDlgItem(status, id)), area))
        << "status window control " << id << " " << describe(window_rect(GetDlgItem(status, id))) << " outside "
        << describe(area);
  const int border = std::max(2, scaled(2, dpi));
  for (int id : {163, 164, 165}) EXPECT_TRUE(text_whole(status, id, border));

  const RECT prompt_area = client_on_screen(prompt);
  for (HWND child = GetWindow(prompt, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
    EXPECT_TRUE(inside(window_rect(child), prompt_area))
        << "prompt control " << GetDlgCtrlID(child) << " " << describe(window_rect(child));
  for (int id : {IDOK, IDCANCEL}) EXPECT_TRUE(text_whole(prompt, id, border));

  // The tray shows the connecting picture drawn for its size: the outline
  // keeps the picture's exact frame colour (a picture stretched from a
  // smaller image would blur it into other colours).
  const COLORREF frame = RGB(58, 64, 76);
  int frame_pixels = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        Capture c = capture(client_on_screen(tray));
        frame_pixels = static_cast<int>(std::count(c.pixels.begin(), c.pixels.end(), frame));
        return frame_pixels >= scaled(16, dpi) * 2;
      },
      10000))
      << "frame pixels of the icon: " << frame_pixels;

  std::string folder;
  {
    char buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QM_SCREENSHOT_DIR", buf, sizeof buf);
    if (n > 0 && n < sizeof buf) folder = std::string(buf, n);
  }
  if (!folder.empty()) save_screen(join(folder, "quillmoor-dpi-" + std::to_string(dpi) + ".bmp"));
  press(prompt, IDCANCEL);
}

}  // namespace
}  // namespace e2e
