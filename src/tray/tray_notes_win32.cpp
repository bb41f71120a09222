#include "tray/tray_notes_win32.h"

#include <atomic>

#include "app/options.h"
#include "connection/attempt.h"
#include "tray/menus_win32.h"
#include "tray/tray_icon_win32.h"
#include "tray/tray_state.h"

namespace {

struct TrayBalloon {
  char title[BALLOON_FORMAT_CAPACITY];
  char text[BALLOON_FORMAT_CAPACITY];
};

// Set while a refresh is posted and not yet handled.
std::atomic<bool> g_refresh_posted{false};

// Before the main window exists (and in tests without one) there is nobody
// to tell: a post to no window would land in the caller's own queue.
bool post_to_main(UINT message, WPARAM wparam, LPARAM lparam) {
  HWND main = static_cast<HWND>(g_options.main_window);
  return main != nullptr && PostMessageA(main, message, wparam, lparam) != 0;
}

}  // namespace

void post_menu_state(int index, int32_t attempt, int state) {
  post_to_main(WM_TRAY_NOTE_MARKS, MAKEWPARAM(index, state), attempt);
}

void post_tray_refresh() {
  if (g_refresh_posted.exchange(true)) return;
  if (!post_to_main(WM_TRAY_NOTE_REFRESH, 0, 0)) g_refresh_posted.store(false);
}

void post_tray_balloon(const char* title, const char* text) {
  TrayBalloon* balloon = new TrayBalloon();
  copy_text(balloon->title, sizeof balloon->title, title);
  copy_text(balloon->text, sizeof balloon->text, text);
  if (!post_to_main(WM_TRAY_NOTE_BALLOON, 0, reinterpret_cast<LPARAM>(balloon))) delete balloon;
}

void post_service_marks() { post_to_main(WM_TRAY_NOTE_SERVICE_MARKS, 0, 0); }

void post_tray_icon(int tray_state) { post_to_main(WM_TRAY_NOTE_ICON, static_cast<WPARAM>(tray_state), 0); }

bool handle_tray_note(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TRAY_NOTE_MARKS: {
      const int index = LOWORD(wparam);
      const int32_t attempt = static_cast<int32_t>(lparam);
      if (index >= g_options.num_configs) return true;
      if (attempt == 0 || is_latest_attempt(g_options.connections[index], attempt))
        set_menu_state(index, HIWORD(wparam));
      return true;
    }
    case WM_TRAY_NOTE_REFRESH:
      // Cleared first: a change after this point posts again.
      g_refresh_posted.store(false);
      refresh_tray_icon();
      return true;
    case WM_TRAY_NOTE_BALLOON: {
      TrayBalloon* balloon = reinterpret_cast<TrayBalloon*>(lparam);
      show_tray_balloon(balloon->title, balloon->text);
      delete balloon;
      return true;
    }
    case WM_TRAY_NOTE_SERVICE_MARKS:
      set_service_menu_state();
      return true;
    case WM_TRAY_NOTE_ICON:
      update_tray_icon(static_cast<int>(wparam));
      return true;
    default:
      return false;
  }
}
