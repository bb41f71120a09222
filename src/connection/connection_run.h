// The portable part of a table entry's run-time record: what the entry
// keeps while one of its attempts runs, beside its configuration in the
// connection table (app/options.h). The whole record, with the handles,
// windows and locks of the Win32 layer, is connection_run_win32.h.
#pragma once

#include "connection/line_reader.h"

struct ConnectionRun {
  // The output read after the last line end (line_reader.h). Only the
  // monitor thread of the attempt that owns the entry uses it: it empties
  // it when it starts, then reads every line through it, and the prompt
  // handlers and the waiting-text watch that look at it run on that same
  // thread. No lock.
  ReaderState reader;
};
