// Starting one OpenVPN process for a table entry.
#include "connection/launch.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/messages.h"
#include "app/options.h"
#include "connection/control.h"
#include "connection/openvpn_interface.h"
#include "connection/scripts.h"
#include "connection/status_window.h"
#include "proxy/proxy.h"
#include "proxy/proxy_options.h"
#include "resource.h"

namespace {

struct PriorityName {
  const char* name;
  DWORD priority_class;
};

const PriorityName PRIORITY_NAMES[] = {
    {"IDLE_PRIORITY_CLASS", IDLE_PRIORITY_CLASS},
    {"BELOW_NORMAL_PRIORITY_CLASS", BELOW_NORMAL_PRIORITY_CLASS},
    {"NORMAL_PRIORITY_CLASS", NORMAL_PRIORITY_CLASS},
    {"ABOVE_NORMAL_PRIORITY_CLASS", ABOVE_NORMAL_PRIORITY_CLASS},
    {"HIGH_PRIORITY_CLASS", HIGH_PRIORITY_CLASS},
};

void close_if_open(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// Everything one launch creates and has not handed over yet; a failed launch
// closes what is left, and deletes the proxy credentials file once the proxy
// options were built.
struct LaunchHandles {
  int index;
  bool proxy_options_built = false;
  HANDLE output_read_tmp = nullptr, output_write = nullptr, error_write = nullptr;
  HANDLE input_read = nullptr, input_write_tmp = nullptr;
  HANDLE output_read = nullptr, input_write = nullptr;

  explicit LaunchHandles(int i) : index(i) {}

  int fail() {
    if (proxy_options_built) delete_proxy_authfile(index);
    for (HANDLE* h : {&output_read_tmp, &output_write, &error_write, &input_read, &input_write_tmp, &output_read,
                      &input_write})
      close_if_open(*h);
    close_exit_event(index);
    return 0;
  }
};

// A process that runs although its launch failed would have no reader and
// no way to be stopped: tell it to exit, the way every stop does.
void abandon_process(int index, HANDLE process) {
  signal_exit_event(index);
  CloseHandle(process);
}

bool old_version_blocks() {
  for (int i = 0; i < g_options.num_configs; ++i) {
    int32_t state = g_options.connections[i].state;
    if (state != DISCONNECTED && state != DISCONNECTING) return true;
  }
  return false;
}

bool log_option_refused(int index) {
  if (!config_has_option(index, "log ") && !config_has_option(index, "log-append ")) return false;
  char text[MESSAGE_TEXT_CAPACITY];
  if (load_message_text(IDS_ASK_LOG_OPTION, text, sizeof text) <= 0) text[0] = '\0';
  return MessageBoxA(nullptr, text, "Quillmoor", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES;
}

}  // namespace

int get_priority_class(DWORD* priority_class) {
  *priority_class = NORMAL_PRIORITY_CLASS;
  for (const PriorityName& p : PRIORITY_NAMES) {
    if (std::strcmp(g_options.priority_string, p.name) == 0) {
      *priority_class = p.priority_class;
      return 1;
    }
  }
  show_message(IDS_ERR_UNKNOWN_PRIORITY, g_options.priority_string);
  return 0;
}

int config_has_option(int index, const char* option) {
  const Connection& c = g_options.connections[index];
  char path[PATH_CAPACITY];
  size_t n = std::strlen(c.config_dir);
  const char* separator = n > 0 && c.config_dir[n - 1] == '\\' ? "" : "\\";
  std::snprintf(path, sizeof path, "%s%s%s", c.config_dir, separator, c.config_file);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    show_message(IDS_ERR_OPEN_CONFIG, path);
    return 0;
  }
  char piece[256];
  int found = 0;
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    if (std::strncmp(piece, option, 4) == 0) {
      found = 1;
      break;
    }
  }
  std::fclose(file);
  return found;
}

int create_exit_event(int index) {
  Connection& c = g_options.connections[index];
  c.exit_event = nullptr;
  if (g_options.oldversion == 1) {
    copy_text(c.exit_event_name, sizeof c.exit_event_name, OPENVPN_OLD_EXIT_EVENT);
  } else {
    std::snprintf(c.exit_event_name, sizeof c.exit_event_name, "quillmoor_exit_event_%d", index);
  }
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, c.exit_event_name);
  if (event == nullptr) {
    if (g_options.oldversion == 1 && GetLastError() == ERROR_ACCESS_DENIED) {
      show_message(IDS_ERR_OLD_VERSION_SERVICE_RUNNING);
    } else {
      show_message(IDS_ERR_CREATE_EXIT_EVENT, c.exit_event_name);
    }
    return 0;
  }
  c.exit_event = event;
  return 1;
}

int start_openvpn(int index) {
  Options& o = g_options;
  Connection& c = o.connections[index];

  if (o.oldversion == 1 && old_version_blocks()) {
    show_message(IDS_ERR_OLD_VERSION_ONE_CONNECTION);
    return 0;
  }
  if (log_option_refused(index)) return 0;

  c.failed_psw = 0;
  std::memset(c.ip, 0, sizeof c.ip);

  if (!create_exit_event(index)) return 0;
  LaunchHandles h(index);

  DWORD priority_class;
  if (!get_priority_class(&priority_class)) return h.fail();
  if (o.append_string[0] != '0' && o.append_string[0] != '1') {
    show_message(IDS_ERR_LOG_APPEND_FLAG, o.append_string);
    return h.fail();
  }

  char proxy_options[PROXY_OPTIONS_CAPACITY];
  build_proxy_options(index, proxy_options, sizeof proxy_options);
  h.proxy_options_built = true;

  char command_line[256];
  if (o.oldversion == 1) {
    std::snprintf(command_line, sizeof command_line, "openvpn --config \"%s\" %s", c.config_file, proxy_options);
  } else {
    std::snprintf(command_line, sizeof command_line, "openvpn --service %s 0 --config \"%s\" %s", c.exit_event_name,
                  c.config_file, proxy_options);
  }

  // The child's ends are inheritable. Default security: only this account and
  // administrators can reach the pipes that carry passphrases.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE self = GetCurrentProcess();
  if (!CreatePipe(&h.output_read_tmp, &h.output_write, &inheritable, 0)) {
    show_message(IDS_ERR_CREATE_OUTPUT_PIPE);
    return h.fail();
  }
  if (!DuplicateHandle(self, h.output_write, self, &h.error_write, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    show_message(IDS_ERR_DUPLICATE_ERROR_WRITE);
    return h.fail();
  }
  if (!CreatePipe(&h.input_read, &h.input_write_tmp, &inheritable, 0)) {
    show_message(IDS_ERR_CREATE_INPUT_PIPE);
    return h.fail();
  }
  if (!DuplicateHandle(self, h.output_read_tmp, self, &h.output_read, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    show_message(IDS_ERR_DUPLICATE_OUTPUT_READ);
    return h.fail();
  }
  if (!DuplicateHandle(self, h.input_write_tmp, self, &h.input_write, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    show_message(IDS_ERR_DUPLICATE_INPUT_WRITE);
    return h.fail();
  }
  BOOL closed_read = CloseHandle(h.output_read_tmp);
  BOOL closed_write = CloseHandle(h.input_write_tmp);
  h.output_read_tmp = h.input_write_tmp = nullptr;
  if (!closed_read || !closed_write) {
    show_message(IDS_ERR_CLOSE_TMP_HANDLES);
    return h.fail();
  }

  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = h.input_read;
  startup.hStdOutput = h.output_write;
  startup.hStdError = h.error_write;

  run_preconnect_script(index);

  PROCESS_INFORMATION process;
  if (!CreateProcessA(o.exe_path, command_line, nullptr, nullptr, TRUE, priority_class | CREATE_NO_WINDOW, nullptr,
                      c.config_dir, &startup, &process)) {
    show_message(IDS_ERR_CREATE_PROCESS, o.exe_path, command_line, c.config_dir);
    return h.fail();
  }
  Sleep(250);

  // Without our copies of the child's ends, the end of the process is the
  // end of its output.
  BOOL closed = CloseHandle(process.hThread);
  closed = CloseHandle(h.output_write) && closed;
  closed = CloseHandle(h.input_read) && closed;
  closed = CloseHandle(h.error_write) && closed;
  h.output_write = h.input_read = h.error_write = nullptr;
  if (!closed) {
    show_message(IDS_ERR_CLOSE_HANDLE);
    abandon_process(index, process.hProcess);
    return h.fail();
  }

  // Nothing waits on the process: its end is seen as the end of its output,
  // and the monitor closes this handle then.
  c.process = process.hProcess;
  c.stdin_write = h.input_write;
  c.stdout_read = h.output_read;
  h.input_write = h.output_read = nullptr;

  HANDLE thread = CreateThread(nullptr, 0, status_thread, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(index)), 0,
                               nullptr);
  if (thread == nullptr) {
    show_message(IDS_ERR_CREATE_STATUS_THREAD);
    h.input_write = static_cast<HANDLE>(c.stdin_write);
    h.output_read = static_cast<HANDLE>(c.stdout_read);
    c.stdin_write = c.stdout_read = nullptr;
    abandon_process(index, static_cast<HANDLE>(c.process));
    c.process = nullptr;
    return h.fail();
  }
  CloseHandle(thread);
  return 1;
}
