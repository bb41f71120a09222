/*
 * Checks the text and the waiting behind connection scripts and the log and configuration viewers.
 * Script name, folder and interpreter are built in steps into fixed-size buffers and end up in one
 * cmd.exe command line, so most tables sit right at the lengths where text starts to be cut. The
 * wait for a script runs against a fake whose exit code queries are scripted and whose pauses are
 * only recorded, so no time passes. The viewer command lines are compared with the full text cut
 * to the buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connection/script_names.h"
#include "connection/viewer_commands.h"

namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(ScriptName, SuffixPerKindWithinNinetyNineCharacters) {
  struct Case {
    std::string config_name;
    ScriptKind kind;
    std::string expected;
  };
  // The suffixes "_pre.bat", "_up.bat" and "_down.bat" have 8, 7 and 9 characters, so the longest
  // names that keep them whole have 91, 92 and 90. With 95 characters only 4 are left, which gives
  // "_dow"; the name itself is cut only beyond 99.
  const Case cases[] = {
      {"office", SCRIPT_PRECONNECT, "office_pre.bat"},
      {"office", SCRIPT_CONNECT, "office_up.bat"},
      {"office", SCRIPT_DISCONNECT, "office_down.bat"},
      {"my.office", SCRIPT_CONNECT, "my.office_up.bat"},
      {"", SCRIPT_CONNECT, "_up.bat"},
      // The whole just fits.
      {repeat('a', 91), SCRIPT_PRECONNECT, repeat('a', 91) + "_pre.bat"},
      {repeat('a', 92), SCRIPT_CONNECT, repeat('a', 92) + "_up.bat"},
      // The suffix goes on only as far as 99 characters allow.
      {repeat('a', 92), SCRIPT_PRECONNECT, repeat('a', 92) + "_pre.ba"},
      {repeat('a', 91), SCRIPT_DISCONNECT, repeat('a', 91) + "_down.ba"},
      {repeat('a', 95), SCRIPT_DISCONNECT, repeat('a', 95) + "_dow"},
      {repeat('a', 98), SCRIPT_CONNECT, repeat('a', 98) + "_"},
      // A name of 99 characters or more leaves no room for the suffix.
      {repeat('a', 99), SCRIPT_CONNECT, repeat('a', 99)},
      {repeat('a', 100), SCRIPT_PRECONNECT, repeat('a', 99)},
      {repeat('b', 259), SCRIPT_DISCONNECT, repeat('b', 99)},
  };
  for (const Case& c : cases) {
    // The 16 extra bytes lie behind the buffer the function may use, and the '#' filling makes any
    // write into them visible.
    char out[SCRIPT_NAME_CAPACITY + 16];
    std::memset(out, '#', sizeof out);
    build_script_name(out, c.config_name.c_str(), c.kind);
    // Compares up to the terminating zero, so a missing terminator fails as well: the '#' bytes
    // would be read as part of the name.
    EXPECT_EQ(out, c.expected) << "name of " << c.config_name.size() << " characters, kind " << c.kind;
    // Nothing is written past the 100-character buffer.
    for (size_t i = SCRIPT_NAME_CAPACITY; i < sizeof out; ++i) EXPECT_EQ(out[i], '#');
  }
}

TEST(ScriptPath, FolderAndNameCutTo255) {
  struct Case {
    std::string folder;
    std::string name;
    std::string expected;
  };
  // With the backslash the folder takes 249 of the 255 characters, so 6 remain for the name:
  // "ab_up.bat" becomes "ab_up.". A folder of 255 or more leaves room for neither backslash nor
  // name.
  const std::string long_folder = "C:\\" + repeat('f', 245);  // 248 characters
  const Case cases[] = {
      {"C:\\vpn\\config", "office_pre.bat", "C:\\vpn\\config\\office_pre.bat"},
      {"C:\\vpn\\config\\sub", "home_up.bat", "C:\\vpn\\config\\sub\\home_up.bat"},
      {"C:\\Program Files\\VPN\\config", "office_down.bat", "C:\\Program Files\\VPN\\config\\office_down.bat"},
      {long_folder, "ab_up.bat", long_folder + "\\ab_up."},
      {repeat('g', 259), "x_up.bat", repeat('g', 255)},
  };
  for (const Case& c : cases) {
    char out[SCRIPT_PATH_CAPACITY];
    build_script_path(out, c.folder.c_str(), c.name.c_str());
    EXPECT_EQ(out, c.expected) << c.folder << " + " << c.name;
  }
}

TEST(ScriptCommandLine, TheInterpreterRunsTheWholePathInQuotes) {
  const std::string cmd = "C:\\Windows\\Sysnative\\cmd.exe";
  const std::string paths[] = {
      "C:\\vpn\\config\\office_up.bat",
      "C:\\Program Files\\VPN\\config\\office_up.bat",
      "C:\\vpn & more\\config\\office_up.bat",
      "C:\\" + repeat('p', 252),  // the longest path a script can have
  };
  for (const std::string& path : paths) {
    char out[SCRIPT_COMMAND_LINE_CAPACITY];
    build_script_command_line(out, cmd.c_str(), path.c_str());
    // After /c, cmd.exe strips the outer pair of quotes when the text holds more than two. The
    // inner pair then still encloses the path, which keeps spaces and the & in a folder name from
    // splitting the command.
    EXPECT_EQ(out, "\"" + cmd + "\" /c \"\"" + path + "\"\"");
  }
  // The longest interpreter path with the longest script path: nothing cut.
  const std::string long_cmd = "C:\\" + repeat('w', 248) + "\\cmd.exe";
  // Ties the test to the constant: if the interpreter capacity changes, this stops the test
  // instead of letting it go on with a path that is no longer the longest.
  ASSERT_EQ(long_cmd.size(), static_cast<size_t>(SCRIPT_INTERPRETER_CAPACITY - 1));
  const std::string long_path = "C:\\" + repeat('p', 252);
  char out[SCRIPT_COMMAND_LINE_CAPACITY];
  // The line comes to 524 characters: 259 for the interpreter, 255 for the script path and 10 for
  // the quotes, the spaces and /c. The buffer needs one more for the terminator.
  build_script_command_line(out, long_cmd.c_str(), long_path.c_str());
  EXPECT_EQ(out, "\"" + long_cmd + "\" /c \"\"" + long_path + "\"\"");
}

// The native interpreter: Sysnative's under WOW64 where it exists, else
// System32's.
TEST(ScriptInterpreter, NativeCmdOfTheWindowsFolder) {
  struct Case {
    bool wow64;
    bool sysnative;
    const char* expected;
  };
  // For a 32-bit process on 64-bit Windows, System32 is redirected to the 32-bit folder, and
  // Sysnative is the way to the native one. Outside WOW64 the second flag has no effect, as the
  // last row shows.
  const Case cases[] = {
      {true, true, "C:\\Windows\\Sysnative\\cmd.exe"},
      {true, false, "C:\\Windows\\System32\\cmd.exe"},
      {false, false, "C:\\Windows\\System32\\cmd.exe"},
      {false, true, "C:\\Windows\\System32\\cmd.exe"},
  };
  for (const Case& c : cases) {
    char out[SCRIPT_INTERPRETER_CAPACITY];
    build_interpreter_path(out, "C:\\Windows", script_interpreter_folder(c.wow64, c.sysnative));
    EXPECT_STREQ(out, c.expected) << "wow64 " << c.wow64 << ", Sysnative " << c.sysnative;
  }
}

// A script whose exit code reads as the queries say, one per check; past the
// end of the list it keeps running.
struct FakeScript {
  // The 64-bit type keeps -1 apart from real exit codes: 0xC0000005 stays a positive number here,
  // where a 32-bit int would make it negative and read as a failed query.
  std::vector<int64_t> answers;  // -1: the query fails
  int checks = 0;
  // Milliseconds asked for by the wait loop. They are only written down, so a time-out of 15 costs
  // the test no real time.
  std::vector<unsigned> pauses;

  // The lambdas capture nothing and reach this object through the context pointer instead.
  ScriptWaitResult wait(int timeout, unsigned long* exit_code) {
    const ScriptWaitPlatform platform = {
        this,
        [](void* context, unsigned long* code) {
          FakeScript& s = *static_cast<FakeScript*>(context);
          int64_t answer =
              s.checks < static_cast<int>(s.answers.size()) ? s.answers[s.checks] : int64_t{SCRIPT_STILL_ACTIVE};
          // Counted before the failure return, so a failed query is a check too.
          ++s.checks;
          if (answer < 0) return false;
          *code = static_cast<unsigned long>(answer);
          return true;
        },
        [](void* context, unsigned ms) { static_cast<FakeScript*>(context)->pauses.push_back(ms); },
    };
    return wait_for_script(platform, timeout, exit_code);
  }
};

TEST(ScriptWait, ChecksAtMostTimeoutPlusOneTimes) {
  const int64_t RUNNING = SCRIPT_STILL_ACTIVE;
  struct Case {
    const char* what;
    int timeout;
    std::vector<int64_t> answers;
    ScriptWaitResult result;
    unsigned long exit_code;
    int checks;
  };
  // With a time-out of 3 the fourth check is the last: a script that ends there still counts as
  // ended, with code 7, while one that would show its end at a fifth check has timed out. An empty
  // list stands for a script that keeps running.
  const Case cases[] = {
      {"ended before the first check", 15, {0}, SCRIPT_ENDED, 0, 1},
      {"ended with 1 at the third check", 15, {RUNNING, RUNNING, 1}, SCRIPT_ENDED, 1, 3},
      {"ended at the last check", 3, {RUNNING, RUNNING, RUNNING, 7}, SCRIPT_ENDED, 7, 4},
      {"never ends", 15, {}, SCRIPT_TIMED_OUT, 0, 16},
      {"never ends, time-out 1", 1, {}, SCRIPT_TIMED_OUT, 0, 2},
      {"ends one check too late", 3, {RUNNING, RUNNING, RUNNING, RUNNING, 0}, SCRIPT_TIMED_OUT, 0, 4},
      {"query fails at once", 10, {-1}, SCRIPT_QUERY_FAILED, 0, 1},
      {"query fails while running", 10, {RUNNING, -1}, SCRIPT_QUERY_FAILED, 0, 2},
      {"large exit code", 5, {0xC0000005LL}, SCRIPT_ENDED, 0xC0000005UL, 1},
  };
  for (const Case& c : cases) {
    FakeScript script;
    script.answers = c.answers;
    // Differs from every exit code in the table, so a result of SCRIPT_ENDED without the code
    // being stored would fail.
    unsigned long exit_code = 12345;
    EXPECT_EQ(script.wait(c.timeout, &exit_code), c.result) << c.what;
    // The exit code is compared only for a script that ended; for the other results its value is
    // left open.
    if (c.result == SCRIPT_ENDED) {
      EXPECT_EQ(exit_code, c.exit_code) << c.what;
    }
    EXPECT_EQ(script.checks, c.checks) << c.what;
    // One second after every check that found the script still running.
    const int running_checks = c.result == SCRIPT_TIMED_OUT ? c.checks : c.checks - 1;
    // A time-out of 15 gives 16 checks and 16 pauses, the last check being followed by one too. A
    // script found ended at the third check gives 2, because the check that ends the wait has no
    // pause after it.
    EXPECT_EQ(script.pauses, std::vector<unsigned>(running_checks, 1000u)) << c.what;
  }
}

TEST(ViewerCommandLine, ProgramAndFileQuotedCutAt199) {
  struct Case {
    std::string full;  // the line before any cut
    std::string built;
  };
  // Returns a std::string because the local buffer is gone once the lambda returns. Both lambdas
  // run while the table is being filled, so each row already holds the finished line.
  auto view = [](const std::string& viewer, const std::string& log) {
    char out[VIEWER_COMMAND_LINE_CAPACITY];
    build_view_log_command_line(out, viewer.c_str(), log.c_str());
    return std::string(out);
  };
  auto edit = [](const std::string& editor, const std::string& folder, const std::string& file) {
    char out[VIEWER_COMMAND_LINE_CAPACITY];
    build_edit_config_command_line(out, editor.c_str(), folder.c_str(), file.c_str());
    return std::string(out);
  };
  // The viewer part takes 26 characters up to the quote that opens the file, which leaves 173 of
  // this path's 234.
  const std::string long_log = "C:\\" + repeat('l', 220) + "\\office.log";
  // The folder's 153 characters and a backslash leave 19 for the file, so this cut falls inside
  // the file name.
  const std::string long_folder = "C:\\" + repeat('c', 150);
  const std::string long_file = repeat('n', 80) + ".ovpn";
  const Case cases[] = {
      {"\"C:\\WINDOWS\\notepad.exe\" \"C:\\vpn\\log\\office.log\"",
       view("C:\\WINDOWS\\notepad.exe", "C:\\vpn\\log\\office.log")},
      {"\"C:\\Program Files\\Viewer\\view.exe\" \"C:\\vpn\\log\\office.log\"",
       view("C:\\Program Files\\Viewer\\view.exe", "C:\\vpn\\log\\office.log")},
      {"\"C:\\WINDOWS\\notepad.exe\" \"C:\\vpn\\config\\office.ovpn\"",
       edit("C:\\WINDOWS\\notepad.exe", "C:\\vpn\\config", "office.ovpn")},
      {"\"C:\\WINDOWS\\notepad.exe\" \"C:\\vpn\\config\\sub\\home.ovpn\"",
       edit("C:\\WINDOWS\\notepad.exe", "C:\\vpn\\config\\sub", "home.ovpn")},
      {"\"C:\\WINDOWS\\notepad.exe\" \"" + long_log + "\"", view("C:\\WINDOWS\\notepad.exe", long_log)},
      {"\"C:\\WINDOWS\\notepad.exe\" \"" + long_folder + "\\" + long_file + "\"",
       edit("C:\\WINDOWS\\notepad.exe", long_folder, long_file)},
      // Exactly 199 characters stay whole; at 200 the closing quote goes.
      {"\"v\" \"" + repeat('x', 193) + "\"", view("v", repeat('x', 193))},
      {"\"v\" \"" + repeat('x', 194) + "\"", view("v", repeat('x', 194))},
  };
  for (const Case& c : cases) {
    // Shorter lines pass through substr unchanged. For the viewer "v", 5 characters come before
    // the file and 1 after it: 193 makes 199 and stays whole, 194 makes 200 and loses the closing
    // quote.
    const std::string expected = c.full.substr(0, VIEWER_COMMAND_LINE_CAPACITY - 1);
    EXPECT_EQ(c.built, expected);
  }
}

}  // namespace
