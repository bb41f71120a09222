// The command-line splitter and parser over an arbitrary command line.
//
// Input: the text Windows gives as the command line (up to a NUL byte).
// Must hold: the program's path is skipped within the text; the tokens are
// pieces of the text in order, an unquoted one without a blank; the parser
// either goes on with no message or ends with exactly one, with the exit
// code its message calls for; every field it fills is terminated, holds at
// most the characters its option keeps and is a piece of a token; the
// connect list holds at most 50 names, each a token, as many as the
// "--connect" tokens when the parser goes on, and more than 50 of them are
// refused with the too-many message; nothing else of the settings record is
// touched.
#include <cstring>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/options.h"
#include "fuzz_support.h"
#include "message_recorder.h"
#include "resource.h"

namespace {

struct Field {
  char* (*field)(Options&);
  unsigned capacity;
  unsigned kept;
};

#define QM_FIELD(member) [](Options& o) -> char* { return o.member; }, sizeof(Options::member)

const Field FIELDS[] = {
    {QM_FIELD(exe_path), 259},
    {QM_FIELD(config_dir), 259},
    {QM_FIELD(ext_string), 15},
    {QM_FIELD(log_dir), 259},
    {QM_FIELD(priority_string), 63},
    {QM_FIELD(append_string), 1},
    {QM_FIELD(log_viewer), 259},
    {QM_FIELD(editor), 259},
    {QM_FIELD(allow_edit), 1},
    {QM_FIELD(allow_service), 1},
    {QM_FIELD(allow_password), 1},
    {QM_FIELD(allow_proxy), 1},
    {QM_FIELD(show_balloon), 1},
    {QM_FIELD(service_only), 1},
    {QM_FIELD(show_script_window), 1},
    {QM_FIELD(silent_connection), 1},
    {QM_FIELD(passphrase_attempts_text), 1},
    {QM_FIELD(connectscript_timeout_text), 3},
    {QM_FIELD(disconnectscript_timeout_text), 3},
    {QM_FIELD(preconnectscript_timeout_text), 3},
};

#undef QM_FIELD

// The parts of the record that the command line may change: the fields
// above and the connect list.
std::vector<Region> writable() {
  std::vector<Region> regions;
  Options& o = g_options;
  const char* base = reinterpret_cast<const char*>(&o);
  for (const Field& f : FIELDS) regions.push_back({static_cast<size_t>(f.field(o) - base), f.capacity});
  regions.push_back({static_cast<size_t>(reinterpret_cast<const char*>(o.connect) - base), sizeof o.connect});
  return regions;
}

bool piece_of_a_token(const std::string& value, const std::vector<std::string>& tokens) {
  for (const std::string& t : tokens)
    if (t.compare(0, value.size(), value) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* command_line = text.c_str();
  const size_t length = std::strlen(command_line);

  const char* rest = skip_program_path(command_line);
  FUZZ_CHECK(rest >= command_line && rest <= command_line + length);

  const std::vector<std::string> tokens = split_tokens(rest);
  const std::string rest_text(rest);
  size_t from = 0;
  for (const std::string& t : tokens) {
    FUZZ_CHECK(!t.empty() || std::strstr(rest, "\"\"") != nullptr || rest[std::strlen(rest) - 1] == '"');
    FUZZ_CHECK(t.find('"') == std::string::npos || t.find(' ') == std::string::npos);
    const size_t at = rest_text.find(t, from);
    FUZZ_CHECK(at != std::string::npos);
    from = at + t.size();
  }

  reset_options(g_options);
  clear_recorded_messages();
  static const std::vector<Region> regions = writable();
  std::vector<char> before(sizeof(Options));
  std::memcpy(before.data(), static_cast<const void*>(&g_options), sizeof(Options));
  const int result = split_command_line(rest, "C:\\Program Files\\Quillmoor\\quillmoor.exe");

  FUZZ_CHECK(result == CMDLINE_CONTINUE || result == 0 || result == 1);
  const std::vector<RecordedMessage>& messages = recorded_messages();
  if (result == CMDLINE_CONTINUE) {
    FUZZ_CHECK(messages.empty());
  } else {
    FUZZ_CHECK(messages.size() == 1);
    const int id = messages[0].id;
    if (result == 0) FUZZ_CHECK(id == IDS_ERR_NO_LEADING_DASHES || id == IDS_USAGE);
    if (result == 1) FUZZ_CHECK(id == IDS_ERR_BAD_OPTION || id == IDS_ERR_TOO_MANY_CONFIGS);
  }

  Options& o = g_options;
  for (const Field& f : FIELDS) {
    const char* value = f.field(o);
    FUZZ_CHECK(terminated_within(value, f.capacity));
    FUZZ_CHECK(std::strlen(value) <= f.kept);
    FUZZ_CHECK(value[0] == '\0' || piece_of_a_token(value, tokens));
  }
  int names = 0;
  for (int n = 0; n < MAX_CONFIGS && o.connect[n] != nullptr; ++n) {
    FUZZ_CHECK(piece_of_a_token(o.connect[n], tokens));
    ++names;
  }
  // The names against the "--connect" tokens counted here: a line that
  // goes on took every one of them, at most 50; the too-many message comes
  // with 50 taken and more asked for; and a line of nothing but
  // "--connect NAME" pairs is taken whole up to 50 and refused above.
  int connects = 0;
  bool only_connects = tokens.size() % 2 == 0;
  for (size_t t = 0; t < tokens.size(); ++t) {
    const bool dashes = tokens[t].compare(0, 2, "--") == 0;
    connects += tokens[t] == "--connect" ? 1 : 0;
    if (t % 2 == 0 ? tokens[t] != "--connect" : dashes) only_connects = false;
  }
  if (result == CMDLINE_CONTINUE) FUZZ_CHECK(connects == names && connects <= MAX_CONFIGS);
  if (!messages.empty() && messages[0].id == IDS_ERR_TOO_MANY_CONFIGS)
    FUZZ_CHECK(names == MAX_CONFIGS && connects > MAX_CONFIGS);
  if (only_connects && connects > MAX_CONFIGS)
    FUZZ_CHECK(result == 1 && messages.size() == 1 && messages[0].id == IDS_ERR_TOO_MANY_CONFIGS);
  if (only_connects && connects <= MAX_CONFIGS) FUZZ_CHECK(result == CMDLINE_CONTINUE && names == connects);
  FUZZ_CHECK(same_outside(before.data(), &o, sizeof(Options), regions));
  return 0;
}
