// The test peer itself: the other tests trust it to play its scenario and
// record its runs exactly, so these check what its README promises.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// Starts the installed peer as a real child process under small scenario texts, then compares
// three results: what came through its pipes, its exit code, and the record it wrote of its run. A
// test that needs a scenario writes it before calling run(), since the peer plays it from its
// start. Input, named events and waits then steer the peer to its end, and only_run() or
// peer_runs() reads the record back. Three tables drive parameterised suites for version output,
// waits that run out and malformed scenarios.
const char kDefaultVersionLine[] =
    "OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD] built on Apr  "
    "2 2025";

class PeerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs a peer without a
  // world.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(world_.create(&error)) << error;
  }

  // Runs the installed peer with the command line "openvpn ARGS" in the
  // bin folder, its standard handles on pipes.
  PipedProcess& run(const std::string& args, const EnvOverrides& extra = {},
                    bool separate_stderr = false, DWORD creation_flags = CREATE_NO_WINDOW) {
    // The base entries give the peer its record folder and a null override for the scenario
    // variable. Entries in extra go after them, which lets a test name QM_PEER_SCENARIO again and
    // have its own value count.
    EnvOverrides env = {{"QM_PEER_RECORD", world_.records()}, {"QM_PEER_SCENARIO", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    // Each process is held through a pointer, so the reference returned stays good when a later
    // run() makes the vector grow. The test of named sections uses two such references side by
    // side.
    peers_.emplace_back(new PipedProcess);
    std::string error;
    // ASSERT_TRUE needs a function returning void, so a failed start is recorded here and the
    // caller still gets a process object. The caller's own check of the exit code then stops the
    // test.
    EXPECT_TRUE(peers_.back()->start(world_.openvpn_exe(), "openvpn " + args, world_.bin(), env,
                                     separate_stderr, &error, creation_flags))
        << error;
    return *peers_.back();
  }

  // For tests that start a single peer. With no record it reports the wrong count and returns a
  // default PeerRun, so that the caller's checks fail instead of reading the front of an empty
  // vector.
  PeerRun only_run() {
    std::vector<PeerRun> runs = world_.peer_runs();
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? PeerRun() : runs.front();
  }

  World world_;
  // Declared after world_ and therefore destroyed before it: the process objects go while the
  // world they ran in still exists.
  std::vector<std::unique_ptr<PipedProcess>> peers_;
};

TEST_F(PeerTest, BuiltInVersionRunPrintsTypicalLinesAndRecordsTheRun) {
  PipedProcess& p = run("--version");
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1u);
  std::string out = p.output();
  // Takes the text before the first CRLF. Without any CRLF, find gives npos and the whole output
  // is compared, so a missing line end shows up as a mismatch.
  EXPECT_EQ(out.substr(0, out.find("\r\n")), kDefaultVersionLine);
  EXPECT_NE(out.find("\r\nlibrary versions: "), std::string::npos) << out;

  PeerRun r = only_run();
  EXPECT_EQ(r.seq, 1);
  EXPECT_EQ(r.pid, p.pid());
  EXPECT_EQ(r.ppid, GetCurrentProcessId());
  EXPECT_EQ(r.cmdline, "openvpn --version");
  // The command line is recorded both as one raw string and split into arguments. They are checked
  // apart because spacing and quotes survive only in the raw form.
  EXPECT_EQ(r.argv, (std::vector<std::string>{"openvpn", "--version"}));
  EXPECT_TRUE(equal_paths(r.cwd, world_.bin())) << r.cwd;
  EXPECT_EQ(r.stdin_kind, "pipe");
  EXPECT_EQ(r.stdout_kind, "pipe");
  EXPECT_TRUE(r.stderr_is_stdout);
  EXPECT_EQ(r.scenario, "built-in");
  EXPECT_EQ(r.mode, "version");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
}

struct VersionCase {
  const char* name;
  const char* scenario;
  const char* output;
  DWORD exit_code;
};

// The framework finds this by argument type and prints the case name in messages; otherwise it
// would dump the bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class PeerVersionTest : public PeerTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(PeerVersionTest, PlaysTheVersionRun) {
  ASSERT_TRUE(world_.write_scenario(GetParam().scenario));
  PipedProcess& p = run("--version");
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, GetParam().exit_code);
  EXPECT_EQ(p.output(), GetParam().output);
}

// A version or version_line directive drops the remaining built-in lines, and the exit code stays
// 1 unless set. In SectionWithRawText, raw writes "OpenVPN 2." with no line end; printlf then
// turns the escapes in its text into 1, a tab, x, A and one backslash and ends with a bare LF,
// which gives "OpenVPN 2.1", tab, "xA\" and LF.
const VersionCase kVersionCases[] = {
    {"VersionText", "version OpenVPN 2.0.9 Win32\n", "OpenVPN 2.0.9 Win32\r\n", 1},
    {"MoreLinesAndExitCode", "version OpenVPN 1.6.0\nversion_line second\nversion_exit 0\n",
     "OpenVPN 1.6.0\r\nsecond\r\n", 0},
    {"LinesWithoutVersionKeepTheDefaultFirstLine", "version_line only\n",
     "OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD] built on Apr  "
     "2 2025\r\nonly\r\n",
     1},
    {"Silent", "version_silent\nversion_exit 4\n", "", 4},
    {"SectionWithRawText", "[version]\nraw OpenVPN 2.\nsleep 50\nprintlf 1\\tx\\x41\\\\\nexit 2\n",
     "OpenVPN 2.1\txA\\\n", 2},
    {"ConnectSectionsDoNotChangeTheVersionRun", "[connect]\nprint no\n",
     "OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD] built on Apr  "
     "2 2025\r\nWindows version 6.1 (Windows 7), 32 bit executable\r\nlibrary versions: OpenSSL "
     "3.0.16 11 Feb 2025, LZO 2.10\r\nOriginally developed by James Yonan\r\nCopyright (C) "
     "2002-2025 OpenVPN Inc <sales@openvpn.net>\r\n",
     1},
};

// The name field becomes part of the test name, so within a table it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PeerVersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerTest, ConnectRunAnswersAPromptAndStopsOnTheExitEvent) {
  ASSERT_TRUE(world_.write_scenario(
      "print first\n"
      "raw Enter PEM pass phrase:\n"
      "read\n"
      "if_read secret\\r\\n\n"
      "  print good\n"
      "else\n"
      "  print bad\n"
      "  exit 5\n"
      "end\n"
      "print Initialization Sequence Completed\n"
      "wait_event\n"
      "print stopping\n"
      "exit 3\n"));
  // Made before the peer starts, so the record must say "opened" and not "created". It is a
  // manual-reset event and starts unset.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "quillmoor_exit_event_7");
  ASSERT_NE(ev, nullptr);
  PipedProcess& p = run("--service quillmoor_exit_event_7 0 --config \"office.ovpn\" ");
  // The prompt has no line end, so the wait looks for the bare text. Answering only after it
  // appears keeps the order of prompt and answer fixed.
  ASSERT_TRUE(p.wait_output("first\r\nEnter PEM pass phrase:")) << p.output();
  ASSERT_TRUE(p.write("secret\r\n"));
  ASSERT_TRUE(p.wait_output("Initialization Sequence Completed\r\n")) << p.output();
  // "good" follows the prompt directly because raw adds no line end and the peer does not echo the
  // answer. The CRLF sent with the answer is part of what if_read compares.
  EXPECT_EQ(p.output(), "first\r\nEnter PEM pass phrase:good\r\nInitialization Sequence Completed\r\n");
  SetEvent(ev);
  std::optional<DWORD> code = p.wait_exit();
  CloseHandle(ev);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3u);
  EXPECT_NE(p.output().find("stopping\r\n"), std::string::npos);

  PeerRun r = only_run();
  EXPECT_EQ(r.cmdline, "openvpn --service quillmoor_exit_event_7 0 --config \"office.ovpn\" ");
  EXPECT_EQ(r.argv, (std::vector<std::string>{"openvpn", "--service", "quillmoor_exit_event_7", "0",
                                              "--config", "office.ovpn"}));
  EXPECT_EQ(r.mode, "connect");
  EXPECT_EQ(r.config, "office.ovpn");
  EXPECT_EQ(r.event_name, "quillmoor_exit_event_7");
  EXPECT_EQ(r.event_how, "opened");
  EXPECT_EQ(r.reads, (std::vector<std::string>{"secret\r\n"}));
  EXPECT_TRUE(r.event_signalled);
  EXPECT_EQ(r.exit_code, 3);
}

TEST_F(PeerTest, WrongAnswerTakesTheElseBranch) {
  // The bytes read, "wrong", differ from "right", so the run skips exit 1 and ends with 2.
  // Distinct codes show which branch was taken.
  ASSERT_TRUE(world_.write_scenario("read\nif_read right\nexit 1\nelse\nexit 2\nend\n"));
  PipedProcess& p = run("--config a.ovpn");
  ASSERT_TRUE(p.write("wrong"));
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 2u);
}

TEST_F(PeerTest, OldCommandLineFormWaitsForOpenvpnExit) {
  ASSERT_TRUE(world_.write_scenario("wait_event\nexit 0\n"));
  PipedProcess& p = run("--config \"old.ovpn\" ");
  // Without --service the peer makes the event itself. The test must wait until the record says
  // how the event was obtained, or OpenEventA below could come too early and find nothing.
  ASSERT_TRUE(wait_until([&] { return !world_.peer_runs().empty() &&
                                      !world_.peer_runs().front().event_how.empty(); },
                         kExitTimeoutMs));
  PeerRun r = only_run();
  EXPECT_EQ(r.event_name, "openvpn_exit");
  EXPECT_EQ(r.event_how, "created");
  // Opens without creating, so success proves that the peer's event exists under this name.
  HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, "openvpn_exit");
  ASSERT_NE(ev, nullptr);
  SetEvent(ev);
  CloseHandle(ev);
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
}

TEST_F(PeerTest, NamedSectionIsChosenIgnoringCaseAndOthersFallBack) {
  // The general section stands first in the file, yet OFFICE.OVPN must get the named one: the more
  // exact match wins whatever the order. home.ovpn has no section of its own and falls back to the
  // general one.
  ASSERT_TRUE(world_.write_scenario(
      "[connect]\nprint plain\nexit 0\n[connect Office.ovpn]\nprint named\nexit 0\n"));
  PipedProcess& named = run("--service e1 0 --config \"OFFICE.OVPN\" ");
  PipedProcess& plain = run("--service e2 0 --config \"home.ovpn\" ");
  ASSERT_TRUE(named.wait_exit().has_value());
  ASSERT_TRUE(plain.wait_exit().has_value());
  EXPECT_EQ(named.output(), "named\r\n");
  EXPECT_EQ(plain.output(), "plain\r\n");
}

TEST_F(PeerTest, BuiltInConnectRunConnectsAndWaitsForTheEvent) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "qm_peer_test_builtin");
  PipedProcess& p = run("--service qm_peer_test_builtin 0 --config \"a.ovpn\" ");
  ASSERT_TRUE(p.wait_output("Initialization Sequence Completed\r\n")) << p.output();
  EXPECT_NE(p.output().find("Notified TAP-Win32 driver to set a DHCP IP/netmask of 10.8.0.6/"),
            std::string::npos);
  // The record can be read while the peer is running. The connected line is already out and the
  // event is still unset, so an exit noted here would mean that the peer had not waited.
  EXPECT_FALSE(only_run().exited) << "the run must wait for the event";
  SetEvent(ev);
  std::optional<DWORD> code = p.wait_exit();
  CloseHandle(ev);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(only_run().section, "built-in connect");
}

struct TimeoutCase {
  const char* name;
  const char* scenario;
  const char* what;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class PeerTimeoutTest : public PeerTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Nothing sets the event or signal waited for, and nothing is written to the input, so each
// scenario must run into its time limit. The 99 must replace the exit 0 that follows most of these
// waits.
TEST_P(PeerTimeoutTest, EndsWithCode99WhenAWaitRunsOut) {
  ASSERT_TRUE(world_.write_scenario(GetParam().scenario));
  PipedProcess& p = run("--service never_set_event 0 --config a.ovpn");
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 99u);
  PeerRun r = only_run();
  EXPECT_EQ(r.timeout, GetParam().what);
  // Accepts a record without an exit as well as one that gives 99; any other recorded code is
  // wrong.
  EXPECT_FALSE(r.exited && r.exit_code != 99);
}

// The last field is the text the record gives for the wait that ran out. For wait_signal it
// includes the signal's name; for the others it is the keyword alone.
const TimeoutCase kTimeoutCases[] = {
    {"WaitEvent", "timeout 300\nwait_event\nexit 0\n", "wait_event"},
    {"Read", "timeout 300\nread\nexit 0\n", "read"},
    {"WaitSignal", "timeout 300\nwait_signal qm_peer_test_never\nexit 0\n",
     "wait_signal qm_peer_test_never"},
    {"Hang", "timeout 300\nhang\n", "hang"},
    {"Stream", "timeout 300\nstream 1 20 50\nexit 0\n", "stream"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeerTimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerTest, StreamNumbersItsLinesAcrossBurstsUntilTheExitEvent) {
  ASSERT_TRUE(world_.write_scenario("stream 3 20 20\nprint after\nexit 0\n"));
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "quillmoor_exit_event_8");
  ASSERT_NE(ev, nullptr);
  PipedProcess& p = run("--service quillmoor_exit_event_8 0 --config \"a.ovpn\" ");
  // A few bursts, then the event.
  ASSERT_TRUE(p.wait_output("burst 000007 ")) << p.output();
  SetEvent(ev);
  std::optional<DWORD> code = p.wait_exit();
  CloseHandle(ev);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  const std::string out = p.output();
  // Guards the subtraction below: on a shorter output the unsigned size would wrap around. "after"
  // with its CRLF is 7 characters.
  ASSERT_GE(out.size(), 7u);
  ASSERT_EQ(out.substr(out.size() - 7), "after\r\n");
  const std::string lines = out.substr(0, out.size() - 7);
  PeerRun r = only_run();
  // Stays -1 if the record has no "streamed" entry. Then -1 % 3 is -1, not 0, and the check below
  // fails instead of passing by chance.
  int streamed = -1;
  for (const auto& kv : r.lines)
    if (kv.first == "streamed") streamed = std::atoi(kv.second.c_str());
  // Whole bursts of lines of exactly 20 characters, numbered 1, 2, 3, ...
  EXPECT_EQ(streamed % 3, 0);
  // Each line takes 22 bytes, 20 characters and CRLF. Nine streamed lines, for example, must give
  // exactly 198 bytes.
  ASSERT_EQ(lines.size(), static_cast<size_t>(streamed) * 22);
  for (int n = 1; n <= streamed; ++n) {
    char line[32];
    std::snprintf(line, sizeof line, "burst %06d xxxxxxx\r\n", n);
    ASSERT_EQ(lines.substr(static_cast<size_t>(n - 1) * 22, 22), line) << n;
  }
  EXPECT_TRUE(r.event_signalled);
}

TEST_F(PeerTest, ReadUntilLineFeedRecordsEveryChunk) {
  ASSERT_TRUE(world_.write_scenario("read_until_lf\nif_read abc\\n\nexit 7\nend\nexit 1\n"));
  PipedProcess& p = run("--config a.ovpn");
  ASSERT_TRUE(p.write("ab"));
  // The second write must wait until the first chunk is on record; sent too soon, both could
  // arrive in one read. The reads stay separate in the record while if_read compares the joined
  // text "abc" and LF.
  ASSERT_TRUE(wait_until(
      [&] { return !world_.peer_runs().empty() && world_.peer_runs().front().reads.size() == 1; },
      kExitTimeoutMs));
  ASSERT_TRUE(p.write("c\n"));
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7u);
  EXPECT_EQ(only_run().reads, (std::vector<std::string>{"ab", "c\n"}));
}

TEST_F(PeerTest, EndOfInputIsRecorded) {
  ASSERT_TRUE(world_.write_scenario("read\nexit 0\n"));
  PipedProcess& p = run("--config a.ovpn");
  // Closing the write end makes the peer's pending or next read fail with a broken pipe. The
  // record keeps that error code as decimal text, and no empty chunk appears among the reads.
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit().has_value());
  PeerRun r = only_run();
  EXPECT_TRUE(r.reads.empty());
  EXPECT_TRUE(r.read_ended);
  EXPECT_EQ(r.read_end, std::to_string(ERROR_BROKEN_PIPE));
}

TEST_F(PeerTest, StderrBurstAndClosedOutput) {
  ASSERT_TRUE(world_.write_scenario(
      "stderr to stderr\nburst 3 20\nclose_output\nwait_signal qm_peer_test_go\nexit 0\n"));
  // Without a console: a console host made for a CREATE_NO_WINDOW child
  // may hold inherited copies of the pipe ends (Wine's does), which would
  // keep the output open until the peer exits.
  PipedProcess& p = run("--config a.ovpn", {}, /*separate_stderr=*/true, DETACHED_PROCESS);
  ASSERT_TRUE(p.wait_output_end()) << "close_output ends the output while the peer runs";
  EXPECT_EQ(p.output(),
            "burst 000001 xxxxxxx\r\nburst 000002 xxxxxxx\r\nburst 000003 xxxxxxx\r\n");
  EXPECT_EQ(p.error_output(), "to stderr\r\n");
  // If the name already exists, CreateEventA returns a handle to that same event, so it does not
  // matter whether the peer made it first. The handle stays open until the peer has ended.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "qm_peer_test_go");
  SetEvent(go);
  std::optional<DWORD> code = p.wait_exit();
  CloseHandle(go);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  PeerRun r = only_run();
  EXPECT_TRUE(r.output_closed);
  EXPECT_FALSE(r.stderr_is_stdout);
  EXPECT_EQ(r.signals, (std::vector<std::string>{"qm_peer_test_go"}));
}

TEST_F(PeerTest, DieEndsAtOnceWithoutAnExitRecord) {
  // Unlike exit, die leaves a "died" mark and no exit entry. The print after it must not be
  // reached, hence the empty output.
  ASSERT_TRUE(world_.write_scenario("die 42\nprint never\n"));
  PipedProcess& p = run("--config a.ovpn");
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 42u);
  EXPECT_EQ(p.output(), "");
  PeerRun r = only_run();
  EXPECT_TRUE(r.died);
  EXPECT_FALSE(r.exited);
}

// The odd output of the fault tests: every byte as written (NUL, bytes that
// are no UTF-8, bare CRs), a text repeated without a line end, and a text
// split over writes with a pause between.
TEST_F(PeerTest, RawBytesRepeatsAndSplitWritesComeOutExactly) {
  ASSERT_TRUE(world_.write_scenario(
      "raw a\\x00b\\xff\\xfe\\xc3(\\r\\n\nraw one\\rtwo\\r\nrepeat 3000 0123456789\n"
      "raw Enter PEM \nsleep 200\nraw pass phrase:\nexit 0\n"));
  PipedProcess& p = run("--config a.ovpn");
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  // The process can end before its last bytes have been taken from the pipe, so the comparison
  // waits for the end of the output.
  ASSERT_TRUE(p.wait_output_end());
  // The explicit length keeps the NUL from ending the string: 9 bytes up to the LF, then "one",
  // CR, "two" and CR make 17.
  std::string expected("a\0b\xff\xfe\xc3(\r\none\rtwo\r", 17);
  for (int i = 0; i < 3000; ++i) expected += "0123456789";
  expected += "Enter PEM pass phrase:";
  EXPECT_EQ(p.output(), expected);
}

struct BadScenarioCase {
  const char* name;
  const char* scenario;
  const char* error;
};

void PrintTo(const BadScenarioCase& c, std::ostream* os) { *os << c.name; }

class PeerBadScenarioTest : public PeerTest,
                            public ::testing::WithParamInterface<BadScenarioCase> {};

TEST_P(PeerBadScenarioTest, EndsWithCode98NamingTheLine) {
  ASSERT_TRUE(world_.write_scenario(GetParam().scenario));
  // A version run is enough to report errors in connect steps too, because the scenario is checked
  // as a whole before it is played.
  PipedProcess& p = run("--version");
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 98u);
  EXPECT_EQ(only_run().scenario_error, GetParam().error);
}

const BadScenarioCase kBadScenarioCases[] = {
    {"UnknownKeyword", "print a\nfrobnicate\n", "line 2: unknown keyword 'frobnicate'"},
    {"BadEscape", "print \\q\n", "line 1: bad escape in text"},
    {"MissingNumber", "# comment\nsleep\n", "line 2: sleep needs a number"},
    {"UnclosedIf", "read\nif_read x\nprint y\n", "line 2: if_read without end"},
    {"StrayEnd", "end\n", "line 1: end without if_read"},
    {"UnknownSection", "[disconnect]\n", "line 1: unknown section [disconnect]"},
    {"RepeatWithoutText", "repeat 3\n", "line 1: repeat needs a number and a text"},
    {"VersionTwice", "version x\n[version]\nprint y\n",
     "line 0: both a [version] section and version directives"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeerBadScenarioTest, ::testing::ValuesIn(kBadScenarioCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerTest, ScenarioFromTheEnvironmentComesFirst) {
  ASSERT_TRUE(world_.write_scenario("version beside the exe\n"));
  std::string other = join(world_.root(), "other.scenario");
  // Written with CRLF on purpose: the expected output has a single CR, so the peer must strip the
  // one at the end of the directive.
  ASSERT_TRUE(write_file(other, "version from the environment\r\nversion_exit 0\r\n"));
  PipedProcess& p = run("--version", {{"QM_PEER_SCENARIO", other}});
  ASSERT_TRUE(p.wait_exit().has_value());
  EXPECT_EQ(p.output(), "from the environment\r\n");
  EXPECT_EQ(only_run().scenario, other);
}

TEST_F(PeerTest, CommandLineWithoutConfigOrVersionIsRefused) {
  // The refusal still leaves a record, with the mode "usage".
  PipedProcess& p = run("--service x 0");
  std::optional<DWORD> code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 97u);
  EXPECT_EQ(only_run().mode, "usage");
}

TEST_F(PeerTest, ConcurrentRunsGetRecordsOfTheirOwn) {
  ASSERT_TRUE(world_.write_scenario("version_exit 0\n"));
  const int kRuns = 6;
  // All are started before any is waited for, so the peers compete for record numbers. The checks
  // below want 1 to 6 in order, with no gap and no duplicate.
  for (int i = 0; i < kRuns; ++i) run("--version");
  for (auto& p : peers_) ASSERT_TRUE(p->wait_exit().has_value());
  std::vector<PeerRun> runs = world_.peer_runs();
  ASSERT_EQ(runs.size(), static_cast<size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(runs[i].seq, i + 1);
    EXPECT_TRUE(runs[i].exited);
  }
}

TEST_F(PeerTest, RecordKeepsOddBytesOfTheCommandLine) {
  // Holds a tab inside quotes, a byte beyond ASCII and a final backslash. The quoted tab must not
  // split the argument, so there are four in all, counting "openvpn".
  PipedProcess& p = run("--version \"a\tb\" \xe9\\");
  ASSERT_TRUE(p.wait_exit().has_value());
  PeerRun r = only_run();
  EXPECT_EQ(r.cmdline, "openvpn --version \"a\tb\" \xe9\\");
  ASSERT_EQ(r.argv.size(), 4u);
  EXPECT_EQ(r.argv[2], "a\tb");
}

}  // namespace
}  // namespace e2e
