// The OpenVPN version probe at start-up: how "openvpn --version" is run and
// which outputs let start-up go on.
#include <ostream>
#include <string>
#include <vector>

#include "quillmoor_test.h"

namespace e2e {
namespace {

using VersionProbeTest = QuillmoorTest;

// No --connect is passed, so the probe is the one run expected. Its record is read after the main
// window is up, when the probe is already over.
TEST_F(VersionProbeTest, RunsOpenvpnVersionInTheProgramsFolder) {
  ASSERT_TRUE(reached_main_window(startup("")));
  std::vector<PeerRun> runs = world_.peer_runs();
  // Fatal on purpose: runs[0] is read next, and indexing an empty vector is undefined.
  ASSERT_EQ(runs.size(), 1u);
  const PeerRun& r = runs[0];
  EXPECT_EQ(r.cmdline, "openvpn --version");
  // The first argument is the bare word openvpn, not a path, so the program really started has to
  // be checked separately through r.exe.
  EXPECT_EQ(r.argv, (std::vector<std::string>{"openvpn", "--version"}));
  EXPECT_EQ(r.mode, "version");
  EXPECT_TRUE(equal_paths(r.exe, world_.openvpn_exe())) << r.exe;
  // The folder that holds the program, as the exe path names it.
  EXPECT_EQ(r.cwd, world_.bin());
  EXPECT_EQ(r.stdin_kind, "pipe");
  EXPECT_EQ(r.stdout_kind, "pipe");
  EXPECT_EQ(r.stderr_kind, "pipe");
  EXPECT_TRUE(r.stderr_is_stdout) << "standard output and error share one handle";
  // The probe is a direct child of the program, with no command shell in between.
  EXPECT_EQ(r.ppid, last_->pid());
}

TEST_F(VersionProbeTest, ProgramThatPrintsNothingFailsStartupWithoutAMessage) {
  ASSERT_TRUE(world_.write_scenario("version_silent\nversion_exit 0\n"));
  ASSERT_TRUE(world_.add_config("a.ovpn"));
  ASSERT_TRUE(world_.add_config("sub\\a.ovpn"));  // a discovery message, if discovery ran
  EXPECT_TRUE(ended_silently(startup(""), 1));
  // One recorded run shows that start-up got as far as the probe and ended there, not at an
  // earlier check.
  std::vector<PeerRun> runs = world_.peer_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].mode, "version");
}

// The same text passes as a first line once a line end follows it. Here the peer exits after raw,
// so the output ends with the line still open and counts as nothing.
TEST_F(VersionProbeTest, FirstLineWithoutLineEndIsNoLine) {
  ASSERT_TRUE(world_.write_scenario("[version]\nraw OpenVPN 2.6.14 x86_64-w64-mingw32\nexit 1\n"));
  EXPECT_TRUE(ended_silently(startup(""), 1));
}

TEST_F(VersionProbeTest, WrongExePathEndsStartupWith1217) {
  // The path lies inside the install folder, and the failure expected is that of creating the
  // process, whose message also names the command line and the working folder.
  std::string exe = join(world_.install(), "nowhere\\openvpn.exe");
  ASSERT_TRUE(set_setting("exe_path", exe));
  ASSERT_TRUE(ended_with_box(startup(""),
                             format_message(text::kCreateProcessFailed, exe.c_str(),
                                            "openvpn --version", join(world_.install(), "nowhere").c_str()),
                             1));
}

// The working folder is the exe path less its last part, even when that part is itself a folder:
// for the bin folder it is the install folder.
TEST_F(VersionProbeTest, ExePathNamingAFolderEndsStartupWith1217) {
  ASSERT_TRUE(set_setting("exe_path", world_.bin()));
  ASSERT_TRUE(ended_with_box(startup(""),
                             format_message(text::kCreateProcessFailed, world_.bin().c_str(),
                                            "openvpn --version", world_.install().c_str()),
                             1));
}

// First lines of all generations, and ways of writing them, that let
// start-up go on.
struct AcceptedCase {
  const char* name;
  const char* scenario;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

// QuillmoorTest is already a fixture, so the parameter comes from WithParamInterface;
// TestWithParam would add a second testing::Test base.
class VersionAcceptedTest : public QuillmoorTest,
                            public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(VersionAcceptedTest, StartupGoesOn) {
  ASSERT_TRUE(world_.write_scenario(GetParam().scenario));
  ASSERT_TRUE(reached_main_window(startup("")));
}

// What counts is a complete first line, not its wording: "hello" and an empty line pass too, and
// so do exit codes 0 and 1. LineInPieces arrives as "OpenVPN 2.", "6.14 x86_64" and
// "-w64-mingw32", which must be joined up to the line end. OnStandardError works because both
// outputs share one pipe.
const AcceptedCase kAcceptedCases[] = {
    {"Current", "version OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] built on Apr  2 2025\n"},
    {"Version209", "version OpenVPN 2.0.9 Win32-MinGW [SSL] [LZO] built on Oct  1 2006\n"},
    {"Version21", "version OpenVPN 2.1_rc22 i686-pc-mingw32 [SSL] [LZO2] [PKCS11]\n"},
    {"Version16", "version OpenVPN 1.6.0 Win32-MinGW [SSL] [LZO] built on Jan  1 2004\n"},
    {"Beta5", "version OpenVPN 2.0_beta5 Win32-MinGW [SSL] [LZO]\n"},
    {"Beta7", "version OpenVPN 2.0_beta7 Win32-MinGW [SSL] [LZO]\n"},
    {"Beta10", "version OpenVPN 2.0_beta10 Win32-MinGW [SSL] [LZO]\n"},
    {"Beta11", "version OpenVPN 2.0_beta11 Win32-MinGW [SSL] [LZO]\n"},
    {"ShortLine", "version OpenVPN\n"},
    {"NotOpenVpnAtAll", "version hello\n"},
    {"EmptyFirstLine", "version\nversion_line OpenVPN 2.6.14\n"},
    {"LineFeedOnly", "[version]\nprintlf OpenVPN 2.6.14 x86_64-w64-mingw32\nexit 1\n"},
    {"LineInPieces",
     "[version]\nraw OpenVPN 2.\nsleep 100\nraw 6.14 x86_64\nsleep 100\nprint -w64-mingw32\nexit 1\n"},
    {"OnStandardError", "[version]\nstderr OpenVPN 2.6.14 x86_64-w64-mingw32\nexit 1\n"},
    {"ExitCodeZero", "version_exit 0\n"},
    {"LongFirstLine", "[version]\nburst 1 3000\nexit 1\n"},
};

// The name becomes the end of the test's name, as in
// Cases/VersionAcceptedTest.StartupGoesOn/Beta5, so it must be unique in the table and hold no
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, VersionAcceptedTest, ::testing::ValuesIn(kAcceptedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The probe reads the first line and goes on: it neither waits for the
// program to end nor reads the rest of its output.
struct NoWaitCase {
  const char* name;
  const char* scenario;
};

void PrintTo(const NoWaitCase& c, std::ostream* os) { *os << c.name; }

class VersionNoWaitTest : public QuillmoorTest, public ::testing::WithParamInterface<NoWaitCase> {};

TEST_P(VersionNoWaitTest, StartupGoesOnWhileTheProgramRuns) {
  ASSERT_TRUE(world_.write_scenario(GetParam().scenario));
  ASSERT_TRUE(reached_main_window(startup("")));
  std::vector<PeerRun> runs = world_.peer_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Without this check a peer that had quit early would let the test pass without proving that
  // start-up did not wait.
  EXPECT_FALSE(runs[0].exited) << "the program is still running";
}

// Both scenarios print the complete line first, so the probe has its answer before the peer hangs
// or blocks.
const NoWaitCase kNoWaitCases[] = {
    {"ProgramKeepsRunning", "[version]\nprint OpenVPN 2.6.14 x86_64-w64-mingw32\nhang\n"},
    // Far more than a pipe holds: the writer blocks once nobody reads.
    {"OutputLargerThanThePipe",
     "[version]\nprint OpenVPN 2.6.14 x86_64-w64-mingw32\nburst 5000 200\nhang\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VersionNoWaitTest, ::testing::ValuesIn(kNoWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
