/*
 * Feeds output lines to the connection monitor without running OpenVPN, and checks both the
 * connection's entry and the effects the monitor asked for, in order. The fixture claims table
 * entry 0, builds a MonitorAttempt from the settings and passes it with the Recorder to
 * monitor_started, monitor_line and monitor_ended. Settings changed after that reach the monitor
 * only through a new MonitorAttempt. The log view tests need no connection: they compare batched
 * edits with a model that is updated line by line. The fixture's tests share g_options and the
 * exit flag, which SetUp resets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "connection/attempt.h"
#include "connection/monitor_logic.h"
#include "message_recorder.h"
#include "resource.h"
#include "tray/tray_state.h"

namespace {

// Records every effect the state machine asks for, as readable text (the
// entry is always table entry 0).
class Recorder {
 public:
  // Calls stay in the order they were made. Many tests compare the whole list, so an added,
  // missing or moved effect makes them fail.
  std::vector<std::string> calls;
  int start_result = 1;
  // The clock never moves by itself, so connected_since can be compared with exactly 1000.
  int32_t clock = 1000;
  // Runs inside the connect script, as another thread could meanwhile.
  std::function<void()> during_connect_script;
  // Runs while the failure is being shown, as the main thread could
  // meanwhile.
  std::function<void()> during_failure;

  // Matches a whole entry, not a part of one. A balloon shown without an address therefore has to
  // be looked up with the single blank that stands for its text.
  bool has(const std::string& call) const {
    for (const std::string& s : calls)
      if (s == call) return true;
    return false;
  }

  void run_connect_script() {
    add("connect_script 0");
    // The script's call is recorded before the hook runs, so it stays in the list even when the
    // hook stops the connection.
    if (during_connect_script) during_connect_script();
  }
  void set_menu_state(int state) { add("menu 0 " + std::to_string(state)); }
  void refresh_tray() { add("refresh"); }
  void delete_proxy_authfile() { add("delete_authfile"); }
  void set_status(int text, int icon) {
    add("status 0 " + std::to_string(text) + " " + std::to_string(icon));
  }
  void show_balloon(const char* title, const char* text) {
    add(std::string("balloon ") + title + "|" + text);
  }
  void hide_window() { add("hide 0"); }
  void stop_connection() {
    int32_t attempt = 0;
    // This effect really changes the entry: the state is DISCONNECTING by the time the monitor
    // goes on, as it would be after a stop in the program. The attempt number it gets back is not
    // needed here.
    request_stop(g_options.connections[0], DISCONNECTING, &attempt);
    add("stop 0");
  }
  void show_message(int id, const char* argument) {
    add("message " + std::to_string(id) + (argument ? std::string(" ") + argument : ""));
  }
  void show_failure(int text) {
    add("failure 0 " + std::to_string(text));
    if (during_failure) during_failure();
  }
  void post_retry(int32_t) { add("retry 0"); }
  int relaunch(int32_t) {
    add("start 0");
    return start_result;
  }
  void close_window() { add("close 0"); }
  int32_t now() { return clock; }

 private:
  void add(const std::string& s) { calls.push_back(s); }
};

const char MARKER[] = "Initialization Sequence Completed";
const std::string DHCP_LINE =
    "Notified TAP-Win32 driver to set a DHCP IP/netmask of 10.8.0.6/255.255.255.252 on interface {1234}";

class Monitor : public ::testing::Test {
 protected:
  // Several tests call this again between cases to get a fresh attempt. Of the recorder, only the
  // calls are cleared: start_result, clock and the two hooks keep what the test gave them. begin()
  // comes last because it reads the name and the settings written above it.
  void SetUp() {
    reset_options(g_options);
    clear_exiting();
    clear_recorded_messages();
    copy_text(g_options.connected_marker, MARKER_CAPACITY, MARKER);
    copy_text(g_options.show_balloon, FLAG_CAPACITY, "1");
    copy_text(g_options.silent_connection, FLAG_CAPACITY, "1");
    g_options.passphrase_attempts = 3;
    g_options.num_configs = 1;
    copy_text(c().config_name, PATH_CAPACITY, "office");
    rec.calls.clear();
    begin();
  }
  void TearDown() { clear_exiting(); }
  Connection& c() { return g_options.connections[0]; }
  // A launch claims the entry for a new attempt, with the settings as they
  // are now.
  void begin() {
    int32_t previous = 0;
    // A result of 0 means that the entry could not be claimed. The assertion then leaves begin()
    // alone, with m still describing the attempt before.
    attempt = begin_attempt(c(), 0, &previous);
    ASSERT_NE(attempt, 0);
    m = monitor_attempt(c(), attempt, monitor_settings(g_options));
  }
  // Starts a further attempt in the same test. Unlike SetUp it resets nothing, so whatever the
  // last attempt left in the entry is still there; that attempt must have given the entry up
  // first.
  void started() {
    begin();
    monitor_started(m, monitor_platform_for(rec));
  }
  void line(const std::string& text) { monitor_line(m, monitor_platform_for(rec), text.c_str()); }
  void ended() { monitor_ended(m, monitor_platform_for(rec)); }
  Recorder rec;
  int32_t attempt = 0;
  MonitorAttempt m = {};
};

TEST(ClassifyLine, EachTextItsEvent) {
  struct Case {
    const char* line;
    int events;
  };
  const Case cases[] = {
      {"Tue Mar 1 Initialization Sequence Completed", EVENT_CONNECTED},
      {"SIGUSR1[soft,ping-restart] received, process restarting", EVENT_RESTARTING},
      {"TLS Error: Need PEM pass phrase for private key", EVENT_AUTH_FAILED},
      {"error: EVP_DecryptFinal:bad decrypt", EVENT_AUTH_FAILED},
      {"PKCS12_parse:mac verify failure", EVENT_AUTH_FAILED},
      {"Received AUTH_FAILED control message", EVENT_AUTH_FAILED},
      {"ERROR: Auth username is empty", EVENT_AUTH_FAILED},
      {"VERIFY ERROR: depth=0, error=certificate has expired: CN=x", EVENT_CERT_EXPIRED},
      {"error=certificate is not yet valid", EVENT_CERT_NOT_YET_VALID},
      {DHCP_LINE.c_str(), EVENT_ADDRESS},
      {"initialization sequence completed", 0},  // case matters
      {"", 0},
  };
  // The events are compared as a whole, so a line that raised a second event beside the expected
  // one would fail too.
  for (const Case& k : cases) EXPECT_EQ(classify_line(k.line, MARKER), k.events) << k.line;
  // The marker is a parameter: with another text configured, that text is what reports the
  // connection, wherever it stands in the line.
  EXPECT_EQ(classify_line("Successful ARP Flush on interface", "Successful ARP Flush"), EVENT_CONNECTED);
}

TEST(AssignedAddress, TakenFromTheDhcpLine) {
  struct Case {
    std::string line;
    const char* ip;
  };
  const Case cases[] = {
      {DHCP_LINE, "10.8.0.6"},
      {"Notified TAP-Win32 driver to set a DHCP IP", ""},
      {"Notified TAP-Win32 driver to set a DHCP IP/netmask of ", ""},
      {"Notified TAP-Win32 driver to set a DHCP IP/netmask of 192.168.100.200", "192.168.100.200"},
      {"Notified TAP-Win32 driver to set a DHCP IP/netmask of 1111.2222.3333.4444/x", "1111.2222.3333."},
      {"Notified TAP-Win32 driver to set a DHCP IP/netmask of 10.0.0.1 on", "10.0.0.1"},
  };
  for (const Case& k : cases) {
    // The buffer starts with an old address, so the lines without one show that it is emptied and
    // not left as it was.
    char ip[IP_CAPACITY] = "old";
    take_assigned_address(k.line.c_str(), ip, sizeof ip);
    EXPECT_STREQ(ip, k.ip) << k.line;
  }
}

TEST_F(Monitor, ConnectingToConnected) {
  monitor_started(m, monitor_platform_for(rec));
  EXPECT_EQ(c().state, CONNECTING);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"refresh", "menu 0 1"}));
  rec.calls.clear();
  line(DHCP_LINE);
  EXPECT_STREQ(c().ip, "10.8.0.6");
  // Two earlier wrong answers are pretended, to show that coming up sets the count back to 0.
  c().failed_psw_attempts = 2;
  line(std::string("Tue ") + MARKER);
  EXPECT_EQ(c().state, CONNECTED);
  EXPECT_EQ(c().connected_since, 1000);
  EXPECT_EQ(c().failed_psw_attempts, 0);
  // The script has to come first: until it returns, a Disconnect can still win, and then none of
  // the later effects may be seen.
  const std::vector<std::string> expected = {
      "connect_script 0",
      "menu 0 2",
      "refresh",
      "delete_authfile",
      "status 0 " + std::to_string(IDS_STATE_CONNECTED) + " " + std::to_string(IDI_CONNECTED),
      "balloon office is now connected.|Assigned IP: 10.8.0.6",
  };
  EXPECT_EQ(rec.calls, expected);
}

TEST_F(Monitor, BalloonsAndHidingFollowTheSettings) {
  struct Case {
    const char* show_balloon;
    const char* silent;
    bool first_balloon, reconnect_balloon, hide;
  };
  // With show_balloon "1" only the first connection shows a balloon, with "2" a reconnection does
  // too. It is silent_connection "0" that lets the first connection hide the window.
  const Case cases[] = {
      {"0", "1", false, false, false},
      {"1", "1", true, false, false},
      {"2", "0", true, true, true},
  };
  for (const Case& k : cases) {
    SetUp();
    copy_text(g_options.show_balloon, FLAG_CAPACITY, k.show_balloon);
    copy_text(g_options.silent_connection, FLAG_CAPACITY, k.silent);
    // SetUp has already built m from the default settings, so it is built again for the same
    // attempt. Without this each case would run with show_balloon "1" and silent_connection "1".
    m = monitor_attempt(c(), attempt, monitor_settings(g_options));
    line(MARKER);
    EXPECT_EQ(rec.has("balloon office is now connected.| "), k.first_balloon) << k.show_balloon;
    EXPECT_EQ(rec.has("hide 0"), k.hide) << k.silent;
    rec.calls.clear();
    line("process restarting");
    EXPECT_EQ(c().state, RECONNECTING);
    line(MARKER);
    EXPECT_EQ(c().state, CONNECTED);
    EXPECT_EQ(rec.has("balloon office is now connected.| "), k.reconnect_balloon) << k.show_balloon;
    // A reconnection runs no connect script, leaves the time and the window.
    EXPECT_FALSE(rec.has("connect_script 0"));
    EXPECT_FALSE(rec.has("hide 0"));
    EXPECT_EQ(c().connected_since, 1000);
  }
}

TEST_F(Monitor, EachHandlerSeesTheLineInTheStateThePreviousOneLeft) {
  // Connecting sees the marker, connected then sees "process restarting",
  // and reconnecting sees the marker again.
  c().state = CONNECTING;
  line(std::string(MARKER) + " process restarting");
  // The final state alone proves little, since one look at the marker would also leave CONNECTED.
  // The reconnecting status shows that the line went through all three handlers.
  EXPECT_TRUE(rec.has("status 0 " + std::to_string(IDS_STATE_RECONNECTING) + " " + std::to_string(IDI_CONNECTING)));
  EXPECT_EQ(c().state, CONNECTED);
}

TEST_F(Monitor, LinesOnlyCountInTheirStates) {
  for (int state : {int(DISCONNECTING), int(SUSPENDING), int(SUSPENDED), int(DISCONNECTED)}) {
    c().state = state;
    line(MARKER);
    line("EVP_DecryptFinal:bad decrypt");
    line("error=certificate has expired");
    EXPECT_EQ(c().state, state);
    // A wrong-passphrase line that arrives while the connection is being ended must not count, or
    // the end could turn into a retry.
    EXPECT_EQ(c().failed_psw, 0);
  }
  EXPECT_TRUE(rec.calls.empty());
  c().state = CONNECTED;
  line("EVP_DecryptFinal:bad decrypt");  // not looked for once connected
  EXPECT_EQ(c().failed_psw, 0);
}

TEST_F(Monitor, CertificateLinesStopThenExplain) {
  const std::pair<const char*, int> cases[] = {{"error=certificate has expired", IDS_ERR_CERT_EXPIRED},
                                               {"error=certificate is not yet valid", IDS_ERR_CERT_NOT_YET_VALID}};
  for (const auto& k : cases) {
    for (int state : {int(CONNECTING), int(RECONNECTING)}) {
      rec.calls.clear();
      c().state = state;
      line(k.first);
      // The stop comes before the message, so the connection is already ending while the user
      // reads why.
      EXPECT_EQ(rec.calls, (std::vector<std::string>{"stop 0", "message " + std::to_string(k.second)}));
      EXPECT_EQ(c().state, DISCONNECTING);
    }
  }
}

TEST_F(Monitor, WrongPassphraseRetriesUntilTheAttemptsAreUsedUp) {
  // passphrase_attempts 3: the first two attempts are retried, the third
  // ends with the failure message.
  for (int n = 1; n <= 3; ++n) {
    rec.calls.clear();
    if (n > 1) {
      // The retry is taken up under the number of the attempt that ended. begin() overwrites that
      // number, so the two calls cannot change places.
      EXPECT_TRUE(take_retry(c(), attempt));  // the main thread takes the retry up
      begin();
    }
    monitor_started(m, monitor_platform_for(rec));
    line("EVP_DecryptFinal:bad decrypt");
    EXPECT_EQ(c().failed_psw_attempts, n);
    EXPECT_EQ(c().restart, 1);
    ended();
    // The entry is given up even when a retry follows. The retry is a new attempt with a number of
    // its own, and begin() could not claim an entry that still had an owner.
    EXPECT_EQ(owning_attempt(c()), 0) << n;
    if (n < 3) {
      EXPECT_TRUE(rec.has("retry 0")) << n;
      EXPECT_EQ(c().state, DISCONNECTING);
      c().restart = 0;  // the new attempt's status thread takes the window over
    } else {
      EXPECT_FALSE(rec.has("retry 0"));
      // With three attempts used no retry is waiting, so asking for one must be refused.
      EXPECT_FALSE(take_retry(c(), attempt));
      EXPECT_TRUE(rec.has("message " + std::to_string(IDS_ERR_CONNECT_FAILED) + " office"));
      EXPECT_TRUE(rec.has("close 0"));
      EXPECT_EQ(c().state, DISCONNECTED);
      EXPECT_EQ(c().failed_psw_attempts, 0);
      EXPECT_EQ(c().restart, 0);
    }
  }
}

// One way for the output to end: the entry's fields as they stand just before, then the state and
// the exact calls expected after. failed_psw tells of a wrong answer in this attempt, while
// attempts is the count carried over from one attempt to the next.
struct EndCase {
  const char* what;
  int state;
  int failed_psw, attempts, restart;
  int final_state;
  std::vector<std::string> calls;
};

TEST_F(Monitor, EndOfOutputByState) {
  const std::string failed_connect = "failure 0 " + std::to_string(IDS_STATE_CONNECT_FAILED);
  const std::string failed_reconnect = "failure 0 " + std::to_string(IDS_STATE_RECONNECT_FAILED);
  // With passphrase_attempts 3, a wrong answer with a count of 1 or 2 is retried and the window
  // stays open; with a count of 3 it ends in the failure message. A restart of 1 relaunches only
  // from DISCONNECTING: from SUSPENDING the entry just becomes SUSPENDED and keeps its window.
  const EndCase cases[] = {
      {"connecting, no retry", CONNECTING, 0, 0, 0, DISCONNECTED,
       {"refresh", failed_connect, "message " + std::to_string(IDS_ERR_CONNECT_FAILED) + " office", "close 0",
        "menu 0 0"}},
      {"connecting, retry", CONNECTING, 1, 1, 1, DISCONNECTING, {"refresh", "menu 0 0", "retry 0"}},
      {"connecting, attempts used", CONNECTING, 1, 3, 1, DISCONNECTED,
       {"refresh", failed_connect, "message " + std::to_string(IDS_ERR_CONNECT_FAILED) + " office", "close 0",
        "menu 0 0"}},
      {"reconnecting, no retry", RECONNECTING, 0, 0, 0, DISCONNECTED,
       {"refresh", failed_reconnect, "message " + std::to_string(IDS_ERR_RECONNECT_FAILED) + " office", "close 0",
        "menu 0 0"}},
      {"reconnecting, retry", RECONNECTING, 1, 2, 1, DISCONNECTING, {"refresh", "menu 0 0", "retry 0"}},
      {"connected", CONNECTED, 0, 0, 0, DISCONNECTED,
       {"refresh", "failure 0 " + std::to_string(IDS_STATE_DISCONNECTED),
        "message " + std::to_string(IDS_ERR_CONNECTION_TERMINATED) + " office", "close 0", "menu 0 0"}},
      {"user disconnect", DISCONNECTING, 0, 0, 0, DISCONNECTED, {"refresh", "close 0", "menu 0 0"}},
      {"reconnect", DISCONNECTING, 0, 0, 1, DISCONNECTED, {"refresh", "menu 0 0", "start 0"}},
      {"suspend", SUSPENDING, 0, 0, 1, SUSPENDED,
       {"status 0 " + std::to_string(IDS_STATE_SUSPENDED) + " 0", "refresh", "menu 0 0"}},
      {"already disconnected", DISCONNECTED, 0, 0, 0, DISCONNECTED, {"menu 0 0"}},
      {"already suspended", SUSPENDED, 0, 0, 1, SUSPENDED, {"menu 0 0"}},
  };
  for (const EndCase& k : cases) {
    SetUp();
    c().state = k.state;
    c().failed_psw = k.failed_psw;
    c().failed_psw_attempts = k.attempts;
    c().restart = k.restart;
    ended();
    EXPECT_EQ(c().state, k.final_state) << k.what;
    EXPECT_EQ(rec.calls, k.calls) << k.what;
    // Only a relaunch hands the entry over; every other end gives it up.
    EXPECT_EQ(owning_attempt(c()), k.calls.back() == "start 0" ? attempt : 0) << k.what;
  }
}

TEST_F(Monitor, AFailedRelaunchEndsTheAttempt) {
  // The first three calls are those of a relaunch that works. The 0 returned by "start 0" must
  // then lead to what an ordinary end does: close the window, clear restart and free the entry,
  // which would otherwise stay claimed with nothing running.
  rec.start_result = 0;
  c().state = DISCONNECTING;
  c().restart = 1;
  ended();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"refresh", "menu 0 0", "start 0", "close 0"}));
  EXPECT_EQ(owning_attempt(c()), 0);
  EXPECT_EQ(c().restart, 0);
  EXPECT_EQ(c().state, DISCONNECTED);
}

TEST_F(Monitor, TheEndOfAnAttemptNamesItsOwnConfiguration) {
  // Once the entry is given up, the main thread may rescan the folder and
  // put another configuration at the same index while the end is reported.
  const std::string terminated = "message " + std::to_string(IDS_ERR_CONNECTION_TERMINATED) + " office";
  for (int state : {CONNECTED, CONNECTING}) {
    SetUp();
    c().state = state;
    rec.during_failure = [this] {
      // The name changes only if the entry has no owner at this moment, so the test does not
      // depend on when the monitor gives it up. In both cases the message must still say "office".
      if (owning_attempt(c()) == 0) copy_text(c().config_name, PATH_CAPACITY, "home");
    };
    ended();
    const std::string expected = state == CONNECTED
                                     ? terminated
                                     : "message " + std::to_string(IDS_ERR_CONNECT_FAILED) + " office";
    EXPECT_TRUE(rec.has(expected)) << state;
  }
}

TEST_F(Monitor, ComingUpClearsARestartLeftByAWrongAnswer) {
  c().state = CONNECTING;
  line("TLS Error: Need PEM pass phrase for private key");
  // The line asks for a restart although the process may go on and connect. If the 1 stayed, the
  // user's later Disconnect would look like the "reconnect" case above and start the connection
  // again.
  EXPECT_EQ(c().restart, 1);
  line(MARKER);
  EXPECT_EQ(c().restart, 0);
  // A later user Disconnect then ends the connection instead of restarting.
  c().state = DISCONNECTING;
  ended();
  EXPECT_FALSE(rec.has("start 0"));
}

// The edit control the log view is: lines end with CR LF; the index of a
// line beyond the last is -1, and a selection to -1 reaches the end.
struct EditModel {
  std::string text;
  // Counts as the control does: an empty text has one line, and "a\r\n" has two, the second one
  // empty. Callers subtract 1 to get the number of complete lines.
  int line_count() const {
    int n = 1;
    for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++n;
    return n;
  }
  long line_index(int line) const {
    size_t p = 0;
    for (int n = 0; n < line; ++n) {
      p = text.find("\r\n", p);
      if (p == std::string::npos) return -1;
      p += 2;
    }
    return static_cast<long>(p);
  }
  void replace(long start, long end, const std::string& with) {
    // A negative end selects up to the end of the text, so dropping more lines than there are
    // empties the view.
    if (end < 0 || end > static_cast<long>(text.size())) end = static_cast<long>(text.size());
    text.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), with);
  }
};

// The view as lines are added one at a time.
void add_line_by_line(EditModel& view, int& counter, const std::string& line) {
  // The counter holds the lines added by this attempt, less those trimmed, and not the lines in
  // the view. A view that starts with 700 old lines is therefore not trimmed until 501 new ones
  // have come, and it loses its oldest lines first.
  counter += 1;
  if (counter > LOG_VIEW_MAX_LINES) {
    view.replace(0, view.line_index(LOG_VIEW_TRIM_LINES), "");
    counter -= LOG_VIEW_TRIM_LINES;
  }
  view.replace(static_cast<long>(view.text.size()), -1, line + "\r\n");
}

// The view as a batch is applied in one edit.
void apply_batch(EditModel& view, const LogViewBatch& batch) {
  // The text ends with CR LF, so the control reports one empty line too many; the plan needs the
  // number of complete lines.
  LogViewEdit edit = plan_log_view_edit(view.line_count() - 1, batch);
  // The skipped bytes are lines at the start of the batch that line-by-line updates would have
  // added and trimmed again before its end.
  const std::string rest = batch.text.substr(edit.skip_bytes);
  if (edit.replace_all) {
    view.text = rest;
    return;
  }
  if (edit.drop_lines > 0) view.replace(0, view.line_index(edit.drop_lines), "");
  view.text += rest;
}

// Random output of one attempt, beside the view that line-by-line updates
// leave; some runs start on a view kept from an earlier attempt.
struct RandomOutput {
  // A reference, so that each run goes on in the test's random sequence. A copy would give the
  // runs the same numbers again.
  std::mt19937& random;
  EditModel by_line;
  int old_lines = 0;
  // One counter for each way of updating. Both start at 0 even when the view holds old lines, as
  // they do for a new attempt on a view that was kept.
  int counter_line = 0, counter_batch = 0;
  int total = 0;

  RandomOutput(std::mt19937& r, int run) : random(r) {
    old_lines = run % 3 == 0 ? 0 : static_cast<int>(random() % 700);
    for (int i = 0; i < old_lines; ++i) by_line.text += "old " + std::to_string(i) + "\r\n";
  }
  // The next batch, of 1 to max_size lines.
  LogViewBatch next(int max_size) {
    int size = static_cast<int>(random() % static_cast<unsigned>(max_size)) + 1;
    LogViewBatch batch;
    for (int i = 0; i < size; ++i, ++total) {
      // The lines differ in length, so a plan that confused lines with bytes would cut at the
      // wrong place.
      std::string line = "line " + std::to_string(total) + std::string(random() % 40, 'x');
      add_line_by_line(by_line, counter_line, line);
      log_view_add(batch, counter_batch, line.c_str());
    }
    return batch;
  }
};

TEST(LogViewBatches, HoldExactlyWhatLineByLineUpdatesWouldHold) {
  // The seed is fixed, so a run that fails does so again with the same lines and batches.
  std::mt19937 random(12345);
  for (int run = 0; run < 40; ++run) {
    RandomOutput out(random, run);
    // Copied before the first batch is made, because next() already changes by_line. Both views
    // thus start from the same old lines.
    EditModel by_batch = out.by_line;
    while (out.total < 3000) {
      // Odd runs use batches of up to 5 lines, where trims fall between and inside small edits.
      // Even runs use up to 1200, more than twice what an attempt keeps, so one batch may have to
      // replace its own beginning as well as the view.
      apply_batch(by_batch, out.next(run % 2 ? 5 : 1200));
      ASSERT_EQ(by_batch.text, out.by_line.text) << "run " << run << " after " << out.total << " lines";
      ASSERT_EQ(out.counter_batch, out.counter_line);
    }
  }
}

// A hidden window folds its batches into one and applies it only when it
// shows: the view then holds what line-by-line updates would have left, and
// what waits never holds much more than the view will show.
TEST(LogViewBatches, FoldedWhileHiddenHoldWhatLineByLineUpdatesWouldHold) {
  std::mt19937 random(54321);
  for (int run = 0; run < 40; ++run) {
    RandomOutput out(random, run);
    EditModel by_batch = out.by_line;
    LogViewBatch unshown;
    while (out.total < 6000) {
      const int max_size = run % 2 ? 5 : 900;
      // The line count is that of the view as it was last shown. It does not change while batches
      // are folded, so it is the same for each merge until the next apply.
      merge_log_view_batch(unshown, out.next(max_size), by_batch.line_count() - 1);
      // For an odd run with 699 old lines the limit is 699 + 2 * 500 + 5 = 1704 lines, however
      // long the window stays hidden.
      ASSERT_LE(unshown.lines, out.old_lines + 2 * LOG_VIEW_MAX_LINES + max_size) << "run " << run;
      if (random() % 4 == 0) {
        apply_batch(by_batch, unshown);
        // What was applied must be forgotten, or the next apply would add the same lines twice.
        unshown = LogViewBatch();
        ASSERT_EQ(by_batch.text, out.by_line.text) << "run " << run << " after " << out.total << " lines";
      }
    }
    // Applies what is still waiting after the last round. That may be nothing, and an empty batch
    // has to leave the view as it is.
    apply_batch(by_batch, unshown);
    ASSERT_EQ(by_batch.text, out.by_line.text) << "run " << run;
  }
}

TEST(LogViewBatches, The501stLineDropsTenLines) {
  EditModel view;
  int counter = 0;
  LogViewBatch batch;
  // The 501 lines l0 to l500 go into one batch for an empty view. The last one takes the counter
  // to 501, over the limit of 500, so ten lines go: 501 - 10 = 491 remain and l10 is the first.
  // The ten were never in the view, so they have to be skipped in the batch itself.
  for (int i = 0; i < 501; ++i) log_view_add(batch, counter, ("l" + std::to_string(i)).c_str());
  apply_batch(view, batch);
  EXPECT_EQ(view.line_count() - 1, 491);
  EXPECT_EQ(view.text.substr(0, 5), "l10\r\n");
  EXPECT_EQ(counter, 491);
}

// The state fields are shared by the monitor and the threads that stop or
// suspend the connection, without locks: each is one atomic integer, and
// the monitor's moves are compare-and-exchanges, so a stop is never undone.
TEST_F(Monitor, AStopIsNeverUndoneByTheMonitor) {
  Recorder quiet;
  // The two threads meet at a different point from round to round, and the many rounds give the
  // stop a chance to fall between a state check and the change that follows it. The entry keeps
  // its owner throughout, since nothing here ends the attempt.
  for (int i = 0; i < 2000; ++i) {
    c().state = CONNECTING;
    MonitorAttempt run = monitor_attempt(c(), attempt, monitor_settings(g_options));
    std::thread stopper([&] {
      int32_t n = 0;
      request_stop(c(), DISCONNECTING, &n);
    });
    monitor_line(run, monitor_platform_for(quiet), i % 2 ? MARKER : "process restarting");
    monitor_line(run, monitor_platform_for(quiet), MARKER);
    // Joined before the assertion: only then is the stop sure to have happened, and a failed
    // assertion would otherwise destroy a thread that can still be joined, which ends the test
    // program.
    stopper.join();
    ASSERT_EQ(c().state, DISCONNECTING) << i;
  }
}

// A Disconnect that comes while the connect script runs has the last word:
// the attempt does not become connected, and says nothing of it.
TEST_F(Monitor, ADisconnectDuringTheConnectScriptWins) {
  monitor_started(m, monitor_platform_for(rec));
  rec.calls.clear();
  rec.during_connect_script = [this] {
    int32_t n = 0;
    // The stop still finds a running connection, and it gets the number of the attempt whose
    // script is running.
    EXPECT_EQ(request_stop(c(), DISCONNECTING, &n), STOP_FOUND_RUNNING);
    EXPECT_EQ(n, attempt);
  };
  line(MARKER);
  EXPECT_EQ(c().state, DISCONNECTING);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"connect_script 0"}));
  ended();
  EXPECT_EQ(c().state, DISCONNECTED);
  EXPECT_FALSE(rec.has("balloon office is now connected.| "));
}

TEST_F(Monitor, NothingRetriesOrRelaunchesOnceTheProgramExits) {
  struct Case {
    const char* what;
    int state, failed_psw, restart;
  };
  const Case cases[] = {{"retry", CONNECTING, 1, 1}, {"relaunch", DISCONNECTING, 0, 1}};
  for (const Case& k : cases) {
    SetUp();
    // Set after SetUp, which clears the flag. Both cases would otherwise go on: the first has a
    // wrong answer and attempts left, the second is an ordinary relaunch.
    set_exiting();
    c().state = k.state;
    c().failed_psw = k.failed_psw;
    c().restart = k.restart;
    ended();
    EXPECT_FALSE(rec.has("retry 0")) << k.what;
    EXPECT_FALSE(rec.has("start 0")) << k.what;
    EXPECT_EQ(c().state, DISCONNECTED) << k.what;
    EXPECT_EQ(owning_attempt(c()), 0) << k.what;
  }
}

}  // namespace

namespace {

// The lines OpenVPN 2.6.14 prints, as seen on a real run.
const char* const PEM_BAD_DECRYPT[] = {
    "OpenSSL: error:1C800064:Provider routines::bad decrypt:",
    "OpenSSL: error:04800065:PEM routines::bad decrypt:",
    "Error: private key password verification failed",
};
const char* const PKCS8_WRONG[] = {
    "OpenSSL: error:11800074:PKCS12 routines::pkcs12 cipherfinal error:maybe wrong password",
    "Error: private key password verification failed",
};
// Must have as many lines as PEM_BAD_DECRYPT: a test below puts pointers to both arrays into one
// list, which works only if the array types are the same.
const char* const PKCS12_WRONG[] = {
    "OpenSSL: error:11800071:PKCS12 routines::mac verify failure:",
    "OpenSSL: error:11800071:PKCS12 routines::mac verify failure:",
    "Error: private key password verification failed",
};

TEST(ClassifyLine, TodaysOpenVpnTexts) {
  struct Case {
    const char* line;
    int events;
  };
  // The auth-failure exit line raises nothing, because the AUTH_FAILED line before it has already
  // told of the rejection. A pushed address has an event of its own, apart from the DHCP one,
  // since it is used only when no DHCP address came.
  const Case cases[] = {
      {PEM_BAD_DECRYPT[0], EVENT_AUTH_FAILED},
      {PEM_BAD_DECRYPT[1], EVENT_AUTH_FAILED},
      {PEM_BAD_DECRYPT[2], EVENT_AUTH_FAILED},
      {PKCS8_WRONG[0], EVENT_AUTH_FAILED},
      {PKCS12_WRONG[0], EVENT_AUTH_FAILED},
      {"AUTH: Received control message: AUTH_FAILED", EVENT_AUTH_FAILED},
      {"SIGTERM[soft,auth-failure] received, process exiting", 0},
      {"ERROR: Auth username is empty", EVENT_AUTH_FAILED},
      {"VERIFY ERROR: depth=0, error=certificate has expired: CN=server", EVENT_CERT_EXPIRED},
      {"VERIFY ERROR: depth=0, error=certificate is not yet valid: CN=server", EVENT_CERT_NOT_YET_VALID},
      {"WARNING: Your certificate has expired!", EVENT_CERT_EXPIRED},
      {"WARNING: Your certificate is not yet valid!", EVENT_CERT_NOT_YET_VALID},
      {"SIGUSR1[soft,ping-restart] received, process restarting", EVENT_RESTARTING},
      {"Notified TAP-Windows driver to set a DHCP IP/netmask of 10.8.0.2/255.255.255.0 on interface {X} "
       "[DHCP-serv: 10.8.0.254, lease-time: 31536000]",
       EVENT_ADDRESS},
      {"PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.213.77.1,ifconfig 10.213.77.2 255.255.255.0'",
       EVENT_PUSHED_ADDRESS},
  };
  for (const Case& k : cases) EXPECT_EQ(classify_line(k.line, MARKER), k.events) << k.line;
}

TEST(AssignedAddress, TapWindowsLineAndPushedOption) {
  char ip[IP_CAPACITY] = "";
  take_assigned_address(
      "Notified TAP-Windows driver to set a DHCP IP/netmask of 10.8.0.2/255.255.255.0 on interface {X}", ip,
      sizeof ip);
  EXPECT_STREQ(ip, "10.8.0.2");

  struct Case {
    const char* line;
    const char* ip;  // nullptr: no address taken
  };
  // The address after "ifconfig " is taken, never the gateway's or the one after "ifconfig-ipv6".
  // It may end at a blank or at the closing quote and needs four parts, so 1.2.3 is refused, as is
  // 1234.2.3.4 with its part of four digits.
  const Case cases[] = {
      {"PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.213.77.1,topology subnet,ping 10,"
       "ping-restart 120,ifconfig 10.213.77.2 255.255.255.0,peer-id 0,cipher AES-256-GCM'",
       "10.213.77.2"},
      {"PUSH: Received control message: 'PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1,ifconfig 10.1.0.9 10.1.0.10'",
       "10.1.0.9"},
      {"PUSH: Received control message: 'PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1'", nullptr},
      {"PUSH: Received control message: 'PUSH_REPLY,ifconfig fd00::2 x'", nullptr},
      {"PUSH: Received control message: 'PUSH_REPLY,ifconfig 10.1.2.3'", "10.1.2.3"},
      {"PUSH: Received control message: 'PUSH_REPLY,ifconfig 1.2.3'", nullptr},
      {"PUSH: Received control message: 'PUSH_REPLY,ifconfig 1234.2.3.4 x'", nullptr},
  };
  for (const Case& k : cases) {
    char pushed[IP_CAPACITY] = "";
    // The result tells whether an address was taken. On a refusal the buffer, empty before the
    // call, must hold no part of the refused text.
    EXPECT_EQ(take_pushed_address(k.line, pushed, sizeof pushed), k.ip ? 1 : 0) << k.line;
    EXPECT_STREQ(pushed, k.ip ? k.ip : "") << k.line;
  }
}

TEST_F(Monitor, OneWrongAnswerCountsOnceHoweverManyLinesItPrints) {
  // passphrase_attempts 3 means three attempts, whichever key format.
  for (const auto* lines : {&PEM_BAD_DECRYPT, &PKCS12_WRONG}) {
    SetUp();
    for (int n = 1; n <= 3; ++n) {
      rec.calls.clear();
      if (n > 1) begin();
      monitor_started(m, monitor_platform_for(rec));
      for (const char* text : *lines) line(text);
      // Each of the three lines is a wrong-passphrase event by itself. Counted line by line, the
      // first wrong answer would already bring the count to 3 and leave no retry.
      EXPECT_EQ(c().failed_psw_attempts, n);
      ended();
      EXPECT_EQ(rec.has("retry 0"), n < 3) << n;
      c().restart = 0;
    }
  }
  // Rejected credentials end the process with exit code 0: still a retry.
  SetUp();
  monitor_started(m, monitor_platform_for(rec));
  line("AUTH: Received control message: AUTH_FAILED");
  // This line raises no event, so it neither counts a second failure nor takes back the retry that
  // the line before it earned.
  line("SIGTERM[soft,auth-failure] received, process exiting");
  ended();
  EXPECT_TRUE(rec.has("retry 0"));
}

TEST_F(Monitor, ThePushedAddressIsTakenWhenTheConnectionComesUp) {
  const std::string push = "PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.213.77.1,ifconfig ";
  const std::string dhcp = "Notified TAP-Windows driver to set a DHCP IP/netmask of ";
  monitor_started(m, monitor_platform_for(rec));
  line(push + "10.213.77.2 255.255.255.0'");
  // The pushed address is held back until the marker comes, because a DHCP line may still follow
  // and would win.
  EXPECT_STREQ(c().ip, "");
  line(MARKER);
  EXPECT_STREQ(c().ip, "10.213.77.2");
  EXPECT_TRUE(rec.has("balloon office is now connected.|Assigned IP: 10.213.77.2"));

  // A DHCP address wins over the pushed one; a new attempt forgets both.
  SetUp();
  monitor_started(m, monitor_platform_for(rec));
  line(push + "10.213.77.2 255.255.255.0'");
  line(dhcp + "10.8.0.2/255.255.255.0 on interface {X}");
  line(MARKER);
  EXPECT_STREQ(c().ip, "10.8.0.2");
  // Emptied by hand, so that an address found after the next marker could only have been
  // remembered from the attempt before.
  c().ip[0] = '\0';
  ended();
  started();
  line(MARKER);
  EXPECT_STREQ(c().ip, "");

  // Each reconnection counts on its own: a DHCP address of the first
  // connection does not hide the address pushed at a reconnection, and a
  // pushed address is not used again at the next one.
  SetUp();
  copy_text(g_options.show_balloon, FLAG_CAPACITY, "2");
  // Built again so that the monitor sees show_balloon "2"; with "1" the reconnection below would
  // show no balloon to check.
  m = monitor_attempt(c(), attempt, monitor_settings(g_options));
  monitor_started(m, monitor_platform_for(rec));
  line(dhcp + "10.8.0.2/255.255.255.0 on interface {X}");
  line(MARKER);
  EXPECT_STREQ(c().ip, "10.8.0.2");
  line("SIGUSR1[soft,ping-restart] received, process restarting");
  line(push + "10.9.0.7 255.255.255.0'");
  line(MARKER);
  EXPECT_STREQ(c().ip, "10.9.0.7");
  EXPECT_TRUE(rec.has("balloon office is now connected.|Assigned IP: 10.9.0.7"));
  line("SIGUSR1[soft,ping-restart] received, process restarting");
  line(dhcp + "10.8.0.3/255.255.255.0 on interface {X}");
  line(push + "10.9.0.8 255.255.255.0'");
  line(MARKER);
  EXPECT_STREQ(c().ip, "10.8.0.3");
}

}  // namespace
