// The end-to-end harness: plain Win32 code that runs quillmoor.exe (and the
// test peer that stands in for openvpn.exe) in a fresh world per test and
// watches what it does through the desktop: its message boxes, its main
// window, its exit code, the registry and the peer's run records.
//
// Every wait polls its condition in short steps and is bounded; a program
// that outlives its wait is terminated and the test fails.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Default bounds of the waits, in milliseconds.
constexpr DWORD kPollMs = 20;
constexpr DWORD kStartupTimeoutMs = 20000;
constexpr DWORD kExitTimeoutMs = 15000;

// The programs under test, Windows paths from the environment: QM_EXE
// (quillmoor.exe) and QM_PEER_EXE (qm_peer.exe). Empty when not set.
std::string quillmoor_exe();
std::string peer_exe();

// With QM_E2E_TRACE set, prints a time-stamped line to standard error.
void trace(const char* format, ...);

// Polls `done` every kPollMs until it holds or `timeout_ms` has passed.
bool wait_until(const std::function<bool()>& done, DWORD timeout_ms);

// ---------------------------------------------------------------------------
// Files and folders.

std::string join(const std::string& folder, const std::string& name);
std::string parent_folder(const std::string& path);  // without trailing "\"
bool make_dirs(const std::string& path);             // with every missing parent
bool write_file(const std::string& path, const std::string& bytes);  // makes the folder
bool read_file(const std::string& path, std::string* bytes);
bool file_exists(const std::string& path);
// Paths compared as Windows does: ignoring case and a trailing "\".
bool equal_paths(const std::string& a, const std::string& b);
bool remove_tree(const std::string& path);  // retries a few times while files are in use
// The entries of a folder in the order in which FindFirstFile/FindNextFile
// return them, "." and ".." included; true marks a folder.
std::vector<std::pair<std::string, bool>> list_folder(const std::string& folder);
std::string windows_directory();
std::string temp_folder();  // GetTempPath, without trailing "\"
// A helper program or DLL of the tests: the path in the environment
// variable `variable` when it is set, else `file` in the build folder
// `folder` beside this program's own (build\win\tests\e2e\quillmoor_e2e.exe
// -> build\win\tests\FOLDER\FILE).
std::string test_build_file(const char* variable, const char* folder, const char* file);

// ---------------------------------------------------------------------------
// Registry. A null or empty value name is the key's default value.

constexpr char kQuillmoorKey[] = "Software\\Brackenfold\\Quillmoor";
constexpr char kOpenVpnKey[] = "Software\\OpenVPN";
// The administrators' policy: the program's key below HKEY_LOCAL_MACHINE.
constexpr char kPolicyKey[] = "Software\\Brackenfold\\Quillmoor";

struct RegValue {
  DWORD type = REG_NONE;
  std::string data;  // the stored bytes, exactly as RegQueryValueEx gives them
  // The text of a REG_SZ value: the data up to its first NUL.
  std::string text() const;
};

// The keys below HKEY_LOCAL_MACHINE are read and written in the registry
// view that QM_E2E_HKLM_VIEW names: "64" for the 64-bit view
// (KEY_WOW64_64KEY), as the 64-bit OpenVPN installer writes its key; else
// the view of this 32-bit program, flag 0. HKEY_CURRENT_USER has one view.
REGSAM hklm_view();

bool reg_key_exists(HKEY root, const char* key);
bool reg_delete_tree(HKEY root, const char* key);  // true also when it did not exist
// The same in a view given explicitly (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY).
bool reg_key_exists_in_view(HKEY root, const char* key, REGSAM view);
bool reg_delete_tree_in_view(HKEY root, const char* key, REGSAM view);
bool reg_set_raw(HKEY root, const char* key, const char* name, DWORD type,
                 const std::string& data);
// Stores text as REG_SZ with its terminating NUL in the length.
bool reg_set_string(HKEY root, const char* key, const char* name, const std::string& text);
bool reg_set_dword(HKEY root, const char* key, const char* name, DWORD value);
bool reg_delete_value(HKEY root, const char* key, const char* name);
std::optional<RegValue> reg_get(HKEY root, const char* key, const char* name);
// Every value of a key by name ("" for the default value).
std::map<std::string, RegValue> reg_values(HKEY root, const char* key);

// ---------------------------------------------------------------------------
// The test peer's run records (tests/peer/README.md).

struct PeerRun {
  int seq = 0;
  DWORD pid = 0;
  DWORD ppid = 0;
  std::string cmdline;            // GetCommandLineA, byte for byte
  std::vector<std::string> argv;  // as the C run-time split it
  std::string cwd;
  std::string exe;
  std::string stdin_kind;  // "pipe", "char", "disk", "unknown" or "none"
  std::string stdout_kind;
  std::string stderr_kind;
  bool stderr_is_stdout = false;
  std::string scenario;  // path of the scenario file, or "built-in"
  std::string scenario_error;
  std::string mode;  // "version", "connect" or "usage"
  std::string config;
  std::string event_name;
  std::string event_how;  // "opened", "created" or "failed:ERROR"
  std::string section;    // the scenario section that was run
  std::vector<std::string> reads;  // every chunk read from standard input
  bool read_ended = false;
  std::string read_end;  // error code of the read that failed
  bool event_signalled = false;
  std::vector<std::string> signals;      // wait_signal names that arrived
  std::vector<std::string> set_signals;  // set_signal names
  bool output_closed = false;
  std::string write_failed;
  std::string timeout;  // what timed out
  bool exited = false;
  int exit_code = -1;
  bool died = false;
  // Every line of the record, key and raw value, in order.
  std::vector<std::pair<std::string, std::string>> lines;
};

// Reads every record in the folder, ordered by their sequence numbers. Only
// complete lines are read, so a run still going on gives what it wrote so far.
std::vector<PeerRun> read_peer_runs(const std::string& folder);
bool parse_peer_record(const std::string& text, PeerRun* run);

// ---------------------------------------------------------------------------
// Windows.

enum class BoxIcon { NONE, WARNING, ERROR_ICON, INFORMATION, QUESTION, OTHER };
const char* box_icon_name(BoxIcon icon);
inline void PrintTo(BoxIcon icon, std::ostream* os) { *os << box_icon_name(icon); }

struct MessageBoxInfo {
  HWND hwnd = nullptr;
  std::string caption;
  std::string text;  // the static control 0xFFFF
  BoxIcon icon = BoxIcon::NONE;
  std::vector<int> buttons;  // ids of the visible buttons, in child order
  std::string describe() const;
};

// Visible message boxes (class "#32770") of a process; caption may be null.
std::vector<HWND> find_message_boxes(DWORD pid, const char* caption);
MessageBoxInfo read_message_box(HWND box);
// Top-level windows of a process with the given class, visible or not.
std::vector<HWND> find_windows_of_class(DWORD pid, const char* window_class);
// 32-bit pixels (0x00RRGGBB) of a w x h area: either copied from `source`
// at (x, y), or, with `icon` set, the icon drawn on the colour `background`.
std::vector<DWORD> pixels(HDC source, int x, int y, int w, int h, HICON icon, DWORD background);
// Presses a button of a dialog the way a click does: WM_COMMAND with the id.
void press(HWND dialog, int id);

// ---------------------------------------------------------------------------
// Processes.

// Extra environment variables for a child, added to (or replacing) the
// harness's own; an empty optional removes the variable.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::string make_environment_block(const EnvOverrides& overrides);

// The processes whose image is named `exe_name` (no folder, compared
// ignoring case), or whose image lies below `folder` when that is not
// empty; with `kill` set they are terminated. Returns their ids.
std::vector<DWORD> find_processes(const std::string& exe_name, const std::string& folder,
                                  bool kill);
inline void kill_processes(const std::string& exe_name, const std::string& folder) {
  find_processes(exe_name, folder, true);
}

// The number of handles a process holds: GetProcessHandleCount, or, where
// that reports none (Wine 8 gives 0 for every process), the process's
// entries in the system's handle table, leaving out the objects of no type
// that Wine's server keeps for its own waits. 0 when neither can tell.
DWORD process_handle_count(DWORD pid);

// Sets the exit events that the program's connections use (and the old
// fixed one), where they exist, so that OpenVPN processes left by a killed
// program stop the way they would when it disconnects.
void set_exit_events();

// A running quillmoor.exe.
class Quillmoor {
 public:
  Quillmoor() = default;
  ~Quillmoor();
  Quillmoor(const Quillmoor&) = delete;
  Quillmoor& operator=(const Quillmoor&) = delete;

  // Starts `exe` with the command line "\"exe\" args". On
  // ERROR_ELEVATION_REQUIRED it falls back to ShellExecuteEx with "runas".
  bool start(const std::string& exe, const std::string& args, const std::string& cwd,
             const EnvOverrides& env, std::string* error);

  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_; }
  bool running() const;
  // The exit code once the process has ended.
  std::optional<DWORD> exit_code() const;

  // Waits for a visible message box of this process with the caption.
  std::optional<MessageBoxInfo> wait_message_box(const char* caption,
                                                 DWORD timeout_ms = kStartupTimeoutMs);
  // Waits for the main window, the top-level window of class "Quillmoor".
  HWND wait_main_window(DWORD timeout_ms = kStartupTimeoutMs);
  HWND main_window() const;
  // Waits for the end of the process; on time-out terminates it and gives
  // no value.
  std::optional<DWORD> wait_exit(DWORD timeout_ms = kExitTimeoutMs);
  void kill();

  // Start-up as a person sees it: every message box is read and its OK
  // button pressed, until the main window exists or the process has ended.
  struct Outcome {
    std::vector<MessageBoxInfo> boxes;
    bool main_window = false;
    bool exited = false;
    DWORD exit_code = 0;
    bool timed_out = false;  // neither happened in time; the process was killed
    bool stuck_box = false;  // a box without an OK button stayed open
    std::string describe() const;
  };
  Outcome run_startup(DWORD timeout_ms = kStartupTimeoutMs);

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// How the last Quillmoor::start got the process going: "CreateProcess" or
// "ShellExecuteEx runas".
const std::string& last_start_method();

// A child with its standard handles on pipes, for running the peer directly.
class PipedProcess {
 public:
  PipedProcess() = default;
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // separate_stderr: standard error on a pipe of its own instead of the
  // standard output pipe. creation_flags: CREATE_NO_WINDOW as the program
  // starts OpenVPN, or DETACHED_PROCESS for a child without any console.
  bool start(const std::string& exe, const std::string& cmdline, const std::string& cwd,
             const EnvOverrides& env, bool separate_stderr, std::string* error,
             DWORD creation_flags = CREATE_NO_WINDOW);
  bool write(const std::string& bytes);
  void close_stdin();
  // Reads what has arrived on standard output (or error) without blocking.
  std::string& output();
  std::string& error_output();
  // Waits until the output contains `needle`.
  bool wait_output(const std::string& needle, DWORD timeout_ms = kExitTimeoutMs);
  // Waits until standard output has ended (every writer closed it).
  bool wait_output_end(DWORD timeout_ms = kExitTimeoutMs);
  std::optional<DWORD> wait_exit(DWORD timeout_ms = kExitTimeoutMs);
  DWORD pid() const { return pid_; }
  void kill();

 private:
  void pump();
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE stdin_write_ = nullptr;
  HANDLE stdout_read_ = nullptr;
  HANDLE stderr_read_ = nullptr;
  bool stdout_ended_ = false;
  std::string out_;
  std::string err_;
};

// ---------------------------------------------------------------------------
// The world of one test: a fresh temporary folder holding an OpenVPN
// installation whose openvpn.exe is a copy of the peer, HKLM\Software\OpenVPN
// pointing at it, no Quillmoor settings, and a record folder for the peer.

class World {
 public:
  World() = default;
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool create(std::string* error);
  void destroy();

  const std::string& root() const { return root_; }
  const std::string& install() const { return install_; }  // no trailing "\"
  std::string bin() const { return join(install_, "bin"); }
  std::string config() const { return join(install_, "config"); }
  std::string log() const { return join(install_, "log"); }
  std::string openvpn_exe() const { return join(bin(), "openvpn.exe"); }
  const std::string& records() const { return records_; }

  // The scenario the peer plays, beside the installed openvpn.exe.
  bool write_scenario(const std::string& text);
  // A file below the configuration folder (relative path), made with its
  // folders.
  bool add_config(const std::string& relative_path, const std::string& text = "remote 192.0.2.1\n");
  std::vector<PeerRun> peer_runs() const { return read_peer_runs(records_); }
  bool wait_peer_runs(size_t count, DWORD timeout_ms = kStartupTimeoutMs) const;

  // Starts quillmoor.exe (QM_EXE) in the world's root folder; the world
  // ends it at destruction. QM_PEER_RECORD is set to the record folder.
  Quillmoor* start(const std::string& args, const EnvOverrides& env = {},
                   std::string* error = nullptr);

 private:
  std::string root_;
  std::string install_;
  std::string records_;
  std::vector<std::unique_ptr<Quillmoor>> started_;
};

// Runs its function when the scope ends, however it ends.
struct AtEnd {
  std::function<void()> run;
  ~AtEnd() { run(); }
};

// Under Wine: the Unix path of a Windows path; empty elsewhere.
std::string unix_path_of(const std::string& path);
// Whether a directory entry of this name exists (whatever it is or points to).
bool entry_exists(const std::string& path);
// Under Wine: runs one of Linux's own commands (in /bin or /usr/bin) with
// the arguments, and waits until `done` holds (Wine gives a Linux
// program's process no handle to wait on). False when it never does.
bool run_linux_command(const std::string& name, const std::string& arguments, const std::function<bool()>& done);
// A symbolic link at `link` to `target` (a folder when `directory` is set):
// under Wine a Linux one, which Wine follows as the file system does;
// elsewhere CreateSymbolicLink's. Empty when it is there; else why not.
std::string make_link(const std::string& link, const std::string& target, bool directory);
// Removes such a link (not what it points to).
bool remove_link(const std::string& link, bool directory);
// Such a link for the rest of a scope: made at once, removed at its end.
class ScopedLink {
 public:
  ScopedLink(const std::string& link, const std::string& target, bool directory)
      : link_(link), directory_(directory), error_(make_link(link, target, directory)) {}
  ~ScopedLink() {
    if (error_.empty()) remove_link(link_, directory_);
  }
  ScopedLink(const ScopedLink&) = delete;
  ScopedLink& operator=(const ScopedLink&) = delete;
  // Empty when the link is there; else why not.
  const std::string& error() const { return error_; }

 private:
  std::string link_;
  bool directory_;
  std::string error_;
};

// snprintf into 256 characters, as the program formats its messages: the
// result is cut at 255 characters.
std::string format_message(const char* format, ...);

}  // namespace e2e
