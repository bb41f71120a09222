#include "connection/line_reader.h"

#include <cstring>

#include "app/messages.h"
#include "resource.h"

namespace {

PromptHook g_prompt_hook = nullptr;

// Copies length bytes of text into out as a line, dropping one CR at its end.
void take_line(char* out, const char* text, size_t length) {
  if (length > 0 && text[length - 1] == '\r') --length;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Keeps the bytes after an LF as the new pending text.
void keep_rest(ReaderState& state, const char* rest, size_t length) {
  std::memmove(state.pending_text, rest, length);
  state.pending_text[length] = '\0';
  state.pending_valid = length > 0 ? 1 : 0;
}

// OpenVPN's output is text, but a child of it (an --up script) can print a
// NUL byte. The pending text is a terminated string that the prompt handlers
// read and shorten, so a NUL inside it would hide everything after it: NUL
// bytes are dropped as they arrive. Returns the number of bytes kept.
unsigned drop_nul_bytes(char* data, unsigned length) {
  unsigned kept = 0;
  for (unsigned i = 0; i < length; ++i)
    if (data[i] != '\0') data[kept++] = data[i];
  return kept;
}

// Shows the pending text to the prompt handlers. A handler that answers its
// prompt removes it; what followed may be the next prompt (OpenVPN asked
// again before this thread came round), so the handlers look again for as
// long as they keep shortening the text.
void run_prompt_hook(char* pending, int index) {
  size_t length = std::strlen(pending);
  for (;;) {
    g_prompt_hook(pending, index);
    size_t now = std::strlen(pending);
    if (now == 0 || now >= length) return;
    length = now;
  }
}

int end_of_output(int status) {
  if (status == READ_BROKEN_PIPE) return 0;
  // A read that delivers nothing also ends the output, without a message.
  if (status == READ_DATA) return 0;
  show_message(IDS_ERR_READ_OUTPUT_PIPE);
  return -1;
}

}  // namespace

void set_prompt_hook(PromptHook hook) { g_prompt_hook = hook; }

int read_output_line(const ByteSource& source, ReaderState& state, int index, char* out) {
  // Everything read goes through the pending text, so that the prompt
  // handlers see a prompt at its start even when OpenVPN's next output came
  // in the same read (its password prompt finds the answer already there).
  if (state.ended != 0) return state.ended == READER_ENDED ? 0 : -1;
  for (;;) {
    if (state.pending_valid) {
      if (index != NO_CONNECTION && g_prompt_hook != nullptr) run_prompt_hook(state.pending_text, index);

      size_t pending = std::strlen(state.pending_text);
      if (const char* lf = static_cast<const char*>(std::memchr(state.pending_text, '\n', pending))) {
        size_t line_length = static_cast<size_t>(lf - state.pending_text);
        take_line(out, state.pending_text, line_length);
        keep_rest(state, lf + 1, pending - line_length - 1);
        return 1;
      }
      // A full line's worth without a line end is a line of its own.
      if (pending >= READ_CHUNK) {
        std::memcpy(out, state.pending_text, pending + 1);
        state.pending_text[0] = '\0';
        state.pending_valid = 0;
        return 1;
      }
    }

    size_t pending = state.pending_valid ? std::strlen(state.pending_text) : 0;
    char* data = state.pending_text + pending;
    unsigned got = 0;
    int status = source.read(source.context, data, static_cast<unsigned>(READ_CHUNK - pending), &got);
    if (status != READ_DATA || got == 0) {
      *data = '\0';
      const int end = end_of_output(status);
      // A connection's last piece is the last line of its log, and the end
      // comes with the next call. The version probe wants a whole first
      // line.
      if (pending == 0 || index == NO_CONNECTION) return end;
      take_line(out, state.pending_text, pending);
      state.pending_text[0] = '\0';
      state.pending_valid = 0;
      state.ended = end == 0 ? READER_ENDED : READER_FAILED;
      return 1;
    }
    got = drop_nul_bytes(data, got);
    data[got] = '\0';
    // A read of NUL bytes alone adds nothing: read on.
    if (got > 0) state.pending_valid = 1;
  }
}
