// The release's setup program as a user and the desktop meet it: a silent
// install and what it leaves on the machine, the installed program starting
// with its tray icon, an upgrade over a running Quillmoor with a connection
// up, a silent uninstall, and the interactive pages walked through once.
// And what other programs of the machine can do to it: files planted in the
// install folder, folders it must refuse, a window of the program's class
// made by another program, the setup's lock made first by another program.
//
// Environment: QM_EXE names the release's quillmoor.exe (the bytes the setup
// must install), QM_SETUP_EXE the setup program, QM_PEER_EXE the test peer
// that stands in for openvpn.exe, and QM_SHOTS_DIR, when set, the folder
// where a picture of the setup's first page is kept (installer-welcome.png;
// tests/screenshots/pictures.h).
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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

// ---------------------------------------------------------------------------
// Access lists of files and kernel objects.

// The owner and access list of a file or folder as SIDs and entries, each
// entry "allow|deny FLAGS MASK SID" with FLAGS the inheritance flags (OI, CI,
// IO, NP, ID) and MASK in hexadecimal.
struct Security {
  std::string owner;
  bool is_protected = false;
  std::vector<std::string> entries;
};

std::string sid_text(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "<none>";
  std::string s = text;
  LocalFree(text);
  return s;
}

std::optional<Security> read_security(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  Security found;
  found.owner = sid_text(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) found.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    // Allowed and denied entries share their layout.
    const ACCESS_ALLOWED_ACE* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    std::string flags;
    const struct {
      BYTE bit;
      const char* name;
    } kFlags[] = {{OBJECT_INHERIT_ACE, "OI"},      {CONTAINER_INHERIT_ACE, "CI"}, {INHERIT_ONLY_ACE, "IO"},
                  {NO_PROPAGATE_INHERIT_ACE, "NP"}, {INHERITED_ACE, "ID"}};
    for (const auto& f : kFlags)
      if (header->AceFlags & f.bit) flags += f.name;
    const char* kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "allow"
                       : header->AceType == ACCESS_DENIED_ACE_TYPE ? "deny"
                                                                   : "other";
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(ace->Mask));
    found.entries.push_back(std::string(kind) + " " + (flags.empty() ? "-" : flags) + " " + mask + " " +
                            sid_text(const_cast<DWORD*>(&ace->SidStart)));
  }
  LocalFree(sd);
  return found;
}

std::string describe(const Security& s) {
  std::string text = "owner " + s.owner + (s.is_protected ? ", protected:" : ", inherits:");
  for (const std::string& e : s.entries) text += " [" + e + "]";
  return text;
}

// What the install folder must carry: administrators own it; they and
// SYSTEM have full control, the users read and execute, for the folder and
// everything below; nothing comes from the folder above.
const char kInstallFolderSddl[] = "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";
const Security kInstallFolderSecurity = {"S-1-5-32-544",
                                         true,
                                         {"allow OICI 0x1f01ff S-1-5-32-544", "allow OICI 0x1f01ff S-1-5-18",
                                          "allow OICI 0x1200a9 S-1-5-32-545"}};

bool same_security(const Security& a, const Security& b) {
  return a.owner == b.owner && a.is_protected == b.is_protected && a.entries == b.entries;
}

// Whether this system keeps an access list set on a folder: Windows does,
// Wine 8 answers every read from the file's Unix modes whatever was set.
// Where it does not, the install folder's list can be checked only by
// reading the setup's script.
bool file_access_lists_kept(std::string* seen) {
  const std::string folder = join(temp_folder(), "qm-acl-probe-" + std::to_string(GetCurrentProcessId()));
  CreateDirectoryA(folder.c_str(), nullptr);
  bool kept = false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kInstallFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::string path = folder;
    if (SetNamedSecurityInfoA(&path[0], SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                  PROTECTED_DACL_SECURITY_INFORMATION,
                              owner, nullptr, dacl, nullptr) == ERROR_SUCCESS) {
      std::optional<Security> back = read_security(folder);
      kept = back && same_security(*back, kInstallFolderSecurity);
      if (back) *seen = describe(*back);
    }
    LocalFree(sd);
  }
  RemoveDirectoryA(folder.c_str());
  return kept;
}

// A mutex with the access list of the SDDL text, in which "$USER" stands
// for this process's user; null when it cannot be made.
HANDLE make_mutex(const char* name, std::string sddl) {
  HANDLE token = nullptr;
  std::string user = "<none>";
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
      user = sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
  }
  for (size_t at; (at = sddl.find("$USER")) != std::string::npos;) sddl.replace(at, 5, user);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                            nullptr))
    return nullptr;
  HANDLE mutex = CreateMutexA(&sa, FALSE, name);
  if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    mutex = nullptr;
  }
  LocalFree(sa.lpSecurityDescriptor);
  return mutex;
}

// ---------------------------------------------------------------------------
// Watching what a program makes below a folder.

// Collects the names of the files and folders made (or renamed into place)
// below a folder, paths relative to it, while it lives. A marker file made
// after the program has ended shows that every earlier change has arrived.
class ChangeWatch {
 public:
  explicit ChangeWatch(const std::string& folder) : folder_(folder) {
    dir_ = CreateFileA(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    armed_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (dir_ != INVALID_HANDLE_VALUE) {
      thread_ = std::thread([this] { run(); });
      WaitForSingleObject(armed_, 5000);
    }
  }
  ~ChangeWatch() {
    SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (dir_ != INVALID_HANDLE_VALUE) CloseHandle(dir_);
    CloseHandle(stop_);
    CloseHandle(armed_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Makes a marker file and waits until it has been seen; false when the
  // watch does not work or missed changes.
  bool settle() {
    const std::string marker = "qm-watch-marker-" + std::to_string(GetCurrentProcessId()) + ".txt";
    if (!write_file(join(folder_, marker), "")) return false;
    bool seen = wait_until([&] { return contains(marker); }, 5000);
    DeleteFileA(join(folder_, marker).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    return seen && !lost_;
  }
  std::vector<std::string> made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  std::string describe() {
    std::string text;
    for (const std::string& name : made()) text += " " + name;
    return text;
  }

 private:
  bool contains(const std::string& name) {
    for (const std::string& m : made())
      if (lstrcmpiA(m.c_str(), name.c_str()) == 0) return true;
    return false;
  }

  void run() {
    HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<DWORD> buffer(16384);
    for (bool first = true;; first = false) {
      OVERLAPPED ov = {};
      ov.hEvent = io;
      ResetEvent(io);
      if (!ReadDirectoryChangesW(dir_, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), TRUE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &ov, nullptr)) {
        set_lost();
        break;
      }
      if (first) SetEvent(armed_);
      HANDLE waits[2] = {io, stop_};
      // Stopped by the destructor; a watch left running that long is over.
      DWORD which = WaitForMultipleObjects(2, waits, FALSE, 10 * kSetupTimeoutMs);
      DWORD bytes = 0;
      if (which == WAIT_TIMEOUT) set_lost();
      if (which != WAIT_OBJECT_0) {
        CancelIo(dir_);
        GetOverlappedResult(dir_, &ov, &bytes, TRUE);
        break;
      }
      if (!GetOverlappedResult(dir_, &ov, &bytes, FALSE)) {
        set_lost();
        break;
      }
      if (bytes == 0) {  // more than the buffer held: changes were lost
        set_lost();
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      for (const char* at = reinterpret_cast<const char*>(buffer.data());;) {
        const FILE_NOTIFY_INFORMATION* n = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
        if (n->Action == FILE_ACTION_ADDED || n->Action == FILE_ACTION_RENAMED_NEW_NAME) {
          std::string name;
          for (DWORD i = 0; i < n->FileNameLength / sizeof(WCHAR); ++i)
            name += n->FileName[i] < 0x80 ? static_cast<char>(n->FileName[i]) : '?';
          made_.push_back(name);
        }
        if (n->NextEntryOffset == 0) break;
        at += n->NextEntryOffset;
      }
    }
    SetEvent(armed_);
    CloseHandle(io);
  }
  void set_lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ = true;
  }

  std::string folder_;
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;
  HANDLE armed_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> made_;
  bool lost_ = false;
};

bool ends_with_xml(const std::string& name) {
  return name.size() >= 4 && lstrcmpiA(name.c_str() + name.size() - 4, ".xml") == 0;
}

// ---------------------------------------------------------------------------
// A window of the program's class made by another program: this one. It
// answers the exit request as a Quillmoor whose user keeps its connections
// would, and counts the requests.
class ImpostorWindow {
 public:
  ImpostorWindow() {
    ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { run(); });
    WaitForSingleObject(ready_, 5000);
  }
  ~ImpostorWindow() {
    if (hwnd_ != nullptr) PostMessageA(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
    CloseHandle(ready_);
  }
  ImpostorWindow(const ImpostorWindow&) = delete;
  ImpostorWindow& operator=(const ImpostorWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  LONG requests() const { return requests_; }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE)
      SetWindowLongPtrA(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams));
    ImpostorWindow* self = reinterpret_cast<ImpostorWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (self != nullptr && message == self->exit_request_) {
      InterlockedIncrement(&self->requests_);
      return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(hwnd, message, wparam, lparam);
  }

  void run() {
    exit_request_ = RegisterWindowMessageA("Quillmoor.ExitRequest");
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "Quillmoor";
    RegisterClassA(&wc);
    hwnd_ = CreateWindowA("Quillmoor", "Quillmoor", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, this);
    SetEvent(ready_);
    MSG msg;
    while (hwnd_ != nullptr && GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    UnregisterClassA("Quillmoor", wc.hInstance);
  }

  HANDLE ready_ = nullptr;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  UINT exit_request_ = 0;
  volatile LONG requests_ = 0;
};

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
  // there is one (run from a copy, waited for), then by hand. Another
  // folder than the default one loses only the files setup puts there.
  void remove_install() {
    kill_processes("quillmoor.exe", "");
    const std::string elsewhere = reg_text("InstallLocation");
    for (const std::string& dir : {install_dir(), elsewhere}) {
      if (dir == "<missing>" || dir.empty()) continue;
      std::string uninstaller = join(dir, "uninstall.exe");
      if (file_exists(uninstaller)) {
        std::string copy = join(temp_folder(), "qm-uninstall-" + std::to_string(GetCurrentProcessId()) + ".exe");
        if (CopyFileA(uninstaller.c_str(), copy.c_str(), FALSE)) {
          std::unique_ptr<Quillmoor> p = run(copy, "/S _?=" + dir);
          if (p) p->wait_exit(kSetupTimeoutMs);
          p.reset();
          DeleteFileA(copy.c_str());
        }
      }
      for (const char* name : {"quillmoor.exe", "uninstall.exe", "logon-task.xml"})
        DeleteFileA(join(dir, name).c_str());
      RemoveDirectoryA(dir.c_str());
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
  // of it than its description and settings, not its trigger, principal or
  // command; see the README).
  const std::string task = task_text();
  const char* const task_parts[] = {
      "<Author>Brackenfold</Author>",
      "Starts Quillmoor with administrator rights when ",
      "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
      "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
      "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
      "<AllowHardTerminate>false</AllowHardTerminate>",
      "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
      "<AllowStartOnDemand>true</AllowStartOnDemand>",
      "<Priority>4</Priority>",
  };
  for (const char* part : task_parts) EXPECT_NE(task.find(part), std::string::npos) << part << " in " << task;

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

// The task's definition is written only inside the install folder, where
// only administrators can change it before the Task Scheduler reads it,
// never below the user's TEMP (where the setup's plug-ins go), and it does
// not stay behind.
TEST_F(InstallerTest, TheLogOnTaskIsDefinedInsideTheInstallFolderAndNowhereElse) {
  ChangeWatch temp(temp_folder());
  ChangeWatch programs(parent_folder(install_dir()));
  std::optional<DWORD> code = run_setup("/S /STARTATLOGON=1");
  ASSERT_TRUE(code.has_value()) << "the setup did not end";
  EXPECT_EQ(*code, 0u);
  ASSERT_TRUE(temp.settle()) << "the watch of TEMP missed changes";
  ASSERT_TRUE(programs.settle()) << "the watch of the programs' folder missed changes";

  for (const std::string& name : temp.made()) EXPECT_FALSE(ends_with_xml(name)) << "made in TEMP: " << name;
  bool in_install_folder = false;
  for (const std::string& name : programs.made())
    in_install_folder = in_install_folder || lstrcmpiA(name.c_str(), "Quillmoor\\logon-task.xml") == 0;
  EXPECT_TRUE(in_install_folder) << "made below the programs' folder:" << programs.describe();
  EXPECT_TRUE(file_exists(task_file()));
  EXPECT_FALSE(file_exists(join(install_dir(), "logon-task.xml")));
}

// Whatever folder /D= names, it ends up owned by the administrators with
// its own access list, and the files setup writes are new files in it: a
// name that some user linked beforehand to a file of their own (a hard link
// keeps that file's access list) is replaced, never written through.
struct FolderCase {
  const char* name;
  const char* folder;  // null: the default one
  bool planted;        // made beforehand, with the setup's names linked elsewhere
};
const FolderCase kFolderCases[] = {
    {"ProgramFiles", nullptr, false},
    {"NewFolderAtADrivesRoot", "C:\\Quillmoor", false},
    {"FolderWithPlantedLinks", "C:\\Shared tools\\Quillmoor", true},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class InstallerFolderTest : public InstallerTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(InstallerFolderTest, TheInstallFolderGetsItsOwnAccessListAndNewFiles) {
  const FolderCase& c = GetParam();
  const std::string dir = c.folder ? c.folder : install_dir();
  const char* const names[] = {"quillmoor.exe", "uninstall.exe", "logon-task.xml"};
  const std::string planted_text = "a user's own file";
  if (c.planted) {
    ASSERT_TRUE(make_dirs(dir));
    for (const char* name : names) {
      const std::string own = join(world_.root(), std::string("planted-") + name);
      ASSERT_TRUE(write_file(own, planted_text));
      ASSERT_TRUE(CreateHardLinkA(join(dir, name).c_str(), own.c_str(), nullptr)) << name << ": " << GetLastError();
    }
  }
  std::optional<DWORD> code = run_setup(c.folder ? std::string("/S /STARTATLOGON=1 /D=") + c.folder
                                                 : std::string("/S /STARTATLOGON=1"));
  ASSERT_TRUE(code.has_value()) << "the setup did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(equal_paths(reg_text("InstallLocation"), dir)) << reg_text("InstallLocation");
  std::string bytes;
  EXPECT_TRUE(read_file(join(dir, "quillmoor.exe"), &bytes) && bytes == release_bytes_);
  EXPECT_TRUE(file_exists(task_file())) << "the log-on task";
  EXPECT_FALSE(file_exists(join(dir, "logon-task.xml")));
  if (c.planted) {
    for (const char* name : names) {
      std::string own;
      EXPECT_TRUE(read_file(join(world_.root(), std::string("planted-") + name), &own) && own == planted_text)
          << "written through the link " << name;
    }
  }

  std::optional<Security> security = read_security(dir);
  ASSERT_TRUE(security.has_value()) << "no access list can be read";
  std::string probe;
  if (file_access_lists_kept(&probe)) {
    EXPECT_TRUE(same_security(*security, kInstallFolderSecurity)) << describe(*security);
  } else {
    // Wine: what it reads back comes from the Unix modes, whatever was set.
    RecordProperty("access_list", "not kept here; read back: " + describe(*security));
  }
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// A folder that is a link to another one is refused before anything is
// written (its owner could point it elsewhere later): the setup stops with
// exit code 2. The root of a drive and the name of a file are not taken at
// all: NSIS installs into the default folder instead, and the drive's root
// keeps its access list.
//
// QM_LINKED_FOLDER, when set, names such a link made beforehand (Wine
// cannot make one from inside); else the test makes one.
bool is_folder_link(const std::string& path) {
  DWORD attr = GetFileAttributesA(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(InstallerTest, FoldersThatCannotBeMadeSafeAreNotUsed) {
  std::string link = env_value("QM_LINKED_FOLDER");
  std::string target;
  if (link.empty()) {
    link = join(world_.root(), "linked folder");
    target = join(world_.root(), "link target");
    ASSERT_TRUE(make_dirs(target));
    CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
  }
  ASSERT_TRUE(is_folder_link(link)) << link << " is no link to a folder";
  const std::string in_the_way = join(world_.root(), "not a folder");
  ASSERT_TRUE(write_file(in_the_way, "a file"));
  std::optional<Security> root_before = read_security("C:\\");
  ASSERT_TRUE(root_before.has_value());

  struct Refused {
    const char* name;
    std::string folder;
    bool default_instead;  // else the setup stops
  };
  const Refused cases[] = {
      {"a link to another folder", link, false},
      {"the root of a drive", "C:\\", true},
      {"a file", in_the_way, true},
  };
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.name);
    std::optional<DWORD> code = run_setup("/S /STARTATLOGON=1 /D=" + r.folder);
    ASSERT_TRUE(code.has_value()) << "the setup did not end";
    EXPECT_FALSE(file_exists(join(r.folder, "quillmoor.exe")));
    if (r.default_instead) {
      EXPECT_EQ(*code, 0u);
      EXPECT_TRUE(installed_is_release());
      EXPECT_TRUE(equal_paths(reg_text("InstallLocation"), install_dir())) << reg_text("InstallLocation");
    } else {
      EXPECT_EQ(*code, 2u);
      EXPECT_FALSE(reg_key_exists(HKEY_LOCAL_MACHINE, kUninstallKey)) << "nothing is registered";
      EXPECT_FALSE(file_exists(task_file())) << "no log-on task";
      EXPECT_TRUE(list_folder(link).size() <= 2) << "the folder it points to stays empty";
    }
    remove_install();
  }
  std::string kept;
  EXPECT_TRUE(read_file(in_the_way, &kept) && kept == "a file");
  std::optional<Security> root_after = read_security("C:\\");
  ASSERT_TRUE(root_after.has_value());
  EXPECT_TRUE(same_security(*root_before, *root_after)) << describe(*root_after);
  if (!target.empty()) RemoveDirectoryA(link.c_str());
}

// A window of class "Quillmoor" that another program made is passed over:
// it is not asked to exit (and so cannot answer that Quillmoor keeps
// running, or learn of the setup), alone or beside the installed program,
// which is still asked, exits and is started again.
struct ImpostorCase {
  const char* name;
  bool installed_running;
};
const ImpostorCase kImpostorCases[] = {{"Alone", false}, {"BesideTheInstalledProgram", true}};

void PrintTo(const ImpostorCase& c, std::ostream* os) { *os << c.name; }

class InstallerImpostorTest : public InstallerTest, public ::testing::WithParamInterface<ImpostorCase> {};

TEST_P(InstallerImpostorTest, AWindowOfTheProgramsClassFromAnotherProgramIsPassedOver) {
  const ImpostorCase& c = GetParam();
  std::optional<DWORD> code = run_setup("/S /STARTATLOGON=0");
  ASSERT_TRUE(code.has_value() && *code == 0) << "the first install failed";
  if (c.installed_running) {
    ASSERT_NE(start_installed(), nullptr);
  }
  // Made last, so that it comes first among the windows of its class.
  ImpostorWindow impostor;
  ASSERT_NE(impostor.hwnd(), nullptr);

  code = run_setup("/S");
  ASSERT_TRUE(code.has_value()) << "the setup did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(impostor.requests(), 0) << "the other program's window was asked to exit";
  EXPECT_TRUE(IsWindow(impostor.hwnd()));
  EXPECT_TRUE(installed_is_release());
  if (c.installed_running) {
    EXPECT_EQ(q_->exit_code(), std::optional<DWORD>(0)) << "the installed program was asked and exited";
    EXPECT_TRUE(wait_until([&] { return !installed_processes().empty(); }, kStartupTimeoutMs)) << "started again";
  } else {
    EXPECT_TRUE(installed_processes().empty()) << "nothing was running, nothing is started";
  }
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerImpostorTest, ::testing::ValuesIn(kImpostorCases),
                         [](const ::testing::TestParamInfo<ImpostorCase>& info) { return std::string(info.param.name); });

// The setup's lock: one that a setup made (administrators own it, only they
// may open it) stops a second setup; one that another program made first,
// whether others may open it or not, neither stops it nor is taken for a
// setup's.
struct LockCase {
  const char* name;
  const char* sddl;  // "$USER": this process's user
  bool stops;
};
const LockCase kLockCases[] = {
    {"MadeByASetup", "O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)", true},
    {"MadeByAnotherProgramOpenToAll", "O:$USERD:(A;;GA;;;WD)", false},
    {"MadeByAnotherProgramClosedToAll", "O:$USERD:P", false},
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class InstallerLockTest : public InstallerTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(InstallerLockTest, OnlyASetupsOwnLockStopsTheSetup) {
  const LockCase& c = GetParam();
  HANDLE lock = make_mutex("Global\\Quillmoor-Setup", c.sddl);
  ASSERT_NE(lock, nullptr) << GetLastError();
  std::optional<DWORD> code = run_setup("/S");
  CloseHandle(lock);
  ASSERT_TRUE(code.has_value()) << "the setup did not end";
  EXPECT_EQ(*code, c.stops ? 2u : 0u);
  EXPECT_EQ(installed_is_release(), !c.stops);
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerLockTest, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
