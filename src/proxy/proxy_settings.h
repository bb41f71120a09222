// The proxy settings: how OpenVPN reaches the outside. Their values under the
// program's key, the checks of the Proxy Settings dialog and what its OK
// stores, as plain logic; the dialog and the registry calls are in
// proxy_settings_win32.cpp.
#pragma once

#include <cstdint>

#include "app/options.h"

// The proxy part of Options as one value. A launch on another thread takes
// a copy of it as a whole, never a half-saved mix of old and new fields.
struct ProxySettings {
  int32_t source;     // ProxySource, or 3 (stored "3": no options, no button)
  int32_t type;       // ProxyType, used with PROXY_SOURCE_MANUAL only
  int32_t http_auth;  // 1: ask for a user name and password at each launch
  char http_address[PROXY_ADDRESS_CAPACITY];
  char http_port[PROXY_PORT_CAPACITY];
  char socks_address[PROXY_ADDRESS_CAPACITY];
  char socks_port[PROXY_PORT_CAPACITY];
};

ProxySettings proxy_settings_of(const Options& options);
void set_proxy_settings(Options& options, const ProxySettings& settings);

// The stored one-character codes: "1", "2" or "3" for the source, "1" for
// SOCKS and for authentication; any other text means 0.
int32_t stored_proxy_source(const char* text);
int32_t stored_proxy_flag(const char* text);

// Reading the stored values at start-up. read copies a string value into
// buffer when it exists and fits capacity (terminator included) and returns
// its stored size; 0 otherwise, leaving buffer alone.
struct ProxyReadPlatform {
  void* context;
  int (*read)(void* context, const char* name, char* buffer, unsigned capacity);
};

// Reads the seven values into settings in their order: the texts straight
// into their fields (one that is missing or too long keeps the field), the
// three codes through two-byte buffers that hold "0" before the read. With
// no reader (the key cannot be opened) settings keep their defaults.
void read_proxy_values(const ProxyReadPlatform* reader, ProxySettings& settings);

// The credentials file of one connection: its folder followed by
// "openvpn_authfile_N.txt", N the table index, so that two launches that ask
// for credentials at the same time never share a file. base is
// proxy_authfile (the folder followed by "openvpn_authfile.txt").
void proxy_authfile_for(const char* base, int index, char* path, unsigned capacity);

// Whether the credentials files of every connection fit a proxy_authfile
// buffer below this folder (a path ending in a backslash).
bool proxy_temp_folder_fits(const char* folder);

// proxy_authfile for a folder that fits.
void proxy_authfile_base(const char* folder, char* path, unsigned capacity);

// What the Proxy Settings dialog shows when OK is pressed.
enum { PROXY_ENTRY_CAPACITY = 100 };  // texts are read with up to 99 characters

struct ProxyEntries {
  bool source_config;  // 210 checked
  bool source_ie;      // 211
  bool source_manual;  // 212
  bool type_http;      // 213 (else SOCKS, 219)
  bool http_auth;      // 218, as shown, also when greyed
  char http_address[PROXY_ENTRY_CAPACITY];
  char http_port[PROXY_ENTRY_CAPACITY];
  char socks_address[PROXY_ENTRY_CAPACITY];
  char socks_port[PROXY_ENTRY_CAPACITY];
};

// 0 when the entries may be saved, else the number of the first failing
// check's message (1601 to 1606). Only the manual proxy of the chosen type
// is checked.
int check_proxy_entries(const ProxyEntries& entries);

// The settings that OK makes of the entries and the current settings, with
// the source code to store ("0" when no source button is checked: the
// running program keeps its source then).
ProxySettings proxy_settings_from_entries(const ProxyEntries& entries, const ProxySettings& current,
                                          char source_text[FLAG_CAPACITY]);

// Writing the values under the program's key. The Win32 layer fills this
// with registry calls, tests with a stand-in.
struct ProxyStorePlatform {
  void* context;
  const char* key_path;  // named by message 1607
  // Creates or opens the key for writing; 0 when it cannot.
  int (*create_key)(void* context);
  // Writes one REG_SZ value; 0 after its own message (1812).
  int (*write_value)(void* context, const char* name, const char* text);
  void (*close_key)(void* context);
};

// Creates the key (1607 when it cannot be created: nothing is stored) and
// writes the seven values in their order, each one whatever became of the
// one before. 1 when the key could be created.
int write_proxy_values(const ProxyStorePlatform& store, const ProxySettings& settings, const char* source_text);

// The controls that a click on a button of the dialog enables or greys.
enum ProxyControls {
  PROXY_TYPE_BUTTONS = 1 << 0,  // 213 and 219
  PROXY_HTTP_FIELDS = 1 << 1,   // 214 and 215
  PROXY_HTTP_AUTH = 1 << 2,     // 218
  PROXY_SOCKS_FIELDS = 1 << 3,  // 220 and 221
};

struct ProxyEnabling {
  int changed;  // the controls the click touches
  int enabled;  // of those, the ones that end up enabled
};

// clicked: the button's id (210, 211, 212, 213 or 219); http_checked: 213 is
// checked. Other ids change nothing.
ProxyEnabling proxy_enabling_after_click(int clicked, bool http_checked);
