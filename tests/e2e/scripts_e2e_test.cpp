// The per-configuration batch files, run for real by the system's command
// interpreter: <config_name>_pre.bat, _up.bat and _down.bat beside the
// configuration file. Each script runs qm_recorder.exe, which records the
// script's %0 and %CD% (its arguments), its working folder and whether it
// has a console window, and which can hold the script until the test lets
// it go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "prompt_helpers.h"
#include "quillmoor_test.h"

namespace e2e {
namespace {

const char kConnected[] = "Current State: Connected";
const char kRunningConnectScript[] = "Current State: Running Connect Script";        // 1244
const char kRunningDisconnectScript[] = "Current State: Running Disconnect Script";  // 1245
const char kScriptNotStarted[] = "Error running Connect Script: %s";                 // 1246
const char kScriptFailed[] = "Connect Script failed. (exitcode=%ld)";                // 1248
const char kScriptTimedOut[] = "Connect Script failed. TimeOut after %d sec.";       // 1249

// Connects at once and waits for the exit event.
std::string connected_scenario() {
  return std::string("[connect]\nprint Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14 starting\nprint ") + kMarkerLine +
         "\nwait_event\nexit 0\n";
}

class ScriptTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    if (!HasFatalFailure()) install_recorder();
  }

  // Puts qm_recorder.exe into the world, where the scripts run it.
  void install_recorder() {
    tool_ = join(join(world_.root(), "tools"), "qm_recorder.exe");
    copy_recorder(tool_);
    record_ = join(world_.root(), "recorder.txt");
  }

  // A new world, for a second run of the program with other settings.
  void renew_world() {
    release_holds();
    world_.destroy();
    std::string error;
    ASSERT_TRUE(world_.create(&error)) << error;
    install_recorder();
  }

  void release_holds() {
    for (auto& h : holds_) h->release();
    wait_until(
        [&] {
          for (const RecorderRun& r : read_recorder_runs(record_))
            if (!r.exited) return false;
          return true;
        },
        10000);
  }

  void TearDown() override {
    // Let every held script go and wait for the recorders to end, so that
    // nothing of this test keeps running.
    release_holds();
    holds_.clear();
    QuillmoorTest::TearDown();
  }

  // A hold event of this test, named after the process so that runs do not
  // meet.
  HoldEvent& hold(const std::string& tag) {
    holds_.push_back(std::make_unique<HoldEvent>("qm_script_hold_" + std::to_string(GetCurrentProcessId()) + "_" +
                                                 std::to_string(holds_.size()) + "_" + tag));
    return *holds_.back();
  }

  // A batch file below the configuration folder that runs the recorder
  // with the tag, its own %0 and %CD%, and ends with the exit code.
  void add_script(const std::string& relative_path, const std::string& tag, const HoldEvent* held = nullptr,
                  int exit_code = 0) {
    std::string options = held ? " --hold " + held->name() : "";
    std::string text =
        "@\"" + tool_ + "\"" + options + " " + tag + " %0 \"%CD%\"\r\n@exit " + std::to_string(exit_code) + "\r\n";
    ASSERT_TRUE(write_file(join(world_.config(), relative_path), text)) << relative_path;
  }

  std::vector<RecorderRun> recorded() { return read_recorder_runs(record_); }

  // Waits for the recorder run with the tag.
  std::optional<RecorderRun> wait_recorded(const std::string& tag, DWORD timeout_ms = kPromptTimeoutMs) {
    std::optional<RecorderRun> found;
    wait_until(
        [&] {
          std::vector<RecorderRun> runs = recorded();
          const RecorderRun* r = recorder_run(runs, tag);
          if (r) found = *r;
          return r != nullptr;
        },
        timeout_ms);
    return found;
  }

  std::optional<PeerRun> peer_run(const std::string& config_file) {
    std::vector<PeerRun> runs = world_.peer_runs();
    const PeerRun* r = run_for(runs, config_file);
    return r ? std::optional<PeerRun>(*r) : std::nullopt;
  }

  std::vector<HWND> program_boxes() { return find_message_boxes(q_->pid(), text::kCaption); }

  // A script's record: started in the folder, with its own path as %0 and
  // that folder as %CD%.
  static void expect_ran_in(const RecorderRun& r, const std::string& folder, const std::string& script_name) {
    EXPECT_TRUE(equal_paths(r.cwd, folder)) << r.cwd;
    ASSERT_GE(r.argv.size(), 3u) << r.cmdline;
    EXPECT_TRUE(equal_paths(r.argv[r.argv.size() - 2], join(folder, script_name)))
        << "%0: " << r.argv[r.argv.size() - 2];
    EXPECT_TRUE(equal_paths(r.argv.back(), folder)) << "%CD%: " << r.argv.back();
  }

  std::string tool_;
  std::vector<std::unique_ptr<HoldEvent>> holds_;
};

TEST_F(ScriptTest, PreUpAndDownRunInTheirOrderEachFromItsOwnConfigFolder) {
  const std::string sub = "lab configs";
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config(sub + "\\home.ovpn"));
  HoldEvent& pre = hold("pre");
  HoldEvent& up = hold("up");
  HoldEvent& down = hold("down");
  add_script("office_pre.bat", "office_pre", &pre);
  add_script("office_up.bat", "office_up", &up);
  add_script("office_down.bat", "office_down", &down);
  add_script(sub + "\\home_pre.bat", "home_pre");
  add_script(sub + "\\home_up.bat", "home_up");
  add_script(sub + "\\home_down.bat", "home_down");
  // The configuration folder's scripts of the same name are not the
  // sub-folder configuration's.
  add_script("home_pre.bat", "wrong_pre");
  add_script("home_up.bat", "wrong_up");
  add_script("home_down.bat", "wrong_down");
  ASSERT_TRUE(world_.write_scenario(connected_scenario()));
  ASSERT_TRUE(run_program());
  const DWORD pid = q_->pid();

  // The pre-connect script runs before OpenVPN is started.
  command(300, "office.ovpn");
  std::optional<RecorderRun> r = wait_recorded("office_pre");
  ASSERT_TRUE(r.has_value()) << "no pre-connect script";
  expect_ran_in(*r, world_.config(), "office_pre.bat");
  EXPECT_FALSE(peer_run("office.ovpn").has_value()) << "OpenVPN started before the pre-connect script ended";
  pre.release();
  ASSERT_TRUE(wait_until([&] { return peer_run("office.ovpn").has_value(); }, kPromptTimeoutMs));

  // The connect script runs once the connected marker has been logged and
  // before the connection counts as connected.
  r = wait_recorded("office_up");
  ASSERT_TRUE(r.has_value()) << "no connect script";
  expect_ran_in(*r, world_.config(), "office_up.bat");
  EXPECT_EQ(status_line(pid, "office"), kRunningConnectScript);
  std::string log;
  read_file(join(world_.log(), "office.log"), &log);
  EXPECT_NE(log.find(kMarkerLine), std::string::npos) << log;
  up.release();
  EXPECT_TRUE(wait_status_line(pid, "office", kConnected)) << status_line(pid, "office");

  // The disconnect script runs before OpenVPN is told to stop.
  command(400, "office.ovpn");
  r = wait_recorded("office_down");
  ASSERT_TRUE(r.has_value()) << "no disconnect script";
  expect_ran_in(*r, world_.config(), "office_down.bat");
  EXPECT_EQ(status_line(pid, "office"), kRunningDisconnectScript);
  EXPECT_FALSE(peer_run("office.ovpn")->event_signalled) << "the exit event came before the disconnect script ended";
  down.release();
  EXPECT_TRUE(wait_until([&] { return peer_run("office.ovpn")->exited; }, kPromptTimeoutMs));
  EXPECT_TRUE(peer_run("office.ovpn")->event_signalled);

  // A configuration of a sub-folder (with a blank in its name) runs the
  // scripts of that folder, in that folder.
  const std::string sub_folder = join(world_.config(), sub);
  command(300, "home.ovpn");
  EXPECT_TRUE(wait_status_line(pid, "home", kConnected)) << status_line(pid, "home");
  command(400, "home.ovpn");
  ASSERT_TRUE(wait_until([&] { return peer_run("home.ovpn") && peer_run("home.ovpn")->exited; }, kPromptTimeoutMs));
  for (const char* kind : {"pre", "up", "down"}) {
    SCOPED_TRACE(kind);
    std::optional<RecorderRun> home = wait_recorded(std::string("home_") + kind);
    ASSERT_TRUE(home.has_value());
    expect_ran_in(*home, sub_folder, std::string("home_") + kind + ".bat");
  }
  for (const RecorderRun& run : recorded()) EXPECT_NE(run.tag().substr(0, 6), "wrong_") << run.cmdline;
  EXPECT_TRUE(program_boxes().empty());
}

// show_script_window "1" gives each script a console window of its own;
// "0" runs it without any window.
TEST_F(ScriptTest, AScriptHasAConsoleWindowOnlyWithShowScriptWindow1) {
  for (const char* show : {"1", "0"}) {
    SCOPED_TRACE(std::string("show_script_window ") + show);
    renew_world();
    ASSERT_TRUE(world_.add_config("office.ovpn"));
    ASSERT_TRUE(world_.write_scenario(connected_scenario()));
    add_script("office_pre.bat", "pre");
    ASSERT_TRUE(run_program(std::string("--show_script_window ") + show + " --connect office.ovpn"));
    std::optional<RecorderRun> r = wait_recorded("pre");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->console && r->visible, *show == '1') << "console " << r->console << " visible " << r->visible;
    EXPECT_TRUE(wait_status_line(q_->pid(), "office", kConnected)) << status_line(q_->pid(), "office");
  }
}

// A script that never ends keeps the caller for about T + 1 seconds, then
// the launch or the stop goes on, and the script is left running.
TEST_F(ScriptTest, AHangingPreconnectOrDisconnectScriptDelaysItsStepByItsTimeoutPlusOneSecond) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  HoldEvent& pre = hold("pre");
  HoldEvent& down = hold("down");
  add_script("office_pre.bat", "pre", &pre);
  add_script("office_down.bat", "down", &down);
  ASSERT_TRUE(world_.write_scenario(connected_scenario()));
  ASSERT_TRUE(run_program("--preconnectscript_timeout 2 --disconnectscript_timeout 2"));
  const DWORD pid = q_->pid();
  // The two-second time-out gives three checks, one second apart: about
  // three seconds. The bounds are loose; they tell "about T + 1" from "not
  // at all" and from "until the script ends".
  const DWORD kAtLeastMs = 2000, kAtMostMs = 10000;

  command(300, "office.ovpn");
  std::optional<RecorderRun> r = wait_recorded("pre");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(wait_until([&] { return peer_run("office.ovpn").has_value(); }, 20000));
  DWORD launch_delay = GetTickCount() - r->tick;
  EXPECT_GE(launch_delay, kAtLeastMs);
  EXPECT_LE(launch_delay, kAtMostMs);
  EXPECT_FALSE(recorder_run(recorded(), "pre")->exited) << "the pre-connect script was ended";
  EXPECT_TRUE(wait_status_line(pid, "office", kConnected)) << status_line(pid, "office");
  command(400, "office.ovpn");
  r = wait_recorded("down");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(wait_until([&] { return peer_run("office.ovpn")->event_signalled; }, 20000));
  DWORD stop_delay = GetTickCount() - r->tick;
  EXPECT_GE(stop_delay, kAtLeastMs);
  EXPECT_LE(stop_delay, kAtMostMs);
  EXPECT_FALSE(recorder_run(recorded(), "down")->exited) << "the disconnect script was ended";
  // The pre-connect script still runs: it holds nothing of OpenVPN's, so
  // the end of OpenVPN's output ends the connection all the same.
  EXPECT_TRUE(wait_until([&] { return find_status_window(pid, "office") == nullptr; }, kPromptTimeoutMs));
  EXPECT_FALSE(recorder_run(recorded(), "pre")->exited);
  EXPECT_TRUE(program_boxes().empty()) << "the pre-connect and disconnect scripts report nothing";
}

// The connect script's failures are reported; the connection comes up
// after the message all the same.
struct ConnectScriptCase {
  const char* config;   // without the extension
  std::string message;  // empty: none
};

TEST_F(ScriptTest, TheConnectScriptsFailuresAreReportedAndTheConnectionComesUpAnyway) {
  // A name of 93 characters leaves room for "_up.ba" only: the script name
  // is cut at 99 characters. The cut name is a folder here, found but not
  // startable; the uncut "_up.bat" beside it must not run.
  const std::string long_name = "n" + std::string(92, 'x');
  const std::string cut_script = long_name + "_up.ba";
  const std::vector<ConnectScriptCase> cases = {
      {"ends0", ""},
      {"ends1", format_message(kScriptFailed, 1L)},
      {"hangs", format_message(kScriptTimedOut, 2)},
      {"folder", format_message(kScriptNotStarted, join(world_.config(), "folder_up.bat").c_str())},
      {long_name.c_str(), format_message(kScriptNotStarted, join(world_.config(), cut_script).c_str())},
  };
  HoldEvent& held = hold("hangs");
  for (const ConnectScriptCase& c : cases) ASSERT_TRUE(world_.add_config(std::string(c.config) + ".ovpn"));
  add_script("ends0_up.bat", "ends0");
  add_script("ends1_up.bat", "ends1", nullptr, 1);
  add_script("hangs_up.bat", "hangs", &held);
  // A folder of the script's name is found but cannot be started.
  ASSERT_TRUE(make_dirs(join(world_.config(), "folder_up.bat")));
  add_script(long_name + "_up.bat", "uncut");
  ASSERT_TRUE(make_dirs(join(world_.config(), cut_script)));
  ASSERT_TRUE(world_.write_scenario(connected_scenario()));
  ASSERT_TRUE(run_program("--connectscript_timeout 2"));
  const DWORD pid = q_->pid();

  for (const ConnectScriptCase& c : cases) {
    SCOPED_TRACE(c.config);
    command(300, std::string(c.config) + ".ovpn");
    if (!c.message.empty()) {
      std::optional<MessageBoxInfo> box = q_->wait_message_box(text::kCaption, 20000);
      ASSERT_TRUE(box.has_value()) << "no message; status: " << status_line(pid, c.config);
      EXPECT_EQ(box->text, c.message);
      EXPECT_EQ(box->icon, BoxIcon::WARNING);
      // The message is shown before the connection counts as connected.
      EXPECT_EQ(status_line(pid, c.config), kRunningConnectScript);
      press(box->hwnd, IDOK);
      EXPECT_TRUE(wait_until([&] { return !IsWindow(box->hwnd); }, 5000));
    }
    EXPECT_TRUE(wait_status_line(pid, c.config, kConnected, 20000)) << status_line(pid, c.config);
    EXPECT_TRUE(program_boxes().empty());
  }
  std::vector<RecorderRun> runs = recorded();
  EXPECT_EQ(recorder_run(runs, "uncut"), nullptr) << "the script name was not cut at 99 characters";
  ASSERT_NE(recorder_run(runs, "hangs"), nullptr);
  EXPECT_FALSE(recorder_run(runs, "hangs")->exited) << "the timed-out connect script was ended";
}

// With connectscript_timeout 0 the connect script is started and not waited
// for: the connection is up while the script still runs, and its exit code
// is never looked at.
TEST_F(ScriptTest, WithConnectscriptTimeout0TheConnectionIsUpWhileTheScriptStillRuns) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  HoldEvent& held = hold("up");
  add_script("office_up.bat", "up", &held, 1);
  ASSERT_TRUE(world_.write_scenario(connected_scenario()));
  ASSERT_TRUE(run_program("--connectscript_timeout 0 --connect office.ovpn"));
  const DWORD pid = q_->pid();
  ASSERT_TRUE(wait_recorded("up").has_value());
  EXPECT_TRUE(wait_status_line(pid, "office", kConnected)) << status_line(pid, "office");
  EXPECT_FALSE(recorder_run(recorded(), "up")->exited);
  held.release();
  ASSERT_TRUE(wait_until([&] { return recorder_run(recorded(), "up")->exited; }, kPromptTimeoutMs));
  // Its exit code 1 is reported by nobody.
  EXPECT_TRUE(program_boxes().empty());
}

// On 64-bit Windows a script must run as from the user's own command
// prompt: in the native (64-bit) command interpreter, which sees the real
// System32, the 64-bit registry view and "C:\\Program Files", not what the
// 32-bit interpreter of a 32-bit program would see. On 32-bit Windows there
// is only the one of each.
TEST_F(ScriptTest, AScriptSeesTheSystemAsTheUsersOwnCommandPromptDoes) {
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  // A file in the native System32, which only a native interpreter finds
  // as %WINDIR%\\System32; this test program is 32-bit, so it names that
  // folder Sysnative under WOW64.
  const std::string marker = "qm-native-" + std::to_string(GetCurrentProcessId()) + ".txt";
  const std::string native_system32 = join(windows_directory(), wow64 ? "Sysnative" : "System32");
  ASSERT_TRUE(write_file(join(native_system32, marker), "native\r\n")) << native_system32;
  struct RemoveMarker {
    std::string path;
    ~RemoveMarker() { DeleteFileA(path.c_str()); }
  } remove_marker{join(native_system32, marker)};

  ASSERT_TRUE(world_.add_config("office.ovpn"));
  const std::string text =
      "@set QM_SYS=redirected\r\n"
      "@if exist \"%WINDIR%\\System32\\" + marker + "\" set QM_SYS=native\r\n"
      "@set QM_KEY=missing\r\n"
      "@reg query \"HKLM\\Software\\OpenVPN\" /ve >nul 2>&1\r\n"
      "@if not errorlevel 1 set QM_KEY=found\r\n"
      "@\"" + tool_ + "\" where %PROCESSOR_ARCHITECTURE% \"%ProgramFiles%\" %QM_SYS% %QM_KEY%\r\n";
  ASSERT_TRUE(write_file(join(world_.config(), "office_pre.bat"), text));
  ASSERT_TRUE(world_.write_scenario(connected_scenario()));
  ASSERT_TRUE(run_program("--connect office.ovpn"));

  std::optional<RecorderRun> r = wait_recorded("where");
  ASSERT_TRUE(r.has_value()) << "the script did not run";
  const std::vector<std::string> expected = {
      wow64 ? "AMD64" : "x86",  // the interpreter's own architecture
      join(parent_folder(windows_directory()), "Program Files"),
      "native",  // %WINDIR%\\System32 is the real one
      "found",   // reg.exe reads the view OpenVPN's installer wrote
  };
  ASSERT_EQ(r->argv.size(), 2 + expected.size()) << r->cmdline;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(equal_paths(r->argv[2 + i], expected[i])) << "expected " << expected[i] << " in " << r->cmdline;
  EXPECT_TRUE(wait_status_line(q_->pid(), "office", kConnected)) << status_line(q_->pid(), "office");
  EXPECT_TRUE(program_boxes().empty());
}

}  // namespace
}  // namespace e2e
