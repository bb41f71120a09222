/*
 * Runs discover_configs against an in-memory folder tree and checks the table it builds in
 * g_options, the order of its searches and the messages it raises. A test fills the tree below the
 * configuration folder set by the fixture, scans, then reads back entries, searched folders and
 * recorded messages. The options and the message record are global, so the fixture resets both
 * before each test, and a test that scans repeatedly clears the messages itself where it counts
 * them anew. Path lengths matter here: several cases count characters up to a limit of 259.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/discovery.h"
#include "app/options.h"
#include "connection/control.h"
#include "message_recorder.h"
#include "resource.h"

namespace {

// A folder tree: each folder's entries in the order a search returns them.
// Names ending in '/' are folders; a name beginning with '!' is one the
// code page cannot hold exactly (the rest is its stand-in).
struct FakeTree {
  // Keyed by full path without a trailing backslash. A sub-folder with files needs both its name
  // with '/' in the parent's list and a key of its own, or the search of it finds nothing.
  std::map<std::string, std::vector<std::string>> folders;
  // Folders asked for, in call order, including those the tree does not hold.
  std::vector<std::string> searched;

  // The platform carries a pointer to this tree, so the tree must outlive the scan that uses it.
  DiscoveryPlatform platform() { return DiscoveryPlatform{this, list}; }

  // Static, so it can serve as a plain callback; the tree comes back through the first argument.
  // Returns 0 for a folder the tree lacks and 1 for a known one, even an empty one.
  static int list(void* c, const char* pattern, std::vector<DirEntry>* entries) {
    FakeTree& t = *static_cast<FakeTree*>(c);
    std::string folder(pattern);
    // The search pattern must end in \*, and those two characters are cut to get the map key:
    // C:\ovpn\config\* is looked up as C:\ovpn\config.
    EXPECT_EQ(folder.substr(folder.size() - 2), "\\*");
    folder.resize(folder.size() - 2);
    // Recorded before the lookup, so a search of a missing folder shows up as well.
    t.searched.push_back(folder);
    auto it = t.folders.find(folder);
    if (it == t.folders.end()) return 0;
    for (const std::string& name : it->second) {
      DirEntry e{};
      bool dir = !name.empty() && name.back() == '/';
      // The slash is removed before the mark is looked at: "!s?b/" becomes the folder "s?b" with
      // name_lost set.
      std::string shown = dir ? name.substr(0, name.size() - 1) : name;
      e.name_lost = !shown.empty() && shown[0] == '!';
      copy_text(e.name, sizeof e.name, shown.substr(e.name_lost ? 1 : 0).c_str());
      e.is_directory = dir;
      entries->push_back(e);
    }
    return 1;
  }
};

class Discovery : public ::testing::Test {
 protected:
  // The tests repeat these paths as literals and count their characters, so a change here must be
  // carried through to them.
  void SetUp() override {
    reset_options(g_options);
    clear_recorded_messages();
    copy_text(g_options.config_dir, PATH_CAPACITY, "C:\\ovpn\\config");
    copy_text(g_options.log_dir, PATH_CAPACITY, "C:\\ovpn\\log");
    copy_text(g_options.ext_string, EXT_CAPACITY, "ovpn");
  }
  // File names in table order, extension included and folder left out. It stops at num_configs,
  // because slots past it can still hold entries of an earlier, longer scan.
  std::vector<std::string> table() const {
    std::vector<std::string> names;
    for (int i = 0; i < g_options.num_configs; ++i) names.push_back(g_options.connections[i].config_file);
    return names;
  }
  std::vector<int> message_ids() const {
    std::vector<int> ids;
    for (const RecordedMessage& m : recorded_messages()) ids.push_back(m.id);
    return ids;
  }
  FakeTree tree;
};

// The folder attribute decides before the extension does, so "sub.ovpn" as a folder is no
// configuration. ".." also counts as a folder here; leaving it out is up to the scan.
TEST(ClassifyDirEntry, ByAttributeAndExtension) {
  struct Case {
    const char* name;
    int is_dir;
    const char* ext;
    int expected;
  };
  // An extension matches in either case, but needs a dot and at least one character before it:
  // ".ovpn", "ovpn" and "officeovpn" all fail. An empty extension accepts a file without any dot.
  const Case cases[] = {
      {"office.ovpn", 0, "ovpn", ENTRY_CONFIG_FILE}, {"OFFICE.OVPN", 0, "ovpn", ENTRY_CONFIG_FILE},
      {".ovpn", 0, "ovpn", ENTRY_OTHER},             {"office.ovpn.bak", 0, "ovpn", ENTRY_OTHER},
      {"officeovpn", 0, "ovpn", ENTRY_OTHER},        {"a.ovpn", 0, "ovpn", ENTRY_CONFIG_FILE},
      {"ovpn", 0, "ovpn", ENTRY_OTHER},              {"x.conf", 0, "ovpn", ENTRY_OTHER},
      {"sub.ovpn", 1, "ovpn", ENTRY_FOLDER},         {"..", 1, "ovpn", ENTRY_FOLDER},
      {"README", 0, "", ENTRY_CONFIG_FILE},          {"x.ovpnx", 0, "ovpn", ENTRY_OTHER},
  };
  for (const Case& c : cases) {
    DirEntry e{};
    copy_text(e.name, sizeof e.name, c.name);
    e.is_directory = c.is_dir;
    EXPECT_EQ(classify_dir_entry(e, c.ext), c.expected) << c.name << " ext " << c.ext;
  }
}

TEST_F(Discovery, NamesFoldersAndLogPaths) {
  tree.folders["C:\\ovpn\\config"] = {".", "..", "office.ovpn", "HOME.OVPN", "notes.txt", "my.office.ovpn"};
  ASSERT_EQ(discover_configs(tree.platform()), 1);
  ASSERT_EQ(table(), (std::vector<std::string>{"office.ovpn", "HOME.OVPN", "my.office.ovpn"}));
  // Only the last extension is dropped, so "my.office.ovpn" keeps its inner dot in both the name
  // and the log path.
  const Connection* c = g_options.connections;
  EXPECT_STREQ(c[0].config_name, "office");
  EXPECT_STREQ(c[1].config_name, "HOME");
  EXPECT_STREQ(c[2].config_name, "my.office");
  EXPECT_STREQ(c[0].log_path, "C:\\ovpn\\log\\office.log");
  EXPECT_STREQ(c[1].log_path, "C:\\ovpn\\log\\HOME.log");
  EXPECT_STREQ(c[2].log_path, "C:\\ovpn\\log\\my.office.log");
  EXPECT_STREQ(c[0].config_dir, "C:\\ovpn\\config");
  EXPECT_TRUE(recorded_messages().empty());
}

TEST_F(Discovery, EmptyExtensionTakesEveryFile) {
  g_options.ext_string[0] = '\0';
  tree.folders["C:\\ovpn\\config"] = {"README", "a.b"};
  discover_configs(tree.platform());
  ASSERT_EQ(g_options.num_configs, 2);
  // The name loses the extension's length plus one for the dot. With an empty extension that is
  // still one character, so "README" gives "READM" and "a.b" gives "a.". The log path instead
  // replaces what follows the last dot, or appends .log where there is none.
  EXPECT_STREQ(g_options.connections[0].config_name, "READM");
  EXPECT_STREQ(g_options.connections[0].log_path, "C:\\ovpn\\log\\README.log");
  EXPECT_STREQ(g_options.connections[1].config_name, "a.");
  EXPECT_STREQ(g_options.connections[1].log_path, "C:\\ovpn\\log\\a.log");
}

TEST_F(Discovery, OwnFilesFirstThenEachSubFolderOneLevelDeep) {
  tree.folders["C:\\ovpn\\config"] = {"b/", "z.ovpn", "a/", "..", "y.ovpn"};
  tree.folders["C:\\ovpn\\config\\b"] = {"b1.ovpn", "deeper/", "B.txt"};
  tree.folders["C:\\ovpn\\config\\a"] = {"a1.ovpn"};
  tree.folders["C:\\ovpn\\config\\b\\deeper"] = {"deep.ovpn"};
  discover_configs(tree.platform());
  // Sub-folders wait until the top folder's own files are in the table, then follow in the order
  // they were met, b before a. "deeper" has a file in the tree, so a search two levels down would
  // show both here and in the searched list.
  EXPECT_EQ(table(), (std::vector<std::string>{"z.ovpn", "y.ovpn", "b1.ovpn", "a1.ovpn"}));
  EXPECT_STREQ(g_options.connections[2].config_dir, "C:\\ovpn\\config\\b");
  EXPECT_STREQ(g_options.connections[3].config_dir, "C:\\ovpn\\config\\a");
  EXPECT_EQ(tree.searched, (std::vector<std::string>{"C:\\ovpn\\config", "C:\\ovpn\\config\\b",
                                                     "C:\\ovpn\\config\\a"}));
}

TEST_F(Discovery, ADuplicateNameInASubFolderIsReportedAndSkipped) {
  tree.folders["C:\\ovpn\\config"] = {"office.ovpn", "s1/", "s2/"};
  tree.folders["C:\\ovpn\\config\\s1"] = {"office.ovpn", "x.ovpn"};
  // Compared without case and across sub-folders: this file clashes with x.ovpn from s1, not with
  // anything in the top folder. The message carries the spelling of the skipped file.
  tree.folders["C:\\ovpn\\config\\s2"] = {"X.OVPN"};
  discover_configs(tree.platform());
  EXPECT_EQ(table(), (std::vector<std::string>{"office.ovpn", "x.ovpn"}));
  EXPECT_EQ(message_ids(), (std::vector<int>{IDS_ERR_DUPLICATE_CONFIG, IDS_ERR_DUPLICATE_CONFIG}));
  EXPECT_EQ(recorded_messages()[0].text, "office.ovpn");
  EXPECT_EQ(recorded_messages()[1].text, "X.OVPN");
}

// A name the code page cannot hold is not offered (its stand-in could name
// another file, or carry a quote into OpenVPN's command line); other files
// with such names are no concern.
TEST_F(Discovery, NamesLostInTheCodePageAreReportedAndSkipped) {
  tree.folders["C:\\ovpn\\config"] = {"!a\"b.ovpn", "ok.ovpn", "!notes?.txt", "!s?b/", "sub/"};
  tree.folders["C:\\ovpn\\config\\sub"] = {"!c?.ovpn", "d.ovpn"};
  tree.folders["C:\\ovpn\\config\\s?b"] = {"hidden.ovpn"};
  discover_configs(tree.platform());
  EXPECT_EQ(table(), (std::vector<std::string>{"ok.ovpn", "d.ovpn"}));
  ASSERT_EQ(message_ids(), (std::vector<int>{IDS_ERR_CONFIG_NAME_LOST, IDS_ERR_CONFIG_NAME_LOST,
                                             IDS_ERR_CONFIG_NAME_LOST}));
  EXPECT_EQ(recorded_messages()[0].text, "a\"b.ovpn");
  EXPECT_EQ(recorded_messages()[1].text, "s?b");
  EXPECT_EQ(recorded_messages()[2].text, "c?.ovpn");
}

TEST_F(Discovery, AMissingFolderGivesAnEmptyTableSilently) {
  // A leftover count shows that the scan starts the table afresh even when the search finds no
  // folder; the result is still 1.
  g_options.num_configs = 7;
  EXPECT_EQ(discover_configs(tree.platform()), 1);
  EXPECT_EQ(g_options.num_configs, 0);
  EXPECT_TRUE(recorded_messages().empty());
}

TEST_F(Discovery, TheTableLimitShowsItsMessageOnceForEachFolderPass) {
  std::vector<std::string>& top = tree.folders["C:\\ovpn\\config"];
  top = {".", ".."};
  for (int i = 0; i < 50; ++i) top.push_back("c" + std::to_string(i) + ".ovpn");
  // Exactly 50 with nothing after them: no message.
  discover_configs(tree.platform());
  EXPECT_EQ(g_options.num_configs, 50);
  EXPECT_TRUE(recorded_messages().empty());

  // Any further entry, even a plain file, finds the table full.
  top.push_back("notes.txt");
  discover_configs(tree.platform());
  EXPECT_EQ(message_ids(), (std::vector<int>{IDS_ERR_TOO_MANY_CONFIGS}));
  EXPECT_EQ(recorded_messages()[0].text, "50");

  // A sub-folder remembered before the limit: a second message there.
  clear_recorded_messages();
  top.insert(top.begin(), "sub/");
  tree.folders["C:\\ovpn\\config\\sub"] = {"s.ovpn"};
  discover_configs(tree.platform());
  EXPECT_EQ(g_options.num_configs, 50);
  EXPECT_EQ(message_ids(), (std::vector<int>{IDS_ERR_TOO_MANY_CONFIGS, IDS_ERR_TOO_MANY_CONFIGS}));
}

TEST_F(Discovery, AtMostFiftySubFoldersAreSearched) {
  std::vector<std::string>& top = tree.folders["C:\\ovpn\\config"];
  for (int i = 0; i < 55; ++i) {
    top.push_back("d" + std::to_string(i) + "/");
    tree.folders["C:\\ovpn\\config\\d" + std::to_string(i)] = {"f" + std::to_string(i) + ".ovpn"};
  }
  discover_configs(tree.platform());
  EXPECT_EQ(g_options.num_configs, 50);
  // One file per folder makes entry 49 come from the fiftieth folder, d49. Searching d50 as well
  // would meet a full table and raise a message, so the empty record below also shows that the
  // search stopped there.
  EXPECT_EQ(g_options.connections[49].config_file, std::string("f49.ovpn"));
  EXPECT_TRUE(recorded_messages().empty());
}

// A configuration whose log path cannot be its own is left out with message
// 1202: cut to fit, two long names would log to one file (names of about
// 226 characters and more did, below OpenVPN's usual log folder).
TEST_F(Discovery, AConfigurationWithoutALogPathOfItsOwnIsLeftOutWithAMessage) {
  const std::string stem(245, 'n');  // with ".log", 3 characters too many
  const std::string fits(259 - 16, 'f');  // "C:\ovpn\log\" is 12 characters, ".log" 4
  struct Case {
    const char* what;
    std::vector<std::string> files;
    const char* ext;
    std::vector<std::string> kept;
    std::vector<std::string> refused;
  };
  // With an empty extension, 259 letters without a dot need 12 + 259 + 4 = 275 characters of log
  // path and are refused. "a.txt" and "A.ini" both lead to a.log when case is ignored, so the
  // first one met keeps it.
  const Case cases[] = {
      {"two long names", {stem + "A.ovpn", stem + "B.ovpn", "ok.ovpn"}, "ovpn", {"ok.ovpn"},
       {stem + "A.ovpn", stem + "B.ovpn"}},
      {"a log path of exactly 259 characters", {fits + ".ovpn", fits + "x.ovpn"}, "ovpn", {fits + ".ovpn"},
       {fits + "x.ovpn"}},
      {"a name without a dot", {std::string(259, 'n'), "ok.x"}, "", {"ok.x"}, {std::string(259, 'n')}},
      {"one log name for two files", {"a.txt", "A.ini", "b"}, "", {"a.txt", "b"}, {"A.ini"}},
  };
  for (const Case& c : cases) {
    clear_recorded_messages();
    copy_text(g_options.ext_string, EXT_CAPACITY, c.ext);
    tree.folders["C:\\ovpn\\config"] = c.files;
    discover_configs(tree.platform());
    EXPECT_EQ(table(), c.kept) << c.what;
    std::vector<std::string> refused;
    for (const RecordedMessage& m : recorded_messages()) {
      EXPECT_EQ(m.id, IDS_ERR_LOG_FILE_NAME) << c.what;
      refused.push_back(m.text);
    }
    std::vector<std::string> shown;  // a message shows at most 255 characters
    for (const std::string& name : c.refused) shown.push_back(name.substr(0, 255));
    EXPECT_EQ(refused, shown) << c.what;
    // A path cut to fit would have lost part of its ending, so a whole .log shows that it was
    // stored complete.
    for (int i = 0; i < g_options.num_configs; ++i) {
      const std::string path = g_options.connections[i].log_path;
      EXPECT_EQ(path.substr(path.size() - 4), ".log") << c.what;
    }
  }
}

// A folder whose search pattern would not fit is named in a message instead
// of being searched with its \* cut off, which skipped its configurations
// without a word.
TEST_F(Discovery, AFolderTooLongToSearchIsNamedInAMessage) {
  const std::string top = "C:\\ovpn\\config";
  // The top folder has 14 characters, which leaves 242 for the name: 14 + 1 + 242 + 2 = 259. One
  // more letter makes 260 and is refused.
  const std::string longest(259 - top.size() - 3, 's');  // top\NAME\* is 259 characters
  const std::string too_long = longest + "t";
  tree.folders[top] = {longest + "/", too_long + "/", "top.ovpn"};
  tree.folders[top + "\\" + longest] = {"in-longest.ovpn"};
  tree.folders[top + "\\" + too_long] = {"in-too-long.ovpn"};
  discover_configs(tree.platform());
  EXPECT_EQ(table(), (std::vector<std::string>{"top.ovpn", "in-longest.ovpn"}));
  ASSERT_EQ(message_ids(), (std::vector<int>{IDS_ERR_FOLDER_PATH_TOO_LONG}));
  // The refused path has 14 + 1 + 243 = 258 characters, and the message shows the first 255.
  EXPECT_EQ(recorded_messages()[0].text, (top + "\\" + too_long).substr(0, 255));
  EXPECT_EQ(tree.searched, (std::vector<std::string>{top, top + "\\" + longest}));

  // A sub-folder whose own path would be cut, and a configuration folder
  // that cannot be searched at all.
  clear_recorded_messages();
  // Here the path is too long even without its pattern: 14 + 1 + 255 = 270 characters.
  tree.folders[top] = {std::string(255, 'u') + "/"};
  discover_configs(tree.platform());
  EXPECT_EQ(message_ids(), (std::vector<int>{IDS_ERR_FOLDER_PATH_TOO_LONG}));

  clear_recorded_messages();
  tree.searched.clear();
  // The folder itself fits at 258 characters, but \* brings the pattern to 260, so the scan
  // reports it without calling the platform.
  copy_text(g_options.config_dir, PATH_CAPACITY, std::string(258, 'c').c_str());
  discover_configs(tree.platform());
  EXPECT_EQ(g_options.num_configs, 0);
  EXPECT_EQ(message_ids(), (std::vector<int>{IDS_ERR_FOLDER_PATH_TOO_LONG}));
  EXPECT_TRUE(tree.searched.empty());
}

TEST_F(Discovery, ConnectNamesMarkEntriesIgnoringCaseAndTheMarkStays) {
  tree.folders["C:\\ovpn\\config"] = {"Office.ovpn", "home.ovpn", "sub/"};
  tree.folders["C:\\ovpn\\config\\sub"] = {"Deep.ovpn"};
  g_options.connect[0] = "OFFICE.OVPN";
  g_options.connect[1] = "deep.ovpn";
  discover_configs(tree.platform());
  EXPECT_EQ(g_options.connections[0].auto_connect, 1);
  EXPECT_EQ(g_options.connections[1].auto_connect, 0);
  EXPECT_EQ(g_options.connections[2].auto_connect, 1);
  // Has to follow the scan, since it looks the names up in the finished table; 1 means that each
  // of them was found.
  EXPECT_EQ(check_autostart_names(), 1);

  // A rescan that moves another file to index 0 leaves the mark in place.
  tree.folders["C:\\ovpn\\config"] = {"home.ovpn"};
  discover_configs(tree.platform());
  // home.ovpn now sits where Office.ovpn was and carries its mark: a scan sets marks but does not
  // clear them.
  EXPECT_EQ(g_options.connections[0].auto_connect, 1);
}

TEST_F(Discovery, AnUnknownConnectNameIsReported) {
  tree.folders["C:\\ovpn\\config"] = {"office.ovpn"};
  g_options.connect[0] = "office.ovpn";
  g_options.connect[1] = "nowhere.ovpn";
  g_options.connect[2] = "also-missing.ovpn";
  discover_configs(tree.platform());
  EXPECT_EQ(check_autostart_names(), 0);
  // The check ends at the first name it cannot find, so also-missing.ovpn gets no message of its
  // own.
  ASSERT_EQ(message_ids(), (std::vector<int>{IDS_ERR_AUTOSTART_NOT_FOUND}));
  EXPECT_EQ(recorded_messages()[0].text, "nowhere.ovpn");
}

}  // namespace
