// Helpers of the end-to-end tests of the prompt dialogs, the connection
// scripts and the log viewer / editor: finding the program's dialogs and
// status windows, typing into them, the configuration table in discovery
// order, hold events, and the records of qm_recorder.exe (the stand-in for
// the viewer, the editor and the programs that scripts run).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "quillmoor_test.h"
#include "text_escape.h"

namespace e2e {

constexpr DWORD kPromptTimeoutMs = 15000;

// The connected marker line the test scenarios print.
constexpr char kMarkerLine[] = "Thu Jan  1 10:00:01 2026 Initialization Sequence Completed";

// A message to a window of another process that gives up after 2 s, so a
// hung program cannot hang the test.
inline LRESULT send_bounded_a(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutA(hwnd, msg, wparam, lparam, SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000, &result)) return 0;
  return static_cast<LRESULT>(result);
}

// The text of a control of another process (WM_GETTEXT, copied across by the
// system). Empty when the control does not exist.
inline std::string control_text_of(HWND control) {
  if (control == nullptr) return std::string();
  LRESULT len = send_bounded_a(control, WM_GETTEXTLENGTH, 0, 0);
  std::string text(static_cast<size_t>(len) + 1, '\0');
  LRESULT got = send_bounded_a(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]));
  text.resize(static_cast<size_t>(got));
  return text;
}

// Types UTF-16 text into an edit control of another process: WM_SETTEXT sent
// as a wide message, so characters outside the ANSI code page arrive intact.
inline bool type_text(HWND dialog, int control, const std::wstring& text) {
  HWND edit = GetDlgItem(dialog, control);
  if (edit == nullptr) return false;
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                             2000, &result) != 0 &&
         result != 0;
}

// Closes a dialog the way its title-bar close button does.
inline void close_with_close_box(HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }

inline std::string caption_of(HWND hwnd) {
  char buf[512] = "";
  int n = GetWindowTextA(hwnd, buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The passphrase dialog (150) of a process: a visible "#32770" captioned
// "OpenVPN" with the passphrase field 151. The status window starts with the
// same caption, hence the test for the field.
inline HWND find_passphrase_dialog(DWORD pid) {
  for (HWND w : find_windows_of_class(pid, "#32770"))
    if (IsWindowVisible(w) && caption_of(w) == "OpenVPN" && GetDlgItem(w, 151) != nullptr) return w;
  return nullptr;
}

// The user-authentication dialog (180) of a process, found by its caption
// with the em dash.
inline HWND find_auth_dialog(DWORD pid) {
  for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", L"OpenVPN\u2014User Authentication"); w != nullptr;
       w = FindWindowExW(nullptr, w, L"#32770", L"OpenVPN\u2014User Authentication")) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid && IsWindowVisible(w)) return w;
  }
  return nullptr;
}

inline HWND wait_window(const std::function<HWND()>& find, DWORD timeout_ms = kPromptTimeoutMs) {
  HWND found = nullptr;
  wait_until([&] { return (found = find()) != nullptr; }, timeout_ms);
  return found;
}

// The status window of a connection, shown or hidden:
// "OpenVPN Connection (NAME)".
inline HWND find_status_window(DWORD pid, const std::string& config_name) {
  const std::string caption = "OpenVPN Connection (" + config_name + ")";
  for (HWND w : find_windows_of_class(pid, "#32770"))
    if (caption_of(w) == caption) return w;
  return nullptr;
}

// The status line (161) of a connection's status window; empty when there
// is no window.
inline std::string status_line(DWORD pid, const std::string& config_name) {
  HWND w = find_status_window(pid, config_name);
  return w != nullptr ? control_text_of(GetDlgItem(w, 161)) : std::string();
}

inline bool wait_status_line(DWORD pid, const std::string& config_name, const std::string& text,
                             DWORD timeout_ms = kPromptTimeoutMs) {
  return wait_until([&] { return status_line(pid, config_name) == text; }, timeout_ms);
}

// The configuration files in the order of the connection table: the
// configuration folder's own files as the folder search returns them, then
// each sub-folder's, sub-folder by sub-folder. Relative paths.
inline std::vector<std::string> table_order(const std::string& config_dir, const std::string& ext = ".ovpn") {
  auto is_config = [&](const std::string& name) {
    return name.size() > ext.size() && _stricmp(name.c_str() + name.size() - ext.size(), ext.c_str()) == 0;
  };
  std::vector<std::string> files, folders;
  for (const auto& entry : list_folder(config_dir)) {
    if (entry.second) {
      if (entry.first != "." && entry.first != "..") folders.push_back(entry.first);
    } else if (is_config(entry.first)) {
      files.push_back(entry.first);
    }
  }
  for (const std::string& folder : folders)
    for (const auto& entry : list_folder(join(config_dir, folder)))
      if (!entry.second && is_config(entry.first)) files.push_back(folder + "\\" + entry.first);
  return files;
}

// The table index of a configuration file (its name without folder), or -1.
inline int table_index(const std::string& config_dir, const std::string& file_name) {
  std::vector<std::string> order = table_order(config_dir);
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& path = order[i];
    size_t slash = path.find_last_of('\\');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (_stricmp(name.c_str(), file_name.c_str()) == 0) return static_cast<int>(i);
  }
  return -1;
}

// The peer's run for a configuration file (the last one when there are
// several), or null.
inline const PeerRun* run_for(const std::vector<PeerRun>& runs, const std::string& config_file) {
  const PeerRun* found = nullptr;
  for (const PeerRun& r : runs)
    if (r.mode == "connect" && _stricmp(r.config.c_str(), config_file.c_str()) == 0) found = &r;
  return found;
}

// Every chunk the peer read, as one byte string: the program's writes may
// arrive split or joined.
inline std::string joined_reads(const PeerRun& run) {
  std::string all;
  for (const std::string& chunk : run.reads) all += chunk;
  return all;
}

// Bytes made printable for failure messages.
inline std::string shown(const std::string& bytes) { return "\"" + qm_peer::escape_text(bytes) + "\""; }

// A named manual-reset event that a recorder started with --hold waits for.
// Made before the program runs, released by the test; released at the
// latest when the test ends, so that no held program outlives it.
class HoldEvent {
 public:
  explicit HoldEvent(const std::string& name) : name_(name) {
    event_ = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  }
  ~HoldEvent() {
    release();
    if (event_ != nullptr) CloseHandle(event_);
  }
  HoldEvent(const HoldEvent&) = delete;
  HoldEvent& operator=(const HoldEvent&) = delete;
  const std::string& name() const { return name_; }
  void release() {
    if (event_ != nullptr) SetEvent(event_);
  }

 private:
  std::string name_;
  HANDLE event_ = nullptr;
};

// ---------------------------------------------------------------------------
// qm_recorder.exe (tests/recorder).

// Beside the test program's folder: build\win\tests\e2e\quillmoor_e2e.exe ->
// build\win\tests\recorder\qm_recorder.exe; QM_RECORDER_EXE overrides.
inline std::string recorder_exe() {
  const char* configured = std::getenv("QM_RECORDER_EXE");
  if (configured != nullptr && *configured != '\0') return configured;
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  return join(join(parent_folder(parent_folder(std::string(self, n))), "recorder"), "qm_recorder.exe");
}

struct RecorderRun {
  DWORD pid = 0;
  std::string cmdline;
  std::string cwd;
  std::string exe;
  std::vector<std::string> argv;
  bool console = false;  // the process had a console window
  bool visible = false;  // and it was visible
  DWORD tick = 0;        // GetTickCount at its start
  bool released = false;
  bool hold_timeout = false;
  bool exited = false;
  int exit_code = -1;
  // The first argument after the recorder's own options: the tag a script
  // gives it ("pre", "up", "down"), or the file a viewer or editor was given.
  std::string tag() const {
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == "--hold" || argv[i] == "--exit") {
        ++i;
        continue;
      }
      return argv[i];
    }
    return std::string();
  }
};

// The runs recorded in a file, in the order in which they started. Only
// complete lines count.
inline std::vector<RecorderRun> read_recorder_runs(const std::string& path) {
  std::vector<RecorderRun> runs;
  std::string text;
  if (!read_file(path, &text)) return runs;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t s1 = line.find(' ');
    if (s1 == std::string::npos) continue;
    size_t s2 = line.find(' ', s1 + 1);
    DWORD pid = static_cast<DWORD>(std::strtoul(line.substr(0, s1).c_str(), nullptr, 10));
    std::string key = line.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
    std::string value;
    if (s2 != std::string::npos) qm_peer::unescape_text(line.substr(s2 + 1), &value);
    auto it = std::find_if(runs.begin(), runs.end(), [&](const RecorderRun& r) { return r.pid == pid; });
    if (it == runs.end()) {
      runs.emplace_back();
      runs.back().pid = pid;
      it = runs.end() - 1;
    }
    RecorderRun& r = *it;
    if (key == "cmdline")
      r.cmdline = value;
    else if (key == "cwd")
      r.cwd = value;
    else if (key == "exe")
      r.exe = value;
    else if (key == "argv")
      r.argv.push_back(value);
    else if (key == "console")
      r.console = value == "1";
    else if (key == "visible")
      r.visible = value == "1";
    else if (key == "tick")
      r.tick = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    else if (key == "released")
      r.released = true;
    else if (key == "hold_timeout")
      r.hold_timeout = true;
    else if (key == "exit") {
      r.exited = true;
      r.exit_code = std::atoi(value.c_str());
    }
  }
  return runs;
}

// The first recorded run with the tag, or null.
inline const RecorderRun* recorder_run(const std::vector<RecorderRun>& runs, const std::string& tag) {
  for (const RecorderRun& r : runs)
    if (r.tag() == tag) return &r;
  return nullptr;
}

// The fixture of the tests whose outside programs (viewer, editor, the
// programs the scripts run) are copies of qm_recorder.exe, recording into
// record_ in the world.
class RecorderTest : public QuillmoorTest {
 protected:
  void SetUp() override {
    QuillmoorTest::SetUp();
    record_ = join(world_.root(), "recorder.txt");
  }

  void copy_recorder(const std::string& to) {
    ASSERT_TRUE(make_dirs(parent_folder(to)));
    ASSERT_TRUE(CopyFileA(recorder_exe().c_str(), to.c_str(), FALSE)) << "cannot copy " << recorder_exe();
  }

  bool run_program(const std::string& args = "") {
    q_ = start(args, {{"QM_RECORDER_OUT", record_}});
    if (q_ == nullptr) return false;
    main_ = q_->wait_main_window();
    return main_ != nullptr;
  }

  // Posts the command base + the table index of the configuration file.
  void command(int base, const std::string& config_file) {
    int index = table_index(world_.config(), config_file);
    ASSERT_GE(index, 0) << config_file;
    PostMessageA(main_, WM_COMMAND, base + index, 0);
  }

  std::string record_;
  Quillmoor* q_ = nullptr;
  HWND main_ = nullptr;
};

}  // namespace e2e
