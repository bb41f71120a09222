// The release's setup program as a user and the desktop meet it: a silent
// install and what it leaves on the machine, the installed program starting
// with its tray icon, an upgrade over a running Quillmoor with a connection
// up, a silent uninstall, and the interactive pages walked through once.
//
// Environment: QM_EXE names the release's quillmoor.exe (the bytes the setup
// must install), QM_SETUP_EXE the setup program, QM_PEER_EXE the test peer
// that stands in for openvpn.exe, and QM_SHOTS_DIR, when set, the folder
// where a picture of the setup's first page is kept (installer-welcome.png;
// tests/screenshots/pictures.h).
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_helpers.h"
#include "harness.h"
#include "probe_client.h"
#include "prompt_helpers.h"
#include "../screenshots/pictures.h"

namespace e2e {
namespace {

constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmoor";
constexpr char kSetupCaption[] = "Quillmoor Setup";
constexpr char kOpenVpnMissing[] =
    "OpenVPN does not seem to be installed on this computer (there is no HKLM\\Software\\OpenVPN).\r\n\r\n"
    "Quillmoor needs OpenVPN to connect. You can go on with this setup and install OpenVPN afterwards.";
// How long a setup or uninstall may take here, question and all.
constexpr DWORD kSetupTimeoutMs = 60000;

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string shell_folder(int csidl) {
  char path[MAX_PATH] = "";
  if (FAILED(SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return "";
  return path;
}

// The 32-bit Program Files, as a 32-bit setup names it.
std::string install_dir() { return join(shell_folder(CSIDL_PROGRAM_FILES), "Quillmoor"); }
std::string installed_exe() { return join(install_dir(), "quillmoor.exe"); }
std::string shortcut_path() { return join(shell_folder(CSIDL_COMMON_PROGRAMS), "Quillmoor.lnk"); }

// Where the Task Scheduler keeps the definition of a task: System32\Tasks
// (a 32-bit process on 64-bit Windows reaches it through Sysnative).
std::string task_file() {
  std::string windows = windows_directory();
  std::string native = join(windows, "Sysnative");
  std::string system = GetFileAttributesA(native.c_str()) != INVALID_FILE_ATTRIBUTES ? native : join(windows, "System32");
  return join(join(system, "Tasks"), "Quillmoor");
}

// A task definition is UTF-16; its ASCII text is enough to look into.
std::string task_text() {
  std::string bytes, text;
  if (!read_file(task_file(), &bytes)) return "";
  for (char c : bytes)
    if (c != '\0') text += c;
  return text;
}

std::string reg_text(const char* name) {
  std::optional<RegValue> v = reg_get(HKEY_LOCAL_MACHINE, kUninstallKey, name);
  return v && v->type == REG_SZ ? v->text() : "<missing>";
}
std::optional<DWORD> reg_dword(const char* name) {
  std::optional<RegValue> v = reg_get(HKEY_LOCAL_MACHINE, kUninstallKey, name);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  return *reinterpret_cast<const DWORD*>(v->data.data());
}

// The target, arguments and working folder of a shortcut.
struct Shortcut {
  std::string target, arguments, folder;
};
std::optional<Shortcut> read_shortcut(const std::string& path) {
  std::optional<Shortcut> found;
  IShellLinkA* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&link))))
    return found;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    std::wstring wide(path.begin(), path.end());
    if (SUCCEEDED(file->Load(wide.c_str(), STGM_READ))) {
      char target[MAX_PATH] = "", arguments[MAX_PATH] = "", folder[MAX_PATH] = "";
      link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
      link->GetArguments(arguments, MAX_PATH);
      link->GetWorkingDirectory(folder, MAX_PATH);
      found = Shortcut{target, arguments, folder};
    }
    file->Release();
  }
  link->Release();
  return found;
}

// The first child window of a window (at any depth) with the class and,
// unless it is null, the text; `seen` collects what was looked at.
struct ChildSearch {
  const char* window_class;
  const std::string* text;
  HWND found;
  std::string seen;
};

BOOL CALLBACK match_child(HWND child, LPARAM param) {
  ChildSearch* s = reinterpret_cast<ChildSearch*>(param);
  char cls[64] = "", txt[256] = "";
  GetClassNameA(child, cls, sizeof cls);
  GetWindowTextA(child, txt, sizeof txt);
  s->seen += std::string(" ") + cls + "[" + txt + "]";
  if (lstrcmpiA(cls, s->window_class) != 0 || (s->text != nullptr && *s->text != txt)) return TRUE;
  s->found = child;
  return FALSE;
}

HWND find_child(HWND parent, const char* window_class, const std::string* text, std::string* seen = nullptr) {
  ChildSearch search = {window_class, text, nullptr, ""};
  EnumChildWindows(parent, match_child, reinterpret_cast<LPARAM>(&search));
  if (seen) *seen = search.seen;
  return search.found;
}
HWND find_child(HWND parent, const char* window_class, const std::string& text, std::string* seen = nullptr) {
  return find_child(parent, window_class, &text, seen);
}

class InstallerTest : public ConnectionWorld {
 protected:
  void SetUp() override {
    ConnectionWorld::SetUp();
    if (HasFatalFailure()) return;
    setup_exe_ = env_value("QM_SETUP_EXE");
    ASSERT_FALSE(setup_exe_.empty()) << "QM_SETUP_EXE must name the setup program (a Windows path)";
    ASSERT_TRUE(read_file(quillmoor_exe(), &release_bytes_)) << quillmoor_exe();
    CoInitialize(nullptr);
    remove_install();
  }

  void TearDown() override {
    ConnectionWorld::TearDown();
    remove_install();
    CoUninitialize();
  }

  // Whatever a test left installed goes: through the uninstaller where
  // there is one (run from a copy, waited for), then by hand.
  void remove_install() {
    kill_processes("quillmoor.exe", "");
    std::string uninstaller = join(install_dir(), "uninstall.exe");
    if (file_exists(uninstaller)) {
      std::string copy = join(temp_folder(), "qm-uninstall-" + std::to_string(GetCurrentProcessId()) + ".exe");
      if (CopyFileA(uninstaller.c_str(), copy.c_str(), FALSE)) {
        std::unique_ptr<Quillmoor> p = run(copy, "/S _?=" + install_dir());
        if (p) p->wait_exit(kSetupTimeoutMs);
        p.reset();
        DeleteFileA(copy.c_str());
      }
    }
    remove_tree(install_dir());
    DeleteFileA(shortcut_path().c_str());
    reg_delete_tree(HKEY_LOCAL_MACHINE, kUninstallKey);
  }

  // Starts a program with the command line "\"exe\" args".
  std::unique_ptr<Quillmoor> run(const std::string& exe, const std::string& args) {
    std::unique_ptr<Quillmoor> p(new Quillmoor());
    std::string error;
    const std::string folder = world_.root().empty() ? temp_folder() : world_.root();
    if (!p->start(exe, args, folder, {}, &error)) {
      ADD_FAILURE() << "cannot start " << exe << ": " << error;
      return nullptr;
    }
    return p;
  }

  // Runs the setup with the arguments to its end; its exit code.
  std::optional<DWORD> run_setup(const std::string& args) {
    std::unique_ptr<Quillmoor> setup = run(setup_exe_, args);
    if (!setup) return std::nullopt;
    return setup->wait_exit(kSetupTimeoutMs);
  }

  // Starts the installed program as its shortcut does, with the peer's
  // records on, and waits for its main window; the tests' q_ and main_.
  HWND start_installed(const std::string& args = "") {
    installed_.reset(new Quillmoor());
    std::string error;
    if (!installed_->start(installed_exe(), args, install_dir(), {{"QM_PEER_RECORD", world_.records()}}, &error)) {
      ADD_FAILURE() << "cannot start the installed program: " << error;
      return nullptr;
    }
    q_ = installed_.get();
    main_ = q_->wait_main_window();
    if (main_ == nullptr) ADD_FAILURE() << "no main window; boxes: " << describe_boxes();
    return main_;
  }

  // The installed program is the release's, byte for byte.
  bool installed_is_release() {
    std::string bytes;
    return read_file(installed_exe(), &bytes) && bytes == release_bytes_;
  }

  // The processes of the installed Quillmoor.
  std::vector<DWORD> installed_processes() { return find_processes("", install_dir(), false); }

  std::string setup_exe_;
  std::string release_bytes_;
  std::unique_ptr<Quillmoor> installed_;
};

TEST_F(InstallerTest, SilentInstallPutsEverythingInPlaceAndTheProgramStartsWithItsTrayIcon) {
  std::optional<DWORD> code = run_setup("/S");
  ASSERT_TRUE(code.has_value()) << "the setup did not end";
  EXPECT_EQ(*code, 0u);

  const std::string dir = install_dir();
  EXPECT_TRUE(installed_is_release()) << installed_exe();
  EXPECT_TRUE(file_exists(join(dir, "uninstall.exe")));

  std::optional<Shortcut> link = read_shortcut(shortcut_path());
  ASSERT_TRUE(link.has_value()) << shortcut_path();
  EXPECT_TRUE(equal_paths(link->target, installed_exe())) << link->target;
  EXPECT_EQ(link->arguments, "");

  struct Value {
    const char* name;
    std::string text;
  };
  const Value texts[] = {
      {"DisplayName", "Quillmoor"},
      {"DisplayVersion", "1.0.0"},
      {"Publisher", "Brackenfold"},
      {"DisplayIcon", installed_exe() + ",0"},
      {"UninstallString", "\"" + join(dir, "uninstall.exe") + "\""},
      {"QuietUninstallString", "\"" + join(dir, "uninstall.exe") + "\" /S"},
      {"InstallLocation", dir},
  };
  for (const Value& v : texts) EXPECT_EQ(reg_text(v.name), v.text) << v.name;
  for (const char* flag : {"NoModify", "NoRepair"}) EXPECT_EQ(reg_dword(flag), std::optional<DWORD>(1)) << flag;
  // The size in KiB of what was installed.
  std::optional<DWORD> size = reg_dword("EstimatedSize");
  ASSERT_TRUE(size.has_value());
  EXPECT_GE(*size, release_bytes_.size() / 1024);
  EXPECT_LE(*size, release_bytes_.size() / 1024 + 1024);

  // The log-on task is there, for the installing user (Wine keeps no more
  // of it than its description and settings; see the README).
  const std::string task = task_text();
  EXPECT_NE(task.find("<Author>Brackenfold</Author>"), std::string::npos) << task;
  EXPECT_NE(task.find("Starts Quillmoor with administrator rights when "), std::string::npos) << task;
  EXPECT_NE(task.find("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"), std::string::npos) << task;
  EXPECT_NE(task.find("<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"), std::string::npos);

  // Started the way the shortcut starts it: up, without a box, and its
  // icon comes back when the notification area asks for it again.
  ASSERT_NE(start_installed(), nullptr);
  probe_.reset(new Probe());
  std::string error;
  ASSERT_TRUE(probe_->attach(main_, &error)) << error;
  DWORD_PTR result;
  SendMessageTimeoutA(main_, RegisterWindowMessageA("TaskbarCreated"), 0, 0, SMTO_NORMAL, 5000, &result);
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& call : probe_->tray_calls())
          if (call.compare(0, 6, "msg=0 ") == 0) return true;
        return false;
      },
      5000));
  EXPECT_EQ(describe_boxes(), "none");
}

// A string of a program's version record, in the first language it lists;
// "<missing>" when there is none.
std::string version_string(const std::string& exe, const char* name) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(exe.c_str(), &ignored);
  std::string data(size, '\0');
  if (size == 0 || !GetFileVersionInfoA(exe.c_str(), 0, size, &data[0])) return "<missing>";
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4) return "<missing>";
  const WORD* language = static_cast<const WORD*>(value);
  char block[64];
  std::snprintf(block, sizeof block, "\\StringFileInfo\\%04x%04x\\", language[0], language[1]);
  const std::string path = block + std::string(name);
  if (!VerQueryValueA(data.data(), path.c_str(), &value, &length) || length == 0) return "<missing>";
  return std::string(static_cast<const char*>(value));
}

TEST_F(InstallerTest, TheSetupProgramCarriesTheVersionAndTheProgramsIcon) {
  struct Field {
    const char* name;
    const char* text;
  };
  const Field fields[] = {
      {"FileVersion", "1.0.0.0"},  {"ProductVersion", "1.0.0.0"}, {"ProductName", "Quillmoor"},
      {"CompanyName", "Brackenfold"}, {"FileDescription", "Quillmoor Setup"},
  };
  for (const Field& f : fields) EXPECT_EQ(version_string(setup_exe_, f.name), f.text) << f.name;
  // The same 32-pixel picture as the program's own icon.
  HICON setup_icon = nullptr, program_icon = nullptr;
  ASSERT_EQ(ExtractIconExA(setup_exe_.c_str(), 0, &setup_icon, nullptr, 1), 1u);
  ASSERT_EQ(ExtractIconExA(quillmoor_exe().c_str(), 0, &program_icon, nullptr, 1), 1u);
  EXPECT_EQ(pixels(nullptr, 0, 0, 32, 32, setup_icon, 0), pixels(nullptr, 0, 0, 32, 32, program_icon, 0));
  DestroyIcon(setup_icon);
  DestroyIcon(program_icon);
}

TEST_F(InstallerTest, TheLogOnTaskFollowsTheChoiceAndAnUpgradeKeepsIt) {
  struct Step {
    const char* args;
    bool task;
  };
  const Step steps[] = {
      {"/S /STARTATLOGON=0", false},
      {"/S", false},  // the earlier install's choice
      {"/S /STARTATLOGON=1", true},
      {"/S", true},
      {"/S /STARTATLOGON=0", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    std::optional<DWORD> code = run_setup(s.args);
    ASSERT_TRUE(code.has_value()) << "the setup did not end";
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(file_exists(task_file()), s.task);
    EXPECT_EQ(reg_dword("StartAtLogon"), std::optional<DWORD>(s.task ? 1 : 0));
  }
}

// A connection is up when the setup runs again. The program asks its user
// as its own Exit does; Yes closes the connection (its disconnect script
// runs), the program ends and is replaced, and a silent setup starts it
// again; No keeps it running and the setup stops without touching a file.
struct UpgradeCase {
  const char* name;
  int answer;
};
const UpgradeCase kUpgradeCases[] = {{"UserAgrees", IDYES}, {"UserKeepsIt", IDNO}};

class InstallerUpgradeTest : public InstallerTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(InstallerUpgradeTest, ARunningQuillmoorIsAskedToExitAndNeverForced) {
  const UpgradeCase& c = GetParam();
  std::optional<DWORD> code = run_setup("/S");
  ASSERT_TRUE(code.has_value() && *code == 0) << "the first install failed";
  // An earlier build: the same program with other bytes at its end.
  std::string old_bytes = release_bytes_ + "an earlier build";
  ASSERT_TRUE(write_file(installed_exe(), old_bytes));
  ASSERT_TRUE(set_setting("show_balloon", "2"));

  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("office_down.bat", "@echo down>down_ran.txt\r\n"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 60000\nprint ") + conn_text::kConnectedLine +
                                    "\nwait_event\nprint " + conn_text::kExitingLine + "\nexit 0\n"));
  ASSERT_NE(start_installed("--connect office.ovpn"), nullptr);
  HWND status = wait_status_window("office");
  ASSERT_NE(status, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(status, conn_text::kConnected)) << status_text(status);

  std::unique_ptr<Quillmoor> setup = run(setup_exe_, "/S");
  ASSERT_NE(setup, nullptr);
  std::optional<MessageBoxInfo> box = wait_box(conn_text::kExitCaption);
  ASSERT_TRUE(box.has_value()) << "the program was not asked to exit; boxes: " << describe_boxes();
  EXPECT_EQ(box->text, conn_text::kAskExitConnections);
  EXPECT_TRUE(q_->running()) << "nothing is done before the user answers";
  press(box->hwnd, c.answer);

  code = setup->wait_exit(kSetupTimeoutMs);
  ASSERT_TRUE(code.has_value()) << "the setup did not end";
  const std::string marker = join(world_.config(), "down_ran.txt");
  std::vector<PeerRun> peers = world_.peer_runs();
  const PeerRun* peer = run_for(peers, "office.ovpn");
  ASSERT_NE(peer, nullptr);
  if (c.answer == IDYES) {
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(q_->exit_code(), std::optional<DWORD>(0)) << "the program ended by itself";
    EXPECT_TRUE(file_exists(marker)) << "the disconnect script ran";
    EXPECT_TRUE(peer->event_signalled);
    // The run of the connection, not the version probe that ended long before.
    EXPECT_TRUE(wait_until(
        [&] {
          std::vector<PeerRun> now = world_.peer_runs();
          const PeerRun* office = run_for(now, "office.ovpn");
          return office != nullptr && office->exited;
        },
        5000))
        << "OpenVPN ended";
    EXPECT_TRUE(installed_is_release()) << "the new program is in place";
    // A silent upgrade starts again the program it closed.
    EXPECT_TRUE(wait_until([&] { return !installed_processes().empty(); }, kStartupTimeoutMs));
  } else {
    EXPECT_EQ(*code, 2u) << "the setup stops";
    EXPECT_TRUE(q_->running());
    EXPECT_EQ(status_text(status), conn_text::kConnected);
    EXPECT_FALSE(peer->event_signalled);
    EXPECT_FALSE(file_exists(marker));
    std::string bytes;
    EXPECT_TRUE(read_file(installed_exe(), &bytes) && bytes == old_bytes) << "no file was touched";
  }
  std::optional<RegValue> kept = reg_get(HKEY_CURRENT_USER, kQuillmoorKey, "show_balloon");
  EXPECT_TRUE(kept && kept->text() == "2") << "the user's settings are kept";
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerUpgradeTest, ::testing::ValuesIn(kUpgradeCases),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

TEST_F(InstallerTest, SilentUninstallClosesTheProgramAndLeavesOnlyTheSettings) {
  std::optional<DWORD> code = run_setup("/S");
  ASSERT_TRUE(code.has_value() && *code == 0) << "the install failed";
  ASSERT_TRUE(file_exists(task_file()));
  ASSERT_NE(start_installed(), nullptr);
  ASSERT_TRUE(set_setting("show_balloon", "0"));

  // Run as Apps and Features runs it: the command line of the entry. The
  // uninstaller goes on from a copy of itself in the temporary folder.
  const std::string quiet = reg_text("QuietUninstallString");
  const std::string uninstaller = join(install_dir(), "uninstall.exe");
  ASSERT_EQ(quiet, "\"" + uninstaller + "\" /S");
  std::unique_ptr<Quillmoor> p = run(uninstaller, "/S");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->wait_exit(kSetupTimeoutMs).has_value());
  EXPECT_TRUE(wait_until([&] { return !reg_key_exists(HKEY_LOCAL_MACHINE, kUninstallKey); }, kSetupTimeoutMs));

  EXPECT_EQ(q_->wait_exit(), std::optional<DWORD>(0)) << "the program was asked to exit and did";
  EXPECT_FALSE(file_exists(install_dir())) << "the folder is gone";
  EXPECT_FALSE(file_exists(shortcut_path()));
  EXPECT_FALSE(file_exists(task_file()));
  std::optional<RegValue> kept = reg_get(HKEY_CURRENT_USER, kQuillmoorKey, "show_balloon");
  EXPECT_TRUE(kept && kept->text() == "0") << "the user's settings are kept";
}

TEST_F(InstallerTest, TheInteractiveSetupWarnsWithoutOpenVpnAndWalksThroughItsPages) {
  ASSERT_TRUE(reg_delete_tree(HKEY_LOCAL_MACHINE, kOpenVpnKey));
  std::unique_ptr<Quillmoor> setup = run(setup_exe_, "");
  ASSERT_NE(setup, nullptr);

  // A warning first, with only an OK button: the setup goes on.
  std::optional<MessageBoxInfo> warning = setup->wait_message_box(kSetupCaption);
  ASSERT_TRUE(warning.has_value()) << "no warning about OpenVPN";
  EXPECT_EQ(warning->text, kOpenVpnMissing);
  EXPECT_EQ(warning->buttons, std::vector<int>{IDOK});
  press(warning->hwnd, IDOK);

  // The wizard: Next on the welcome page, Install on the components page,
  // Finish once the files are in.
  HWND wizard = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        for (HWND w : find_windows_of_class(setup->pid(), "#32770")) {
          char text[64] = "";
          GetWindowTextA(w, text, sizeof text);
          // The wizard, not a message box: it has a Back button.
          if (IsWindowVisible(w) && GetDlgItem(w, 3) != nullptr && std::string(text) == kSetupCaption) wizard = w;
        }
        return wizard != nullptr;
      },
      kStartupTimeoutMs));
  auto wait_next_button = [&](const std::string& text) {
    return wait_until(
        [&] {
          HWND next = GetDlgItem(wizard, IDOK);
          char label[64] = "";
          GetWindowTextA(next, label, sizeof label);
          return IsWindowEnabled(next) && text == label;
        },
        kSetupTimeoutMs);
  };
  // Its buttons are clicked as a mouse does.
  auto click_next = [&] { PostMessageA(GetDlgItem(wizard, IDOK), BM_CLICK, 0, 0); };
  ASSERT_TRUE(wait_next_button("&Next >"));
  ASSERT_TRUE(wait_until([&] { return find_child(wizard, "Static", "Welcome to the Quillmoor 1.0.0 Setup"); },
                         kStartupTimeoutMs));
  request_picture(wizard, "installer-welcome");  // kept with the results, not a check
  click_next();
  ASSERT_TRUE(wait_next_button("&Install"));
  // The button changes before the page does: each page is waited for.
  std::string seen;
  EXPECT_TRUE(wait_until(
      [&] {
        return find_child(wizard, "SysTreeView32", nullptr, &seen) != nullptr &&
               seen.find("Static[Space required: ") != std::string::npos;
      },
      kStartupTimeoutMs))
      << "the components page:" << seen;
  click_next();
  // The files go in, then the finish page follows by itself.
  ASSERT_TRUE(wait_next_button("&Finish")) << "the files were not installed";
  HWND run_now = nullptr;
  ASSERT_TRUE(wait_until([&] { return (run_now = find_child(wizard, "Button", "Start Quillmoor now", &seen)); },
                         kStartupTimeoutMs))
      << "the finish page:" << seen;
  SendMessageA(run_now, BM_SETCHECK, BST_UNCHECKED, 0);
  click_next();

  std::optional<DWORD> code = setup->wait_exit(kSetupTimeoutMs);
  ASSERT_TRUE(code.has_value()) << "the setup did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(installed_is_release());
  EXPECT_TRUE(file_exists(task_file())) << "the log-on option is on by default";
  EXPECT_TRUE(installed_processes().empty()) << "not started when unticked";
}

}  // namespace
}  // namespace e2e
