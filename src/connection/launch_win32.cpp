// Starting one OpenVPN process for a table entry.
#include "connection/launch_win32.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/messages.h"
#include "app/options.h"
#include "connection/attempt.h"
#include "connection/child_pipes_win32.h"
#include "connection/connection_run_win32.h"
#include "connection/control.h"
#include "connection/openvpn_interface.h"
#include "connection/scripts.h"
#include "connection/status_window_win32.h"
#include "proxy/proxy_win32.h"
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

// What one launch has created and not yet handed over; a failed launch
// closes what is left, deletes the proxy credentials file once the proxy
// options were built, and gives the entry back.
struct Launch {
  int index;
  int32_t attempt;
  int32_t previous_state;
  bool proxy_options_built = false;
  ChildPipes pipes;

  void close_pipes() {
    for (OwnedHandle* h : {&pipes.child_input, &pipes.child_output, &pipes.child_error, &pipes.input_write,
                           &pipes.output_read})
      h->reset();
  }

  int fail() {
    if (proxy_options_built) delete_proxy_authfile(index);
    close_pipes();
    close_exit_event(index);
    give_back_attempt(g_options.connections[index], attempt, previous_state);
    return 0;
  }
};

// A process that runs although its launch failed would have no reader and
// no way to be stopped: tell it to exit, the way every stop does.
void abandon_process(int index) {
  signal_exit_event(index);
  close_process_handle(index);
}

// Under the launch lock: the pipes, the process, and the close of the
// child's ends. 0 when OpenVPN runs, else the message of the failed step.
int start_child(Launch& h, DWORD priority_class, char* command_line, PROCESS_INFORMATION* process) {
  Connection& c = g_options.connections[h.index];
  PipeStep step = make_child_pipes(&h.pipes, true);
  if (step != PIPES_OK) return pipe_step_message(step, IDS_ERR_CREATE_INPUT_PIPE);

  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = h.pipes.child_input.get();
  startup.hStdOutput = h.pipes.child_output.get();
  startup.hStdError = h.pipes.child_error.get();

  if (!start_child_process(g_options.exe_path, command_line, priority_class | CREATE_NO_WINDOW, c.config_dir, startup,
                           &h.pipes, process))
    return IDS_ERR_CREATE_PROCESS;
  // From here on a stop can end the process when it ignores its event.
  connection_run(h.index).process = process->hProcess;
  // Without our copies of the child's ends, the end of the process is the
  // end of its output.
  bool closed = CloseHandle(process->hThread) != 0;
  closed = close_child_ends(&h.pipes) && closed;
  if (closed) return 0;
  abandon_process(h.index);
  return IDS_ERR_CLOSE_HANDLE;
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
  return ask_cautious_question(IDS_ASK_LOG_OPTION) != ANSWER_YES;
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
  connection_run(index).exit_event = nullptr;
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
  connection_run(index).exit_event = event;
  return 1;
}

int start_openvpn(int index) { return start_openvpn_after(index, 0); }

int start_openvpn_after(int index, int32_t ended_attempt) {
  Options& o = g_options;
  Connection& c = o.connections[index];

  if (o.oldversion == 1 && old_version_blocks()) {
    show_message(IDS_ERR_OLD_VERSION_ONE_CONNECTION);
    return 0;
  }
  // The attempt is claimed before anything can see the entry idle: a second
  // Connect while this one asks a question or runs its script is refused.
  Launch h{index, 0, DISCONNECTED};
  h.attempt = begin_attempt(c, ended_attempt, &h.previous_state);
  if (h.attempt == 0) return 0;
  if (log_option_refused(index)) {
    give_back_attempt(c, h.attempt, h.previous_state);
    return 0;
  }

  c.failed_psw = 0;
  std::memset(c.ip, 0, sizeof c.ip);

  if (!create_exit_event(index)) return h.fail();

  DWORD priority_class;
  if (!get_priority_class(&priority_class)) return h.fail();
  if (o.append_string[0] != '0' && o.append_string[0] != '1') {
    show_message(IDS_ERR_LOG_APPEND_FLAG, o.append_string);
    return h.fail();
  }

  char proxy_options[PROXY_OPTIONS_CAPACITY];
  {
    ProxyQuestionFor asking(index);
    build_proxy_options_win32(index, proxy_options, sizeof proxy_options);
  }
  h.proxy_options_built = true;

  char command_line[256];
  if (o.oldversion == 1) {
    std::snprintf(command_line, sizeof command_line, "openvpn --config \"%s\" %s", c.config_file, proxy_options);
  } else {
    std::snprintf(command_line, sizeof command_line, "openvpn --service %s 0 --config \"%s\" %s", c.exit_event_name,
                  c.config_file, proxy_options);
  }

  // The script runs before the pipes exist, so that nothing started
  // meanwhile can inherit them.
  run_preconnect_script(index);

  PROCESS_INFORMATION process;
  // A failure under the lock is only noted there: its message is shown
  // once the lock is left and the pipes are closed, since a message box's
  // loop may start another launch meanwhile.
  int failure = 0;
  {
    Locked inheritance(child_launch_lock());
    // A stop, or the end of the program, while the question or the script
    // held us: nothing is started.
    if (!attempt_may_launch(c, h.attempt)) return h.fail();
    failure = start_child(h, priority_class, command_line, &process);
    if (failure != 0) h.close_pipes();
  }
  if (failure == IDS_ERR_CREATE_PROCESS) show_message(failure, o.exe_path, command_line, c.config_dir);
  if (failure != 0 && failure != IDS_ERR_CREATE_PROCESS) show_message(failure);
  if (failure != 0) return h.fail();
  Sleep(250);

  // Nothing waits on the process: its end is seen as the end of its output,
  // and the monitor closes its handle then.
  connection_run(index).stdin_write = h.pipes.input_write.release();
  connection_run(index).stdout_read = h.pipes.output_read.release();

  HANDLE thread = CreateThread(nullptr, 0, status_thread, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(index)), 0,
                               nullptr);
  if (thread == nullptr) {
    show_message(IDS_ERR_CREATE_STATUS_THREAD);
    *h.pipes.input_write.out() = connection_run(index).stdin_write;
    *h.pipes.output_read.out() = connection_run(index).stdout_read;
    connection_run(index).stdin_write = connection_run(index).stdout_read = nullptr;
    abandon_process(index);
    return h.fail();
  }
  CloseHandle(thread);
  return 1;
}
