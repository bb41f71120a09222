// qm_service: a Windows service for the end-to-end tests, installed in the
// test prefix as "OpenVPNService". What it does when it is started comes
// from a scenario file; everything it is asked, and every status it
// reports, is recorded, so that a test sees each request.
//
// Command line (the service's binary path): qm_service --scenario FILE
// --record FILE [--end-event NAME]. Without --scenario, or when the file is
// missing, the service reports running at once and stops when asked. The
// named event, once set by the test, ends the service whatever it is doing
// (reporting stopped), so that one stuck starting or refusing to stop does
// not outlive its test.
//
// Scenario: one step per line, played in order when the service starts
// ("#" lines and empty lines skipped):
//   pending HINT CHECKPOINT  report SERVICE_START_PENDING with the wait hint
//                            and the check point
//   sleep MS                 pause
//   running                  report SERVICE_RUNNING; then wait for a stop
//   stopped CODE             report SERVICE_STOPPED with the Win32 exit
//                            code CODE and end
//   die CODE                 end the process at once, reporting nothing
//   refuse_stop              (before running) accept no stop request
//   stop_delay MS            answer a stop with SERVICE_STOP_PENDING and
//                            report SERVICE_STOPPED MS later
//   limit MS                 the service's life limit (default 120000): at
//                            the limit it reports stopped and ends, so a
//                            forgotten service never outlives its test
// A scenario whose steps end without running, stopped or die stays in the
// last state it reported until the limit.
//
// Record: one line per fact, appended as it happens, "TICK WHAT":
//   TICK start ARGC          ServiceMain was called with ARGC arguments
//   TICK status STATE CHECKPOINT HINT   a status was reported
//   TICK control CODE        a control request arrived (1 stop, 4 interrogate)
//   TICK limit               the life limit ran out
//   TICK ended               the end event was set
//   TICK error TEXT          a scenario line that cannot be read
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

char kServiceName[] = "OpenVPNService";

std::string g_scenario_path;
std::string g_record_path;
SERVICE_STATUS_HANDLE g_status_handle;
SERVICE_STATUS g_status;
CRITICAL_SECTION g_status_lock;
HANDLE g_stop_event;
HANDLE g_end_event;  // null without --end-event
bool g_accept_stop = true;
DWORD g_stop_delay_ms = 0;
DWORD g_limit_ms = 120000;
DWORD g_started_at;

void record(const std::string& what) {
  if (g_record_path.empty()) return;
  HANDLE file = CreateFileA(g_record_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string line = std::to_string(GetTickCount()) + " " + what + "\n";
  DWORD written;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void report(DWORD state, DWORD check_point, DWORD wait_hint, DWORD exit_code = NO_ERROR) {
  EnterCriticalSection(&g_status_lock);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_RUNNING && g_accept_stop ? SERVICE_ACCEPT_STOP : 0;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwServiceSpecificExitCode = 0;
  g_status.dwCheckPoint = check_point;
  g_status.dwWaitHint = wait_hint;
  record("status " + std::to_string(state) + " " + std::to_string(check_point) + " " + std::to_string(wait_hint));
  SetServiceStatus(g_status_handle, &g_status);
  LeaveCriticalSection(&g_status_lock);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  record("control " + std::to_string(control));
  if (control == SERVICE_CONTROL_STOP && g_accept_stop) {
    SetEvent(g_stop_event);
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

std::vector<std::string> scenario_lines() {
  std::vector<std::string> lines;
  FILE* file = g_scenario_path.empty() ? nullptr : std::fopen(g_scenario_path.c_str(), "r");
  if (file == nullptr) return {"running"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, file) != nullptr) {
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  std::fclose(file);
  return lines;
}

// The time left of the life limit, in milliseconds.
DWORD time_left() {
  DWORD used = GetTickCount() - g_started_at;
  return used >= g_limit_ms ? 0 : g_limit_ms - used;
}

enum WaitEnd { WAIT_STOP_REQUEST, WAIT_END_EVENT, WAIT_TIME_OVER };

// Waits at most at_most milliseconds, and never beyond the limit, for an
// accepted stop request (when `for_stop`) or the end event.
WaitEnd wait_for(DWORD at_most, bool for_stop) {
  DWORD left = time_left();
  HANDLE handles[2];
  DWORD count = 0;
  if (g_end_event != nullptr) handles[count++] = g_end_event;
  if (for_stop) handles[count++] = g_stop_event;
  DWORD limit = at_most < left ? at_most : left;
  DWORD got = count == 0 ? (Sleep(limit), WAIT_TIMEOUT) : WaitForMultipleObjects(count, handles, FALSE, limit);
  if (got >= WAIT_OBJECT_0 && got < WAIT_OBJECT_0 + count)
    return handles[got - WAIT_OBJECT_0] == g_end_event ? WAIT_END_EVENT : WAIT_STOP_REQUEST;
  return WAIT_TIME_OVER;
}

void stop_now(DWORD exit_code) { report(SERVICE_STOPPED, 0, 0, exit_code); }

// Answers a stop request, the end event or the limit, and reports stopped.
void finish_after(WaitEnd end) {
  if (end == WAIT_TIME_OVER) record("limit");
  if (end == WAIT_END_EVENT) record("ended");
  if (end == WAIT_STOP_REQUEST && g_stop_delay_ms > 0) {
    report(SERVICE_STOP_PENDING, 1, g_stop_delay_ms + 1000);
    if (wait_for(g_stop_delay_ms, false) == WAIT_END_EVENT) record("ended");
  }
  stop_now(NO_ERROR);
}

void WINAPI service_main(DWORD argc, char**) {
  g_status_handle = RegisterServiceCtrlHandlerExA(kServiceName, control_handler, nullptr);
  if (g_status_handle == nullptr) return;
  record("start " + std::to_string(argc));
  for (const std::string& line : scenario_lines()) {
    char word[32] = "";
    unsigned long a = 0, b = 0;
    int fields = std::sscanf(line.c_str(), "%31s %lu %lu", word, &a, &b);
    std::string step = word;
    if (step == "pending" && fields == 3) {
      report(SERVICE_START_PENDING, b, a);
    } else if (step == "sleep" && fields == 2) {
      DWORD left = time_left();
      WaitEnd end = wait_for(a, false);
      if (end == WAIT_END_EVENT || a >= left) {
        finish_after(end == WAIT_END_EVENT ? end : WAIT_TIME_OVER);
        return;
      }
    } else if (step == "running") {
      report(SERVICE_RUNNING, 0, 0);
      finish_after(wait_for(INFINITE, true));
      return;
    } else if (step == "stopped" && fields == 2) {
      stop_now(a);
      return;
    } else if (step == "die" && fields == 2) {
      record("die " + std::to_string(a));
      ExitProcess(a);
    } else if (step == "refuse_stop") {
      g_accept_stop = false;
    } else if (step == "stop_delay" && fields == 2) {
      g_stop_delay_ms = a;
    } else if (step == "limit" && fields == 2) {
      g_limit_ms = a;
    } else {
      record("error " + line);
    }
  }
  // Left in its last state until the limit.
  finish_after(wait_for(INFINITE, true));
}

}  // namespace

int main(int argc, char** argv) {
  g_started_at = GetTickCount();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--scenario") == 0) g_scenario_path = argv[i + 1];
    if (std::strcmp(argv[i], "--record") == 0) g_record_path = argv[i + 1];
    if (std::strcmp(argv[i], "--end-event") == 0) g_end_event = CreateEventA(nullptr, TRUE, FALSE, argv[i + 1]);
  }
  InitializeCriticalSection(&g_status_lock);
  g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYA table[] = {{kServiceName, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "qm_service: not started as a service (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
