// Runs "openvpn --version" hidden and classifies its first line.
#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "app/messages.h"
#include "app/options.h"
#include "connection/line_reader.h"
#include "connection/openvpn_interface.h"
#include "connection/pipe_source_win32.h"
#include "connection/version.h"
#include "prompts/answer_encoding.h"
#include "resource.h"

namespace {

void close_if_open(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// Handles of one probe run; whatever is still open is closed at the end.
struct ProbeHandles {
  HANDLE exit_event = nullptr;
  HANDLE input_read = nullptr, input_write_tmp = nullptr, input_write = nullptr;
  HANDLE output_read_tmp = nullptr, output_write = nullptr, output_read = nullptr;
  HANDLE process = nullptr;

  ~ProbeHandles() {
    for (HANDLE* h : {&input_read, &input_write_tmp, &input_write, &output_read_tmp, &output_write, &output_read,
                      &process, &exit_event})
      close_if_open(*h);
  }
};

// Closes a handle that must close; 0 after message 1218.
int close_checked(HANDLE& handle) {
  BOOL ok = CloseHandle(handle);
  handle = nullptr;
  if (!ok) {
    show_message(IDS_ERR_CLOSE_HANDLE);
    return 0;
  }
  return 1;
}

}  // namespace

int check_openvpn_version() {
  Options& o = g_options;
  ProbeHandles h;

  // An old OpenVPN service holds this event and denies us access to it.
  h.exit_event = CreateEventA(nullptr, TRUE, FALSE, OPENVPN_OLD_EXIT_EVENT);
  if (h.exit_event == nullptr) {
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

  // The child's ends are inheritable; default security, so only this account
  // and administrators can reach the pipes.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&h.input_read, &h.input_write_tmp, &inheritable, 0)) {
    show_message(IDS_ERR_VERSION_INPUT_PIPE);
    return 0;
  }
  if (!CreatePipe(&h.output_read_tmp, &h.output_write, &inheritable, 0)) {
    show_message(IDS_ERR_CREATE_OUTPUT_PIPE);
    return 0;
  }
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, h.output_read_tmp, self, &h.output_read, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    show_message(IDS_ERR_DUPLICATE_OUTPUT_READ);
    return 0;
  }
  if (!DuplicateHandle(self, h.input_write_tmp, self, &h.input_write, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    show_message(IDS_ERR_DUPLICATE_INPUT_WRITE);
    return 0;
  }
  BOOL closed_read = CloseHandle(h.output_read_tmp);
  BOOL closed_write = CloseHandle(h.input_write_tmp);
  h.output_read_tmp = h.input_write_tmp = nullptr;
  if (!closed_read || !closed_write) {
    show_message(IDS_ERR_CLOSE_TMP_HANDLES);
    return 0;
  }

  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = h.input_read;
  startup.hStdOutput = h.output_write;
  startup.hStdError = h.output_write;

  PROCESS_INFORMATION process;
  if (!CreateProcessA(o.exe_path, command_line, nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, folder,
                      &startup, &process)) {
    show_message(IDS_ERR_CREATE_PROCESS, o.exe_path, command_line, folder);
    return 0;
  }
  h.process = process.hProcess;
  copy_text(o.connected_marker, sizeof o.connected_marker, CONNECTED_MARKER_OLD);

  // Without our copies of the child's ends, a child that ends without output
  // gives an end of output rather than a wait.
  HANDLE thread = process.hThread;
  if (!close_checked(thread) || !close_checked(h.output_write) || !close_checked(h.input_read)) return 0;

  ReaderState reader = {};
  char line[LINE_CAPACITY];
  if (read_output_line(pipe_byte_source(h.output_read), reader, NO_CONNECTION, line) != 1) return 0;

  VersionClass version = classify_version_line(line);
  o.oldversion = version.oldversion;
  o.answer_encoding = answer_encoding_for_version(line);
  copy_text(o.connected_marker, sizeof o.connected_marker, version.connected_marker);

  return close_checked(h.exit_event);
}
