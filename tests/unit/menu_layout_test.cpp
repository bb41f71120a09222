/*
 * Checks which items the tray menu shows, and which of them are enabled, by comparing computed
 * results with tables of expected values. The layout tests write settings into the shared
 * g_options with arrange, pass it to build_menu_layout and turn the item lists into strings with
 * render. render reads entry names back from g_options, so a layout must be rendered before the
 * next arrange changes the table. The tests of marks for entries and the service pass plain state
 * numbers and need no settings.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/options.h"
#include "resource.h"
#include "tray/menu_layout.h"

namespace {

// Renders a menu as "Text:id" items joined by " | "; "-" is a separator,
// "[name]" an entry's submenu, "[Service]" the service submenu.
std::string render(const std::vector<MenuItem>& items) {
  // The starred names keep the service-only texts apart from the plain ones, because Start and
  // Connect* both carry command 901 and would otherwise differ only by text id. An id that is not
  // listed here makes names.at throw, so an unexpected text fails the test instead of rendering as
  // a blank.
  static const std::map<int, const char*> names = {
      {IDS_MENU_CONNECT, "Connect"},
      {IDS_MENU_DISCONNECT, "Disconnect"},
      {IDS_MENU_STATUS, "Show Status"},
      {IDS_MENU_VIEWLOG, "View Log"},
      {IDS_MENU_EDITCONFIG, "Edit Config"},
      {IDS_MENU_PASSPHRASE, "Change Password"},
      {IDS_MENU_PROXY, "Proxy Settings"},
      {IDS_MENU_ABOUT, "About"},
      {IDS_MENU_EXIT, "Exit"},
      {IDS_MENU_SERVICE_START, "Start"},
      {IDS_MENU_SERVICE_STOP, "Stop"},
      {IDS_MENU_SERVICE_RESTART, "Restart"},
      {IDS_MENU_SERVICE_ONLY_CONNECT, "Connect*"},
      {IDS_MENU_SERVICE_ONLY_DISCONNECT, "Disconnect*"},
      {IDS_MENU_SERVICE_ONLY_RECONNECT, "Reconnect*"},
  };
  std::string out;
  for (const MenuItem& item : items) {
    // The joiner depends on earlier output, so the first item gets none and an empty list renders
    // as "". The tables rely on that to say that a menu has no items.
    if (!out.empty()) out += " | ";
    switch (item.kind) {
      case MENU_ITEM_SEPARATOR:
        out += "-";
        break;
      case MENU_ITEM_ENTRY:
        // The item holds only an index into the table, so the name comes from the options that are
        // current now, not from the layout.
        out += "[" + std::string(g_options.connections[item.entry].config_name) + "]";
        break;
      case MENU_ITEM_SERVICE:
        // The text id does not appear in the rendered string, so it is checked here. The check is
        // not fatal and rendering goes on after a mismatch.
        EXPECT_EQ(item.text_id, IDS_MENU_SERVICE);
        out += "[Service]";
        break;
      case MENU_ITEM_COMMAND:
        out += std::string(names.at(item.text_id)) + ":" + std::to_string(item.command);
        break;
    }
  }
  return out;
}

// The settings stay strings, as the options store them, so that cases can also try values such as
// "2" or "x" that are neither on nor off.
struct Flags {
  const char* allow_edit;
  const char* allow_password;
  const char* allow_proxy;
  const char* allow_service;
  const char* service_only;
};

// The reset comes first so that nothing from the previous case survives. Entries are then named by
// index: two entries become c0 and c1.
void arrange(int entries, const Flags& f) {
  reset_options(g_options);
  g_options.num_configs = entries;
  for (int i = 0; i < entries; ++i)
    copy_text(g_options.connections[i].config_name, PATH_CAPACITY, ("c" + std::to_string(i)).c_str());
  copy_text(g_options.allow_edit, FLAG_CAPACITY, f.allow_edit);
  copy_text(g_options.allow_password, FLAG_CAPACITY, f.allow_password);
  copy_text(g_options.allow_proxy, FLAG_CAPACITY, f.allow_proxy);
  copy_text(g_options.allow_service, FLAG_CAPACITY, f.allow_service);
  copy_text(g_options.service_only, FLAG_CAPACITY, f.service_only);
}

const Flags DEFAULTS = {"1", "1", "1", "0", "0"};

// One expected layout. The three strings are compared with what render returns, so separators and
// order count as well as the items themselves.
struct LayoutCase {
  const char* what;
  int entries;
  Flags flags;
  const char* main;
  const char* first_entry;  // submenu of entry 0, or "" when none
  const char* service;
};

TEST(MenuLayout, ItemsForEachTableSizeAndSetting) {
  // An entry's command is a base for the action plus the entry's index, so entry 0 gives 300 for
  // Connect and 400 for Disconnect. A service_only value that is neither 0 nor 1 depends on the
  // table size: with one entry the starred commands appear, with two entries neither menu has any
  // connect command.
  const LayoutCase cases[] = {
      {"empty table, defaults", 0, DEFAULTS, "Proxy Settings:221 | - | About:222 | Exit:223", "", ""},
      {"one entry, defaults", 1, DEFAULTS,
       "Connect:300 | Disconnect:400 | Show Status:500 | - | View Log:600 | Edit Config:700 | "
       "Change Password:800 | - | Proxy Settings:221 | - | About:222 | Exit:223",
       "", ""},
      {"one entry, everything off", 1, {"0", "0", "0", "0", "0"},
       "Connect:300 | Disconnect:400 | Show Status:500 | - | View Log:600 | - | About:222 | Exit:223", "", ""},
      {"one entry, service menu", 1, {"1", "1", "1", "1", "0"},
       "Connect:300 | Disconnect:400 | Show Status:500 | - | View Log:600 | Edit Config:700 | "
       "Change Password:800 | - | [Service] | - | Proxy Settings:221 | - | About:222 | Exit:223",
       "", "Start:901 | Stop:902 | Restart:903"},
      {"one entry, service only", 1, {"1", "1", "1", "1", "1"},
       "Connect*:901 | Disconnect*:902 | Reconnect*:903 | - | View Log:600 | Edit Config:700 | "
       "Change Password:800 | - | About:222 | Exit:223",
       "", ""},
      {"one entry, service only neither 0 nor 1", 1, {"1", "0", "1", "1", "2"},
       "Connect*:901 | Disconnect*:902 | Reconnect*:903 | - | View Log:600 | Edit Config:700 | - | "
       "About:222 | Exit:223",
       "", ""},
      {"two entries, defaults", 2, DEFAULTS, "[c0] | [c1] | - | Proxy Settings:221 | - | About:222 | Exit:223",
       "Connect:300 | Disconnect:400 | Show Status:500 | - | View Log:600 | Edit Config:700 | Change Password:800",
       ""},
      {"two entries, service menu", 2, {"0", "0", "0", "1", "0"}, "[c0] | [c1] | - | [Service] | - | About:222 | Exit:223",
       "Connect:300 | Disconnect:400 | Show Status:500 | - | View Log:600", "Start:901 | Stop:902 | Restart:903"},
      {"two entries, service only", 2, {"1", "1", "1", "1", "1"},
       "[c0] | [c1] | - | Connect*:901 | Disconnect*:902 | Reconnect*:903 | - | About:222 | Exit:223",
       "View Log:600 | Edit Config:700 | Change Password:800", ""},
      {"two entries, service only neither 0 nor 1", 2, {"1", "1", "1", "1", "x"},
       "[c0] | [c1] | - | About:222 | Exit:223", "View Log:600 | Edit Config:700 | Change Password:800", ""},
      {"empty table, service only", 0, {"1", "1", "1", "0", "1"},
       "Connect*:901 | Disconnect*:902 | Reconnect*:903 | - | About:222 | Exit:223", "", ""},
  };
  for (const LayoutCase& c : cases) {
    arrange(c.entries, c.flags);
    MenuLayout layout = build_menu_layout(g_options);
    // Zero entries do not count as a single entry: the flag is expected only for a table of
    // exactly one.
    EXPECT_EQ(layout.single_entry, c.entries == 1) << c.what;
    EXPECT_EQ(render(layout.main_items), c.main) << c.what;
    // The emptiness test comes first because element 0 may only be read when the layout has
    // submenus. With two entries only the first submenu is compared.
    EXPECT_EQ(layout.entry_items.empty() ? "" : render(layout.entry_items[0]), c.first_entry) << c.what;
    EXPECT_EQ(render(layout.service_items), c.service) << c.what;
  }
}

TEST(MenuLayout, FiftyEntriesUseIdsUpTo849) {
  // A full table gives the highest ids. The last entry has index 49, so Connect is 300 + 49 = 349
  // and Change Password 800 + 49 = 849, and no action's range reaches the next hundred.
  arrange(MAX_CONFIGS, DEFAULTS);
  MenuLayout layout = build_menu_layout(g_options);
  // This must stop the test on failure, since the next lines read element 49.
  ASSERT_EQ(layout.entry_items.size(), 50u);
  EXPECT_EQ(render(layout.entry_items[49]),
            "Connect:349 | Disconnect:449 | Show Status:549 | - | View Log:649 | Edit Config:749 | "
            "Change Password:849");
  // Entries lead the main menu in table order, so an item's position there equals its entry index.
  EXPECT_EQ(layout.main_items[49].entry, 49);
}

TEST(MenuMarks, EachStateEnablesItsItems) {
  struct Case {
    int state;
    bool connect, disconnect, status, checked;
  };
  // Connect and Disconnect are never enabled together, and while disconnecting neither is. The
  // check mark stays until the connection is really down, so DISCONNECTING is still checked
  // although CONNECTING is not yet.
  const Case cases[] = {
      {DISCONNECTED, true, false, false, false},
      {CONNECTING, false, true, true, false},
      {CONNECTED, false, true, true, true},
      {DISCONNECTING, false, false, true, true},
  };
  for (const Case& c : cases) {
    EntryMarks m = entry_marks(c.state);
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.connect_enabled, c.connect) << c.state;
    EXPECT_EQ(m.disconnect_enabled, c.disconnect) << c.state;
    EXPECT_EQ(m.status_enabled, c.status) << c.state;
    EXPECT_EQ(m.checked, c.checked) << c.state;
  }
  // These states and out-of-range numbers have no marks of their own, so only valid is looked at.
  // The casts give the braced list a single element type.
  for (int other : {int(RECONNECTING), int(SUSPENDING), int(SUSPENDED), -1, 7}) EXPECT_FALSE(entry_marks(other).valid) << other;
}

TEST(MenuMarks, ServiceItemsFollowTheServiceState) {
  struct Case {
    int service;
    bool start, stop, restart;
  };
  // Stop and Restart go together and need a running service. While it is starting nothing can be
  // chosen, just as when it is unavailable.
  const Case cases[] = {
      {SVC_UNAVAILABLE, false, false, false},
      {SVC_STARTING, false, false, false},
      {SVC_STOPPED, true, false, false},
      {SVC_RUNNING, false, true, true},
  };
  for (const Case& c : cases) {
    ServiceMarks m = service_marks(c.service);
    EXPECT_EQ(m.start_enabled, c.start) << c.service;
    EXPECT_EQ(m.stop_enabled, c.stop) << c.service;
    EXPECT_EQ(m.restart_enabled, c.restart) << c.service;
  }
}

TEST(MenuMarks, WhereTheServiceItemsLive) {
  struct Case {
    Flags flags;
    bool exist, in_main;
  };
  // An allow_service of "x" is enough for the items to exist, so anything but "0" counts as on
  // there. Moving them to the main menu takes a service_only of exactly "1"; "2" does not do it.
  const Case cases[] = {
      {{"1", "1", "1", "0", "0"}, false, false},
      {{"1", "1", "1", "1", "0"}, true, false},
      {{"1", "1", "1", "0", "1"}, true, true},
      {{"1", "1", "1", "1", "2"}, true, false},
      {{"1", "1", "1", "x", "0"}, true, false},
  };
  for (const Case& c : cases) {
    arrange(1, c.flags);
    // On failure both flags are printed together: "12" means allow_service 1 and service_only 2.
    EXPECT_EQ(service_items_exist(g_options), c.exist) << c.flags.allow_service << c.flags.service_only;
    EXPECT_EQ(service_items_in_main_menu(g_options), c.in_main) << c.flags.allow_service << c.flags.service_only;
  }
}

}  // namespace
