// Benchmarks of the output path, run under Wine against the test peer. They
// print figures beside a baseline measured in the same run; a figure passes
// or fails nothing. A fault a benchmark sees on its way (a line lost, a
// window that does not answer, a run that never came, something left
// running) is printed as "fault: ..." and makes it exit with 3; 1 is a run
// that could not go on (the program crashed, a window never came).
//
//   qm_bench throughput [LINES]   the peer prints LINES lines as fast as it
//                                 can while the status window is shown: time
//                                 until the log file holds them all, against
//                                 a plain pipe-to-file copy of the same bytes
//   qm_bench throughput-chunked [LINES]  the same with the peer gathering
//                                 its lines into writes of up to 4 KB
//   qm_bench latency [RUNS]       time from the peer printing the connected
//                                 marker to the status window saying so
//   qm_bench connect [RUNS]       time from the Connect command to OpenVPN
//                                 running, with the proxy settings of each
//                                 source (none, manual, Internet Explorer's
//                                 through WinINet) against the configuration
//                                 file's own settings as the baseline
//   qm_bench idle SECONDS         two connections up and silent; prints the
//                                 program's CPU time is measured by the caller
//                                 between two marker files
//   qm_bench fifty N SHOW         N connections started with --connect, each
//                                 printing 20,000 lines of 110 characters as
//                                 fast as the pipe takes them, then connected
//                                 and silent; status windows shown when SHOW
//                                 is 1. Prints the time until every log is
//                                 complete, lines lost or out of order, the
//                                 main window's slowest answers, the time
//                                 from Exit to the end and the OpenVPN
//                                 processes left; marks the 30 quiet seconds
//                                 after the output with files for the caller,
//                                 which measures CPU and memory
//   qm_bench soak N MINUTES       N connections started with --connect, each
//                                 printing bursts of numbered lines with
//                                 pauses, for MINUTES while the tray menu and
//                                 the About box are opened now and then;
//                                 prints lines lost or out of order, the
//                                 handle count a minute in and at the end,
//                                 the main window's slowest answer and the
//                                 end at Exit; marks the two moments with
//                                 files for the caller, which reads memory;
//                                 exits with 3 on a fault (lines lost, the
//                                 handle count grown, the tray not answering,
//                                 an Exit that did not end everything, a
//                                 wrong number of OpenVPN runs), 1 when the
//                                 program crashed; a slow answer is a figure
//                                 over its limit, not a fault
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

const int LINE_LENGTH = 108;  // a typical OpenVPN log line, before CR LF

double now_ms() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

LONGLONG file_size(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The last bytes of a file, at most n; empty when it cannot be read.
std::string file_tail(const std::string& path, LONGLONG n) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string tail;
  LARGE_INTEGER size, at;
  if (GetFileSizeEx(file, &size)) {
    at.QuadPart = std::max<LONGLONG>(0, size.QuadPart - n);
    tail.resize(static_cast<size_t>(size.QuadPart - at.QuadPart));
    DWORD got = 0;
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
        !ReadFile(file, &tail[0], static_cast<DWORD>(tail.size()), &got, nullptr))
      got = 0;
    tail.resize(got);
  }
  CloseHandle(file);
  return tail;
}

// Whether a log has come to its end: as long as it should be, or ending in
// the line its OpenVPN prints last (the lines before it are there or lost).
bool log_done(const std::string& path, LONGLONG expected, const std::string& last_line) {
  return file_size(path) >= expected ||
         file_tail(path, static_cast<LONGLONG>(last_line.size()) + 2) == last_line + "\r\n";
}

HWND find_status_window(DWORD pid, const std::string& name, DWORD timeout_ms) {
  HWND found = nullptr;
  const std::string caption = "OpenVPN Connection (" + name + ")";
  wait_until(
      [&] {
        for (HWND w : find_windows_of_class(pid, "#32770")) {
          char text[256];
          GetWindowTextA(w, text, sizeof text);
          if (caption == text) found = w;
        }
        return found != nullptr;
      },
      timeout_ms);
  return found;
}

std::string status_text(HWND window) {
  char text[256] = "";
  GetDlgItemTextA(window, 161, text, sizeof text);
  return text;
}

// Signals a named event the peer waits on. The handle stays open for the
// rest of the run: an event whose last handle closes before the peer has
// opened it would be gone.
void set_event(const char* name) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
  SetEvent(event);
}

// Polls in 1 ms steps: the figures are milliseconds.
template <typename Done>
bool wait_fine(Done done, double timeout_ms) {
  double start = now_ms();
  while (!done()) {
    if (now_ms() - start > timeout_ms) return false;
    Sleep(1);
  }
  return true;
}

// The faults a benchmark saw; each is printed, and any makes it exit with 3.
struct Faults {
  std::vector<std::string> found;
  void add(const std::string& what) { found.push_back(what); }
  // Prints them; the exit code of the benchmark.
  int report() const {
    for (const std::string& what : found) std::printf("  fault: %s\n", what.c_str());
    return found.empty() ? 0 : 3;
  }
};

// The longest time the window took to answer while the burst ran. A call
// that fails (a window gone, or one that did not answer in 10 s) is no
// figure: it is counted as failed.
struct Responsiveness {
  double worst_ms = 0;
  long answers = 0, slow = 0;  // slow: 100 ms or more
  long failed = 0;
  double probe(HWND window) {
    double start = now_ms();
    DWORD_PTR result;
    const bool answered = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result) != 0;
    const double took = now_ms() - start;
    if (!answered) {
      ++failed;
      return took;
    }
    worst_ms = std::max(worst_ms, took);
    ++answers;
    slow += took >= 100 ? 1 : 0;
    return took;
  }
  // A fault for the calls that failed.
  void check(const char* window, Faults* faults) const {
    if (failed != 0) faults->add(std::string("the ") + window + " did not answer " + std::to_string(failed) + " times");
  }
};

// A window of a thread of the driver's own that does nothing but answer:
// asked beside the program's window, it shows how long an answer takes when
// the machine or Wine itself is slow.
struct BaselineStart {
  HWND window = nullptr;
  HANDLE ready = nullptr;
};

DWORD WINAPI baseline_thread(LPVOID parameter) {
  BaselineStart* start = static_cast<BaselineStart*>(parameter);
  WNDCLASSA window_class = {};
  window_class.lpfnWndProc = DefWindowProcA;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = "QmBenchBaseline";
  RegisterClassA(&window_class);
  start->window = CreateWindowExA(0, "QmBenchBaseline", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  window_class.hInstance, nullptr);
  SetEvent(start->ready);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  return 0;
}

// The thread and its window live as long as the driver.
HWND baseline_window() {
  static BaselineStart start;
  start.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, baseline_thread, &start, 0, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(start.ready, 10000);
    CloseHandle(thread);
  }
  CloseHandle(start.ready);
  return start.window;
}

int throughput(int lines, const char* burst_step) {
  World world;
  std::string error;
  if (!world.create(&error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  char burst[64];
  std::snprintf(burst, sizeof burst, "%s %d %d", burst_step, lines, LINE_LENGTH);
  world.add_config("office.ovpn");
  world.write_scenario(std::string("[connect]\nprint ready\nwait_signal qm_bench_go\n") + burst +
                       "\nprint Initialization Sequence Completed\nwait_event\n");
  Quillmoor* q = world.start("--connect office.ovpn --silent_connection 0", {}, &error);
  if (q == nullptr) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  HWND status = find_status_window(q->pid(), "office", 20000);
  if (status == nullptr) return std::fprintf(stderr, "no status window\n"), 1;
  const std::string log = join(world.log(), "office.log");
  // Every line and its CR LF, after the first line "ready".
  const LONGLONG expected = 7 + static_cast<LONGLONG>(lines) * (LINE_LENGTH + 2);
  wait_until([&] { return file_size(log) == 7; }, 20000);

  Responsiveness status_answers, main_answers;
  HWND main_window = find_windows_of_class(q->pid(), "Quillmoor").front();
  double start = now_ms();
  set_event("qm_bench_go");
  while (!log_done(log, expected, "Initialization Sequence Completed") && now_ms() - start < 600000) {
    status_answers.probe(status);
    main_answers.probe(main_window);
    Sleep(20);
  }
  double program_ms = now_ms() - start;
  bool complete = file_size(log) >= expected;
  // The view is up to date when the burst ends: its last line is the last one.
  double view_ms = 0;
  const bool view_up_to_date = wait_until(
      [&] {
        HWND view = GetDlgItem(status, 162);
        int count = static_cast<int>(SendMessageA(view, EM_GETLINECOUNT, 0, 0));
        char last[256] = {};
        *reinterpret_cast<WORD*>(last) = sizeof last - 1;
        LRESULT n = SendMessageA(view, EM_GETLINE, static_cast<WPARAM>(count - 2), reinterpret_cast<LPARAM>(last));
        last[n] = '\0';
        view_ms = now_ms() - start;
        return std::string(last).find("Initialization Sequence Completed") != std::string::npos ||
               std::string(last).find(std::to_string(lines)) != std::string::npos;
      },
      60000);

  // The baseline: the same peer's same burst through a pipe into a file.
  World plain;
  plain.create(&error);
  plain.write_scenario(std::string("[connect]\n") + burst + "\n");
  PipedProcess peer;
  if (!peer.start(plain.openvpn_exe(), "openvpn --service qm_bench_none 0 --config \"x.ovpn\" ", plain.config(), {},
                  false, &error))
    return std::printf("  the baseline's peer did not start: %s\n", error.c_str()), 1;
  const std::string copy_path = join(plain.root(), "copy.log");
  HANDLE out = CreateFileA(copy_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  double copy_start = now_ms();
  LONGLONG copied = 0;
  std::string& buffer = peer.output();
  while (true) {
    std::string& chunk = peer.output();
    if (!chunk.empty()) {
      DWORD written;
      WriteFile(out, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr);
      copied += static_cast<LONGLONG>(chunk.size());
      chunk.clear();
    } else if (peer.wait_output_end(0)) {
      break;
    } else {
      Sleep(0);
    }
  }
  (void)buffer;
  double copy_ms = now_ms() - copy_start;
  CloseHandle(out);

  std::printf("throughput: %d lines of %d characters, the peer's %s\n", lines, LINE_LENGTH,
              std::string(burst_step) == "burst" ? "one write per line" : "writes of up to 4 KB");
  std::printf("  quillmoor, status window shown: %8.0f ms  %9.0f lines/s%s\n", program_ms,
              lines * 1000.0 / program_ms, complete ? "" : "  (log file incomplete!)");
  std::printf("  log view up to date after:      %8.0f ms\n", view_ms);
  std::printf("  plain pipe-to-file copy:        %8.0f ms  %9.0f lines/s  (%lld bytes)\n", copy_ms,
              lines * 1000.0 / copy_ms, static_cast<long long>(copied));
  std::printf("  ratio quillmoor / plain copy:   %8.2f\n", program_ms / copy_ms);
  std::printf("  slowest answer during the burst: status window %.0f ms, main window %.0f ms\n",
              status_answers.worst_ms, main_answers.worst_ms);
  Faults faults;
  if (!complete) faults.add("the log file is incomplete");
  if (!view_up_to_date) faults.add("the log view never showed the last line");
  const LONGLONG baseline_expected = static_cast<LONGLONG>(lines) * (LINE_LENGTH + 2);
  if (copied < baseline_expected)
    faults.add("the baseline copied " + std::to_string(copied) + " bytes of " + std::to_string(baseline_expected));
  status_answers.check("status window", &faults);
  main_answers.check("main window", &faults);
  return faults.report();
}

int latency(int runs) {
  std::vector<double> samples, logged_samples;
  Faults faults;
  for (int run = 0; run < runs; ++run) {
    World world;
    std::string error;
    if (!world.create(&error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    world.add_config("office.ovpn");
    // A new signal per run: the one of the run before is still set.
    const std::string signal = "qm_bench_up_" + std::to_string(run);
    world.write_scenario("[connect]\nprint ready\nwait_signal " + signal +
                         "\nprint Tue Dec 22 Initialization Sequence Completed\nwait_event\n");
    Quillmoor* q = world.start("--connect office.ovpn --silent_connection 0", {}, &error);
    HWND status = q ? find_status_window(q->pid(), "office", 20000) : nullptr;
    if (status == nullptr) return std::fprintf(stderr, "no status window\n"), 1;
    wait_until([&] { return file_size(join(world.log(), "office.log")) > 0; }, 20000);
    const std::string log = join(world.log(), "office.log");
    const LONGLONG before = file_size(log);
    double start = now_ms();
    set_event(signal.c_str());
    wait_fine([&] { return file_size(log) > before; }, 20000);
    double logged = now_ms() - start;
    bool up = wait_fine([&] { return status_text(status) == "Current State: Connected"; }, 20000);
    if (up) samples.push_back(now_ms() - start);
    if (!up) faults.add("run " + std::to_string(run + 1) + ": the status window never said Connected");
    logged_samples.push_back(logged);
    if (up && getenv("QM_BENCH_TRACE")) std::printf("  logged after %.1f ms, connected after %.1f ms\n", logged, samples.back());
    PostMessageA(find_windows_of_class(q->pid(), "Quillmoor").front(), WM_COMMAND, 400, 0);
    if (!wait_until([&] { return !IsWindow(status); }, 10000))
      faults.add("run " + std::to_string(run + 1) + ": Disconnect left the status window");
  }
  std::sort(samples.begin(), samples.end());
  std::sort(logged_samples.begin(), logged_samples.end());
  std::printf("latency: connected marker printed -> status window \"Connected\", %zu runs\n", samples.size());
  std::printf("  (baseline: the same marker reaching the log file, median %.1f ms)\n",
              logged_samples.empty() ? 0.0 : logged_samples[logged_samples.size() / 2]);
  if (!samples.empty()) {
    std::printf("  median %.1f ms, min %.1f ms, max %.1f ms\n", samples[samples.size() / 2], samples.front(),
                samples.back());
  }
  return faults.report();
}

// One source of proxy settings for the connect benchmark.
struct ConnectSource {
  const char* name;
  const char* source;  // proxy_source
  bool ie_proxy;       // Internet Explorer set to a named proxy
};

// Median of the times from WM_COMMAND Connect to the peer's start; -1
// when there is none. What goes wrong on the way is added to `faults`.
double connect_median(const ConnectSource& s, int runs, Faults* faults) {
  World world;
  std::string error;
  if (!world.create(&error)) return std::fprintf(stderr, "%s\n", error.c_str()), -1;
  world.add_config("office.ovpn");
  const char settings_key[] = "Software\\Brackenfold\\Quillmoor";
  const char ie_key[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  reg_set_string(HKEY_CURRENT_USER, settings_key, "proxy_source", s.source);
  reg_set_string(HKEY_CURRENT_USER, settings_key, "proxy_http_address", "proxyhost");
  reg_set_string(HKEY_CURRENT_USER, settings_key, "proxy_http_port", "3128");
  reg_set_dword(HKEY_CURRENT_USER, ie_key, "ProxyEnable", s.ie_proxy ? 1 : 0);
  reg_set_string(HKEY_CURRENT_USER, ie_key, "ProxyServer", "proxyhost:3128");
  Quillmoor* q = world.start("--silent_connection 1", {}, &error);
  HWND main = q ? q->wait_main_window() : nullptr;
  if (main == nullptr) return std::fprintf(stderr, "no main window\n"), -1;
  std::vector<double> samples;
  for (int run = 0; run < runs; ++run) {
    const std::string started = "qm_bench_started_" + std::string(s.name) + std::to_string(run) + "_" +
                                std::to_string(GetCurrentProcessId());
    world.write_scenario("[connect]\nset_signal " + started + "\nwait_event\n");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, started.c_str());
    double start = now_ms();
    PostMessageA(main, WM_COMMAND, 300, 0);
    bool up = wait_fine([&] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }, 20000);
    if (up) samples.push_back(now_ms() - start);
    const std::string which = std::string(s.name) + " run " + std::to_string(run + 1);
    if (!up) faults->add(which + ": OpenVPN did not start");
    CloseHandle(event);
    PostMessageA(main, WM_COMMAND, 400, 0);
    // The next Connect only once this connection has ended.
    if (!wait_until([&] { return world.peer_runs().size() >= static_cast<size_t>(run + 2) &&
                                 world.peer_runs().back().exited; }, 20000))
      faults->add(which + ": OpenVPN did not end at Disconnect");
    Sleep(200);
  }
  reg_delete_value(HKEY_CURRENT_USER, ie_key, "ProxyEnable");
  reg_delete_value(HKEY_CURRENT_USER, ie_key, "ProxyServer");
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int connect_latency(int runs) {
  const ConnectSource sources[] = {
      {"config", "0", true},
      {"manual", "2", true},
      {"ie-direct", "1", false},
      {"ie-proxy", "1", true},
  };
  std::printf("connect: Connect command -> OpenVPN running, median of %d runs each\n", runs);
  double baseline = -1;
  Faults faults;
  for (const ConnectSource& s : sources) {
    double median = connect_median(s, runs, &faults);
    if (median < 0) faults.add(std::string("proxy source ") + s.name + ": no run came up");
    if (baseline < 0) baseline = median;
    std::printf("  proxy source %-10s %8.1f ms%s\n", s.name, median,
                baseline == median ? "  (baseline: no proxy options)" : "");
  }
  return faults.report();
}

int idle(int seconds) {
  World world;
  std::string error;
  if (!world.create(&error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  world.add_config("office.ovpn");
  world.add_config("home.ovpn");
  world.write_scenario("[connect]\nprint Initialization Sequence Completed\ntimeout 900000\nwait_event\n");
  Quillmoor* q = world.start("--connect office.ovpn --connect home.ovpn", {}, &error);
  if (q == nullptr) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  HWND office = find_status_window(q->pid(), "office", 20000);
  HWND home = find_status_window(q->pid(), "home", 20000);
  bool up = wait_until(
      [&] {
        return office && home && status_text(office) == "Current State: Connected" &&
               status_text(home) == "Current State: Connected";
      },
      20000);
  if (!up) return std::fprintf(stderr, "the connections did not come up\n"), 1;
  std::printf("idle: two connections up, measuring for %d s\n", seconds);
  std::fflush(stdout);
  // The CPU time itself is read from the Linux side, between these marks.
  write_file(join(temp_folder(), "qm-bench-idle-start"), "start");
  Sleep(static_cast<DWORD>(seconds) * 1000);
  write_file(join(temp_folder(), "qm-bench-idle-end"), "end");
  return 0;
}


// Lines of a burst log that are missing or out of order: the peer numbers
// them 1..lines ("burst 000001 xxx...").
int burst_faults(const std::string& log, int lines) {
  std::string text;
  if (!read_file(log, &text)) return lines;
  int expected = 1, faults = 0;
  for (size_t p = 0; p < text.size();) {
    size_t end = text.find('\n', p);
    if (end == std::string::npos) end = text.size();
    if (text.compare(p, 6, "burst ") == 0) {
      int n = std::atoi(text.c_str() + p + 6);
      if (n != expected) ++faults;
      expected = n + 1;
    }
    p = end + 1;
  }
  return faults + (expected - 1 < lines ? lines - (expected - 1) : 0);
}

// Marker files in %TEMP% for the calling script, which reads the program's
// CPU and memory from Linux between them: qm-bench-BENCH-NAME.
void mark(const char* bench, const char* name) {
  write_file(join(temp_folder(), std::string("qm-bench-") + bench + "-" + name), name);
}
void mark(const char* name) { mark("fifty", name); }

// The OpenVPN runs of the connections (the version probe left out).
std::vector<PeerRun> connect_runs(const World& world) {
  std::vector<PeerRun> runs;
  for (const PeerRun& run : read_peer_runs(world.records()))
    if (run.mode == "connect") runs.push_back(run);
  return runs;
}

// A world of n configurations c00, c01, ... named with --connect after
// `args`; their log files in `logs`.
void add_connect_configs(World& world, int n, std::string* args, std::vector<std::string>* logs) {
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%02d", i);
    world.add_config(std::string(name) + ".ovpn");
    *args += std::string(" --connect ") + name + ".ovpn";
    logs->push_back(join(world.log(), std::string(name) + ".log"));
  }
}

// The answer of "Exit" with connections up: the question answered Yes and
// the end of the program awaited; false when either did not come.
bool exit_with_connections(Quillmoor* q, HWND main_window, double* exit_ms, bool* ended) {
  PostMessageA(main_window, WM_COMMAND, 223, 0);
  std::vector<HWND> asks;
  wait_until([&] { return !(asks = find_message_boxes(q->pid(), "Exit OpenVPN")).empty(); }, 60000);
  if (asks.empty()) return false;
  const double exit_start = now_ms();
  press(asks.front(), IDYES);
  *ended = q->wait_exit(180000).has_value();
  *exit_ms = now_ms() - exit_start;
  return true;
}

int fifty(int connections, bool show) {
  const int lines = 20000, length = 110;
  World world;
  std::string error;
  if (!world.create(&error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  std::string args = show ? "--silent_connection 0" : "--silent_connection 1";
  std::vector<std::string> logs;
  add_connect_configs(world, connections, &args, &logs);
  const std::string connected = "Tue Dec 22 10:00:00 2026 Initialization Sequence Completed";
  world.write_scenario("[connect]\ntimeout 900000\nburst " + std::to_string(lines) + " " + std::to_string(length) +
                       "\nprint " + connected + "\nwait_event\nexit 0\n");
  // Every burst line with its CR LF, then the connected line.
  const LONGLONG expected = static_cast<LONGLONG>(lines) * (length + 2) + static_cast<LONGLONG>(connected.size()) + 2;

  const double start = now_ms();
  Quillmoor* q = world.start(args, {}, &error);
  if (q == nullptr) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  HWND main_window = q->wait_main_window(60000);
  if (main_window == nullptr) return std::printf("  crashed: no main window\n"), 1;
  mark("started");

  // Start-up lasts until every OpenVPN has started; the flood until every
  // log is complete.
  Responsiveness startup, flood;
  auto started = [&] { return connect_runs(world).size() >= static_cast<size_t>(connections); };
  auto complete = [&] {
    for (const std::string& log : logs)
      if (!log_done(log, expected, connected)) return false;
    return true;
  };
  bool all_started = false;
  double started_ms = 0;
  while (!complete() && q->running() && now_ms() - start < 600000) {
    if (!all_started && started()) {
      all_started = true;
      started_ms = now_ms() - start;
    }
    (all_started ? flood : startup).probe(main_window);
    Sleep(20);
  }
  const double complete_ms = now_ms() - start;
  if (!complete()) {
    std::printf("  crashed or stalled: logs incomplete after %.0f ms, program %s\n", complete_ms,
                q->running() ? "running" : "gone");
    return 1;
  }
  int faults = 0;
  for (const std::string& log : logs) faults += burst_faults(log, lines);

  mark("quiet-start");
  Sleep(30000);
  mark("quiet-end");
  if (!q->running()) return std::printf("  crashed while quiet\n"), 1;

  double exit_ms = 0;
  bool ended = false;
  if (!exit_with_connections(q, main_window, &exit_ms, &ended)) return std::printf("  no exit question\n"), 1;
  const size_t left = find_processes("openvpn.exe", "", false).size();
  Sleep(5000);
  const size_t left_later = find_processes("openvpn.exe", "", false).size();

  std::printf("  every OpenVPN started after:      %8.0f ms\n", started_ms);
  std::printf("  every log complete after:        %8.0f ms\n", complete_ms);
  std::printf("  lines lost or out of order:      %8d of %d\n", faults, lines * connections);
  std::printf("  main window's slowest answer:    %8.0f ms during start-up, %.0f ms during the flood\n",
              startup.worst_ms, flood.worst_ms);
  std::printf("  Exit to the end of the program:  %8.0f ms%s\n", exit_ms, ended ? "" : " (did not end: killed)");
  std::printf("  OpenVPN processes left:          %8zu at the end, %zu five seconds later\n", left, left_later);
  set_exit_events();
  Faults found;
  if (faults != 0) found.add("lines lost or out of order");
  const size_t runs = connect_runs(world).size();
  if (runs != static_cast<size_t>(connections))
    found.add(std::to_string(runs) + " OpenVPN runs for " + std::to_string(connections) + " connections");
  startup.check("main window during start-up", &found);
  flood.check("main window during the flood", &found);
  if (!ended || left_later != 0) found.add("Exit did not end the program and every OpenVPN");
  return found.report();
}

// The soak: the tray used now and then while every connection prints.
struct Soak {
  Quillmoor* q;
  HWND main_window;
  HWND baseline_window;
  Responsiveness answers;       // every answer of the main window
  Responsiveness tray_answers;  // those while its menu or About box was open
  Responsiveness baseline;      // the driver's own window, asked beside it

  void ask(bool tray_open) {
    (tray_open ? tray_answers : answers).probe(main_window);
    baseline.probe(baseline_window);
  }
  int menus = 0, abouts = 0, clicks = 0, failed = 0;

  // Waits for `done` while the main window is asked every 20 ms.
  template <typename Done>
  bool wait_asking(Done done, double timeout_ms, bool tray_open) {
    const double start = now_ms();
    for (;;) {
      ask(tray_open);
      if (done()) return true;
      if (now_ms() - start > timeout_ms) return false;
      Sleep(20);
    }
  }

  HWND visible_window(const char* window_class, const char* caption) const {
    HWND w = FindWindowA(window_class, caption);
    return w != nullptr && IsWindowVisible(w) ? w : nullptr;
  }

  // Turn by turn: the popup menu opened as a right-click does and closed
  // with Escape, the About box opened and closed with OK, a double-click on
  // the icon (which, with several connections up, shows nothing).
  void use_tray(int turn) {
    const UINT WM_TRAY_NOTIFY = WM_APP + 1;
    HWND w = nullptr;
    switch (turn % 3) {
      case 0:
        PostMessageA(main_window, WM_TRAY_NOTIFY, 0, WM_RBUTTONDOWN);
        if (!wait_asking([&] { return (w = visible_window("#32768", nullptr)) != nullptr; }, 5000, false)) {
          ++failed;
          return;
        }
        wait_asking([] { return false; }, 300, true);
        PostMessageA(w, WM_KEYDOWN, VK_ESCAPE, 0);
        if (!wait_asking([&] { return !IsWindowVisible(w); }, 5000, true)) ++failed;
        ++menus;
        return;
      case 1:
        PostMessageA(main_window, WM_COMMAND, 222, 0);
        if (!wait_asking([&] { return (w = visible_window("#32770", "About Quillmoor")) != nullptr; }, 5000,
                         false)) {
          ++failed;
          return;
        }
        wait_asking([] { return false; }, 300, true);
        press(w, IDOK);
        if (!wait_asking([&] { return !IsWindow(w); }, 5000, true)) ++failed;
        ++abouts;
        return;
      default:
        PostMessageA(main_window, WM_TRAY_NOTIFY, 0, WM_LBUTTONDBLCLK);
        ++clicks;
        return;
    }
  }
};

std::string minutes_text(double ms) {
  char text[32];
  const long s = static_cast<long>(ms / 1000 + 0.5);
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// The limits of the soak: a run within them exits with 0, else with 3.
const double SOAK_MAX_ANSWER_MS = 100;
const DWORD SOAK_HANDLE_MARGIN = 10;

// The handles the program may hold more at the end than at the first
// count, after `uses` uses of the tray between the two: what the system
// keeps for it now and then, at most SOAK_HANDLE_MARGIN, and always fewer
// than the uses, so that a handle leaked at each use is a fault.
DWORD soak_handle_margin(int uses) {
  return uses <= 1 ? 0 : std::min<DWORD>(SOAK_HANDLE_MARGIN, static_cast<DWORD>(uses - 1));
}

// The marker file the calling script writes once it has read the
// program's memory at the end; the driver waits for it at most this long.
const char SOAK_READ_MARK[] = "qm-bench-soak-read";
const DWORD SOAK_READ_WAIT_MS = 60000;

int soak(int connections, int minutes) {
  const int burst = 20, length = 100, pause_ms = 400;
  World world;
  std::string error;
  if (!world.create(&error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  std::string args = "--silent_connection 1";
  std::vector<std::string> logs;
  add_connect_configs(world, connections, &args, &logs);
  const std::string connected = "Tue Dec 22 10:00:00 2026 Initialization Sequence Completed";
  const std::string exiting = "Tue Dec 22 10:30:00 2026 SIGTERM[hard,] received, process exiting";
  world.write_scenario("[connect]\ntimeout " + std::to_string((minutes + 10) * 60000L) + "\nprint " + connected +
                       "\nstream " + std::to_string(burst) + " " + std::to_string(length) + " " +
                       std::to_string(pause_ms) + "\nprint " + exiting + "\nexit 0\n");
  std::printf("soak: %d connections started with --connect, each printing bursts of %d lines of %d characters %d ms "
              "apart, for %d minute%s; the tray used every 5 s\n",
              connections, burst, length, pause_ms, minutes, minutes == 1 ? "" : "s");
  std::fflush(stdout);

  Quillmoor* q = world.start(args, {}, &error);
  if (q == nullptr) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  HWND main_window = q->wait_main_window(60000);
  if (main_window == nullptr) return std::printf("  crashed: no main window\n"), 1;
  // Up: the first line of every log is there.
  if (!wait_until([&] {
        for (const std::string& log : logs)
          if (file_size(log) <= 0) return false;
        return true;
      }, 180000))
    return std::printf("  crashed or stalled: not every connection came up (program %s)\n",
                       q->running() ? "running" : "gone"),
           1;
  mark("soak", "started");

  // The first figures a minute in (a third of the way in a one-minute
  // run), the last ones at the end.
  Soak run{q, main_window, baseline_window()};
  const double start = now_ms(), length_ms = minutes * 60000.0;
  const double first_at = minutes >= 2 ? 60000.0 : length_ms / 3;
  DWORD handles_first = 0, handles_last = 0;
  bool first_taken = false;
  int turn = 0, turn_at_first = 0;
  double next_use = start + 5000;
  while (now_ms() - start < length_ms && q->running()) {
    run.ask(false);
    if (!first_taken && now_ms() - start >= first_at) {
      handles_first = process_handle_count(q->pid());
      turn_at_first = turn;
      mark("soak", "first");
      first_taken = true;
    }
    if (now_ms() >= next_use) {
      run.use_tray(turn++);
      next_use += 5000;
    }
    Sleep(20);
  }
  if (!q->running()) return std::printf("  crashed after %s\n", minutes_text(now_ms() - start).c_str()), 1;
  handles_last = process_handle_count(q->pid());
  const int uses_between = turn - turn_at_first;
  mark("soak", "last");
  // The caller reads the memory now, and says when it has.
  const std::string read_mark = join(temp_folder(), SOAK_READ_MARK);
  if (!wait_until([&] { return file_exists(read_mark); }, SOAK_READ_WAIT_MS))
    std::printf("  (no word from the caller that it read the memory)\n");

  double exit_ms = 0;
  bool ended = false;
  if (!exit_with_connections(q, main_window, &exit_ms, &ended)) return std::printf("  no exit question\n"), 1;
  // Every OpenVPN has recorded how many lines it printed.
  std::vector<PeerRun> runs;
  wait_until([&] {
    runs = connect_runs(world);
    for (const PeerRun& r : runs)
      if (!r.exited) return false;
    return runs.size() >= static_cast<size_t>(connections);
  }, 30000);
  long printed = 0, faults = 0;
  int unfinished = 0;
  for (const PeerRun& r : runs) {
    long streamed = -1;
    for (const auto& kv : r.lines)
      if (kv.first == "streamed") streamed = std::atol(kv.second.c_str());
    if (streamed < 0 || !r.exited) {
      ++unfinished;
      continue;
    }
    const std::string name = r.config.substr(0, r.config.size() - 5);  // without ".ovpn"
    printed += streamed;
    faults += burst_faults(join(world.log(), name + ".log"), static_cast<int>(streamed));
  }
  const size_t left = find_processes("openvpn.exe", "", false).size();

  std::printf("  lines lost or out of order:      %8ld of %ld%s\n", faults, printed,
              unfinished ? (" (" + std::to_string(unfinished) + " OpenVPN runs did not end)").c_str() : "");
  std::printf("  handle count:                    %8lu at %s, %lu at %s (%d tray uses between them)\n",
              static_cast<unsigned long>(handles_first), minutes_text(first_at).c_str(),
              static_cast<unsigned long>(handles_last), minutes_text(length_ms).c_str(), uses_between);
  const double worst = std::max(run.answers.worst_ms, run.tray_answers.worst_ms);
  std::printf("  main window's slowest answer:    %8.0f ms (%.0f ms with its menu or About box open); %ld of %ld "
              "answers took 100 ms or more\n",
              worst, run.tray_answers.worst_ms, run.answers.slow + run.tray_answers.slow,
              run.answers.answers + run.tray_answers.answers);
  std::printf("  baseline, the driver's own window: %6.0f ms; %ld of %ld answers took 100 ms or more\n",
              run.baseline.worst_ms, run.baseline.slow, run.baseline.answers);
  std::printf("  tray used:                       %8d menus, %d About boxes, %d double-clicks, %d not answered\n",
              run.menus, run.abouts, run.clicks, run.failed);
  std::printf("  Exit to the end of the program:  %8.0f ms%s\n", exit_ms, ended ? "" : " (did not end: killed)");
  std::printf("  OpenVPN processes left:          %8zu\n", left);
  set_exit_events();

  // Faults: what no machine, however busy, excuses.
  Faults found;
  if (faults != 0 || unfinished != 0) found.add("lines lost or out of order");
  if (runs.size() != static_cast<size_t>(connections))
    found.add(std::to_string(runs.size()) + " OpenVPN runs for " + std::to_string(connections) + " connections");
  if (handles_first == 0 || handles_last > handles_first + soak_handle_margin(uses_between))
    found.add("handle count grew");
  if (run.failed != 0) found.add("the tray did not answer");
  run.answers.check("main window", &found);
  run.tray_answers.check("main window, with its menu or About box open,", &found);
  run.baseline.check("driver's own window", &found);
  if (!ended || left != 0) found.add("Exit did not end the program and every OpenVPN");
  const int code = found.report();
  // A time is a figure, not a pass or a fail: it says so when it is over its
  // limit. A machine that stalls everything for a moment (a shared one,
  // busy with other work) makes the baseline as slow.
  if (worst >= SOAK_MAX_ANSWER_MS)
    std::printf("  over its limit: the main window answered in %d ms or more%s\n", static_cast<int>(SOAK_MAX_ANSWER_MS),
                run.baseline.worst_ms >= SOAK_MAX_ANSWER_MS ? " (so did the baseline: the machine itself stalled)" : "");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (what == "throughput") return throughput(n > 0 ? n : 200000, "burst");
  if (what == "throughput-chunked") return throughput(n > 0 ? n : 200000, "burst_chunked");
  if (what == "latency") return latency(n > 0 ? n : 7);
  if (what == "idle") return idle(n > 0 ? n : 60);
  if (what == "connect") return connect_latency(n > 0 ? n : 7);
  if (what == "fifty") return fifty(n > 0 ? n : 50, argc > 3 && std::atoi(argv[3]) == 1);
  if (what == "soak") return soak(n > 0 ? n : 50, argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 10);
  std::fprintf(stderr,
               "usage: qm_bench throughput [LINES] | latency [RUNS] | connect [RUNS] | idle [SECONDS] | fifty [N] [SHOWN] | "
               "soak [N] [MINUTES]\n");
  return 2;
}
