#include "app/discovery.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/messages.h"
#include "resource.h"

namespace {

int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Paths and patterns live in 260-character buffers. A path cut to fit would
// name another file or folder (a log shared by two configurations, a search
// pattern without its \*), so one that does not fit is refused: 1 when the
// whole path fits.
int format_path(char* out, const char* format, const char* a, const char* b = "") {
  int n = std::snprintf(out, PATH_CAPACITY, format, a, b);
  return n >= 0 && n < PATH_CAPACITY;
}

// The search pattern of a folder; 0 after a message when the folder's path
// is too long to be searched.
int folder_pattern(char* pattern, const char* folder) {
  if (format_path(pattern, "%s\\*", folder)) return 1;
  show_message(IDS_ERR_FOLDER_PATH_TOO_LONG, folder);
  return 0;
}

bool is_dot_folder(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The kind of an entry, ENTRY_OTHER after message 2003 for a folder or
// configuration whose name has no exact form in the code page.
int usable_kind(const DirEntry& entry, const char* extension) {
  int kind = classify_dir_entry(entry, extension);
  if (kind == ENTRY_OTHER || !entry.name_lost) return kind;
  show_message(IDS_ERR_CONFIG_NAME_LOST, entry.name);
  return ENTRY_OTHER;
}

}  // namespace

int compare_no_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int d = lower(static_cast<unsigned char>(*a)) - lower(static_cast<unsigned char>(*b));
    if (d != 0 || *a == '\0') return d;
  }
}

int classify_dir_entry(const DirEntry& entry, const char* extension) {
  if (entry.is_directory) return ENTRY_FOLDER;
  if (extension[0] == '\0') return ENTRY_CONFIG_FILE;
  long p = static_cast<long>(std::strlen(entry.name)) - static_cast<long>(std::strlen(extension)) - 1;
  if (p >= 1 && entry.name[p] == '.' && compare_no_case(entry.name + p + 1, extension) == 0) return ENTRY_CONFIG_FILE;
  return ENTRY_OTHER;
}

int config_name_exists(const char* file_name) {
  for (int i = 0; i < g_options.num_configs; ++i)
    if (compare_no_case(g_options.connections[i].config_file, file_name) == 0) return 1;
  return 0;
}

namespace {

// 1 when an entry before index logs to this path (file names ignore case).
// Every log path of a run begins with log_dir and a backslash: only the
// names after it are compared.
bool log_path_taken(int index, const char* log_path) {
  const size_t folder = std::strlen(g_options.log_dir) + 1;
  for (int i = 0; i < index; ++i)
    if (compare_no_case(g_options.connections[i].log_path + folder, log_path + folder) == 0) return true;
  return false;
}

}  // namespace

int add_connection_entry(int index, const char* file_name, const char* folder) {
  Options& o = g_options;
  Connection& c = o.connections[index];
  copy_text(c.config_file, PATH_CAPACITY, file_name);
  copy_text(c.config_dir, PATH_CAPACITY, folder);

  // The display name: the file name without "." and the extension.
  size_t cut = std::strlen(o.ext_string) + 1;
  size_t length = std::strlen(c.config_file);
  copy_text(c.config_name, PATH_CAPACITY, c.config_file);
  c.config_name[length > cut ? length - cut : 0] = '\0';

  // The log file: the name up to its last dot, then ".log".
  char log_name[PATH_CAPACITY + 8];
  copy_text(log_name, sizeof log_name, c.config_file);
  char* dot = std::strrchr(log_name, '.');
  if (dot != nullptr) *dot = '\0';
  // The whole log path must fit: cut, two long names would share one file.
  std::strcat(log_name, ".log");
  // Nor may it be another entry's: with an empty extension, a.txt and a.ini
  // would both log to a.log.
  if (!format_path(c.log_path, "%s\\%s", o.log_dir, log_name) || log_path_taken(index, c.log_path)) {
    c.log_path[0] = '\0';
    show_message(IDS_ERR_LOG_FILE_NAME, c.config_file);
    return 0;
  }

  for (int n = 0; n < MAX_CONFIGS && o.connect[n] != nullptr && o.connect[n][0] != '\0'; ++n) {
    if (compare_no_case(c.config_file, o.connect[n]) == 0) {
      c.auto_connect = 1;
      break;
    }
  }
  return 1;
}

int discover_configs(const DiscoveryPlatform& platform) {
  Options& o = g_options;
  o.num_configs = 0;
  std::vector<std::string> sub_folders;

  char pattern[PATH_CAPACITY];
  if (!folder_pattern(pattern, o.config_dir)) return 1;
  std::vector<DirEntry> entries;
  if (!platform.list_directory(platform.context, pattern, &entries)) return 1;

  for (const DirEntry& entry : entries) {
    if (o.num_configs >= MAX_CONFIGS) {
      show_message(IDS_ERR_TOO_MANY_CONFIGS, static_cast<int>(MAX_CONFIGS));
      break;
    }
    int kind = usable_kind(entry, o.ext_string);
    if (kind == ENTRY_CONFIG_FILE) {
      // An entry without a log file of its own is left out (its message
      // has been shown).
      if (add_connection_entry(o.num_configs, entry.name, o.config_dir)) ++o.num_configs;
    } else if (kind == ENTRY_FOLDER && !is_dot_folder(entry.name) && sub_folders.size() < MAX_CONFIGS) {
      // Remembered only when its search pattern fits as well.
      char path[PATH_CAPACITY];
      if (!format_path(path, "%s\\%s", o.config_dir, entry.name) || !format_path(pattern, "%s\\*", path)) {
        show_message(IDS_ERR_FOLDER_PATH_TOO_LONG, path);
        continue;
      }
      sub_folders.push_back(path);
    }
  }

  for (const std::string& folder : sub_folders) {
    format_path(pattern, "%s\\*", folder.c_str());
    entries.clear();
    if (!platform.list_directory(platform.context, pattern, &entries)) continue;
    for (const DirEntry& entry : entries) {
      if (o.num_configs >= MAX_CONFIGS) {
        show_message(IDS_ERR_TOO_MANY_CONFIGS, static_cast<int>(MAX_CONFIGS));
        return 1;
      }
      if (usable_kind(entry, o.ext_string) != ENTRY_CONFIG_FILE) continue;
      if (config_name_exists(entry.name)) {
        show_message(IDS_ERR_DUPLICATE_CONFIG, entry.name);
        continue;
      }
      if (add_connection_entry(o.num_configs, entry.name, folder.c_str())) ++o.num_configs;
    }
  }
  return 1;
}
