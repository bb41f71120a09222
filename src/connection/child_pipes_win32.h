// Handles and the pipes of a child process (Win32 only).
#pragma once

#include <windows.h>

#include "app/lock_win32.h"

// Owns one handle and closes it at the end of its scope, unless it was
// released first.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE* out() {
    reset();
    return &handle_;
  }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }
  // Closes the handle now and tells whether that worked.
  bool close() {
    HANDLE h = release();
    return h == nullptr || CloseHandle(h) != 0;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The two pipes of a child: its standard input, and one pipe for its
// standard output and error. The child's ends are inheritable, ours are not.
struct ChildPipes {
  OwnedHandle child_input;   // read end of the input pipe
  OwnedHandle child_output;  // write end of the output pipe
  OwnedHandle child_error;   // a second handle of it, for standard error
  OwnedHandle input_write;   // our end: what we write, the child reads
  OwnedHandle output_read;   // our end: what the child writes, we read
};

// The step of make_child_pipes that failed.
enum PipeStep {
  PIPES_OK = 0,
  PIPES_OUTPUT_PIPE,
  PIPES_DUPLICATE_ERROR,
  PIPES_INPUT_PIPE,
  PIPES_DUPLICATE_OUTPUT_READ,
  PIPES_DUPLICATE_INPUT_WRITE,
  PIPES_CLOSE_TEMPORARY,
};

// Makes both pipes; with_error_handle gives the child a handle of its own
// for standard error. Call it, and start the child and close the child's
// ends, while holding child_launch_lock(): a child started by another thread
// in the meantime would otherwise inherit these ends too and keep the pipes
// from ever ending.
PipeStep make_child_pipes(ChildPipes* pipes, bool with_error_handle);

// The message of a failed step; the input pipe has its own message per
// caller.
int pipe_step_message(PipeStep step, int input_pipe_message);

// Serialises every start of a child that inherits handles.
Lock& child_launch_lock();

// Closes the child's ends after the child has started; false when a close
// failed.
bool close_child_ends(ChildPipes* pipes);

// Starts a child that inherits the child's ends of pipes and no other handle
// (an explicit handle list, Windows Vista and later): an OpenVPN started
// while other connections' log files and pipes are open gets none of them.
// startup names the standard handles; false, with the system's error, when
// the child could not be started.
bool start_child_process(const char* exe, char* command_line, DWORD flags, const char* folder,
                         const STARTUPINFOA& startup, ChildPipes* pipes, PROCESS_INFORMATION* process);
