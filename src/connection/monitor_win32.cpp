#include "connection/monitor_win32.h"

#include <cstdio>
#include <ctime>

#include "app/messages.h"
#include "app/options.h"
#include "connection/attempt.h"
#include "connection/connection_run_win32.h"
#include "connection/control.h"
#include "connection/launch_win32.h"
#include "connection/line_reader.h"
#include "connection/log_file_win32.h"
#include "connection/log_view_feed_win32.h"
#include "connection/monitor_logic.h"
#include "connection/waiting_text_win32.h"
#include "connection/scripts.h"
#include "connection/status_window_win32.h"
#include "prompts/prompts.h"
#include "prompts/questions.h"
#include "proxy/proxy_win32.h"
#include "resource.h"
#include "tray/menu_layout.h"
#include "tray/tray_notes_win32.h"

namespace {

void close_entry_handle(OpaqueHandle& handle) {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
  handle = nullptr;
}

// An attempt's log file. A log that cannot take a line (its disk full) is
// reported once per attempt, without waiting for the box: OpenVPN's output
// goes on being read meanwhile. Later lines are still tried, in case room
// comes back.
struct LogFile {
  FILE* file;
  const char* path;
  bool write_failed;
};

// A line into the log file, flushed so that a viewer opened at any time
// sees it, and into the status window's view.
void log_line(LogFile& log, int index, HWND window, int& view_counter, const char* line) {
  if (log.file != nullptr) {
    std::fputs(line, log.file);
    std::fputc('\n', log.file);
    // The error flag tells of a failed write wherever the stream made it.
    if (std::fflush(log.file) != 0 || std::ferror(log.file)) {
      std::clearerr(log.file);
      if (!log.write_failed) show_message_aside(IDS_ERR_WRITE_LOG_FILE, log.path);
      log.write_failed = true;
    }
  }
  feed_log_line(index, window, view_counter, line);
}

// What the monitor shows of text that OpenVPN left waiting without a line
// end: the text into the log and the view, and the status window brought
// forward so that the user sees the question and can disconnect.
struct WaitingTextShow {
  LogFile* log;
  int index;
  int32_t attempt;
  HWND window;
  int* view_counter;
};

void show_waiting_text(void* context, const char* text) {
  WaitingTextShow& w = *static_cast<WaitingTextShow*>(context);
  log_line(*w.log, w.index, w.window, *w.view_counter, text);
  post_status(w.window, WM_STATUS_FORWARD, 0, w.attempt);
}

// The effects of one attempt's state machine (its platform record is made
// by monitor_platform_for). Nothing here changes a
// window: the status window and the main window are posted what happened,
// with the attempt's number, and their own threads act on it. The status
// window applies only what comes for the attempt it serves, and the main
// window sets the menu marks only while no newer attempt has been claimed,
// so an attempt that has ended (its message still on screen) leaves a newer
// one alone.
class Win32Effects {
 public:
  Win32Effects(int index, int32_t attempt, HWND window) : index_(index), attempt_(attempt), window_(window) {}

  void run_connect_script() { ::run_connect_script(index_, 0); }
  void set_menu_state(int state) { post_menu_state(index_, attempt_, state); }
  void refresh_tray() { post_tray_refresh(); }
  void delete_proxy_authfile() { ::delete_proxy_authfile(index_); }
  void set_status(int text_id, int icon_id) {
    post(WM_STATUS_STATE, MAKEWPARAM(text_id, icon_id));
  }
  void show_balloon(const char* title, const char* text) { post_tray_balloon(title, text); }
  void hide_window() { post(WM_STATUS_HIDE, 0); }
  void stop_connection() { stop_openvpn(index_); }
  void show_message(int id, const char* argument) {
    if (argument != nullptr) {
      ::show_message(id, argument);
    } else {
      ::show_message(id);
    }
  }
  void show_failure(int text_id) { post(WM_STATUS_FAILED, static_cast<WPARAM>(text_id)); }
  void post_retry(int32_t ended_attempt) {
    PostMessageA(static_cast<HWND>(g_options.main_window), WM_COMMAND, IDM_CONNECT + index_, ended_attempt);
  }
  int relaunch(int32_t ended_attempt) { return start_openvpn_after(index_, ended_attempt); }
  // A newer attempt that took the window over keeps it: the window goes
  // only while it still serves this attempt.
  void close_window() { post(WM_STATUS_END, 0); }
  int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

 private:
  void post(UINT message, WPARAM wparam) { post_status(window_, message, wparam, attempt_); }

  int index_;
  int32_t attempt_;
  HWND window_;
};

}  // namespace

DWORD WINAPI monitor_thread(LPVOID parameter) {
  const int index = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
  Connection& c = g_options.connections[index];
  // The attempt that started this thread owns the entry until this thread
  // gives it back: no other attempt can have been claimed since.
  const int32_t attempt = owning_attempt(c);
  const HWND window = status_window_of(index);
  Win32Effects effects(index, attempt, window);
  const MonitorPlatform fx = monitor_platform_for(effects);
  MonitorAttempt m = monitor_attempt(c, attempt, monitor_settings(g_options));
  const bool append = g_options.append_string[0] == '1';

  monitor_started(m, fx);
  bool redirected = false;
  LogFile log = {open_log_file(c.log_path, append, &redirected), c.log_path, false};
  if (log.file == nullptr) show_message(redirected ? IDS_ERR_LOG_FILE_REDIRECTED : IDS_ERR_OPEN_LOG_FILE, c.log_path);

  // Text left over from an earlier process must not be taken for a prompt.
  ReaderState& reader = connection_run(index).portable.reader;
  reader.pending_text[0] = '\0';
  reader.pending_valid = 0;
  reader.ended = 0;
  reset_question_notes(index, c.failed_psw_attempts > 0);

  int view_counter = 0;
  WaitingTextShow waiting = {&log, index, attempt, window, &view_counter};
  WaitingTextWatch watch = {connection_run(index).stdout_read, &reader, show_waiting_text, &waiting, 0, 0};
  const ByteSource source = waiting_text_source(watch);
  char line[LINE_CAPACITY];
  while (read_output_line(source, reader, index, line) == 1) {
    if (line[0] == '\0') continue;
    log_line(log, index, window, view_counter, line);
    note_output_line(index, line);
    monitor_line(m, fx, line);
  }

  // An OpenVPN that the program had to end leaves no word of it: the log
  // and the view say why it ended.
  if (connection_run(index).forced_end.load() == attempt) {
    connection_run(index).forced_end = 0;
    load_text(IDS_NOTE_ENDED_BY_FORCE, line, sizeof line);
    log_line(log, index, window, view_counter, line);
  }

  report_unasked_challenge(index);

  if (log.file != nullptr) std::fclose(log.file);
  close_entry_handle(connection_run(index).stdin_write);
  close_entry_handle(connection_run(index).stdout_read);
  close_process_handle(index);
  close_exit_event(index);
  effects.set_menu_state(DISCONNECTING);
  delete_proxy_authfile(index);
  monitor_ended(m, fx);
  return 0;
}
