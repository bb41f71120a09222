// The file name of a configuration's "key" or "pkcs12" line, over any text
// and any size of the field it goes into.
//
// Input: the first byte chooses the field's size (1 to 260 characters),
// the rest is the text after the option's keyword, as a line is read (no
// NUL byte, at most one piece of 255 characters).
//
// Must hold: nothing is written past the field; a name taken is terminated
// within it, holds no double quote, and is absolute (a drive, a share or
// a drive's root, or the configuration's folder before it); a refusal shows exactly one
// message, and a name taken shows none.
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "fuzz_support.h"
#include "keys/key_reference.h"
#include "message_recorder.h"

namespace {

const char CONFIG_DIR[] = "C:\\Program Files\\OpenVPN\\config\\home";
const char GUARD = '\x7f';

bool absolute(const char* path) {
  if (path[0] != '\0' && path[1] == ':') return true;
  // A share, or the root of the current drive.
  if (path[0] == '\\' || path[0] == '/') return true;
  return std::strncmp(path, CONFIG_DIR, std::strlen(CONFIG_DIR)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  reset_options(g_options);
  clear_recorded_messages();
  g_options.num_configs = 1;
  copy_text(g_options.connections[0].config_dir, PATH_CAPACITY, CONFIG_DIR);

  const int capacity = 1 + data[0] % PATH_CAPACITY;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, CONFIG_LINE_PIECE).c_str();

  std::vector<char> dest(static_cast<size_t>(capacity) + 32, GUARD);
  const int taken = parse_option_filename(0, dest.data(), capacity, text.c_str());
  FUZZ_CHECK(taken == 0 || taken == 1);
  for (size_t i = static_cast<size_t>(capacity); i < dest.size(); ++i) FUZZ_CHECK(dest[i] == GUARD);
  if (taken == 1) {
    FUZZ_CHECK(terminated_within(dest.data(), static_cast<size_t>(capacity)));
    FUZZ_CHECK(std::strchr(dest.data(), '"') == nullptr);
    FUZZ_CHECK(absolute(dest.data()));
    FUZZ_CHECK(recorded_messages().empty());
  } else {
    FUZZ_CHECK(recorded_messages().size() == 1);
  }
  return 0;
}
