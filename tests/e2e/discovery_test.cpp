// Configuration discovery as far as start-up shows it: which files count as
// configurations (seen through the --connect check, which accepts only the
// names of discovered files), the messages for duplicates and for a full
// table.
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmoor_test.h"

namespace e2e {
namespace {

struct FindCase {
  const char* name;
  std::vector<std::string> files;  // below the configuration folder
  const char* args;
  const char* missing;  // the name 1238 reports; null when start-up completes
  std::function<void(World&)> setup;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryFindTest : public QuillmoorTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(DiscoveryFindTest, ConnectNamesMatchDiscoveredFiles) {
  const FindCase& c = GetParam();
  for (const std::string& f : c.files) ASSERT_TRUE(world_.add_config(f));
  if (c.setup) c.setup(world_);
  Quillmoor::Outcome out = startup(c.args);
  if (c.missing) {
    EXPECT_TRUE(ended_with_box(out, format_message(text::kAutostartMissing, c.missing), 1));
  } else {
    EXPECT_TRUE(reached_main_window(out));
  }
}

const FindCase kFindCases[] = {
    {"NoConfigurations", {}, "", nullptr, nullptr},
    {"ConfigFolderMissing", {}, "", nullptr,
     [](World& w) { remove_tree(w.config()); }},
    {"NameInTheConfigFolder", {"office.ovpn"}, "--connect office.ovpn", nullptr, nullptr},
    {"NameDiffersInCase", {"office.ovpn"}, "--connect OFFICE.OVPN", nullptr, nullptr},
    {"ExtensionInCapitals", {"HOME.OVPN"}, "--connect home.ovpn", nullptr, nullptr},
    {"NameWithTwoDots", {"my.office.ovpn"}, "--connect my.office.ovpn", nullptr, nullptr},
    {"FileInASubFolder", {"sub\\b.ovpn"}, "--connect b.ovpn", nullptr, nullptr},
    {"TwoLevelsDownIsNotSearched", {"sub\\deep\\c.ovpn"}, "--connect c.ovpn", "c.ovpn", nullptr},
    {"FolderWithAConfigurationName", {"x.ovpn\\inner.txt"}, "--connect x.ovpn", "x.ovpn", nullptr},
    {"NoDotBeforeTheExtension", {"officeovpn"}, "--connect officeovpn", "officeovpn", nullptr},
    {"NothingBeforeTheDot", {".ovpn"}, "--connect .ovpn", ".ovpn", nullptr},
    {"BackupCopy", {"a.ovpn.bak"}, "--connect a.ovpn.bak", "a.ovpn.bak", nullptr},
    {"NameWithoutExtension", {"a.ovpn"}, "--connect a", "a", nullptr},
    {"OtherExtension", {"a.conf", "b.ovpn"}, "--ext_string conf --connect a.conf", nullptr, nullptr},
    {"OtherExtensionSkipsOvpn", {"a.conf", "b.ovpn"}, "--ext_string conf --connect b.ovpn",
     "b.ovpn", nullptr},
    {"EmptyExtensionTakesEveryFile", {"README"}, "--connect README", nullptr,
     [](World&) { reg_set_string(HKEY_CURRENT_USER, kQuillmoorKey, "config_ext", ""); }},
    {"SeveralNames", {"a.ovpn", "sub\\b.ovpn"}, "--connect a.ovpn --connect B.OVPN", nullptr,
     nullptr},
    {"FirstUnknownNameIsReported", {"a.ovpn"}, "--connect a.ovpn --connect c.ovpn --connect d.ovpn",
     "c.ovpn", nullptr},
    {"NamesAreCheckedInOrder", {}, "--connect x.ovpn --connect y.ovpn", "x.ovpn", nullptr},
    {"ConfigFolderFromTheCommandLine", {}, "--config_dir C:\\windows\\qm-no-such-folder --connect a.ovpn",
     "a.ovpn", [](World& w) { w.add_config("a.ovpn"); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryFindTest, ::testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string duplicate(const char* name) { return format_message(text::kDuplicateConfig, name); }

using DiscoveryTest = QuillmoorTest;

TEST_F(DiscoveryTest, DuplicateInASubFolderIsReportedAndSkipped) {
  ASSERT_TRUE(world_.add_config("a.ovpn"));
  ASSERT_TRUE(world_.add_config("sub\\a.ovpn"));
  ASSERT_TRUE(world_.add_config("sub\\b.ovpn"));
  EXPECT_TRUE(reached_main_window_after(startup("--connect a.ovpn --connect b.ovpn"),
                                        {duplicate("a.ovpn")}));
}

TEST_F(DiscoveryTest, DuplicateAcrossSubFoldersIgnoresCase) {
  ASSERT_TRUE(world_.add_config("s1\\x.ovpn"));
  ASSERT_TRUE(world_.add_config("s2\\X.OVPN"));
  Quillmoor::Outcome out = startup("");
  ASSERT_TRUE(out.main_window) << out.describe();
  ASSERT_EQ(out.boxes.size(), 1u) << out.describe();
  // The sub-folder searched second holds the duplicate, whichever that is.
  EXPECT_TRUE(out.boxes[0].text == duplicate("x.ovpn") || out.boxes[0].text == duplicate("X.OVPN"))
      << out.describe();
}

TEST_F(DiscoveryTest, EveryDuplicateIsReported) {
  ASSERT_TRUE(world_.add_config("a.ovpn"));
  ASSERT_TRUE(world_.add_config("s1\\a.ovpn"));
  ASSERT_TRUE(world_.add_config("s2\\A.ovpn"));
  Quillmoor::Outcome out = startup("");
  ASSERT_TRUE(out.main_window) << out.describe();
  ASSERT_EQ(out.boxes.size(), 2u) << out.describe();
}

// The table holds at most 50 entries.

std::string numbered(const char* folder, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%sc%02d.ovpn", folder, *folder ? "\\" : "", i);
  return name;
}

std::string table_full() { return format_message(text::kTooManyConfigs, text::kMaxConfigs); }

TEST_F(DiscoveryTest, FiftyFirstFileInTheConfigFolderGives1201Once) {
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(world_.add_config(numbered("", i)));
  EXPECT_TRUE(reached_main_window_after(startup(""), {table_full()}));
}

TEST_F(DiscoveryTest, FullTableInASubFolderEndsDiscoveryWith1201) {
  for (int i = 1; i <= 49; ++i) ASSERT_TRUE(world_.add_config(numbered("", i)));
  ASSERT_TRUE(world_.add_config("s1\\y1.ovpn"));
  ASSERT_TRUE(world_.add_config("s1\\y2.ovpn"));
  ASSERT_TRUE(world_.add_config("s2\\z.ovpn"));
  EXPECT_TRUE(reached_main_window_after(startup("--connect c01.ovpn"), {table_full()}));
}

// When the configuration folder overflows, the sub-folders remembered
// before that are still searched, and the first entry of the first of them
// reports the full table again. Which sub-folders were remembered depends
// on the order in which the folder is listed, so the expectation follows
// that order (file systems that list names sorted put "a-sub" first).
TEST_F(DiscoveryTest, OverflowReportsAgainForARememberedSubFolder) {
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(world_.add_config(numbered("", i)));
  ASSERT_TRUE(world_.add_config("a-sub\\s.ovpn"));

  bool remembered = false;
  int configs = 0;
  for (const auto& entry : list_folder(world_.config())) {
    if (configs == text::kMaxConfigs) break;
    if (entry.second && entry.first == "a-sub") remembered = true;
    if (!entry.second) ++configs;
  }
  std::vector<std::string> expected = {table_full()};
  if (remembered) expected.push_back(table_full());
  EXPECT_TRUE(reached_main_window_after(startup(""), expected));
}

TEST_F(DiscoveryTest, FiftyConfigurationsAndConnectNamesFit) {
  std::string args;
  for (int i = 1; i <= 25; ++i) {
    ASSERT_TRUE(world_.add_config(numbered("", i)));
    ASSERT_TRUE(world_.add_config(numbered("sub", i + 25)));
  }
  for (int i = 1; i <= 50; ++i) args += "--connect " + numbered("", i) + " ";
  Quillmoor::Outcome out = startup(args);
  // The fiftieth entry is the sub-folder's last configuration file in its
  // listing; only an entry listed after it ("." and ".." normally come
  // first) would report the full table.
  std::vector<std::pair<std::string, bool>> sub = list_folder(join(world_.config(), "sub"));
  bool entry_after_table_full = !sub.empty() && sub.back().second;
  if (entry_after_table_full) {
    EXPECT_TRUE(reached_main_window_after(out, {table_full()}));
  } else {
    EXPECT_TRUE(reached_main_window(out));
  }
}

}  // namespace
}  // namespace e2e
