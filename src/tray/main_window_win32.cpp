// The main window's procedure: it owns the notification-area icon and
// receives everything that reaches the program from the desktop.
#include "tray/main_window.h"

#include "app/discovery.h"
#include "app/dpi_win32.h"
#include "app/messages.h"
#include "app/options.h"
#include "connection/control.h"
#include "connection/launch.h"
#include "connection/viewer.h"
#include "prompts/prompts.h"
#include "resource.h"
#include "tray/menu_layout.h"
#include "tray/menus.h"
#include "tray/taskbar_wait.h"
#include "tray/tray_icon.h"

namespace {

UINT g_taskbar_created_message;

// One flag per modal dialog that a menu command opens: 1 while it runs.
int g_about_dialog_open;

// While the popup menu is up, tray clicks must not rebuild it under it.
bool g_menu_open;

HWND main_window() { return static_cast<HWND>(g_options.main_window); }

// The shell's "TaskbarCreated" broadcast must reach this elevated process.
void allow_taskbar_created_message() {
  typedef BOOL(WINAPI * ChangeWindowMessageFilterFn)(UINT, DWORD);
  HMODULE user32 = GetModuleHandleA("user32.dll");
  if (user32 == nullptr) return;
  auto change_filter = reinterpret_cast<ChangeWindowMessageFilterFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "ChangeWindowMessageFilter")));
  if (change_filter != nullptr) change_filter(g_taskbar_created_message, 1 /* MSGFLT_ADD */);
}

// The window's creation once the tray icon is there.
void finish_creation() {
  create_menus();
  set_main_window_icons();
  start_autoconnect();
}

LRESULT on_create(HWND window) {
  g_options.main_window = window;
  g_taskbar_created_message = RegisterWindowMessageA("TaskbarCreated");
  allow_taskbar_created_message();
  if (!create_tray_icon()) {
    // Started before the shell's notification area exists (at log-on):
    // the rest of the creation waits for it.
    start_taskbar_wait(window);
    return 0;
  }
  finish_creation();
  return 0;
}

// A wait for the notification area has moved on: the creation goes on, or
// the program ends as when adding the icon failed at once.
void on_taskbar_wait(HWND window) {
  switch (retry_taskbar_wait(window)) {
    case TASKBAR_ICON_ADDED:
      finish_creation();
      break;
    case TASKBAR_GAVE_UP:
      show_message(IDS_ERR_CREATE_TRAY_ICON);
      SendMessageA(window, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

bool all_disconnected() { return count_connections(DISCONNECTED) == g_options.num_configs; }

void rediscover() {
  destroy_menus();
  discover_configs();
  create_menus();
}

void show_status_window(int index) {
  HWND status = static_cast<HWND>(g_options.connections[index].status_window.load());
  ShowWindow(status, SW_RESTORE);
  SetForegroundWindow(status);
}

void on_double_click() {
  int active = -1, active_count = 0;
  for (int i = 0; i < g_options.num_configs; ++i) {
    if (g_options.connections[i].state != DISCONNECTED) {
      active = i;
      ++active_count;
    }
  }
  if (active_count == 1) show_status_window(active);
  if (all_disconnected()) {
    rediscover();
    if (g_options.num_configs == 1 && g_options.connections[0].state == DISCONNECTED) start_openvpn(0);
  }
}

// A retry after a wrong passphrase leaves its entry DISCONNECTING, with its
// status window open, until the new attempt runs. When that attempt cannot
// be launched (its failure has been reported), the entry is given back.
void connect_command(int index) {
  if (start_openvpn(index)) return;
  Connection& c = g_options.connections[index];
  if (c.state == DISCONNECTING && c.exit_event.load() == nullptr) {
    c.state = DISCONNECTED;
    c.restart = 0;
    HWND status = static_cast<HWND>(c.status_window.load());
    if (status != nullptr) SendMessageA(status, WM_CLOSE, 0, 0);
    set_menu_state(index, DISCONNECTED);
    refresh_tray_icon();
  }
}

bool in_range(WORD id, int base) { return id >= base && id < base + MAX_CONFIGS; }

void on_suspend() {
  if (g_options.disconnect_on_suspend[0] != '1') return;
  for (int i = 0; i < g_options.num_configs; ++i)
    if (g_options.connections[i].state == CONNECTED) suspend_openvpn(i);
  for (int n = 0; n < 10; ++n) {
    if (count_connections(SUSPENDING) == 0) break;
    Sleep(500);
  }
}

void on_resume() {
  for (int i = 0; i < g_options.num_configs; ++i) {
    if (g_options.connections[i].state == SUSPENDED) start_openvpn(i);
    if (g_options.connections[i].state == SUSPENDING) stop_openvpn(i);
  }
}

LRESULT on_power(HWND window, WPARAM event, LPARAM lparam) {
  switch (event) {
    case PBT_APMSUSPEND:
      on_suspend();
      return 0;
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND:
      on_resume();
      return 0;
    default:
      return DefWindowProcA(window, WM_POWERBROADCAST, event, lparam);
  }
}

void run_about_dialog() {
  if (g_about_dialog_open) return;
  g_about_dialog_open = 1;
  DialogBoxParamA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(IDD_ABOUT), main_window(),
                  about_dialog_proc, 0);
  g_about_dialog_open = 0;
}

LRESULT on_command(WORD id) {
  if (in_range(id, IDM_CONNECT)) {
    connect_command(id - IDM_CONNECT);
  } else if (in_range(id, IDM_DISCONNECT)) {
    stop_openvpn(id - IDM_DISCONNECT);
  } else if (in_range(id, IDM_STATUS)) {
    show_status_window(id - IDM_STATUS);
  } else if (in_range(id, IDM_VIEWLOG)) {
    view_log(id - IDM_VIEWLOG);
  } else if (in_range(id, IDM_EDITCONFIG)) {
    edit_config(id - IDM_EDITCONFIG);
  } else if (id == IDM_ABOUT) {
    run_about_dialog();
  } else if (id == IDM_EXIT) {
    confirm_exit(main_window());
  }
  return 0;
}

void on_end_session() {
  stop_all_openvpn();
  delete_tray_icon();
}

LRESULT on_destroy() {
  stop_all_openvpn();
  delete_tray_icon();
  PostQuitMessage(0);
  return 0;
}

}  // namespace

int set_main_window_icons() {
  HINSTANCE instance = static_cast<HINSTANCE>(g_options.instance);
  const int small = small_icon_size(), big = big_icon_size();
  HANDLE small_icon = LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, small, small, LR_SHARED);
  HANDLE big_icon = LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, big, big, LR_SHARED);
  if (small_icon == nullptr || big_icon == nullptr) return 0;
  SendMessageA(main_window(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  SendMessageA(main_window(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
  return 1;
}

void handle_tray_notify(LPARAM mouse_message) {
  // A prompt waiting behind other windows comes forward on a click of its
  // balloon or of the icon (the last message of a double-click too).
  if (mouse_message == NIN_BALLOONUSERCLICK || mouse_message == WM_LBUTTONUP) bring_prompt_forward();
  if (!g_menu_open) {
    if (mouse_message == WM_LBUTTONDBLCLK) {
      on_double_click();
    } else if (mouse_message == WM_RBUTTONDOWN) {
      if (all_disconnected()) rediscover();
      g_menu_open = true;
      track_main_menu(main_window());
      g_menu_open = false;
    }
  }
  PostMessageA(main_window(), WM_NULL, 0, 0);
}

void confirm_exit(HWND window) {
  char caption[] = "Exit OpenVPN";
  char text[MESSAGE_TEXT_CAPACITY];
  if (g_options.service_running == SVC_RUNNING) {
    load_message_text(IDS_ASK_EXIT_SERVICE, text, sizeof text);
    if (MessageBoxA(nullptr, text, caption, MB_YESNO) != IDYES) return;
  }
  if (count_connections(DISCONNECTED) != g_options.num_configs) {
    load_message_text(IDS_ASK_EXIT_CONNECTIONS, text, sizeof text);
    if (MessageBoxA(nullptr, text, caption, MB_YESNO) != IDYES) return;
  }
  DestroyWindow(window);
}

INT_PTR CALLBACK about_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      HINSTANCE instance = static_cast<HINSTANCE>(g_options.instance);
      const int small = small_icon_size(), big = big_icon_size();
      HANDLE small_icon = LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, small, small, LR_SHARED);
      HANDLE big_icon = LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, big, big, LR_SHARED);
      if (small_icon != nullptr && big_icon != nullptr) {
        SendMessageA(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
        SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
      }
      char format[MESSAGE_TEXT_CAPACITY];
      if (load_message_text(IDS_ABOUT_VERSION, format, sizeof format) <= 0) format[0] = '\0';
      char text[MESSAGE_TEXT_CAPACITY];
      format_message(text, sizeof text, format, "1.0.0.0");
      SetDlgItemTextA(dialog, IDC_ABOUT_PRODUCT, text);
      return FALSE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      return on_create(window);
    case WM_COMMAND:
      return on_command(LOWORD(wparam));
    case WM_TRAY_NOTIFY:
      handle_tray_notify(lparam);
      return 1;
    case WM_POWERBROADCAST:
      return on_power(window, wparam, lparam);
    case WM_CLOSE:
      confirm_exit(window);
      return 0;
    case WM_DESTROY:
      return on_destroy();
    case WM_QUERYENDSESSION:
      return 1;
    case WM_ENDSESSION:
      on_end_session();
      return 0;
    case WM_TIMER:
      if (wparam != TASKBAR_WAIT_TIMER) return DefWindowProcA(window, message, wparam, lparam);
      on_taskbar_wait(window);
      return 0;
    default:
      if (message == g_taskbar_created_message && message != 0 && taskbar_wait_active()) {
        on_taskbar_wait(window);
        return 0;
      }
      if (message == g_taskbar_created_message && message != 0) {
        create_tray_icon();
        refresh_tray_icon();
        return 0;
      }
      return DefWindowProcA(window, message, wparam, lparam);
  }
}
