/*
 * Checks the way from the raw command line to the options: stepping over the program path,
 * splitting the rest into tokens, and storing each option's parameter in g_options. Refusals are
 * seen in two places, the returned exit code and the messages the recorder kept. Both g_options
 * and the recorded messages are global, so they have to be reset before each parse whose outcome
 * is to be judged alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/options.h"
#include "message_recorder.h"
#include "resource.h"

namespace {

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_options(g_options);
    clear_recorded_messages();
  }
};

struct SplitCase {
  const char* text;
  std::vector<std::string> tokens;
};

TEST(SplitTokens, FollowsTheQuotingRules) {
  // A quote has meaning only at the start of a token, where it lets blanks in and is itself
  // removed. An empty pair of quotes still makes a token, unlike a run of blanks.
  const SplitCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"--connect office.ovpn", {"--connect", "office.ovpn"}},
      {"  --a   b  ", {"--a", "b"}},
      {"--config_dir \"C:\\Program Files\\OpenVPN\\config\"",
       {"--config_dir", "C:\\Program Files\\OpenVPN\\config"}},
      // Characters glued to the closing quote are dropped.
      {"--config_dir \"C:\\my dir\"x --log_dir y", {"--config_dir", "C:\\my dir", "--log_dir", "y"}},
      // A quote inside an unquoted token is an ordinary character.
      {"ab\"c d", {"ab\"c", "d"}},
      // Without a closing quote the token runs to the end, blanks included.
      {"--x \"a b c", {"--x", "a b c"}},
      // Only the blank separates: a tab belongs to the token.
      {"--a\tb c", {"--a\tb", "c"}},
      {"\"\" --x", {"", "--x"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(split_tokens(c.text), c.tokens) << "text: " << c.text;
}

// Here a tab does end the path and is skipped with the blanks, unlike in split_tokens. A quoted
// path that is never closed takes the whole text, leaving nothing to parse.
TEST(SkipProgramPath, StripsQuotedAndPlainPaths) {
  EXPECT_STREQ(skip_program_path("  \"C:\\Program Files\\q.exe\"  --help"), "--help");
  EXPECT_STREQ(skip_program_path("q.exe\t --a b"), "--a b");
  EXPECT_STREQ(skip_program_path("q.exe"), "");
  EXPECT_STREQ(skip_program_path("\"C:\\x y\\q.exe"), "");
}

struct ParseCase {
  const char* text;
  int exit_code;        // CMDLINE_CONTINUE when parsing goes on
  int message;          // 0 for none
  const char* message_text;
};

TEST_F(CommandLine, RefusesWhatItMustRefuse) {
  // Option names are case-sensitive, and a refused option is reported without its dashes. A token
  // that begins with dashes is not taken as a parameter, so "--log_dir --exe_path x" fails on
  // log_dir. As only blanks separate tokens, "config_dir\tx" is one unknown name. A token without
  // dashes where an option is expected returns 0, not 1.
  const ParseCase cases[] = {
      {"--help", 0, IDS_USAGE, ""},
      {"--connect a.ovpn --help", 0, IDS_USAGE, ""},
      {"--Help", 1, IDS_ERR_BAD_OPTION, "Help"},
      {"--HELP", 1, IDS_ERR_BAD_OPTION, "HELP"},
      {"-help", 0, IDS_ERR_NO_LEADING_DASHES, "-help"},
      {"help", 0, IDS_ERR_NO_LEADING_DASHES, "help"},
      // The second parameter is looked at as an option.
      {"--connect a.ovpn b.ovpn", 0, IDS_ERR_NO_LEADING_DASHES, "b.ovpn"},
      {"--log_dir", 1, IDS_ERR_BAD_OPTION, "log_dir"},
      {"--log_dir --exe_path x", 1, IDS_ERR_BAD_OPTION, "log_dir"},
      {"--disconnect_on_suspend 0", 1, IDS_ERR_BAD_OPTION, "disconnect_on_suspend"},
      {"--config_dir\tx", 1, IDS_ERR_BAD_OPTION, "config_dir\tx"},
      {"--exe_path a --frobnicate 1", 1, IDS_ERR_BAD_OPTION, "frobnicate"},
      {"--connect", 1, IDS_ERR_BAD_OPTION, "connect"},
      {"", CMDLINE_CONTINUE, 0, ""},
      {"--connect a.ovpn --ext_string conf", CMDLINE_CONTINUE, 0, ""},
  };
  for (const ParseCase& c : cases) {
    // The framework runs SetUp once per test, not per row. Without this call the messages of
    // earlier rows would remain and break the counts below.
    SetUp();
    EXPECT_EQ(split_command_line(c.text, "q.exe"), c.exit_code) << c.text;
    if (c.message == 0) {
      EXPECT_TRUE(recorded_messages().empty()) << c.text;
    } else {
      // Has to stop the test on failure, since the next lines read the first message.
      ASSERT_EQ(recorded_messages().size(), 1u) << c.text;
      EXPECT_EQ(recorded_messages()[0].id, c.message) << c.text;
      EXPECT_EQ(recorded_messages()[0].text, c.message_text) << c.text;
      EXPECT_EQ(recorded_messages()[0].kind, c.message == IDS_USAGE ? MESSAGE_USAGE : MESSAGE_WARNING);
    }
  }
}

TEST_F(CommandLine, SettingOptionsFillTheirFieldsCutToSize) {
  ASSERT_EQ(split_command_line("--passphrase_attempts 10 --config_dir \"C:\\Program Files\\OpenVPN\\cfg\" "
                               "--connectscript_timeout 12345 --ext_string 0123456789abcdefghij "
                               "--priority_string IDLE_PRIORITY_CLASS --show_balloon 2 --log_dir a --log_dir b",
                               "q.exe"),
            CMDLINE_CONTINUE);
  // A parameter too long for its field is cut without a message and parsing goes on: "10" becomes
  // "1", "12345" becomes "123", and the 20 characters of ext_string become 15.
  EXPECT_STREQ(g_options.passphrase_attempts_text, "1");
  EXPECT_STREQ(g_options.config_dir, "C:\\Program Files\\OpenVPN\\cfg");
  EXPECT_STREQ(g_options.connectscript_timeout_text, "123");
  EXPECT_STREQ(g_options.ext_string, "0123456789abcde");
  EXPECT_STREQ(g_options.priority_string, "IDLE_PRIORITY_CLASS");
  EXPECT_STREQ(g_options.show_balloon, "2");
  EXPECT_STREQ(g_options.log_dir, "b");  // the later value wins
  EXPECT_STREQ(g_options.exe_path, "");
}

// The empty token counts as the parameter, so --log_dir is still read as an option. Leaving the
// parameter out altogether is refused instead.
TEST_F(CommandLine, EmptyQuotedParameterLeavesTheFieldEmpty) {
  ASSERT_EQ(split_command_line("--config_dir \"\" --log_dir x", "q.exe"), CMDLINE_CONTINUE);
  EXPECT_STREQ(g_options.config_dir, "");
  EXPECT_STREQ(g_options.log_dir, "x");
}

// 259 is MAX_PATH, 260, less the terminating zero; the rest is dropped, not refused.
TEST_F(CommandLine, LongPathsKeep259Characters) {
  std::string long_path(400, 'p');
  ASSERT_EQ(split_command_line(("--exe_path " + long_path).c_str(), "q.exe"), CMDLINE_CONTINUE);
  EXPECT_EQ(std::strlen(g_options.exe_path), 259u);
}

TEST_F(CommandLine, FiftyConnectNamesAreAcceptedTheFirstExtraIsRefused) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += " --connect c" + std::to_string(i) + ".ovpn";
  ASSERT_EQ(split_command_line(text.c_str(), "q.exe"), CMDLINE_CONTINUE);
  EXPECT_TRUE(recorded_messages().empty());
  EXPECT_STREQ(g_options.connect[0], "c0.ovpn");
  EXPECT_STREQ(g_options.connect[49], "c49.ovpn");

  // Empties the list so that the 51st name alone causes the refusal. The recorded messages need no
  // clearing, as the first parse was just seen to leave none.
  reset_options(g_options);
  text += " --connect one-too-many.ovpn";
  EXPECT_EQ(split_command_line(text.c_str(), "q.exe"), 1);
  ASSERT_EQ(recorded_messages().size(), 1u);
  EXPECT_EQ(recorded_messages()[0].id, IDS_ERR_TOO_MANY_CONFIGS);
  // The message carries the limit, not the name that was refused.
  EXPECT_EQ(recorded_messages()[0].text, "50");
}

TEST_F(CommandLine, ConnectNamesOutliveTheParse) {
  // The names are read after the parse has returned, so they must not point into tokens that end
  // with it. Quotes are removed and the case of the letters is kept.
  ASSERT_EQ(split_command_line("--connect \"my office.ovpn\" --connect HOME.ovpn", "q.exe"), CMDLINE_CONTINUE);
  EXPECT_STREQ(g_options.connect[0], "my office.ovpn");
  EXPECT_STREQ(g_options.connect[1], "HOME.ovpn");
  // The slot after the last name stays null.
  EXPECT_EQ(g_options.connect[2], nullptr);
}

}  // namespace
