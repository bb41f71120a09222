// Running with administrator rights, the program takes the programs it runs
// and the folders whose files are run only from places administrators
// control; the administrators' policy key wins over the user's key and the
// command line; configuration names that the code page cannot hold are not
// offered.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmoor_test.h"

namespace e2e {
namespace {

// Gives Everyone the right to change the folder and what it holds, as a
// careless installer might. (Wine shows it back through the Unix
// permissions: Everyone then may write.)
::testing::AssertionResult open_to_everyone(const std::string& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)",
                                                            SDDL_REVISION_1, &descriptor, nullptr))
    return ::testing::AssertionFailure() << "cannot make the access list";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  DWORD status = SetNamedSecurityInfoA(const_cast<char*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) return ::testing::AssertionFailure() << "SetNamedSecurityInfo: " << status;
  return ::testing::AssertionSuccess();
}

// One refused setting: where its value comes from, and the message.
struct RefusalCase {
  const char* name;
  const char* setting;
  const char* message;
  // Prepares the world and gives the value as it is stored.
  std::function<std::string(World&)> value;
  // The path in the message, when it is not the value (expanded).
  std::function<std::string(const World&)> shown;
};

// The user's environment for a value that names %QM_TEST_BIN%: a folder of
// the world's root.
EnvOverrides user_environment(const World& w) { return {{"QM_TEST_BIN", join(w.root(), "user bin")}}; }

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedSettingTest : public QuillmoorTest, public ::testing::WithParamInterface<RefusalCase> {};

// Nothing half-starts: the box, exit code 1, and no program was run (not
// even the version probe).
TEST_P(RefusedSettingTest, StartUpEndsWithTheSettingNamedAndNothingRun) {
  const RefusalCase& c = GetParam();
  const std::string value = c.value(world_);
  ASSERT_TRUE(set_setting(c.setting, value));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  const std::string shown = c.shown ? c.shown(world_) : value;
  EXPECT_TRUE(ended_with_box(startup("--connect office.ovpn", user_environment(world_)),
                             format_message(c.message, c.setting, shown.c_str()), 1));
  EXPECT_TRUE(world_.peer_runs().empty()) << "a program ran";
}

// A copy of the peer at a place of the world's root, outside OpenVPN's
// install folder: a folder the user could change.
std::string user_copy(World& w, const std::string& relative) {
  std::string path = join(w.root(), relative);
  make_dirs(parent_folder(path));
  CopyFileA(w.openvpn_exe().c_str(), path.c_str(), FALSE);
  return path;
}

std::string loose_tools(World& w) {
  std::string folder = join(w.install(), "tools");
  make_dirs(folder);
  EXPECT_TRUE(open_to_everyone(folder));
  std::string exe = join(folder, "openvpn.exe");
  CopyFileA(w.openvpn_exe().c_str(), exe.c_str(), FALSE);
  return exe;
}

const RefusalCase kRefusals[] = {
    {"ExePathOutside", "exe_path", text::kSettingOutside,
     [](World& w) { return user_copy(w, "user bin\\openvpn.exe"); }, nullptr},
    {"ConfigFolderOutside", "config_dir", text::kSettingOutside,
     [](World& w) {
       write_file(join(w.root(), "user config\\office.ovpn"), "remote 192.0.2.1\n");
       return join(w.root(), "user config");
     },
     nullptr},
    {"EditorOutside", "editor", text::kSettingOutside, [](World& w) { return user_copy(w, "tools\\editor.exe"); },
     nullptr},
    {"LogViewerOutside", "log_viewer", text::kSettingOutside,
     [](World& w) { return user_copy(w, "tools\\viewer.exe"); }, nullptr},
    // The decision is on the expanded path: the environment is the user's.
    {"ExpandedOutside", "exe_path", text::kSettingOutside,
     [](World& w) {
       user_copy(w, "user bin\\openvpn.exe");
       return std::string("%QM_TEST_BIN%\\openvpn.exe");
     },
     [](const World& w) { return join(w.root(), "user bin\\openvpn.exe"); }},
    {"LooseFolderInsideTheInstall", "exe_path", text::kSettingLoose, loose_tools, nullptr},
    {"WayUpOutOfTheInstall", "exe_path", text::kSettingUncheckable,
     [](World& w) {
       user_copy(w, "user bin\\openvpn.exe");
       return join(w.install(), "..\\..\\user bin\\openvpn.exe");
     },
     nullptr},
    {"RelativePath", "log_viewer", text::kSettingUncheckable, [](World&) { return std::string("viewer.exe"); },
     nullptr},
    {"NetworkPath", "editor", text::kSettingUncheckable,
     [](World&) { return std::string("\\\\server\\share\\editor.exe"); }, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSettingTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits for the version probe and one connection after it.
bool wait_connection(const World& w, std::vector<PeerRun>* runs) {
  return wait_until(
      [&] {
        *runs = w.peer_runs();
        return runs->size() == 2 && (*runs)[1].mode == "connect";
      },
      kStartupTimeoutMs);
}

using PolicyTest = QuillmoorTest;

// The policy's exe_path, outside every trusted place, is the administrators'
// own and wins over the user's key and the command line, both of which
// would be refused.
TEST_F(PolicyTest, APolicyValueWinsOverTheUsersKeyAndTheCommandLine) {
  const std::string policy_exe = user_copy(world_, "deployed\\openvpn.exe");
  const std::string user_exe = user_copy(world_, "user bin\\openvpn.exe");
  ASSERT_TRUE(set_policy("exe_path", policy_exe));
  ASSERT_TRUE(set_setting("exe_path", user_exe));
  ASSERT_TRUE(reached_main_window(startup("--exe_path \"" + user_exe + "\"")));
  std::vector<PeerRun> runs = world_.peer_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].mode, "version");
  EXPECT_TRUE(equal_paths(runs[0].exe, policy_exe)) << runs[0].exe;
  // Nothing of the policy is written to the user's key.
  EXPECT_EQ(settings().at("exe_path").text(), user_exe);
}

// A policy value with a variable is expanded with the user's environment,
// so the result is judged like a user's value.
TEST_F(PolicyTest, APolicyValueWithAVariableIsJudgedOnItsExpansion) {
  const std::string user_exe = user_copy(world_, "user bin\\openvpn.exe");
  ASSERT_TRUE(set_policy("exe_path", "%QM_TEST_BIN%\\openvpn.exe"));
  EXPECT_TRUE(ended_with_box(startup("", {{"QM_TEST_BIN", parent_folder(user_exe)}}),
                             format_message(text::kSettingOutside, "exe_path", user_exe.c_str()), 1));
  EXPECT_TRUE(world_.peer_runs().empty());
}

// The policy's configuration folder: a folder of the world outside the
// install, whose configuration is offered and connects.
TEST_F(PolicyTest, APolicyConfigurationFolderIsUsed) {
  const std::string folder = join(world_.root(), "deployed config");
  ASSERT_TRUE(write_file(join(folder, "office.ovpn"), "remote 192.0.2.1\n"));
  ASSERT_TRUE(set_policy("config_dir", folder));
  ASSERT_TRUE(reached_main_window(startup("--connect office.ovpn")));
  std::vector<PeerRun> runs;
  ASSERT_TRUE(wait_connection(world_, &runs)) << "no connection";
  EXPECT_EQ(runs[1].config, "office.ovpn");
  EXPECT_TRUE(equal_paths(runs[1].cwd, folder)) << runs[1].cwd;
}

// A link on the way is refused even inside a trusted place: the path's
// folders cannot be judged through it. Wine shows the folders that its
// prefix links to Unix folders (the profile's Desktop) as reparse points;
// a policy folder above it makes the place trusted.
TEST_F(PolicyTest, ALinkOnTheWayIsRefusedInsideATrustedPlace) {
  char profile[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("USERPROFILE", profile, sizeof profile);
  ASSERT_TRUE(n > 0 && n < sizeof profile);
  const std::string desktop = join(profile, "Desktop");
  DWORD attributes = GetFileAttributesA(desktop.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << desktop << " is no link here";
  ASSERT_TRUE(set_policy("config_dir", profile));
  const std::string editor = join(desktop, "editor.exe");
  ASSERT_TRUE(set_setting("editor", editor));
  EXPECT_TRUE(ended_with_box(startup(""), format_message(text::kSettingUncheckable, "editor", editor.c_str()), 1));
  EXPECT_TRUE(world_.peer_runs().empty());
}

using ConfigNameTest = QuillmoorTest;

// A full-width quotation mark has a best-fit form, the real quote, in the
// usual code pages: listed with the ANSI functions the name would carry a
// quote into --config "...". It is refused; the other configuration stays.
TEST_F(ConfigNameTest, ANameThatTheCodePageCannotHoldIsNotOffered) {
  const std::wstring name = L"a\xFF02 --up x.bat \xFF02.ovpn";
  const std::string config = world_.config();
  const std::wstring folder(config.begin(), config.end());
  HANDLE file = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  ASSERT_TRUE(world_.add_config("ok.ovpn"));
  char stand_in[MAX_PATH];
  ASSERT_GT(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, stand_in, sizeof stand_in, nullptr,
                                nullptr),
            0);
  // What the ANSI listing makes of it here (when the code page maps it at
  // all): the reason for the refusal.
  char best_fit[MAX_PATH];
  WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, best_fit, sizeof best_fit, nullptr, nullptr);
  if (std::string(best_fit).find('"') == std::string::npos)
    std::printf("note: the code page has no best-fit quote for U+FF02\n");

  ASSERT_TRUE(reached_main_window_after(startup("--connect ok.ovpn"),
                                        {format_message(text::kConfigNameLost, stand_in)}));
  // The other one connects as asked; no OpenVPN is started on the refused
  // name.
  std::vector<PeerRun> runs;
  ASSERT_TRUE(wait_connection(world_, &runs)) << "no connection";
  EXPECT_EQ(runs[1].config, "ok.ovpn");
}

}  // namespace
}  // namespace e2e
