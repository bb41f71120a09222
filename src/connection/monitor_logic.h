// The connection state machine driven by OpenVPN's output: what each line
// means in the connection's current state, and what follows when the output
// ends. The effects on windows, tray, menus and processes are handed in, so
// that the decisions are plain logic.
#pragma once

#include <cstdint>
#include <string>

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

struct MonitorEffects {
  void* context;
  void (*run_connect_script)(void* context, int index);
  void (*set_menu_state)(void* context, int index, int state);
  void (*update_tray_icon)(void* context, int tray_state);
  void (*refresh_tray_icon)(void* context);
  void (*delete_proxy_authfile)(void* context, int index);
  // Status line text and the window's small icon.
  void (*set_status)(void* context, int index, int text_id, int icon_id);
  void (*show_balloon)(void* context, const char* title, const char* text);
  void (*hide_status_window)(void* context, int index);
  void (*stop_openvpn)(void* context, int index);
  // A warning box: message id formatted with the entry's config_name (or
  // with no argument).
  void (*show_message)(void* context, int message_id, const char* argument);
  // Status text, icon 93, buttons disabled, window brought to the front.
  void (*show_failure)(void* context, int index, int text_id);
  void (*post_retry)(void* context, int index);
  // 1 when the new attempt was launched.
  int (*start_openvpn)(void* context, int index);
  void (*close_status_window)(void* context, int index);
  int32_t (*now)(void* context);
};

// The monitor has started reading: CONNECTING, tray and menu updated.
void monitor_started(const MonitorEffects& effects, int index);

// One non-empty output line, classified by the entry's current state.
void monitor_line(const MonitorEffects& effects, int index, const char* line);

// The output has ended (handles already closed): act on the state.
void monitor_ended(const MonitorEffects& effects, int index);

// The log view keeps about 500 lines of an attempt by dropping 10 lines at a
// time. It is fed in batches: the lines that arrived since the last update
// and the number of 10-line trims they caused, applied in one operation.
enum { LOG_VIEW_MAX_LINES = 500, LOG_VIEW_TRIM_LINES = 10 };

struct LogViewBatch {
  int trims = 0;      // 10-line trims from the front of (view + text)
  int lines = 0;      // lines in text
  std::string text;   // the new lines, each followed by CR LF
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
