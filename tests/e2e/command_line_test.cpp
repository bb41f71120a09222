// The command line: how the text is split into tokens, which options exist,
// and what reaches the settings.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmoor_test.h"

namespace e2e {
namespace {

// Command lines that end start-up with one box.
struct RefusedCase {
  const char* name;
  const char* args;
  // Also decides the icon the test expects: a row with text::kCaption must show the warning icon,
  // and a row with any other caption must show none.
  std::string caption;
  std::string text;
  // Zero for the usage text and for a token without two leading dashes, 1 for an option error.
  DWORD exit_code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase. Without it a failure would print the struct as raw bytes instead of the row's name.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRefusedTest : public QuillmoorTest,
                               public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CommandLineRefusedTest, ShowsItsBoxAndExits) {
  const RefusedCase& c = GetParam();
  Quillmoor::Outcome out = startup(c.args);
  // An assertion and not an expectation, because front() below is undefined on an empty list. It
  // also fails when a second box follows the first.
  ASSERT_EQ(out.boxes.size(), 1u) << out.describe();
  EXPECT_EQ(out.boxes.front().caption, c.caption);
  EXPECT_EQ(out.boxes.front().text, c.text);
  EXPECT_EQ(out.boxes.front().buttons, std::vector<int>{IDOK});
  EXPECT_EQ(out.boxes.front().icon,
            c.caption == text::kCaption ? BoxIcon::WARNING : BoxIcon::NONE);
  EXPECT_FALSE(out.main_window);
  EXPECT_TRUE(out.exited) << out.describe();
  EXPECT_EQ(out.exit_code, c.exit_code);
  EXPECT_TRUE(world_.peer_runs().empty()) << "the command line is checked before OpenVPN is probed";
}

// Takes the token as it stands after quotes are removed, any single dash included: -help is
// reported whole, and a pair of quotes with nothing between them gives an empty argument.
std::string no_dashes(const char* argument) {
  return format_message(text::kNoLeadingDashes, argument);
}
// Takes the option without its two dashes, so --bogus is reported as bogus.
std::string options_error(const char* name) { return format_message(text::kOptionsError, name); }

// Tokens are judged from left to right and the first one that ends start-up decides the box:
// "--bogus --help" gives the error, "--help --bogus" the usage text. Only blanks separate tokens,
// so a tab stays inside the option's name. A quoted token ends at its closing quote and what is
// glued to it is lost: "--hel"p is read as --hel and reported as hel. A token that starts with two
// dashes is not taken as the parameter of the option before it.
const RefusedCase kRefusedCases[] = {
    {"WordWithoutDashes", "help", text::kCaption, no_dashes("help"), 0},
    {"SingleDash", "-help", text::kCaption, no_dashes("-help"), 0},
    {"EmptyQuotedToken", "\"\"", text::kCaption, no_dashes(""), 0},
    {"SecondParameterOfConnect", "--connect a.ovpn b.ovpn", text::kCaption, no_dashes("b.ovpn"), 0},
    {"SecondParameterOfASetting", "--allow_edit 1 0", text::kCaption, no_dashes("0"), 0},
    {"HelpIsCaseSensitive", "--Help", text::kCaption, options_error("Help"), 1},
    {"HelpInCapitals", "--HELP", text::kCaption, options_error("HELP"), 1},
    {"UnknownOption", "--bogus", text::kCaption, options_error("bogus"), 1},
    {"NoDisconnectOnSuspendOption", "--disconnect_on_suspend 0", text::kCaption,
     options_error("disconnect_on_suspend"), 1},
    {"RegistryNameIsNoOption", "--config_ext ovpn", text::kCaption, options_error("config_ext"), 1},
    {"MissingParameterAtTheEnd", "--log_dir", text::kCaption, options_error("log_dir"), 1},
    {"MissingParameterBeforeAnOption", "--log_dir --help", text::kCaption, options_error("log_dir"),
     1},
    {"ConnectWithoutName", "--connect", text::kCaption, options_error("connect"), 1},
    {"EarlierErrorWins", "--bogus --help", text::kCaption, options_error("bogus"), 1},
    {"BlanksAroundAreSeparators", "   --bogus    ", text::kCaption, options_error("bogus"), 1},
    {"TabBelongsToTheToken", "--log_dir\tC:\\x", text::kCaption, options_error("log_dir\tC:\\x"), 1},
    {"TabJoinsConnectAndName", "--connect\ta.ovpn", text::kCaption, options_error("connect\ta.ovpn"),
     1},
    {"QuotedOption", "\"--bogus\"", text::kCaption, options_error("bogus"), 1},
    {"CharactersGluedToTheClosingQuoteAreDropped", "\"--hel\"p", text::kCaption,
     options_error("hel"), 1},
    {"QuoteInsideAnUnquotedToken", "--bo\"gus", text::kCaption, options_error("bo\"gus"), 1},
    {"UnclosedQuoteRunsToTheEnd", "\"--bogus x", text::kCaption, options_error("bogus x"), 1},
    {"Help", "--help", text::kUsageCaption, text::kUsage, 0},
    {"HelpBeforeAnError", "--help --bogus", text::kUsageCaption, text::kUsage, 0},
    {"QuotedHelpWithGluedCharacters", "\"--help\"x", text::kUsageCaption, text::kUsage, 0},
};

// The row's name becomes part of the test's name, so it must be unique in the table and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string connect_options(int count) {
  std::string args;
  for (int i = 1; i <= count; ++i) {
    // A two-digit number makes 19 characters and the terminator, so there is room to spare;
    // snprintf would cut a longer text, not overrun.
    char name[32];
    std::snprintf(name, sizeof name, "--connect c%02d.ovpn ", i);
    args += name;
  }
  return args;
}

using ConnectLimitTest = QuillmoorTest;

TEST_F(ConnectLimitTest, FiftyNamesAreAcceptedThenCheckedAgainstTheFiles) {
  // No such files: the first name is reported after start-up went on past
  // the command line and the probe.
  ASSERT_TRUE(ended_with_box(startup(connect_options(text::kMaxConfigs)),
                             format_message(text::kAutostartMissing, "c01.ovpn"), 1));
  // The single run is the probe; no connection was started for any of the names.
  EXPECT_EQ(world_.peer_runs().size(), 1u);
}

TEST_F(ConnectLimitTest, TheFiftyFirstNameIsRefusedWith1201) {
  ASSERT_TRUE(ended_with_box(startup(connect_options(text::kMaxConfigs + 1)),
                             format_message(text::kTooManyConfigs, text::kMaxConfigs), 1));
  // One name more than the limit stops start-up before the probe, whereas the accepted list above
  // gets as far as one run.
  EXPECT_TRUE(world_.peer_runs().empty());
}

// Values that reach a setting, seen through what start-up does with them.
struct ValueCase {
  const char* name;
  // May be null. Prepares files in the test's world before the arguments are built and the program
  // starts.
  std::function<void(World&)> setup;
  // A function and not a string, because the paths depend on a world that exists only while the
  // test runs. Unlike the other two it is called unchecked, so each row must supply it.
  std::function<std::string(const World&)> args;
  // The box start-up ends with; empty when it reaches the main window.
  std::function<std::string(const World&)> box;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class CommandLineValueTest : public QuillmoorTest,
                             public ::testing::WithParamInterface<ValueCase> {};

TEST_P(CommandLineValueTest, ReachesTheSetting) {
  const ValueCase& c = GetParam();
  // Calling an empty std::function throws, hence the check here and for the box below.
  if (c.setup) c.setup(world_);
  std::string args = c.args(world_);
  Quillmoor::Outcome out = startup(args);
  std::string box = c.box ? c.box(world_) : std::string();
  if (box.empty()) {
    EXPECT_TRUE(reached_main_window(out)) << "args: " << args;
  } else {
    EXPECT_TRUE(ended_with_box(out, box, 1)) << "args: " << args;
  }
}

// The blank in the folder name makes the quoting rows meaningful: unquoted, the path would be
// split there. As the failure box quotes the path, it shows exactly which text reached the
// setting.
std::string missing_exe(const World& w) { return join(w.install(), "no such\\openvpn.exe"); }

// The box names the program, the probe's command line and the folder of the program, so a single
// wrong character in the path fails the comparison.
std::string create_process_failed(const std::string& exe) {
  return format_message(text::kCreateProcessFailed, exe.c_str(), "openvpn --version",
                        parent_folder(exe).c_str());
}

// Inside OpenVPN's install folder: the elevated program takes a folder of
// configurations from nowhere an ordinary user could change.
void config_in_folder_with_blank(World& w) {
  write_file(join(w.install(), "x y\\a.ovpn"), "remote 192.0.2.1\n");
}

// Rows without a box expect the main window. With --connect that proves the setting arrived, since
// a name that is not found ends start-up with a box. Numeric values are cut to a fixed number of
// characters before the range check: 10 passphrase attempts become 1 and pass, while a script
// timeout of 1000 becomes 100 and is refused. 99x passes despite its letter.
const ValueCase kValueCases[] = {
    {"QuotedPathWithBlanks", nullptr,
     [](const World& w) { return "--exe_path \"" + missing_exe(w) + "\""; },
     [](const World& w) { return create_process_failed(missing_exe(w)); }},
    {"GluedCharactersDroppedFromAPath", nullptr,
     [](const World& w) { return "--exe_path \"" + missing_exe(w) + "\"junk"; },
     [](const World& w) { return create_process_failed(missing_exe(w)); }},
    {"UnclosedQuoteTakesTheRest", nullptr,
     [](const World& w) { return "--exe_path \"" + missing_exe(w); },
     [](const World& w) { return create_process_failed(missing_exe(w)); }},
    {"LaterValueWins", nullptr,
     [](const World& w) {
       // The first path is the working one, so start-up would reach the main window if the earlier
       // value were kept.
       return "--exe_path \"" + w.openvpn_exe() + "\" --exe_path \"" + missing_exe(w) + "\"";
     },
     [](const World& w) { return create_process_failed(missing_exe(w)); }},
    {"ConfigFolderWithBlank", config_in_folder_with_blank,
     [](const World& w) { return "--config_dir \"" + join(w.install(), "x y") + "\" --connect a.ovpn"; },
     nullptr},
    {"ConfigFolderWithGluedCharacters", config_in_folder_with_blank,
     [](const World& w) {
       // The z after the closing quote must vanish; kept, it would name the folder "x yz", where
       // there is no a.ovpn.
       return "--config_dir \"" + join(w.install(), "x y") + "\"z --connect a.ovpn";
     },
     nullptr},
    {"EmptyConfigFolderLeavesTheRegistryValue",
     [](World& w) { w.add_config("a.ovpn"); },
     [](const World&) { return std::string("--config_dir \"\" --connect a.ovpn"); }, nullptr},
    {"OtherExtension", [](World& w) { w.add_config("a.conf"); },
     [](const World&) { return std::string("--ext_string conf --connect a.conf"); }, nullptr},
    {"PassphraseAttemptsKeepsOneCharacter", nullptr,
     [](const World&) { return std::string("--passphrase_attempts 10"); }, nullptr},
    {"PassphraseAttemptsZero", nullptr,
     [](const World&) { return std::string("--passphrase_attempts 0"); },
     [](const World&) { return std::string(text::kPassphraseAttemptsRange); }},
    {"ConnectScriptTimeoutKeepsThreeCharacters", nullptr,
     [](const World&) { return std::string("--connectscript_timeout 1000"); },
     [](const World&) { return std::string(text::kConnectScriptTimeoutRange); }},
    {"ConnectScriptTimeoutTrailingLetter", nullptr,
     [](const World&) { return std::string("--connectscript_timeout 99x"); }, nullptr},
    {"DisconnectScriptTimeoutZero", nullptr,
     [](const World&) { return std::string("--disconnectscript_timeout 0"); },
     [](const World&) { return std::string(text::kDisconnectScriptTimeoutRange); }},
    {"PreconnectScriptTimeoutKeepsThreeCharacters", nullptr,
     [](const World&) { return std::string("--preconnectscript_timeout 1009"); },
     [](const World&) { return std::string(text::kPreconnectScriptTimeoutRange); }},
};

// ValuesIn takes the length from the array itself, so a new row needs no change here.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
