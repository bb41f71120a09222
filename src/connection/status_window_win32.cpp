// The status window of a connection and the thread that owns it.
#include "connection/status_window_win32.h"

#include <usp10.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "app/dpi_win32.h"
#include "app/lock_win32.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/window_helpers_win32.h"
#include "connection/attempt.h"
#include "connection/connection_run_win32.h"
#include "connection/control.h"
#include "connection/log_view_feed_win32.h"
#include "connection/monitor_win32.h"
#include "connection/status_layout.h"
#include "resource.h"
#include "tray/tray_notes_win32.h"

namespace {

Connection& entry(int index) { return g_options.connections[index]; }

HWND window_of(int index) { return status_window_of(index); }

int index_of(HWND window) {
  char text[16];
  GetDlgItemTextA(window, IDC_STATUS_INDEX, text, sizeof text);
  return static_cast<int>(std::strtoul(text, nullptr, 10));
}

// The attempt the window serves, kept in the window itself and changed only
// by its own thread: at creation and at each take-over.
int32_t served_attempt(HWND window) { return static_cast<int32_t>(GetWindowLongPtrA(window, DWLP_USER)); }
void serve_attempt(HWND window, int32_t attempt) { SetWindowLongPtrA(window, DWLP_USER, attempt); }

void lay_out(HWND window, int w, int h) {
  ControlPlace places[STATUS_LAYOUT_CONTROLS];
  status_window_layout(w, h, system_dpi(), places);
  for (const auto& p : places) MoveWindow(GetDlgItem(window, p.id), p.x, p.y, p.cx, p.cy, FALSE);
  InvalidateRect(window, nullptr, TRUE);
}

void set_text(HWND window, int string_id) {
  char text[MESSAGE_TEXT_CAPACITY];
  load_text(string_id, text, sizeof text);
  SetDlgItemTextA(window, IDC_STATUS_TEXT, text);
}

void enable_buttons(HWND window, bool enabled) {
  EnableWindow(GetDlgItem(window, IDC_STATUS_DISCONNECT), enabled);
  EnableWindow(GetDlgItem(window, IDC_STATUS_RECONNECT), enabled);
}

void take_over(HWND window, int32_t attempt) {
  serve_attempt(window, attempt);
  set_text(window, IDS_STATE_CONNECTING);
  set_dialog_icons(window, IDI_CONNECTING);
  enable_buttons(window, true);
  SetFocus(GetDlgItem(window, IDC_STATUS_LOG));
}

// Shows the window and brings it to the front, but not over a dialog that
// another of the program's threads has in front: the box that tells of a
// failure is shown by the monitor just after it posts the failure here, and
// a prompt of another connection keeps the keyboard. The window then goes
// just beneath it.
void bring_forward(HWND window) {
  HWND front = GetForegroundWindow();
  DWORD process = 0;
  const DWORD thread = front != nullptr ? GetWindowThreadProcessId(front, &process) : 0;
  char type[16] = "";
  if (front != nullptr) GetClassNameA(front, type, sizeof type);
  if (front != window && process == GetCurrentProcessId() && thread != GetCurrentThreadId() &&
      lstrcmpA(type, "#32770") == 0 && GetDlgItem(front, IDC_STATUS_LOG) == nullptr) {
    ShowWindow(window, SW_SHOWNA);
    SetWindowPos(window, front, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return;
  }
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
}

// The connection's process runs, but nothing will read its output: tell it
// to exit and give the entry back.
void abandon_attempt(int index, int32_t attempt) {
  Connection& c = entry(index);
  for (HANDLE* h : {&connection_run(index).stdin_write, &connection_run(index).stdout_read}) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
  close_process_handle(index);
  signal_exit_event(index);
  close_exit_event(index);
  c.restart = 0;
  end_attempt(c, attempt);
  post_menu_state(index, attempt, DISCONNECTED);
  post_tray_refresh();
}

// Wine's Uniscribe corrupts its list of script caches when two threads make
// the first cache of a font at the same moment (tests/wine/uniscribe_race.cpp
// shows it), and the log views, each on its own thread, lay their text out
// through it. One cache of the log views' font, made once under a lock
// before any view holds text and kept for the life of the process, means
// that no first cache of that font is ever made again. On Windows it only
// keeps a small cache alive.
Lock g_layout_cache_lock;
SCRIPT_CACHE g_layout_cache = nullptr;

void hold_layout_cache(HWND view) {
  Locked locked(g_layout_cache_lock);
  if (g_layout_cache != nullptr) return;
  HDC dc = GetDC(view);
  if (dc == nullptr) return;
  HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageA(view, WM_GETFONT, 0, 0));
  HGDIOBJ before = font != nullptr ? SelectObject(dc, font) : nullptr;
  long height = 0;
  ScriptCacheGetHeight(dc, &g_layout_cache, &height);
  if (before != nullptr) SelectObject(dc, before);
  ReleaseDC(view, dc);
}

// A shown window lays its new lines out at most four times a second: each
// update lays out every line the view holds, and with many windows flooded
// at once, one update per batch kept their threads busy long after the
// output had stopped. Lines that come within the quarter second after an
// update, or that wait for another view's layout to end, are shown when the
// timer fires; a timer that finds nothing to show is not set again, so an
// idle window has no timer.
// While the window's property is set, its timer runs and the lines wait
// for it.
const UINT_PTR LOG_VIEW_TIMER = 1;
const UINT LOG_VIEW_INTERVAL_MS = 250;
const char LOG_VIEW_TIMER_PROP[] = "QuillmoorLogViewTimer";

void show_lines_soon(HWND window) {
  if (GetPropA(window, LOG_VIEW_TIMER_PROP) != nullptr || !IsWindowVisible(window)) return;
  if (show_log_lines(GetDlgItem(window, IDC_STATUS_LOG)) == LOG_VIEW_NOTHING) return;
  if (SetTimer(window, LOG_VIEW_TIMER, LOG_VIEW_INTERVAL_MS, nullptr) != 0)
    SetPropA(window, LOG_VIEW_TIMER_PROP, reinterpret_cast<HANDLE>(1));
}

void run_message_loop(HWND window) {
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (IsDialogMessageA(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

// A post of the attempt the window serves.
void apply_post(HWND window, UINT message, WPARAM wparam) {
  switch (message) {
    case WM_STATUS_STOPPING:
      enable_buttons(window, false);
      if (wparam != 0) set_text(window, static_cast<int>(wparam));
      break;
    case WM_STATUS_STATE:
      set_text(window, LOWORD(wparam));
      if (HIWORD(wparam) != 0) set_dialog_icons(window, HIWORD(wparam));
      break;
    case WM_STATUS_FAILED:
      set_text(window, static_cast<int>(wparam));
      set_dialog_icons(window, IDI_DISCONNECTED);
      enable_buttons(window, false);
      bring_forward(window);
      break;
    case WM_STATUS_HIDE:
      ShowWindow(window, SW_HIDE);
      break;
    case WM_STATUS_FORWARD:
      bring_forward(window);
      break;
    case WM_STATUS_END:
      DestroyWindow(window);
      break;
    default:
      break;
  }
}

}  // namespace

HWND status_window_of(int index) { return connection_run(index).status_window.load(); }

int32_t window_attempt(int index) { return connection_run(index).window_attempt.load(); }

void post_status(HWND window, UINT message, WPARAM wparam, int32_t attempt) {
  if (window != nullptr) PostMessageA(window, message, wparam, attempt);
}

void post_status_to_entry(int index, UINT message, WPARAM wparam, int32_t attempt) {
  post_status(window_of(index), message, wparam, attempt);
}

void set_status_text(int index, int string_id) {
  post_status_to_entry(index, WM_STATUS_STATE, MAKEWPARAM(string_id, 0), owning_attempt(entry(index)));
}

void post_status_stopping(int index, int32_t attempt, int string_id) {
  post_status_to_entry(index, WM_STATUS_STOPPING, static_cast<WPARAM>(string_id), attempt);
}

void run_status_window(int index, int32_t attempt) {
  Connection& c = entry(index);
  char name[200];
  copy_text(name, sizeof name, c.config_name);

  // A window kept by the attempt before (its restart set) is taken over by
  // a message to its own thread; when it is gone by then, a new one is made.
  HWND window = window_of(index);
  const int32_t served_before = connection_run(index).window_attempt.load();
  const bool keep = c.restart == 1 && window != nullptr && IsWindow(window);
  c.restart = 0;
  connection_run(index).window_attempt = attempt;
  bool created = false;
  if (!keep || !PostMessageA(window, WM_STATUS_TAKE_OVER, 0, attempt)) {
    // An earlier attempt's window that this one does not take over (a
    // Disconnect cancelled the Reconnect that kept it) goes: the entry has
    // one status window.
    post_status(window, WM_STATUS_END, 0, served_before);
    reset_log_feed(index);
    window = CreateDialogParamA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(IDD_STATUS), nullptr,
                                status_window_proc, attempt);
    connection_run(index).status_window = window;
    if (window == nullptr) {
      abandon_attempt(index, attempt);
      return;
    }
    created = true;
    set_text(window, IDS_STATE_CONNECTING);
    char number[16];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(index));
    SetDlgItemTextA(window, IDC_STATUS_INDEX, number);
    char format[MESSAGE_TEXT_CAPACITY];
    load_text(IDS_STATUS_CAPTION, format, sizeof format);
    char caption[200];
    format_message(caption, sizeof caption, format, name);
    SetWindowTextA(window, caption);
    if (g_options.silent_connection[0] == '0') ShowWindow(window, SW_SHOW);
  }

  HANDLE monitor = CreateThread(nullptr, 0, monitor_thread, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(index)), 0,
                                nullptr);
  if (monitor == nullptr) {
    show_message(IDS_ERR_CREATE_MONITOR_THREAD);
    abandon_attempt(index, attempt);
    if (created) {
      DestroyWindow(window);
    } else {
      post_status(window, WM_STATUS_END, 0, attempt);
    }
    return;
  }
  CloseHandle(monitor);
  if (created) run_message_loop(window);
}

INT_PTR CALLBACK status_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      serve_attempt(window, static_cast<int32_t>(lparam));
      set_dialog_icons(window, IDI_CONNECTING);
      // The log view holds about 500 lines of any length: lift the edit
      // control's default limit of 32K characters.
      SendDlgItemMessageA(window, IDC_STATUS_LOG, EM_SETLIMITTEXT, 0, 0);
      hold_layout_cache(GetDlgItem(window, IDC_STATUS_LOG));
      make_lazy_log_view(GetDlgItem(window, IDC_STATUS_LOG));
      RECT client;
      GetClientRect(window, &client);
      lay_out(window, client.right, client.bottom);
      return FALSE;
    }
    case WM_SIZE:
      lay_out(window, LOWORD(lparam), HIWORD(lparam));
      return TRUE;
    case WM_GETMINMAXINFO: {
      MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(lparam);
      int cx, cy;
      status_window_min_size(system_dpi(), &cx, &cy);
      info->ptMinTrackSize.x = cx;
      info->ptMinTrackSize.y = cy;
      return TRUE;
    }
    case WM_SHOWWINDOW:
      if (wparam) {
        SetFocus(GetDlgItem(window, IDC_STATUS_LOG));
        // The lines that came while the window was hidden, once it shows.
        PostMessageA(window, WM_STATUS_LOG_BATCH, 0, 0);
      }
      return FALSE;
    case WM_STATUS_LOG_BATCH:
      take_log_feed(index_of(window), GetDlgItem(window, IDC_STATUS_LOG));
      show_lines_soon(window);
      return TRUE;
    case WM_TIMER:
      if (wparam != LOG_VIEW_TIMER) return FALSE;
      KillTimer(window, LOG_VIEW_TIMER);
      RemovePropA(window, LOG_VIEW_TIMER_PROP);
      show_lines_soon(window);
      return TRUE;
    case WM_STATUS_TAKE_OVER:
      take_over(window, static_cast<int32_t>(lparam));
      return TRUE;
    case WM_STATUS_RESTORE:
      ShowWindow(window, SW_RESTORE);
      SetForegroundWindow(window);
      return TRUE;
    case WM_STATUS_STOPPING:
    case WM_STATUS_STATE:
    case WM_STATUS_FAILED:
    case WM_STATUS_HIDE:
    case WM_STATUS_FORWARD:
    case WM_STATUS_END:
      // What an attempt posts is for its own window only.
      if (served_attempt(window) == static_cast<int32_t>(lparam)) apply_post(window, message, wparam);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_STATUS_DISCONNECT:
          SetFocus(GetDlgItem(window, IDC_STATUS_LOG));
          disconnect_openvpn(index_of(window));
          return TRUE;
        case IDC_STATUS_RECONNECT:
          SetFocus(GetDlgItem(window, IDC_STATUS_LOG));
          reconnect_openvpn(index_of(window));
          return TRUE;
        case IDC_STATUS_HIDE:
        case IDCANCEL:
          break;
        default:
          return FALSE;
      }
      [[fallthrough]];
    case WM_CLOSE:
      // A window that a newer attempt no longer uses goes as well.
      if (entry(index_of(window)).state == DISCONNECTED || window_of(index_of(window)) != window) {
        DestroyWindow(window);
      } else {
        ShowWindow(window, SW_HIDE);
      }
      return TRUE;
    case WM_DESTROY: {
      RemovePropA(window, LOG_VIEW_TIMER_PROP);
      HWND self = window;
      connection_run(index_of(window)).status_window.compare_exchange_strong(self, nullptr);
      PostQuitMessage(0);
      return FALSE;
    }
    default:
      return FALSE;
  }
}
