// Running the per-configuration batch files beside the configuration file.
#include "connection/scripts.h"

#include <windows.h>

#include "app/messages.h"
#include "app/options.h"
#include "connection/script_names.h"
#include "connection/status_window_win32.h"
#include "resource.h"

static_assert(SCRIPT_STILL_ACTIVE == STILL_ACTIVE, "the wait compares with the system's still-active code");

namespace {

struct Script {
  char path[SCRIPT_PATH_CAPACITY];
  bool is_folder;  // found, but no file that can be started
  PROCESS_INFORMATION process;
};

// Builds the script's path for entry index; false when there is no such file.
bool find_script(int index, ScriptKind kind, Script* script) {
  const Connection& c = g_options.connections[index];
  char name[SCRIPT_NAME_CAPACITY];
  build_script_name(name, c.config_name, kind);
  build_script_path(script->path, c.config_dir, name);

  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(script->path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  script->is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

// Whether this 32-bit program runs on 64-bit Windows. IsWow64Process is
// looked up at run time: Windows 2000 and XP before SP2 do not have it, and
// are 32-bit only.
bool running_under_wow64() {
  typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  if (kernel32 == nullptr) return false;
  auto is_wow64 = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")));
  BOOL wow64 = FALSE;
  return is_wow64 != nullptr && is_wow64(GetCurrentProcess(), &wow64) && wow64;
}

// The native cmd.exe (script_names.h says why); false when the Windows
// folder cannot be had.
bool find_interpreter(char* interpreter) {
  char windows_dir[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryA(windows_dir, sizeof windows_dir);
  if (n == 0 || n >= sizeof windows_dir) return false;
  const bool wow64 = running_under_wow64();
  bool sysnative = false;
  if (wow64) {
    build_interpreter_path(interpreter, windows_dir, "Sysnative");
    sysnative = GetFileAttributesA(interpreter) != INVALID_FILE_ATTRIBUTES;
  }
  build_interpreter_path(interpreter, windows_dir, script_interpreter_folder(wow64, sysnative));
  return true;
}

// Starts the script in the entry's folder, in a console of its own when
// show_script_window is "1", else without any window.
bool start_script(int index, Script* script) {
  // The interpreter would start and then fail on a folder: like a file
  // that cannot be run, it does not start.
  if (script->is_folder) return false;
  char interpreter[SCRIPT_INTERPRETER_CAPACITY];
  if (!find_interpreter(interpreter)) return false;
  char command_line[SCRIPT_COMMAND_LINE_CAPACITY];
  build_script_command_line(command_line, interpreter, script->path);

  // The program's own start-up information, with no flags: the script gets
  // no redirected standard handles and no forced show-window value.
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  startup.cb = sizeof startup;
  startup.dwFlags = 0;

  const DWORD flags = g_options.show_script_window[0] == '1' ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW;
  script->process = PROCESS_INFORMATION{};
  // The script inherits no handles: the pre-connect script runs while the
  // pipes of the OpenVPN process being launched exist, and a script that
  // held them would keep the connection from ever seeing OpenVPN's end.
  return CreateProcessA(interpreter, command_line, nullptr, nullptr, FALSE, flags, nullptr,
                        g_options.connections[index].config_dir, &startup, &script->process) != 0;
}

ScriptWaitResult wait_for(const Script& script, int timeout, unsigned long* exit_code) {
  const ScriptWaitPlatform platform = {
      script.process.hProcess,
      [](void* process, unsigned long* code) {
        DWORD value = 0;
        if (!GetExitCodeProcess(process, &value)) return false;
        *code = value;
        return true;
      },
      [](void*, unsigned milliseconds) { Sleep(milliseconds); },
  };
  return wait_for_script(platform, timeout, exit_code);
}

// The script is never terminated; once the wait is over, whether it ended or
// was abandoned still running, we drop our handles of its process and thread
// and let it go on alone.
void release(Script* script) {
  CloseHandle(script->process.hThread);
  CloseHandle(script->process.hProcess);
}

// The pre-connect and disconnect scripts: run, wait, never report anything.
void run_silent_script(int index, ScriptKind kind, int timeout) {
  Script script;
  if (!find_script(index, kind, &script)) return;
  if (!start_script(index, &script)) return;
  unsigned long exit_code = 0;
  wait_for(script, timeout, &exit_code);
  release(&script);
}

}  // namespace

void run_preconnect_script(int index) {
  run_silent_script(index, SCRIPT_PRECONNECT, g_options.preconnectscript_timeout);
}

void run_connect_script(int index, int no_status_text) {
  Script script;
  if (!find_script(index, SCRIPT_CONNECT, &script)) return;
  if (no_status_text == 0) set_status_text(index, IDS_STATE_CONNECT_SCRIPT);
  if (!start_script(index, &script)) {
    show_message(IDS_ERR_RUN_CONNECT_SCRIPT, script.path);
    return;
  }

  const int timeout = g_options.connectscript_timeout;
  if (timeout == 0) {
    // Not waited for: its exit code is never looked at.
    release(&script);
    return;
  }

  unsigned long exit_code = 0;
  const ScriptWaitResult result = wait_for(script, timeout, &exit_code);
  release(&script);
  switch (result) {
    case SCRIPT_QUERY_FAILED:
      show_message(IDS_ERR_CONNECT_SCRIPT_EXIT_CODE, script.path);
      break;
    case SCRIPT_ENDED:
      if (exit_code != 0) show_message(IDS_ERR_CONNECT_SCRIPT_FAILED, static_cast<long>(exit_code));
      break;
    case SCRIPT_TIMED_OUT:
      show_message(IDS_ERR_CONNECT_SCRIPT_TIMEOUT, timeout);
      break;
  }
}

void run_disconnect_script(int index, int32_t shown_for) {
  Script script;
  if (!find_script(index, SCRIPT_DISCONNECT, &script)) return;
  if (shown_for != 0) post_status_stopping(index, shown_for, IDS_STATE_DISCONNECT_SCRIPT);
  if (!start_script(index, &script)) return;
  unsigned long exit_code = 0;
  wait_for(script, g_options.disconnectscript_timeout, &exit_code);
  release(&script);
}

void run_disconnect_script_within(int index, unsigned long milliseconds) {
  // Past the bound (the caller's remaining time wrapped around): no time is left.
  if (static_cast<long>(milliseconds) <= 0) return;
  Script script;
  if (!find_script(index, SCRIPT_DISCONNECT, &script)) return;
  if (!start_script(index, &script)) return;
  const unsigned long own = static_cast<unsigned long>(g_options.disconnectscript_timeout) * 1000UL;
  WaitForSingleObject(script.process.hProcess, own < milliseconds ? own : milliseconds);
  release(&script);
}
