// Settings: text values under the program's registry key, created with their
// defaults on first load; a value given on the command line is not looked up.
// A value in the administrators' policy key wins over both.
#pragma once

// What the settings loader needs from the platform. The Win32 layer fills it
// with registry calls; tests fill it with an in-memory stand-in.
enum InstallFolderResult {
  INSTALL_FOLDER_OK = 0,
  INSTALL_FOLDER_NO_KEY = 1,    // OpenVPN's key cannot be opened
  INSTALL_FOLDER_NO_VALUE = 2,  // its default value is missing, not text or too long
};

enum QueryResult {
  QUERY_OK = 0,         // the value is text and fits: the field holds it
  QUERY_MISSING = 1,    // no such value
  QUERY_UNUSABLE = 2,   // the value exists but is not text or does not fit
  QUERY_NO_KEY = 3,     // the program's key can be neither opened nor created
};

enum SettingStoreResult {
  STORE_OK = 0,
  STORE_NO_KEY = 1,     // the program's key cannot be opened for writing
  STORE_FAILED = 2,     // the value cannot be written
};

struct SettingsPlatform {
  void* context;
  // The Windows directory, without a trailing backslash. 1 on success.
  int (*windows_directory)(void* context, char* buf, unsigned capacity);
  int (*read_install_folder)(void* context, char* buf, unsigned capacity);
  int (*query_value)(void* context, const char* name, char* buf, unsigned capacity);
  int (*store_value)(void* context, const char* name, const char* text);
  // Expands %VAR% references of text into buf, cut to capacity.
  void (*expand)(void* context, const char* text, char* buf, unsigned capacity);
  // The value of the administrators' policy key (HKLM), read only: QUERY_OK
  // when it holds one that fits, anything else when it holds none. Null
  // when there is no policy.
  int (*query_policy)(void* context, const char* name, char* buf, unsigned capacity);
};

// What a stored text value's bytes make of a buffer: the registry handed
// over size bytes into buf (capacity bytes), with or without a terminator.
// Returns the stored length with the terminator, buf terminated; or 0 when
// the text does not fit, buf emptied.
unsigned terminate_stored_text(char* buf, unsigned size, unsigned capacity);

// Loads every setting into g_options; 1 on success, 0 after a message.
int load_settings(const SettingsPlatform& platform);

// Fills one field (see load_settings): from the policy key when it holds the
// value, else as the command line gave it, else from the program's key;
// then expanded. 1 on success, 0 after a message.
int load_setting(const SettingsPlatform& platform, const char* name, char* field,
                 const char* default_text, unsigned capacity);

// 1 when the last load took the setting from the policy key and its text
// names no environment variable: the administrators' own choice as it
// stands, which no user's environment changed.
int setting_from_policy(const char* name);

// The number of a numeric setting, read the atoi way: leading blanks, an
// optional sign, digits up to the first other character; 0 without digits.
int setting_number(const char* text);

// The install folder with a backslash appended when it is empty or does not
// end in one (cut to capacity).
void install_folder_base(char* folder, unsigned capacity);

// The platform's registry-backed loader, defined by the Win32 layer.
int load_settings_win32();
