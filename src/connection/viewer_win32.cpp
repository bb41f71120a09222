// Starting the log viewer on an entry's log file and the editor on its
// configuration file. The program starts the process and forgets it.
#include "connection/viewer.h"

#include <windows.h>

#include "app/messages.h"
#include "app/options.h"
#include "connection/viewer_commands.h"
#include "resource.h"

#if !defined(_WIN64)
static_assert(sizeof(STARTUPINFOA) == 68, "the start-up record of a 32-bit program");
#endif

namespace {

// Runs program with command_line in a console of its own with working
// folder folder; shows message_id with program when the process cannot be
// created. The program is named on its own, so that no part of its path is
// taken for another program's.
void start_program(const char* program, char* command_line, const char* folder, int message_id) {
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  startup.cb = sizeof startup;
  startup.dwFlags = 0;
  startup.wShowWindow = SW_SHOWDEFAULT;
  startup.hStdInput = nullptr;
  startup.hStdOutput = nullptr;

  PROCESS_INFORMATION process{};
  // Nothing of this program is handed down: the viewer may outlive every
  // connection.
  if (!CreateProcessA(program, command_line, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, folder, &startup,
                      &process)) {
    show_message(message_id, program);
    return;
  }
  // Nothing of the new process is kept: it is neither waited for nor watched.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace

void view_log(int index) {
  const Connection& c = g_options.connections[index];
  char command_line[VIEWER_COMMAND_LINE_CAPACITY];
  build_view_log_command_line(command_line, g_options.log_viewer, c.log_path);
  start_program(g_options.log_viewer, command_line, g_options.log_dir, IDS_ERR_START_LOG_VIEWER);
}

void edit_config(int index) {
  const Connection& c = g_options.connections[index];
  char command_line[VIEWER_COMMAND_LINE_CAPACITY];
  build_edit_config_command_line(command_line, g_options.editor, c.config_dir, c.config_file);
  start_program(g_options.editor, command_line, c.config_dir, IDS_ERR_START_EDITOR);
}
