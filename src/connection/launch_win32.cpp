// Starting one OpenVPN process for a table entry.
#include "connection/launch_win32.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/lock_win32.h"
#include "app/messages.h"
#include "app/options.h"
#include "connection/attempt.h"
#include "connection/child_pipes_win32.h"
#include "connection/connection_run_win32.h"
#include "connection/control.h"
#include "connection/engine_win32.h"
#include "connection/openvpn_interface.h"
#include "connection/scripts.h"
#include "connection/status_window_win32.h"
#include "proxy/proxy_win32.h"
#include "proxy/proxy_options.h"
#include "resource.h"
#include "tray/tray_notes_win32.h"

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

namespace {

// The launch proper, on the connection's own thread: the questions, the
// exit event, the proxy options, the pre-connect script and the process.
// 1 when OpenVPN runs with its pipe ends stored in the entry; 0 when the
// entry has been given back.
int launch(Launch& h) {
  Options& o = g_options;
  const int index = h.index;
  Connection& c = o.connections[index];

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
  return 1;
}

// A launch that started nothing has given the entry back. An entry left
// idle but not DISCONNECTED (a retry's), or DISCONNECTED with the window of
// the attempt it continued (a Reconnect's), ends as a whole; a SUSPENDED
// one stays so until the next resume, and its marks say so again.
void end_after_failed_launch(int index) {
  Connection& c = g_options.connections[index];
  const int32_t state = c.state.load();
  if (state == DISCONNECTED || state == DISCONNECTING) {
    end_idle_entry(index);
    return;
  }
  post_menu_state(index, 0, state);
  post_tray_refresh();
}

// The connection's own thread: the launch, then the status window and its
// messages for as long as the window lives.
DWORD WINAPI connection_thread(LPVOID parameter) {
  Launch* h = static_cast<Launch*>(parameter);
  const int index = h->index;
  const int32_t attempt = h->attempt;
  const int launched = launch(*h);
  delete h;
  if (!launched) end_after_failed_launch(index);
  post_launch_over(index);
  if (launched) run_status_window(index, attempt);
  return 0;
}

}  // namespace

int start_openvpn(int index) { return start_openvpn_after(index, 0); }

int start_openvpn_after(int index, int32_t ended_attempt) {
  Connection& c = g_options.connections[index];
  if (g_options.oldversion == 1 && old_version_blocks()) {
    show_message(IDS_ERR_OLD_VERSION_ONE_CONNECTION);
    return 0;
  }
  // The attempt is claimed here, before anything can see the entry idle: a
  // second Connect while this one asks a question or runs its script is
  // refused. The rest runs on the connection's own thread, so that no
  // window waits for the questions, the script or the start.
  Launch* h = new Launch{index, 0, DISCONNECTED};
  h->attempt = begin_attempt(c, ended_attempt, &h->previous_state);
  if (h->attempt == 0) {
    delete h;
    return 0;
  }
  // The menus and the icon show the launch at once: its questions and its
  // script may take a while.
  post_menu_state(index, h->attempt, CONNECTING);
  post_tray_refresh();
  HANDLE thread = CreateThread(nullptr, 0, connection_thread, h, 0, nullptr);
  if (thread != nullptr) {
    CloseHandle(thread);
    return 1;
  }
  give_back_attempt(c, h->attempt, h->previous_state);
  delete h;
  post_menu_state(index, 0, c.state.load());
  post_tray_refresh();
  show_message(IDS_ERR_CREATE_STATUS_THREAD);
  return 0;
}
