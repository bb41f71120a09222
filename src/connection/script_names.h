// Names, paths and command lines of the per-configuration batch files, and
// the bounded wait for a running script. Portable: no Windows header; the
// Win32 layer (scripts_win32.cpp) supplies the process calls.
#pragma once

#include <cstdio>
#include <cstring>

enum ScriptKind {
  SCRIPT_PRECONNECT,  // <config_name>_pre.bat, before OpenVPN starts
  SCRIPT_CONNECT,     // <config_name>_up.bat, once the tunnel is up
  SCRIPT_DISCONNECT,  // <config_name>_down.bat, before OpenVPN is stopped
};

// Buffer sizes, terminator included.
enum {
  SCRIPT_NAME_CAPACITY = 100,
  SCRIPT_PATH_CAPACITY = 256,
  // The command interpreter's path.
  SCRIPT_INTERPRETER_CAPACITY = 260,
  // "interpreter" /c ""path"": both paths, six quotes and " /c ".
  SCRIPT_COMMAND_LINE_CAPACITY = SCRIPT_INTERPRETER_CAPACITY + SCRIPT_PATH_CAPACITY + 10,
};

// The exit code a process reports while it still runs.
enum { SCRIPT_STILL_ACTIVE = 259 };

inline const char* script_suffix(ScriptKind kind) {
  switch (kind) {
    case SCRIPT_PRECONNECT:
      return "_pre.bat";
    case SCRIPT_CONNECT:
      return "_up.bat";
    case SCRIPT_DISCONNECT:
      return "_down.bat";
  }
  return "";
}

// config_name followed by the kind's suffix, in SCRIPT_NAME_CAPACITY
// characters: a name longer than 99 characters is cut to 99, and the suffix
// goes on only as far as the whole stays within 99.
inline void build_script_name(char* out, const char* config_name, ScriptKind kind) {
  const size_t room = SCRIPT_NAME_CAPACITY - 1;
  size_t n = std::strlen(config_name);
  if (n > room) n = room;
  std::memcpy(out, config_name, n);
  const char* suffix = script_suffix(kind);
  size_t s = std::strlen(suffix);
  if (s > room - n) s = room - n;
  std::memcpy(out + n, suffix, s);
  out[n + s] = '\0';
}

// "folder\name", cut to SCRIPT_PATH_CAPACITY - 1 characters.
inline void build_script_path(char* out, const char* config_dir, const char* script_name) {
  std::snprintf(out, SCRIPT_PATH_CAPACITY, "%s\\%s", config_dir, script_name);
}

// The folder below the Windows folder whose cmd.exe runs the scripts: the
// system's native one, as a command prompt the user opens would be. A
// 32-bit program on 64-bit Windows (under WOW64) that names System32 is
// sent to the 32-bit SysWOW64, and a script run from there sees the 32-bit
// System32, registry view and "Program Files (x86)"; Sysnative is the name
// that reaches the real System32 from such a program. Where Sysnative does
// not exist (64-bit Windows XP and Server 2003 without their update) the
// 32-bit interpreter is the only one to be had.
inline const char* script_interpreter_folder(bool under_wow64, bool sysnative_present) {
  return under_wow64 && sysnative_present ? "Sysnative" : "System32";
}

// "windows_dir\folder\cmd.exe", cut to SCRIPT_INTERPRETER_CAPACITY - 1.
inline void build_interpreter_path(char* out, const char* windows_dir, const char* folder) {
  std::snprintf(out, SCRIPT_INTERPRETER_CAPACITY, "%s\\%s\\cmd.exe", windows_dir, folder);
}

// The interpreter's command line for the script: "interpreter" /c ""path"".
// cmd takes off the outer pair of quotes and runs the quoted path, so that
// folders with blanks work.
inline void build_script_command_line(char* out, const char* interpreter, const char* script_path) {
  std::snprintf(out, SCRIPT_COMMAND_LINE_CAPACITY, "\"%s\" /c \"\"%s\"\"", interpreter, script_path);
}

enum ScriptWaitResult {
  SCRIPT_ENDED,         // exit_code holds the script's exit code
  SCRIPT_QUERY_FAILED,  // the exit code could not be queried
  SCRIPT_TIMED_OUT,     // still running after the last check
};

// What the wait needs of the platform: query(&code) returns false when the
// script's exit code cannot be read; pause(milliseconds) sleeps.
struct ScriptWaitPlatform {
  void* context;
  bool (*query)(void* context, unsigned long* exit_code);
  void (*pause)(void* context, unsigned milliseconds);
};

// Checks the script at most timeout + 1 times, pausing one second after
// each check that finds it still running; so a script that never ends keeps
// the caller about timeout + 1 seconds. The script itself is never touched:
// one still running when this returns goes on on its own.
inline ScriptWaitResult wait_for_script(const ScriptWaitPlatform& platform, int timeout, unsigned long* exit_code) {
  for (int check = 0; check <= timeout; ++check) {
    unsigned long code = 0;
    if (!platform.query(platform.context, &code)) return SCRIPT_QUERY_FAILED;
    if (code != SCRIPT_STILL_ACTIVE) {
      *exit_code = code;
      return SCRIPT_ENDED;
    }
    platform.pause(platform.context, 1000u);
  }
  return SCRIPT_TIMED_OUT;
}
