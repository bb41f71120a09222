// The options of the Win32 layer's tests: every menu item allowed (the
// service's as the test says), and a table of `entries` configurations.
#pragma once

#include <windows.h>

#include <string>

#include "app/options.h"

inline void arrange_table(int entries, const char* allow_service = "1") {
  reset_options(g_options);
  g_options.instance = GetModuleHandleA(nullptr);
  copy_text(g_options.allow_edit, FLAG_CAPACITY, "1");
  copy_text(g_options.allow_password, FLAG_CAPACITY, "1");
  copy_text(g_options.allow_proxy, FLAG_CAPACITY, "1");
  copy_text(g_options.allow_service, FLAG_CAPACITY, allow_service);
  copy_text(g_options.service_only, FLAG_CAPACITY, "0");
  g_options.num_configs = entries;
  for (int i = 0; i < entries; ++i)
    copy_text(g_options.connections[i].config_name, PATH_CAPACITY, ("connection " + std::to_string(i)).c_str());
}
