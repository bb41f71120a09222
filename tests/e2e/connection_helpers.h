// What the connection tests share: the texts and ids of the connection
// engine, reading a status window from outside the program, named events,
// the peer's records, and the fixture that starts quillmoor.exe with the
// probe attached so that its tray calls can be read.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "probe_client.h"
#include "quillmoor_test.h"
#include "text_escape.h"
#include "texts.h"

namespace e2e {

// ---------------------------------------------------------------------------
// Texts of the connection engine, each with its string number.

namespace conn_text {

constexpr char kStatusCaption[] = "OpenVPN Connection (%s)";                              // 1242
constexpr char kConnecting[] = "Current State: Connecting";                               // 1241
constexpr char kWaitingForExit[] = "Current State: Waiting for OpenVPN to terminate...";  // 1220
constexpr char kConnected[] = "Current State: Connected";                                 // 1222
constexpr char kReconnecting[] = "Current State: Reconnecting";                           // 1227
constexpr char kDisconnected[] = "Current State: Disconnected";                           // 1228
constexpr char kFailedToConnect[] = "Current State: Failed to connect";                   // 1230
constexpr char kFailedToReconnect[] = "Current State: Failed to reconnect";               // 1232
constexpr char kSuspended[] = "Current State: Suspended";                                 // 1234
constexpr char kRunningDisconnectScript[] = "Current State: Running Disconnect Script";   // 1245

constexpr char kOldVersionOneConnection[] =  // 1203
    "You can only have one connection running at the same time when using an older version on "
    "OpenVPN than 2.0-beta6.";
constexpr char kUnknownPriority[] = "Unknown priority name: %s";                                 // 1206
constexpr char kAppendFlag[] = "Log file append flag (given as '%s') must be '0' or '1'";        // 1207
constexpr char kCreateProcessFailed[] = "CreateProcess failed, exe='%s' cmdline='%s' dir='%s'";  // 1217
constexpr char kAskLogOption[] =  // 1250, shown as loaded
    "You have \"log\" or \"log-append\" in your OpenVPN config file. These options should not be "
    "used with Quillmoor as they prevents Quillmoor from reading the log output of OpenVPN which is "
    "necessary for correct operation of Quillmoor. The log is always written to a logfile when "
    "Quillmoor is being used anyway, so you should remove this option.\n\nDo you want to proceed "
    "connecting anyway?";
constexpr char kOpenConfig[] = "Could not open config file for reading: (%s)";  // 1514

constexpr char kOpenLogFile[] =  // 1221
    "Error opening logfile for writing: %s. You probably don't have administrator privileges, which are "
    "necessary to run OpenVPN.";
constexpr char kCertExpired[] =  // 1225
    "Unable to connect because your certificate has expired or the system time is incorrect.";
constexpr char kCertNotYetValid[] =  // 1226
    "Unable to connect because your certificate is not yet valid. Check that your system time is "
    "correct.";
constexpr char kTerminated[] = "Connection to %s was terminated.";     // 1229
constexpr char kConnectFailed[] = "Connecting to %s has failed.";      // 1231
constexpr char kReconnectFailed[] = "ReConnecting to %s has failed.";  // 1233

constexpr char kExitCaption[] = "Exit OpenVPN";
constexpr char kAskExitConnections[] =  // 1307
    "There are still active connections that will be closed if you exit Quillmoor.\n\nAre you "
    "sure you want to exit?";

// OpenVPN's lines that the monitor looks for.
constexpr char kConnectedLine[] = "Thu Jan  1 10:00:03 2026 Initialization Sequence Completed";
constexpr char kDhcpLine[] =
    "Thu Jan  1 10:00:02 2026 Notified TAP-Win32 driver to set a DHCP IP/netmask of "
    "10.8.0.6/255.255.255.252 on interface {4F6A0E2B-1C2D-4E5F-8A9B-0C1D2E3F4A5B} [DHCP-serv: "
    "10.8.0.5, lease-time: 31536000]";
constexpr char kRestartingLine[] = "Thu Jan  1 10:00:05 2026 SIGUSR1[soft,ping-restart] received, process restarting";
constexpr char kBadDecryptLine[] =
    "Thu Jan  1 10:00:01 2026 Cannot load private key file key.pem: error:06065064:digital "
    "envelope routines:EVP_DecryptFinal:bad decrypt";
constexpr char kExitingLine[] = "Thu Jan  1 10:00:09 2026 SIGTERM[hard,] received, process exiting";

}  // namespace conn_text

// Ids of the program: menu commands and the status window's controls.
constexpr int IDM_CONNECT = 300;
constexpr int IDM_DISCONNECT = 400;
constexpr int IDM_STATUS = 500;
constexpr int IDM_EXIT = 223;
constexpr int ID_STATUS_TEXT = 161;
constexpr int ID_LOG_VIEW = 162;
constexpr int ID_DISCONNECT = 163;
constexpr int ID_RECONNECT = 164;
constexpr int ID_HIDE = 165;
constexpr int ID_INDEX = 166;

// Bound of the waits for a connection to get somewhere.
constexpr DWORD kConnTimeoutMs = 15000;

// ---------------------------------------------------------------------------
// Windows of another process.

// The text of a window or control through WM_GETTEXT (an edit control's
// whole text), bounded so that a hung program cannot hang the test.
inline std::string text_of(HWND hwnd) {
  DWORD_PTR length = 0;
  if (hwnd == nullptr || !SendMessageTimeoutA(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 5000, &length))
    return std::string();
  std::string text(length + 1, '\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutA(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_NORMAL, 5000, &got))
    return std::string();
  text.resize(got);
  return text;
}

inline std::string control_text_of(HWND dialog, int id) { return text_of(GetDlgItem(dialog, id)); }

// The lines of a text whose lines end in CR LF; a last piece without a line
// end counts as a line too.
inline std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// A window's rectangle in the client coordinates of its parent.
inline RECT rect_in_parent(HWND child) {
  RECT r = {};
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The last part of a path.
inline std::string file_name_of(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Which of the program's icons the window's caption shows, told by the
// colours of the icon's two little screens: "connected" (green),
// "connecting" (yellow), "disconnected" (dark red), "app" (blue-green) or
// "none". The window must be on screen and uncovered.
inline std::string caption_icon(HWND window) {
  RECT r;
  if (!GetWindowRect(window, &r)) return "none";
  const int size = GetSystemMetrics(SM_CYCAPTION) + 2 * GetSystemMetrics(SM_CYFRAME) + 8;
  HDC screen = GetDC(nullptr);
  struct Screen {
    const char* name;
    COLORREF top, bottom;
  };
  const Screen screens[] = {
      {"connected", RGB(150, 236, 130), RGB(26, 150, 40)},
      {"connecting", RGB(255, 240, 130), RGB(226, 168, 0)},
      {"disconnected", RGB(220, 80, 80), RGB(122, 10, 10)},
      {"app", RGB(150, 232, 240), RGB(22, 150, 170)},
  };
  int counts[4] = {0, 0, 0, 0};
  auto close_to = [](COLORREF a, COLORREF b) {
    return std::abs(GetRValue(a) - GetRValue(b)) + std::abs(GetGValue(a) - GetGValue(b)) +
               std::abs(GetBValue(a) - GetBValue(b)) <=
           24;
  };
  for (int y = r.top; y < r.top + size; ++y)
    for (int x = r.left; x < r.left + size + 8; ++x) {
      COLORREF p = GetPixel(screen, x, y);
      for (int i = 0; i < 4; ++i)
        if (close_to(p, screens[i].top) || close_to(p, screens[i].bottom)) ++counts[i];
    }
  ReleaseDC(nullptr, screen);
  int best = -1;
  for (int i = 0; i < 4; ++i)
    if (counts[i] >= 4 && (best < 0 || counts[i] > counts[best])) best = i;
  return best < 0 ? "none" : screens[best].name;
}

// Puts a window of the program on top of everything, shown, so that the
// screen shows it.
inline void bring_to_top(HWND window) {
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
}

inline std::string format_text(const char* format, const std::string& argument) {
  return format_message(format, argument.c_str());
}

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the button of a dialog has the default push-button style.
inline bool is_default_button(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  return button != nullptr && (GetWindowLongA(button, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON;
}

// ---------------------------------------------------------------------------
// Named events: the exit events of the connections and the signals through
// which a test and the peer meet.

inline bool event_exists(const std::string& name) {
  HANDLE ev = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (ev == nullptr) return false;
  CloseHandle(ev);
  return true;
}

inline bool event_is_set(const std::string& name) {
  HANDLE ev = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (ev == nullptr) return false;
  bool set = WaitForSingleObject(ev, 0) == WAIT_OBJECT_0;
  CloseHandle(ev);
  return set;
}

inline std::string exit_event_name(int index) { return "quillmoor_exit_event_" + std::to_string(index); }

// A manual-reset event that the test holds for its whole life, so that the
// peer's wait_signal and the test's set meet whoever comes first. Named per
// world so that runs left from an earlier test cannot set it.
class Signal {
 public:
  explicit Signal(std::string name) : name_(std::move(name)) {
    event_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
  }
  ~Signal() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  const std::string& name() const { return name_; }
  void set() { SetEvent(event_); }
  bool is_set() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  bool wait(DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until([&] { return is_set(); }, timeout_ms);
  }

 private:
  std::string name_;
  HANDLE event_ = nullptr;
};

// ---------------------------------------------------------------------------
// Scenario text and the peer's records.

// The values of one key of a record, unescaped, in order.
inline std::vector<std::string> record_values(const PeerRun& run, const std::string& key) {
  std::vector<std::string> values;
  for (const auto& kv : run.lines) {
    if (kv.first != key) continue;
    std::string value;
    if (!qm_peer::unescape_text(kv.second, &value)) value = kv.second;
    values.push_back(value);
  }
  return values;
}

inline std::string record_value(const PeerRun& run, const std::string& key) {
  std::vector<std::string> values = record_values(run, key);
  return values.empty() ? std::string() : values.front();
}

inline std::string describe_runs(const std::vector<PeerRun>& runs) {
  std::string out;
  for (const PeerRun& run : runs) {
    out += "run:";
    for (const auto& kv : run.lines) out += " " + kv.first + "=" + kv.second;
    out += "\n";
  }
  return out;
}

// The line number n of the peer's "burst N 40".
inline std::string burst_line(int number) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "burst %06d ", number);
  std::string line = prefix;
  line.resize(40, 'x');
  return line;
}

// The connection runs of the peer (the version probe left out), in order.
inline std::vector<PeerRun> connect_runs(const World& world) {
  std::vector<PeerRun> runs;
  for (const PeerRun& run : world.peer_runs())
    if (run.mode == "connect") runs.push_back(run);
  return runs;
}

// A batch file that holds until the test lets it go, and then writes a
// marker file (a name relative to its working folder) and ends. It holds by
// running a copy of the peer whose version run sets the signal `running`
// and waits for the signal `go`; that run keeps no record.
inline std::string holding_script(const World& world, const std::string& what, const std::string& running,
                                  const std::string& go, const std::string& marker) {
  const std::string scenario = join(world.root(), what + ".scenario");
  write_file(scenario, "[version]\ntimeout 30000\nset_signal " + running + "\nwait_signal " + go + "\nexit 0\n");
  return "@echo off\r\n"
         "set QM_PEER_RECORD=\r\n"
         "set QM_PEER_SCENARIO=" +
         scenario +
         "\r\n"
         "\"" +
         world.openvpn_exe() +
         "\" --version\r\n"
         "echo done>" +
         marker + "\r\n";
}

// ---------------------------------------------------------------------------
// The fixture.

class ConnectionWorld : public QuillmoorTest {
 protected:
  void TearDown() override {
    probe_.reset();
    QuillmoorTest::TearDown();
  }

  // Starts the program, waits for its main window and attaches the probe;
  // null (and a failure) when it gets nowhere.
  HWND launch(const std::string& args = "", const EnvOverrides& env = {}) {
    q_ = start(args, env);
    if (q_ == nullptr) return nullptr;
    main_ = q_->wait_main_window();
    if (main_ == nullptr) {
      ADD_FAILURE() << "no main window; boxes: " << describe_boxes();
      return nullptr;
    }
    probe_.reset(new Probe());
    std::string error;
    if (!probe_->attach(main_, &error)) ADD_FAILURE() << error;
    return main_;
  }

  void command(int id) { PostMessageA(main_, WM_COMMAND, static_cast<WPARAM>(id), 0); }

  // The main thread has handled everything posted to it before.
  bool main_thread_idle(DWORD timeout_ms = kConnTimeoutMs) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_NORMAL, timeout_ms, &result) != 0;
  }

  std::string caption_for(const std::string& name) const { return format_text(conn_text::kStatusCaption, name); }

  // The status window of a connection, visible or not.
  HWND status_window(const std::string& name) const {
    if (q_ == nullptr) return nullptr;
    const std::string caption = caption_for(name);
    for (HWND w : find_windows_of_class(q_->pid(), "#32770")) {
      char text[256] = "";
      GetWindowTextA(w, text, sizeof text);
      if (caption == text) return w;
    }
    return nullptr;
  }
  HWND wait_status_window(const std::string& name, DWORD timeout_ms = kConnTimeoutMs) const {
    HWND w = nullptr;
    wait_until([&] { return (w = status_window(name)) != nullptr; }, timeout_ms);
    return w;
  }

  static std::string status_text(HWND window) { return control_text_of(window, ID_STATUS_TEXT); }
  // Connects table entry index (configuration name) by its menu command and
  // waits until its status window says it is connected; null, and a
  // failure, when it gets nowhere.
  HWND connect_and_wait(const std::string& name, int index = 0) {
    command(IDM_CONNECT + index);
    HWND window = wait_status_window(name);
    if (window == nullptr) {
      ADD_FAILURE() << "no status window for " << name << "; boxes: " << describe_boxes();
      return nullptr;
    }
    if (!wait_status_text(window, conn_text::kConnected)) {
      ADD_FAILURE() << name << " did not connect: " << status_text(window);
      return nullptr;
    }
    return window;
  }

  // Exit with connections up: the question asked, answered Yes. The time
  // from the answer to the program's end goes to *took; the exit code, none
  // (and a failure) when the program did not end.
  std::optional<DWORD> exit_confirmed(DWORD* took) {
    command(IDM_EXIT);
    std::optional<MessageBoxInfo> box = wait_box(conn_text::kExitCaption);
    if (!box) {
      ADD_FAILURE() << "no exit question; boxes: " << describe_boxes();
      return std::nullopt;
    }
    EXPECT_EQ(box->text, conn_text::kAskExitConnections);
    const DWORD start = GetTickCount();
    press(box->hwnd, IDYES);
    std::optional<DWORD> code = q_->wait_exit();
    *took = GetTickCount() - start;
    if (!code) ADD_FAILURE() << "the program did not end";
    return code;
  }

  static bool wait_status_text(HWND window, const std::string& text, DWORD timeout_ms = kConnTimeoutMs) {
    return wait_until([&] { return status_text(window) == text; }, timeout_ms);
  }
  static std::string view_text(HWND window) { return control_text_of(window, ID_LOG_VIEW); }
  static std::vector<std::string> view_lines(HWND window) { return crlf_lines(view_text(window)); }
  static bool wait_view_contains(HWND window, const std::string& text, DWORD timeout_ms = kConnTimeoutMs) {
    return wait_until([&] { return view_text(window).find(text) != std::string::npos; }, timeout_ms);
  }
  static int index_of(HWND window) { return std::atoi(control_text_of(window, ID_INDEX).c_str()); }

  // The program's visible boxes with the caption (message boxes and
  // questions), read.
  std::vector<MessageBoxInfo> boxes(const char* caption = text::kCaption) const {
    std::vector<MessageBoxInfo> found;
    if (q_ == nullptr) return found;
    for (HWND box : find_message_boxes(q_->pid(), caption)) {
      MessageBoxInfo info = read_message_box(box);
      // A status window shares the class; it has no static text 0xFFFF.
      if (GetDlgItem(box, 0xFFFF) != nullptr) found.push_back(info);
    }
    return found;
  }
  std::optional<MessageBoxInfo> wait_box(const char* caption = text::kCaption,
                                         DWORD timeout_ms = kConnTimeoutMs) const {
    std::optional<MessageBoxInfo> box;
    wait_until(
        [&] {
          std::vector<MessageBoxInfo> found = boxes(caption);
          if (!found.empty()) box = found.front();
          return box.has_value();
        },
        timeout_ms);
    return box;
  }
  std::string describe_boxes() const {
    std::string out;
    for (const MessageBoxInfo& b : boxes(nullptr)) out += b.describe() + "; ";
    return out.empty() ? "none" : out;
  }
  // A launch runs on a connection thread of its own: once its question or
  // refusal is answered it gives the entry back a moment later. True once
  // the menu offers Connect for the entry again.
  bool wait_connect_offered(int index, DWORD timeout_ms = kConnTimeoutMs) {
    const std::string item = "Connect:" + std::to_string(300 + index);
    return wait_until(
        [&] {
          for (const ProbeMenuItem& i : probe_->open_menu())
            if (i.kind != "popup" && i.kind != "separator" && render_item(i) == item) return true;
          return false;
        },
        timeout_ms);
  }
  static std::string render_item(const ProbeMenuItem& i) {
    return i.text + ":" + std::to_string(i.id) + (i.grayed ? "(grayed)" : "");
  }

  // Answers a box and waits until it is gone.
  static void answer(const MessageBoxInfo& box, int id) {
    press(box.hwnd, id);
    wait_until([&] { return !IsWindow(box.hwnd) || !IsWindowVisible(box.hwnd); }, 5000);
  }

  // The connection runs of the peer, and a wait for their number.
  std::vector<PeerRun> runs() const { return connect_runs(world_); }
  bool wait_runs(size_t count, DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until([&] { return runs().size() >= count; }, timeout_ms);
  }
  // Waits until the n-th connection run (from 0) has recorded the key.
  bool wait_run_key(size_t n, const std::string& key, DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until(
        [&] {
          std::vector<PeerRun> r = runs();
          return r.size() > n && !record_values(r[n], key).empty();
        },
        timeout_ms);
  }

  // The program's Shell_NotifyIconA calls since the probe was attached.
  std::vector<std::string> tray_calls() const { return probe_ ? probe_->tray_calls() : std::vector<std::string>(); }
  std::vector<std::string> process_calls() const {
    return probe_ ? probe_->process_calls() : std::vector<std::string>();
  }
  // The balloons shown: "title|text" each.
  std::vector<std::string> balloons() const {
    std::vector<std::string> found;
    for (const std::string& call : tray_calls()) {
      size_t info = call.find(" info=[");
      size_t title = call.find("] title=[");
      size_t end = call.find("] timeout=");
      if (info == std::string::npos || title == std::string::npos || end == std::string::npos) continue;
      found.push_back(call.substr(title + 9, end - title - 9) + "|" + call.substr(info + 7, title - info - 7));
    }
    return found;
  }
  // The configuration names in table order, as the menu lists them.
  std::vector<std::string> table_order() {
    std::vector<std::string> names;
    if (!probe_) return names;
    for (const ProbeMenuItem& item : probe_->open_menu())
      if (item.depth == 0 && item.kind == "popup") names.push_back(item.text);
    return names;
  }
  // Needs two configurations or more: with one, its items sit in the main
  // menu and it has index 0.
  int table_index(const std::string& name) {
    std::vector<std::string> names = table_order();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    ADD_FAILURE() << name << " is not in the menu";
    return -1;
  }

  std::string log_file(const std::string& name) const { return join(world_.log(), name + ".log"); }
  // A name for a signal of this world only.
  std::string signal_name(const std::string& what) const {
    return "qm_e2e_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount()) + "_" + what;
  }

  Quillmoor* q_ = nullptr;
  HWND main_ = nullptr;
  std::unique_ptr<Probe> probe_;
};

}  // namespace e2e
