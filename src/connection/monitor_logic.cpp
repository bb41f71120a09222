#include "connection/monitor_logic.h"

#include <cstring>

#include "app/options.h"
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

// The address of the pushed "ifconfig" option of the current attempt, for
// drivers that announce no DHCP address.
char g_pushed_address[MAX_CONFIGS][IP_CAPACITY];

bool has(int events, LineEvent event) { return (events & event) != 0; }

Connection& entry(int index) { return g_options.connections[index]; }

void show_connected_balloon(const MonitorEffects& fx, int index) {
  char title[BALLOON_FORMAT_CAPACITY], text[BALLOON_FORMAT_CAPACITY];
  connected_balloon_texts(entry(index), title, text);
  fx.show_balloon(fx.context, title, text);
}

// The pushed address stands in for a DHCP address that never came.
void take_address_on_coming_up(int index) {
  Connection& c = entry(index);
  if (c.ip[0] == '\0') copy_text(c.ip, sizeof c.ip, g_pushed_address[index]);
}

// Wrong passphrase, rejected credentials, certificate times and the address:
// the checks that the connecting and reconnecting states share.
void common_checks(const MonitorEffects& fx, int index, const char* line, int events) {
  Connection& c = entry(index);
  if (has(events, EVENT_AUTH_FAILED)) {
    // One wrong answer prints two or three such lines: it counts once per
    // attempt.
    if (c.failed_psw.exchange(1) == 0) c.failed_psw_attempts += 1;
    c.restart = 1;
  }
  if (has(events, EVENT_PUSHED_ADDRESS)) take_pushed_address(line, g_pushed_address[index], IP_CAPACITY);
  if (has(events, EVENT_CERT_EXPIRED)) {
    fx.stop_openvpn(fx.context, index);
    fx.show_message(fx.context, IDS_ERR_CERT_EXPIRED, nullptr);
  }
  if (has(events, EVENT_CERT_NOT_YET_VALID)) {
    fx.stop_openvpn(fx.context, index);
    fx.show_message(fx.context, IDS_ERR_CERT_NOT_YET_VALID, nullptr);
  }
  if (has(events, EVENT_ADDRESS)) take_assigned_address(line, c.ip, sizeof c.ip);
}

void handle_connecting_line(const MonitorEffects& fx, int index, const char* line, int events) {
  Connection& c = entry(index);
  if (has(events, EVENT_CONNECTED)) {
    take_address_on_coming_up(index);
    fx.run_connect_script(fx.context, index);
    c.connected_since = fx.now(fx.context);
    c.state = CONNECTED;
    // A wrong answer earlier in this attempt asked for a restart; once the
    // connection is up, a later Disconnect must not start it again.
    c.restart = 0;
    fx.set_menu_state(fx.context, index, CONNECTED);
    fx.update_tray_icon(fx.context, TRAY_CONNECTED);
    fx.delete_proxy_authfile(fx.context, index);
    c.failed_psw_attempts = 0;
    fx.set_status(fx.context, index, IDS_STATE_CONNECTED, IDI_CONNECTED);
    if (g_options.show_balloon[0] != '0') show_connected_balloon(fx, index);
    if (g_options.silent_connection[0] == '0') fx.hide_status_window(fx.context, index);
  }
  common_checks(fx, index, line, events);
}

void handle_connected_line(const MonitorEffects& fx, int index, int events) {
  if (!has(events, EVENT_RESTARTING)) return;
  entry(index).state = RECONNECTING;
  fx.refresh_tray_icon(fx.context);
  fx.set_status(fx.context, index, IDS_STATE_RECONNECTING, IDI_CONNECTING);
}

void handle_reconnecting_line(const MonitorEffects& fx, int index, const char* line, int events) {
  if (has(events, EVENT_CONNECTED)) {
    take_address_on_coming_up(index);
    entry(index).state = CONNECTED;
    entry(index).restart = 0;
    fx.update_tray_icon(fx.context, TRAY_CONNECTED);
    fx.set_status(fx.context, index, IDS_STATE_CONNECTED, IDI_CONNECTED);
    if (g_options.show_balloon[0] == '2') show_connected_balloon(fx, index);
  }
  common_checks(fx, index, line, events);
}

// The end of a connecting or reconnecting attempt: retry or report.
void end_of_attempt(const MonitorEffects& fx, int index, int failed_text, int failed_message) {
  Connection& c = entry(index);
  c.state = DISCONNECTING;
  fx.refresh_tray_icon(fx.context);
  if (c.failed_psw == 1 && c.failed_psw_attempts < g_options.passphrase_attempts) {
    fx.set_menu_state(fx.context, index, DISCONNECTED);
    fx.post_retry(fx.context, index);
    return;
  }
  fx.show_failure(fx.context, index, failed_text);
  c.failed_psw_attempts = 0;
  fx.show_message(fx.context, failed_message, c.config_name);
  c.state = DISCONNECTED;
  fx.close_status_window(fx.context, index);
  c.restart = 0;
  fx.set_menu_state(fx.context, index, DISCONNECTED);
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

void monitor_started(const MonitorEffects& fx, int index) {
  Connection& c = entry(index);
  g_pushed_address[index][0] = '\0';
  c.state = CONNECTING;
  fx.refresh_tray_icon(fx.context);
  fx.set_menu_state(fx.context, index, CONNECTING);
  c.failed_psw = 0;
}

void monitor_line(const MonitorEffects& fx, int index, const char* line) {
  const int events = classify_line(line, g_options.connected_marker);
  Connection& c = entry(index);
  // The state is read again before each handler: a line that completes the
  // connection is then also looked at as a connected line.
  if (c.state == CONNECTING) handle_connecting_line(fx, index, line, events);
  if (c.state == CONNECTED) handle_connected_line(fx, index, events);
  if (c.state == RECONNECTING) handle_reconnecting_line(fx, index, line, events);
}

void monitor_ended(const MonitorEffects& fx, int index) {
  Connection& c = entry(index);
  switch (c.state) {
    case CONNECTING:
      end_of_attempt(fx, index, IDS_STATE_CONNECT_FAILED, IDS_ERR_CONNECT_FAILED);
      break;
    case RECONNECTING:
      end_of_attempt(fx, index, IDS_STATE_RECONNECT_FAILED, IDS_ERR_RECONNECT_FAILED);
      break;
    case CONNECTED:
      c.state = DISCONNECTED;
      c.failed_psw_attempts = 0;
      fx.refresh_tray_icon(fx.context);
      fx.show_failure(fx.context, index, IDS_STATE_DISCONNECTED);
      fx.show_message(fx.context, IDS_ERR_CONNECTION_TERMINATED, c.config_name);
      fx.close_status_window(fx.context, index);
      fx.set_menu_state(fx.context, index, DISCONNECTED);
      break;
    case DISCONNECTING:
      c.failed_psw_attempts = 0;
      c.state = DISCONNECTED;
      fx.refresh_tray_icon(fx.context);
      if (c.restart == 1) {
        fx.set_menu_state(fx.context, index, DISCONNECTED);
        if (fx.start_openvpn(fx.context, index)) break;
        // The relaunch has reported its failure: the attempt is over.
        c.restart = 0;
        fx.close_status_window(fx.context, index);
      } else {
        fx.close_status_window(fx.context, index);
        fx.set_menu_state(fx.context, index, DISCONNECTED);
      }
      break;
    case SUSPENDING:
      c.failed_psw_attempts = 0;
      c.state = SUSPENDED;
      fx.set_status(fx.context, index, IDS_STATE_SUSPENDED, 0);
      fx.refresh_tray_icon(fx.context);
      fx.set_menu_state(fx.context, index, DISCONNECTED);
      break;
    default:
      fx.set_menu_state(fx.context, index, DISCONNECTED);
      break;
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

LogViewEdit plan_log_view_edit(int view_lines, const LogViewBatch& batch) {
  const int drop = batch.trims * LOG_VIEW_TRIM_LINES;
  if (drop <= view_lines) return LogViewEdit{false, drop, 0};
  // The trims reach into the new lines themselves: skip as many of them.
  int skip_lines = drop - view_lines;
  size_t skip = 0;
  for (int n = 0; n < skip_lines && skip < batch.text.size(); ++n) {
    size_t end = batch.text.find("\r\n", skip);
    skip = end == std::string::npos ? batch.text.size() : end + 2;
  }
  return LogViewEdit{true, view_lines, skip};
}
