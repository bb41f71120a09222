#include "connection/monitor.h"

#include <cstdio>
#include <ctime>

#include "app/messages.h"
#include "app/options.h"
#include "connection/control.h"
#include "connection/launch.h"
#include "connection/line_reader.h"
#include "connection/log_view_feed.h"
#include "connection/monitor_logic.h"
#include "connection/pipe_source_win32.h"
#include "connection/scripts.h"
#include "connection/status_window.h"
#include "proxy/proxy.h"
#include "resource.h"
#include "tray/menu_layout.h"
#include "tray/menus.h"
#include "tray/tray_icon.h"

namespace {

Connection& entry(int index) { return g_options.connections[index]; }
HWND window_of(int index) { return static_cast<HWND>(entry(index).status_window.load()); }

void close_entry_handle(OpaqueHandle& handle) {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
  handle = nullptr;
}

// The effects of the state machine on this program's windows and processes.
const MonitorEffects WIN32_EFFECTS = {
    nullptr,
    [](void*, int index) { run_connect_script(index, 0); },
    [](void*, int index, int state) { set_menu_state(index, state); },
    [](void*, int tray_state) { update_tray_icon(tray_state); },
    [](void*) { refresh_tray_icon(); },
    [](void*, int index) { delete_proxy_authfile(index); },
    [](void*, int index, int text_id, int icon_id) {
      set_status_text(index, text_id);
      if (icon_id != 0 && window_of(index) != nullptr) set_dialog_icons(window_of(index), icon_id);
    },
    [](void*, const char* title, const char* text) { show_tray_balloon(title, text); },
    [](void*, int index) { ShowWindow(window_of(index), SW_HIDE); },
    [](void*, int index) { stop_openvpn(index); },
    [](void*, int id, const char* argument) {
      if (argument != nullptr) {
        show_message(id, argument);
      } else {
        show_message(id);
      }
    },
    [](void*, int index, int text_id) {
      set_status_text(index, text_id);
      HWND window = window_of(index);
      if (window == nullptr) return;
      set_dialog_icons(window, IDI_DISCONNECTED);
      enable_status_buttons(index, false);
      ShowWindow(window, SW_SHOW);
      SetForegroundWindow(window);
    },
    [](void*, int index) {
      PostMessageA(static_cast<HWND>(g_options.main_window), WM_COMMAND, IDM_CONNECT + index, 0);
    },
    [](void*, int index) { return start_openvpn(index); },
    [](void*, int index) {
      HWND window = window_of(index);
      if (window != nullptr) SendMessageA(window, WM_CLOSE, 0, 0);
    },
    [](void*) { return static_cast<int32_t>(std::time(nullptr)); },
};

}  // namespace

DWORD WINAPI monitor_thread(LPVOID parameter) {
  const int index = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
  Connection& c = entry(index);
  const char* mode = g_options.append_string[0] == '1' ? "a" : "w";

  monitor_started(WIN32_EFFECTS, index);
  FILE* log = std::fopen(c.log_path, mode);
  if (log == nullptr) show_message(IDS_ERR_OPEN_LOG_FILE, c.log_path);

  // Text left over from an earlier process must not be taken for a prompt.
  ReaderState& reader = g_reader_states[index];
  reader.pending_text[0] = '\0';
  reader.pending_valid = 0;

  const ByteSource source = pipe_byte_source(static_cast<HANDLE>(c.stdout_read));
  int view_counter = 0;
  char line[LINE_CAPACITY];
  while (read_output_line(source, reader, index, line) == 1) {
    if (line[0] == '\0') continue;
    if (log != nullptr) {
      std::fputs(line, log);
      std::fputc('\n', log);
      std::fflush(log);
    }
    feed_log_line(index, window_of(index), view_counter, line);
    monitor_line(WIN32_EFFECTS, index, line);
  }

  if (log != nullptr) std::fclose(log);
  close_entry_handle(c.stdin_write);
  close_entry_handle(c.stdout_read);
  close_entry_handle(c.process);
  close_exit_event(index);
  set_menu_state(index, DISCONNECTING);
  delete_proxy_authfile(index);
  monitor_ended(WIN32_EFFECTS, index);
  return 0;
}
