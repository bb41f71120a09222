/*
 * Loads the program's settings from an in-memory registry and checks the option fields, the values
 * written back and the messages shown. A test arranges a FakeRegistry and passes its platform() to
 * load_settings; the callbacks find the registry again through the context pointer. The options
 * and the recorded messages are global, so they are cleared before each test, and a test that
 * loads more than once resets what it needs in between. The last two tests call the number reader
 * and the stored text check directly, without a registry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "app/options.h"
#include "app/settings.h"
#include "message_recorder.h"
#include "resource.h"

namespace {

// An in-memory registry: the install folder, the program's values, and
// switches for the failures the loader must report.
struct FakeRegistry {
  // The switches start out in the working position, so a test turns off just the one step whose
  // failure it wants.
  bool has_windows_dir = true;
  bool has_openvpn_key = true;
  bool has_install_value = true;
  std::string install_folder = "C:\\Program Files\\OpenVPN";
  bool key_creatable = true;
  bool key_writable = true;
  bool value_writable = true;
  // Holds both what a test stores beforehand and what the loader writes. It starts empty, which is
  // the state of a first run.
  std::map<std::string, std::string> values;
  std::map<std::string, bool> unusable;  // wrong type or too long
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> policy;  // the administrators' key
  int queries = 0;

  // The callbacks are given by position, so their order here must match the order of the members
  // of SettingsPlatform. The result points at this object, which therefore has to outlive the
  // load.
  SettingsPlatform platform() {
    return SettingsPlatform{this, windows_directory, read_install_folder, query_value, store_value, expand,
                            query_policy};
  }

  static int query_policy(void* c, const char* name, char* buf, unsigned capacity) {
    FakeRegistry& r = self(c);
    auto it = r.policy.find(name);
    // A policy value that does not fit is reported as missing, not as unusable, so it looks to the
    // loader as if the policy did not hold that setting.
    if (it == r.policy.end() || it->second.size() >= capacity) return QUERY_MISSING;
    copy_text(buf, capacity, it->second.c_str());
    return QUERY_OK;
  }

  static FakeRegistry& self(void* c) { return *static_cast<FakeRegistry*>(c); }

  static int windows_directory(void* c, char* buf, unsigned capacity) {
    if (!self(c).has_windows_dir) return 0;
    copy_text(buf, capacity, "C:\\windows");
    return 1;
  }
  static int read_install_folder(void* c, char* buf, unsigned capacity) {
    FakeRegistry& r = self(c);
    // The missing key is tested before the missing value because the two lead to different
    // messages. A folder too long for the buffer counts as a missing value.
    if (!r.has_openvpn_key) return INSTALL_FOLDER_NO_KEY;
    if (!r.has_install_value || r.install_folder.size() >= capacity) return INSTALL_FOLDER_NO_VALUE;
    copy_text(buf, capacity, r.install_folder.c_str());
    return INSTALL_FOLDER_OK;
  }
  static int query_value(void* c, const char* name, char* buf, unsigned capacity) {
    FakeRegistry& r = self(c);
    ++r.queries;
    // The query, not the store, reports a key that cannot be created, so this failure comes up
    // before any default is written.
    if (!r.key_creatable) return QUERY_NO_KEY;
    // The lookup adds a false entry for a new name, but only to this map; values, which the tests
    // compare, is not touched.
    if (r.unusable[name]) return QUERY_UNUSABLE;
    // Uses find because operator[] would create an empty value, and the tests that count or
    // compare the stored values would then see it.
    auto it = r.values.find(name);
    if (it == r.values.end()) return QUERY_MISSING;
    // The terminator needs a byte of its own: a text of two characters does not fit a buffer of
    // two.
    if (it->second.size() >= capacity) return QUERY_UNUSABLE;
    copy_text(buf, capacity, it->second.c_str());
    return QUERY_OK;
  }
  static int store_value(void* c, const char* name, const char* text) {
    FakeRegistry& r = self(c);
    // Both failures return before the assignment, so a refused store leaves values as it was.
    if (!r.key_writable) return STORE_NO_KEY;
    if (!r.value_writable) return STORE_FAILED;
    r.values[name] = text;
    return STORE_OK;
  }
  // Replaces %NAME% by the variable's text and leaves a name that is not in environment as it
  // stands, percent signs included.
  static void expand(void* c, const char* text, char* buf, unsigned capacity) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
      // Null when this character is no percent sign or when no second one follows; the character
      // is then copied as ordinary text.
      const char* end = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
      auto var = end ? self(c).environment.find(std::string(p + 1, end)) : self(c).environment.end();
      if (end && var != self(c).environment.end()) {
        out += var->second;
        // Leaves p on the closing percent sign, and the loop's own step then moves past it.
        p = end;
      } else {
        // For an unknown name only the opening percent sign is copied here, so its closing one can
        // still open the next reference: in "%X%TOOLS%" with only TOOLS set, "%X" stays and
        // %TOOLS% is replaced.
        out += *p;
      }
    }
    copy_text(buf, capacity, out.c_str());
  }
};

class Settings : public ::testing::Test {
 protected:
  // The registry is not reset here, because each test gets a new fixture object with a fresh one.
  // Loops that call this by hand have to replace the registry themselves.
  void SetUp() override {
    reset_options(g_options);
    clear_recorded_messages();
  }
  FakeRegistry registry;
};

TEST_F(Settings, FirstRunCreatesEveryValueWithItsDefault) {
  // The install folder is given with and without its final backslash, and both must lead to the
  // same paths, with neither a doubled nor a missing separator.
  for (const char* install : {"C:\\Program Files\\OpenVPN", "C:\\Program Files\\OpenVPN\\"}) {
    SetUp();
    registry = FakeRegistry();
    registry.install_folder = install;
    ASSERT_EQ(load_settings(registry.platform()), 1);
    EXPECT_TRUE(recorded_messages().empty());
    // The whole map is compared, so a value that is written without being listed here fails the
    // test as well as one that is missing.
    const std::map<std::string, std::string> expected = {
        {"config_dir", "C:\\Program Files\\OpenVPN\\config"},
        {"config_ext", "ovpn"},
        {"exe_path", "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe"},
        {"log_dir", "C:\\Program Files\\OpenVPN\\log"},
        {"log_append", "0"},
        {"priority", "NORMAL_PRIORITY_CLASS"},
        {"log_viewer", "C:\\windows\\notepad.exe"},
        {"editor", "C:\\windows\\notepad.exe"},
        {"allow_edit", "1"},
        {"allow_service", "0"},
        {"allow_password", "1"},
        {"allow_proxy", "1"},
        {"service_only", "0"},
        {"show_balloon", "1"},
        {"silent_connection", "1"},
        {"show_script_window", "1"},
        {"disconnect_on_suspend", "1"},
        {"passphrase_attempts", "3"},
        {"connectscript_timeout", "15"},
        {"disconnectscript_timeout", "10"},
        {"preconnectscript_timeout", "10"},
    };
    EXPECT_EQ(registry.values, expected) << install;
    EXPECT_STREQ(g_options.config_dir, "C:\\Program Files\\OpenVPN\\config");
    EXPECT_STREQ(g_options.exe_path, "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe");
    EXPECT_STREQ(g_options.log_viewer, "C:\\windows\\notepad.exe");
    EXPECT_EQ(g_options.passphrase_attempts, 3);
    EXPECT_EQ(g_options.connectscript_timeout, 15);
    EXPECT_EQ(g_options.disconnectscript_timeout, 10);
    EXPECT_EQ(g_options.preconnectscript_timeout, 10);
  }
}

// The policy key wins over the command line and the user's key, for every
// setting; a setting it does not hold is loaded as before.
TEST_F(Settings, APolicyValueWinsOverTheCommandLineAndTheUsersKey) {
  // The four sources overlap on purpose: exe_path and show_balloon are in both keys, config_dir is
  // in the policy and on the command line, log_viewer only on the command line and log_dir only in
  // the user's key.
  registry.values = {{"exe_path", "C:\\mine\\openvpn.exe"}, {"show_balloon", "0"}, {"log_dir", "C:\\mine\\log"}};
  registry.policy = {{"exe_path", "D:\\vpn\\openvpn.exe"},
                     {"show_balloon", "2"},
                     {"config_dir", "D:\\vpn\\config"},
                     {"editor", "%TOOLS%\\ed.exe"}};
  registry.environment = {{"TOOLS", "C:\\tools"}};
  // A field that already holds text when the load begins counts as set on the command line; this
  // is how the tests stand in for an option.
  copy_text(g_options.config_dir, PATH_CAPACITY, "C:\\from the command line");
  copy_text(g_options.log_viewer, PATH_CAPACITY, "C:\\viewer.exe");
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_STREQ(g_options.exe_path, "D:\\vpn\\openvpn.exe");
  EXPECT_STREQ(g_options.show_balloon, "2");
  EXPECT_STREQ(g_options.config_dir, "D:\\vpn\\config");
  EXPECT_STREQ(g_options.editor, "C:\\tools\\ed.exe");
  EXPECT_STREQ(g_options.log_viewer, "C:\\viewer.exe");
  EXPECT_STREQ(g_options.log_dir, "C:\\mine\\log");
  // Nothing of the policy is written to the user's key.
  EXPECT_EQ(registry.values.at("exe_path"), "C:\\mine\\openvpn.exe");
  EXPECT_EQ(registry.values.count("config_dir"), 0u);
  // Taken as it stands only where no variable was expanded.
  EXPECT_EQ(setting_from_policy("exe_path"), 1);
  EXPECT_EQ(setting_from_policy("config_dir"), 1);
  EXPECT_EQ(setting_from_policy("editor"), 0);
  EXPECT_EQ(setting_from_policy("log_viewer"), 0);
  EXPECT_EQ(setting_from_policy("log_dir"), 0);

  // A later load without the policy forgets it.
  registry.policy.clear();
  // Without this the fields would still hold the texts of the first load and would be taken for
  // command line values, so the user's key would not be read.
  reset_options(g_options);
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_STREQ(g_options.exe_path, "C:\\mine\\openvpn.exe");
  EXPECT_EQ(setting_from_policy("exe_path"), 0);
}

// The backslash is added even to nothing, which makes the default path start at the root of the
// drive.
TEST_F(Settings, AnEmptyInstallFolderStillGetsItsBackslash) {
  registry.install_folder = "";
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_STREQ(g_options.config_dir, "\\config");
}

TEST_F(Settings, StoredValuesAreUsedAndKept) {
  registry.values = {{"log_dir", "D:\\logs"}, {"show_balloon", "2"}, {"passphrase_attempts", "5"}};
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_STREQ(g_options.log_dir, "D:\\logs");
  EXPECT_STREQ(g_options.show_balloon, "2");
  // The registry holds text; the loader turns it into a number.
  EXPECT_EQ(g_options.passphrase_attempts, 5);
  EXPECT_EQ(registry.values["log_dir"], "D:\\logs");
}

TEST_F(Settings, ACommandLineValueIsNeitherReadNorCreated) {
  copy_text(g_options.config_dir, PATH_CAPACITY, "E:\\cfg");
  registry.values["config_dir"] = "D:\\stored";
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_STREQ(g_options.config_dir, "E:\\cfg");
  EXPECT_EQ(registry.values["config_dir"], "D:\\stored");

  // The first half had a stored value that might hide a write. With an empty registry, a default
  // created for config_dir would show up in the count.
  registry = FakeRegistry();
  reset_options(g_options);
  copy_text(g_options.config_dir, PATH_CAPACITY, "E:\\cfg");
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_EQ(registry.values.count("config_dir"), 0u);
}

TEST_F(Settings, EnvironmentReferencesAreExpandedInTheFieldOnly) {
  registry.environment["USERPROFILE"] = "C:\\users\\ann";
  registry.values["log_dir"] = "%USERPROFILE%\\vpnlogs";
  // A command line value goes through the same expansion as a stored one.
  copy_text(g_options.editor, PATH_CAPACITY, "%USERPROFILE%\\ed.exe");
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_STREQ(g_options.log_dir, "C:\\users\\ann\\vpnlogs");
  EXPECT_STREQ(g_options.editor, "C:\\users\\ann\\ed.exe");
  // The reference itself stays in the registry, so a later load can follow a changed environment.
  EXPECT_EQ(registry.values["log_dir"], "%USERPROFILE%\\vpnlogs");
}

TEST_F(Settings, AnExpansionLongerThanTheFieldIsCut) {
  registry.environment["BIG"] = std::string(300, 'b');
  registry.values["config_ext"] = "%BIG%";
  ASSERT_EQ(load_settings(registry.platform()), 1);
  // Of the 300 characters, 15 are left, and the load still succeeds: a value that grows too long
  // through expansion is shortened, not refused.
  EXPECT_EQ(std::string(g_options.ext_string), std::string(15, 'b'));
}

struct RangeCase {
  const char* name;
  const char* text;
  int message;  // 0: accepted
  int value;
};

// Text without digits, such as "x" or "-", reads as 0 and is refused only where 0 is out of range.
// The connect timeout accepts 0, while the attempts and the other two timeouts need at least 1.
// The connect timeout takes 99 and refuses 100.
TEST_F(Settings, NumericSettingsAreReadTheAtoiWayAndRangeChecked) {
  const RangeCase cases[] = {
      {"passphrase_attempts", "0", IDS_ERR_PASSPHRASE_ATTEMPTS, 0},
      {"passphrase_attempts", "x", IDS_ERR_PASSPHRASE_ATTEMPTS, 0},
      {"passphrase_attempts", "9", 0, 9},
      {"passphrase_attempts", "-", IDS_ERR_PASSPHRASE_ATTEMPTS, 0},
      {"connectscript_timeout", "0", 0, 0},
      {"connectscript_timeout", "99", 0, 99},
      {"connectscript_timeout", "100", IDS_ERR_CONNECTSCRIPT_TIMEOUT, 100},
      {"connectscript_timeout", "-1", IDS_ERR_CONNECTSCRIPT_TIMEOUT, -1},
      {"connectscript_timeout", " 7", 0, 7},
      {"connectscript_timeout", "7a", 0, 7},
      {"connectscript_timeout", "+8", 0, 8},
      {"disconnectscript_timeout", "0", IDS_ERR_DISCONNECTSCRIPT_TIMEOUT, 0},
      {"disconnectscript_timeout", "1", 0, 1},
      {"preconnectscript_timeout", "0", IDS_ERR_PRECONNECTSCRIPT_TIMEOUT, 0},
      {"preconnectscript_timeout", "99", 0, 99},
  };
  for (const RangeCase& c : cases) {
    SetUp();
    registry = FakeRegistry();
    registry.values[c.name] = c.text;
    int ok = load_settings(registry.platform());
    EXPECT_EQ(ok, c.message == 0 ? 1 : 0) << c.name << "=" << c.text;
    if (c.message != 0) {
      // Exactly one message, because the first failed check ends the load.
      ASSERT_EQ(recorded_messages().size(), 1u) << c.name << "=" << c.text;
      EXPECT_EQ(recorded_messages()[0].id, c.message);
    }
  }
}

TEST_F(Settings, AFailedRangeCheckStopsBeforeTheLaterSettings) {
  // The attempts are checked before the connect timeout is loaded, so the latter must have neither
  // a stored default nor any text in its field.
  registry.values["passphrase_attempts"] = "0";
  ASSERT_EQ(load_settings(registry.platform()), 0);
  EXPECT_EQ(registry.values.count("connectscript_timeout"), 0u);
  EXPECT_STREQ(g_options.connectscript_timeout_text, "");
}

TEST_F(Settings, TheRangeMessageNamesTheRegistryValueForACommandLineValue) {
  // The text goes straight into the field and not into the registry, yet it must pass the same
  // range check and give the same message.
  copy_text(g_options.disconnectscript_timeout_text, TIMEOUT_TEXT_CAPACITY, "0");
  ASSERT_EQ(load_settings(registry.platform()), 0);
  ASSERT_EQ(recorded_messages().size(), 1u);
  EXPECT_EQ(recorded_messages()[0].id, IDS_ERR_DISCONNECTSCRIPT_TIMEOUT);
}

TEST_F(Settings, AnUnusableStoredValueGivesTheDefaultForTheRunAndIsKept) {
  registry.values["passphrase_attempts"] = "12";  // does not fit its field
  registry.unusable["show_balloon"] = true;        // e.g. stored as a number
  ASSERT_EQ(load_settings(registry.platform()), 1);
  EXPECT_EQ(g_options.passphrase_attempts, 3);
  EXPECT_STREQ(g_options.show_balloon, "1");
  EXPECT_EQ(registry.values["passphrase_attempts"], "12");
  // The fake keeps the unusable mark apart from values, so a default written over the bad entry
  // would turn this count into 1.
  EXPECT_EQ(registry.values.count("show_balloon"), 0u);
}

struct FailureCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything and act only on
  // the registry they are given.
  void (*arrange)(FakeRegistry&);
  int message;
};

// Each row breaks one step and leaves the others working, so the single message expected can come
// only from that step. The folder of 260 characters would need 261 bytes with its terminator.
TEST_F(Settings, EachFailureShowsItsMessageAndStopsTheLoad) {
  const FailureCase cases[] = {
      {"no windows dir", [](FakeRegistry& r) { r.has_windows_dir = false; }, IDS_ERR_WINDOWS_DIRECTORY},
      {"no OpenVPN key", [](FakeRegistry& r) { r.has_openvpn_key = false; }, IDS_ERR_OPEN_OPENVPN_KEY},
      {"no install value", [](FakeRegistry& r) { r.has_install_value = false; }, IDS_ERR_READ_INSTALL_FOLDER},
      {"install value too long", [](FakeRegistry& r) { r.install_folder = std::string(260, 'x'); },
       IDS_ERR_READ_INSTALL_FOLDER},
      {"key cannot be created", [](FakeRegistry& r) { r.key_creatable = false; }, IDS_ERR_CREATE_SETTINGS_KEY},
      {"key not writable", [](FakeRegistry& r) { r.key_writable = false; }, IDS_ERR_OPEN_SETTINGS_FOR_WRITING},
      {"value not writable", [](FakeRegistry& r) { r.value_writable = false; }, IDS_ERR_STORE_DEFAULT},
  };
  for (const FailureCase& c : cases) {
    SetUp();
    registry = FakeRegistry();
    // Must come after the registry is replaced, or the switch it turns off would be turned on
    // again.
    c.arrange(registry);
    EXPECT_EQ(load_settings(registry.platform()), 0) << c.what;
    ASSERT_EQ(recorded_messages().size(), 1u) << c.what;
    EXPECT_EQ(recorded_messages()[0].id, c.message) << c.what;
  }
  // The store failure names the value.
  EXPECT_EQ(recorded_messages()[0].text, "config_dir");
}

// Leading blanks and a sign are accepted, reading stops at the first character that is no digit,
// and no digits at all give 0. A number too large for an int gives the largest one, 2147483647,
// instead of wrapping.
TEST(SettingNumber, ReadsLikeAtoiAndSaturates) {
  const std::pair<const char*, int> cases[] = {{"", 0}, {"12", 12}, {"  -3", -3}, {"\t5x", 5}, {"a5", 0},
                                               {"+", 0}, {"007", 7}, {"99999999999999", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(setting_number(c.first), c.second) << c.first;
}

// A stored text as the registry hands it over: with or without its
// terminator, with a NUL inside, exactly filling the buffer or one byte
// too long for it.
TEST(StoredText, IsTerminatedWhenItFitsAndRefusedWhenNot) {
  struct Case {
    // Rows with a NUL inside pass the length explicitly, since a string built from the bare
    // literal would end at the first NUL.
    std::string bytes;  // what the registry wrote into the buffer
    unsigned capacity;
    unsigned expected;  // the stored length with the terminator, 0 when refused
    const char* text;   // what the buffer then holds
  };
  // What counts is the last byte, not any NUL before it. "a\0b\0" fills four bytes, ends in a NUL
  // and is accepted, reading as "a"; "a\0bc" also fills four but has no room left for a terminator
  // and is refused. "abc" in a buffer of four gets the last byte as its terminator and yields 4.
  const Case cases[] = {
      {std::string("abc\0", 4), 8, 4, "abc"},
      {"abc", 8, 4, "abc"},
      {"abc", 4, 4, "abc"},
      {std::string("abc\0", 4), 4, 4, "abc"},
      {"abcd", 4, 0, ""},
      {std::string("a\0bc", 4), 4, 0, ""},
      {std::string("a\0b\0", 4), 4, 4, "a"},
      {"", 4, 1, ""},
      {"", 1, 1, ""},
      {"a", 1, 0, ""},
  };
  for (const Case& c : cases) {
    char buf[16];
    // The filling makes a missing terminator visible: the comparison at the end would run on into
    // the Z characters.
    std::memset(buf, 'Z', sizeof buf);
    std::memcpy(buf, c.bytes.data(), c.bytes.size());
    // The length passed is the number of bytes written, not a string length, because the buffer
    // need not be terminated yet.
    EXPECT_EQ(terminate_stored_text(buf, static_cast<unsigned>(c.bytes.size()), c.capacity), c.expected)
        << c.bytes.size() << " bytes in " << c.capacity;
    EXPECT_STREQ(buf, c.text) << c.bytes.size() << " bytes in " << c.capacity;
  }
}

}  // namespace
