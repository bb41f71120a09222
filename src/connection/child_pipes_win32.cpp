/*
 * Makes the pipes for a child process's standard handles and starts the child with just those ends
 * inherited. make_child_pipes fills a ChildPipes and reports the step that failed, which
 * pipe_step_message turns into a string id. start_child_process then passes on the child's ends,
 * and close_child_ends drops this process's copies once the child has its own.
 */
#include "connection/child_pipes_win32.h"

#include <initializer_list>
#include <memory>

#include "resource.h"

PipeStep make_child_pipes(ChildPipes* p, bool with_error_handle) {
  // Default security: only this account and administrators can reach the
  // pipes that carry passphrases.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE self = GetCurrentProcess();
  // CreatePipe makes both ends of a pipe inheritable. The ends this process keeps are therefore
  // duplicated as non-inheritable and the originals closed; a child holding the write end of its
  // own input would never see that input end.
  OwnedHandle output_read_tmp, input_write_tmp;
  if (!CreatePipe(output_read_tmp.out(), p->child_output.out(), &inheritable, 0)) return PIPES_OUTPUT_PIPE;
  if (with_error_handle &&
      !DuplicateHandle(self, p->child_output.get(), self, p->child_error.out(), 0, TRUE, DUPLICATE_SAME_ACCESS))
    return PIPES_DUPLICATE_ERROR;
  if (!CreatePipe(p->child_input.out(), input_write_tmp.out(), &inheritable, 0)) return PIPES_INPUT_PIPE;
  if (!DuplicateHandle(self, output_read_tmp.get(), self, p->output_read.out(), 0, FALSE, DUPLICATE_SAME_ACCESS))
    return PIPES_DUPLICATE_OUTPUT_READ;
  if (!DuplicateHandle(self, input_write_tmp.get(), self, p->input_write.out(), 0, FALSE, DUPLICATE_SAME_ACCESS))
    return PIPES_DUPLICATE_INPUT_WRITE;
  bool closed_read = output_read_tmp.close();
  bool closed_write = input_write_tmp.close();
  if (!closed_read || !closed_write) return PIPES_CLOSE_TEMPORARY;
  return PIPES_OK;
}

// Meant for a failed step: PIPES_OK would fall to the default and give the message about temporary
// handles.
int pipe_step_message(PipeStep step, int input_pipe_message) {
  switch (step) {
    case PIPES_OUTPUT_PIPE:
      return IDS_ERR_CREATE_OUTPUT_PIPE;
    case PIPES_DUPLICATE_ERROR:
      return IDS_ERR_DUPLICATE_ERROR_WRITE;
    case PIPES_INPUT_PIPE:
      return input_pipe_message;
    case PIPES_DUPLICATE_OUTPUT_READ:
      return IDS_ERR_DUPLICATE_OUTPUT_READ;
    case PIPES_DUPLICATE_INPUT_WRITE:
      return IDS_ERR_DUPLICATE_INPUT_WRITE;
    default:
      return IDS_ERR_CLOSE_TMP_HANDLES;
  }
}

Lock& child_launch_lock() {
  static Lock lock;
  return lock;
}

// While this process still holds the write end of the output, a read of it does not report the end
// after the child exits. Each close comes before the &&, so one failure does not skip the rest.
bool close_child_ends(ChildPipes* p) {
  bool closed = p->child_output.close();
  closed = p->child_input.close() && closed;
  closed = p->child_error.close() && closed;
  return closed;
}

bool start_child_process(const char* exe, char* command_line, DWORD flags, const char* folder,
                         const STARTUPINFOA& startup, ChildPipes* pipes, PROCESS_INFORMATION* process) {
  // The list names each handle once; the ends that were not made stay out.
  HANDLE inherited[3];
  DWORD count = 0;
  for (const OwnedHandle* h : {&pipes->child_input, &pipes->child_output, &pipes->child_error})
    if (h->get() != nullptr) inherited[count++] = h->get();

  // The first call fails by design and only reports the size needed.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> storage(new char[size]);
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  STARTUPINFOEXA extended = {};
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof extended;
  extended.lpAttributeList = attributes;
  // The attribute list keeps a pointer to inherited, which must outlive the process creation. The
  // list takes effect only with handle inheritance on, hence TRUE.
  bool started = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                           count * sizeof(HANDLE), nullptr, nullptr) &&
                 CreateProcessA(exe, command_line, nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                                nullptr, folder, &extended.StartupInfo, process);
  // Saved because the cleanup may overwrite the error that a caller reads after false.
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  SetLastError(error);
  return started;
}
