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
// processes. The Win32 layer acts on the attempt's own status window and
// leaves alone whatever a newer attempt of the same entry owns.
class MonitorEffects {
 public:
  virtual ~MonitorEffects() = default;
  virtual void run_connect_script() = 0;
  virtual void set_menu_state(int state) = 0;
  // The tray icon and tooltip from the state of every connection.
  virtual void refresh_tray() = 0;
  virtual void delete_proxy_authfile() = 0;
  // Status line text and, unless icon_id is 0, the window's small icon.
  virtual void set_status(int text_id, int icon_id) = 0;
  virtual void show_balloon(const char* title, const char* text) = 0;
  virtual void hide_window() = 0;
  virtual void stop_connection() = 0;
  // A warning box: message id, formatted with argument when it is not null.
  virtual void show_message(int message_id, const char* argument) = 0;
  // Status text, icon 93, buttons disabled, window brought to the front.
  virtual void show_failure(int text_id) = 0;
  // Asks the main thread to start the entry again for the ended attempt.
  virtual void post_retry(int32_t ended_attempt) = 0;
  // Hands the entry over to a new attempt; 1 when it was launched.
  virtual int relaunch(int32_t ended_attempt) = 0;
  virtual void close_window() = 0;
  virtual int32_t now() = 0;
};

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
void monitor_started(MonitorAttempt& m, MonitorEffects& fx);

// One non-empty output line, classified by the entry's current state.
void monitor_line(MonitorAttempt& m, MonitorEffects& fx, const char* line);

// The output has ended (handles already closed): act on the state.
void monitor_ended(MonitorAttempt& m, MonitorEffects& fx);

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
