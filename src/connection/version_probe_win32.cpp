// Runs "openvpn --version" hidden and classifies its first line.
#include <windows.h>

#include <cstring>

#include "app/answer_encoding.h"
#include "app/messages.h"
#include "app/options.h"
#include "connection/child_pipes_win32.h"
#include "connection/line_reader.h"
#include "connection/openvpn_interface.h"
#include "connection/pipe_source_win32.h"
#include "connection/version.h"
#include "resource.h"

namespace {

// Closes a handle that must close; 0 after message 1218.
int close_checked(OwnedHandle& handle) {
  if (handle.close()) return 1;
  show_message(IDS_ERR_CLOSE_HANDLE);
  return 0;
}

}  // namespace

int check_openvpn_version() {
  Options& o = g_options;
  OwnedHandle exit_event(CreateEventA(nullptr, TRUE, FALSE, OPENVPN_OLD_EXIT_EVENT));
  // An old OpenVPN service holds this event and denies us access to it.
  if (!exit_event) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      o.oldversion = 1;
      o.answer_encoding = ANSWER_CP850;
      copy_text(o.connected_marker, sizeof o.connected_marker, CONNECTED_MARKER_OLD);
      return 1;
    }
    show_message(IDS_ERR_VERSION_EVENT);
    return 0;
  }

  char command_line[256];
  copy_text(command_line, sizeof command_line, OPENVPN_VERSION_COMMAND);
  char folder[PATH_CAPACITY];
  copy_text(folder, sizeof folder, o.exe_path);
  if (char* slash = std::strrchr(folder, '\\')) *slash = '\0';

  ChildPipes pipes;
  OwnedHandle process_handle;
  {
    // As every child's: nothing started meanwhile may inherit these ends.
    Locked inheritance(child_launch_lock());
    PipeStep step = make_child_pipes(&pipes, false);
    if (step != PIPES_OK) {
      show_message(pipe_step_message(step, IDS_ERR_VERSION_INPUT_PIPE));
      return 0;
    }

    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = pipes.child_input.get();
    startup.hStdOutput = pipes.child_output.get();
    startup.hStdError = pipes.child_output.get();

    PROCESS_INFORMATION process;
    if (!start_child_process(o.exe_path, command_line, CREATE_NEW_CONSOLE, folder, startup, &pipes, &process)) {
      show_message(IDS_ERR_CREATE_PROCESS, o.exe_path, command_line, folder);
      return 0;
    }
    *process_handle.out() = process.hProcess;
    copy_text(o.connected_marker, sizeof o.connected_marker, CONNECTED_MARKER_OLD);

    // Without our copies of the child's ends, a child that ends without
    // output gives an end of output rather than a wait.
    OwnedHandle thread(process.hThread);
    if (!close_checked(thread) || !close_checked(pipes.child_output) || !close_checked(pipes.child_input)) return 0;
  }

  ReaderState reader = {};
  char line[LINE_CAPACITY];
  if (read_output_line(pipe_byte_source(pipes.output_read.get()), reader, NO_CONNECTION, line) != 1) return 0;

  VersionClass version = classify_version_line(line);
  o.oldversion = version.oldversion;
  o.answer_encoding = answer_encoding_for_version(line);
  copy_text(o.connected_marker, sizeof o.connected_marker, version.connected_marker);

  return close_checked(exit_event);
}
