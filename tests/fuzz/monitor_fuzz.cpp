// The monitor's line classification and state machine over a sequence of
// lines, with the user's and the power handling's commands in between.
//
// Input: lines (split at LF). A first line that begins with "#" sets the
// run up: show_balloon, silent_connection, passphrase_attempts, the
// connected marker and the configuration's name, one byte each. A line that
// is a single byte 0x01 to 0x05 is a command: Disconnect, Reconnect,
// suspend, resume, the end of OpenVPN's output. Any other line is output;
// after an end, output starts a new attempt (the user's Connect).
//
// Must hold: every attempt is claimed and given up (or handed over by a
// relaunch) exactly once; the state is always one of the seven and changes only as the
// state machine allows (each state's checks in turn, the state read again
// before the next); the connect script runs once for each first
// connection and never on a reconnection; balloons and window hiding follow
// the settings; a retry is posted only after a wrong answer with attempts
// left, and wrong answers count at most once per attempt; every text handed
// on (address, balloon, message argument) is terminated within its buffer;
// the log view holds the last lines and never more than 500.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "app/options.h"
#include "connection/attempt.h"
#include "connection/line_reader.h"
#include "connection/monitor_logic.h"
#include "connection/openvpn_interface.h"
#include "fuzz_support.h"
#include "message_recorder.h"
#include "resource.h"
#include "tray/tray_state.h"

namespace {

const int INDEX = 3;

enum Command { DISCONNECT = 1, RECONNECT, SUSPEND, RESUME, END_OF_OUTPUT };

// What the monitor asked for, counted.
struct Seen {
  int connect_scripts = 0;
  int balloons = 0;
  int hides = 0;
  int retries = 0;
  int relaunches = 0;
  int menu_disconnected = 0;
  int relaunch_result = 1;
};

// The monitor's effects over the counts; a relaunch claims the entry for
// the next attempt as the program's does.

Connection& entry() { return g_options.connections[INDEX]; }

class FuzzEffects {
 public:
  explicit FuzzEffects(Seen& seen) : seen_(seen) {}
  int32_t relaunched = 0;  // the attempt a relaunch claimed, 0 when none

  void run_connect_script() {
    // The marker line has been classified; the state changes after the script.
    FUZZ_CHECK(entry().state == CONNECTING);
    seen_.connect_scripts += 1;
  }
  void set_menu_state(int state) {
    FUZZ_CHECK(state >= DISCONNECTED && state <= SUSPENDED);
    if (state == DISCONNECTED) seen_.menu_disconnected += 1;
  }
  void refresh_tray() {}
  void delete_proxy_authfile() {}
  void set_status(int text_id, int icon_id) {
    FUZZ_CHECK(text_id >= IDS_STATE_CONNECTED && text_id <= IDS_STATE_SUSPENDED);
    FUZZ_CHECK(icon_id == 0 || (icon_id >= IDI_CONNECTED && icon_id <= IDI_DISCONNECTED));
  }
  void show_balloon(const char* title, const char* text) {
    FUZZ_CHECK(terminated_within(title, BALLOON_FORMAT_CAPACITY));
    FUZZ_CHECK(terminated_within(text, BALLOON_FORMAT_CAPACITY));
    seen_.balloons += 1;
  }
  void hide_window() { seen_.hides += 1; }
  // As the program's stop does.
  void stop_connection() {
    int32_t attempt = 0;
    request_stop(entry(), DISCONNECTING, &attempt);
  }
  void show_message(int message_id, const char* argument) {
    FUZZ_CHECK(message_id > 0);
    FUZZ_CHECK(argument == nullptr || terminated_within(argument, PATH_CAPACITY));
  }
  void show_failure(int text_id) {
    FUZZ_CHECK(text_id == IDS_STATE_DISCONNECTED || text_id == IDS_STATE_CONNECT_FAILED ||
               text_id == IDS_STATE_RECONNECT_FAILED);
  }
  void post_retry(int32_t ended_attempt) {
    FUZZ_CHECK(ended_attempt != 0 && owning_attempt(entry()) == 0);
    seen_.retries += 1;
  }
  int relaunch(int32_t ended_attempt) {
    FUZZ_CHECK(entry().state == DISCONNECTED);
    seen_.relaunches += 1;
    if (!seen_.relaunch_result) return 0;
    int32_t previous = 0;
    relaunched = begin_attempt(entry(), ended_attempt, &previous);
    FUZZ_CHECK(relaunched != 0);
    return 1;
  }
  void close_window() {}
  int32_t now() { return 1700000000; }

 private:
  Seen& seen_;
};

// ---------------------------------------------------------------------------

bool valid_state(int s) { return s >= DISCONNECTED && s <= SUSPENDED; }

// The texts of OpenVPN's output that change the state or count a wrong
// answer, written out here as OpenVPN and OpenSSL print them, so that what a
// line must do does not come from the classification under test.
const char* const RESTART_TEXTS[] = {"process restarting"};
const char* const CERTIFICATE_TEXTS[] = {
    "error=certificate has expired", "WARNING: Your certificate has expired!",
    "error=certificate is not yet valid", "WARNING: Your certificate is not yet valid!"};
const char* const AUTH_FAILED_TEXTS[] = {
    "TLS Error: Need PEM pass phrase for private key", "EVP_DecryptFinal:bad decrypt",
    "PKCS12_parse:mac verify failure", "routines::bad decrypt", "maybe wrong password",
    "routines::mac verify failure", "private key password verification failed",
    "Received AUTH_FAILED control message", "Received control message: AUTH_FAILED", "Auth username is empty"};

template <size_t N>
bool mentions(const std::string& line, const char* const (&texts)[N]) {
  for (const char* text : texts)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The events of a line by those texts and the connected marker.
struct ModelEvents {
  bool marker, restarting, certificate, auth_failed;
};

ModelEvents model_events(const std::string& line, const char* marker) {
  return {marker[0] != '\0' && line.find(marker) != std::string::npos, mentions(line, RESTART_TEXTS),
          mentions(line, CERTIFICATE_TEXTS), mentions(line, AUTH_FAILED_TEXTS)};
}

// What a line must do, by the state it finds: each state's checks, the
// state read again before the next (so a line that changes the state is
// seen by the next state's checks as well).
struct LineOutcome {
  int state;
  bool came_up = false;    // first connection: connect script, balloon unless '0'
  bool came_back = false;  // reconnection: balloon only with '2'
};

LineOutcome expected_after_line(int state, const ModelEvents& events) {
  LineOutcome o{state};
  const bool marker = events.marker;
  const bool certificate = events.certificate;
  if (o.state == CONNECTING) {
    if (marker) {
      o.came_up = true;
      o.state = CONNECTED;
    }
    if (certificate) o.state = DISCONNECTING;
  }
  if (o.state == CONNECTED && events.restarting) o.state = RECONNECTING;
  if (o.state == RECONNECTING) {
    if (marker) {
      o.came_back = true;
      o.state = CONNECTED;
    }
    if (certificate) o.state = DISCONNECTING;
  }
  return o;
}

void check_address(const char* ip) {
  FUZZ_CHECK(terminated_within(ip, IP_CAPACITY));
  FUZZ_CHECK(std::strlen(ip) <= 15);
}

// The pushed address, when taken, is a dotted quad.
void check_pushed_address(const std::string& line) {
  char ip[IP_CAPACITY];
  std::memset(ip, 'x', sizeof ip);
  if (!take_pushed_address(line.c_str(), ip, sizeof ip)) return;
  check_address(ip);
  int dots = 0;
  for (const char* p = ip; *p != '\0'; ++p) {
    FUZZ_CHECK((*p >= '0' && *p <= '9') || *p == '.');
    dots += *p == '.';
  }
  FUZZ_CHECK(dots == 3);
}

// The log view fed in batches, against the same view fed line by line.
struct LogView {
  std::deque<std::string> lines;   // what the batched edits made of the view
  std::deque<std::string> model;   // line by line: 500 at most, 10 dropped at a time
  LogViewBatch batch;
  int counter = 0;

  void add(const std::string& line) {
    log_view_add(batch, counter, line.c_str());
    model.push_back(line);
    if (model.size() > LOG_VIEW_MAX_LINES) model.erase(model.begin(), model.begin() + LOG_VIEW_TRIM_LINES);
  }
  void apply() {
    std::vector<std::string> fresh;
    for (size_t at = 0; at < batch.text.size();) {
      size_t end = batch.text.find("\r\n", at);
      FUZZ_CHECK(end != std::string::npos);
      fresh.push_back(batch.text.substr(at, end - at));
      at = end + 2;
    }
    FUZZ_CHECK(static_cast<int>(fresh.size()) == batch.lines);
    const LogViewEdit edit = plan_log_view_edit(static_cast<int>(lines.size()), batch);
    FUZZ_CHECK(edit.drop_lines >= 0 && edit.drop_lines <= static_cast<int>(lines.size()));
    FUZZ_CHECK(edit.skip_bytes <= batch.text.size());
    lines.erase(lines.begin(), lines.begin() + edit.drop_lines);
    // The skipped bytes are whole lines of the batch.
    size_t skipped_lines = 0;
    for (size_t at = 0; at < edit.skip_bytes; at = batch.text.find("\r\n", at) + 2) ++skipped_lines;
    FUZZ_CHECK(edit.replace_all || skipped_lines == 0);
    lines.insert(lines.end(), fresh.begin() + static_cast<long>(skipped_lines), fresh.end());
    FUZZ_CHECK(lines.size() == model.size() && lines.size() <= LOG_VIEW_MAX_LINES);
    FUZZ_CHECK(lines.empty() || (lines.front() == model.front() && lines.back() == model.back()));
    batch = LogViewBatch();
  }
  // Line by line, at the end of an attempt.
  void finish() {
    apply();
    FUZZ_CHECK(lines == model);
  }
};

struct Run {
  Seen seen;
  FuzzEffects effects{seen};
  const MonitorPlatform fx = monitor_platform_for(effects);
  MonitorAttempt m = {};
  bool running = false;     // an attempt's monitor is reading
  int attempts = 0;         // attempts since the counter of wrong answers was last reset
  int connect_transitions = 0;
  int first_balloons = 0;   // balloons the settings ask for
  int first_hides = 0;
  LogView view;
  unsigned batch_size = 1;

  // A new attempt: claimed by a Connect, or handed over by a relaunch.
  void start_attempt(int32_t claimed = 0) {
    if (claimed == 0) {
      int32_t previous = 0;
      claimed = begin_attempt(entry(), 0, &previous);
    }
    FUZZ_CHECK(claimed != 0);
    m = monitor_attempt(entry(), claimed, monitor_settings(g_options));
    monitor_started(m, fx);
    FUZZ_CHECK(entry().state == CONNECTING);
    FUZZ_CHECK(entry().failed_psw == 0);
    running = true;
    attempts += 1;
    view = LogView();  // each attempt's monitor counts its lines from 0
  }

  void line(const std::string& text) {
    // The monitor passes on no empty line.
    if (text.empty()) return;
    if (!running) start_attempt();
    const int before = entry().state;
    const int events = classify_line(text.c_str(), g_options.connected_marker);
    const ModelEvents model = model_events(text, g_options.connected_marker);
    FUZZ_CHECK(((events & EVENT_CONNECTED) != 0) == model.marker);
    FUZZ_CHECK(((events & EVENT_RESTARTING) != 0) == model.restarting);
    FUZZ_CHECK(((events & (EVENT_CERT_EXPIRED | EVENT_CERT_NOT_YET_VALID)) != 0) == model.certificate);
    FUZZ_CHECK(((events & EVENT_AUTH_FAILED) != 0) == model.auth_failed);
    const int scripts = seen.connect_scripts, balloons = seen.balloons, hides = seen.hides;

    monitor_line(m, fx, text.c_str());

    const int after = entry().state;
    FUZZ_CHECK(valid_state(after));
    const LineOutcome outcome = expected_after_line(before, model);
    FUZZ_CHECK(after == outcome.state);
    const bool came_up = outcome.came_up, came_back = outcome.came_back;
    FUZZ_CHECK(seen.connect_scripts - scripts == (came_up ? 1 : 0));
    const char balloon = g_options.show_balloon[0];
    const int balloons_due = (came_up && balloon != '0' ? 1 : 0) + (came_back && balloon == '2' ? 1 : 0);
    FUZZ_CHECK(seen.balloons - balloons == balloons_due);
    FUZZ_CHECK(seen.hides - hides == (came_up && g_options.silent_connection[0] == '0' ? 1 : 0));
    if (came_up) {
      connect_transitions += 1;
      FUZZ_CHECK(entry().connected_since == 1700000000);
      // Wrong answers before the connection came up are forgotten.
      if (!model.auth_failed) FUZZ_CHECK(entry().failed_psw_attempts == 0);
      attempts = 1;
    }
    check_address(entry().ip);
    FUZZ_CHECK(entry().failed_psw == 0 || entry().failed_psw == 1);
    FUZZ_CHECK(entry().failed_psw_attempts >= 0 && entry().failed_psw_attempts <= attempts);
    check_pushed_address(text);

    view.add(text);
    if (view.batch.lines >= static_cast<int>(batch_size)) view.apply();
  }

  void command(int c) {
    if (c == END_OF_OUTPUT) {
      if (running) end();
      return;
    }
    if (!running) return;
    Connection& e = entry();
    const int s = e.state;
    int32_t attempt = 0;
    const bool active = s == CONNECTING || s == CONNECTED || s == RECONNECTING;
    if (c == DISCONNECT && active) request_stop(e, DISCONNECTING, &attempt);
    if (c == RECONNECT && active) {
      e.restart = 1;
      request_stop(e, DISCONNECTING, &attempt);
    }
    if (c == SUSPEND && s == CONNECTED) {
      e.restart = 1;
      request_stop(e, SUSPENDING, &attempt);
    }
    if (c == RESUME && s == SUSPENDING) request_stop(e, DISCONNECTING, &attempt);
  }

  void end() {
    view.finish();
    Connection& e = entry();
    const int before = e.state;
    const bool retry_due = (before == CONNECTING || before == RECONNECTING) && e.failed_psw == 1 &&
                           e.failed_psw_attempts < g_options.passphrase_attempts;
    const bool relaunch_due = before == DISCONNECTING && e.restart == 1;
    const int retries = seen.retries, relaunches = seen.relaunches, menus = seen.menu_disconnected;

    const int32_t ended = m.attempt;
    effects.relaunched = 0;
    monitor_ended(m, fx);
    running = false;

    const int after = e.state;
    FUZZ_CHECK(valid_state(after));
    FUZZ_CHECK(seen.menu_disconnected > menus);
    FUZZ_CHECK(seen.retries - retries == (retry_due ? 1 : 0));
    FUZZ_CHECK(seen.relaunches - relaunches == (relaunch_due ? 1 : 0));
    if (retry_due) {
      // The Connect command the retry posted starts the next attempt.
      FUZZ_CHECK(after == DISCONNECTING);
      FUZZ_CHECK(take_retry(e, ended));
      start_attempt();
      return;
    }
    // Every other end gives the entry up, unless a relaunch took it over.
    FUZZ_CHECK(owning_attempt(e) == (effects.relaunched != 0 ? effects.relaunched : 0));
    if (before == SUSPENDING) {
      FUZZ_CHECK(after == SUSPENDED);
    } else {
      // A relaunch has claimed the entry for the next attempt already.
      FUZZ_CHECK(after == (effects.relaunched != 0 ? CONNECTING : DISCONNECTED));
    }
    FUZZ_CHECK(e.failed_psw_attempts == 0);
    if (before == CONNECTING || before == RECONNECTING) FUZZ_CHECK(e.restart == 0);
    attempts = 0;
    if (relaunch_due && seen.relaunch_result) start_attempt(effects.relaunched);
  }
};

void set_up(const std::string& first) {
  auto byte = [&](size_t i) { return i < first.size() ? static_cast<unsigned char>(first[i]) : 0u; };
  Options& o = g_options;
  o.show_balloon[0] = static_cast<char>('0' + byte(1) % 3);
  o.silent_connection[0] = static_cast<char>('0' + byte(2) % 2);
  o.passphrase_attempts = 1 + static_cast<int>(byte(3) % 9);
  copy_text(o.connected_marker, MARKER_CAPACITY, byte(4) % 2 ? CONNECTED_MARKER_OLD : CONNECTED_MARKER_CURRENT);
  // A configuration name as long as a table entry holds, or a short one.
  const std::string name = byte(5) % 2 ? std::string(PATH_CAPACITY - 1, 'n') : "office";
  copy_text(o.connections[INDEX].config_name, PATH_CAPACITY, name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_options(g_options);
  clear_exiting();
  clear_recorded_messages();
  std::vector<std::string> lines = input_lines(data, size);
  Options& o = g_options;
  o.num_configs = INDEX + 1;
  copy_text(o.show_balloon, FLAG_CAPACITY, "1");
  copy_text(o.silent_connection, FLAG_CAPACITY, "1");
  o.passphrase_attempts = 3;
  copy_text(o.connected_marker, MARKER_CAPACITY, CONNECTED_MARKER_CURRENT);
  copy_text(o.connections[INDEX].config_name, PATH_CAPACITY, "office");

  Run run;
  size_t first = 0;
  if (!lines.empty() && !lines[0].empty() && lines[0][0] == '#') {
    set_up(lines[0]);
    run.seen.relaunch_result = lines[0].size() > 6 && lines[0][6] == '0' ? 0 : 1;
    run.batch_size = lines[0].size() > 7 ? 1 + static_cast<unsigned char>(lines[0][7]) % 64 : 7;
    first = 1;
  }
  for (size_t i = first; i < lines.size(); ++i) {
    // A line as the reader gives it: no NUL byte, no CR before the LF.
    std::string line = lines[i].c_str();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() == 1 && line[0] >= DISCONNECT && line[0] <= END_OF_OUTPUT) {
      run.command(line[0]);
    } else {
      run.line(line.substr(0, LINE_CAPACITY - 1));
    }
  }
  if (run.running) run.end();
  return 0;
}
