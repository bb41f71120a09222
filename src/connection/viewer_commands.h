// Command lines of the log viewer and the configuration editor. Portable: no
// Windows header; viewer_win32.cpp starts the programs.
#pragma once

#include <cstdio>

enum { VIEWER_COMMAND_LINE_CAPACITY = 200 };

// The program's path and the file, each in double quotes: unquoted, the
// system would try "C:\Tools\My.exe" before "C:\Tools\My Viewer\v.exe".
// The last character is forced to the terminator, so a longer line keeps
// its first 199 characters (the program is also passed as the application
// name, so a cut line still runs that program).
inline void build_view_log_command_line(char* out, const char* log_viewer, const char* log_path) {
  std::snprintf(out, VIEWER_COMMAND_LINE_CAPACITY, "\"%s\" \"%s\"", log_viewer, log_path);
  out[VIEWER_COMMAND_LINE_CAPACITY - 1] = '\0';
}

inline void build_edit_config_command_line(char* out, const char* editor, const char* config_dir,
                                           const char* config_file) {
  std::snprintf(out, VIEWER_COMMAND_LINE_CAPACITY, "\"%s\" \"%s\\%s\"", editor, config_dir, config_file);
  out[VIEWER_COMMAND_LINE_CAPACITY - 1] = '\0';
}
