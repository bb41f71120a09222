// qm_peer: a stand-in for openvpn.exe in Quillmoor's tests.
//
// It accepts OpenVPN's command line forms ("openvpn --version",
// "openvpn --service EVENT 0 --config FILE ...", "openvpn --config FILE ..."),
// plays the run that its scenario file describes (what to print, what to
// read, when to wait for the exit event) and, when QM_PEER_RECORD names a
// folder, writes a record of the run there: the command line, the working
// folder, the kind of its standard handles and every chunk read from
// standard input. README.md beside this file describes both formats.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario.h"
#include "text_escape.h"

namespace {

using qm_peer::Step;
using qm_peer::StepKind;
using qm_peer::Steps;

// Exit codes of the peer's own failures.
constexpr int kExitEventMissing = 96;
constexpr int kExitUsage = 97;
constexpr int kExitScenarioError = 98;
constexpr int kExitTimedOut = 99;

constexpr DWORD kDefaultTimeoutMs = 120000;

// ---------------------------------------------------------------------------
// The run record: one file per run, run-NNNN.txt in the record folder, one
// "key value" line per fact, written as soon as the fact is known so that a
// test can follow a run while it goes on.

HANDLE g_record = INVALID_HANDLE_VALUE;
CRITICAL_SECTION g_record_lock;

void record(const std::string& key, const std::string& value = std::string()) {
  if (g_record == INVALID_HANDLE_VALUE) return;
  std::string line = key;
  if (!value.empty()) {
    line += ' ';
    line += value;
  }
  line += '\n';
  EnterCriticalSection(&g_record_lock);
  DWORD written = 0;
  WriteFile(g_record, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  LeaveCriticalSection(&g_record_lock);
}

std::string get_env(const char* name, bool* present) {
  char buf[32768];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  *present = n > 0 && n < sizeof buf;
  return *present ? std::string(buf, n) : std::string();
}

bool file_exists(const std::string& path) {
  DWORD attr = GetFileAttributesA(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates run-NNNN.txt with the first free number. CREATE_NEW makes the
// choice safe when several peers start at once: only one of them can
// create a given name.
void open_record(const std::string& folder) {
  CreateDirectoryA(folder.c_str(), nullptr);
  // Counting the records already there saves trying every taken number.
  unsigned start = 1;
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA((folder + "\\run-*.txt").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      ++start;
    } while (FindNextFileA(find, &fd));
    FindClose(find);
  }
  for (unsigned n = start; n < start + 100000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "\\run-%04u.txt", n);
    HANDLE h = CreateFileA((folder + name).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      g_record = h;
      record("qm_peer", "1");
      record("seq", std::to_string(n));
      return;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

const char* handle_kind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    default: return "unknown";
  }
}

DWORD parent_process_id() {
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 pe;
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

// ---------------------------------------------------------------------------
// The watchdog: every blocking call (a read, a write to a full pipe, a
// wait) is bounded by the current time limit, so that a forgotten peer ends
// by itself with exit code 99.

volatile LONG g_timeout_ms = kDefaultTimeoutMs;
volatile LONG g_blocking = 0;
volatile LONG g_blocking_since = 0;
const char* volatile g_blocking_what = "";

class Blocking {
 public:
  explicit Blocking(const char* what) {
    g_blocking_what = what;
    InterlockedExchange(&g_blocking_since, static_cast<LONG>(GetTickCount()));
    InterlockedExchange(&g_blocking, 1);
  }
  ~Blocking() { InterlockedExchange(&g_blocking, 0); }
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
};

DWORD WINAPI watchdog_thread(void*) {
  for (;;) {
    Sleep(100);
    if (InterlockedCompareExchange(&g_blocking, 0, 0) == 0) continue;
    DWORD since = static_cast<DWORD>(InterlockedCompareExchange(&g_blocking_since, 0, 0));
    DWORD limit = static_cast<DWORD>(InterlockedCompareExchange(&g_timeout_ms, 0, 0));
    if (GetTickCount() - since > limit) {
      record("timeout", g_blocking_what);
      ExitProcess(kExitTimedOut);
    }
  }
}

// ---------------------------------------------------------------------------
// Standard handles.

HANDLE g_stdin = nullptr;
HANDLE g_stdout = nullptr;
HANDLE g_stderr = nullptr;
bool g_write_failure_recorded = false;

void write_bytes(HANDLE h, const std::string& bytes) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  // One WriteFile per text: nothing is buffered, so the reader sees each
  // text as soon as it is written, in one piece where the pipe allows.
  size_t done = 0;
  Blocking guard("write");
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr)) {
      if (!g_write_failure_recorded) {
        record("write_failed", std::to_string(GetLastError()));
        g_write_failure_recorded = true;
      }
      return;
    }
    done += written;
  }
}

// One ReadFile on standard input; records the bytes (or the end).
bool read_chunk(std::string* data) {
  data->clear();
  if (g_stdin == nullptr || g_stdin == INVALID_HANDLE_VALUE) {
    record("read_end", "no-stdin");
    return false;
  }
  char buf[4096];
  DWORD got = 0;
  BOOL ok;
  {
    Blocking guard("read");
    ok = ReadFile(g_stdin, buf, sizeof buf, &got, nullptr);
  }
  if (!ok) {
    record("read_end", std::to_string(GetLastError()));
    return false;
  }
  data->assign(buf, got);
  record("read", qm_peer::to_hex(*data));
  return true;
}

// ---------------------------------------------------------------------------
// Running the steps.

struct RunState {
  HANDLE exit_event = nullptr;
  std::string last_read;
  std::vector<HANDLE> signals;  // events set by set_signal, kept alive
};

[[noreturn]] void finish(int code) {
  record("exit", std::to_string(code));
  ExitProcess(static_cast<UINT>(code));
}

std::string burst_line(long number, long length) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "burst %06ld ", number);
  std::string line(prefix);
  if (static_cast<long>(line.size()) > length) line.resize(static_cast<size_t>(length));
  while (static_cast<long>(line.size()) < length) line.push_back('x');
  return line + "\r\n";
}

void wait_named_event(HANDLE h, const std::string& what) {
  DWORD limit = static_cast<DWORD>(g_timeout_ms);
  DWORD r = WaitForSingleObject(h, limit);
  if (r != WAIT_OBJECT_0) {
    record("timeout", what);
    write_bytes(g_stdout, "qm_peer: timed out in " + what + "\r\n");
    finish(kExitTimedOut);
  }
}

// Steady output until the exit event: bursts of numbered lines with pauses
// between them, numbered on across the bursts, so that a reader can tell a
// lost or reordered line. Records how many lines went out. Bounded by the
// time limit as a whole.
void stream_until_event(const Step& step, RunState* st) {
  if (!st->exit_event) {
    record("event_missing");
    finish(kExitEventMissing);
  }
  const DWORD start = GetTickCount();
  long number = 0;
  for (;;) {
    for (long i = 0; i < step.n1; ++i) write_bytes(g_stdout, burst_line(++number, step.n2));
    if (WaitForSingleObject(st->exit_event, static_cast<DWORD>(step.n3)) == WAIT_OBJECT_0) break;
    if (GetTickCount() - start > static_cast<DWORD>(g_timeout_ms)) {
      record("streamed", std::to_string(number));
      record("timeout", "stream");
      finish(kExitTimedOut);
    }
  }
  record("streamed", std::to_string(number));
  record("event_signalled");
}

void run_steps(const Steps& steps, RunState* st) {
  for (const Step& step : steps) {
    switch (step.kind) {
      case StepKind::PRINT:
        write_bytes(g_stdout, step.text + "\r\n");
        break;
      case StepKind::PRINTLF:
        write_bytes(g_stdout, step.text + "\n");
        break;
      case StepKind::RAW:
        write_bytes(g_stdout, step.text);
        break;
      case StepKind::STDERR:
        write_bytes(g_stderr, step.text + "\r\n");
        break;
      case StepKind::SLEEP:
        Sleep(static_cast<DWORD>(step.n1));
        break;
      case StepKind::READ:
        read_chunk(&st->last_read);
        break;
      case StepKind::READ_UNTIL_LF: {
        std::string all, chunk;
        while (read_chunk(&chunk)) {
          all += chunk;
          if (chunk.find('\n') != std::string::npos) break;
        }
        st->last_read = all;
        break;
      }
      case StepKind::WAIT_EVENT:
        if (!st->exit_event) {
          record("event_missing");
          finish(kExitEventMissing);
        }
        wait_named_event(st->exit_event, "wait_event");
        record("event_signalled");
        break;
      case StepKind::WAIT_SIGNAL: {
        HANDLE h = CreateEventA(nullptr, TRUE, FALSE, step.text.c_str());
        if (!h) {
          record("signal_failed", step.text + " " + std::to_string(GetLastError()));
          finish(kExitEventMissing);
        }
        wait_named_event(h, "wait_signal " + step.text);
        record("signal", step.text);
        CloseHandle(h);
        break;
      }
      case StepKind::SET_SIGNAL: {
        HANDLE h = CreateEventA(nullptr, TRUE, FALSE, step.text.c_str());
        if (h) {
          SetEvent(h);
          st->signals.push_back(h);
        }
        record("set_signal", step.text);
        break;
      }
      case StepKind::HANG:
        record("hang");
        Sleep(static_cast<DWORD>(g_timeout_ms));
        record("timeout", "hang");
        finish(kExitTimedOut);
      case StepKind::CLOSE_OUTPUT:
        if (g_stderr && g_stderr != g_stdout) CloseHandle(g_stderr);
        if (g_stdout) CloseHandle(g_stdout);
        g_stdout = g_stderr = nullptr;
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
        record("output_closed");
        break;
      case StepKind::BURST:
        for (long i = 1; i <= step.n1; ++i) write_bytes(g_stdout, burst_line(i, step.n2));
        break;
      case StepKind::BURST_CHUNKED: {
        // As a fully buffered writer would send them: a reader that keeps
        // up finds several lines in each read.
        std::string chunk;
        for (long i = 1; i <= step.n1; ++i) {
          std::string line = burst_line(i, step.n2);
          if (chunk.size() + line.size() > 4096) {
            write_bytes(g_stdout, chunk);
            chunk.clear();
          }
          chunk += line;
        }
        if (!chunk.empty()) write_bytes(g_stdout, chunk);
        break;
      }
      case StepKind::STREAM:
        stream_until_event(step, st);
        break;
      case StepKind::REPEAT: {
        // A long text without a line end, sent as a buffered writer would.
        std::string chunk;
        for (long i = 0; i < step.n1; ++i) {
          if (!chunk.empty() && chunk.size() + step.text.size() > 4096) {
            write_bytes(g_stdout, chunk);
            chunk.clear();
          }
          chunk += step.text;
        }
        if (!chunk.empty()) write_bytes(g_stdout, chunk);
        break;
      }
      case StepKind::EXIT:
        finish(static_cast<int>(step.n1));
      case StepKind::DIE:
        record("die", std::to_string(step.n1));
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(step.n1));
        break;
      case StepKind::TIMEOUT:
        InterlockedExchange(&g_timeout_ms, static_cast<LONG>(step.n1));
        break;
      case StepKind::IF_READ:
        run_steps(st->last_read == step.text ? step.then_steps : step.else_steps, st);
        break;
      case StepKind::CHECK_FILE:
        record("file", std::string(file_exists(step.text) ? "exists " : "missing ") +
                           qm_peer::escape_text(step.text));
        break;
      case StepKind::TOUCH: {
        HANDLE h = CreateFileA(step.text.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        record("touch", qm_peer::escape_text(step.text));
        break;
      }
      case StepKind::IF_FILE:
        run_steps(file_exists(step.text) ? step.then_steps : step.else_steps, st);
        break;
    }
  }
}

bool read_whole_file(const std::string& path, std::string* out) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out->append(buf, got);
  CloseHandle(h);
  return true;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  InitializeCriticalSection(&g_record_lock);
  g_stdin = GetStdHandle(STD_INPUT_HANDLE);
  g_stdout = GetStdHandle(STD_OUTPUT_HANDLE);
  g_stderr = GetStdHandle(STD_ERROR_HANDLE);

  bool present = false;
  std::string record_folder = get_env("QM_PEER_RECORD", &present);
  if (present && !record_folder.empty()) open_record(record_folder);

  char module[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, module, sizeof module);
  char cwd[MAX_PATH] = "";
  GetCurrentDirectoryA(sizeof cwd, cwd);

  record("pid", std::to_string(GetCurrentProcessId()));
  record("ppid", std::to_string(parent_process_id()));
  record("cmdline", qm_peer::escape_text(GetCommandLineA()));
  record("argc", std::to_string(argc));
  for (int i = 0; i < argc; ++i) record("argv", qm_peer::escape_text(argv[i]));
  record("cwd", qm_peer::escape_text(cwd));
  record("exe", qm_peer::escape_text(module));
  record("stdin", handle_kind(g_stdin));
  record("stdout", handle_kind(g_stdout));
  record("stderr", handle_kind(g_stderr));
  record("stderr_is_stdout", g_stderr == g_stdout ? "1" : "0");
  // How the parent created the process: its priority class, and whether it
  // was given a console window (CREATE_NO_WINDOW gives none).
  record("priority", std::to_string(GetPriorityClass(GetCurrentProcess())));
  record("console_window", GetConsoleWindow() != nullptr ? "1" : "0");

  HANDLE dog = CreateThread(nullptr, 0, watchdog_thread, nullptr, 0, nullptr);
  if (dog) CloseHandle(dog);

  // The command line, the way OpenVPN takes it.
  bool version = false;
  bool have_config = false;
  std::string config, event_name = "openvpn_exit";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      version = true;
    } else if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
      have_config = true;
    } else if (a == "--service" && i + 1 < argc) {
      event_name = argv[++i];
    }
  }

  // The scenario.
  qm_peer::Scenario fallback, scenario;
  std::string error;
  qm_peer::parse_scenario(qm_peer::kDefaultScenario, &fallback, &error);
  std::string scenario_path = get_env("QM_PEER_SCENARIO", &present);
  if (!present || !file_exists(scenario_path)) scenario_path = folder_of(module) + "\\openvpn.scenario";
  std::string text;
  if (file_exists(scenario_path) && read_whole_file(scenario_path, &text)) {
    record("scenario", qm_peer::escape_text(scenario_path));
    if (!qm_peer::parse_scenario(text, &scenario, &error)) {
      record("scenario_error", qm_peer::escape_text(error));
      write_bytes(g_stdout, "qm_peer: scenario " + scenario_path + ": " + error + "\r\n");
      finish(kExitScenarioError);
    }
  } else {
    record("scenario", "built-in");
  }

  RunState state;
  Steps steps;
  if (version) {
    record("mode", "version");
    steps = qm_peer::version_run(scenario, fallback);
  } else if (have_config) {
    record("mode", "connect");
    record("config", qm_peer::escape_text(config));
    // OpenVPN opens the exit event its parent created, or creates it.
    HANDLE ev = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, event_name.c_str());
    const char* how = "opened";
    if (!ev) {
      ev = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
      how = "created";
    }
    std::string outcome = ev ? how : "failed:" + std::to_string(GetLastError());
    record("event", qm_peer::escape_text(event_name) + " " + outcome);
    state.exit_event = ev;
    std::string section;
    steps = qm_peer::connect_run(scenario, fallback, config, &section);
    record("section", qm_peer::escape_text(section));
  } else {
    record("mode", "usage");
    write_bytes(g_stdout, "qm_peer: neither --version nor --config given\r\n");
    finish(kExitUsage);
  }

  run_steps(steps, &state);
  finish(0);
}
