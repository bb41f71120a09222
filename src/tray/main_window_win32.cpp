// The main window's procedure: it owns the notification-area icon and
// receives everything that reaches the program from the desktop.
#include "tray/main_window_win32.h"

#include "app/discovery.h"
#include "app/dpi_win32.h"
#include "app/messages.h"
#include "app/options.h"
#include "connection/attempt.h"
#include "connection/control.h"
#include "connection/launch_win32.h"
#include "connection/status_window_win32.h"
#include "connection/viewer.h"
#include "keys/passphrase_dialog_win32.h"
#include "proxy/proxy_win32.h"
#include "prompts/prompts.h"
#include "resource.h"
#include "service/service.h"
#include "tray/menu_layout.h"
#include "tray/menus_win32.h"
#include "tray/taskbar_wait_win32.h"
#include "tray/tray_icon_win32.h"

namespace {

UINT g_taskbar_created_message;
UINT g_exit_request_message;

// One flag per modal dialog that a menu command opens: 1 while it runs.
int g_about_dialog_open;
int g_proxy_dialog_open;

// While the popup menu is up, tray clicks must not rebuild it under it.
bool g_menu_open;

// The --connect entries are started one per posted message, so that the
// window answers between launches (each takes a quarter of a second or
// more). g_autoconnect_next is the entry the next message starts, -1 when
// none is left; while one is, the table is kept as it is.
enum { WM_AUTOCONNECT_NEXT = WM_APP + 2 };
int g_autoconnect_next = -1;

void autoconnect_from(HWND window, int first) {
  g_autoconnect_next = next_autoconnect(first);
  if (g_autoconnect_next >= 0 && !PostMessageA(window, WM_AUTOCONNECT_NEXT, 0, 0)) g_autoconnect_next = -1;
}

void on_autoconnect_next(HWND window) {
  const int index = g_autoconnect_next;
  if (index < 0) return;
  start_openvpn(index);
  autoconnect_from(window, index + 1);
}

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
  if (g_options.allow_service[0] == '1' || g_options.service_only[0] == '1') query_openvpn_service();
  autoconnect_from(static_cast<HWND>(g_options.main_window), 0);
}

LRESULT on_create(HWND window) {
  g_options.main_window = window;
  g_taskbar_created_message = RegisterWindowMessageA("TaskbarCreated");
  allow_taskbar_created_message();
  g_exit_request_message = RegisterWindowMessageA(EXIT_REQUEST_MESSAGE);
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

// No entry is connected, no launch is under way for any and none is still
// to be started at start-up.
bool all_disconnected() {
  if (g_autoconnect_next >= 0) return false;
  for (int i = 0; i < g_options.num_configs; ++i) {
    const Connection& c = g_options.connections[i];
    if (c.state.load() != DISCONNECTED || owning_attempt(c) != 0) return false;
  }
  return true;
}

void rediscover() {
  destroy_menus();
  discover_configs_win32();
  create_menus();
}

void show_status_window(int index) {
  HWND status = status_window_of(index);
  ShowWindow(status, SW_RESTORE);
  SetForegroundWindow(status);
}

void on_double_click() {
  if (g_options.service_only[0] == '1') {
    service_double_click();
    return;
  }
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
// status window open, and is posted with the number of the attempt it
// continues: it goes ahead only while it still waits (a stop or another
// start meanwhile has taken its place). When the new attempt cannot be
// launched (its failure has been reported), the entry is given back.
void connect_command(int index, LPARAM retry_of) {
  Connection& c = g_options.connections[index];
  if (retry_of != 0 && !take_retry(c, static_cast<int32_t>(retry_of))) return;
  if (start_openvpn(index)) return;
  if (owning_attempt(c) == 0 && c.state.load() == DISCONNECTING && c.retry_of.load() == 0) end_idle_entry(index);
}

bool in_range(WORD id, int base) { return id >= base && id < base + MAX_CONFIGS; }

// Windows gives the suspend message about two seconds; connections still
// ending after that are left SUSPENDING and handled at resume.
const DWORD SUSPEND_WAIT_MS = 1500;

// A suspend was seen and no resume since: Windows sends the automatic
// resume at every wake and the one after user input as well, and the
// connections are started again once.
bool g_resume_pending = false;

void on_suspend() {
  g_resume_pending = true;
  if (g_options.disconnect_on_suspend[0] != '1') return;
  for (int i = 0; i < g_options.num_configs; ++i)
    if (g_options.connections[i].state == CONNECTED) suspend_openvpn(i);
  const DWORD start = GetTickCount();
  while (count_connections(SUSPENDING) != 0 && GetTickCount() - start < SUSPEND_WAIT_MS) Sleep(50);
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
      // After a critical suspend no suspend message came before.
      g_resume_pending = false;
      on_resume();
      return 0;
    case PBT_APMRESUMEAUTOMATIC:
    case PBT_APMRESUMESUSPEND:
      if (g_resume_pending) {
        g_resume_pending = false;
        on_resume();
      }
      return 0;
    default:
      return DefWindowProcA(window, WM_POWERBROADCAST, event, lparam);
  }
}

// Runs a menu command's modal dialog unless its flag says it is open.
void run_dialog_once(int& open_flag, int template_id, DLGPROC procedure, LPARAM parameter = 0) {
  if (open_flag) return;
  open_flag = 1;
  DialogBoxParamA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(template_id), main_window(),
                  procedure, parameter);
  open_flag = 0;
}

// Change Password of entry index: dialog 170, at most one at a time.
int g_passphrase_dialog_open;

void run_passphrase_dialog(int index) {
  run_dialog_once(g_passphrase_dialog_open, IDD_CHANGE_PASSPHRASE, change_passphrase_dialog_proc,
                  reinterpret_cast<LPARAM>(&index));
}

LRESULT on_command(WORD id, LPARAM lparam) {
  if (in_range(id, IDM_CONNECT)) {
    connect_command(id - IDM_CONNECT, lparam);
  } else if (in_range(id, IDM_DISCONNECT)) {
    disconnect_openvpn(id - IDM_DISCONNECT);
  } else if (in_range(id, IDM_STATUS)) {
    show_status_window(id - IDM_STATUS);
  } else if (in_range(id, IDM_VIEWLOG)) {
    view_log(id - IDM_VIEWLOG);
  } else if (in_range(id, IDM_EDITCONFIG)) {
    edit_config(id - IDM_EDITCONFIG);
  } else if (id == IDM_SERVICE_START) {
    start_openvpn_service();
  } else if (id == IDM_SERVICE_STOP) {
    stop_openvpn_service();
  } else if (id == IDM_SERVICE_RESTART) {
    restart_openvpn_service();
  } else if (in_range(id, IDM_PASSPHRASE)) {
    run_passphrase_dialog(id - IDM_PASSPHRASE);
  } else if (id == IDM_PROXY) {
    run_dialog_once(g_proxy_dialog_open, IDD_PROXY, proxy_dialog_proc);
  } else if (id == IDM_ABOUT) {
    run_dialog_once(g_about_dialog_open, IDD_ABOUT, about_dialog_proc);
  } else if (id == IDM_EXIT) {
    confirm_exit(main_window());
  }
  return 0;
}

// A cancelled shutdown leaves everything as it is. An installer or the
// restart manager closing the program gets the ordinary exit (connections
// stopped, scripts run, program ended); at a real end of the session the
// process will be ended within seconds, so OpenVPN is told to exit first.
void on_end_session(HWND window, WPARAM ending, LPARAM how) {
  if (!ending) return;
  if ((how & ENDSESSION_CLOSEAPP) != 0) {
    DestroyWindow(window);
    return;
  }
  stop_all_for_session_end();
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
  const char caption[] = "Exit OpenVPN";
  if (g_options.service_running == SVC_RUNNING && ask_plain_question(IDS_ASK_EXIT_SERVICE, caption) != ANSWER_YES)
    return;
  if (!all_disconnected() && ask_plain_question(IDS_ASK_EXIT_CONNECTIONS, caption) != ANSWER_YES) return;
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
      load_text(IDS_ABOUT_VERSION, format, sizeof format);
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
      return on_command(LOWORD(wparam), lparam);
    case WM_TRAY_NOTIFY:
      handle_tray_notify(lparam);
      return 1;
    case WM_POWERBROADCAST:
      return on_power(window, wparam, lparam);
    case WM_AUTOCONNECT_NEXT:
      on_autoconnect_next(window);
      return 0;
    case WM_CLOSE:
      confirm_exit(window);
      return 0;
    case WM_DESTROY:
      return on_destroy();
    case WM_QUERYENDSESSION:
      return 1;
    case WM_ENDSESSION:
      on_end_session(window, wparam, lparam);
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
      if (message == g_exit_request_message && message != 0) {
        confirm_exit(window);
        return IsWindow(window) ? 0 : 1;
      }
      return DefWindowProcA(window, message, wparam, lparam);
  }
}
