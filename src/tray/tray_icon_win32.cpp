// The one notification record and the operations on it, all on the main
// thread: other threads post what changed (tray/tray_notes_win32.h).
#include <windows.h>
#include <shellapi.h>

#include "app/dpi_win32.h"
#include "app/messages.h"
#include "app/options.h"
#include "resource.h"
#include "tray/menus_win32.h"
#include "tray/tray_icon_win32.h"

namespace {

static_assert(NOTIFYICONDATAA_V2_SIZE == TRAY_RECORD_SIZE, "488-byte notification record");

NOTIFYICONDATAA g_tray_record;
// Tests may stand in for the shell; the program calls it directly, through
// its import, every time.
ShellNotifyFn g_shell_notify = nullptr;

BOOL notify_shell(DWORD message, NOTIFYICONDATAA* record) {
  return g_shell_notify != nullptr ? g_shell_notify(message, record) : Shell_NotifyIconA(message, record);
}

// At the size the notification area shows it: 16 pixels at 100 %, more
// above, drawn for each size rather than scaled up.
HICON load_small_icon(int id) {
  const int size = small_icon_size();
  return static_cast<HICON>(LoadImageA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(id), IMAGE_ICON,
                                       size, size, LR_SHARED));
}

void fill_common(UINT flags) {
  g_tray_record.cbSize = TRAY_RECORD_SIZE;
  g_tray_record.uID = 0;
  g_tray_record.hWnd = static_cast<HWND>(g_options.main_window);
  g_tray_record.uFlags = flags;
  g_tray_record.uCallbackMessage = WM_TRAY_NOTIFY;
}

}  // namespace

int create_tray_icon() {
  fill_common(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  char tip[MESSAGE_TEXT_CAPACITY];
  load_text(IDS_TIP_PRODUCT, tip, sizeof tip);
  copy_text(g_tray_record.szTip, sizeof g_tray_record.szTip, tip);
  g_tray_record.hIcon = load_small_icon(IDI_DISCONNECTED);
  return notify_shell(NIM_ADD, &g_tray_record);
}

int update_tray_icon(int state) {
  char tip[TOOLTIP_CAPACITY];
  build_tooltip(g_options, tip);
  fill_common(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  copy_text(g_tray_record.szTip, sizeof g_tray_record.szTip, tip);
  switch (state) {
    case TRAY_DISCONNECTED:
      g_tray_record.hIcon = load_small_icon(IDI_DISCONNECTED);
      break;
    case TRAY_CONNECTING:
      g_tray_record.hIcon = load_small_icon(IDI_CONNECTING);
      break;
    case TRAY_CONNECTED:
      g_tray_record.hIcon = load_small_icon(IDI_CONNECTED);
      break;
    default:
      break;  // keeps the current icon
  }
  return notify_shell(NIM_MODIFY, &g_tray_record);
}

void refresh_tray_icon() {
  update_tray_icon(compute_tray_state(g_options));
}

void delete_tray_icon() {
  destroy_main_menu();
  fill_common(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  notify_shell(NIM_DELETE, &g_tray_record);
}

void show_tray_balloon(const char* title, const char* text) {
  fill_common(NIF_INFO);
  g_tray_record.uTimeout = 5000;
  g_tray_record.dwInfoFlags = NIIF_INFO;
  cut_balloon_texts(title, text, g_tray_record.szInfoTitle, g_tray_record.szInfo);
  notify_shell(NIM_MODIFY, &g_tray_record);
}

const NOTIFYICONDATAA& tray_record_for_tests() { return g_tray_record; }

void set_shell_notify_for_tests(ShellNotifyFn notify) { g_shell_notify = notify; }
