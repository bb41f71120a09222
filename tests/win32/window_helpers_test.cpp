// The window helpers on real windows: the icons a dialog gets from
// set_dialog_icons (the chosen small icon and the program's big icon, at the
// sizes the screen asks for, shared: the same handles every time, never
// destroyed; nothing at all when one is missing), and what read_field makes
// of an edit control.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/dpi_win32.h"
#include "app/options.h"
#include "app/window_helpers_win32.h"
#include "resource.h"

namespace {

HICON icon_of(HWND window, WPARAM which) {
  // WM_GETICON hands back the handle the window holds, not a copy, so callers compare it and must
  // not destroy it.
  return reinterpret_cast<HICON>(SendMessageA(window, WM_GETICON, which, 0));
}

// Measures the pixels an icon really has, so a handle that matches but has the wrong size still
// fails the test. Returns 0 when the handle is null or not an icon, which equals no expected size.
int icon_width(HICON icon) {
  ICONINFO info = {};
  if (!GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap = {};
  // A monochrome icon has no color bitmap. Its mask is stacked double in height, but the width is
  // still the icon's own.
  GetObjectA(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  // GetIconInfo creates both bitmaps for the caller, so they are deleted here while the icon
  // itself stays untouched.
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// With LR_SHARED, loading the same resource at the same size yields the same handle, which lets
// the tests compare handles with EXPECT_EQ. The module comes from g_options.instance, so SetUp
// must have run first.
HICON shared_icon(int id, int size) {
  return static_cast<HICON>(LoadImageA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(id), IMAGE_ICON,
                                       size, size, LR_SHARED));
}

class DialogIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.instance = GetModuleHandleA(nullptr);
    window_ = CreateWindowExA(0, "STATIC", "icons", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                              static_cast<HINSTANCE>(g_options.instance), nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }

  HWND window_ = nullptr;
};

TEST_F(DialogIcons, SmallIconOfChoiceAndTheProgramsBigIconAtTheScreensSizes) {
  const int small = small_icon_size(), big = big_icon_size();
  // One window serves all four passes, so each choice has to replace the small icon left by the
  // pass before, while the big one stays IDI_APP.
  for (int id : {IDI_APP, IDI_CONNECTED, IDI_CONNECTING, IDI_DISCONNECTED}) {
    ASSERT_TRUE(set_dialog_icons(window_, id)) << "icon " << id;
    HICON small_icon = icon_of(window_, ICON_SMALL), big_icon = icon_of(window_, ICON_BIG);
    EXPECT_EQ(small_icon, shared_icon(id, small)) << "icon " << id;
    EXPECT_EQ(big_icon, shared_icon(IDI_APP, big)) << "icon " << id;
    EXPECT_EQ(icon_width(small_icon), small) << "icon " << id;
    EXPECT_EQ(icon_width(big_icon), big) << "icon " << id;
  }
}

TEST_F(DialogIcons, NoneWhenTheSmallIconIsMissing) {
  EXPECT_FALSE(set_dialog_icons(window_, 9999));
  EXPECT_EQ(icon_of(window_, ICON_SMALL), nullptr);
  // The window is new for this test, so a big icon found here could only come from the failed
  // call.
  EXPECT_EQ(icon_of(window_, ICON_BIG), nullptr);
}

TEST(ReadField, CutAtMaxCharsAndEmptyWithoutTheControl) {
  const int FIELD_ID = 301;
  HWND dialog = CreateWindowExA(0, "STATIC", "fields", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(dialog, nullptr);
  // For a WS_CHILD window the menu argument carries the control's ID. The wide calls keep the text
  // independent of the ANSI code page.
  HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD, 0, 0, 100, 20, dialog,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(FIELD_ID)), GetModuleHandleA(nullptr),
                              nullptr);
  ASSERT_NE(edit, nullptr);
  SetWindowTextW(edit, L"p\u00e4ss\u20ac");

  struct Case {
    int control;
    int max_chars;
    std::u16string expected;
  } const cases[] = {
      {FIELD_ID, 10, u"p\u00e4ss\u20ac"},
      {FIELD_ID, 5, u"p\u00e4ss\u20ac"},
      {FIELD_ID, 3, u"p\u00e4s"},
      {FIELD_ID + 1, 10, u""},  // no such control: empty, whatever the buffer held
  };
  for (const Case& c : cases) {
    uint16_t text[16];
    // No zero is left in the buffer, so the comparison below depends on the terminator that
    // read_field writes, also for the empty result.
    for (uint16_t& unit : text) unit = u'x';
    read_field(dialog, c.control, text, c.max_chars);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), c.expected)
        << "control " << c.control << ", at most " << c.max_chars;
  }
  // Destroying the parent destroys the edit control with it.
  DestroyWindow(dialog);
}

}  // namespace
