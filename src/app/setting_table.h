// Every setting once: its registry value, its command-line option, the
// field it fills, its default and, for the numeric ones, its range.
#pragma once

#include "app/options.h"

// Which folder a default is formatted with.
enum DefaultBase { BASE_NONE, BASE_INSTALL, BASE_WINDOWS };

struct SettingDescriptor {
  const char* registry_name;
  const char* option_name;  // nullptr: no command-line option
  char* (*field)(Options&);
  unsigned capacity;         // of the field; an option keeps capacity - 1 characters
  const char* default_format;
  DefaultBase base;
  // For a number read from the text: where it goes, its range and the
  // message when it is outside; number is nullptr for the others.
  int32_t* (*number)(Options&);
  int low, high;
  int range_message;
};

// In the order the settings are loaded.
extern const SettingDescriptor SETTING_TABLE[];
extern const int SETTING_COUNT;
