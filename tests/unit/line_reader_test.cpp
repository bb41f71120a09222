#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connection/line_reader.h"
#include "message_recorder.h"
#include "prompt_standins.h"
#include "resource.h"

namespace {

// A pipe stand-in: hands out the scripted chunks one read at a time (a read
// never returns more than asked for), then reports how the output ended.
struct ScriptedPipe {
  std::vector<std::string> chunks;
  int end_status = READ_BROKEN_PIPE;
  std::vector<unsigned> asked;

  ByteSource source() { return ByteSource{this, read}; }

  static int read(void* c, char* buffer, unsigned max, unsigned* got) {
    ScriptedPipe& p = *static_cast<ScriptedPipe*>(c);
    p.asked.push_back(max);
    *got = 0;
    if (p.chunks.empty()) return p.end_status;
    std::string& chunk = p.chunks.front();
    size_t n = std::min<size_t>(max, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    *got = static_cast<unsigned>(n);
    chunk.erase(0, n);
    if (chunk.empty()) p.chunks.erase(p.chunks.begin());
    return READ_DATA;
  }
};

std::vector<std::string> all_lines(ScriptedPipe& pipe, int index = NO_CONNECTION, int* last = nullptr) {
  ReaderState state = {};
  std::vector<std::string> lines;
  char line[LINE_CAPACITY];
  int result;
  while ((result = read_output_line(pipe.source(), state, index, line)) == 1) lines.push_back(line);
  if (last) *last = result;
  return lines;
}

class LineReader : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_recorded_messages();
    set_prompt_hook(nullptr);
  }
  void TearDown() override { set_prompt_hook(nullptr); }
};

TEST_F(LineReader, SplitsTheSameWayWhereverTheReadsBreak) {
  const std::string stream = "abc\r\ndef\r\nlast line\n";
  const std::vector<std::string> expected = {"abc", "def", "last line"};
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
      ScriptedPipe pipe;
      for (const std::string& piece :
           {stream.substr(0, cut1), stream.substr(cut1, cut2 - cut1), stream.substr(cut2)})
        if (!piece.empty()) pipe.chunks.push_back(piece);
      EXPECT_EQ(all_lines(pipe), expected) << "cuts " << cut1 << "," << cut2;
    }
  }
}

TEST_F(LineReader, BareLineFeedsAndEmptyLines) {
  ScriptedPipe pipe;
  pipe.chunks = {"one\ntwo\n\nthree\r\n\r\nx"};
  // The trailing "x" has no line end: it is kept pending and the output ends.
  EXPECT_EQ(all_lines(pipe), (std::vector<std::string>{"one", "two", "", "three", ""}));
}

TEST_F(LineReader, OnlyOneCarriageReturnBeforeTheLineFeedGoes) {
  ScriptedPipe pipe;
  pipe.chunks = {"a\r\r\nb\rc\n"};
  EXPECT_EQ(all_lines(pipe), (std::vector<std::string>{"a\r", "b\rc"}));
}

TEST_F(LineReader, LongLinesComeIn1023CharacterPieces) {
  const std::string long_line(2500, 'L');
  for (bool one_chunk : {true, false}) {
    ScriptedPipe pipe;
    if (one_chunk) {
      pipe.chunks = {long_line + "\r\nnext\n"};
    } else {
      for (char ch : long_line + "\r\nnext\n") pipe.chunks.push_back(std::string(1, ch));
    }
    std::vector<std::string> lines = all_lines(pipe);
    ASSERT_EQ(lines.size(), 4u) << one_chunk;
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[1].size(), 1023u);
    EXPECT_EQ(lines[2], std::string(454, 'L'));
    EXPECT_EQ(lines[3], "next");
  }
}

TEST_F(LineReader, NeverAsksForMoreThanFitsTheLine) {
  ScriptedPipe pipe;
  pipe.chunks = {"prompt:", std::string(2000, 'z')};
  all_lines(pipe);
  EXPECT_EQ(pipe.asked[0], 1023u);
  EXPECT_EQ(pipe.asked[1], 1023u - 7u);
}

TEST_F(LineReader, HowTheOutputEnds) {
  int last = 0;
  ScriptedPipe broken;
  broken.chunks = {"x\n"};
  EXPECT_EQ(all_lines(broken, NO_CONNECTION, &last).size(), 1u);
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(recorded_messages().empty());

  ScriptedPipe failing;
  failing.end_status = READ_ERROR;
  all_lines(failing, NO_CONNECTION, &last);
  EXPECT_EQ(last, -1);
  ASSERT_EQ(recorded_messages().size(), 1u);
  EXPECT_EQ(recorded_messages()[0].id, IDS_ERR_READ_OUTPUT_PIPE);

  // A successful read that brings nothing ends the output quietly.
  clear_recorded_messages();
  ScriptedPipe empty;
  empty.end_status = READ_DATA;
  all_lines(empty, NO_CONNECTION, &last);
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(recorded_messages().empty());
}

// Records what the prompt handlers saw, and answers one prompt.
std::vector<std::string> g_seen;
std::vector<int> g_seen_index;

void answering_hook(char* pending, int index) {
  g_seen.push_back(pending);
  g_seen_index.push_back(index);
  if (std::strncmp(pending, "Enter PEM pass phrase:", 22) == 0) pending[0] = '\0';
}

TEST_F(LineReader, PendingTextGoesToThePromptHandlersFirst) {
  g_seen.clear();
  g_seen_index.clear();
  set_prompt_hook(answering_hook);
  ScriptedPipe pipe;
  pipe.chunks = {"Loading key\r\nEnter PEM pa", "ss phrase:", "after\r\n"};
  EXPECT_EQ(all_lines(pipe, 3), (std::vector<std::string>{"Loading key", "after"}));
  // The split prompt was shown as it grew, then answered and never a line.
  auto seen = [](const std::string& text) { return std::find(g_seen.begin(), g_seen.end(), text) != g_seen.end(); };
  EXPECT_TRUE(seen("Enter PEM pa"));
  EXPECT_TRUE(seen("Enter PEM pass phrase:"));
  for (int index : g_seen_index) EXPECT_EQ(index, 3);
}

TEST_F(LineReader, TheVersionProbeRunsNoPromptHandler) {
  g_seen.clear();
  set_prompt_hook(answering_hook);
  ScriptedPipe pipe;
  pipe.chunks = {"OpenVPN 2.1.4 i686\nEnter PEM pass phrase:\n"};
  EXPECT_EQ(all_lines(pipe, NO_CONNECTION),
            (std::vector<std::string>{"OpenVPN 2.1.4 i686", "Enter PEM pass phrase:"}));
  EXPECT_TRUE(g_seen.empty());
}

// Two prompts in one pending text: the handlers ran once, in a fixed order,
// so the second prompt was never answered (OpenVPN waited on it) and became
// part of a line. Each prompt is answered, whatever their order.
TEST_F(LineReader, EveryPromptOfOnePendingTextIsAnswered) {
  set_prompt_hook(answer_every_prompt);
  struct Case {
    std::string output;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"Enter Auth Password:Enter Private Key Password:", {"p"}},
      {"Enter Auth Password:Enter PEM pass phrase:", {"p", "\r\n"}},
      {"Enter Private Key Password:Enter Auth Username:", {"p", "u", "w"}},
      {"Enter Auth Username:Enter Auth Password:Enter Private Key Password:", {"u", "w", "p"}},
  };
  for (const Case& c : cases) {
    for (bool one_read : {true, false}) {
      recorded_answers().clear();
      ScriptedPipe pipe;
      if (one_read) {
        pipe.chunks = {c.output + "after\r\n"};
      } else {
        pipe.chunks = {c.output, "after\r\n"};
      }
      EXPECT_EQ(all_lines(pipe, 0), (std::vector<std::string>{"after"})) << c.output;
      EXPECT_EQ(recorded_answers(), c.answers) << c.output;
    }
  }
}

// A NUL byte (an --up script can print one) once hid the rest of its read:
// the pending text was measured up to it and the next read written over
// it. NUL bytes are dropped; nothing after them is lost, wherever the reads
// break.
TEST_F(LineReader, NulBytesAreDroppedAndHideNothing) {
  set_prompt_hook(answer_every_prompt);
  const char raw[] =
      "up script\0 said\r\nInitialization Sequence\0\0 Completed\r\n\0Enter PEM pass phrase:\0after\n";
  const std::string stream(raw, sizeof raw - 1);
  const std::vector<std::string> expected = {"up script said", "Initialization Sequence Completed", "after"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ScriptedPipe pipe;
    for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)})
      if (!piece.empty()) pipe.chunks.push_back(piece);
    recorded_answers().clear();
    EXPECT_EQ(all_lines(pipe, 2), expected) << "cut " << cut;
    EXPECT_EQ(recorded_answers(), (std::vector<std::string>{"p", "\r\n"})) << "cut " << cut;
  }
  // A read of NUL bytes alone is not the end of the output.
  ScriptedPipe nuls;
  nuls.chunks = {std::string(1023, '\0'), "x\n"};
  EXPECT_EQ(all_lines(nuls), (std::vector<std::string>{"x"}));
}

// OpenVPN ended (killed, or crashed) in the middle of a line: the piece it
// wrote last was dropped with the reader's state and never reached the log.
// For a connection it is the last line, and the end follows; the version
// probe still wants a whole first line.
TEST_F(LineReader, ALastPieceWithoutALineEndIsTheLastLineOfAConnection) {
  struct Case {
    std::vector<std::string> chunks;
    int end_status;
    std::vector<std::string> lines;
    int last;
  };
  const Case cases[] = {
      {{"first\r\nlast words"}, READ_BROKEN_PIPE, {"first", "last words"}, 0},
      {{"first\r\nlast ", "words\r"}, READ_BROKEN_PIPE, {"first", "last words"}, 0},
      {{"last words"}, READ_DATA, {"last words"}, 0},
      {{"last words"}, READ_ERROR, {"last words"}, -1},
      {{std::string(1023, 'a') + "bc"}, READ_BROKEN_PIPE, {std::string(1023, 'a'), "bc"}, 0},
  };
  for (const Case& c : cases) {
    clear_recorded_messages();
    ScriptedPipe pipe;
    pipe.chunks = c.chunks;
    pipe.end_status = c.end_status;
    int last = 1;
    SCOPED_TRACE(c.lines.back());
    EXPECT_EQ(all_lines(pipe, 4, &last), c.lines);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(recorded_messages().size(), c.last == -1 ? 1u : 0u);
  }
  ScriptedPipe probe;
  probe.chunks = {"OpenVPN 2.6.14 x86_64"};
  int last = 1;
  EXPECT_TRUE(all_lines(probe, NO_CONNECTION, &last).empty());
  EXPECT_EQ(last, 0);
}

}  // namespace
