// One owner per connection attempt: a second start while a launch is under
// way, stops that cross the monitor's moves, an ended attempt beside a newer
// one, nothing started once the program is exiting, and each OpenVPN
// holding only its own pipes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connection_helpers.h"

namespace e2e {
namespace {

using namespace conn_text;

const UINT WM_TRAY_NOTIFY = WM_APP + 1;
constexpr char kConnectedMenu[] = "Connect:300(grayed) | Disconnect:400 | Show Status:500 ";
constexpr char kConnectFailedOffice[] = "Connecting to office has failed.";
// A configuration whose "log" line makes every launch ask 1250 first.
constexpr char kLoggingConfig[] = "client\nlog office.log\nremote 192.0.2.1\n";

class AttemptTest : public ConnectionWorld {
 protected:
  // The runs of one configuration.
  std::vector<PeerRun> runs_of(const std::string& config) const {
    std::vector<PeerRun> found;
    for (const PeerRun& run : runs())
      if (run.config == config) found.push_back(run);
    return found;
  }
  // A box with this text, waited for.
  std::optional<MessageBoxInfo> wait_box_saying(const std::string& text, DWORD timeout_ms = kConnTimeoutMs) const {
    std::optional<MessageBoxInfo> box;
    wait_until(
        [&] {
          for (const MessageBoxInfo& b : boxes(nullptr))
            if (b.text == text) box = b;
          return box.has_value();
        },
        timeout_ms);
    return box;
  }
  // Connects "office", whose "log" line makes the launch ask 1250 first:
  // the question is a message box inside the launch, with its own message
  // loop. The question is left up.
  void connect_asking(std::optional<MessageBoxInfo>* box) {
    ASSERT_TRUE(world_.add_config("office.ovpn", kLoggingConfig));
    ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                      "\nwait_event\nexit 0\n"));
    ASSERT_NE(launch(), nullptr);
    command(IDM_CONNECT);
    *box = wait_box_saying(kAskLogOption);
    ASSERT_TRUE(box->has_value()) << describe_boxes();
  }
  // "office" connected, with a disconnect script that writes a line into
  // down-runs.txt at each run, sets `running` and holds until `go`, then
  // writes down-marker.txt; its OpenVPN stays up until its exit event.
  // The status window, or null (and a failure).
  HWND connect_with_held_down_script(const Signal& running, const Signal& go) {
    EXPECT_TRUE(world_.add_config("office.ovpn"));
    EXPECT_TRUE(world_.add_config(
        "office_down.bat", "@echo run>>down-runs.txt\r\n" +
                               holding_script(world_, "down", running.name(), go.name(), "down-marker.txt")));
    EXPECT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                      "\nwait_event\nprint " + kExitingLine + "\nexit 0\n"));
    if (launch() == nullptr) return nullptr;
    return connect_and_wait("office");
  }
  bool connected_balloon_shown(const std::string& name) const {
    for (const std::string& b : balloons())
      if (b.find(name + " is now connected.") != std::string::npos) return true;
    return false;
  }
};

TEST_F(AttemptTest, ASecondStartWhileTheLaunchAsksStartsNothing) {
  std::optional<MessageBoxInfo> box;
  connect_asking(&box);
  if (HasFatalFailure()) return;
  // While the question is up, the entry must not look idle: a second
  // Connect and a double-click on the icon are handled by the question's
  // message loop.
  command(IDM_CONNECT);
  PostMessageA(main_, WM_TRAY_NOTIFY, 0, WM_LBUTTONDBLCLK);
  // The question does not come again behind the first.
  EXPECT_FALSE(wait_until([&] { return boxes(nullptr).size() > 1; }, 1500)) << describe_boxes();
  answer(*box, IDYES);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(window, kConnected));
  ASSERT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
  EXPECT_EQ(runs().size(), 1u) << describe_runs(world_.peer_runs());
}

TEST_F(AttemptTest, TheEndOfTheSessionDuringALaunchKeepsOpenVpnFromStarting) {
  std::optional<MessageBoxInfo> box;
  connect_asking(&box);
  if (HasFatalFailure()) return;
  // The session ends while the question is up: everything is stopped, and
  // the launch that the question held up must not go on.
  DWORD_PTR result = 0;
  ASSERT_TRUE(SendMessageTimeoutA(main_, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 20000, &result));
  if (IsWindow(box->hwnd)) answer(*box, IDYES);
  ASSERT_TRUE(wait_until([&] { return !event_exists(exit_event_name(0)); }, kConnTimeoutMs));
  // A launch that went on anyway would be recorded at once by its peer.
  EXPECT_FALSE(wait_runs(1, 2000)) << describe_runs(world_.peer_runs());
  EXPECT_EQ(status_window("office"), nullptr);
}

TEST_F(AttemptTest, ADisconnectWhileTheConnectScriptRunsIsNotUndone) {
  Signal running(signal_name("up_running")), go(signal_name("up_go"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(
      world_.add_config("office_up.bat", holding_script(world_, "up", running.name(), go.name(), "up_marker.txt")));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\nprint " + kExitingLine + "\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(running.wait()) << "the connect script did not start";
  command(IDM_DISCONNECT);
  ASSERT_TRUE(wait_until([&] { return !runs().empty() && runs()[0].event_signalled; }, kConnTimeoutMs))
      << describe_runs(world_.peer_runs());
  go.set();
  // The connection ends silently, as a Disconnect does: never connected, no
  // balloon, no "terminated" message.
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs)) << status_text(window);
  ASSERT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
  EXPECT_FALSE(connected_balloon_shown("office"));
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300 | Disconnect:400(grayed)"), 0u);
}

TEST_F(AttemptTest, AnEndedAttemptLeavesTheNextOneAlone) {
  // The first run comes up and then drops by itself; the second stays.
  Signal drop(signal_name("drop"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nif_file office.first\n  print ") +
                                    kConnectedLine + "\n  wait_event\n  exit 0\nelse\n  touch office.first\n  print " +
                                    kConnectedLine + "\n  wait_signal " + drop.name() + "\n  exit 1\nend\n"));
  ASSERT_NE(launch(), nullptr);
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  drop.set();
  std::optional<MessageBoxInfo> terminated = wait_box_saying(format_text(kTerminated, "office"));
  ASSERT_TRUE(terminated.has_value()) << describe_boxes();
  // While the message is up, the user connects again.
  command(IDM_CONNECT);
  ASSERT_TRUE(wait_runs(2)) << describe_runs(world_.peer_runs());
  // The new attempt has a window of its own beside the one under the box.
  HWND second = nullptr;
  wait_until(
      [&] {
        for (HWND w : find_windows_of_class(q_->pid(), "#32770")) {
          char text[256] = "";
          GetWindowTextA(w, text, sizeof text);
          if (w != window && caption_for("office") == text) second = w;
        }
        return second != nullptr;
      },
      kConnTimeoutMs);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_status_text(second, kConnected)) << status_text(second);
  answer(*terminated, IDOK);
  // The old attempt's end must not close the new window nor mark the menu
  // disconnected.
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs)) << "the old window stays";
  EXPECT_FALSE(wait_until([&] { return !IsWindow(second); }, 2000)) << "the new attempt's window was closed";
  ASSERT_TRUE(main_thread_idle());
  EXPECT_EQ(status_text(second), kConnected);
  EXPECT_EQ(render_menu(probe_->open_menu()).find(kConnectedMenu), 0u) << render_menu(probe_->open_menu());
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
}

TEST_F(AttemptTest, AReconnectPendingAtExitStartsNoOpenVpn) {
  // OpenVPN takes its time to end after the exit event, and ends only once
  // Exit's wait has begun (the test lets it go at the main thread's first
  // sleep after the answer): the Reconnect's relaunch would come during
  // Exit's wait.
  Signal release(signal_name("release"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("office_down.bat", "@echo run>>down-runs.txt\r\n"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\nwait_signal " + release.name() + "\nprint " + kExitingLine +
                                    "\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  press(window, ID_RECONNECT);
  ASSERT_TRUE(wait_until([&] { return runs()[0].event_signalled; }, kConnTimeoutMs));
  command(IDM_EXIT);
  std::optional<MessageBoxInfo> ask = wait_box(kExitCaption);
  ASSERT_TRUE(ask.has_value()) << describe_boxes();
  EXPECT_EQ(ask->text, kAskExitConnections);
  const size_t calls_before = probe_->calls().size();
  press(ask->hwnd, IDYES);
  EXPECT_TRUE(wait_until(
      [&] {
        std::vector<std::string> calls = probe_->calls();
        for (size_t i = calls_before; i < calls.size(); ++i)
          if (calls[i].rfind("Sleep ", 0) == 0) return true;
        return false;
      },
      kConnTimeoutMs))
      << "Exit does not wait";
  release.set();
  ASSERT_TRUE(q_->wait_exit(kConnTimeoutMs).has_value()) << "the program did not end";
  EXPECT_EQ(runs().size(), 1u) << "OpenVPN was started again while the program exited\n"
                               << describe_runs(world_.peer_runs());
  // The Reconnect's stop ran the disconnect script; Exit, finding that stop
  // under way, did not run it again.
  std::string script_runs;
  read_file(join(world_.config(), "down-runs.txt"), &script_runs);
  EXPECT_EQ(script_runs, "run\r\n");
}

TEST_F(AttemptTest, ARefusedRetryLeavesTheNextConnectAllItsTries) {
  // Every run fails with a wrong passphrase; every launch asks 1250.
  ASSERT_TRUE(world_.add_config("office.ovpn", kLoggingConfig));
  ASSERT_TRUE(
      world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kBadDecryptLine + "\nexit 1\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  std::optional<MessageBoxInfo> box = wait_box_saying(kAskLogOption);
  ASSERT_TRUE(box.has_value()) << describe_boxes();
  answer(*box, IDYES);
  ASSERT_TRUE(wait_runs(1));
  // The retry asks again; No ends the attempt.
  box = wait_box_saying(kAskLogOption);
  ASSERT_TRUE(box.has_value()) << describe_boxes();
  answer(*box, IDNO);
  ASSERT_TRUE(wait_until([&] { return status_window("office") == nullptr; }, kConnTimeoutMs));
  ASSERT_TRUE(main_thread_idle());
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300 | Disconnect:400(grayed)"), 0u);

  // A new Connect has the full three tries.
  command(IDM_CONNECT);
  std::optional<MessageBoxInfo> failed;
  for (int n = 0; n < 5 && !failed; ++n) {
    std::optional<MessageBoxInfo> next;
    ASSERT_TRUE(wait_until(
        [&] {
          for (const MessageBoxInfo& b : boxes(nullptr))
            if (b.text == kAskLogOption || b.text == kConnectFailedOffice) next = b;
          return next.has_value();
        },
        kConnTimeoutMs))
        << describe_boxes();
    if (next->text == kConnectFailedOffice) {
      failed = next;
    } else {
      answer(*next, IDYES);
    }
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(runs().size(), 4u) << describe_runs(world_.peer_runs());
  answer(*failed, IDOK);
}

TEST_F(AttemptTest, EachOpenVpnHoldsOnlyItsOwnPipes) {
  // alpha's pre-connect script holds alpha's launch on the main thread
  // while beta's Reconnect relaunches beta on its monitor thread. If beta's
  // new OpenVPN inherited alpha's pipe ends, alpha would never see its
  // OpenVPN end.
  Signal running(signal_name("pre_running")), go(signal_name("pre_go"));
  ASSERT_TRUE(world_.add_config("alpha.ovpn"));
  ASSERT_TRUE(world_.add_config("beta.ovpn"));
  ASSERT_TRUE(world_.add_config("alpha_pre.bat",
                                holding_script(world_, "pre", running.name(), go.name(), "pre_marker.txt")));
  const std::string stays = std::string("timeout 30000\nprint ") + kConnectedLine + "\nwait_event\nprint " +
                            kExitingLine + "\nexit 0\n";
  ASSERT_TRUE(world_.write_scenario("[connect alpha.ovpn]\n" + stays + "[connect beta.ovpn]\n" + stays));
  ASSERT_NE(launch(), nullptr);
  const int alpha = table_index("alpha"), beta = table_index("beta");
  HWND beta_window = connect_and_wait("beta", beta);
  ASSERT_NE(beta_window, nullptr);

  command(IDM_CONNECT + alpha);
  ASSERT_TRUE(running.wait()) << "alpha's pre-connect script did not start";
  press(beta_window, ID_RECONNECT);
  ASSERT_TRUE(wait_until([&] { return runs_of("beta.ovpn").size() == 2; }, kConnTimeoutMs))
      << describe_runs(world_.peer_runs());
  go.set();
  HWND alpha_window = wait_status_window("alpha");
  ASSERT_NE(alpha_window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(alpha_window, kConnected));
  ASSERT_TRUE(wait_status_text(beta_window, kConnected));

  // alpha's OpenVPN ends on its Disconnect, and so does the attempt.
  command(IDM_DISCONNECT + alpha);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(alpha_window); }, kConnTimeoutMs))
      << "alpha still says: " << status_text(alpha_window);
  // beta's first OpenVPN has ended, and its Reconnect went on.
  EXPECT_EQ(status_text(beta_window), kConnected);
  ASSERT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
}

TEST_F(AttemptTest, AFailedLaunchsMessageHoldsUpNoOtherLaunch) {
  // alpha's folder goes away after the menu showed it: its launch fails at
  // the start of its OpenVPN, and the message stays up while beta's
  // Reconnect relaunches beta on beta's own thread.
  ASSERT_TRUE(world_.add_config("sub\\alpha.ovpn"));
  ASSERT_TRUE(world_.add_config("beta.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  const int alpha = table_index("alpha"), beta = table_index("beta");
  HWND beta_window = connect_and_wait("beta", beta);
  ASSERT_NE(beta_window, nullptr);
  ASSERT_TRUE(remove_tree(join(world_.config(), "sub")));

  command(IDM_CONNECT + alpha);
  std::optional<MessageBoxInfo> failed;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const MessageBoxInfo& b : boxes(nullptr)) {
          if (b.text.rfind("CreateProcess failed", 0) == 0) failed = b;
          if (b.text.rfind("Could not open config file", 0) == 0) answer(b, IDOK);
        }
        return failed.has_value();
      },
      kConnTimeoutMs))
      << describe_boxes();

  press(beta_window, ID_RECONNECT);
  EXPECT_TRUE(wait_until([&] { return runs_of("beta.ovpn").size() == 2; }, kConnTimeoutMs))
      << "beta's relaunch waits for alpha's message";
  EXPECT_TRUE(wait_status_text(beta_window, kConnected));
  answer(*failed, IDOK);
  ASSERT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
}

TEST_F(AttemptTest, AnOpenVpnHoldsNoOtherConnectionsLogFile) {
  // beta's OpenVPN starts while alpha's log file is open; once alpha has
  // ended, its log can be deleted although beta's OpenVPN still runs.
  ASSERT_TRUE(world_.add_config("alpha.ovpn"));
  ASSERT_TRUE(world_.add_config("beta.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  const int alpha = table_index("alpha"), beta = table_index("beta");
  HWND alpha_window = connect_and_wait("alpha", alpha);
  ASSERT_NE(alpha_window, nullptr);
  ASSERT_NE(connect_and_wait("beta", beta), nullptr);
  command(IDM_DISCONNECT + alpha);
  ASSERT_TRUE(wait_until([&] { return !IsWindow(alpha_window); }, kConnTimeoutMs));
  ASSERT_TRUE(wait_until([&] { return runs_of("alpha.ovpn").size() == 1 && runs_of("alpha.ovpn")[0].exited; },
                         kConnTimeoutMs));
  EXPECT_TRUE(DeleteFileA(log_file("alpha").c_str())) << "error " << GetLastError();
}

TEST_F(AttemptTest, TheTrayAnswersWhileADisconnectScriptRuns) {
  // The disconnect script holds until the test lets it go; meanwhile the
  // main window answers, its menu shows the connection disconnecting, and
  // OpenVPN is told to exit only once the script is over.
  Signal running(signal_name("down_running")), go(signal_name("down_go"));
  HWND window = connect_with_held_down_script(running, go);
  ASSERT_NE(window, nullptr);
  command(IDM_DISCONNECT);
  ASSERT_TRUE(running.wait()) << "the disconnect script did not start";
  EXPECT_TRUE(main_thread_idle(3000)) << "the main thread waits for the script";
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300(grayed) | Disconnect:400(grayed) | Show Status:500 "),
            0u)
      << render_menu(probe_->open_menu());
  EXPECT_TRUE(wait_status_text(window, "Current State: Running Disconnect Script")) << status_text(window);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, ID_DISCONNECT)));
  EXPECT_FALSE(runs()[0].event_signalled) << "OpenVPN was told to exit before the script ended";
  go.set();
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs)) << status_text(window);
  EXPECT_TRUE(runs()[0].event_signalled);
  ASSERT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
}

// The launch runs on the connection's own thread: while its pre-connect
// script holds, the tray answers and shows the connection connecting, and
// a Disconnect meanwhile means that no OpenVPN is started once the script
// is over.
TEST_F(AttemptTest, TheTrayAnswersWhileAPreConnectScriptRuns) {
  Signal running(signal_name("pre_running")), go(signal_name("pre_go"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(
      world_.add_config("office_pre.bat", holding_script(world_, "pre", running.name(), go.name(), "pre-marker.txt")));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kConnectedLine +
                                    "\nwait_event\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  ASSERT_TRUE(running.wait()) << "the pre-connect script did not start";
  EXPECT_TRUE(main_thread_idle(3000)) << "the main thread waits for the script";
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300(grayed) | Disconnect:400 | "), 0u)
      << render_menu(probe_->open_menu());
  command(IDM_DISCONNECT);
  EXPECT_TRUE(main_thread_idle(3000));
  go.set();
  ASSERT_TRUE(wait_until([&] { return file_exists(join(world_.config(), "pre-marker.txt")); }, kConnTimeoutMs));
  EXPECT_TRUE(wait_until(
      [&] { return render_menu(probe_->open_menu()).find("Connect:300 | Disconnect:400(grayed) | ") == 0; },
      kConnTimeoutMs))
      << render_menu(probe_->open_menu());
  EXPECT_FALSE(wait_runs(1, 1500)) << describe_runs(world_.peer_runs());
  EXPECT_EQ(wait_status_window("office", 500), nullptr);
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
}

// A second stop while the first one's disconnect script still runs: the
// script runs once, the connection ends once, and the window that runs the
// first stop's script is not waited on by the second.
enum class Stop { TRAY_DISCONNECT, WINDOW_DISCONNECT, WINDOW_RECONNECT, EXIT };

struct SecondStopCase {
  const char* name;
  Stop first, second;
};

class SecondStopTest : public AttemptTest, public ::testing::WithParamInterface<SecondStopCase> {
 protected:
  void stop(Stop how, HWND window) {
    switch (how) {
      case Stop::TRAY_DISCONNECT:
        command(IDM_DISCONNECT);
        break;
      case Stop::WINDOW_DISCONNECT:
        press(window, ID_DISCONNECT);
        break;
      case Stop::WINDOW_RECONNECT:
        press(window, ID_RECONNECT);
        break;
      case Stop::EXIT: {
        command(IDM_EXIT);
        std::optional<MessageBoxInfo> box = wait_box(kExitCaption);
        ASSERT_TRUE(box.has_value()) << describe_boxes();
        answer(*box, IDYES);
        break;
      }
    }
  }
  // The lines the disconnect script has written, one per run.
  std::string script_runs() const {
    std::string text;
    read_file(join(world_.config(), "down-runs.txt"), &text);
    return text;
  }
};

TEST_P(SecondStopTest, RunsTheDisconnectScriptOnce) {
  const SecondStopCase& k = GetParam();
  Signal running(signal_name("down_running")), go(signal_name("down_go"));
  HWND window = connect_with_held_down_script(running, go);
  ASSERT_NE(window, nullptr);

  stop(k.first, window);
  ASSERT_TRUE(running.wait()) << "the disconnect script did not start";
  stop(k.second, window);
  if (k.second != Stop::EXIT) {
    // The script runs on a worker; the main thread waits neither for it nor
    // for a status window.
    EXPECT_TRUE(main_thread_idle(3000)) << "the main thread waits";
  }
  go.set();
  if (k.second == Stop::EXIT) {
    EXPECT_TRUE(q_->wait_exit().has_value()) << "the program did not end";
  } else {
    EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs)) << status_text(window);
    ASSERT_TRUE(main_thread_idle());
  }
  EXPECT_TRUE(wait_until([&] { return file_exists(join(world_.config(), "down-marker.txt")); }, kConnTimeoutMs));
  EXPECT_EQ(script_runs(), "run\r\n");
  EXPECT_EQ(runs_of("office.ovpn").size(), 1u) << "a Reconnect during a stop starts nothing";
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
}

INSTANTIATE_TEST_SUITE_P(
    Attempt, SecondStopTest,
    ::testing::Values(SecondStopCase{"TrayThenWindowDisconnect", Stop::TRAY_DISCONNECT, Stop::WINDOW_DISCONNECT},
                      SecondStopCase{"TrayThenWindowReconnect", Stop::TRAY_DISCONNECT, Stop::WINDOW_RECONNECT},
                      SecondStopCase{"WindowThenTrayDisconnect", Stop::WINDOW_DISCONNECT, Stop::TRAY_DISCONNECT},
                      SecondStopCase{"WindowThenExit", Stop::WINDOW_DISCONNECT, Stop::EXIT}),
    [](const ::testing::TestParamInfo<SecondStopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
