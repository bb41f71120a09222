// Start-up order, the single-instance test, the usage box and the normal
// end.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmoor_test.h"

namespace e2e {
namespace {

using StartupTest = QuillmoorTest;

TEST_F(StartupTest, CompletesWithoutConfigurationsAndEndsWithZeroOnClose) {
  Quillmoor::Outcome out = startup("");
  ASSERT_TRUE(reached_main_window(out));
  // last_ stands for the copy that startup() has just launched; its window is needed to end it
  // from outside.
  HWND main = last_->main_window();
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(IsWindowVisible(main)) << "the main window is never shown";

  // Posted and not sent, so the test does not wait inside the window procedure of the other
  // process; wait_exit does the waiting.
  PostMessageA(main, WM_CLOSE, 0, 0);
  std::optional<DWORD> code = last_->wait_exit();
  // An empty result means the process was still running when the wait ended, so it must be ruled
  // out before the code is read.
  ASSERT_TRUE(code.has_value()) << "no end after WM_CLOSE";
  EXPECT_EQ(*code, 0u);
}

TEST_F(StartupTest, UsageBoxHasItsOwnCaptionNoIconAndOnlyOk) {
  Quillmoor::Outcome out = startup("--help");
  // Exactly one box is required before front() is used, and on failure the whole outcome is
  // printed.
  ASSERT_EQ(out.boxes.size(), 1u) << out.describe();
  const MessageBoxInfo& box = out.boxes.front();
  EXPECT_EQ(box.caption, text::kUsageCaption);
  EXPECT_EQ(box.text, text::kUsage);
  EXPECT_EQ(box.icon, BoxIcon::NONE);
  // Comparing the whole list rules out further buttons as well as a missing OK.
  EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
  EXPECT_FALSE(out.main_window);
  EXPECT_TRUE(out.exited);
  // Asking for help is no error, so the code is 0, while an unknown option ends with 1.
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_TRUE(world_.peer_runs().empty()) << "--help ends before OpenVPN is probed";
}

// Starts a first copy and keeps it running, so that a test's own startup() is the second one.
class SecondInstanceTest : public QuillmoorTest {
 protected:
  void SetUp() override {
    QuillmoorTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function. Without this test the first
    // copy would be started in a world that is not ready.
    if (HasFatalFailure()) return;
    Quillmoor::Outcome out = startup("");
    ASSERT_TRUE(reached_main_window(out));
    // Kept aside because the tests call startup() again and must still be able to reach the first
    // copy.
    first_ = last_;
    first_window_ = first_->main_window();
  }

  // Uses EXPECT throughout so that one call reports all differences: the process, the old window
  // handle, and whether that handle is still the main window or was replaced by a new one.
  void expect_first_untouched() {
    EXPECT_TRUE(first_->running());
    EXPECT_TRUE(IsWindow(first_window_));
    EXPECT_EQ(first_->main_window(), first_window_);
  }

  Quillmoor* first_ = nullptr;
  HWND first_window_ = nullptr;
};

TEST_F(SecondInstanceTest, IsRefusedWith1304AndLeavesTheFirstAlone) {
  // The first copy has already probed OpenVPN, so the number of runs is compared with this count
  // and not with zero.
  size_t probes = world_.peer_runs().size();
  ASSERT_TRUE(ended_with_box(startup(""), text::kAlreadyRunning, 1));
  expect_first_untouched();
  EXPECT_EQ(world_.peer_runs().size(), probes) << "the second copy must not probe OpenVPN";
}

TEST_F(SecondInstanceTest, IsRefusedBeforeTheSettingsAreRead) {
  // Without OpenVPN's key the settings would fail with 1803; the
  // single-instance test comes first.
  ASSERT_TRUE(reg_delete_tree(HKEY_LOCAL_MACHINE, kOpenVpnKey));
  // The first copy loaded its settings before the key was deleted, so it must carry on undisturbed
  // while the second is refused.
  ASSERT_TRUE(ended_with_box(startup(""), text::kAlreadyRunning, 1));
  expect_first_untouched();
}

struct CommandLineFirstCase {
  const char* name;
  const char* args;
  // A std::string, since two of the rows hold text put together by format_message.
  std::string text;
  DWORD exit_code;
};

void PrintTo(const CommandLineFirstCase& c, std::ostream* os) { *os << c.name; }

class SecondInstanceCommandLineTest : public SecondInstanceTest,
                                      public ::testing::WithParamInterface<CommandLineFirstCase> {
};

// With a first copy running, the box must show the command line's own message and not the one
// about a second instance.
TEST_P(SecondInstanceCommandLineTest, CommandLineIsHandledBeforeTheInstanceTest) {
  Quillmoor::Outcome out = startup(GetParam().args);
  ASSERT_EQ(out.boxes.size(), 1u) << out.describe();
  EXPECT_EQ(out.boxes.front().text, GetParam().text);
  EXPECT_TRUE(out.exited) << out.describe();
  EXPECT_EQ(out.exit_code, GetParam().exit_code);
  expect_first_untouched();
}

// The exit codes differ although each row ends in a box: only the unknown option counts as a
// failure, while a word without dashes ends with 0 like the help.
const CommandLineFirstCase kCommandLineFirstCases[] = {
    {"Help", "--help", text::kUsage, 0},
    {"UnknownOption", "--bogus", format_message(text::kOptionsError, "bogus"), 1},
    {"NoLeadingDashes", "help", format_message(text::kNoLeadingDashes, "help"), 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SecondInstanceCommandLineTest,
                         ::testing::ValuesIn(kCommandLineFirstCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Which step of start-up comes before which: each case sets up two faults
// of different steps and sees only the earlier one's report.
struct OrderCase {
  const char* name;
  std::function<void(World&)> setup;
  const char* args;
  // The expected boxes in the order they appear; an empty list means that the program ends without
  // showing any.
  std::vector<std::string> boxes;
  // Tells whether start-up got as far as running OpenVPN, which places the failure before or after
  // the probe.
  bool probe_runs;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class StartupOrderTest : public QuillmoorTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(StartupOrderTest, EarlierStepReportsFirst) {
  GetParam().setup(world_);
  Quillmoor::Outcome out = startup(GetParam().args);
  // A silent end needs its own check, as there is no box text to compare.
  if (GetParam().boxes.empty()) {
    EXPECT_TRUE(ended_silently(out, 1));
  } else {
    EXPECT_TRUE(ended_with_boxes(out, GetParam().boxes, 1));
  }
  EXPECT_EQ(!world_.peer_runs().empty(), GetParam().probe_runs);
}

// Two files of the same name in different folders, which discovery reports as a duplicate.
void duplicate_configs(World& w) {
  w.add_config("a.ovpn");
  w.add_config("sub\\a.ovpn");
}

// The first three rows stop at the earlier fault. In the last one the duplicate is reported but
// does not stop start-up, so both boxes are expected and their order shows which step came first.
const OrderCase kOrderCases[] = {
    {"CommandLineBeforeSettings",
     [](World&) { reg_delete_tree(HKEY_LOCAL_MACHINE, kOpenVpnKey); }, "--bogus",
     {format_message(text::kOptionsError, "bogus")}, false},
    {"SettingsBeforeProbe",
     [](World& w) {
       // This fault would end the probe, but the attempts value of "0" must stop the program
       // before OpenVPN is run at all.
       w.write_scenario("version_silent\n");
       reg_set_string(HKEY_CURRENT_USER, kQuillmoorKey, "passphrase_attempts", "0");
     },
     "", {text::kPassphraseAttemptsRange}, false},
    {"ProbeBeforeDiscovery",
     [](World& w) {
       // The probe's failure shows no box, so the missing duplicate message is the sign that
       // discovery was never reached.
       w.write_scenario("version_silent\n");
       duplicate_configs(w);
     },
     "", {}, true},
    {"DiscoveryBeforeAutostartNames", duplicate_configs, "--connect missing.ovpn",
     {format_message(text::kDuplicateConfig, "a.ovpn"),
      format_message(text::kAutostartMissing, "missing.ovpn")},
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
