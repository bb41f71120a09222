// The main window's procedure: it owns the notification-area icon and
// receives everything that reaches the program from the desktop.
#include "tray/main_window.h"

#include "app/options.h"

namespace {

LRESULT on_create(HWND window) {
  g_options.main_window = window;
  return 0;
}

LRESULT on_destroy() {
  PostQuitMessage(0);
  return 0;
}

}  // namespace

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      return on_create(window);
    case WM_DESTROY:
      return on_destroy();
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}
