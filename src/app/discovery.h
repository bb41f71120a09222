// Configuration discovery: fills the connection table from the configuration
// folder and its immediate sub-folders.
#pragma once

#include <vector>

#include "app/options.h"

struct DirEntry {
  char name[PATH_CAPACITY];
  int is_directory;
  // 1 when the name (listed in UTF-16) has no exact form in the program's
  // code page: name then holds a stand-in, for messages only.
  int name_lost;
};

// Lists the entries that a search with pattern ("folder\\*") returns, in the
// order the file system gives them. Returns 0 when the search cannot start.
typedef int (*ListDirectoryFn)(void* context, const char* pattern, std::vector<DirEntry>* entries);

struct DiscoveryPlatform {
  void* context;
  ListDirectoryFn list_directory;
};

enum { ENTRY_OTHER = 0, ENTRY_CONFIG_FILE = 1, ENTRY_FOLDER = 2 };

// 2 for a folder, 1 for a configuration file with the extension, 0 otherwise.
// A folder or configuration whose name was lost is left out, after a
// message: its path would name another file, and a name that turned into
// one with a quote would add options to OpenVPN's command line.
int classify_dir_entry(const DirEntry& entry, const char* extension);

// 1 when a table entry in use has this config_file, ignoring case.
int config_name_exists(const char* file_name);

// Fills entry index from a file name and its folder; 0 after message 1202.
int add_connection_entry(int index, const char* file_name, const char* folder);

// Rebuilds the table; always 1.
int discover_configs(const DiscoveryPlatform& platform);

// The platform's directory search, defined by the Win32 layer.
int discover_configs_win32();

// Compares ASCII text ignoring letter case, as _stricmp does.
int compare_no_case(const char* a, const char* b);
