// OpenVPN misbehaving: killed from outside, ending at once or never saying
// anything, ignoring its exit event at Disconnect, Exit, the end of the
// session and a suspend, printing odd bytes, and ending while its passphrase
// dialog is open. Whatever it does, the program goes on with its icon,
// tooltip and menu true to the state, leaves no OpenVPN behind, and its log
// holds every line OpenVPN wrote, in order.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "connection_helpers.h"
#include "prompt_helpers.h"

namespace e2e {
namespace {

using namespace conn_text;

constexpr WPARAM kSuspend = 4;  // PBT_APMSUSPEND
constexpr WPARAM kResume = 7;   // PBT_APMRESUMESUSPEND

// The note the monitor adds to the log of an OpenVPN the program ended.
constexpr char kEndedByForce[] = "Quillmoor: OpenVPN did not exit when told to and was ended by force.";  // 1236

// How long a stop waits for OpenVPN before it ends it, and the slack of
// the waits around it.
constexpr DWORD kStopBoundMs = 10000;
constexpr DWORD kSlackMs = 5000;

constexpr char kIdleTray[] = "icon=disconnected tip=[Quillmoor]";
constexpr char kIdleMenu[] = "Connect:300 | Disconnect:400(grayed) | Show Status:500(grayed)";

class FaultsOpenVpnTest : public ConnectionWorld {
 protected:
  // One configuration "office" and the peer's scenario for it.
  void set_up_office(const std::string& scenario, const std::string& args = "") {
    ASSERT_TRUE(world_.add_config("office.ovpn"));
    ASSERT_TRUE(world_.write_scenario("[connect]\ntimeout 60000\n" + scenario));
    ASSERT_NE(launch(args), nullptr);
  }
  // The same, then Connect: its status window, or null (and a failure).
  HWND start_office(const std::string& scenario, const std::string& args = "") {
    set_up_office(scenario, args);
    if (HasFatalFailure()) return nullptr;
    command(IDM_CONNECT);
    HWND window = wait_status_window("office");
    if (window == nullptr) ADD_FAILURE() << "no status window; boxes: " << describe_boxes();
    return window;
  }

  // The last tray record: "icon=NAME tip=[TEXT]", the tooltip's line
  // breaks as '|'.
  std::string tray_now() const {
    std::string last;
    if (probe_)
      for (const std::string& call : probe_->calls())
        if (call.compare(0, 5, "tray ") == 0) last = call;
    size_t icon = last.find("icon=");
    return icon == std::string::npos ? std::string() : last.substr(icon);
  }
  bool wait_tray(const std::string& prefix, DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until([&] { return tray_now().compare(0, prefix.size(), prefix) == 0; }, timeout_ms);
  }

  // The log file's lines.
  std::vector<std::string> log_lines(const std::string& name = "office") const {
    std::string bytes;
    if (!read_file(log_file(name), &bytes)) return {};
    return crlf_lines(bytes);
  }

  static bool process_gone(DWORD pid, DWORD timeout_ms) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    bool gone = WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
  }
  static bool kill_process(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return false;
    bool killed = TerminateProcess(process, 9) != 0;
    CloseHandle(process);
    return killed;
  }

  // Every OpenVPN the program started has ended.
  void expect_no_openvpn_left(DWORD timeout_ms = 5000) const {
    for (const PeerRun& run : runs())
      EXPECT_TRUE(process_gone(run.pid, timeout_ms)) << "OpenVPN " << run.pid << " is left";
  }

  // The program is running with nothing connected and says so: the icon,
  // the tooltip and the menu; no box open, no OpenVPN left.
  void expect_settled_idle() {
    ASSERT_TRUE(q_->running()) << "the program ended";
    EXPECT_TRUE(main_thread_idle());
    EXPECT_TRUE(wait_tray(kIdleTray)) << tray_now();
    EXPECT_EQ(render_menu(probe_->open_menu()).find(kIdleMenu), 0u) << render_menu(probe_->open_menu());
    EXPECT_TRUE(boxes().empty()) << describe_boxes();
    expect_no_openvpn_left();
  }

  // Reads the program's boxes one after another, pressing OK on each, until
  // `count` have been seen or none comes any more.
  std::vector<std::string> answer_boxes(size_t count) {
    std::vector<std::string> seen;
    while (seen.size() < count) {
      std::optional<MessageBoxInfo> box = wait_box();
      if (!box) break;
      seen.push_back(box->text);
      EXPECT_EQ(box->icon, BoxIcon::WARNING) << box->describe();
      answer(*box, IDOK);
    }
    return seen;
  }

  DWORD power(WPARAM event) {
    const DWORD start = GetTickCount();
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutA(main_, WM_POWERBROADCAST, event, 0, SMTO_NORMAL, 20000, &result));
    return GetTickCount() - start;
  }
  DWORD send(UINT message, WPARAM wparam, LPARAM lparam, DWORD_PTR* result) {
    const DWORD start = GetTickCount();
    EXPECT_TRUE(SendMessageTimeoutA(main_, message, wparam, lparam, SMTO_NORMAL, 20000, result));
    return GetTickCount() - start;
  }
};

// ---------------------------------------------------------------------------
// OpenVPN killed from outside.

struct KillCase {
  const char* name;
  const char* before_kill;  // the scenario up to the signal
  const char* state_text;   // the status line once it has ended
  const char* message;      // the box that says so
  std::vector<std::string> log;
};

const KillCase kKillCases[] = {
    {"WhileConnecting", "print first\nprint second\n", kFailedToConnect, "Connecting to office has failed.",
     {"first", "second"}},
    {"WhileConnected", "print first\nprint Thu Jan  1 10:00:03 2026 Initialization Sequence Completed\n", kDisconnected,
     "Connection to office was terminated.", {"first", kConnectedLine}},
    // Killed in the middle of a line: what it wrote of it is the log's last.
    {"InTheMiddleOfALine",
     "print first\nprint Thu Jan  1 10:00:03 2026 Initialization Sequence Completed\nraw half a li\n", kDisconnected,
     "Connection to office was terminated.", {"first", kConnectedLine, "half a li"}},
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class FaultsOpenVpnKillTest : public FaultsOpenVpnTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(FaultsOpenVpnKillTest, TheEndIsReportedAndEverythingWrittenIsLogged) {
  const KillCase& c = GetParam();
  Signal written(signal_name("written"));
  HWND window = start_office(std::string(c.before_kill) + "set_signal " + written.name() + "\nwait_event\nexit 0\n");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(written.wait());
  ASSERT_TRUE(wait_runs(1));
  if (c.state_text == std::string(kDisconnected)) {
    ASSERT_TRUE(wait_status_text(window, kConnected)) << status_text(window);
    EXPECT_TRUE(wait_tray("icon=connected tip=[Quillmoor|Connected to: office|Connected since: ")) << tray_now();
  } else {
    EXPECT_TRUE(wait_tray("icon=connecting tip=[Quillmoor|Connecting to: office]")) << tray_now();
  }

  ASSERT_TRUE(kill_process(runs()[0].pid));
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value()) << "the end was not reported";
  EXPECT_EQ(box->text, c.message);
  EXPECT_EQ(status_text(window), c.state_text);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, ID_DISCONNECT)));
  EXPECT_EQ(tray_now(), kIdleTray);
  answer(*box, IDOK);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  expect_settled_idle();
  EXPECT_EQ(log_lines(), c.log);
  EXPECT_FALSE(runs()[0].exited);
}

INSTANTIATE_TEST_SUITE_P(FaultsOpenVpn, FaultsOpenVpnKillTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// OpenVPN that says nothing.

TEST_F(FaultsOpenVpnTest, OpenVpnEndingAtOnceIsAFailedConnection) {
  HWND window = start_office("exit 1\n");
  ASSERT_NE(window, nullptr);
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->text, "Connecting to office has failed.");
  EXPECT_EQ(status_text(window), kFailedToConnect);
  answer(*box, IDOK);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  expect_settled_idle();
  EXPECT_TRUE(file_exists(log_file("office")));
  EXPECT_TRUE(log_lines().empty());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].exit_code, 1);
}

TEST_F(FaultsOpenVpnTest, ASilentOpenVpnStaysConnectingUntilDisconnectEndsIt) {
  HWND window = start_office("wait_event\nexit 0\n");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_runs(1));
  EXPECT_TRUE(wait_tray("icon=connecting tip=[Quillmoor|Connecting to: office]")) << tray_now();
  // Nothing arrives, and nothing changes.
  Sleep(1000);
  EXPECT_EQ(status_text(window), kConnecting);
  EXPECT_TRUE(view_text(window).empty()) << view_text(window);
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300(grayed) | Disconnect:400 | Show Status:500"), 0u)
      << render_menu(probe_->open_menu());

  command(IDM_DISCONNECT);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  expect_settled_idle();
  EXPECT_TRUE(runs()[0].event_signalled);
  EXPECT_TRUE(runs()[0].exited);
  EXPECT_TRUE(log_lines().empty());
}

// ---------------------------------------------------------------------------
// OpenVPN that ignores its exit event: every way of stopping it ends in
// bounded time with the process ended, and the log says so.

// Connected, then deaf: it never looks at its exit event. A later run (after
// a resume) behaves.
std::string deaf_scenario() {
  return std::string("if_file deaf.done\n  print again\n  print ") + kConnectedLine +
         "\n  wait_event\n  exit 0\nend\ntouch deaf.done\nprint first\nprint " + kConnectedLine + "\nhang\n";
}

const std::vector<std::string> kDeafLog = {"first", kConnectedLine, kEndedByForce};

TEST_F(FaultsOpenVpnTest, DisconnectEndsAnOpenVpnThatIgnoresItsExitEvent) {
  set_up_office(deaf_scenario());
  if (HasFatalFailure()) return;
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  const DWORD start = GetTickCount();
  command(IDM_DISCONNECT);
  EXPECT_TRUE(wait_status_text(window, kWaitingForExit));
  // The user waits on the status window, which says what happens.
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kStopBoundMs + kSlackMs)) << status_text(window);
  const DWORD took = GetTickCount() - start;
  EXPECT_GE(took, kStopBoundMs - 500) << "OpenVPN was not given its time";
  expect_settled_idle();
  EXPECT_EQ(log_lines(), kDeafLog);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_FALSE(runs()[0].exited);
}

TEST_F(FaultsOpenVpnTest, ReconnectEndsAnOpenVpnThatIgnoresItsExitEventAndStartsAgain) {
  set_up_office(deaf_scenario());
  if (HasFatalFailure()) return;
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  PostMessageA(window, WM_COMMAND, ID_RECONNECT, 0);
  EXPECT_TRUE(wait_status_text(window, kWaitingForExit));
  ASSERT_TRUE(wait_runs(2, kStopBoundMs + kSlackMs)) << describe_runs(world_.peer_runs());
  ASSERT_TRUE(wait_status_text(window, kConnected)) << status_text(window);
  EXPECT_TRUE(process_gone(runs()[0].pid, 5000));
  // The note stands between the two attempts' lines.
  EXPECT_EQ(view_lines(window), (std::vector<std::string>{"first", kConnectedLine, kEndedByForce, "again",
                                                           kConnectedLine}));
  command(IDM_DISCONNECT);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  expect_settled_idle();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"again", kConnectedLine}));
}

TEST_F(FaultsOpenVpnTest, ExitEndsAnOpenVpnThatIgnoresItsExitEvent) {
  set_up_office(deaf_scenario());
  if (HasFatalFailure()) return;
  ASSERT_NE(connect_and_wait("office"), nullptr);
  DWORD took = 0;
  std::optional<DWORD> code = exit_confirmed(&took);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  EXPECT_GE(took, 4500u) << "OpenVPN was not given its time";
  EXPECT_LE(took, 8000u);
  expect_no_openvpn_left();
  EXPECT_EQ(log_lines(), kDeafLog);
}

// An OpenVPN that takes its time to end after its exit event (its --down
// script, its exit notification to the server), but ends within the bound
// of the stop that told it, is left to end on its own.
struct SlowEndCase {
  const char* name;
  bool exit;  // Exit with the connection up, else Disconnect
};

class FaultsSlowEndTest : public FaultsOpenVpnTest, public ::testing::WithParamInterface<SlowEndCase> {};

TEST_P(FaultsSlowEndTest, IsNotCutOff) {
  const char kDownLine[] = "Thu Jan  1 10:00:09 2026 /etc/openvpn/down.sh tun0 1500";
  set_up_office(std::string("print ") + kConnectedLine + "\nwait_event\nprint " + kDownLine +
                "\nsleep 3000\nprint " + kExitingLine + "\nexit 0\n");
  if (HasFatalFailure()) return;
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  if (GetParam().exit) {
    DWORD took = 0;
    ASSERT_TRUE(exit_confirmed(&took).has_value());
  } else {
    command(IDM_DISCONNECT);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kStopBoundMs + kSlackMs)) << status_text(window);
    expect_settled_idle();
  }
  EXPECT_EQ(log_lines(), (std::vector<std::string>{kConnectedLine, kDownLine, kExitingLine}));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(runs()[0].exited) << "OpenVPN was ended";
}

INSTANTIATE_TEST_SUITE_P(FaultsOpenVpn, FaultsSlowEndTest,
                         ::testing::Values(SlowEndCase{"Disconnect", false}, SlowEndCase{"Exit", true}),
                         [](const ::testing::TestParamInfo<SlowEndCase>& info) { return std::string(info.param.name); });

TEST_F(FaultsOpenVpnTest, TheEndOfTheSessionEndsAnOpenVpnThatIgnoresItsExitEvent) {
  set_up_office(deaf_scenario());
  if (HasFatalFailure()) return;
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  DWORD_PTR result = 0;
  send(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, &result);
  EXPECT_EQ(result, 1u);
  const DWORD took = send(WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, &result);
  // Within what Windows waits, the process is gone and its end logged.
  EXPECT_LE(took, 5000u);
  EXPECT_TRUE(process_gone(runs()[0].pid, 1000)) << "OpenVPN outlives the session";
  EXPECT_EQ(log_lines(), kDeafLog);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  bool removed = false;
  for (const std::string& call : tray_calls())
    if (call.compare(0, 6, "msg=2 ") == 0) removed = true;
  EXPECT_TRUE(removed) << "the icon stays";
  EXPECT_TRUE(q_->running());
  EXPECT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

TEST_F(FaultsOpenVpnTest, ASuspendEndsAnOpenVpnThatIgnoresItsExitEventAndResumeConnectsAgain) {
  set_up_office(deaf_scenario());
  if (HasFatalFailure()) return;
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  const DWORD start = GetTickCount();
  EXPECT_LE(power(kSuspend), 2000u) << "the suspend wait is bounded";
  EXPECT_EQ(status_text(window), kWaitingForExit);
  // The window kept for the resume says why OpenVPN ended.
  EXPECT_TRUE(wait_status_text(window, kSuspended, kStopBoundMs + kSlackMs)) << status_text(window);
  EXPECT_GE(GetTickCount() - start, kStopBoundMs - 500);
  EXPECT_TRUE(process_gone(runs()[0].pid, 5000));
  EXPECT_EQ(view_lines(window), kDeafLog);
  EXPECT_EQ(log_lines(), kDeafLog);
  EXPECT_TRUE(wait_tray(kIdleTray)) << tray_now();

  power(kResume);
  ASSERT_TRUE(wait_runs(2)) << describe_runs(world_.peer_runs());
  ASSERT_TRUE(wait_status_text(window, kConnected)) << status_text(window);
  EXPECT_EQ(status_window("office"), window);
  EXPECT_TRUE(wait_tray("icon=connected tip=[Quillmoor|Connected to: office|Connected since: ")) << tray_now();
  command(IDM_DISCONNECT);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  expect_settled_idle();
}

// ---------------------------------------------------------------------------
// Odd output: each case connects once its connected line has come, and the
// log holds every byte but the NULs, in order.

struct OddOutputCase {
  const char* name;
  std::string steps;               // before the wait for the exit event
  std::vector<std::string> lines;  // the log up to the exit line
  const char* exit_step;           // the exit line, written by this step
  bool prompt;                     // a passphrase prompt is answered
};

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A megabyte without a line end, then the connected line: the reader's
// pieces of 1023 characters, the last of them joined to the connected line.
std::vector<std::string> megabyte_lines() {
  const std::string all = repeated("0123456789", 104858) + kConnectedLine;
  std::vector<std::string> lines;
  for (size_t at = 0; at < all.size(); at += 1023) lines.push_back(all.substr(at, 1023));
  return lines;
}

const std::vector<OddOutputCase>& odd_output_cases() {
  static const std::vector<OddOutputCase> cases = {
      {"NulBytes",
       "raw \\x00be\\x00fore\\r\\n\\x00\nraw Thu Jan  1 10:00:03 2026 Initialization\\x00 Sequence Completed\\r\\n\n",
       {"before", kConnectedLine},
       "print",
       false},
      {"InvalidUtf8",
       std::string("raw \\xff\\xfe \\xc3( \\xed\\xa0\\x80 \\xf8\\x88\\x80\\x80\\x80 \\xc0\\xaf\\r\\n\nprint ") +
           kConnectedLine + "\n",
       {"\xff\xfe \xc3( \xed\xa0\x80 \xf8\x88\x80\x80\x80 \xc0\xaf", kConnectedLine},
       "print",
       false},
      {"CarriageReturnsOnly", std::string("raw one\\rtwo\\rthree\\r\nprint ") + kConnectedLine + "\n",
       {std::string("one\rtwo\rthree\r") + kConnectedLine},
       "print",
       false},
      {"AMegabyteWithoutALineEnd", std::string("repeat 104858 0123456789\nprint ") + kConnectedLine + "\n",
       megabyte_lines(), "print", false},
      {"APromptSplitAcrossWrites",
       std::string("print first\nraw Enter PEM \nsleep 300\nraw pass \nsleep 300\nraw phrase:\nread_until_lf\n"
                   "if_read secret\\r\\n\n  print ") +
           kConnectedLine + "\nelse\n  print wrong answer\nend\n",
       {"first", kConnectedLine},
       "print",
       true},
      {"TheLastLineWithoutALineEnd", std::string("print ") + kConnectedLine + "\n", {kConnectedLine}, "raw", false},
  };
  return cases;
}

class FaultsOpenVpnOutputTest : public FaultsOpenVpnTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FaultsOpenVpnOutputTest, OddOutputStillConnectsAndIsLoggedInOrder) {
  const OddOutputCase& c = odd_output_cases()[GetParam()];
  // The window stays hidden: the megabyte's thousand lines would crawl
  // through a log view on screen.
  HWND window = start_office(c.steps + "wait_event\n" + c.exit_step + " " + kExitingLine + "\nexit 0\n",
                             "--silent_connection 1");
  ASSERT_NE(window, nullptr);
  if (c.prompt) {
    HWND dialog = wait_window([&] { return find_passphrase_dialog(q_->pid()); });
    ASSERT_NE(dialog, nullptr) << "no passphrase dialog";
    ASSERT_TRUE(type_text(dialog, 151, L"secret"));
    press(dialog, IDOK);
  }
  ASSERT_TRUE(wait_status_text(window, kConnected, 30000)) << status_text(window) << "; " << describe_boxes();
  EXPECT_TRUE(wait_tray("icon=connected tip=[Quillmoor|Connected to: office|Connected since: ")) << tray_now();
  command(IDM_DISCONNECT);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  expect_settled_idle();
  std::vector<std::string> expected = c.lines;
  expected.push_back(kExitingLine);
  std::vector<std::string> logged = log_lines();
  EXPECT_EQ(logged.size(), expected.size());
  EXPECT_TRUE(logged == expected) << "the log differs";
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(runs()[0].exited);
  if (c.prompt) {
    EXPECT_EQ(joined_reads(runs()[0]), "secret\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(FaultsOpenVpn, FaultsOpenVpnOutputTest, ::testing::Range<size_t>(0, 6),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(odd_output_cases()[info.param].name);
                         });

// ---------------------------------------------------------------------------
// OpenVPN ending while its passphrase dialog is open: the answer goes
// nowhere, each failed write says so, and the connection ends as one that
// never came up (or, after Cancel, as a stop).

struct GonePromptCase {
  const char* name;
  int button;  // IDOK, IDCANCEL, or 0 for the close box
  std::wstring typed;
  std::vector<std::string> boxes;
};

const std::vector<GonePromptCase>& gone_prompt_cases() {
  static const std::vector<GonePromptCase> cases = {
      {"Ok", IDOK, L"secret",
       {"Error passing passphrase to stdin.", "Error passing CR to stdin.", "Connecting to office has failed."}},
      {"Cancel", IDCANCEL, L"secret", {"Error passing CR to stdin."}},
      {"CloseBox", 0, L"secret", {"Error passing CR to stdin.", "Connecting to office has failed."}},
  };
  return cases;
}

class FaultsOpenVpnPromptTest : public FaultsOpenVpnTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FaultsOpenVpnPromptTest, OpenVpnEndingWhileThePassphraseDialogIsOpen) {
  const GonePromptCase& c = gone_prompt_cases()[GetParam()];
  set_up_office("print first\nraw Enter PEM pass phrase:\nexit 1\n");
  if (HasFatalFailure()) return;
  command(IDM_CONNECT);
  HWND dialog = wait_window([&] { return find_passphrase_dialog(q_->pid()); });
  ASSERT_NE(dialog, nullptr) << "no passphrase dialog; " << describe_boxes();
  ASSERT_TRUE(wait_run_key(0, "exit"));
  ASSERT_TRUE(process_gone(runs()[0].pid, 5000));
  // The program cannot know yet: it waits for the answer.
  EXPECT_EQ(tray_now(), "icon=connecting tip=[Quillmoor|Connecting to: office]");
  ASSERT_TRUE(type_text(dialog, 151, c.typed));
  if (c.button == 0) {
    close_with_close_box(dialog);
  } else {
    press(dialog, c.button);
  }
  EXPECT_EQ(answer_boxes(c.boxes.size()), c.boxes);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog); }, 5000));
  EXPECT_TRUE(wait_until([&] { return status_window("office") == nullptr; }, kConnTimeoutMs));
  expect_settled_idle();
  // The answer went nowhere, the log holds the output only.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(runs()[0].reads.empty());
}

INSTANTIATE_TEST_SUITE_P(FaultsOpenVpn, FaultsOpenVpnPromptTest, ::testing::Range<size_t>(0, 3),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(gone_prompt_cases()[info.param].name);
                         });

}  // namespace
}  // namespace e2e
