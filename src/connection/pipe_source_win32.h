// A byte source over the read end of an anonymous pipe (Win32 only).
#pragma once

#include <windows.h>

#include "connection/line_reader.h"

// The source reads from the pipe handle given as its context.
ByteSource pipe_byte_source(HANDLE pipe);
