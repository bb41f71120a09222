// Control of the OpenVPN service, against a real Windows service: the
// service manager's "OpenVPNService" is qm_service.exe (tests/service),
// installed by each test with a scenario that chooses how it starts and
// stops. The probe records, in order, what the program asks the service
// manager, the scripts it starts, its tray updates, balloons and message
// boxes, and the sleeps of the main thread and of the service operations'
// worker; the service records what it was
// asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection_helpers.h"

namespace e2e {
namespace {

namespace svc_text {
constexpr char kOpenService[] = "Failed to open \"OpenVPNService\"";           // 1702
constexpr char kStartService[] = "Failed to start \"OpenVPNService\"";         // 1703
constexpr char kQueryService[] = "Failed to query service status.";            // 1704
constexpr char kNotRunning[] = "OpenVPN Service failed to start.";             // 1705
constexpr char kOpenManager[] = "OpenSCManager failed (%d)";                   // 1706
constexpr char kStopService[] = "Failed to stop OpenVPN Service";              // 1707
constexpr char kAskStop[] = "Do you want to disconnect (Stop the OpenVPN Service)?";  // 1022
constexpr char kStarted[] = "OpenVPN Service started.";                        // 1305
constexpr char kAskExitService[] =                                             // 1308
    "You are currently connected (the OpenVPN Service is running). You will stay connected even if you exit "
    "Quillmoor.\n\nDo you want to proceed and exit Quillmoor?";
// The caption Windows gives a box that has none of its own.
constexpr char kDefaultCaption[] = "Error";
}  // namespace svc_text

constexpr int IDM_SERVICE_START = 901;
constexpr int IDM_SERVICE_STOP = 902;
constexpr int IDM_SERVICE_RESTART = 903;
const UINT WM_TRAY_NOTIFY = WM_APP + 1;
const char kServiceName[] = "OpenVPNService";

// Beside the test program's folder: build\win\tests\e2e\quillmoor_e2e.exe ->
// build\win\tests\service\qm_service.exe; QM_SERVICE_EXE overrides.
std::string service_exe() {
  const char* configured = std::getenv("QM_SERVICE_EXE");
  if (configured != nullptr && *configured != '\0') return configured;
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  return join(join(parent_folder(parent_folder(std::string(self, n))), "service"), "qm_service.exe");
}

std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  size_t end = line.find_first_of(" ]", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string bracketed(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "[");
  if (at == std::string::npos) return std::string();
  at += key.size() + 1;
  size_t end = line.find("] ", at);
  if (end == std::string::npos) end = line.rfind(']');
  return line.substr(at, end == std::string::npos || end < at ? std::string::npos : end - at);
}

std::string after_arrow(const std::string& line) {
  size_t at = line.find(" -> ");
  return at == std::string::npos ? std::string() : line.substr(at + 4);
}

bool starts(const std::string& line, const char* prefix) { return line.compare(0, std::strlen(prefix), prefix) == 0; }

// One probe line as a short word: "manager", "service ACCESS", "start",
// "query STATE", "stop", "close" (each "... fails ERROR" on failure),
// "SCRIPT" (the batch file's name), "icon NAME", "balloon TITLE|TEXT",
// "box CAPTION: TEXT", "sleep MS"; empty for what is left out.
std::string word_of(const std::string& line, bool sleeps) {
  std::string result = after_arrow(line);
  bool ok = result.compare(0, 2, "ok") == 0 || (!result.empty() && result.compare(0, 4, "null") != 0 &&
                                                result.compare(0, 5, "error") != 0);
  std::string failure = " fails " + field(result, "error=");
  if (starts(line, "OpenSCManager")) {
    return std::string("manager") + (ok ? "" : failure);
  }
  if (starts(line, "OpenService")) return "service " + field(line, "access=") + (ok ? "" : failure);
  if (starts(line, "StartService")) return std::string("start") + (ok ? "" : failure);
  if (starts(line, "QueryServiceStatus")) return ok ? "query " + field(line, "state=") : "query fails";
  if (starts(line, "ControlService")) return std::string("stop") + (ok ? "" : failure);
  if (starts(line, "CloseServiceHandle")) return std::string("close") + (ok ? "" : failure);
  if (starts(line, "process cmd=")) {
    std::string cmd = bracketed(line, "process cmd=");
    size_t slash = cmd.find_last_of('\\');
    std::string name = cmd.substr(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = name.find(".bat");
    return dot == std::string::npos ? "process " + name : name.substr(0, dot);
  }
  if (starts(line, "tray msg=1 ")) return "icon " + field(line, "icon=");
  if (starts(line, "balloon ")) return "balloon " + bracketed(line, "title=") + "|" + bracketed(line, "info=");
  if (starts(line, "box caption=")) return "box " + bracketed(line, "caption=") + ": " + bracketed(line, "text=");
  if (starts(line, "Sleep ") && sleeps) return "sleep " + line.substr(6);
  return std::string();
}

// Whether a run of this word says only how long a wait took: the status
// polls and the sleeps between them, whose number depends on the clock.
bool is_poll(const std::string& word) { return starts(word, "query ") || starts(word, "sleep "); }

// The probe's lines as words joined by ", ", with a run of one poll or
// sleep shown once; every other word as often as it came (a script run
// twice, a second start or a box shown again are faults; the service's
// handle and the manager's are closed one after the other: "close, close").
// An operation's first step shows the connecting icon; the operation runs
// on a worker that goes on at once, and the main thread shows the icon
// whenever it gets to it, among the worker's calls: the digest leaves it
// out (icons() has it, in order with the other icons).
std::string digest(const std::vector<std::string>& lines, bool sleeps = false) {
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    std::string w = word_of(line, sleeps);
    if (w == "icon connecting") continue;
    if (!w.empty() && !(is_poll(w) && !words.empty() && words.back() == w)) words.push_back(w);
  }
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// The icons shown, in order.
std::string icons(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    std::string w = word_of(line, false);
    if (starts(w, "icon ")) out += (out.empty() ? "" : ", ") + w;
  }
  return out;
}

// A text as the probe writes it, line breaks as "|".
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '|');
  return text;
}

// The sleeps between the start request and the release of the handles:
// the start's polls.
std::vector<int> poll_sleeps(const std::vector<std::string>& lines) {
  std::vector<int> sleeps;
  bool inside = false;
  for (const std::string& line : lines) {
    if (starts(line, "StartService")) inside = true;
    if (starts(line, "CloseServiceHandle")) inside = false;
    if (inside && starts(line, "Sleep ")) sleeps.push_back(std::atoi(line.c_str() + 6));
  }
  return sleeps;
}

// Every handle the service manager gave is released once, after it was
// given; nothing else is released.
::testing::AssertionResult handles_released(const std::vector<std::string>& lines) {
  std::vector<std::string> open;
  for (const std::string& line : lines) {
    if (starts(line, "OpenSCManager") || starts(line, "OpenService")) {
      std::string h = after_arrow(line);
      if (h.compare(0, 4, "null") != 0) open.push_back(h);
    } else if (starts(line, "CloseServiceHandle")) {
      std::string h = field(line, "CloseServiceHandle ");
      auto it = std::find(open.begin(), open.end(), h);
      if (it == open.end()) return ::testing::AssertionFailure() << "released what was not open: " << line;
      open.erase(it);
    }
  }
  if (!open.empty()) return ::testing::AssertionFailure() << open.size() << " handle(s) never released";
  return ::testing::AssertionSuccess();
}

// "OpenVPNService" in the service manager of the prefix: qm_service.exe
// with a scenario and a record in the world. Removed, and its process
// ended, when the test ends.
class TestService {
 public:
  ~TestService() {
    remove();
    if (end_event_ != nullptr) CloseHandle(end_event_);
  }

  bool install(const std::string& folder, const std::string& scenario, std::string* error) {
    scenario_ = join(folder, "service.scenario");
    record_ = join(folder, "service.record");
    if (!write_file(scenario_, scenario)) return *error = "cannot write " + scenario_, false;
    DeleteFileA(record_.c_str());
    // In the global namespace: a service runs in a session of its own.
    static int counter = 0;
    end_event_name_ = "Global\\qm_service_end_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
    if (end_event_ != nullptr) CloseHandle(end_event_);
    end_event_ = CreateEventA(nullptr, TRUE, FALSE, end_event_name_.c_str());
    if (end_event_ == nullptr) return *error = "CreateEvent: " + std::to_string(GetLastError()), false;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return *error = "OpenSCManager: " + std::to_string(GetLastError()), false;
    std::string path = "\"" + service_exe() + "\" --scenario \"" + scenario_ + "\" --record \"" + record_ +
                       "\" --end-event " + end_event_name_;
    SC_HANDLE service = nullptr;
    DWORD code = 0;
    // The service of the test before may still be on its way out.
    wait_until(
        [&] {
          service = CreateServiceA(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
          code = GetLastError();
          return service != nullptr || code != ERROR_SERVICE_MARKED_FOR_DELETE;
        },
        10000);
    CloseServiceHandle(manager);
    if (service == nullptr) return *error = "CreateService: " + std::to_string(code), false;
    CloseServiceHandle(service);
    installed_ = true;
    return true;
  }

  // The state the service manager reports, 0 when it cannot be asked.
  DWORD state() const {
    DWORD current = 0;
    with_service(SERVICE_QUERY_STATUS, [&](SC_HANDLE s) {
      SERVICE_STATUS status;
      if (QueryServiceStatus(s, &status)) current = status.dwCurrentState;
    });
    return current;
  }
  bool wait_state(DWORD wanted, DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until([&] { return state() == wanted; }, timeout_ms);
  }

  // Started or stopped by other means than the program.
  bool start_elsewhere() {
    bool ok = false;
    with_service(SERVICE_START, [&](SC_HANDLE s) { ok = StartServiceA(s, 0, nullptr) != 0; });
    return ok && wait_state(SERVICE_RUNNING);
  }
  bool stop_elsewhere() {
    bool ok = false;
    with_service(SERVICE_STOP, [&](SC_HANDLE s) {
      SERVICE_STATUS status;
      ok = ControlService(s, SERVICE_CONTROL_STOP, &status) != 0;
    });
    return ok && wait_state(SERVICE_STOPPED);
  }

  // Deleted from the service manager; its record stays.
  bool uninstall() {
    bool ok = false;
    with_service(DELETE, [&](SC_HANDLE s) { ok = DeleteService(s) != 0; });
    if (ok) installed_ = false;
    return ok;
  }

  void remove() {
    if (!installed_) return;
    // Whatever it is doing, the end event ends it; one that does not end
    // even so is terminated.
    if (end_event_ != nullptr) SetEvent(end_event_);
    if (state() != SERVICE_STOPPED && state() != 0 && !wait_state(SERVICE_STOPPED, 5000)) {
      kill_processes("qm_service.exe", "");
      wait_state(SERVICE_STOPPED, 10000);
    }
    uninstall();
    installed_ = false;
  }

  // What the service recorded, without the times: "start 1", "status 2 1
  // 2000", "control 1", ...
  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    std::string text;
    if (!read_file(record_, &text)) return lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = text.substr(pos, nl - pos);
      size_t space = line.find(' ');
      if (space != std::string::npos) lines.push_back(line.substr(space + 1));
      pos = nl + 1;
    }
    return lines;
  }
  bool recorded(const std::string& what) const {
    std::vector<std::string> lines = record();
    return std::find(lines.begin(), lines.end(), what) != lines.end();
  }

 private:
  template <typename F>
  void with_service(DWORD access, F f) const {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return;
    SC_HANDLE service = OpenServiceA(manager, kServiceName, access);
    if (service != nullptr) {
      f(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }

  std::string scenario_;
  std::string record_;
  std::string end_event_name_;
  HANDLE end_event_ = nullptr;
  bool installed_ = false;
};

// Starts at once and runs until it is stopped.
const char kRunsAtOnce[] = "running\n";
// Reports START_PENDING with a 2000 ms hint and a check point that grows
// every 1.5 s, three times: more than the hint in all, running in the end.
const char kAdvancing[] =
    "pending 2000 1\nsleep 1500\npending 2000 2\nsleep 1500\npending 2000 3\nsleep 1500\nrunning\n";

class ServiceWorld : public ConnectionWorld {
 protected:
  void TearDown() override {
    // The program first, so that nothing of it waits on the service.
    if (q_ != nullptr) q_->kill();
    probe_.reset();
    service_.remove();
    ConnectionWorld::TearDown();
  }

  void install(const std::string& scenario) {
    std::string error;
    ASSERT_TRUE(service_.install(world_.root(), "limit 60000\n" + scenario, &error)) << error;
  }

  // A configuration with the scripts of the given kinds ("pre", "up",
  // "down"), each a batch file that ends at once.
  void add_config(const std::string& name, const std::vector<std::string>& scripts) {
    ASSERT_TRUE(world_.add_config(name + ".ovpn"));
    for (const std::string& kind : scripts)
      ASSERT_TRUE(write_file(join(world_.config(), name + "_" + kind + ".bat"), "@exit 0\r\n"));
  }

  // Starts the program; answers the start-up boxes with these texts (OK)
  // and attaches the probe once its window exists.
  HWND launch_answering(const std::string& args, const std::vector<std::string>& boxes = {}) {
    q_ = start(args);
    if (q_ == nullptr) return nullptr;
    for (const std::string& text : boxes) {
      std::optional<MessageBoxInfo> box = wait_box();
      if (!box) {
        ADD_FAILURE() << "no box \"" << text << "\" at start-up";
        return nullptr;
      }
      EXPECT_EQ(box->text, text);
      EXPECT_EQ(box->icon, BoxIcon::WARNING);
      answer(*box, IDOK);
    }
    main_ = q_->wait_main_window();
    if (main_ == nullptr) {
      ADD_FAILURE() << "no main window; boxes: " << describe_boxes();
      return nullptr;
    }
    if (!main_thread_idle()) ADD_FAILURE() << "the main thread does not answer";
    probe_.reset(new Probe());
    std::string error;
    if (!probe_->attach(main_, &error)) {
      ADD_FAILURE() << error;
      return main_;
    }
    // The menu opens from the message loop, once the window's creation
    // (and its service query) is over: what the probe saw until then is
    // start-up.
    if (probe_->open_menu().empty()) ADD_FAILURE() << "no menu";
    mark_ = probe_->calls().size();
    return main_;
  }

  // The probe's lines from the mark on (aggregate_icon moves it past its
  // own calls).
  std::vector<std::string> calls() const {
    std::vector<std::string> all = probe_ ? probe_->calls() : std::vector<std::string>();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
  }
  bool wait_call(const std::string& prefix, DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until(
        [&] {
          for (const std::string& line : calls())
            if (starts(line, prefix.c_str())) return true;
          return false;
        },
        timeout_ms);
  }
  // Waits until the main thread is back in its message loop (every wait is
  // bounded: a start waits at most about as long as its service's hints).
  // The service's operation runs on a worker that tells the main window
  // what to show: settled once the main thread answers and the probe's
  // record has stopped growing for a moment.
  void settle(DWORD timeout_ms = 30000) {
    ASSERT_TRUE(main_thread_idle(timeout_ms)) << "the main thread is stuck";
    size_t seen = calls().size();
    const DWORD start = GetTickCount();
    for (int quiet = 0; quiet < 2 && GetTickCount() - start < timeout_ms;) {
      Sleep(250);
      const size_t now = calls().size();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    ASSERT_TRUE(main_thread_idle(timeout_ms)) << "the main thread is stuck";
  }

  // A box with the caption: read, checked for its text and icon, answered.
  void expect_box(const char* caption, const std::string& text, BoxIcon icon, int reply) {
    std::optional<MessageBoxInfo> box = wait_box(caption, 30000);
    ASSERT_TRUE(box.has_value()) << "no box \"" << text << "\"; boxes: " << describe_boxes();
    EXPECT_EQ(box->text, text);
    EXPECT_EQ(box->icon, icon);
    answer(*box, reply);
  }

  // The service items and their marks: in the "OpenVPN Service" submenu,
  // or in service-only mode in the main menu.
  std::string service_items() {
    std::vector<ProbeMenuItem> items = probe_->open_menu();
    std::string submenu = render_submenu(items, "OpenVPN Service");
    if (!submenu.empty()) return submenu;
    std::string out;
    for (const ProbeMenuItem& item : items)
      if (item.depth == 0 && item.id >= 901 && item.id <= 903) {
        if (!out.empty()) out += " | ";
        out += item.text + ":" + std::to_string(item.id) + (item.grayed ? "(grayed)" : "");
      }
    return out;
  }

  // The configuration names in table order, without the service submenu.
  std::vector<std::string> names() {
    std::vector<std::string> order;
    for (const std::string& n : table_order())
      if (n != "OpenVPN Service") order.push_back(n);
    return order;
  }

  // The icon after the shell restarts: the aggregate state as it is now.
  std::string aggregate_icon() {
    size_t before = probe_->calls().size();
    DWORD_PTR result;
    SendMessageTimeoutA(main_, RegisterWindowMessageA("TaskbarCreated"), 0, 0, SMTO_NORMAL, 5000, &result);
    std::vector<std::string> now = probe_->calls();
    mark_ = now.size();
    for (size_t i = now.size(); i > before; --i)
      if (starts(now[i - 1], "tray msg=1 ")) return field(now[i - 1], "icon=");
    return "none";
  }

  void double_click() { PostMessageA(main_, WM_TRAY_NOTIFY, 0, WM_LBUTTONDBLCLK); }

  TestService service_;
  size_t mark_ = 0;
};

const char kStopped[] = "Start:901 | Stop:902(grayed) | Restart:903(grayed)";
const char kRunning[] = "Start:901(grayed) | Stop:902 | Restart:903";
const char kAllGrayed[] = "Start:901(grayed) | Stop:902(grayed) | Restart:903(grayed)";

// ---------------------------------------------------------------------------
// Start-up.

TEST_F(ServiceWorld, ServiceStartUpNotInstalledShows1702AndGreysTheItems) {
  ASSERT_NE(launch_answering("--allow_service 1", {svc_text::kOpenService}), nullptr);
  EXPECT_EQ(service_items(), kAllGrayed);
  EXPECT_EQ(aggregate_icon(), "disconnected");
  // Commands still reach the manager and report what they find.
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_STOP, 0);
  expect_box(text::kCaption, svc_text::kOpenService, BoxIcon::WARNING, IDOK);
  settle();
  EXPECT_EQ(digest(calls()), "manager, service 32 fails 1060, close, box Quillmoor: " +
                                 std::string(svc_text::kOpenService));
  EXPECT_TRUE(handles_released(calls()));
  EXPECT_EQ(service_items(), kAllGrayed);
}

TEST_F(ServiceWorld, ServiceStartUpStoppedOffersStartAndExitAsksNothing) {
  install(kRunsAtOnce);
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  EXPECT_EQ(service_items(), kStopped);
  EXPECT_EQ(aggregate_icon(), "disconnected");
  PostMessageA(main_, WM_COMMAND, 223, 0);
  EXPECT_TRUE(q_->wait_exit().has_value());
  EXPECT_EQ(service_.state(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceWorld, ServiceStartUpRunningCountsAsConnectedAndExitAsks1308) {
  install(kRunsAtOnce);
  ASSERT_TRUE(service_.start_elsewhere());
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  EXPECT_EQ(service_items(), kRunning);
  EXPECT_EQ(aggregate_icon(), "connected");
  // No: the program stays; Yes: it ends and the service goes on running.
  PostMessageA(main_, WM_COMMAND, 223, 0);
  expect_box(conn_text::kExitCaption, svc_text::kAskExitService, BoxIcon::NONE, IDNO);
  settle();
  EXPECT_TRUE(q_->running());
  PostMessageA(main_, WM_COMMAND, 223, 0);
  std::optional<MessageBoxInfo> box = wait_box(conn_text::kExitCaption);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->buttons, (std::vector<int>{IDYES, IDNO}));
  answer(*box, IDYES);
  EXPECT_TRUE(q_->wait_exit().has_value());
  EXPECT_EQ(service_.state(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(service_.recorded("control 1"));
}

// ---------------------------------------------------------------------------
// Start.

TEST_F(ServiceWorld, ServiceStartRunsEveryPreConnectScriptThenWaitsWhileTheCheckPointAdvances) {
  add_config("office", {"pre", "up", "down"});
  add_config("home", {"pre", "up", "down"});
  install(kAdvancing);
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  std::vector<std::string> order = names();
  ASSERT_EQ(order.size(), 2u);
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_START, 0);
  ASSERT_TRUE(wait_call("balloon ", 30000)) << digest(calls());
  settle();
  const std::string a = order[0], b = order[1];
  // Yellow before anything can block; the scripts of every entry in table
  // order, around the start; green and the balloon once it runs.
  EXPECT_EQ(digest(calls()), "manager, service 20, " + a + "_pre, " + b +
                                 "_pre, start, query 2, query 4, close, close, " + a + "_up, " + b +
                                 "_up, icon connected, balloon " + svc_text::kStarted + "| ");
  EXPECT_TRUE(handles_released(calls()));
  // More than the hint in all: the start went on because the check point
  // grew; a tenth of 2000 ms is below the least pause of 1000 ms.
  std::vector<int> sleeps = poll_sleeps(calls());
  EXPECT_GE(sleeps.size(), 3u);
  for (int ms : sleeps) EXPECT_EQ(ms, 1000);
  EXPECT_EQ(service_items(), kRunning);
  EXPECT_EQ(aggregate_icon(), "connected");
  EXPECT_TRUE(service_.recorded("start 1"));  // no arguments of its own
  // The tooltip says nothing of the service.
  for (const std::string& line : calls())
    if (starts(line, "tray msg=1 ")) {
      EXPECT_NE(line.find(" tip=[Quillmoor]"), std::string::npos) << line;
    }
}

struct StartCase {
  const char* name;
  const char* scenario;  // null: not installed
  int query_fails_after;  // -1: none
  DWORD manager_error;    // 0: the manager opens
  bool runs_elsewhere;    // started by other means after start-up
  const char* caption;    // the box's, as the desktop shows it
  std::string box;
  const char* calls;  // between "" and ", box"
  // The start's polls: each this long, so many of them.
  int poll_ms;
  size_t min_polls, max_polls;
};

const StartCase kStartCases[] = {
    // Out once more than the hint has passed without progress: after two
    // polls, or three where the clock is coarse.
    {"Stuck", "pending 2000 1\n", -1, 0, false, text::kCaption, svc_text::kNotRunning,
     "manager, service 20, office_pre, start, query 2, close, close", 1000, 2, 3},
    {"QueryFailsWhileWaiting", "pending 30000 1\n", 1, 0, false, text::kCaption, svc_text::kNotRunning,
     "manager, service 20, office_pre, start, query 2, query fails, close, close", 3000, 1, 1},
    {"FirstQueryFails", kRunsAtOnce, 0, 0, false, text::kCaption, svc_text::kQueryService,
     "manager, service 20, office_pre, start, query fails, close, close", 0, 0, 0},
    {"FailsToStart", "pending 2000 1\nsleep 500\nstopped 1066\n", -1, 0, false, text::kCaption,
     svc_text::kNotRunning, "manager, service 20, office_pre, start, query 2, query 1, close, close", 1000, 1, 1},
    // The box has no caption of its own.
    {"AlreadyRunning", kRunsAtOnce, -1, 0, true, svc_text::kDefaultCaption, svc_text::kStartService,
     "manager, service 20, office_pre, start fails 1056, close, close", 0, 0, 0},
    // No script runs before the service is open.
    {"NoManager", kRunsAtOnce, -1, ERROR_ACCESS_DENIED, false, text::kCaption,
     format_message(svc_text::kOpenManager, 5), "manager fails 5", 0, 0, 0},
    {"NotInstalled", nullptr, -1, 0, false, text::kCaption, svc_text::kOpenService,
     "manager, service 20 fails 1060, close", 0, 0, 0},
};

class ServiceStartFailure : public ServiceWorld, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ServiceStartFailure, ShowsItsMessageAndEndsStopped) {
  const StartCase& c = GetParam();
  add_config("office", {"pre", "up"});
  if (c.scenario != nullptr) install(c.scenario);
  std::vector<std::string> startup_boxes;
  if (c.scenario == nullptr) startup_boxes.push_back(svc_text::kOpenService);
  ASSERT_NE(launch_answering("--allow_service 1", startup_boxes), nullptr);
  if (c.runs_elsewhere) {
    ASSERT_TRUE(service_.start_elsewhere());
  }
  if (c.query_fails_after >= 0) {
    ASSERT_TRUE(probe_->fail_query_after(c.query_fails_after));
  }
  if (c.manager_error != 0) {
    ASSERT_TRUE(probe_->fail_next_manager(c.manager_error));
  }
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_START, 0);
  expect_box(c.caption, c.box, BoxIcon::WARNING, IDOK);
  settle();
  std::vector<std::string> seen = calls();
  // The program gives MessageBoxA the caption, or none.
  const std::string caption = c.caption == svc_text::kDefaultCaption ? "(null)" : c.caption;
  EXPECT_EQ(digest(seen), std::string(c.calls) + ", box " + caption + ": " + c.box + ", icon disconnected");
  EXPECT_EQ(icons(seen), "icon connecting, icon disconnected");
  std::vector<int> polls = poll_sleeps(seen);
  EXPECT_GE(polls.size(), c.min_polls);
  EXPECT_LE(polls.size(), c.max_polls);
  for (int ms : polls) EXPECT_EQ(ms, c.poll_ms);
  EXPECT_TRUE(handles_released(seen));
  // A failed start always ends stopped, whatever the service does.
  EXPECT_EQ(service_items(), kStopped);
  EXPECT_EQ(aggregate_icon(), "disconnected");
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceStartFailure, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// While a service operation waits in a message box (a nested message loop
// on the main thread), another service command is not started over it.
TEST_F(ServiceWorld, ServiceCommandsWhileAServiceBoxIsUpAreIgnored) {
  install(kRunsAtOnce);
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  ASSERT_TRUE(service_.start_elsewhere());
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_START, 0);
  std::optional<MessageBoxInfo> box = wait_box(svc_text::kDefaultCaption);
  ASSERT_TRUE(box.has_value()) << describe_boxes();
  for (int id : {IDM_SERVICE_START, IDM_SERVICE_STOP, IDM_SERVICE_RESTART})
    PostMessageA(main_, WM_COMMAND, static_cast<WPARAM>(id), 0);
  ASSERT_TRUE(main_thread_idle());
  EXPECT_EQ(boxes(svc_text::kDefaultCaption).size(), 1u);
  answer(*box, IDOK);
  settle();
  EXPECT_EQ(digest(calls()), "manager, service 20, start fails 1056, close, close, box (null): " +
                                 std::string(svc_text::kStartService) + ", icon disconnected");
  EXPECT_TRUE(handles_released(calls()));
  EXPECT_EQ(service_items(), kStopped);
}

// ---------------------------------------------------------------------------
// Stop and restart.

TEST_F(ServiceWorld, ServiceStopRunsEveryDisconnectScriptAndDoesNotWait) {
  add_config("office", {"pre", "up", "down"});
  add_config("home", {"pre", "up", "down"});
  install("stop_delay 8000\nrunning\n");
  ASSERT_TRUE(service_.start_elsewhere());
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  std::vector<std::string> order = names();
  ASSERT_EQ(order.size(), 2u);
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_STOP, 0);
  ASSERT_TRUE(wait_call("tray msg=1 "));
  settle();
  EXPECT_EQ(digest(calls()), "manager, service 32, " + order[0] + "_down, " + order[1] +
                                 "_down, stop, close, close, icon disconnected");
  EXPECT_TRUE(handles_released(calls()));
  // Accepted, not waited for: the service is still stopping.
  EXPECT_EQ(service_.state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(service_items(), kStopped);
  EXPECT_TRUE(service_.recorded("control 1"));
}

struct StopCase {
  const char* name;
  const char* scenario;
  DWORD manager_error;
  bool uninstalled;  // deleted after start-up
  std::string box;
  const char* calls;
};

const StopCase kStopCases[] = {
    {"Refused", "refuse_stop\nrunning\n", 0, false, svc_text::kStopService,
     "manager, service 32, office_down, stop fails 1052, close, close"},
    {"NoManager", kRunsAtOnce, ERROR_ACCESS_DENIED, false, format_message(svc_text::kOpenManager, 5),
     "manager fails 5"},
    {"NotInstalled", kRunsAtOnce, 0, true, svc_text::kOpenService, "manager, service 32 fails 1060, close"},
};

class ServiceStopFailure : public ServiceWorld, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServiceStopFailure, ShowsItsMessageAndKeepsTheState) {
  const StopCase& c = GetParam();
  add_config("office", {"down"});
  install(c.scenario);
  ASSERT_TRUE(service_.start_elsewhere());
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  if (c.uninstalled) {
    ASSERT_TRUE(service_.stop_elsewhere());
    ASSERT_TRUE(service_.uninstall());
  }
  if (c.manager_error != 0) {
    ASSERT_TRUE(probe_->fail_next_manager(c.manager_error));
  }
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_STOP, 0);
  expect_box(text::kCaption, c.box, BoxIcon::WARNING, IDOK);
  settle();
  EXPECT_EQ(digest(calls()), std::string(c.calls) + ", box Quillmoor: " + c.box);
  EXPECT_TRUE(handles_released(calls()));
  EXPECT_EQ(service_items(), kRunning);
  EXPECT_EQ(aggregate_icon(), "connected");
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceStopFailure, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(ServiceWorld, ServiceRestartWaitsForASlowStopBeforeItStarts) {
  install("stop_delay 2500\nrunning\n");
  ASSERT_TRUE(service_.start_elsewhere());
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_RESTART, 0);
  ASSERT_TRUE(wait_call("balloon ", 30000)) << digest(calls(), true);
  settle();
  // The one-second pause, then a query a second while the service is
  // still stopping, then the start.
  EXPECT_EQ(digest(calls()),
            "manager, service 32, stop, close, close, icon disconnected, manager, service 4, query 3, query 1, close, "
            "close, manager, service 20, start, query 4, close, close, icon connected, balloon " +
                std::string(svc_text::kStarted) + "| ");
  EXPECT_TRUE(handles_released(calls()));
  int sleeps = 0;
  for (const std::string& line : calls())
    if (starts(line, "Sleep ")) {
      EXPECT_EQ(line, "Sleep 1000");
      ++sleeps;
    }
  EXPECT_GE(sleeps, 3);
  EXPECT_EQ(service_items(), kRunning);
}

TEST_F(ServiceWorld, ServiceRestartAfterAStopElsewhereShows1707AndStartsAfterASecond) {
  install(kRunsAtOnce);
  ASSERT_TRUE(service_.start_elsewhere());
  ASSERT_NE(launch_answering("--allow_service 1"), nullptr);
  ASSERT_TRUE(service_.stop_elsewhere());
  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_RESTART, 0);
  expect_box(text::kCaption, svc_text::kStopService, BoxIcon::WARNING, IDOK);
  ASSERT_TRUE(wait_call("balloon ", 30000)) << digest(calls(), true);
  settle();
  EXPECT_EQ(digest(calls(), true), "manager, service 32, stop fails 1062, close, close, box Quillmoor: " +
                                       std::string(svc_text::kStopService) +
                                       ", sleep 1000, manager, service 20, start, query 4, close, "
                                       "close, icon connected, balloon " +
                                       svc_text::kStarted + "| ");
  EXPECT_TRUE(handles_released(calls()));
  EXPECT_EQ(service_.state(), static_cast<DWORD>(SERVICE_RUNNING));
}

// ---------------------------------------------------------------------------
// Service-only mode.

TEST_F(ServiceWorld, ServiceOnlyOneConfigurationDoubleClickStartsAndStopsAfterTheQuestion) {
  add_config("office", {});
  install(kRunsAtOnce);
  // The service's balloon does not depend on show_balloon.
  ASSERT_NE(launch_answering("--service_only 1 --allow_service 1 --show_balloon 0"), nullptr);
  EXPECT_EQ(render_menu(probe_->open_menu()),
            "Connect:901 | Disconnect:902(grayed) | Reconnect:903(grayed) | - | View Log:600 | Edit Config:700 | "
            "Change Password:800 | - | About:222 | Exit:223");

  double_click();
  ASSERT_TRUE(wait_call("balloon "));
  settle();
  EXPECT_EQ(service_items(), "Connect:901(grayed) | Disconnect:902 | Reconnect:903");

  // No leaves it running; Yes stops it.
  double_click();
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->text, svc_text::kAskStop);
  EXPECT_EQ(box->icon, BoxIcon::NONE);
  EXPECT_EQ(box->buttons, (std::vector<int>{IDYES, IDNO}));
  answer(*box, IDNO);
  settle();
  EXPECT_FALSE(wait_call("ControlService", 500));
  EXPECT_EQ(service_.state(), static_cast<DWORD>(SERVICE_RUNNING));
  // Exit asks, since the service runs; No keeps the program.
  PostMessageA(main_, WM_COMMAND, 223, 0);
  expect_box(conn_text::kExitCaption, svc_text::kAskExitService, BoxIcon::NONE, IDNO);
  settle();
  ASSERT_TRUE(q_->running());
  double_click();
  expect_box(text::kCaption, svc_text::kAskStop, BoxIcon::NONE, IDYES);
  ASSERT_TRUE(service_.wait_state(SERVICE_STOPPED));
  settle();
  EXPECT_EQ(digest(calls()), "manager, service 20, start, query 4, close, close, icon connected, "
                             "balloon " + std::string(svc_text::kStarted) + "| , box Quillmoor: " + svc_text::kAskStop +
                                 ", box Exit OpenVPN: " + one_line(svc_text::kAskExitService) + ", box Quillmoor: " +
                                 svc_text::kAskStop + ", manager, service 32, stop, close, close, icon disconnected");
  EXPECT_TRUE(handles_released(calls()));
  EXPECT_EQ(service_items(), "Connect:901 | Disconnect:902(grayed) | Reconnect:903(grayed)");
}

TEST_F(ServiceWorld, ServiceOnlySeveralConfigurationsWithoutTheServiceDoubleClickDoesNothing) {
  add_config("a", {});
  add_config("b", {});
  ASSERT_NE(launch_answering("--service_only 1", {svc_text::kOpenService}), nullptr);
  std::string menu = render_menu(probe_->open_menu());
  EXPECT_NE(menu.find("| - | Connect:901(grayed) | Disconnect:902(grayed) | Reconnect:903(grayed) | - | About:222 | "
                      "Exit:223"),
            std::string::npos)
      << menu;
  EXPECT_EQ(menu.find("OpenVPN Service"), std::string::npos) << menu;
  double_click();
  settle();
  EXPECT_EQ(digest(calls()), "");
  // Exit asks nothing: the service does not run, nothing is connected.
  PostMessageA(main_, WM_COMMAND, 223, 0);
  EXPECT_TRUE(q_->wait_exit().has_value());
}

// ---------------------------------------------------------------------------
// The service and a connection together.

TEST_F(ServiceWorld, TheTrayAnswersWhileTheServiceStartsAndAConnectionComesUpMeanwhile) {
  Signal go(signal_name("go"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 60000\nwait_signal ") + go.name() +
                                    "\nprint " + conn_text::kConnectedLine + "\nwait_event\nexit 0\n"));
  install("pending 3000 1\nsleep 1500\npending 3000 2\nsleep 1500\npending 3000 3\nsleep 1500\npending 3000 "
          "4\nsleep 1500\nrunning\n");
  ASSERT_NE(launch_answering("--allow_service 1 --connect office.ovpn"), nullptr);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_status_text(window, conn_text::kConnecting));

  PostMessageA(main_, WM_COMMAND, IDM_SERVICE_START, 0);
  ASSERT_TRUE(wait_call("StartService"));
  // The start waits for the service on a worker: the main window answers,
  // and shows what the connection's threads tell it meanwhile.
  EXPECT_TRUE(main_thread_idle(3000)) << "the main thread waits for the service";
  go.set();
  ASSERT_TRUE(wait_status_text(window, conn_text::kConnected));
  EXPECT_TRUE(wait_call("balloon title=[office is now connected.]"));
  std::vector<std::string> during = calls();
  bool released = false;
  for (const std::string& line : during) released = released || starts(line, "CloseServiceHandle");
  EXPECT_FALSE(released) << "the service's start was over before the connection came up";

  ASSERT_TRUE(wait_call("balloon title=[OpenVPN Service started.]", 30000));
  settle();
  EXPECT_TRUE(handles_released(calls()));
  EXPECT_EQ(service_items(), kRunning);

  // Exit: first the service's question, then the connections'.
  PostMessageA(main_, WM_COMMAND, 223, 0);
  expect_box(conn_text::kExitCaption, svc_text::kAskExitService, BoxIcon::NONE, IDYES);
  expect_box(conn_text::kExitCaption, conn_text::kAskExitConnections, BoxIcon::NONE, IDNO);
  settle();
  EXPECT_TRUE(q_->running());
  EXPECT_EQ(status_text(window), conn_text::kConnected);
}

}  // namespace
}  // namespace e2e
