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
#include "connection/attempt.h"
#include "connection/connection_run_win32.h"
#include "connection/control.h"
#include "connection/log_view_feed_win32.h"
#include "connection/monitor_win32.h"
#include "connection/status_layout.h"
#include "resource.h"
#include "tray/menus_win32.h"
#include "tray/tray_icon_win32.h"

namespace {

// Sent to a kept window when a new attempt takes it over; posted to a
// window whose connection is being stopped.
enum { WM_STATUS_TAKE_OVER = WM_APP + 11, WM_STATUS_STOPPING = WM_APP + 12 };

Connection& entry(int index) { return g_options.connections[index]; }

HWND window_of(int index) { return status_window_of(index); }

int index_of(HWND window) {
  char text[16];
  GetDlgItemTextA(window, IDC_STATUS_INDEX, text, sizeof text);
  return static_cast<int>(std::strtoul(text, nullptr, 10));
}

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

void take_over(HWND window) {
  set_text(window, IDS_STATE_CONNECTING);
  set_dialog_icons(window, IDI_CONNECTING);
  EnableWindow(GetDlgItem(window, IDC_STATUS_DISCONNECT), TRUE);
  EnableWindow(GetDlgItem(window, IDC_STATUS_RECONNECT), TRUE);
  SetFocus(GetDlgItem(window, IDC_STATUS_LOG));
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
  c.state = DISCONNECTED;
  release_attempt(c, attempt);
  set_menu_state(index, DISCONNECTED);
  refresh_tray_icon();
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

}  // namespace

void set_dialog_icons(HWND window, int small_icon_id) {
  HINSTANCE instance = static_cast<HINSTANCE>(g_options.instance);
  const int small = small_icon_size(), big = big_icon_size();
  HANDLE small_icon = LoadImageA(instance, MAKEINTRESOURCEA(small_icon_id), IMAGE_ICON, small, small, LR_SHARED);
  HANDLE big_icon = LoadImageA(instance, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, big, big, LR_SHARED);
  if (small_icon == nullptr || big_icon == nullptr) return;
  SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
}

HWND status_window_of(int index) { return connection_run(index).status_window.load(); }

int32_t window_attempt(int index) { return connection_run(index).window_attempt.load(); }

void set_window_status_text(HWND window, int string_id) { set_text(window, string_id); }

void enable_window_buttons(HWND window, bool enabled) {
  EnableWindow(GetDlgItem(window, IDC_STATUS_DISCONNECT), enabled);
  EnableWindow(GetDlgItem(window, IDC_STATUS_RECONNECT), enabled);
}

void set_status_text(int index, int string_id) {
  HWND window = window_of(index);
  if (window != nullptr) set_text(window, string_id);
}

void post_status_stopping(int index, int32_t attempt, int string_id) {
  HWND window = window_of(index);
  if (window != nullptr) PostMessageA(window, WM_STATUS_STOPPING, static_cast<WPARAM>(string_id), attempt);
}

DWORD WINAPI status_thread(LPVOID parameter) {
  const int index = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
  Connection& c = entry(index);
  // The attempt being launched owns the entry until its monitor ends it.
  const int32_t attempt = owning_attempt(c);

  char name[200];
  copy_text(name, sizeof name, c.config_name);

  bool created = false;
  HWND window = window_of(index);
  if (c.restart == 1 && window != nullptr && IsWindow(window)) {
    c.restart = 0;
    connection_run(index).window_attempt = attempt;
    SendMessageA(window, WM_STATUS_TAKE_OVER, 0, 0);
  } else {
    c.restart = 0;
    reset_log_feed(index);
    window = CreateDialogParamA(static_cast<HINSTANCE>(g_options.instance), MAKEINTRESOURCEA(IDD_STATUS), nullptr,
                                status_window_proc, 0);
    if (window != nullptr) connection_run(index).window_attempt = attempt;
    connection_run(index).status_window = window;
    if (window == nullptr) {
      abandon_attempt(index, attempt);
      return 1;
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

  HANDLE monitor = CreateThread(nullptr, 0, monitor_thread, parameter, 0, nullptr);
  if (monitor == nullptr) {
    show_message(IDS_ERR_CREATE_MONITOR_THREAD);
    abandon_attempt(index, attempt);
    // The entry is DISCONNECTED now, so closing destroys the window.
    SendMessageA(window, WM_CLOSE, 0, 0);
    return 0;
  }
  CloseHandle(monitor);
  if (created) run_message_loop(window);
  return 0;
}

INT_PTR CALLBACK status_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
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
      take_over(window);
      return TRUE;
    case WM_STATUS_STOPPING:
      // wparam: the text (0: none), lparam: the attempt being stopped.
      if (window_attempt(index_of(window)) != static_cast<int32_t>(lparam)) return TRUE;
      enable_window_buttons(window, false);
      if (wparam != 0) set_text(window, static_cast<int>(wparam));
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
