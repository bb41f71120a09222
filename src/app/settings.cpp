#include "app/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/options.h"
#include "app/setting_table.h"
#include "resource.h"

int setting_number(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    // Further digits are consumed but not added once value reaches 10^11, so it stays below 10^12:
    // far outside int, yet never near overflowing a long long.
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
  // size counts the terminator when there is one: "abc" stored with it gives 4. Stored without it,
  // size is 3, which becomes 4 if capacity is at least 4, else 0.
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
  // The n == 0 test keeps folder[n - 1] from reading before the buffer. With n = 6, capacity must
  // be at least 8, for the backslash and the terminator.
  if ((n == 0 || folder[n - 1] != '\\') && n + 1 < capacity) {
    folder[n] = '\\';
    folder[n + 1] = '\0';
  }
}

namespace {

// The settings last taken as they stand from the policy key, by name.
std::vector<std::string> g_policy_settings;

}  // namespace

int setting_from_policy(const char* name) {
  for (const std::string& s : g_policy_settings)
    if (s == name) return 1;
  return 0;
}

int load_setting(const SettingsPlatform& platform, const char* name, char* field,
                 const char* default_text, unsigned capacity) {
  g_policy_settings.erase(std::remove(g_policy_settings.begin(), g_policy_settings.end(), name),
                          g_policy_settings.end());
  char policy[PATH_CAPACITY];
  if (platform.query_policy != nullptr &&
      platform.query_policy(platform.context, name, policy, capacity < sizeof policy ? capacity : sizeof policy) ==
          QUERY_OK) {
    copy_text(field, capacity, policy);
    if (std::strchr(policy, '%') == nullptr) g_policy_settings.push_back(name);
  } else if (field[0] == '\0') {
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

  for (int i = 0; i < SETTING_COUNT; ++i) {
    const SettingDescriptor& row = SETTING_TABLE[i];
    char default_text[PATH_CAPACITY];
    const char* base = row.base == BASE_INSTALL ? install : row.base == BASE_WINDOWS ? windows_dir : "";
    std::snprintf(default_text, sizeof default_text, row.default_format, base);
    char* field = row.field(o);
    if (!load_setting(platform, row.registry_name, field, default_text, row.capacity)) return 0;
    if (row.number != nullptr) {
      int32_t& number = *row.number(o);
      number = setting_number(field);
      // Both bounds are themselves accepted. The number is already in its option when the check
      // fails.
      if (number < row.low || number > row.high) {
        show_message(row.range_message);
        return 0;
      }
    }
  }
  return 1;
}
