#include "app/settings.h"

#include <cstdio>
#include <cstring>

#include "app/messages.h"
#include "app/options.h"
#include "resource.h"

namespace {

// Which base a default is formatted with.
enum DefaultBase { BASE_NONE, BASE_INSTALL, BASE_WINDOWS };

struct RangeCheck {
  int* number;
  int low, high;
  int message;
};

struct SettingRow {
  const char* name;
  char* (*field)(Options&);
  unsigned capacity;
  const char* default_format;
  DefaultBase base;
  int range;  // index into the range checks, or -1
};

#define QM_FIELD(member) [](Options& o) -> char* { return o.member; }

const SettingRow SETTINGS[] = {
    {"config_dir", QM_FIELD(config_dir), PATH_CAPACITY, "%sconfig", BASE_INSTALL, -1},
    {"config_ext", QM_FIELD(ext_string), EXT_CAPACITY, "ovpn", BASE_NONE, -1},
    {"exe_path", QM_FIELD(exe_path), PATH_CAPACITY, "%sbin\\openvpn.exe", BASE_INSTALL, -1},
    {"log_dir", QM_FIELD(log_dir), PATH_CAPACITY, "%slog", BASE_INSTALL, -1},
    {"log_append", QM_FIELD(append_string), FLAG_CAPACITY, "0", BASE_NONE, -1},
    {"priority", QM_FIELD(priority_string), PRIORITY_CAPACITY, "NORMAL_PRIORITY_CLASS", BASE_NONE, -1},
    {"log_viewer", QM_FIELD(log_viewer), PATH_CAPACITY, "%s\\notepad.exe", BASE_WINDOWS, -1},
    {"editor", QM_FIELD(editor), PATH_CAPACITY, "%s\\notepad.exe", BASE_WINDOWS, -1},
    {"allow_edit", QM_FIELD(allow_edit), FLAG_CAPACITY, "1", BASE_NONE, -1},
    {"allow_service", QM_FIELD(allow_service), FLAG_CAPACITY, "0", BASE_NONE, -1},
    {"allow_password", QM_FIELD(allow_password), FLAG_CAPACITY, "1", BASE_NONE, -1},
    {"allow_proxy", QM_FIELD(allow_proxy), FLAG_CAPACITY, "1", BASE_NONE, -1},
    {"service_only", QM_FIELD(service_only), FLAG_CAPACITY, "0", BASE_NONE, -1},
    {"show_balloon", QM_FIELD(show_balloon), FLAG_CAPACITY, "1", BASE_NONE, -1},
    {"silent_connection", QM_FIELD(silent_connection), FLAG_CAPACITY, "1", BASE_NONE, -1},
    {"show_script_window", QM_FIELD(show_script_window), FLAG_CAPACITY, "1", BASE_NONE, -1},
    {"disconnect_on_suspend", QM_FIELD(disconnect_on_suspend), FLAG_CAPACITY, "1", BASE_NONE, -1},
    {"passphrase_attempts", QM_FIELD(passphrase_attempts_text), FLAG_CAPACITY, "3", BASE_NONE, 0},
    {"connectscript_timeout", QM_FIELD(connectscript_timeout_text), TIMEOUT_TEXT_CAPACITY, "15", BASE_NONE, 1},
    {"disconnectscript_timeout", QM_FIELD(disconnectscript_timeout_text), TIMEOUT_TEXT_CAPACITY, "10", BASE_NONE, 2},
    {"preconnectscript_timeout", QM_FIELD(preconnectscript_timeout_text), TIMEOUT_TEXT_CAPACITY, "10", BASE_NONE, 3},
};

#undef QM_FIELD

}  // namespace

int setting_number(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < 100000000000LL) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  // Out-of-int values saturate; the range checks reject them either way.
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483647LL) return -2147483647;
  return static_cast<int>(value);
}

unsigned terminate_stored_text(char* buf, unsigned size, unsigned capacity) {
  if (capacity == 0) return 0;
  if (size > 0 && size <= capacity && buf[size - 1] == '\0') return size;
  // Stored without its terminator: it fits only if there is room for one.
  if (size >= capacity) {
    buf[0] = '\0';
    return 0;
  }
  buf[size] = '\0';
  return size + 1;
}

void install_folder_base(char* folder, unsigned capacity) {
  size_t n = std::strlen(folder);
  if ((n == 0 || folder[n - 1] != '\\') && n + 1 < capacity) {
    folder[n] = '\\';
    folder[n + 1] = '\0';
  }
}

int load_setting(const SettingsPlatform& platform, const char* name, char* field,
                 const char* default_text, unsigned capacity) {
  if (field[0] == '\0') {
    switch (platform.query_value(platform.context, name, field, capacity)) {
      case QUERY_OK:
        break;
      case QUERY_UNUSABLE:
        // The stored value is left as it is; the default serves this run.
        copy_text(field, capacity, default_text);
        break;
      case QUERY_NO_KEY:
        show_message(IDS_ERR_CREATE_SETTINGS_KEY);
        return 0;
      case QUERY_MISSING:
      default:
        switch (platform.store_value(platform.context, name, default_text)) {
          case STORE_OK:
            break;
          case STORE_NO_KEY:
            show_message(IDS_ERR_OPEN_SETTINGS_FOR_WRITING);
            return 0;
          default:
            show_message(IDS_ERR_STORE_DEFAULT, name);
            return 0;
        }
        copy_text(field, capacity, default_text);
        break;
    }
  }
  char expanded[PATH_CAPACITY];
  platform.expand(platform.context, field, expanded, sizeof expanded);
  copy_text(field, capacity, expanded);
  return 1;
}

int load_settings(const SettingsPlatform& platform) {
  Options& o = g_options;
  char windows_dir[PATH_CAPACITY];
  if (!platform.windows_directory(platform.context, windows_dir, sizeof windows_dir)) {
    show_message(IDS_ERR_WINDOWS_DIRECTORY);
    return 0;
  }
  // One more byte than a path, so that the appended backslash always fits.
  char install[PATH_CAPACITY + 1];
  switch (platform.read_install_folder(platform.context, install, PATH_CAPACITY)) {
    case INSTALL_FOLDER_OK:
      break;
    case INSTALL_FOLDER_NO_KEY:
      show_message(IDS_ERR_OPEN_OPENVPN_KEY);
      return 0;
    default:
      show_message(IDS_ERR_READ_INSTALL_FOLDER);
      return 0;
  }
  install_folder_base(install, sizeof install);

  const RangeCheck ranges[] = {
      {&o.passphrase_attempts, 1, 9, IDS_ERR_PASSPHRASE_ATTEMPTS},
      {&o.connectscript_timeout, 0, 99, IDS_ERR_CONNECTSCRIPT_TIMEOUT},
      {&o.disconnectscript_timeout, 1, 99, IDS_ERR_DISCONNECTSCRIPT_TIMEOUT},
      {&o.preconnectscript_timeout, 1, 99, IDS_ERR_PRECONNECTSCRIPT_TIMEOUT},
  };

  for (const SettingRow& row : SETTINGS) {
    char default_text[PATH_CAPACITY];
    const char* base = row.base == BASE_INSTALL ? install : row.base == BASE_WINDOWS ? windows_dir : "";
    std::snprintf(default_text, sizeof default_text, row.default_format, base);
    char* field = row.field(o);
    if (!load_setting(platform, row.name, field, default_text, row.capacity)) return 0;
    if (row.range >= 0) {
      const RangeCheck& check = ranges[row.range];
      *check.number = setting_number(field);
      if (*check.number < check.low || *check.number > check.high) {
        show_message(check.message);
        return 0;
      }
    }
  }
  return 1;
}
