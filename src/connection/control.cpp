/*
 * Checks the --connect names and counts connections by state, both by scanning g_options.
 */
#include "connection/control.h"

#include "app/discovery.h"
#include "app/messages.h"
#include "app/options.h"
#include "resource.h"

int check_autostart_names() {
  // The list ends at the first nullptr or when full; an empty one passes.
  for (int n = 0; n < MAX_CONFIGS && g_options.connect[n] != nullptr; ++n) {
    if (!config_name_exists(g_options.connect[n])) {
      show_message(IDS_ERR_AUTOSTART_NOT_FOUND, g_options.connect[n]);
      return 0;
    }
  }
  return 1;
}

int count_connections(int state) {
  int n = 0;
  for (int i = 0; i < g_options.num_configs; ++i)
    if (g_options.connections[i].state == state) ++n;
  return n;
}
