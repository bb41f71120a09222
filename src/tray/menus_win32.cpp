/*
 * Turns the layout that build_menu_layout derives from g_options into Win32 popup menus, and keeps
 * their check marks and greyed items in step with connection and service states. create_menus
 * makes the empty menus and has build_menus fill them and set the first marks; later changes go
 * through the two state setters. The menu handles are shared here without a lock.
 */
#include <windows.h>

#include "app/messages.h"
#include "app/options.h"
#include "tray/menu_layout.h"
#include "tray/menus_win32.h"

namespace {

HMENU g_main_menu;
HMENU g_connection_menus[MAX_CONFIGS];
HMENU g_service_menu;
// Copied from the layout by build_menus before any marks are set, since set_menu_state picks its
// target menu by it.
bool g_single_entry;

void append_items(HMENU menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    char text[MESSAGE_TEXT_CAPACITY] = "";
    switch (item.kind) {
      case MENU_ITEM_SEPARATOR:
        AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
        break;
      case MENU_ITEM_COMMAND:
        load_message_text(item.text_id, text, sizeof text);
        AppendMenuA(menu, MF_STRING, static_cast<UINT_PTR>(item.command), text);
        break;
      case MENU_ITEM_ENTRY:
        // With MF_POPUP the id argument is the submenu's handle, and the main menu then owns that
        // submenu.
        AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(g_connection_menus[item.entry]),
                    g_options.connections[item.entry].config_name);
        break;
      case MENU_ITEM_SERVICE:
        load_message_text(item.text_id, text, sizeof text);
        AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(g_service_menu), text);
        break;
    }
  }
}

UINT enabled(bool on) { return MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED); }

}  // namespace

void set_menu_state(int index, int state) {
  EntryMarks marks = entry_marks(state);
  // A state that arrives after the main menu was destroyed is dropped here, before any submenu
  // handle is used.
  if (!marks.valid || g_main_menu == nullptr) return;
  HMENU menu = g_main_menu;
  int offset = 0;
  if (!g_single_entry) {
    if (index < 0 || index >= MAX_CONFIGS || g_connection_menus[index] == nullptr) return;
    // The popup item has no command id of its own, so MF_BYCOMMAND finds it by its submenu handle.
    CheckMenuItem(g_main_menu, static_cast<UINT>(reinterpret_cast<UINT_PTR>(g_connection_menus[index])),
                  MF_BYCOMMAND | (marks.checked ? MF_CHECKED : MF_UNCHECKED));
    menu = g_connection_menus[index];
    // Command ids are spread by entry: index 2 uses IDM_CONNECT + 2. With a single entry the
    // offset stays 0 and index is ignored.
    offset = index;
  }
  EnableMenuItem(menu, IDM_CONNECT + offset, enabled(marks.connect_enabled));
  EnableMenuItem(menu, IDM_DISCONNECT + offset, enabled(marks.disconnect_enabled));
  EnableMenuItem(menu, IDM_STATUS + offset, enabled(marks.status_enabled));
}

void set_service_menu_state() {
  if (!service_items_exist(g_options)) return;
  HMENU menu = service_items_in_main_menu(g_options) ? g_main_menu : g_service_menu;
  if (menu == nullptr) return;
  ServiceMarks marks = service_marks(g_options.service_running);
  EnableMenuItem(menu, IDM_SERVICE_START, enabled(marks.start_enabled));
  EnableMenuItem(menu, IDM_SERVICE_STOP, enabled(marks.stop_enabled));
  EnableMenuItem(menu, IDM_SERVICE_RESTART, enabled(marks.restart_enabled));
}

void create_menus() {
  g_main_menu = CreatePopupMenu();
  // Needs num_configs to be at most MAX_CONFIGS; slots past it stay null, which set_menu_state
  // rejects.
  for (int i = 0; i < g_options.num_configs; ++i) g_connection_menus[i] = CreatePopupMenu();
  g_service_menu = CreatePopupMenu();
  build_menus();
}

void build_menus() {
  MenuLayout layout = build_menu_layout(g_options);
  g_single_entry = layout.single_entry;
  if (layout.single_entry) {
    append_items(g_main_menu, layout.main_items);
    set_menu_state(0, DISCONNECTED);
  } else {
    // The submenus are filled before the main menu refers to them.
    for (size_t i = 0; i < layout.entry_items.size(); ++i) append_items(g_connection_menus[i], layout.entry_items[i]);
    append_items(g_main_menu, layout.main_items);
    for (size_t i = 0; i < layout.entry_items.size(); ++i) set_menu_state(static_cast<int>(i), DISCONNECTED);
  }
  // Filling this after it was attached works because the main menu holds the handle, not a copy.
  append_items(g_service_menu, layout.service_items);
  set_service_menu_state();
}

void destroy_menus() {
  // Destroying the main menu destroys the submenus attached to it; those
  // that were never attached (one-entry layout) are destroyed here.
  if (g_main_menu != nullptr) DestroyMenu(g_main_menu);
  g_main_menu = nullptr;
  for (HMENU& menu : g_connection_menus) {
    // Submenus that went with the main menu leave dead handles here; IsMenu filters them out.
    if (menu != nullptr && IsMenu(menu)) DestroyMenu(menu);
    menu = nullptr;
  }
  if (g_service_menu != nullptr && IsMenu(g_service_menu)) DestroyMenu(g_service_menu);
  g_service_menu = nullptr;
}

// Attached submenus die too, but their handles stay stored until destroy_menus clears them.
void destroy_main_menu() {
  if (g_main_menu != nullptr) DestroyMenu(g_main_menu);
  g_main_menu = nullptr;
}

HMENU main_menu_for_tests() { return g_main_menu; }

void track_main_menu(HWND owner) {
  HMENU menu = g_main_menu;
  if (menu == nullptr) return;
  POINT cursor;
  GetCursorPos(&cursor);
  // Without the owner in the foreground, the menu would not close on a click outside it.
  SetForegroundWindow(owner);
  TrackPopupMenu(menu, TPM_RIGHTALIGN, cursor.x, cursor.y, 0, owner, nullptr);
}
