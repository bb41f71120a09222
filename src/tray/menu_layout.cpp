/*
 * Turns the options into ordered lists of menu items, and a connection or service state into the
 * marks of its commands, without calling Windows. No state is kept between calls: each result
 * depends on the arguments alone. The menu code first appends the lists in the order given here,
 * then applies the marks by command id. The ids therefore have to agree with the ranges that the
 * main window's command handler decodes.
 */
#include "tray/menu_layout.h"

#include "resource.h"

namespace {

// Looks at the first character only. A flag that starts with neither '0' nor '1' fails both tests,
// so "is '1'" and "is not '0'" are different conditions.
bool is(const char* flag, char value) { return flag[0] == value; }

MenuItem command(int text_id, int id) { return MenuItem{MENU_ITEM_COMMAND, text_id, id, -1}; }
MenuItem separator() { return MenuItem{MENU_ITEM_SEPARATOR, 0, 0, -1}; }

}  // namespace

bool service_items_exist(const Options& o) { return !(is(o.allow_service, '0') && is(o.service_only, '0')); }

bool service_items_in_main_menu(const Options& o) { return is(o.service_only, '1'); }

// Items appear on screen in the order they are pushed. In the several-entries layout a command id
// is its base plus the index: entry 2 gets 302 for Connect, 402 for Disconnect and 602 for the
// log.
MenuLayout build_menu_layout(const Options& o) {
  MenuLayout layout;
  layout.single_entry = o.num_configs == 1;
  std::vector<MenuItem>& main = layout.main_items;
  // With service_only at '1' the service commands go straight into the main menu, so the submenu
  // is left out.
  const bool service_submenu = is(o.allow_service, '1') && is(o.service_only, '0');
  const bool proxy = is(o.allow_proxy, '1') && is(o.service_only, '0');

  // A single entry uses the bare base ids, which the command handler decodes as index 0 (300 -
  // 300). An empty table takes the other branch, where the loop adds nothing.
  if (layout.single_entry) {
    if (is(o.service_only, '0')) {
      main.push_back(command(IDS_MENU_CONNECT, IDM_CONNECT));
      main.push_back(command(IDS_MENU_DISCONNECT, IDM_DISCONNECT));
      main.push_back(command(IDS_MENU_STATUS, IDM_STATUS));
    } else {
      main.push_back(command(IDS_MENU_SERVICE_ONLY_CONNECT, IDM_SERVICE_START));
      main.push_back(command(IDS_MENU_SERVICE_ONLY_DISCONNECT, IDM_SERVICE_STOP));
      main.push_back(command(IDS_MENU_SERVICE_ONLY_RECONNECT, IDM_SERVICE_RESTART));
    }
    main.push_back(separator());
    main.push_back(command(IDS_MENU_VIEWLOG, IDM_VIEWLOG));
    if (is(o.allow_edit, '1')) main.push_back(command(IDS_MENU_EDITCONFIG, IDM_EDITCONFIG));
    if (is(o.allow_password, '1')) main.push_back(command(IDS_MENU_PASSPHRASE, IDM_PASSPHRASE));
    main.push_back(separator());
  } else {
    for (int i = 0; i < o.num_configs; ++i) {
      // The item holds just the index. Its submenu list is pushed in the same pass, so
      // entry_items[i] always belongs to entry i.
      main.push_back(MenuItem{MENU_ITEM_ENTRY, 0, 0, i});
      std::vector<MenuItem> items;
      if (is(o.service_only, '0')) {
        items.push_back(command(IDS_MENU_CONNECT, IDM_CONNECT + i));
        items.push_back(command(IDS_MENU_DISCONNECT, IDM_DISCONNECT + i));
        items.push_back(command(IDS_MENU_STATUS, IDM_STATUS + i));
        items.push_back(separator());
      }
      items.push_back(command(IDS_MENU_VIEWLOG, IDM_VIEWLOG + i));
      if (is(o.allow_edit, '1')) items.push_back(command(IDS_MENU_EDITCONFIG, IDM_EDITCONFIG + i));
      if (is(o.allow_password, '1')) items.push_back(command(IDS_MENU_PASSPHRASE, IDM_PASSPHRASE + i));
      layout.entry_items.push_back(items);
    }
    // Without this test an empty table would give a menu that begins with a separator.
    if (o.num_configs > 0) main.push_back(separator());
  }

  if (service_submenu) {
    main.push_back(MenuItem{MENU_ITEM_SERVICE, IDS_MENU_SERVICE, 0, -1});
    main.push_back(separator());
  }
  // The one-entry layout has already placed these three commands at the top; without the first
  // condition they would appear twice.
  if (!layout.single_entry && is(o.service_only, '1')) {
    main.push_back(command(IDS_MENU_SERVICE_ONLY_CONNECT, IDM_SERVICE_START));
    main.push_back(command(IDS_MENU_SERVICE_ONLY_DISCONNECT, IDM_SERVICE_STOP));
    main.push_back(command(IDS_MENU_SERVICE_ONLY_RECONNECT, IDM_SERVICE_RESTART));
    main.push_back(separator());
  }
  if (proxy) {
    main.push_back(command(IDS_MENU_PROXY, IDM_PROXY));
    main.push_back(separator());
  }
  main.push_back(command(IDS_MENU_ABOUT, IDM_ABOUT));
  main.push_back(command(IDS_MENU_EXIT, IDM_EXIT));

  if (service_submenu) {
    layout.service_items.push_back(command(IDS_MENU_SERVICE_START, IDM_SERVICE_START));
    layout.service_items.push_back(command(IDS_MENU_SERVICE_STOP, IDM_SERVICE_STOP));
    layout.service_items.push_back(command(IDS_MENU_SERVICE_RESTART, IDM_SERVICE_RESTART));
  }
  return layout;
}

// The values stand in the order connect, disconnect, status, checked, valid. While an entry is
// disconnecting, both Connect and Disconnect are grayed, but its status window can still be opened
// and the check mark stays.
EntryMarks entry_marks(int state) {
  switch (state) {
    case DISCONNECTED:
      return EntryMarks{true, false, false, false, true};
    case CONNECTING:
      return EntryMarks{false, true, true, false, true};
    case CONNECTED:
      return EntryMarks{false, true, true, true, true};
    case DISCONNECTING:
      return EntryMarks{false, false, true, true, true};
    // For any other state, such as SUSPENDED, valid is false and set_menu_state_locked returns
    // without changing the marks already shown.
    default:
      return EntryMarks{false, false, false, false, false};
  }
}

ServiceMarks service_marks(int service_running) {
  switch (service_running) {
    case SVC_STOPPED:
      return ServiceMarks{true, false, false};
    case SVC_RUNNING:
      return ServiceMarks{false, true, true};
    // A value that is neither stopped nor running grays all three commands.
    default:
      return ServiceMarks{false, false, false};
  }
}
