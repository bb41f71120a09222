// Stopping connections: the order of a Disconnect (script, status line,
// exit event), suspend and resume with the machine, stopping everything at
// Exit with its bounded wait, and the connections started at start-up.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connection_helpers.h"

namespace e2e {
namespace {

using namespace conn_text;

constexpr WPARAM kSuspend = 4;  // PBT_APMSUSPEND
constexpr WPARAM kResume = 7;   // PBT_APMRESUMESUSPEND
constexpr WPARAM kAutomaticResume = 18;  // PBT_APMRESUMEAUTOMATIC

std::string numbered_run(const std::string& name, const std::string& held = "");

class PowerTest : public ConnectionWorld {
 protected:
  // One configuration "office", connected, whose runs tell the first from
  // the later ones.
  void connect_office(HWND* window) {
    ASSERT_TRUE(world_.add_config("office.ovpn"));
    ASSERT_TRUE(world_.write_scenario(numbered_run("office")));
    ASSERT_NE(launch(), nullptr);
    *window = connect_and_wait("office");
    ASSERT_NE(*window, nullptr);
  }

  // Sends a power event as the system does; the main window answers when
  // its handling is over. The time it took, in milliseconds.
  DWORD power(WPARAM event) {
    DWORD start = GetTickCount();
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutA(main_, WM_POWERBROADCAST, event, 0, SMTO_NORMAL, 20000, &result))
        << "the main window did not answer the power event " << event;
    return GetTickCount() - start;
  }

  // The runs of one configuration.
  std::vector<PeerRun> runs_of(const std::string& config) const {
    std::vector<PeerRun> found;
    for (const PeerRun& run : runs())
      if (run.config == config) found.push_back(run);
    return found;
  }
};

// A run that tells its first attempt from the later ones by the file it
// leaves, comes up and stays until its exit event; `held` is a step that
// the first attempt takes after the event before it ends.
std::string numbered_run(const std::string& name, const std::string& held) {
  return "[connect " + name +
         ".ovpn]\ntimeout 30000\n"
         "if_file " +
         name + ".first\n  print " + name + " again\nelse\n  touch " + name + ".first\n  print " + name +
         " first\nend\nprint " + kConnectedLine +
         "\nwait_event\n"
         "if_file " +
         name + ".second\nelse\n  touch " + name + ".second\n" + (held.empty() ? "" : "  " + held + "\n") +
         "end\nprint " + kExitingLine + "\nexit 0\n";
}

TEST_F(PowerTest, ADisconnectRunsTheScriptThenSaysItWaitsThenSignalsTheEvent) {
  Signal running(signal_name("down_running")), go(signal_name("down_go")), release(signal_name("release"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("office_down.bat",
                                holding_script(world_, "down", running.name(), go.name(), "down_marker.txt")));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\ncheck_file down_marker.txt\nwait_signal " + release.name() +
                                    "\nprint " + kExitingLine + "\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(window, kConnected));

  command(IDM_DISCONNECT);
  ASSERT_TRUE(running.wait()) << "the disconnect script did not start";
  // The script runs with the tunnel still up, the buttons already greyed:
  // they offer no second stop meanwhile.
  EXPECT_TRUE(wait_status_text(window, kRunningDisconnectScript)) << status_text(window);
  EXPECT_FALSE(event_is_set(exit_event_name(0)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, ID_DISCONNECT)));

  go.set();
  ASSERT_TRUE(wait_run_key(0, "file")) << describe_runs(world_.peer_runs());
  EXPECT_EQ(record_value(runs()[0], "file"), "exists down_marker.txt") << "the event came before the script ended";
  EXPECT_TRUE(wait_status_text(window, kWaitingForExit)) << status_text(window);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, ID_DISCONNECT)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, ID_RECONNECT)));
  // Until OpenVPN has ended, only Show Status is left.
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300(grayed) | Disconnect:400(grayed) | Show Status:500 "),
            0u);

  release.set();
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  EXPECT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300 | Disconnect:400(grayed) | Show Status:500(grayed)"),
            0u);
}

TEST_F(PowerTest, SuspendStopsConnectedEntriesOnlyAndResumeStartsThemInTheirWindows) {
  // up: ends at once on its event. slow: holds after its event until the
  // test lets it go, so it is still SUSPENDING at resume. waiting: never
  // comes up.
  Signal release(signal_name("release")), never(signal_name("never"));
  for (const char* name : {"up", "slow", "waiting"}) {
    ASSERT_TRUE(world_.add_config(std::string(name) + ".ovpn"));
    // Each disconnect script that runs leaves its mark.
    ASSERT_TRUE(world_.add_config(std::string(name) + "_down.bat", std::string("@echo down>") + name + ".down\r\n"));
  }
  ASSERT_TRUE(world_.write_scenario(numbered_run("up") + numbered_run("slow", "wait_signal " + release.name()) +
                                    "[connect waiting.ovpn]\ntimeout 30000\nprint waiting for the server\n"
                                    "wait_signal " +
                                    never.name() + "\nexit 1\n"));
  ASSERT_NE(launch(), nullptr);
  const int up = table_index("up"), slow = table_index("slow"), waiting = table_index("waiting");
  for (int index : {up, slow, waiting}) command(IDM_CONNECT + index);
  HWND up_window = wait_status_window("up"), slow_window = wait_status_window("slow"),
       waiting_window = wait_status_window("waiting");
  ASSERT_TRUE(up_window && slow_window && waiting_window) << describe_boxes();
  ASSERT_TRUE(wait_status_text(up_window, kConnected));
  ASSERT_TRUE(wait_status_text(slow_window, kConnected));
  ASSERT_TRUE(wait_view_contains(waiting_window, "waiting for the server"));

  // slow stays SUSPENDING: the handler gives up within the two seconds
  // that Windows allows for the suspend message.
  const DWORD took = power(kSuspend);
  EXPECT_GE(took, 1400u) << "the suspend did not wait for the connection still stopping";
  EXPECT_LE(took, 2000u) << "the suspend wait is bounded";
  EXPECT_TRUE(wait_until([&] { return runs_of("up.ovpn")[0].event_signalled; }, kConnTimeoutMs));
  EXPECT_TRUE(wait_status_text(up_window, kSuspended)) << status_text(up_window);
  EXPECT_TRUE(IsWindow(up_window)) << "a suspended connection keeps its window";
  EXPECT_TRUE(runs_of("slow.ovpn")[0].event_signalled);
  EXPECT_EQ(status_text(slow_window), kWaitingForExit);
  EXPECT_FALSE(event_is_set(exit_event_name(waiting))) << "a connecting entry is left alone";
  EXPECT_EQ(status_text(waiting_window), kConnecting);
  for (const char* name : {"up", "slow"})
    EXPECT_FALSE(file_exists(join(world_.config(), std::string(name) + ".down"))) << "a suspend runs no script";

  // Resume: up starts again in its window; slow, still stopping, is stopped
  // and starts again once its old process has ended.
  power(kResume);
  ASSERT_TRUE(wait_until([&] { return runs_of("up.ovpn").size() == 2; }, kConnTimeoutMs))
      << describe_runs(world_.peer_runs());
  EXPECT_TRUE(wait_until([&] { return view_lines(up_window).size() == 5 && status_text(up_window) == kConnected; },
                         kConnTimeoutMs))
      << view_text(up_window);
  EXPECT_EQ(view_lines(up_window),
            (std::vector<std::string>{"up first", kConnectedLine, kExitingLine, "up again", kConnectedLine}));
  EXPECT_EQ(status_window("up"), up_window);
  EXPECT_EQ(runs_of("slow.ovpn").size(), 1u);
  // Stopping slow ran its disconnect script; nothing else did.
  EXPECT_TRUE(file_exists(join(world_.config(), "slow.down")));
  EXPECT_FALSE(file_exists(join(world_.config(), "up.down")));
  EXPECT_FALSE(file_exists(join(world_.config(), "waiting.down")));
  release.set();
  ASSERT_TRUE(wait_until([&] { return runs_of("slow.ovpn").size() == 2; }, kConnTimeoutMs))
      << describe_runs(world_.peer_runs());
  EXPECT_TRUE(wait_until([&] { return view_lines(slow_window).size() == 5 && status_text(slow_window) == kConnected; },
                         kConnTimeoutMs))
      << view_text(slow_window);
  EXPECT_EQ(view_lines(slow_window),
            (std::vector<std::string>{"slow first", kConnectedLine, kExitingLine, "slow again", kConnectedLine}));
  EXPECT_EQ(status_window("slow"), slow_window);
  EXPECT_EQ(runs_of("waiting.ovpn").size(), 1u);
  EXPECT_EQ(status_text(waiting_window), kConnecting);
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

TEST_F(PowerTest, WithDisconnectOnSuspendZeroASuspendDoesNothing) {
  ASSERT_TRUE(set_setting("disconnect_on_suspend", "0"));
  HWND window = nullptr;
  connect_office(&window);
  if (HasFatalFailure()) return;
  power(kSuspend);
  EXPECT_FALSE(event_is_set(exit_event_name(0)));
  power(kResume);
  ASSERT_TRUE(main_thread_idle());
  EXPECT_EQ(status_text(window), kConnected);
  EXPECT_FALSE(event_is_set(exit_event_name(0)));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(runs()[0].event_signalled);
}

struct ExitCase {
  const char* name;
  const char* after_event;  // what the run does once its exit event is set
  bool waits_out;           // the program gives up waiting for it
};

const ExitCase kExitCases[] = {
    {"OpenvpnEnds", "exit 0", false},
    {"OpenvpnHangs", "hang", true},
};

class PowerExitTest : public PowerTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(PowerExitTest, ExitAsksOnceThenStopsEveryConnectionWaitingAtMostFiveSeconds) {
  const ExitCase& c = GetParam();
  for (const char* name : {"home", "office"}) ASSERT_TRUE(world_.add_config(std::string(name) + ".ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\n" + c.after_event + "\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT + 0);
  command(IDM_CONNECT + 1);
  HWND home = wait_status_window("home"), office = wait_status_window("office");
  ASSERT_TRUE(home && office) << describe_boxes();
  ASSERT_TRUE(wait_status_text(home, kConnected));
  ASSERT_TRUE(wait_status_text(office, kConnected));

  for (int answer_id : {IDNO, IDYES}) {
    command(IDM_EXIT);
    std::optional<MessageBoxInfo> box = wait_box(kExitCaption);
    ASSERT_TRUE(box.has_value()) << describe_boxes();
    EXPECT_EQ(box->text, kAskExitConnections);
    EXPECT_EQ(box->icon, BoxIcon::NONE);
    EXPECT_EQ(box->buttons, (std::vector<int>{IDYES, IDNO}));
    if (answer_id == IDNO) {
      answer(*box, IDNO);
      ASSERT_TRUE(main_thread_idle());
      EXPECT_TRUE(q_->running());
      EXPECT_EQ(status_text(office), kConnected);
      EXPECT_FALSE(event_is_set(exit_event_name(0)));
      continue;
    }
    EXPECT_EQ(boxes(kExitCaption).size(), 1u) << "asked once for both connections";
    const DWORD start = GetTickCount();
    press(box->hwnd, IDYES);
    std::optional<DWORD> code = q_->wait_exit();
    const DWORD took = GetTickCount() - start;
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, 0u);
    std::vector<PeerRun> r = runs();
    ASSERT_EQ(r.size(), 2u);
    for (const PeerRun& run : r) {
      EXPECT_TRUE(run.event_signalled) << run.config;
      // The program ended after its connections, or gave up on them.
      EXPECT_EQ(run.exited, !c.waits_out) << run.config;
    }
    if (c.waits_out) {
      EXPECT_GE(took, 4500u) << "the program did not wait for its connections";
      EXPECT_LE(took, 8000u) << "the wait is bounded";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Power, PowerExitTest, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(PowerTest, ExitWithASuspendedConnectionWaitsTheFullFiveSeconds) {
  HWND window = nullptr;
  connect_office(&window);
  if (HasFatalFailure()) return;
  power(kSuspend);
  ASSERT_TRUE(wait_status_text(window, kSuspended)) << status_text(window);
  // A suspended entry has no process to stop, and it never becomes
  // DISCONNECTED: the program waits its whole bound.
  DWORD took = 0;
  std::optional<DWORD> code = exit_confirmed(&took);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  EXPECT_GE(took, 4500u);
  EXPECT_LE(took, 8000u);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(PowerTest, StartUpConnectsTheNamedConfigurationsInTableOrder) {
  for (const char* name : {"alpha", "bravo", "charlie"}) ASSERT_TRUE(world_.add_config(std::string(name) + ".ovpn"));
  ASSERT_TRUE(world_.add_config("delta.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\nexit 0\n"));
  // Named in another order than the table's, one of them in other case.
  ASSERT_NE(launch("--connect charlie.ovpn --connect ALPHA.ovpn --connect bravo.ovpn"), nullptr);
  ASSERT_TRUE(wait_runs(3)) << describe_runs(world_.peer_runs());
  std::vector<std::string> table;
  for (const std::string& name : table_order())
    if (name != "delta") table.push_back(name + ".ovpn");
  ASSERT_EQ(table.size(), 3u);
  std::vector<std::string> started;
  for (const PeerRun& run : runs()) started.push_back(run.config);
  EXPECT_EQ(started, table);
  for (const char* name : {"alpha", "bravo", "charlie"}) EXPECT_NE(wait_status_window(name), nullptr) << name;
  ASSERT_TRUE(main_thread_idle());
  EXPECT_EQ(runs().size(), 3u) << "delta was not named";
}

TEST_F(PowerTest, TheAutomaticResumeStartsSuspendedConnectionsOnce) {
  HWND window = nullptr;
  connect_office(&window);
  if (HasFatalFailure()) return;
  // A resume without a suspend before it starts nothing.
  power(kAutomaticResume);
  power(kSuspend);
  ASSERT_TRUE(wait_status_text(window, kSuspended)) << status_text(window);
  // Every wake sends the automatic resume; the one after user input may
  // follow it.
  power(kAutomaticResume);
  ASSERT_TRUE(wait_runs(2)) << describe_runs(world_.peer_runs());
  EXPECT_TRUE(wait_status_text(window, kConnected)) << status_text(window);
  power(kResume);
  EXPECT_FALSE(wait_runs(3, 2000)) << describe_runs(world_.peer_runs());
  EXPECT_EQ(status_text(window), kConnected);
}

// How the session can end: what the program must do with a connection up
// whose disconnect script takes longer than Windows waits.
class SessionEndTest : public PowerTest {
 protected:
  void connect_with_holding_script() {
    ASSERT_TRUE(world_.add_config("office.ovpn"));
    ASSERT_TRUE(world_.add_config("office_down.bat",
                                  holding_script(world_, "down", running_.name(), go_.name(), "down_marker.txt")));
    ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                      "\nwait_event\nprint " + kExitingLine + "\nexit 0\n"));
    ASSERT_NE(launch(), nullptr);
    window_ = connect_and_wait("office");
    ASSERT_NE(window_, nullptr);
  }
  DWORD send(UINT message, WPARAM wparam, LPARAM lparam, DWORD_PTR* result) {
    const DWORD start = GetTickCount();
    EXPECT_TRUE(SendMessageTimeoutA(main_, message, wparam, lparam, SMTO_NORMAL, 20000, result));
    return GetTickCount() - start;
  }
  bool icon_removed() const {
    for (const std::string& call : tray_calls())
      if (call.compare(0, 6, "msg=2 ") == 0) return true;
    return false;
  }
  Signal running_{signal_name("down_running")};
  Signal go_{signal_name("down_go")};
  HWND window_ = nullptr;
};

TEST_F(SessionEndTest, OpenVpnIsToldFirstAndTheScriptsAreBounded) {
  connect_with_holding_script();
  DWORD_PTR result = 0;
  send(WM_QUERYENDSESSION, 0, 0, &result);
  EXPECT_EQ(result, 1u);
  const DWORD took = send(WM_ENDSESSION, TRUE, 0, &result);
  // OpenVPN had its exit event before the disconnect script was let go,
  // and the handler did not wait the script's ten seconds.
  EXPECT_TRUE(running_.is_set()) << "the disconnect script did not run";
  EXPECT_TRUE(runs()[0].event_signalled);
  EXPECT_LE(took, 6000u);
  EXPECT_TRUE(icon_removed());
  EXPECT_TRUE(q_->running());
  go_.set();
}

TEST_F(SessionEndTest, AProgramClosingItGetsTheOrdinaryExit) {
  connect_with_holding_script();
  go_.set();  // the script ends at once
  DWORD_PTR result = 0;
  send(WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, &result);
  EXPECT_EQ(result, 1u);
  PostMessageA(main_, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  std::optional<DWORD> code = q_->wait_exit();
  ASSERT_TRUE(code.has_value()) << "the program did not end; boxes: " << describe_boxes();
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(file_exists(join(world_.config(), "down_marker.txt")));
  EXPECT_TRUE(runs()[0].event_signalled);
}

}  // namespace
}  // namespace e2e
