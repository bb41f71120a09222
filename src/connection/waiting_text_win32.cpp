#include "connection/waiting_text_win32.h"

#include <cstring>

#include "connection/pipe_source_win32.h"

namespace {

// Whether bytes arrive on the pipe within WAITING_TEXT_MS, or the pipe
// fails (then the read that follows reports it).
bool output_goes_on(HANDLE pipe) {
  for (int waited = 0;; waited += WAITING_TEXT_POLL_MS) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    if (waited >= WAITING_TEXT_MS) return false;
    Sleep(WAITING_TEXT_POLL_MS);
  }
}

int read_watched(void* context, char* buffer, unsigned max, unsigned* got) {
  WaitingTextWatch& w = *static_cast<WaitingTextWatch*>(context);
  // The reader keeps its pending text terminated between reads.
  const char* pending = w.reader->pending_valid ? w.reader->pending_text : "";
  const size_t length = std::strlen(pending);
  if (length == 0) {
    w.shown_length = 0;
  } else if (length != w.shown_length && !output_goes_on(w.pipe)) {
    w.show(w.context, pending);
    w.shown_length = length;
  }
  const ByteSource pipe = pipe_byte_source(w.pipe);
  return pipe.read(pipe.context, buffer, max, got);
}

}  // namespace

ByteSource waiting_text_source(WaitingTextWatch& watch) { return ByteSource{&watch, read_watched}; }
