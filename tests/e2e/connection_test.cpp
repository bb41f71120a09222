// Connections as the desktop sees them: how OpenVPN is launched (command
// line, exit event, folder, creation flags, refusals and their clean-up),
// and how its output drives the connection (status line, icons, balloons,
// failure messages, log file, log view, retries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "connection_helpers.h"

namespace e2e {
namespace {

using namespace conn_text;

// The steps of a connection run that comes up and stays up until its exit
// event, and a scenario of it alone.
const std::string kUpSteps =
    "timeout 30000\n"
    "print Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14\n"
    "print Thu Jan  1 10:00:03 2026 Initialization Sequence Completed\n"
    "wait_event\n"
    "print Thu Jan  1 10:00:09 2026 SIGTERM[hard,] received, process exiting\n"
    "exit 0\n";
// Strings at namespace scope are initialised in the order they are defined, so kUpSteps has to
// stay above this line. The steps are kept apart from the section header because the pre-connect
// script test puts a check_file step between the two.
const std::string kUpUntilEvent = "[connect]\n" + kUpSteps;

class ConnectionTest : public ConnectionWorld {};

// ---------------------------------------------------------------------------
// Launch: the command line of both generations.

struct CommandLineCase {
  // Also the suffix of the generated test name, so it may hold letters, digits and underscores,
  // and no two rows may share it.
  const char* name;
  const char* version_line;  // the first line of "openvpn --version"
  // May name a subfolder. The test passes the bare file name to --connect and expects the process
  // to run in the folder that holds the file.
  const char* config;        // below the configuration folder
  // Compared whole, so the trailing blank counts. The two older versions have no %s, because their
  // command line doesn't carry the event's name.
  const char* cmdline;       // %s: the exit event name
  const char* event;         // "" for quillmoor_exit_event_N
};

// The beta6 and beta5 rows hold the two sides of the version boundary: from 2.0_beta6 on, the exit
// event is named through --service, while 2.0_beta5 and 1.6.0 get a bare --config and the fixed
// event openvpn_exit. SubFolder shows that the command line names the file without its folder.
const CommandLineCase kCommandLineCases[] = {
    {"Current", "OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] built on Apr  2 2025", "office.ovpn",
     "openvpn --service %s 0 --config \"office.ovpn\" ", ""},
    {"Beta6IsCurrent", "OpenVPN 2.0_beta6 Win32-MinGW [SSL] [LZO] built on Jun  1 2004", "office.ovpn",
     "openvpn --service %s 0 --config \"office.ovpn\" ", ""},
    {"SubFolder", "OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] built on Apr  2 2025", "branch\\home.ovpn",
     "openvpn --service %s 0 --config \"home.ovpn\" ", ""},
    {"Old16", "OpenVPN 1.6.0 i686-pc-mingw32 [SSL] [LZO] built on May  5 2004", "office.ovpn",
     "openvpn --config \"office.ovpn\" ", "openvpn_exit"},
    {"OldBeta5", "OpenVPN 2.0_beta5 Win32-MinGW [SSL] [LZO] built on May 20 2004", "office.ovpn",
     "openvpn --config \"office.ovpn\" ", "openvpn_exit"},
};

class ConnectionCommandLineTest : public ConnectionWorld, public ::testing::WithParamInterface<CommandLineCase> {};

// Connects through the --connect option instead of a menu command, then compares what the peer
// recorded about its own process with the row. The index is read from the status window, because
// it decides which event name to expect.
TEST_P(ConnectionCommandLineTest, StartsOpenvpnHiddenInTheConfigFolderWithItsExitEvent) {
  const CommandLineCase& c = GetParam();
  // Two more configurations around it, so that its index is not always 0.
  ASSERT_TRUE(world_.add_config("alpha.ovpn"));
  ASSERT_TRUE(world_.add_config(c.config));
  ASSERT_TRUE(world_.add_config("zulu.ovpn"));
  // The version line stands ahead of the [connect] section; what it says decides which of the two
  // command lines the program builds.
  ASSERT_TRUE(world_.write_scenario(std::string("version ") + c.version_line + "\n" + kUpUntilEvent));
  const std::string file = file_name_of(c.config);
  // Cuts the five characters of ".ovpn": "branch\home.ovpn" gives the file "home.ovpn" and the
  // name "home". A config in the table must therefore end in that extension.
  const std::string name = file.substr(0, file.size() - 5);
  ASSERT_NE(launch("--connect " + file), nullptr);
  HWND status = wait_status_window(name);
  ASSERT_NE(status, nullptr) << describe_boxes();
  // The status window can be there before the peer has written its record. Without this wait,
  // runs()[0] below could index an empty vector.
  ASSERT_TRUE(wait_run_key(0, "section")) << describe_runs(world_.peer_runs());
  // Control 166 holds the entry's index in the table, the order of the menu.
  const int index = index_of(status);
  // Two independent sources of the index: the hidden control of the status window and the position
  // in the menu. index_of yields 0 for a control without text, so the neighbouring configurations
  // help to tell a real index from a missing one.
  EXPECT_EQ(index, table_index(name));
  // An empty event in the row stands for the numbered name, so index 1 gives
  // quillmoor_exit_event_1.
  const std::string event = *c.event ? c.event : exit_event_name(index);

  // Has to be a copy: runs() returns a temporary vector, and a reference to its element would
  // dangle. It also makes the checks below read one and the same snapshot.
  const PeerRun run = runs()[0];
  EXPECT_EQ(run.cmdline, format_text(c.cmdline, event));
  EXPECT_EQ(run.event_name, event);
  // The program made the event before the process, which only opened it.
  EXPECT_EQ(run.event_how, "opened");
  EXPECT_TRUE(equal_paths(run.exe, world_.openvpn_exe())) << run.exe;
  EXPECT_TRUE(equal_paths(run.cwd, parent_folder(join(world_.config(), c.config)))) << run.cwd;
  EXPECT_EQ(run.stdin_kind, "pipe");
  EXPECT_EQ(run.stdout_kind, "pipe");
  EXPECT_EQ(run.stderr_kind, "pipe");
  EXPECT_EQ(record_value(run, "console_window"), "0") << "CREATE_NO_WINDOW gives no console window";
  // Without --priority_string the process is expected to run at the normal class.
  EXPECT_EQ(record_value(run, "priority"), std::to_string(NORMAL_PRIORITY_CLASS));
  // The program itself is the parent, so no shell or helper process stands between it and OpenVPN.
  EXPECT_EQ(run.ppid, q_->pid());
  // The scenario is still in wait_event here, so the connection is up and its event must be open.
  EXPECT_TRUE(event_exists(event));
}

// The last argument takes the readable name of each row in place of googletest's running number,
// so that a failure names its case.
INSTANTIATE_TEST_SUITE_P(Connection, ConnectionCommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Launch: the priority class from priority_string.

struct PriorityCase {
  // Used twice: as the value of --priority_string and as the suffix of the test name.
  const char* name;
  DWORD priority_class;
};

// REALTIME_PRIORITY_CLASS is a class of Windows too, but the program refuses it; its row is in
// kRefusalCases.
const PriorityCase kPriorityCases[] = {
    {"IDLE_PRIORITY_CLASS", IDLE_PRIORITY_CLASS},     {"BELOW_NORMAL_PRIORITY_CLASS", BELOW_NORMAL_PRIORITY_CLASS},
    {"NORMAL_PRIORITY_CLASS", NORMAL_PRIORITY_CLASS}, {"ABOVE_NORMAL_PRIORITY_CLASS", ABOVE_NORMAL_PRIORITY_CLASS},
    {"HIGH_PRIORITY_CLASS", HIGH_PRIORITY_CLASS},
};

class ConnectionPriorityTest : public ConnectionWorld, public ::testing::WithParamInterface<PriorityCase> {};

// Looks at the priority from two sides: the flags in the recorded process call, and the class that
// the running peer reports about itself.
TEST_P(ConnectionPriorityTest, OpenvpnRunsAtTheNamedPriorityClass) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(kUpUntilEvent));
  ASSERT_NE(launch("--priority_string " + std::string(GetParam().name)), nullptr);
  // With a single configuration the entry has index 0, so the bare IDM_CONNECT is its command.
  command(IDM_CONNECT);
  ASSERT_TRUE(wait_run_key(0, "console_window")) << describe_runs(world_.peer_runs());
  const PeerRun run = runs()[0];
  EXPECT_EQ(record_value(run, "console_window"), "0");

  // What the program asked for: no window, the class, inherited handles
  // named in a list of their own, the standard handles only (the probe
  // records the call itself).
  std::vector<std::string> calls = process_calls();
  // One connection makes one recorded process call. The size is asserted because calls[0] is read
  // below.
  ASSERT_EQ(calls.size(), 1u);
  char expected[64];
  // For HIGH_PRIORITY_CLASS the flags are 0x80 | 0x8000000 | 0x80000, so the text is
  // "flags=0x8080080 inherit=1 startflags=0x100 ". The blank at the end keeps a longer number that
  // begins with the same digits from matching.
  std::snprintf(expected, sizeof expected, "flags=0x%lx inherit=1 startflags=0x%lx ",
                static_cast<unsigned long>(GetParam().priority_class | CREATE_NO_WINDOW |
                                           EXTENDED_STARTUPINFO_PRESENT),
                static_cast<unsigned long>(STARTF_USESTDHANDLES));
  // Position 0 means that the record begins with the expected text; what follows it is left open.
  EXPECT_EQ(calls[0].find(expected), 0u) << calls[0];

  // Wine ignores the priority class given to CreateProcess: the class the
  // process really has shows on Windows only.
  const std::string priority = record_value(run, "priority");
  // The check is skipped just when both hold: Wine is running and the peer reports the normal
  // class. A Wine that does apply the class is still held to it, and on Windows a process left at
  // normal fails the other rows.
  if (!(running_under_wine() && priority == std::to_string(NORMAL_PRIORITY_CLASS))) {
    EXPECT_EQ(priority, std::to_string(GetParam().priority_class));
  }
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionPriorityTest, ::testing::ValuesIn(kPriorityCases),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Launch: refusals and failures leave nothing behind.

struct RefusalCase {
  const char* name;
  // Options for the program's command line. The bad value is given at the start, yet the box is
  // expected when the connection is launched.
  const char* args;
  bool remove_openvpn;  // openvpn.exe is gone by the time of the launch
  const char* text;     // the box; %s: filled by the test where needed
  // Fills the single %s of the text. It is empty for CreateProcessFails, whose text has three
  // places that the test fills from the world's paths.
  const char* argument;
};

// The first two rows show that a priority name must match in case and that the realtime class is
// not accepted. The last row gets past the options and fails when the process is created, by which
// time more has to be undone.
const RefusalCase kRefusalCases[] = {
    {"LowerCasePriority", "--priority_string normal_priority_class", false, kUnknownPriority, "normal_priority_class"},
    {"RealtimePriority", "--priority_string REALTIME_PRIORITY_CLASS", false, kUnknownPriority,
     "REALTIME_PRIORITY_CLASS"},
    {"AppendFlag", "--append_string x", false, kAppendFlag, "x"},
    {"CreateProcessFails", "", true, kCreateProcessFailed, ""},
};

class ConnectionRefusalTest : public ConnectionWorld, public ::testing::WithParamInterface<RefusalCase> {};

// Each row provokes one box, answers it and then looks for leftovers: a grayed menu entry, a
// second box, a peer run, an open event or a status window.
TEST_P(ConnectionRefusalTest, ShowsItsBoxAndLeavesNoEventAndNoProcess) {
  const RefusalCase& c = GetParam();
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(kUpUntilEvent));
  ASSERT_NE(launch(c.args), nullptr);
  // The file is removed after launch, since the program asks openvpn.exe for its version first.
  // Windows doesn't delete an executable while a process runs from it, hence the repeated attempts
  // for up to five seconds.
  if (c.remove_openvpn) {
    // The version probe's run has ended: the file can go.
    ASSERT_TRUE(wait_until([&] { return DeleteFileA(world_.openvpn_exe().c_str()) != 0; }, 5000));
  }
  command(IDM_CONNECT);
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value()) << "no box";
  // The values go in the order exe, cmdline, dir. The event is number 0 because office is the one
  // configuration, and it lies directly in the configuration folder, which is therefore the
  // working folder.
  const std::string expected =
      c.remove_openvpn ? format_message(c.text, world_.openvpn_exe().c_str(),
                                        "openvpn --service quillmoor_exit_event_0 0 --config \"office.ovpn\" ",
                                        world_.config().c_str())
                       : format_text(c.text, c.argument);
  EXPECT_EQ(box->text, expected);
  EXPECT_EQ(box->icon, BoxIcon::WARNING);
  EXPECT_EQ(box->buttons, std::vector<int>{IDOK});
  answer(*box, IDOK);
  ASSERT_TRUE(main_thread_idle());
  // The entry is as it was: it can be connected from the menu.
  EXPECT_TRUE(wait_connect_offered(0));
  // Position 0 ties the match to the top of the menu: a single configuration has its items in the
  // main menu and not in a popup.
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300 | Disconnect:400(grayed)"), 0u);
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
  EXPECT_TRUE(runs().empty()) << describe_runs(world_.peer_runs());
  // A named event lives until its last handle is closed, so failing to open it shows that the
  // program let go of its handle. This has to come after wait_connect_offered, because the
  // connection thread may still be cleaning up just after the box is answered.
  EXPECT_FALSE(event_exists(exit_event_name(0))) << "the exit event was left open";
  EXPECT_EQ(status_window("office"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

// The old command line names no event, so any two connections would meet on the same openvpn_exit.
// The test checks that a second launch is refused while one is up, and that the next one is
// accepted after the first has ended.
TEST_F(ConnectionTest, AnOldOpenvpnRunsOneConnectionAtATimeWithTheFixedEvent) {
  ASSERT_TRUE(world_.add_config("first.ovpn"));
  ASSERT_TRUE(world_.add_config("second.ovpn"));
  // OpenVPN before 2.0-beta6 announces a connection with "Successful ARP
  // Flush".
  ASSERT_TRUE(
      world_.write_scenario("version OpenVPN 1.6.0 i686-pc-mingw32 [SSL] [LZO] built on May  5 2004\n"
                            "[connect]\n"
                            "timeout 30000\n"
                            "print Thu Jan  1 10:00:03 2026 Successful ARP Flush on interface [3] {4F6A0E2B}\n"
                            "wait_event\n"
                            "exit 0\n"));
  ASSERT_NE(launch(), nullptr);
  // Both indexes are read while nothing is connected; the commands below are the base id plus the
  // index.
  const int first = table_index("first"), second = table_index("second");
  command(IDM_CONNECT + first);
  HWND window = wait_status_window("first");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(window, kConnected)) << status_text(window);

  // Neither the other entry nor the same one again.
  for (int index : {second, first}) {
    SCOPED_TRACE(index);
    command(IDM_CONNECT + index);
    std::optional<MessageBoxInfo> box = wait_box();
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, kOldVersionOneConnection);
    EXPECT_EQ(box->icon, BoxIcon::WARNING);
    answer(*box, IDOK);
    ASSERT_TRUE(main_thread_idle());
    // Still the one run from before: the refusal came before a process was created.
    EXPECT_EQ(runs().size(), 1u) << describe_runs(world_.peer_runs());
  }
  std::vector<PeerRun> r = runs();
  EXPECT_EQ(r[0].cmdline, "openvpn --config \"first.ovpn\" ");
  EXPECT_EQ(r[0].event_name, "openvpn_exit");

  // Once the first has ended, the second may run.
  command(IDM_DISCONNECT + first);
  // The window's destruction is the sign that the first connection is over. Connecting the second
  // one earlier could run into the same refusal again.
  ASSERT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  command(IDM_CONNECT + second);
  ASSERT_TRUE(wait_runs(2)) << describe_boxes();
  ASSERT_TRUE(wait_run_key(1, "section"));
  EXPECT_EQ(runs()[1].cmdline, "openvpn --config \"second.ovpn\" ");
  // The fixed event must have been made anew, or still be there, before the second process looked
  // for it.
  EXPECT_EQ(runs()[1].event_how, "opened");
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

// ---------------------------------------------------------------------------
// Launch: the question about "log" options in the configuration file.

struct LogOptionCase {
  // Serves as the file name without its extension, as the name in the menu and as the name in the
  // status window's caption.
  const char* name;  // the configuration's name
  const char* text;  // its content
  bool asks;
};

// What counts is how a line begins: "log" in the first column followed by a blank or a hyphen
// asks, so even "log-anything" does. A line that starts with white space or a comment sign
// doesn't, nor does "log" followed by a tab or by more letters, as in "logfile".
const LogOptionCase kLogOptionCases[] = {
    {"logline", "client\nlog office.log\nremote 192.0.2.1\n", true},
    {"appendline", "client\nlog-append office.log\n", true},
    {"hyphenline", "log-anything\n", true},
    {"indented", "client\n  log office.log\n\tlog-append office.log\n", false},
    {"commented", "# log office.log\n;log-append office.log\n", false},
    {"tabbed", "log\toffice.log\nlogfile x\n", false},
};

// Goes through the rows in one run of the program. An asking row is launched twice, first answered
// No, which must leave nothing, then Yes, which must connect. The other rows must connect without
// a question.
TEST_F(ConnectionTest, LinesBeginningWithLogAskAndNoLeavesNothingCreated) {
  for (const LogOptionCase& c : kLogOptionCases) ASSERT_TRUE(world_.add_config(std::string(c.name) + ".ovpn", c.text));
  ASSERT_TRUE(world_.write_scenario(kUpUntilEvent));
  ASSERT_NE(launch(), nullptr);
  // Runs are counted over the whole loop, since the earlier connections stay up while the later
  // rows are tried.
  size_t expected_runs = 0;
  for (const LogOptionCase& c : kLogOptionCases) {
    SCOPED_TRACE(c.name);
    const int index = table_index(c.name);
    // table_index gives -1 for a missing name, and IDM_CONNECT - 1 would post a command that isn't
    // a connect command.
    ASSERT_GE(index, 0);
    command(IDM_CONNECT + index);
    if (c.asks) {
      std::optional<MessageBoxInfo> box = wait_box();
      ASSERT_TRUE(box.has_value());
      EXPECT_EQ(box->text, kAskLogOption);
      EXPECT_EQ(box->icon, BoxIcon::WARNING);
      // The inner parentheses keep the comma between the braces from being taken as a separator of
      // macro arguments.
      EXPECT_EQ(box->buttons, (std::vector<int>{IDYES, IDNO}));
      // Has to be read while the box is open; once it is answered there is no button left to ask.
      EXPECT_TRUE(is_default_button(box->hwnd, IDNO)) << "No is the default";
      answer(*box, IDNO);
      ASSERT_TRUE(main_thread_idle());
      ASSERT_TRUE(wait_connect_offered(index));
      EXPECT_EQ(runs().size(), expected_runs) << describe_runs(world_.peer_runs());
      // The event is looked up by this row's own index, so the events of the connections already
      // running don't disturb the check.
      EXPECT_FALSE(event_exists(exit_event_name(index)));
      EXPECT_EQ(status_window(c.name), nullptr);
      // Yes goes on with the launch.
      command(IDM_CONNECT + index);
      // answer waited for the first question to go away, so this finds the new box and not the old
      // one.
      box = wait_box();
      ASSERT_TRUE(box.has_value());
      answer(*box, IDYES);
    }
    ASSERT_NE(wait_status_window(c.name), nullptr) << describe_boxes();
    ++expected_runs;
    ASSERT_TRUE(wait_runs(expected_runs));
    // The newest run is the last in the vector. Waiting for the count first makes sure it belongs
    // to this row and not to the one before.
    EXPECT_EQ(runs().back().config, std::string(c.name) + ".ovpn");
    ASSERT_TRUE(main_thread_idle());
    // For the rows that must not ask, this is the proof: the process is up and no question is on
    // the screen.
    EXPECT_TRUE(boxes().empty()) << describe_boxes();
  }
}

// Covers two ways in which the file can't be read, a sharing conflict and a missing file. For
// each, the same message must come twice, and after the second answer OpenVPN must still be
// started.
TEST_F(ConnectionTest, AnUnreadableConfigurationShows1514TwiceAndTheLaunchGoesOn) {
  ASSERT_TRUE(world_.add_config("locked.ovpn"));
  ASSERT_TRUE(world_.add_config("removed.ovpn"));
  ASSERT_TRUE(world_.write_scenario(kUpUntilEvent));
  ASSERT_NE(launch(), nullptr);
  // A right-click rescans the folder, so the menu is read first.
  const int locked_index = table_index("locked"), removed_index = table_index("removed");
  // Both were there for discovery; now one is held open for this process
  // alone and the other is gone.
  const std::string locked = join(world_.config(), "locked.ovpn");
  // Share mode 0 makes any other attempt to open the file fail as long as this handle is open, so
  // it is kept until the loop is done.
  HANDLE held = CreateFileA(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DeleteFileA(join(world_.config(), "removed.ovpn").c_str()));
  size_t expected_runs = 0;
  for (const char* name : {"locked", "removed"}) {
    SCOPED_TRACE(name);
    command(IDM_CONNECT + (std::string(name) == "locked" ? locked_index : removed_index));
    const std::string path = join(world_.config(), std::string(name) + ".ovpn");
    // The boxes come one after the other. answer returns when the box is gone, so the second round
    // doesn't count the first box again.
    for (int n = 0; n < 2; ++n) {
      std::optional<MessageBoxInfo> box = wait_box();
      ASSERT_TRUE(box.has_value()) << "box " << n;
      EXPECT_EQ(box->text, format_text(kOpenConfig, path));
      EXPECT_EQ(box->icon, BoxIcon::WARNING);
      answer(*box, IDOK);
    }
    ASSERT_NE(wait_status_window(name), nullptr) << describe_boxes();
    // The count is raised within the wait: 1 for "locked", 2 for "removed", whose predecessor is
    // still running.
    ASSERT_TRUE(wait_runs(++expected_runs));
    EXPECT_EQ(runs().back().config, std::string(name) + ".ovpn");
    EXPECT_TRUE(boxes().empty()) << describe_boxes();
  }
  CloseHandle(held);
}

// Holds the script open with two signals, so that the time during which it runs can be looked at
// without relying on delays.
TEST_F(ConnectionTest, ThePreConnectScriptEndsBeforeOpenvpnIsCreated) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  // Both events must exist before the script runs. The suffixes keep the two names apart even when
  // they are made in the same clock tick.
  Signal running(signal_name("pre_running")), go(signal_name("pre_go"));
  ASSERT_TRUE(
      world_.add_config("office_pre.bat", holding_script(world_, "pre", running.name(), go.name(), "pre_marker.txt")));
  // check_file comes ahead of the usual steps so that the peer looks for the marker as soon as it
  // starts. The name is relative and works because the script and OpenVPN share the configuration
  // folder as their working folder.
  ASSERT_TRUE(world_.write_scenario("[connect]\ncheck_file pre_marker.txt\n" + kUpSteps));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  // The checks for absence below mean something only once the script is known to be running;
  // before that they would pass without proving anything.
  ASSERT_TRUE(running.wait()) << "the pre-connect script did not start";
  // While the script runs there is no OpenVPN and no status window.
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(status_window("office"), nullptr);
  go.set();
  ASSERT_TRUE(wait_run_key(0, "file")) << describe_runs(world_.peer_runs());
  // The script writes the marker as its last act, so a peer that finds it at its start was created
  // after the script had done its work.
  EXPECT_EQ(record_value(runs()[0], "file"), "exists pre_marker.txt");
  EXPECT_NE(wait_status_window("office"), nullptr);
}

// ---------------------------------------------------------------------------
// The monitor: the states a connection goes through and how each ends.

// Placeholders in the scenarios: %GO% the signal the test sets.
struct EndCase {
  const char* name;
  const char* steps;        // the [connect] steps
  // When it is empty, the test neither looks at the running state nor sets the signal, so the
  // steps of such a row must not wait for %GO%.
  const char* before;       // status line before the test sets %GO%, or ""
  const char* icon_before;  // the window's icon then (caption_icon)
  const char* box;          // the message (%s: the name)
  const char* at_box;       // status line while the message is up
  const char* icon_at_box;  // the window's icon then
  // Tells the two groups apart: true where the program sets the exit event after a certificate
  // error, false where the peer ends by itself.
  bool event_signalled;     // the monitor stopped OpenVPN itself
};

// The first three rows end the process from each of the states connected, connecting and
// reconnecting, and each state has a message and a final status line of its own. In the
// certificate rows the peer would wait for its event until the timeout, so a prompt exit shows
// that the program reacted to the output line.
const EndCase kEndCases[] = {
    {"DiesWhileConnected",
     "print Thu Jan  1 10:00:02 2026 Notified TAP-Win32 driver to set a DHCP IP/netmask of 10.8.0.6/255.255.255.252 on "
     "interface {4F6A}\n"
     "print Thu Jan  1 10:00:03 2026 Initialization Sequence Completed\n"
     "wait_signal %GO%\n"
     "die 3\n",
     kConnected, "connected", kTerminated, kDisconnected, "disconnected", false},
    {"EndsWhileConnecting",
     "print Thu Jan  1 10:00:01 2026 TCP/UDP: Preserving recently used remote address: [AF_INET]192.0.2.10:1194\n"
     "wait_signal %GO%\n"
     "exit 1\n",
     kConnecting, "connecting", kConnectFailed, kFailedToConnect, "disconnected", false},
    {"EndsWhileReconnecting",
     "print Thu Jan  1 10:00:03 2026 Initialization Sequence Completed\n"
     "print Thu Jan  1 10:00:05 2026 SIGUSR1[soft,ping-restart] received, process restarting\n"
     "wait_signal %GO%\n"
     "exit 1\n",
     kReconnecting, "connecting", kReconnectFailed, kFailedToReconnect, "disconnected", false},
    {"CertificateExpired",
     "print Thu Jan  1 10:00:01 2026 VERIFY ERROR: depth=0, error=certificate has expired: CN=server\n"
     "wait_event\n"
     "exit 1\n",
     "", "", kCertExpired, kWaitingForExit, "connecting", true},
    {"CertificateNotYetValid",
     "print Thu Jan  1 10:00:01 2026 VERIFY ERROR: depth=0, error=certificate is not yet valid: CN=server\n"
     "wait_event\n"
     "exit 1\n",
     "", "", kCertNotYetValid, kWaitingForExit, "connecting", true},
};

class ConnectionEndTest : public ConnectionWorld, public ::testing::WithParamInterface<EndCase> {};

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. With "x%GO%y" and "go1" the match is at 1, the result is "xgo1y" and the
// next search starts at 4. The searched text must not be empty, or the loop would find a match
// forever. A text without a match comes back unchanged.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Follows one connection from its running state through the message to the closed window. The peer
// is held at %GO% until the running state has been checked, so the short-lived states can be read
// without a race.
TEST_P(ConnectionEndTest, ShowsTheStateThenTheFailureAndClosesTheWindow) {
  const EndCase& c = GetParam();
  Signal go(signal_name("go"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario("[connect]\ntimeout 30000\n" + replace_all(c.steps, "%GO%", go.name())));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr) << describe_boxes();
  if (*c.before) {
    ASSERT_TRUE(wait_status_text(window, c.before)) << status_text(window);
    // Hidden while it runs (silent_connection "1"); Show Status shows it.
    EXPECT_FALSE(IsWindowVisible(window));
    command(IDM_STATUS);
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != 0; }, 5000));
    bring_to_top(window);
    // caption_icon reads pixels from the screen, hence bring_to_top before it and the repeated
    // tries until the window has been painted.
    EXPECT_TRUE(wait_until([&] { return caption_icon(window) == c.icon_before; }, 5000)) << caption_icon(window);
    go.set();
  }
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value()) << "no box; status " << status_text(window);
  EXPECT_EQ(box->text, format_text(c.box, "office"));
  EXPECT_EQ(box->icon, BoxIcon::WARNING);
  EXPECT_EQ(box->buttons, std::vector<int>{IDOK});
  // Read once, without a wait: the status line must already be set when the message appears.
  EXPECT_EQ(status_text(window), c.at_box);
  // The certificate rows never ask for the status window, so it may be hidden here and its icon
  // can't be read from the screen.
  if (IsWindowVisible(window)) {
    bring_to_top(window);
    EXPECT_TRUE(wait_until([&] { return caption_icon(window) == c.icon_at_box; }, 5000)) << caption_icon(window);
  }
  // While the message is up the connection is already ending, so neither button may start anything
  // for it.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, ID_DISCONNECT)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, ID_RECONNECT)));
  if (!c.event_signalled) {
    EXPECT_TRUE(IsWindowVisible(window)) << "a failure shows the window";
  }
  answer(*box, IDOK);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs)) << "the window stays";
  // Where the event must have been signalled, the peer has to get as far as recording its exit
  // before event_signalled is read. For the other rows it is enough that the run has a record.
  ASSERT_TRUE(wait_run_key(0, c.event_signalled ? "exit" : "pid"));
  EXPECT_EQ(runs()[0].event_signalled, c.event_signalled) << describe_runs(world_.peer_runs());
  EXPECT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
  EXPECT_EQ(runs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionEndTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Here the user asks for the end, so the process ending before it was connected must not be
// reported as a failure, unlike in EndsWhileConnecting.
TEST_F(ConnectionTest, ADisconnectWhileConnectingEndsSilently) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(
      "[connect]\ntimeout 30000\nprint Thu Jan  1 10:00:01 2026 UDPv4 link remote: [AF_INET]192.0.2.10:1194\n"
      "wait_event\nprint Thu Jan  1 10:00:09 2026 SIGTERM[hard,] received, process exiting\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  // Seeing the line in the view proves that the output is being read, so the disconnect falls into
  // the connecting state and not before it.
  ASSERT_TRUE(wait_view_contains(window, "UDPv4 link remote"));
  EXPECT_EQ(status_text(window), kConnecting);
  command(IDM_DISCONNECT);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs)) << describe_boxes();
  EXPECT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
  ASSERT_TRUE(wait_run_key(0, "exit"));
  // The peer left through its exit event and was not simply killed.
  EXPECT_TRUE(runs()[0].event_signalled);
  EXPECT_EQ(render_menu(probe_->open_menu()).find("Connect:300 | Disconnect:400(grayed)"), 0u);
}

// The first run finds no file, leaves attempt1 and prints "attempt 1"; the second finds attempt1,
// leaves attempt2 and prints "attempt 2"; the third finds attempt2 and prints "attempt 3". A
// fourth would print "attempt 3" again, which is why the number of runs is checked as well.
TEST_F(ConnectionTest, AWrongPassphraseIsRetriedInTheSameWindowUntilTheAttemptsAreUsed) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  // Each attempt numbers itself through the files it leaves.
  ASSERT_TRUE(world_.write_scenario(
      std::string(
          "[connect]\ntimeout 30000\n"
          "if_file attempt2\n  print attempt 3\nelse\n  if_file attempt1\n    touch attempt2\n    print attempt 2\n"
          "  else\n    touch attempt1\n    print attempt 1\n  end\nend\n"
          "print ") +
      kBadDecryptLine + "\nexit 1\n"));
  ASSERT_NE(launch("--passphrase_attempts 3"), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  // Collects each different status window handle seen while polling. A window closed and made anew
  // between attempts would show up as a second entry.
  std::vector<HWND> seen;
  std::optional<MessageBoxInfo> box;
  // Has twice the usual time because three processes run one after another. The result is dropped
  // here; the assertion on the box below covers a timeout.
  wait_until(
      [&] {
        HWND w = status_window("office");
        if (w != nullptr && std::find(seen.begin(), seen.end(), w) == seen.end()) seen.push_back(w);
        std::vector<MessageBoxInfo> found = boxes();
        if (!found.empty()) box = found.front();
        return box.has_value();
      },
      kConnTimeoutMs * 2);
  ASSERT_TRUE(box.has_value()) << describe_runs(world_.peer_runs());
  EXPECT_EQ(box->text, format_text(kConnectFailed, "office"));
  EXPECT_EQ(runs().size(), 3u) << describe_runs(world_.peer_runs());
  EXPECT_EQ(seen, std::vector<HWND>{window}) << "one status window for all attempts";
  EXPECT_EQ(status_text(window), kFailedToConnect);
  // The view keeps each attempt's output below the one before.
  std::vector<std::string> expected;
  for (const char* attempt : {"attempt 1", "attempt 2", "attempt 3"}) {
    expected.push_back(attempt);
    expected.push_back(kBadDecryptLine);
  }
  // The whole view is compared, six lines for three attempts, so a view that was cleared between
  // attempts or got extra lines fails.
  EXPECT_EQ(view_lines(window), expected);
  answer(*box, IDOK);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  ASSERT_TRUE(main_thread_idle());
  // Counted again after the answer, since closing the message must not set off another attempt.
  EXPECT_EQ(runs().size(), 3u) << "no fourth attempt";
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

// ---------------------------------------------------------------------------
// The monitor: balloons, the assigned address, the tooltip.

struct BalloonCase {
  const char* name;
  const char* show_balloon;
  const char* dhcp_line;
  // In the order shown, over both times that the scenario connects.
  std::vector<std::string> balloons;  // "title|text"
  const char* tip_address;            // in the tooltip while connected, or ""
};

// The scenario connects twice, so value 0 gives no balloon, 1 gives one and 2 gives two. In
// NoAddress the line stops before the address: the balloon's text is then a single blank and the
// tooltip has no address part.
const BalloonCase kBalloonCases[] = {
    {"Never", "0", kDhcpLine, {}, "|Assigned IP: 10.8.0.6]"},
    {"FirstOnly", "1", kDhcpLine, {"office is now connected.|Assigned IP: 10.8.0.6"}, "|Assigned IP: 10.8.0.6]"},
    {"EveryReconnect",
     "2",
     kDhcpLine,
     {"office is now connected.|Assigned IP: 10.8.0.6", "office is now connected.|Assigned IP: 10.8.0.6"},
     "|Assigned IP: 10.8.0.6]"},
    {"NoAddress",
     "1",
     "Thu Jan  1 10:00:02 2026 Notified TAP-Win32 driver to set a DHCP IP",
     {"office is now connected.| "},
     ""},
};

class ConnectionBalloonTest : public ConnectionWorld, public ::testing::WithParamInterface<BalloonCase> {};

// The peer connects, waits for the signal, restarts and connects again. The tooltip is checked
// during the first connection, the balloons after the disconnect.
TEST_P(ConnectionBalloonTest, AnnouncesTheConnectionWithTheAssignedAddress) {
  const BalloonCase& c = GetParam();
  Signal go(signal_name("go"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + c.dhcp_line + "\nprint " +
                                    kConnectedLine + "\nwait_signal " + go.name() + "\nprint " + kRestartingLine +
                                    "\nprint " + kConnectedLine + "\nwait_event\nexit 0\n"));
  ASSERT_NE(launch("--show_balloon " + std::string(c.show_balloon)), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_status_text(window, kConnected));
  // The tooltip once connected (the record without a balloon).
  std::string tip_call;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& call : tray_calls())
          if (call.find("Connected to: office") != std::string::npos && call.find(" info=[") == std::string::npos)
            tip_call = call;
        return !tip_call.empty();
      },
      5000));
  if (*c.tip_address) {
    EXPECT_NE(tip_call.find(c.tip_address), std::string::npos) << tip_call;
  } else {
    EXPECT_EQ(tip_call.find("Assigned IP"), std::string::npos) << tip_call;
  }
  // Down and up again; every balloon has been shown once the attempt is
  // over.
  go.set();
  // The status alone would not do, as it already says connected before the restart is read. Four
  // lines in the view, the address line, connected, restarting and connected, show that the second
  // connection has been handled.
  ASSERT_TRUE(
      wait_until([&] { return view_lines(window).size() == 4 && status_text(window) == kConnected; }, kConnTimeoutMs))
      << view_text(window);
  command(IDM_DISCONNECT);
  ASSERT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  EXPECT_EQ(balloons(), c.balloons);
  // Goes through the raw calls again, because balloons() keeps just the title and the text and
  // drops the icon flag.
  for (const std::string& call : tray_calls())
    if (call.find(" info=[") != std::string::npos) {
      EXPECT_NE(call.find(" infoflags=1"), std::string::npos) << call;  // NIIF_INFO
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionBalloonTest, ::testing::ValuesIn(kBalloonCases),
                         [](const ::testing::TestParamInfo<BalloonCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The monitor: the log file.

struct LogFileCase {
  const char* name;
  const char* append_string;
  // Put in front of the new lines to form the expected file: nothing when the log is truncated,
  // the old line when it is appended to.
  const char* kept;  // what is left of the old log
};

const LogFileCase kLogFileCases[] = {
    {"Truncate", "0", ""},
    {"Append", "1", "an older line\r\n"},
};

class ConnectionLogFileTest : public ConnectionWorld, public ::testing::WithParamInterface<LogFileCase> {};

// Of the six things the peer prints, four reach the log: the bare print and the raw CR LF are
// empty and dropped, the line of two blanks is kept, and the line ended by LF alone is written
// with CR LF. The peer then waits for its event, so the file is read while the process is alive.
TEST_P(ConnectionLogFileTest, HoldsEveryNonEmptyLineAsSoonAsItArrives) {
  const LogFileCase& c = GetParam();
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  // Written before the program starts, so that there is an old log to truncate or append to.
  ASSERT_TRUE(write_file(log_file("office"), "an older line\r\n"));
  // Empty lines in both forms, a line ended by LF alone, then a pause in
  // which the peer still runs.
  ASSERT_TRUE(
      world_.write_scenario("[connect]\ntimeout 30000\nprint first line\nprint\nraw \\r\\n\nprintlf lf only line\n"
                            "print   \nprint last line\nwait_event\nexit 0\n"));
  ASSERT_NE(launch("--append_string " + std::string(c.append_string)), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  // "print   " prints two blanks: the argument begins after one.
  const std::string lines = "first line\r\nlf only line\r\n  \r\nlast line\r\n";
  std::string log;
  // Polls the file while the connection is up. Lines held back in a buffer until the log is closed
  // would make this time out.
  EXPECT_TRUE(wait_until([&] { return read_file(log_file("office"), &log) && log == c.kept + lines; }, kConnTimeoutMs))
      << "log file: [" << log << "]";
  // The view is compared without c.kept: it shows this connection's output and not the older
  // contents of the file.
  EXPECT_TRUE(wait_until([&] { return view_text(window) == lines; }, kConnTimeoutMs)) << view_text(window);
  // Confirms that the log was filled before the process ended and not by its end.
  ASSERT_TRUE(runs().size() == 1 && !runs()[0].exited) << "the peer is still running";
  command(IDM_DISCONNECT);
  ASSERT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  ASSERT_TRUE(read_file(log_file("office"), &log));
  // The disconnect must neither lose a line nor add one.
  EXPECT_EQ(log, c.kept + lines);
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionLogFileTest, ::testing::ValuesIn(kLogFileCases),
                         [](const ::testing::TestParamInfo<LogFileCase>& info) {
                           return std::string(info.param.name);
                         });

// The log folder doesn't exist, so the file can't be created. After the one message the output
// must still drive the status line and fill the view.
TEST_F(ConnectionTest, ALogFileThatCannotBeOpenedIsReportedAndTheConnectionGoesOn) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(kUpUntilEvent));
  const std::string missing = join(world_.root(), "no such folder");
  // The path contains blanks and needs the quotes to stay one argument.
  ASSERT_NE(launch("--log_dir \"" + missing + "\""), nullptr);
  command(IDM_CONNECT);
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->text, format_text(kOpenLogFile, join(missing, "office.log")));
  EXPECT_EQ(box->icon, BoxIcon::WARNING);
  answer(*box, IDOK);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(wait_status_text(window, kConnected)) << status_text(window);
  EXPECT_TRUE(wait_view_contains(window, "Initialization Sequence Completed"));
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

// ---------------------------------------------------------------------------
// The monitor: the log view keeps about 500 lines.

struct ViewCase {
  int printed;
  size_t shown;
  int first;  // number of the first line shown
};

const ViewCase kViewCases[] = {{500, 500, 1}, {501, 491, 11}, {511, 491, 21}, {1000, 500, 501}};

class ConnectionLogViewTest : public ConnectionWorld, public ::testing::WithParamInterface<ViewCase> {};

// The numbered lines of the burst make it visible which ones were dropped, so the test checks the
// first and last line as well as the count.
TEST_P(ConnectionLogViewTest, DropsTenLinesAtATime) {
  const ViewCase& c = GetParam();
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario("[connect]\ntimeout 30000\nburst " + std::to_string(c.printed) +
                                    " 40\nwait_event\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  // The view is read once the last printed line is in it; earlier the count would still be
  // changing.
  ASSERT_TRUE(wait_view_contains(window, burst_line(c.printed))) << view_lines(window).size();
  std::vector<std::string> lines = view_lines(window);
  EXPECT_EQ(lines.size(), c.shown);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), burst_line(c.first));
  EXPECT_EQ(lines.back(), burst_line(c.printed));
  DWORD_PTR count = 0;
  SendMessageTimeoutA(GetDlgItem(window, ID_LOG_VIEW), EM_GETLINECOUNT, 0, 0, SMTO_NORMAL, 5000, &count);
  // An edit control counts the empty line behind a final line end, so 491 shown lines are reported
  // as 492.
  EXPECT_EQ(count, c.shown + 1) << "the view ends with a line end";
  // The log file keeps them all.
  std::string log;
  // Dropping lines from the view must not touch the file, which has to reach the full printed
  // count, for example 1000 lines where the view shows 500.
  EXPECT_TRUE(wait_until(
      [&] { return read_file(log_file("office"), &log) && crlf_lines(log).size() == static_cast<size_t>(c.printed); },
      kConnTimeoutMs));
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionLogViewTest, ::testing::ValuesIn(kViewCases),
                         [](const ::testing::TestParamInfo<ViewCase>& info) {
                           // The number of printed lines differs in each row, which keeps names
                           // such as Printed501 unique.
                           return "Printed" + std::to_string(info.param.printed);
                         });

}  // namespace
}  // namespace e2e
