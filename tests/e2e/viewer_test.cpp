// View Log (600 + i) and Edit Config (700 + i): the log viewer and the
// editor are copies of qm_recorder.exe, which records the command line it
// was given and the folder it was started in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_client.h"
#include "prompt_helpers.h"
#include "quillmoor_test.h"

namespace e2e {
namespace {

const char kViewerFailed[] = "Error starting log-viewer: %s";     // 1101
const char kEditorFailed[] = "Error starting config-editor: %s";  // 1102

class ViewerTest : public RecorderTest {
 protected:

};

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

struct LaunchCase {
  int command;               // 600 View Log, 700 Edit Config
  std::string config_file;   // the entry
  std::string command_line;  // in full, before the cut at 199 characters
  std::string folder;        // working folder
};

TEST_F(ViewerTest, ViewLogAndEditConfigStartTheirProgramOnTheEntrysFileInItsFolder) {
  // Inside OpenVPN's install folder, where an administrator would put them
  // (the elevated program takes them from nowhere else).
  const std::string viewer = join(world_.install(), "tools\\qm_recorder.exe");
  // The editor's path has a blank: quoted, it runs the editor itself, never
  // INSTALL\my.exe, the program the words before the blank would name.
  const std::string editor = join(world_.install(), "my tools\\editor.exe");
  const std::string decoy = join(world_.install(), "my.exe");
  copy_recorder(viewer);
  copy_recorder(editor);
  copy_recorder(decoy);
  ASSERT_TRUE(set_setting("log_viewer", viewer));
  ASSERT_TRUE(set_setting("editor", editor));

  // A name long enough to take both command lines past 199 characters.
  const std::string long_name = "long" + std::string(146, 'n');
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("sub\\home.ovpn"));
  ASSERT_TRUE(world_.add_config(long_name + ".ovpn"));
  const std::string config = world_.config();
  const std::string sub = join(config, "sub");
  const std::vector<LaunchCase> cases = {
      {600, "office.ovpn", quoted(viewer) + " \"" + join(world_.log(), "office.log") + "\"", world_.log()},
      {600, "home.ovpn", quoted(viewer) + " \"" + join(world_.log(), "home.log") + "\"", world_.log()},
      {600, long_name + ".ovpn", quoted(viewer) + " \"" + join(world_.log(), long_name + ".log") + "\"",
       world_.log()},
      {700, "office.ovpn", quoted(editor) + " \"" + config + "\\office.ovpn\"", config},
      {700, "home.ovpn", quoted(editor) + " \"" + sub + "\\home.ovpn\"", sub},
      {700, long_name + ".ovpn", quoted(editor) + " \"" + config + "\\" + long_name + ".ovpn\"", config},
  };
  ASSERT_TRUE(run_program());
  // The entries have never been connected: there is no log file yet, and
  // the viewer is started on its path all the same.
  ASSERT_FALSE(file_exists(join(world_.log(), "office.log")));

  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " " + c.config_file);
    size_t before = read_recorder_runs(record_).size();
    command(c.command, c.config_file);
    std::vector<RecorderRun> runs;
    ASSERT_TRUE(wait_until(
        [&] {
          runs = read_recorder_runs(record_);
          return runs.size() > before;
        },
        kPromptTimeoutMs))
        << "no program started";
    const RecorderRun& r = runs.back();
    EXPECT_EQ(r.cmdline, c.command_line.substr(0, 199));
    EXPECT_TRUE(equal_paths(r.cwd, c.folder)) << r.cwd;
    EXPECT_TRUE(equal_paths(r.exe, c.command == 600 ? viewer : editor)) << r.exe;
    EXPECT_TRUE(r.console) << "not started in a console of its own";
    EXPECT_TRUE(find_message_boxes(q_->pid(), text::kCaption).empty());
  }
  // The long lines were really cut.
  EXPECT_GT(cases[2].command_line.size(), 199u);
  EXPECT_GT(cases[5].command_line.size(), 199u);
}

// A plain install: the defaults, Notepad in the Windows folder, pass the
// elevated program's check and are started (the probe reads the calls; the
// Notepads are ended afterwards).
TEST_F(ViewerTest, TheDefaultNotepadViewsAndEdits) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(run_program());
  Probe probe;
  std::string error;
  ASSERT_TRUE(probe.attach(main_, &error)) << error;
  const std::string notepad = join(windows_directory(), "notepad.exe");
  const std::string expected[] = {
      "app=[" + notepad + "] cmd=[" + quoted(notepad) + " \"" + join(world_.log(), "office.log") + "\"]",
      "app=[" + notepad + "] cmd=[" + quoted(notepad) + " \"" + join(world_.config(), "office.ovpn") + "\"]",
  };
  const int commands[] = {600, 700};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(commands[i]);
    command(commands[i], "office.ovpn");
    EXPECT_TRUE(wait_until(
        [&] {
          for (const std::string& call : probe.process_calls())
            if (call.find(expected[i]) != std::string::npos) return true;
          return false;
        },
        kPromptTimeoutMs))
        << "no call with " << expected[i];
  }
  EXPECT_TRUE(find_message_boxes(q_->pid(), text::kCaption).empty());
  kill_processes("notepad.exe", "");
}

TEST_F(ViewerTest, AProgramThatCannotStartIsNamedInItsMessage) {
  const std::string viewer = join(world_.install(), "missing\\viewer.exe");
  const std::string editor = join(world_.install(), "missing\\editor.exe");
  ASSERT_TRUE(set_setting("log_viewer", viewer));
  ASSERT_TRUE(set_setting("editor", editor));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(run_program());
  const struct {
    int command;
    std::string message;
  } cases[] = {
      {600, format_message(kViewerFailed, viewer.c_str())},
      {700, format_message(kEditorFailed, editor.c_str())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    command(c.command, "office.ovpn");
    std::optional<MessageBoxInfo> box = q_->wait_message_box(text::kCaption, kPromptTimeoutMs);
    ASSERT_TRUE(box.has_value()) << "no message";
    EXPECT_EQ(box->text, c.message);
    EXPECT_EQ(box->icon, BoxIcon::WARNING);
    EXPECT_EQ(box->buttons, std::vector<int>{IDOK});
    press(box->hwnd, IDOK);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(box->hwnd); }, 5000));
  }
}

}  // namespace
}  // namespace e2e
