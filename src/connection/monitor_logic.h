// The connection state machine driven by OpenVPN's output: what each line
// means in the connection's current state, and what follows when the output
// ends. The effects on windows, tray, menus and processes are handed in, so
// that the decisions are plain logic.
#pragma once

#include <cstdint>
#include <string>

#include "app/options.h"

// What a line of output can tell, as bits.
enum LineEvent {
  EVENT_CONNECTED = 1 << 0,        // contains connected_marker
  EVENT_RESTARTING = 1 << 1,       // "process restarting"
  EVENT_AUTH_FAILED = 1 << 2,      // wrong passphrase or rejected credentials
  EVENT_CERT_EXPIRED = 1 << 3,
  EVENT_CERT_NOT_YET_VALID = 1 << 4,
  EVENT_ADDRESS = 1 << 5,          // carries the assigned address
  EVENT_PUSHED_ADDRESS = 1 << 6,   // the server's pushed options
};

// The events of one line; connected_marker is the version probe's choice.
int classify_line(const char* line, const char* connected_marker);

// The IPv4 address of the pushed "ifconfig" option of a PUSH_REPLY line,
// at most 15 characters; 1 when there is one.
int take_pushed_address(const char* line, char* ip, unsigned capacity);

// The address announced by the DHCP line, at most 15 characters, cut at the
// first '/' or blank; empty when the line carries none.
void take_assigned_address(const char* line, char* ip, unsigned capacity);

// What the state machine reads of the settings, copied once per attempt.
struct MonitorSettings {
  const char* connected_marker;
  char show_balloon;       // '0' never, '1' at the first connect, '2' also at reconnects
  char silent_connection;  // '0': the status window was shown while connecting
  int32_t passphrase_attempts;
};

MonitorSettings monitor_settings(const Options& options);

// The effects of one attempt's state machine on windows, tray, menus and
// processes, as a platform record: the Win32 layer acts on the attempt's
// own status window and leaves alone whatever a newer attempt of the same
// entry owns. Every function gets the record's context.
struct MonitorPlatform {
  void* context;
  void (*run_connect_script)(void* context);
  void (*set_menu_state)(void* context, int state);
  // The tray icon and tooltip from the state of every connection.
  void (*refresh_tray)(void* context);
  void (*delete_proxy_authfile)(void* context);
  // Status line text and, unless icon_id is 0, the window's small icon.
  void (*set_status)(void* context, int text_id, int icon_id);
  void (*show_balloon)(void* context, const char* title, const char* text);
  void (*hide_window)(void* context);
  void (*stop_connection)(void* context);
  // A warning box: message id, formatted with argument when it is not null.
  void (*show_message)(void* context, int message_id, const char* argument);
  // Status text, icon 93, buttons disabled, window brought to the front.
  void (*show_failure)(void* context, int text_id);
  // Asks the main thread to start the entry again for the ended attempt.
  void (*post_retry)(void* context, int32_t ended_attempt);
  // Hands the entry over to a new attempt; 1 when it was launched.
  int (*relaunch)(void* context, int32_t ended_attempt);
  void (*close_window)(void* context);
  int32_t (*now)(void* context);
};

// The record for an object that has each of the record's functions as a
// member function of the same name, less the context: the Win32 layer's
// effects and the tests' recorders are such objects.
template <typename T>
MonitorPlatform monitor_platform_for(T& effects) {
  return MonitorPlatform{
      &effects,
      [](void* c) { static_cast<T*>(c)->run_connect_script(); },
      [](void* c, int state) { static_cast<T*>(c)->set_menu_state(state); },
      [](void* c) { static_cast<T*>(c)->refresh_tray(); },
      [](void* c) { static_cast<T*>(c)->delete_proxy_authfile(); },
      [](void* c, int text_id, int icon_id) { static_cast<T*>(c)->set_status(text_id, icon_id); },
      [](void* c, const char* title, const char* text) { static_cast<T*>(c)->show_balloon(title, text); },
      [](void* c) { static_cast<T*>(c)->hide_window(); },
      [](void* c) { static_cast<T*>(c)->stop_connection(); },
      [](void* c, int id, const char* argument) { static_cast<T*>(c)->show_message(id, argument); },
      [](void* c, int text_id) { static_cast<T*>(c)->show_failure(text_id); },
      [](void* c, int32_t ended) { static_cast<T*>(c)->post_retry(ended); },
      [](void* c, int32_t ended) { return static_cast<T*>(c)->relaunch(ended); },
      [](void* c) { static_cast<T*>(c)->close_window(); },
      [](void* c) { return static_cast<T*>(c)->now(); },
  };
}

// One attempt as its monitor sees it.
struct MonitorAttempt {
  Connection* connection;
  int32_t attempt;
  MonitorSettings settings;
  // The address of the pushed "ifconfig" option, for drivers that announce
  // no DHCP address, and whether a DHCP address came since the connection
  // last went up or down.
  char pushed_address[IP_CAPACITY];
  bool dhcp_address_seen;
};

MonitorAttempt monitor_attempt(Connection& connection, int32_t attempt, const MonitorSettings& settings);

// The monitor has started reading: tray and menu show the attempt.
void monitor_started(MonitorAttempt& m, const MonitorPlatform& fx);

// One non-empty output line, classified by the entry's current state.
void monitor_line(MonitorAttempt& m, const MonitorPlatform& fx, const char* line);

// The output has ended (handles already closed): act on the state.
void monitor_ended(MonitorAttempt& m, const MonitorPlatform& fx);

// The log view keeps about 500 lines of an attempt by dropping 10 lines at a
// time. It is fed in batches: the lines that arrived since the last update
// and the number of 10-line trims they caused, applied in one operation.
enum { LOG_VIEW_MAX_LINES = 500, LOG_VIEW_TRIM_LINES = 10 };

struct LogViewBatch {
  int trims = 0;         // 10-line trims from the front of (view + text)
  int lines = 0;         // lines in text
  std::string text;      // the new lines, each followed by CR LF
  bool replace = false;  // the view's whole text becomes text (trims done)
};

// Adds one line to the batch, counting it as the line-by-line view would:
// counter is the number of this attempt's lines in the view.
void log_view_add(LogViewBatch& batch, int& counter, const char* line);

// How to bring the view up to date with a batch in one edit: drop
// drop_lines complete lines from the front of the view and append the
// batch's text from byte skip_bytes on; when replace_all is set the view's
// whole text becomes that part of the batch's text instead.
struct LogViewEdit {
  bool replace_all;
  int drop_lines;
  size_t skip_bytes;
};

// view_lines: the complete (CR LF-ended) lines the view holds now.
LogViewEdit plan_log_view_edit(int view_lines, const LogViewBatch& batch);

// Folds a newer batch into one not yet applied to a view that holds
// view_lines lines: applying the result leaves the view as applying both in
// turn would, and the result holds no line that the view would drop, so a
// view that is not updated for a long time (a hidden window) costs no more
// than the lines it will show.
void merge_log_view_batch(LogViewBatch& pending, const LogViewBatch& newer, int view_lines);

// True when applying the batch changes nothing.
bool log_view_batch_empty(const LogViewBatch& batch);
