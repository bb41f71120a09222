// The main window's procedure: it owns the notification-area icon and
// receives everything that reaches the program from the desktop.
#include "tray/main_window_win32.h"

#include "app/discovery.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/window_helpers_win32.h"
#include "connection/engine_win32.h"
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
#include "tray/tray_notes_win32.h"
#include "tray/tray_icon_win32.h"

namespace {

UINT g_taskbar_created_message;
UINT g_exit_request_message;

// One flag per modal dialog that a menu command opens: 1 while it runs.
int g_about_dialog_open;
int g_proxy_dialog_open;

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
  if (g_options.allow_service[0] == '1' || g_options.service_only[0] == '1') query_openvpn_service();
  start_autoconnect(static_cast<HWND>(g_options.main_window));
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

void rediscover() {
  destroy_menus();
  discover_configs_win32();
  create_menus();
}

// The window belongs to its connection's thread: it is asked, and not
// waited for.
void show_status_window(int index) { post_status_to_entry(index, WM_STATUS_RESTORE, 0, 0); }

void on_double_click() {
  if (g_options.service_only[0] == '1') {
    service_double_click();
    return;
  }
  const int active = only_active_entry(g_options);
  if (active >= 0) show_status_window(active);
  if (all_disconnected()) {
    rediscover();
    start_only_configuration();
  }
}

bool in_range(WORD id, int base) { return id >= base && id < base + MAX_CONFIGS; }

LRESULT on_power(HWND window, WPARAM event, LPARAM lparam) {
  switch (event) {
    case PBT_APMSUSPEND:
      power_event(POWER_SUSPEND);
      return 0;
    case PBT_APMRESUMECRITICAL:
      power_event(POWER_RESUME_CRITICAL);
      return 0;
    case PBT_APMRESUMEAUTOMATIC:
      power_event(POWER_RESUME_AUTOMATIC);
      return 0;
    case PBT_APMRESUMESUSPEND:
      power_event(POWER_RESUME_SUSPEND);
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
    connect_entry(id - IDM_CONNECT, static_cast<int32_t>(lparam));
  } else if (in_range(id, IDM_DISCONNECT)) {
    disconnect_entry(id - IDM_DISCONNECT);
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
  stop_for_session_end();
  delete_tray_icon();
}

LRESULT on_destroy() {
  stop_for_exit();
  delete_tray_icon();
  PostQuitMessage(0);
  return 0;
}

}  // namespace

int set_main_window_icons() {
  return set_dialog_icons(main_window(), IDI_APP) ? 1 : 0;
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
      set_dialog_icons(dialog, IDI_APP);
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
      autoconnect_step(window);
      return 0;
    case WM_LAUNCH_OVER:
      launch_over(window, static_cast<int>(wparam));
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
      if (handle_tray_note(message, wparam, lparam)) return 0;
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
