// Text that OpenVPN leaves without a line end while it waits: a question
// the program does not know. The monitor reads through this source, which,
// before it blocks on the pipe with such text pending, gives OpenVPN about
// a second to go on and otherwise hands the text to the monitor to show. The
// text is shown once; nothing is answered (Win32 only).
#pragma once

#include <windows.h>

#include <cstddef>

#include "connection/line_reader.h"

enum { WAITING_TEXT_MS = 1000, WAITING_TEXT_POLL_MS = 50 };

struct WaitingTextWatch {
  HANDLE pipe;
  const ReaderState* reader;  // the reader that reads from this source
  void (*show)(void* context, const char* text);
  void* context;
  size_t shown_length;  // of the pending text shown last, 0 when none
  // Bytes the pipe was last seen to hold that have not been read since: while
  // there are any, the output goes on and the pipe need not be asked again.
  unsigned long unread_seen;
};

// Reads from watch.pipe as pipe_byte_source does; watch outlives the source.
ByteSource waiting_text_source(WaitingTextWatch& watch);
