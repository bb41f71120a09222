// qm_recorder: a stand-in for the programs that Quillmoor starts besides
// OpenVPN (the log viewer, the config editor, and programs that the
// connection scripts run). It records how it was started and, on request,
// holds until the test lets it go, so that a test can see what ran, with
// which command line, in which folder, with or without a console window,
// and in which order.
//
// Command line: qm_recorder [--hold EVENT] [--exit N] ARGS...
//   --hold EVENT  wait until the named event EVENT is set (created when
//                 missing), at most 60 seconds
//   --exit N      end with exit code N (default 0)
// Both options are recorded with the rest of the command line.
//
// The record goes to the file named by QM_RECORDER_OUT, or to
// qm_recorder.txt beside the program. Each line is "PID KEY VALUE", the
// value escaped as in the test peer's records (text_escape.h); the lines
// of one start are appended with one write, so programs that run at the
// same time do not mix their lines:
//   PID cmdline   GetCommandLineA(), byte for byte
//   PID cwd       the working folder
//   PID exe       the program's own path
//   PID argv      one line per argument of the C run-time's split
//   PID console   1 when the process has a console window, else 0
//   PID visible   1 when that window is visible, else 0
//   PID tick      GetTickCount() at the start
// then, with --hold, "PID released" or "PID hold_timeout" with the tick,
// and last "PID exit N".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "text_escape.h"

namespace {

constexpr DWORD kHoldLimitMs = 60000;

std::string g_out_path;
std::string g_prefix;

std::string record_path() {
  char buf[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableA("QM_RECORDER_OUT", buf, sizeof buf);
  if (n > 0 && n < sizeof buf) return std::string(buf, n);
  n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string self(buf, n < sizeof buf ? n : 0);
  size_t slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "\\qm_recorder.txt";
}

void line(std::string* block, const char* key, const std::string& value) {
  *block += g_prefix + key + " " + qm_peer::escape_text(value) + "\n";
}

// Appends the block with one write; another recorder may hold the file for
// an instant, so an open that is refused is tried again for a while.
void append(const std::string& block) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE h = CreateFileA(g_out_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
      CloseHandle(h);
      return;
    }
    Sleep(10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_out_path = record_path();
  g_prefix = std::to_string(GetCurrentProcessId()) + " ";

  std::string hold;
  int exit_code = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hold")
      hold = argv[++i];
    else if (a == "--exit")
      exit_code = std::atoi(argv[++i]);
  }

  char cwd[MAX_PATH * 2] = "";
  GetCurrentDirectoryA(sizeof cwd, cwd);
  char exe[MAX_PATH * 2] = "";
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  HWND console = GetConsoleWindow();

  std::string block;
  line(&block, "cmdline", GetCommandLineA());
  line(&block, "cwd", cwd);
  line(&block, "exe", exe);
  for (int i = 0; i < argc; ++i) line(&block, "argv", argv[i]);
  line(&block, "console", console != nullptr ? "1" : "0");
  line(&block, "visible", console != nullptr && IsWindowVisible(console) ? "1" : "0");
  line(&block, "tick", std::to_string(GetTickCount()));
  append(block);

  if (!hold.empty()) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, hold.c_str());
    DWORD r = event != nullptr ? WaitForSingleObject(event, kHoldLimitMs) : WAIT_FAILED;
    std::string end;
    line(&end, r == WAIT_OBJECT_0 ? "released" : "hold_timeout", std::to_string(GetTickCount()));
    append(end);
    if (event != nullptr) CloseHandle(event);
  }

  std::string last;
  line(&last, "exit", std::to_string(exit_code));
  append(last);
  return exit_code;
}
