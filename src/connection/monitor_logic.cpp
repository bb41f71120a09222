#include "connection/monitor_logic.h"

#include <cstring>

#include "app/options.h"
#include "connection/attempt.h"
#include "resource.h"
#include "tray/tray_state.h"

namespace {

// The texts OpenVPN prints for each event, from 2.0 to 2.6 (a line matches
// when it contains one of them anywhere, case-sensitive).
struct EventTexts {
  LineEvent event;
  const char* texts[6];
};

const EventTexts EVENT_TEXTS[] = {
    {EVENT_RESTARTING, {"process restarting"}},
    {EVENT_AUTH_FAILED,
     {// A wrong passphrase: the PEM, PKCS #8 and PKCS #12 wordings of
      // OpenSSL 0.9 to 3, and OpenVPN's own summary line.
      "TLS Error: Need PEM pass phrase for private key", "EVP_DecryptFinal:bad decrypt",
      "PKCS12_parse:mac verify failure", "routines::bad decrypt", "maybe wrong password",
      "routines::mac verify failure"}},
    {EVENT_AUTH_FAILED,
     {"private key password verification failed",
      // Rejected or missing credentials.
      "Received AUTH_FAILED control message", "Received control message: AUTH_FAILED", "Auth username is empty"}},
    {EVENT_CERT_EXPIRED, {"error=certificate has expired", "WARNING: Your certificate has expired!"}},
    {EVENT_CERT_NOT_YET_VALID, {"error=certificate is not yet valid", "WARNING: Your certificate is not yet valid!"}},
    {EVENT_ADDRESS, {"Notified TAP-Win32 driver to set a DHCP IP", "Notified TAP-Windows driver to set a DHCP IP"}},
    {EVENT_PUSHED_ADDRESS, {"PUSH_REPLY"}},
};

// The DHCP line: the address follows the searched text and "/netmask of ".
const char* const DHCP_TEXTS[] = {"Notified TAP-Win32 driver to set a DHCP IP",
                                  "Notified TAP-Windows driver to set a DHCP IP"};
const size_t DHCP_NETMASK_WORDS = 12;

bool has(int events, LineEvent event) { return (events & event) != 0; }

void show_connected_balloon(const MonitorAttempt& m, const MonitorPlatform& fx) {
  char title[BALLOON_FORMAT_CAPACITY], text[BALLOON_FORMAT_CAPACITY];
  connected_balloon_texts(*m.connection, title, text);
  fx.show_balloon(fx.context, title, text);
}

// A driver that announces no DHCP address (tun, wintun, DCO) has the pushed
// one; it stands for the address of this (re)connection only.
void take_address_on_coming_up(MonitorAttempt& m) {
  Connection& c = *m.connection;
  if (!m.dhcp_address_seen && m.pushed_address[0] != '\0') copy_text(c.ip, sizeof c.ip, m.pushed_address);
  m.dhcp_address_seen = false;
  m.pushed_address[0] = '\0';
}

// Wrong passphrase, rejected credentials, certificate times and the address:
// the checks that the connecting and reconnecting states share.
void common_checks(MonitorAttempt& m, const MonitorPlatform& fx, const char* line, int events) {
  Connection& c = *m.connection;
  if (has(events, EVENT_AUTH_FAILED)) {
    // One wrong answer prints two or three such lines: it counts once per
    // attempt.
    if (c.failed_psw.exchange(1) == 0) c.failed_psw_attempts += 1;
    c.restart = 1;
  }
  if (has(events, EVENT_PUSHED_ADDRESS)) take_pushed_address(line, m.pushed_address, IP_CAPACITY);
  if (has(events, EVENT_CERT_EXPIRED)) {
    fx.stop_connection(fx.context);
    fx.show_message(fx.context, IDS_ERR_CERT_EXPIRED, nullptr);
  }
  if (has(events, EVENT_CERT_NOT_YET_VALID)) {
    fx.stop_connection(fx.context);
    fx.show_message(fx.context, IDS_ERR_CERT_NOT_YET_VALID, nullptr);
  }
  if (has(events, EVENT_ADDRESS)) {
    take_assigned_address(line, c.ip, sizeof c.ip);
    m.dhcp_address_seen = true;
  }
}

void handle_connecting_line(MonitorAttempt& m, const MonitorPlatform& fx, const char* line, int events) {
  Connection& c = *m.connection;
  if (has(events, EVENT_CONNECTED)) {
    take_address_on_coming_up(m);
    fx.run_connect_script(fx.context);
    const int32_t since = fx.now(fx.context);
    // A Disconnect or Reconnect while the script ran has the last word.
    if (advance_state(c, CONNECTING, CONNECTED)) {
      c.connected_since = since;
      // A wrong answer earlier in this attempt asked for a restart; once the
      // connection is up, a later Disconnect must not start it again.
      c.restart = 0;
      fx.set_menu_state(fx.context, CONNECTED);
      fx.refresh_tray(fx.context);
      fx.delete_proxy_authfile(fx.context);
      c.failed_psw_attempts = 0;
      fx.set_status(fx.context, IDS_STATE_CONNECTED, IDI_CONNECTED);
      if (m.settings.show_balloon != '0') show_connected_balloon(m, fx);
      if (m.settings.silent_connection == '0') fx.hide_window(fx.context);
    }
  }
  common_checks(m, fx, line, events);
}

void handle_connected_line(MonitorAttempt& m, const MonitorPlatform& fx, int events) {
  if (!has(events, EVENT_RESTARTING)) return;
  if (!advance_state(*m.connection, CONNECTED, RECONNECTING)) return;
  m.dhcp_address_seen = false;
  m.pushed_address[0] = '\0';
  fx.refresh_tray(fx.context);
  fx.set_status(fx.context, IDS_STATE_RECONNECTING, IDI_CONNECTING);
}

void handle_reconnecting_line(MonitorAttempt& m, const MonitorPlatform& fx, const char* line, int events) {
  Connection& c = *m.connection;
  if (has(events, EVENT_CONNECTED)) {
    take_address_on_coming_up(m);
    if (advance_state(c, RECONNECTING, CONNECTED)) {
      c.restart = 0;
      fx.refresh_tray(fx.context);
      fx.set_status(fx.context, IDS_STATE_CONNECTED, IDI_CONNECTED);
      if (m.settings.show_balloon == '2') show_connected_balloon(m, fx);
    }
  }
  common_checks(m, fx, line, events);
}

// The end of a connecting or reconnecting attempt (now DISCONNECTING): retry
// or report.
void end_of_attempt(MonitorAttempt& m, const MonitorPlatform& fx, int failed_text, int failed_message) {
  Connection& c = *m.connection;
  fx.refresh_tray(fx.context);
  if (c.failed_psw == 1 && c.failed_psw_attempts < m.settings.passphrase_attempts && !is_exiting()) {
    fx.set_menu_state(fx.context, DISCONNECTED);
    mark_retry(c, m.attempt);
    release_attempt(c, m.attempt);
    fx.post_retry(fx.context, m.attempt);
    return;
  }
  fx.show_failure(fx.context, failed_text);
  c.failed_psw_attempts = 0;
  fx.show_message(fx.context, failed_message, c.config_name);
  c.restart = 0;
  end_attempt(c, m.attempt);
  fx.close_window(fx.context);
  fx.set_menu_state(fx.context, DISCONNECTED);
}

void end_connected(MonitorAttempt& m, const MonitorPlatform& fx) {
  Connection& c = *m.connection;
  c.failed_psw_attempts = 0;
  // Once the entry is given up the main thread may rescan the folder and
  // put another configuration in it: the message names this one.
  char name[PATH_CAPACITY];
  copy_text(name, sizeof name, c.config_name);
  release_attempt(c, m.attempt);
  fx.refresh_tray(fx.context);
  fx.show_failure(fx.context, IDS_STATE_DISCONNECTED);
  fx.show_message(fx.context, IDS_ERR_CONNECTION_TERMINATED, name);
  fx.close_window(fx.context);
  fx.set_menu_state(fx.context, DISCONNECTED);
}

void end_disconnecting(MonitorAttempt& m, const MonitorPlatform& fx) {
  Connection& c = *m.connection;
  c.failed_psw_attempts = 0;
  fx.refresh_tray(fx.context);
  if (c.restart == 1 && !is_exiting()) {
    fx.set_menu_state(fx.context, DISCONNECTED);
    if (fx.relaunch(fx.context, m.attempt)) return;
    // The relaunch was refused or has reported its failure: the attempt is
    // over.
    c.restart = 0;
    release_attempt(c, m.attempt);
    fx.close_window(fx.context);
    return;
  }
  c.restart = 0;
  release_attempt(c, m.attempt);
  fx.close_window(fx.context);
  fx.set_menu_state(fx.context, DISCONNECTED);
}

void end_suspending(MonitorAttempt& m, const MonitorPlatform& fx) {
  Connection& c = *m.connection;
  c.failed_psw_attempts = 0;
  release_attempt(c, m.attempt);
  fx.set_status(fx.context, IDS_STATE_SUSPENDED, 0);
  fx.refresh_tray(fx.context);
  fx.set_menu_state(fx.context, DISCONNECTED);
}

}  // namespace

int classify_line(const char* line, const char* connected_marker) {
  int events = 0;
  if (connected_marker[0] != '\0' && std::strstr(line, connected_marker) != nullptr) events |= EVENT_CONNECTED;
  for (const EventTexts& e : EVENT_TEXTS)
    for (const char* text : e.texts)
      if (text != nullptr && std::strstr(line, text) != nullptr) events |= e.event;
  return events;
}

void take_assigned_address(const char* line, char* ip, unsigned capacity) {
  for (const char* text : DHCP_TEXTS) {
    const char* found = std::strstr(line, text);
    if (found == nullptr) continue;
    const size_t offset = std::strlen(text) + DHCP_NETMASK_WORDS;
    size_t rest = std::strlen(found);
    const char* address = rest > offset ? found + offset : found + rest;
    size_t n = 0;
    while (n < 15 && n + 1 < capacity && address[n] != '\0' && address[n] != '/' && address[n] != ' ') ++n;
    std::memcpy(ip, address, n);
    ip[n] = '\0';
    return;
  }
}

int take_pushed_address(const char* line, char* ip, unsigned capacity) {
  // The option inside the pushed list: ",ifconfig ADDRESS NETMASK," (the
  // IPv6 option is "ifconfig-ipv6", which this does not match).
  const char* found = std::strstr(line, ",ifconfig ");
  if (found == nullptr) return 0;
  const char* word = found + 10;
  size_t n = 0;
  int dots = 0, digits = 0;
  while (word[n] != '\0' && word[n] != ' ' && word[n] != ',' && word[n] != '\'') {
    if (word[n] == '.') {
      if (digits == 0) return 0;
      ++dots;
      digits = 0;
    } else if (word[n] >= '0' && word[n] <= '9') {
      if (++digits > 3) return 0;
    } else {
      return 0;  // not an IPv4 address
    }
    ++n;
  }
  if (dots != 3 || digits == 0 || n > 15 || n + 1 > capacity) return 0;
  std::memcpy(ip, word, n);
  ip[n] = '\0';
  return 1;
}

MonitorSettings monitor_settings(const Options& o) {
  return MonitorSettings{o.connected_marker, o.show_balloon[0], o.silent_connection[0], o.passphrase_attempts};
}

MonitorAttempt monitor_attempt(Connection& connection, int32_t attempt, const MonitorSettings& settings) {
  MonitorAttempt m = {};
  m.connection = &connection;
  m.attempt = attempt;
  m.settings = settings;
  return m;
}

void monitor_started(MonitorAttempt& m, const MonitorPlatform& fx) {
  Connection& c = *m.connection;
  // The launch claimed the entry as CONNECTING; a stop that came since then
  // stays, and the attempt only ends.
  if (c.state == CONNECTING) {
    fx.refresh_tray(fx.context);
    fx.set_menu_state(fx.context, CONNECTING);
  }
  c.failed_psw = 0;
}

void monitor_line(MonitorAttempt& m, const MonitorPlatform& fx, const char* line) {
  const int events = classify_line(line, m.settings.connected_marker);
  Connection& c = *m.connection;
  // The state is read again before each handler: a line that completes the
  // connection is then also looked at as a connected line.
  if (c.state == CONNECTING) handle_connecting_line(m, fx, line, events);
  if (c.state == CONNECTED) handle_connected_line(m, fx, events);
  if (c.state == RECONNECTING) handle_reconnecting_line(m, fx, line, events);
}

void monitor_ended(MonitorAttempt& m, const MonitorPlatform& fx) {
  Connection& c = *m.connection;
  // Each move of the state is a compare-and-exchange: a stop that crosses
  // the end is seen, and acted on, instead of being written over.
  for (;;) {
    const int32_t state = c.state;
    switch (state) {
      case CONNECTING:
      case RECONNECTING:
        if (!settle_state(c, state, DISCONNECTING)) continue;
        if (state == CONNECTING) {
          end_of_attempt(m, fx, IDS_STATE_CONNECT_FAILED, IDS_ERR_CONNECT_FAILED);
        } else {
          end_of_attempt(m, fx, IDS_STATE_RECONNECT_FAILED, IDS_ERR_RECONNECT_FAILED);
        }
        return;
      case CONNECTED:
        if (!settle_state(c, CONNECTED, DISCONNECTED)) continue;
        end_connected(m, fx);
        return;
      case DISCONNECTING:
        if (!settle_state(c, DISCONNECTING, DISCONNECTED)) continue;
        end_disconnecting(m, fx);
        return;
      case SUSPENDING:
        if (!settle_state(c, SUSPENDING, SUSPENDED)) continue;
        end_suspending(m, fx);
        return;
      default:
        release_attempt(c, m.attempt);
        fx.set_menu_state(fx.context, DISCONNECTED);
        return;
    }
  }
}

void log_view_add(LogViewBatch& batch, int& counter, const char* line) {
  counter += 1;
  if (counter > LOG_VIEW_MAX_LINES) {
    batch.trims += 1;
    counter -= LOG_VIEW_TRIM_LINES;
  }
  batch.text += line;
  batch.text += "\r\n";
  batch.lines += 1;
}

namespace {

// The bytes of the first n lines of text (all of it when it holds fewer).
size_t front_lines_bytes(const std::string& text, int n, int* counted) {
  size_t skip = 0;
  int lines = 0;
  for (; lines < n && skip < text.size(); ++lines) {
    size_t end = text.find("\r\n", skip);
    skip = end == std::string::npos ? text.size() : end + 2;
  }
  if (counted != nullptr) *counted = lines;
  return skip;
}

void drop_front_lines(LogViewBatch& batch, int n) {
  int dropped = 0;
  batch.text.erase(0, front_lines_bytes(batch.text, n, &dropped));
  batch.lines -= dropped;
}

}  // namespace

void merge_log_view_batch(LogViewBatch& pending, const LogViewBatch& newer, int view_lines) {
  pending.text += newer.text;
  pending.lines += newer.lines;
  if (pending.replace) {
    // The view will be the pending text: the newer trims come off its front.
    drop_front_lines(pending, newer.trims * LOG_VIEW_TRIM_LINES);
    return;
  }
  pending.trims += newer.trims;
  const int drop = pending.trims * LOG_VIEW_TRIM_LINES;
  if (drop <= view_lines) return;
  // Every line of the view goes, and the rest of the trims reach into the
  // new lines: those are dropped now.
  drop_front_lines(pending, drop - view_lines);
  pending.trims = 0;
  pending.replace = true;
}

bool log_view_batch_empty(const LogViewBatch& batch) {
  return !batch.replace && batch.trims == 0 && batch.lines == 0;
}

LogViewEdit plan_log_view_edit(int view_lines, const LogViewBatch& batch) {
  if (batch.replace) return LogViewEdit{true, 0, 0};
  const int drop = batch.trims * LOG_VIEW_TRIM_LINES;
  if (drop <= view_lines) return LogViewEdit{false, drop, 0};
  // The trims reach into the new lines themselves: skip as many of them.
  return LogViewEdit{true, view_lines, front_lines_bytes(batch.text, drop - view_lines, nullptr)};
}
