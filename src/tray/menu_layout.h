// The popup menus as plain data: which items exist for the table and the
// settings, and the marks each connection or service state gives them.
#pragma once

#include <vector>

#include "app/options.h"

// Menu command ids; per-entry commands are a base plus the table index.
enum {
  IDM_CONNECT = 300,
  IDM_DISCONNECT = 400,
  IDM_STATUS = 500,
  IDM_VIEWLOG = 600,
  IDM_EDITCONFIG = 700,
  IDM_PASSPHRASE = 800,
  IDM_PROXY = 221,
  IDM_ABOUT = 222,
  IDM_EXIT = 223,
  IDM_SERVICE_START = 901,
  IDM_SERVICE_STOP = 902,
  IDM_SERVICE_RESTART = 903,
};

enum MenuItemKind {
  MENU_ITEM_COMMAND,    // a text from the string table and a command id
  MENU_ITEM_SEPARATOR,
  MENU_ITEM_ENTRY,      // opens entry `entry`'s submenu, text its config_name
  MENU_ITEM_SERVICE,    // opens the service submenu (string text_id)
};

struct MenuItem {
  MenuItemKind kind;
  int text_id;
  int command;
  int entry;
};

struct MenuLayout {
  std::vector<MenuItem> main_items;
  // One list per table entry; filled only in the several-entries layout.
  std::vector<std::vector<MenuItem>> entry_items;
  std::vector<MenuItem> service_items;
  // With exactly one entry its commands sit in the main menu and carry no
  // index.
  bool single_entry;
};

MenuLayout build_menu_layout(const Options& options);

// Marks of one entry's Connect, Disconnect and Show Status items and of its
// submenu's check mark.
struct EntryMarks {
  bool connect_enabled;
  bool disconnect_enabled;
  bool status_enabled;
  bool checked;
  bool valid;  // false for states callers never pass
};
EntryMarks entry_marks(int state);

struct ServiceMarks {
  bool start_enabled;
  bool stop_enabled;
  bool restart_enabled;
};
ServiceMarks service_marks(int service_running);

// Whether the service marks are kept at all, and whether the service items
// sit in the main menu (else in the service submenu).
bool service_items_exist(const Options& options);
bool service_items_in_main_menu(const Options& options);
