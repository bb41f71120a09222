/*
 * Turns the process's command line into overrides in g_options. The text after the program path is
 * cut into tokens, which are then read in pairs, a "--" name and its value: connect collects file
 * names, other names are looked up in SETTING_TABLE and their value is copied into the field.
 * Values are stored as they are read, so those ahead of a bad argument stay set when an exit code
 * is returned.
 */
#include "app/cmdline.h"

#include <cstring>

#include "app/messages.h"
#include "app/options.h"
#include "app/setting_table.h"
#include "resource.h"

namespace {

bool starts_with_dashes(const std::string& s) { return s.compare(0, 2, "--") == 0; }

// The list ends at its first null pointer, so g_options must have been zeroed before the first
// --connect.
int connect_count(const Options& o) {
  int n = 0;
  while (n < MAX_CONFIGS && o.connect[n] != nullptr) ++n;
  return n;
}

}  // namespace

const char* skip_program_path(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') ++p;
    if (*p == '"') ++p;
  } else {
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

std::vector<std::string> split_tokens(const char* p) {
  std::vector<std::string> tokens;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    std::string token;
    // A quote opens a quoted token only in first position: "a b"c gives a b, but a"b c" gives the
    // two tokens a"b and c". An empty pair of quotes gives an empty token.
    if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') token += *p++;
      if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != ' ') ++p;  // glued to the closing quote: dropped
      }
    } else {
      while (*p != '\0' && *p != ' ') token += *p++;
    }
    tokens.push_back(token);
  }
  return tokens;
}

int parse_command_line(const std::vector<std::string>& argv) {
  Options& o = g_options;
  size_t i = 1;
  while (i < argv.size()) {
    const std::string& arg = argv[i];
    if (!starts_with_dashes(arg)) {
      show_message(IDS_ERR_NO_LEADING_DASHES, arg.c_str());
      return 0;
    }
    const std::string name = arg.substr(2);
    // Parameters run up to the next argument that begins with "--"; only the
    // first is used, and a second one is looked at as an option next round.
    const std::string* parameter = nullptr;
    if (i + 1 < argv.size() && !starts_with_dashes(argv[i + 1])) parameter = &argv[i + 1];

    if (name == "help") {
      show_usage();
      return 0;
    }
    bool applied = false;
    if (name == "connect" && parameter != nullptr) {
      int n = connect_count(o);
      if (n >= MAX_CONFIGS) {
        show_message(IDS_ERR_TOO_MANY_CONFIGS, static_cast<int>(MAX_CONFIGS));
        return 1;
      }
      // Only the pointer is stored, so the string in argv must neither move nor change afterwards.
      o.connect[n] = parameter->c_str();
      applied = true;
    } else if (parameter != nullptr) {
      for (int k = 0; k < SETTING_COUNT; ++k) {
        const SettingDescriptor& option = SETTING_TABLE[k];
        // Rows without an option name are passed over first, as comparing a string with a null
        // pointer is undefined.
        if (option.option_name != nullptr && name == option.option_name) {
          copy_text(option.field(o), option.capacity, parameter->c_str());
          applied = true;
          break;
        }
      }
    }
    if (!applied) {
      show_message(IDS_ERR_BAD_OPTION, name.c_str());
      return 1;
    }
    // An applied option has used its value too: with the name at 1 and the value at 2, the next
    // name is at 3.
    i += 2;
  }
  return CMDLINE_CONTINUE;
}

int split_command_line(const char* text, const char* program_path) {
  // The tokens stay alive for the life of the process: connect refers to them.
  static std::vector<std::string> arguments;
  // Destroys the strings of an earlier call, to which connect may still point.
  arguments.clear();
  arguments.push_back(program_path);
  for (std::string& token : split_tokens(text)) arguments.push_back(std::move(token));
  // Parsing starts once the vector has its final size; growing it later could move short strings
  // and leave the pointers in connect dangling.
  return parse_command_line(arguments);
}

void show_usage() {
  static char text[USAGE_TEXT_CAPACITY];
  static char caption[MESSAGE_TEXT_CAPACITY];
  load_text(IDS_USAGE, text, sizeof text);
  load_text(IDS_USAGE_CAPTION, caption, sizeof caption);
  present_message(MESSAGE_USAGE, caption, text);
}
