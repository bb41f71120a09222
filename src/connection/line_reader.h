// Turns OpenVPN's output byte stream into lines.
//
// OpenVPN prints its prompts without a line end and then waits for the
// answer, so the text read after the last line end is kept per connection
// and shown to the prompt handlers before the reader uses it.
#pragma once

enum {
  LINE_CAPACITY = 1024,   // a line is at most 1023 characters
  READ_CHUNK = 1023,
};

enum { READER_ENDED = 1, READER_FAILED = 2 };

struct ReaderState {
  char pending_text[LINE_CAPACITY];
  int pending_valid;
  // 0 while the output goes on. Once it has ended after a last piece
  // without a line end, which came back as a line, what the next call
  // gives: READER_ENDED (0) or READER_FAILED (-1, its message shown).
  int ended;
};

// The reader's source of bytes: one read of at most max bytes.
enum ReadStatus { READ_DATA = 0, READ_BROKEN_PIPE = 1, READ_ERROR = 2 };
struct ByteSource {
  void* context;
  // Returns READ_DATA with *got bytes (0 counts as the end of the output),
  // READ_BROKEN_PIPE when the writer has gone, READ_ERROR otherwise.
  int (*read)(void* context, char* buffer, unsigned max, unsigned* got);
};

// Called with the pending text whenever the reader is about to use it; a
// handler that recognises a prompt answers it and empties the text.
typedef void (*PromptHook)(char* pending_text, int index);
void set_prompt_hook(PromptHook hook);

enum { NO_CONNECTION = -1 };

// 1 with a line in out (at least LINE_CAPACITY bytes, no line end), 0 when
// the writer has closed the pipe, -1 after another read error (message 1235
// shown). index is the connection's, or NO_CONNECTION for the version
// probe, for which no prompt handler runs. For a connection, text left
// without a line end when the output ends (OpenVPN ended in the middle of a
// line) is the last line.
int read_output_line(const ByteSource& source, ReaderState& state, int index, char* out);
