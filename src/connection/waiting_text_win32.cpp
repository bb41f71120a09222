#include "connection/waiting_text_win32.h"

#include <cstring>

#include "connection/pipe_source_win32.h"

namespace {

// Whether bytes arrive on the pipe within WAITING_TEXT_MS, or the pipe
// fails (then the read that follows reports it); *available is what the
// pipe was seen to hold.
bool output_goes_on(HANDLE pipe, unsigned long* available) {
  for (int waited = 0;; waited += WAITING_TEXT_POLL_MS) {
    DWORD bytes = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &bytes, nullptr)) return true;
    *available = bytes;
    if (bytes > 0) return true;
    if (waited >= WAITING_TEXT_MS) return false;
    Sleep(WAITING_TEXT_POLL_MS);
  }
}

int read_watched(void* context, char* buffer, unsigned max, unsigned* got) {
  WaitingTextWatch& w = *static_cast<WaitingTextWatch*>(context);
  // The reader keeps its pending text terminated between reads.
  const char* pending = w.reader->pending_valid ? w.reader->pending_text : "";
  const size_t length = std::strlen(pending);
  // A flood of output leaves part of a line pending after most reads. Bytes
  // the pipe was seen to hold are output that goes on: it is asked again
  // only once they have been read, since each question is a call into the
  // system beside the read itself.
  if (length == 0) {
    w.shown_length = 0;
  } else if (length != w.shown_length && w.unread_seen == 0 && !output_goes_on(w.pipe, &w.unread_seen)) {
    w.show(w.context, pending);
    w.shown_length = length;
  }
  const ByteSource pipe = pipe_byte_source(w.pipe);
  const int status = pipe.read(pipe.context, buffer, max, got);
  w.unread_seen = status == READ_DATA && *got < w.unread_seen ? w.unread_seen - *got : 0;
  return status;
}

}  // namespace

ByteSource waiting_text_source(WaitingTextWatch& watch) { return ByteSource{&watch, read_watched}; }
