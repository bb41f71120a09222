// Registry settings: the defaults created at the first run, command-line
// overrides, environment references, range checks and OpenVPN's key.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmoor_test.h"

namespace e2e {
namespace {

// The settings in the order in which they are loaded.
const char* const kSettingOrder[] = {
    "config_dir",          "config_ext",         "exe_path",
    "log_dir",             "log_append",         "priority",
    "log_viewer",          "editor",             "allow_edit",
    "allow_service",       "allow_password",     "allow_proxy",
    "service_only",        "show_balloon",       "silent_connection",
    "show_script_window",  "disconnect_on_suspend", "passphrase_attempts",
    "connectscript_timeout", "disconnectscript_timeout", "preconnectscript_timeout",
};

// The value each setting gets at the first run in a world.
std::map<std::string, std::string> default_settings(const World& w) {
  // Serves as the default for both log_viewer and editor. It is built from the machine's own
  // Windows folder, so the expectation does not depend on the drive or folder name of one
  // installation.
  std::string notepad = join(windows_directory(), "notepad.exe");
  // Keep these names in step with kSettingOrder: a setting in one list only would be checked for
  // its presence or for its value, but not for both. The map sorts by name, so the load order is
  // lost here and has to come from kSettingOrder. Numbers are written as text because stored_as
  // expects REG_SZ.
  return {
      {"config_dir", w.config()},
      {"config_ext", "ovpn"},
      {"exe_path", w.openvpn_exe()},
      {"log_dir", w.log()},
      {"log_append", "0"},
      {"priority", "NORMAL_PRIORITY_CLASS"},
      {"log_viewer", notepad},
      {"editor", notepad},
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
}

// Checks one stored setting: REG_SZ, the text, and its NUL in the length.
::testing::AssertionResult stored_as(const std::map<std::string, RegValue>& values,
                                     const std::string& name, const std::string& text) {
  auto it = values.find(name);
  // The name is looked up with find and not with [], which a const map does not offer. A setting
  // that is absent thus gives a readable failure of its own instead of being compared as an empty
  // value.
  if (it == values.end()) return ::testing::AssertionFailure() << name << " was not created";
  if (it->second.type != REG_SZ)
    return ::testing::AssertionFailure() << name << " has type " << it->second.type;
  // Compares the raw bytes and not just the text, so the terminator counts: "0" must be stored as
  // exactly two bytes, the digit and a NUL. A value written without its NUL, or with a second one,
  // fails although it would look the same in an editor. The byte count in the message makes that
  // difference visible.
  if (it->second.data != text + std::string(1, '\0'))
    return ::testing::AssertionFailure() << name << " holds \"" << it->second.text()
                                         << "\" (" << it->second.data.size()
                                         << " bytes), expected \"" << text << "\" and its NUL";
  return ::testing::AssertionSuccess();
}

// The parameter tells whether the install folder in HKLM is written with a backslash at its end.
class FirstRunTest : public QuillmoorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstRunTest, CreatesEveryValueWithItsDefault) {
  bool trailing_backslash = GetParam();
  // The null name addresses the key's default value. The expected settings are the same strings
  // for both parameters, so a backslash at the end must leave no trace in the created values, such
  // as a doubled separator in exe_path.
  ASSERT_TRUE(reg_set_string(HKEY_LOCAL_MACHINE, kOpenVpnKey, nullptr,
                             world_.install() + (trailing_backslash ? "\\" : "")));
  // Without this check a key left by an earlier run could supply the values, and the test would
  // pass without the program having created any.
  ASSERT_FALSE(reg_key_exists(HKEY_CURRENT_USER, kQuillmoorKey));
  ASSERT_TRUE(reached_main_window(startup("")));

  std::map<std::string, RegValue> values = settings();
  // EXPECT, not ASSERT, lets the loop go on after a wrong setting, so one run lists all the
  // defaults that differ.
  for (const auto& expected : default_settings(world_))
    EXPECT_TRUE(stored_as(values, expected.first, expected.second));

  // The probe ran the default exe_path, in its folder.
  std::vector<PeerRun> runs = world_.peer_runs();
  // Has to be an ASSERT: the next lines index runs[0], which does not exist when no run was
  // recorded.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(equal_paths(runs[0].exe, world_.openvpn_exe())) << runs[0].exe;
  EXPECT_TRUE(equal_paths(runs[0].cwd, world_.bin())) << runs[0].cwd;
}

INSTANTIATE_TEST_SUITE_P(InstallFolder, FirstRunTest, ::testing::Bool(),
                         [](const auto& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores. That is why the parameter is
                           // spelled out in words.
                           return std::string(info.param ? "WithTrailingBackslash"
                                                         : "WithoutTrailingBackslash");
                         });

using SettingsTest = QuillmoorTest;

TEST_F(SettingsTest, StoredValuesAreKeptAndOnlyMissingOnesCreated) {
  // A viewer in the Windows folder: the elevated program takes programs
  // from places only administrators can change.
  const std::string viewer = join(windows_directory(), "tools\\viewer.exe");
  // The three stored values differ from their defaults, which are "1", Notepad's path and "15". If
  // start-up wrote a default over one of them, stored_as would notice; with a value equal to the
  // default it could not.
  ASSERT_TRUE(set_setting("allow_edit", "0"));
  ASSERT_TRUE(set_setting("log_viewer", viewer));
  ASSERT_TRUE(set_setting("connectscript_timeout", "0"));
  ASSERT_TRUE(reached_main_window(startup("")));
  std::map<std::string, RegValue> values = settings();
  EXPECT_TRUE(stored_as(values, "allow_edit", "0"));
  EXPECT_TRUE(stored_as(values, "log_viewer", viewer));
  EXPECT_TRUE(stored_as(values, "connectscript_timeout", "0"));
  // These two were not stored beforehand, so they show the other half: values already in the key
  // do not keep the absent ones from being created.
  EXPECT_TRUE(stored_as(values, "allow_password", "1"));
  EXPECT_TRUE(stored_as(values, "exe_path", world_.openvpn_exe()));
}

// A setting given on the command line: its registry value is neither read
// nor created.
struct OverrideCase {
  // Without the leading dashes, which the test adds.
  const char* option;
  // Kept apart from the option because the two can differ: --ext_string overrides config_ext,
  // --append_string log_append and --priority_string priority.
  const char* value_name;
  // A function and not a string, because the table is built before any test has a world, while
  // paths such as the config folder are known only from the world of the running test.
  std::function<std::string(const World&)> value;
};

// GoogleTest calls this to show the parameter in its messages. Without it the struct would be
// printed as a dump of its bytes.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.option; }

class CommandLineOverrideTest : public QuillmoorTest,
                                public ::testing::WithParamInterface<OverrideCase> {};

// Each case overrides one setting and then walks through the whole list: the overridden name must
// be absent and the other twenty present. Checking the rest shows that an override skips its own
// value only and does not cut the loading short.
TEST_P(CommandLineOverrideTest, RegistryValueIsNotCreated) {
  const OverrideCase& c = GetParam();
  // The value is quoted so that a path with spaces stays one argument. The allow_edit case, for
  // example, gives --allow_edit "0".
  ASSERT_TRUE(reached_main_window(
      startup(std::string("--") + c.option + " \"" + c.value(world_) + "\"")));
  std::map<std::string, RegValue> values = settings();
  for (const char* name : kSettingOrder) {
    // The conversion to std::string makes this a comparison of text. Comparing the two pointers
    // would depend on whether equal literals share an address.
    if (std::string(name) == c.value_name) {
      EXPECT_EQ(values.count(name), 0u) << name << " must not be created";
    } else {
      EXPECT_EQ(values.count(name), 1u) << name << " must be created";
    }
  }
}

// Turns a constant into the function that OverrideCase wants; the world is ignored. Only the
// pointer is captured, so the text must outlive the table, as a string literal does.
std::function<std::string(const World&)> fixed(const char* text) {
  return [text](const World&) { return std::string(text); };
}

// The values only have to be ones that start-up accepts, since the test looks at which registry
// values exist and not at their contents. Some therefore equal the default, such as "0" for
// allow_service. A new numeric case must stay within the limits that RangeTest covers.
const OverrideCase kOverrideCases[] = {
    {"config_dir", "config_dir", [](const World& w) { return w.config(); }},
    {"ext_string", "config_ext", fixed("ovpn")},
    {"exe_path", "exe_path", [](const World& w) { return w.openvpn_exe(); }},
    {"log_dir", "log_dir", [](const World& w) { return w.log(); }},
    {"append_string", "log_append", fixed("1")},
    {"priority_string", "priority", fixed("HIGH_PRIORITY_CLASS")},
    {"log_viewer", "log_viewer", [](const World&) { return join(windows_directory(), "viewer.exe"); }},
    {"editor", "editor", [](const World&) { return join(windows_directory(), "editor.exe"); }},
    {"allow_edit", "allow_edit", fixed("0")},
    {"allow_service", "allow_service", fixed("0")},
    {"allow_password", "allow_password", fixed("0")},
    {"allow_proxy", "allow_proxy", fixed("0")},
    {"show_balloon", "show_balloon", fixed("2")},
    {"service_only", "service_only", fixed("0")},
    {"show_script_window", "show_script_window", fixed("0")},
    {"silent_connection", "silent_connection", fixed("0")},
    {"passphrase_attempts", "passphrase_attempts", fixed("5")},
    {"connectscript_timeout", "connectscript_timeout", fixed("20")},
    {"disconnectscript_timeout", "disconnectscript_timeout", fixed("20")},
    {"preconnectscript_timeout", "preconnectscript_timeout", fixed("20")},
};

INSTANTIATE_TEST_SUITE_P(Options, CommandLineOverrideTest, ::testing::ValuesIn(kOverrideCases),
                         [](const auto& info) { return std::string(info.param.option); });

TEST_F(SettingsTest, CommandLineValueIsNotRead) {
  // The stored folder holds no a.ovpn; the one on the command line does.
  ASSERT_TRUE(set_setting("config_dir", join(world_.root(), "elsewhere")));
  // Must come before startup, as --connect looks for the file while the program starts. If the
  // stored folder were used instead, the run would end in the kAutostartMissing box.
  ASSERT_TRUE(world_.add_config("a.ovpn"));
  ASSERT_TRUE(reached_main_window(
      startup("--config_dir \"" + world_.config() + "\" --connect a.ovpn")));
  // The override holds for one run: the stored folder must not be replaced by the one from the
  // command line.
  EXPECT_TRUE(stored_as(settings(), "config_dir", join(world_.root(), "elsewhere")));
}

// Environment references: expanded for the run, kept as they are in the
// registry.
TEST_F(SettingsTest, StoredReferenceIsExpandedAndKept) {
  // The variable is defined only by the pair handed to startup below. The recorded path of the
  // probe therefore shows that the program expanded the reference, and the last check that it did
  // not write the result back.
  ASSERT_TRUE(set_setting("exe_path", "%QM_TEST_BIN%\\openvpn.exe"));
  ASSERT_TRUE(reached_main_window(startup("", {{"QM_TEST_BIN", world_.bin()}})));
  std::vector<PeerRun> runs = world_.peer_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(equal_paths(runs[0].exe, world_.openvpn_exe())) << runs[0].exe;
  EXPECT_TRUE(stored_as(settings(), "exe_path", "%QM_TEST_BIN%\\openvpn.exe"));
}

// Names a program that does not exist, so that the failing start puts the path on screen. The box
// must show the expanded path, not the text with %QM_TEST_BIN%, and the folder must be the
// expanded one too.
TEST_F(SettingsTest, ExpandedReferenceAppearsInTheMessage) {
  ASSERT_TRUE(set_setting("exe_path", "%QM_TEST_BIN%\\missing.exe"));
  std::string expanded = join(world_.bin(), "missing.exe");
  ASSERT_TRUE(ended_with_box(startup("", {{"QM_TEST_BIN", world_.bin()}}),
                             format_message(text::kCreateProcessFailed, expanded.c_str(),
                                            "openvpn --version", world_.bin().c_str()),
                             1));
}

TEST_F(SettingsTest, ReferenceOnTheCommandLineIsExpanded) {
  ASSERT_TRUE(reached_main_window(startup("--exe_path \"%QM_TEST_BIN%\\openvpn.exe\"",
                                          {{"QM_TEST_BIN", world_.bin()}})));
  // Expansion must not turn an override into a stored value: neither the reference nor the
  // expanded path may appear in the registry.
  EXPECT_EQ(settings().count("exe_path"), 0u);
}

// The main window is the proof here: a.ovpn lies only in the folder that the variable names, so an
// unexpanded path would end in the box for a configuration that cannot be found.
TEST_F(SettingsTest, StoredConfigFolderReferenceIsExpanded) {
  ASSERT_TRUE(set_setting("config_dir", "%QM_TEST_CONFIG%"));
  ASSERT_TRUE(world_.add_config("a.ovpn"));
  ASSERT_TRUE(reached_main_window(startup("--connect a.ovpn", {{"QM_TEST_CONFIG", world_.config()}})));
}

// Stored values of the wrong type or too long for their field: the default
// is used for the run.
struct UnusableValueCase {
  const char* name;
  const char* value_name;
  DWORD type;
  // The bytes exactly as they go into the registry, so a string has to bring its own NUL; see sz.
  std::string data;
  const char* args;
  bool reaches_window;  // else 1238 for the --connect name
};

void PrintTo(const UnusableValueCase& c, std::ostream* os) { *os << c.name; }

class UnusableValueTest : public QuillmoorTest,
                          public ::testing::WithParamInterface<UnusableValueCase> {};

TEST_P(UnusableValueTest, DefaultIsUsedForTheRun) {
  const UnusableValueCase& c = GetParam();
  ASSERT_TRUE(world_.add_config("a.ovpn"));
  // Matches the extension of fifteen characters in the ExtensionThatFits case. That case then has
  // a configuration to find, and the box is about the requested a.ovpn alone.
  ASSERT_TRUE(world_.add_config("a.abcdefghijklmno"));
  // Written raw because the cases need types and lengths that a plain string setting would not
  // give.
  ASSERT_TRUE(reg_set_raw(HKEY_CURRENT_USER, kQuillmoorKey, c.value_name, c.type, c.data));
  Quillmoor::Outcome out = startup(c.args);
  if (c.reaches_window) {
    EXPECT_TRUE(reached_main_window(out));
  } else {
    EXPECT_TRUE(ended_with_box(out, format_message(text::kAutostartMissing, "a.ovpn"), 1));
  }
}

// The NUL is added as a std::string of length one. Adding the literal "\0" would append nothing,
// since a C string ends at its first NUL.
std::string sz(const std::string& text) { return text + std::string(1, '\0'); }
// The bytes of v in memory order, which on Windows puts the lowest first: dword(1) gives 01 00 00
// 00.
std::string dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// Each value is chosen so that using it would show. The stored exe_path texts name no program that
// could be probed. For passphrase_attempts, "10" or a DWORD of 0 would fail the range check, so
// reaching the window means that the default 3 was taken. Length is judged before range: "100"
// still fits a timeout and is refused in RangeTest, whereas "1000" does not fit and gives way to
// the default 15.
const UnusableValueCase kUnusableValueCases[] = {
    {"ExePathAsDword", "exe_path", REG_DWORD, dword(1), "", true},
    {"ExePathAsExpandString", "exe_path", REG_EXPAND_SZ, sz("C:\\nowhere\\openvpn.exe"), "", true},
    {"ExePathTooLong", "exe_path", REG_SZ, sz("C:\\" + std::string(300, 'x') + "\\openvpn.exe"), "",
     true},
    {"ConfigFolderTooLong", "config_dir", REG_SZ, sz("C:\\" + std::string(300, 'y')),
     "--connect a.ovpn", true},
    {"ExtensionTooLong", "config_ext", REG_SZ, sz("abcdefghijklmnop"), "--connect a.ovpn", true},
    // Fifteen characters fit: the extension is used, so a.ovpn is no configuration.
    {"ExtensionThatFits", "config_ext", REG_SZ, sz("abcdefghijklmno"), "--connect a.ovpn", false},
    {"PassphraseAttemptsTooLong", "passphrase_attempts", REG_SZ, sz("10"), "", true},
    {"PassphraseAttemptsAsDword", "passphrase_attempts", REG_DWORD, dword(0), "", true},
    {"TimeoutTooLong", "connectscript_timeout", REG_SZ, sz("1000"), "", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnusableValueTest, ::testing::ValuesIn(kUnusableValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The numeric settings: converted the atoi way and range-checked; a failed
// check stops start-up before anything else happens, and the settings after
// it are not loaded.
struct RangeCase {
  const char* name;
  const char* value_name;
  // Kept as text, so that signs, blanks and letters reach the program's conversion unchanged.
  const char* stored;
  const char* message;  // null: accepted
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeTest : public QuillmoorTest, public ::testing::WithParamInterface<RangeCase> {};

// A refused value must stop start-up at a precise point. Only the tested setting is stored
// beforehand, so any other value found afterwards was created by this run, and the registry shows
// how far loading got.
TEST_P(RangeTest, IsCheckedAtStartup) {
  const RangeCase& c = GetParam();
  ASSERT_TRUE(set_setting(c.value_name, c.stored));
  Quillmoor::Outcome out = startup("");
  if (!c.message) {
    EXPECT_TRUE(reached_main_window(out));
    return;
  }
  ASSERT_TRUE(ended_with_box(out, c.message, 1));
  EXPECT_TRUE(world_.peer_runs().empty()) << "OpenVPN must not be probed";
  std::map<std::string, RegValue> values = settings();
  // The flag is raised after the name has been checked, so the refused setting itself still counts
  // as loaded. With passphrase_attempts, the eighteenth name, the first eighteen must exist and
  // the three timeouts behind it must not.
  bool after = false;
  for (const char* name : kSettingOrder) {
    EXPECT_EQ(values.count(name), after ? 0u : 1u)
        << name << (after ? " must not be loaded after the failed check" : " must be loaded");
    if (std::string(name) == c.value_name) after = true;
  }
  // The refused text stays as the user stored it; it is neither corrected nor replaced by the
  // default.
  EXPECT_TRUE(stored_as(values, c.value_name, c.stored));
}

// Leading blanks and a plus sign are skipped and conversion ends at the first other character, so
// " 7", "7a" and "+7" all give 7. Text without digits gives 0. That makes "abc" acceptable for
// connectscript_timeout, whose range begins at 0, while "x" is refused for
// disconnectscript_timeout and passphrase_attempts, which begin at 1. The remaining cases sit on
// the limits or one step beyond, such as 99 and 100.
const RangeCase kRangeCases[] = {
    {"AttemptsZero", "passphrase_attempts", "0", text::kPassphraseAttemptsRange},
    {"AttemptsLetter", "passphrase_attempts", "x", text::kPassphraseAttemptsRange},
    {"AttemptsMinus", "passphrase_attempts", "-", text::kPassphraseAttemptsRange},
    {"AttemptsOne", "passphrase_attempts", "1", nullptr},
    {"AttemptsNine", "passphrase_attempts", "9", nullptr},
    {"ConnectZero", "connectscript_timeout", "0", nullptr},
    {"ConnectNinetyNine", "connectscript_timeout", "99", nullptr},
    {"ConnectHundred", "connectscript_timeout", "100", text::kConnectScriptTimeoutRange},
    {"ConnectMinusOne", "connectscript_timeout", "-1", text::kConnectScriptTimeoutRange},
    {"ConnectBlankSeven", "connectscript_timeout", " 7", nullptr},
    {"ConnectSevenLetter", "connectscript_timeout", "7a", nullptr},
    {"ConnectNoDigitsIsZero", "connectscript_timeout", "abc", nullptr},
    {"DisconnectZero", "disconnectscript_timeout", "0", text::kDisconnectScriptTimeoutRange},
    {"DisconnectNoDigits", "disconnectscript_timeout", "x", text::kDisconnectScriptTimeoutRange},
    {"DisconnectOne", "disconnectscript_timeout", "1", nullptr},
    {"DisconnectHundred", "disconnectscript_timeout", "100", text::kDisconnectScriptTimeoutRange},
    {"DisconnectBlankSeven", "disconnectscript_timeout", " 7", nullptr},
    {"PreconnectZero", "preconnectscript_timeout", "0", text::kPreconnectScriptTimeoutRange},
    {"PreconnectNinetyNine", "preconnectscript_timeout", "99", nullptr},
    {"PreconnectHundred", "preconnectscript_timeout", "100", text::kPreconnectScriptTimeoutRange},
    {"PreconnectPlusSeven", "preconnectscript_timeout", "+7", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, RangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both values are out of range. passphrase_attempts is loaded first, so its box ends the run and
// the bad timeout is never reached.
TEST_F(SettingsTest, FirstFailedCheckIsTheOnlyOneReported) {
  ASSERT_TRUE(set_setting("passphrase_attempts", "0"));
  ASSERT_TRUE(set_setting("preconnectscript_timeout", "0"));
  ASSERT_TRUE(ended_with_box(startup(""), text::kPassphraseAttemptsRange, 1));
}

// OpenVPN's install folder: HKLM\Software\OpenVPN and its default value.
struct InstallKeyCase {
  const char* name;
  // Changes HKLM after the fixture has prepared the world and before the program starts. It takes
  // no world, so a case can use fixed texts only.
  std::function<void()> setup;
  const char* message;
};

void PrintTo(const InstallKeyCase& c, std::ostream* os) { *os << c.name; }

class InstallKeyTest : public QuillmoorTest, public ::testing::WithParamInterface<InstallKeyCase> {};

TEST_P(InstallKeyTest, StopsStartupBeforeAnySetting) {
  GetParam().setup();
  ASSERT_TRUE(ended_with_box(startup(""), GetParam().message, 1));
  // The install folder is read before the settings, so a failure there must leave the user's key
  // without a single value.
  EXPECT_TRUE(settings().empty()) << "no setting is loaded without the install folder";
  EXPECT_TRUE(world_.peer_runs().empty());
}

// Leaves the key in place with a named value but no default one. The program can then open the key
// and must report kNoInstallFolder; reporting kNoOpenVpnKey would mean that it mixed up the two
// failures.
void without_default_value() {
  reg_delete_value(HKEY_LOCAL_MACHINE, kOpenVpnKey, nullptr);
  reg_set_string(HKEY_LOCAL_MACHINE, kOpenVpnKey, "other", "C:\\x");
}

// Only an absent key gives kNoOpenVpnKey; the other cases have the key but no usable default
// value. Unlike a setting of the wrong type or length, the install folder has no default to fall
// back on, so start-up ends.
const InstallKeyCase kInstallKeyCases[] = {
    {"KeyMissing", [] { reg_delete_tree(HKEY_LOCAL_MACHINE, kOpenVpnKey); }, text::kNoOpenVpnKey},
    {"DefaultValueMissing", without_default_value, text::kNoInstallFolder},
    {"DefaultValueIsADword",
     [] { reg_set_dword(HKEY_LOCAL_MACHINE, kOpenVpnKey, nullptr, 1); }, text::kNoInstallFolder},
    {"DefaultValueIsAnExpandString",
     [] {
       // The text itself is an ordinary path without any reference, so it is the type alone that
       // makes the value unusable.
       reg_set_raw(HKEY_LOCAL_MACHINE, kOpenVpnKey, nullptr, REG_EXPAND_SZ, sz("C:\\OpenVPN"));
     },
     text::kNoInstallFolder},
    {"DefaultValueTooLong",
     [] {
       // The path has 3 + 260 = 263 characters, more than the 260 of MAX_PATH, which include the
       // NUL.
       reg_set_string(HKEY_LOCAL_MACHINE, kOpenVpnKey, nullptr, "C:\\" + std::string(260, 'z'));
     },
     text::kNoInstallFolder},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallKeyTest, ::testing::ValuesIn(kInstallKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
