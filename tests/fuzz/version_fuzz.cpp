// The version classifier over arbitrary "openvpn --version" output, read
// as the probe reads it: the first line through the line reader, with no
// prompt handler.
//
// Must hold: the result is one of the generations the program knows (the
// old one always with the old marker), and it is the one the first line's
// characters 8 and 10 and its "beta" number name.
#include <cstring>
#include <string>

#include "connection/line_reader.h"
#include "connection/openvpn_interface.h"
#include "connection/version.h"
#include "fuzz_support.h"
#include "message_recorder.h"

namespace {

struct Pipe {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int read_pipe(void* context, char* buffer, unsigned max, unsigned* got) {
  Pipe& p = *static_cast<Pipe*>(context);
  *got = 0;
  if (p.at == p.size) return READ_BROKEN_PIPE;
  size_t n = p.size - p.at < max ? p.size - p.at : max;
  std::memcpy(buffer, p.data + p.at, n);
  p.at += n;
  *got = static_cast<unsigned>(n);
  return READ_DATA;
}

void never_called(char*, int) { FUZZ_CHECK(!"the probe runs no prompt handler"); }

// The generations by the first line, as the probe's table gives them:
// 1 for the old one, 0 with the current marker, 2 with the old marker.
int generation(const std::string& line) {
  auto at = [&](size_t i) { return i < line.size() ? line[i] : '\0'; };
  if (at(8) == '1') return 1;
  if (at(8) != '2') return 2;
  if (at(10) != '0') return 0;
  const size_t p = line.find("beta");
  if (p == std::string::npos) return 0;
  if (at(p + 5) == ' ') return at(p + 4) <= '5' ? 1 : 2;
  if (at(p + 4) == '1' && at(p + 5) == '0' && !(at(p + 6) == 'm' && at(p + 7) == 's')) return 2;
  return 0;
}

void check(const char* line) {
  const VersionClass v = classify_version_line(line);
  FUZZ_CHECK(v.oldversion == 0 || v.oldversion == 1);
  FUZZ_CHECK(v.connected_marker != nullptr);
  const bool old_marker = std::strcmp(v.connected_marker, CONNECTED_MARKER_OLD) == 0;
  FUZZ_CHECK(old_marker || std::strcmp(v.connected_marker, CONNECTED_MARKER_CURRENT) == 0);
  FUZZ_CHECK(v.oldversion == 0 || old_marker);
  const int expected = generation(line);
  FUZZ_CHECK(v.oldversion == (expected == 1 ? 1 : 0));
  FUZZ_CHECK(old_marker == (expected != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clear_recorded_messages();
  set_prompt_hook(never_called);
  Pipe pipe = {data, size, 0};
  const ByteSource source = {&pipe, read_pipe};
  ReaderState state = {};
  char line[LINE_CAPACITY];
  if (read_output_line(source, state, NO_CONNECTION, line) == 1) {
    FUZZ_CHECK(terminated_within(line, LINE_CAPACITY));
    check(line);
  }
  // And the classifier on the bytes as one text, however long.
  const std::string whole(reinterpret_cast<const char*>(data), size);
  check(whole.c_str());
  FUZZ_CHECK(recorded_messages().empty());
  return 0;
}
