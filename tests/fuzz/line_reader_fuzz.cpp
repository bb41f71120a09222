// The output line reader over arbitrary bytes in arbitrary read sizes, with
// the program's prompt handlers answering every prompt.
//
// Input: OpenVPN's output, any bytes. It is read three times: in the
// largest reads the reader asks for, in reads of sizes drawn from the
// input, and (up to 128 bytes) one byte at a time. Must hold, each time: the lines and the
// answers are those of the stream itself (NUL bytes dropped; every prompt
// at the start of the pending text answered, never a line; LF ends a line
// and one CR before it goes; 1023 characters without an LF are a line), so
// they do not depend on where the reads break; every line is terminated
// within its 1024 bytes; the reader never asks for more than fits and its
// state stays whole.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection/line_reader.h"
#include "fuzz_support.h"
#include "message_recorder.h"
#include "prompt_standins.h"

namespace {

struct Result {
  std::vector<std::string> lines;
  std::vector<std::string> answers;  // each write to OpenVPN's standard input
};

// The program's prompt hook with dialogs that answer every prompt.
void prompt_handlers(char* pending, int index) {
  FUZZ_CHECK(index == 7);
  FUZZ_CHECK(terminated_within(pending, LINE_CAPACITY));
  answer_every_prompt(pending, index);
}

enum Schedule { LARGEST, ONE_BYTE, DRAWN };

struct Pipe {
  const std::string* stream;
  size_t at;
  Schedule schedule;
  uint32_t random;
};

int read_pipe(void* context, char* buffer, unsigned max, unsigned* got) {
  Pipe& p = *static_cast<Pipe*>(context);
  FUZZ_CHECK(max >= 1 && max <= READ_CHUNK);
  *got = 0;
  if (p.at == p.stream->size()) return READ_BROKEN_PIPE;
  size_t n = max;
  if (p.schedule == ONE_BYTE) n = 1;
  if (p.schedule == DRAWN) {
    p.random = p.random * 1103515245u + 12345u;
    uint32_t r = p.random >> 16;
    n = r % 4 == 0 ? max : 1 + r % 256;
  }
  if (n > max) n = max;
  if (n > p.stream->size() - p.at) n = p.stream->size() - p.at;
  std::memcpy(buffer, p.stream->data() + p.at, n);
  p.at += n;
  *got = static_cast<unsigned>(n);
  return READ_DATA;
}

Result read_all(const std::string& stream, Schedule schedule, uint32_t seed) {
  Result result;
  recorded_answers().clear();
  Pipe pipe = {&stream, 0, schedule, seed};
  const ByteSource source = {&pipe, read_pipe};
  std::unique_ptr<ReaderState> state(new ReaderState());
  std::unique_ptr<char[]> line(new char[LINE_CAPACITY]);
  int status;
  while ((status = read_output_line(source, *state, 7, line.get())) == 1) {
    FUZZ_CHECK(terminated_within(line.get(), LINE_CAPACITY));
    result.lines.emplace_back(line.get());
    FUZZ_CHECK(state->pending_valid == 0 || state->pending_valid == 1);
    FUZZ_CHECK(terminated_within(state->pending_text, LINE_CAPACITY));
  }
  FUZZ_CHECK(status == 0);
  FUZZ_CHECK(pipe.at == stream.size());
  result.answers = recorded_answers();
  return result;
}

// What the stream says, read as a whole.
Result expected(const std::string& input) {
  struct Prompt {
    const char* text;
    std::vector<std::string> answers;
  };
  const Prompt prompts[] = {
      {"Enter PEM pass phrase:", {"p", "\r\n"}},
      {"Enter Private Key Password:", {"p"}},
      {"Enter Auth Username:", {"u", "w"}},
      {"Enter Auth Password:", {}},
  };
  std::string text;
  for (char c : input)
    if (c != '\0') text += c;
  Result r;
  size_t at = 0;
  for (;;) {
    // The start of a pending text: each prompt it begins with is answered.
    for (bool again = true; again;) {
      again = false;
      for (const Prompt& p : prompts) {
        if (text.compare(at, std::strlen(p.text), p.text) == 0) {
          r.answers.insert(r.answers.end(), p.answers.begin(), p.answers.end());
          at += std::strlen(p.text);
          again = true;
        }
      }
    }
    const std::string window = text.substr(at, READ_CHUNK);
    size_t lf = window.find('\n');
    if (lf != std::string::npos) {
      std::string line = window.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      r.lines.push_back(line);
      at += lf + 1;
    } else if (window.size() == READ_CHUNK) {
      r.lines.push_back(window);
      at += READ_CHUNK;
    } else {
      // The rest is the last line when the output ends.
      std::string line = window;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!window.empty()) r.lines.push_back(line);
      return r;
    }
  }
}

bool same(const Result& a, const Result& b) { return a.lines == b.lines && a.answers == b.answers; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clear_recorded_messages();
  set_prompt_hook(prompt_handlers);
  const std::string stream(reinterpret_cast<const char*>(data), size);
  uint32_t seed = 2166136261u;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;

  const Result model = expected(stream);
  FUZZ_CHECK(same(read_all(stream, LARGEST, seed), model));
  FUZZ_CHECK(same(read_all(stream, DRAWN, seed), model));
  // Byte by byte only where it stays quick: it costs a read per byte.
  if (size <= 128) FUZZ_CHECK(same(read_all(stream, ONE_BYTE, seed), model));
  FUZZ_CHECK(recorded_messages().empty());
  return 0;
}
