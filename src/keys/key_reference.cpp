#include "keys/key_reference.h"

#include <cstdio>
#include <cstring>

#include "app/messages.h"
#include "app/options.h"
#include "resource.h"

namespace {

enum ParseState { BEFORE_NAME, QUOTED, UNQUOTED };

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// dir, a backslash unless dir already ends with one, and name. Returns the
// length of the whole, which may exceed what was copied into dest.
size_t join_folder(char* dest, int size, const char* dir, const char* name) {
  size_t n = std::strlen(dir);
  const char* separator = n > 0 && dir[n - 1] == '\\' ? "" : "\\";
  int length = std::snprintf(dest, static_cast<size_t>(size), "%s%s%s", dir, separator, name);
  return length < 0 ? 0 : static_cast<size_t>(length);
}

bool is_absolute(const char* name) { return name[0] == '\\' || name[0] == '/' || (name[0] != '\0' && name[1] == ':'); }

// The option a configuration line (or a piece of a long one) begins with:
// the keyword at the first column, in lower case, followed by a blank or tab.
bool begins_option(const char* line, const char* keyword) {
  size_t n = std::strlen(keyword);
  return std::strncmp(line, keyword, n) == 0 && is_blank(line[n]);
}

// The two options that name a key, and the message for a second one of
// the same kind.
struct KeyOption {
  const char* keyword;
  int kind;
  int repeated_message;
};
const KeyOption KEY_OPTIONS[] = {
    {"key", KEY_KIND_PEM, IDS_ERR_MULTIPLE_KEY},
    {"pkcs12", KEY_KIND_PKCS12, IDS_ERR_MULTIPLE_PKCS12},
};

}  // namespace

int parse_option_filename(int index, char* dest, int size, const char* text) {
  if (size <= 1) {
    show_message(IDS_ERR_KEY_NAME_TOO_LONG);
    return 0;
  }
  char name[PATH_CAPACITY];
  const int limit = size - 1 < static_cast<int>(sizeof name) - 1 ? size - 1 : static_cast<int>(sizeof name) - 1;
  int written = 0;
  bool after_backslash = false;
  ParseState state = BEFORE_NAME;
  for (const char* p = text; *p != '\0'; ++p) {
    const char ch = *p;
    const bool line_end = ch == '\n' || ch == '\r';
    if (state == BEFORE_NAME && is_blank(ch)) continue;
    if (state == BEFORE_NAME && ch == '"') {
      state = QUOTED;
      continue;
    }
    if (line_end || (state == QUOTED && ch == '"') ||
        (state != QUOTED && (ch == ';' || ch == '#' || ch == '"' || is_blank(ch))))
      break;
    if (state == BEFORE_NAME) state = UNQUOTED;
    if (ch == '\\' && after_backslash) {
      // The second backslash of a pair stands for nothing.
      after_backslash = false;
    } else {
      name[written++] = ch;
      after_backslash = ch == '\\';
      if (written >= limit) {
        show_message(IDS_ERR_KEY_NAME_TOO_LONG);
        return 0;
      }
    }
  }
  name[written] = '\0';

  if (is_absolute(name)) {
    copy_text(dest, static_cast<unsigned>(size), name);
    return 1;
  }
  // A relative name joined to the folder must fit whole: a path cut short
  // would name another file.
  if (join_folder(dest, size, g_options.connections[index].config_dir, name) > static_cast<size_t>(size - 1)) {
    dest[0] = '\0';
    show_message(IDS_ERR_KEY_NAME_TOO_LONG);
    return 0;
  }
  return 1;
}

int find_key_reference(int index, char* dest, int size, int* kind) {
  const Connection& c = g_options.connections[index];
  char path[PATH_CAPACITY];
  join_folder(path, sizeof path, c.config_dir, c.config_file);
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    show_message(IDS_ERR_OPEN_CONFIG, path);
    return 0;
  }
  int seen = 0;  // the kind of the option found so far
  int result = 1;
  char line[CONFIG_LINE_PIECE + 1];
  while (result == 1 && std::fgets(line, sizeof line, file) != nullptr) {
    for (const KeyOption& option : KEY_OPTIONS) {
      if (!begins_option(line, option.keyword)) continue;
      if (seen != 0) {
        show_message(seen == option.kind ? option.repeated_message : IDS_ERR_KEY_AND_PKCS12);
        result = 0;
      } else {
        *kind = seen = option.kind;
        result = parse_option_filename(index, dest, size, line + std::strlen(option.keyword) + 1);
      }
      break;
    }
  }
  std::fclose(file);
  if (result == 1 && seen == 0) {
    show_message(IDS_ERR_NO_KEY_OPTION);
    result = 0;
  }
  return result;
}
