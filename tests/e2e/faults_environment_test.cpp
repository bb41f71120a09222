// Faults of the program's surroundings: a log file that cannot be opened or
// written, a configuration folder that goes away, a configuration deleted
// before its Connect, the settings key deleted or full of garbage, Explorer
// restarting, and the machine suspending and resuming again and again.
// Every case ends with the program running, its icon, tooltip and menu true
// to the state, and no OpenVPN left behind.
#include <windows.h>

#include <aclapi.h>
#include <shellapi.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection_helpers.h"
#include "proxy_helpers.h"

namespace e2e {
namespace {

using namespace conn_text;

constexpr char kWriteLogFile[] =  // 1253
    "Error writing to logfile: %s. The disk may be full. The log is missing some of OpenVPN's output.";
constexpr char kLogRedirected[] =  // 2050
    "Logfile %s is a link, or a junction leads to it: it is not written. The log is missing this connection's output.";

constexpr WPARAM kSuspend = 4;           // PBT_APMSUSPEND
constexpr WPARAM kResumeSuspend = 7;     // PBT_APMRESUMESUSPEND
constexpr WPARAM kResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC
constexpr int IDM_PROXY_SETTINGS = 221;

const char kEmptyMenu[] = "Proxy Settings:221 | - | About:222 | Exit:223";
const char kOneConfigMenu[] =
    "Connect:300 | Disconnect:400(grayed) | Show Status:500(grayed) | - | View Log:600 | Edit Config:700 | "
    "Change Password:800 | - | Proxy Settings:221 | - | About:222 | Exit:223";

// The lines a run of configuration `name` prints, the connected line among
// them, in order.
std::vector<std::string> output_of(const std::string& name) {
  return {name + " starting", name + " peer connection initiated", kConnectedLine};
}

// A run that prints output_of(name), stays up until its exit event, takes
// `after_event` (a step, or nothing), then says goodbye and ends.
std::string up_run(const std::string& name, const std::string& after_event = "") {
  std::string text = "[connect " + name + ".ovpn]\ntimeout 60000\n";
  for (const std::string& line : output_of(name)) text += "print " + line + "\n";
  return text + "wait_event\n" + (after_event.empty() ? "" : after_event + "\n") + "print " + kExitingLine +
         "\nexit 0\n";
}

std::vector<std::string> whole_output_of(const std::string& name) {
  std::vector<std::string> lines = output_of(name);
  lines.push_back(kExitingLine);
  return lines;
}

class FaultsEnvironment : public ConnectionWorld {
 protected:
  // The program's last tray update as the probe recorded it:
  // "icon=NAME tip=[TEXT]", the lines of the tooltip joined by "|". The
  // probe comes right after start-up, with nothing connected: until the
  // program changes it, the icon is the red one with the bare name.
  std::string tray_now() const {
    std::string last = "icon=disconnected tip=[Quillmoor]";
    if (!probe_) return last;
    for (const std::string& call : probe_->calls())
      if (call.compare(0, 5, "tray ") == 0) last = call.substr(call.find("icon="));
    return last;
  }
  bool wait_tray(const std::string& expected, DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until([&] { return tray_now() == expected; }, timeout_ms);
  }
  bool wait_tray_prefix(const std::string& prefix, DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until([&] { return tray_now().compare(0, prefix.size(), prefix) == 0; }, timeout_ms);
  }
  // The message boxes the program has shown since the probe came: their
  // texts, in order.
  std::vector<std::string> shown_boxes() const {
    std::vector<std::string> texts;
    if (!probe_) return texts;
    for (const std::string& call : probe_->calls()) {
      size_t text = call.find("] text=[");
      if (call.compare(0, 4, "box ") == 0 && text != std::string::npos)
        texts.push_back(call.substr(text + 8, call.size() - text - 9));
    }
    return texts;
  }
  std::string menu() { return probe_ ? render_menu(probe_->open_menu()) : std::string(); }

  // The program's OpenVPN processes that are still there.
  std::vector<DWORD> live_peers() const { return find_processes("", world_.install(), false); }
  bool no_peer_left(DWORD timeout_ms = kConnTimeoutMs) const {
    return wait_until([&] { return live_peers().empty(); }, timeout_ms);
  }

  // The log file's lines (written in text mode: each ends in CR LF).
  std::vector<std::string> log_lines(const std::string& path) const {
    std::string text;
    if (!read_file(path, &text)) return {"(no log file " + path + ")"};
    return crlf_lines(text);
  }

  // Disconnects entry index, whose status window is `window`, and waits
  // until its OpenVPN has ended and the window is gone.
  void disconnect(int index, HWND window) {
    command(IDM_DISCONNECT + index);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs)) << status_text(window);
  }

  // Nothing running: the program is there, its icon is red with the bare
  // name, the menu is this one (every Connect enabled), no OpenVPN is left
  // and no box is open.
  void expect_at_rest_with(const std::string& expected_menu) {
    EXPECT_TRUE(q_->running()) << "the program has ended";
    EXPECT_TRUE(wait_tray("icon=disconnected tip=[Quillmoor]")) << tray_now();
    EXPECT_TRUE(main_thread_idle());
    EXPECT_EQ(menu(), expected_menu);
    EXPECT_TRUE(no_peer_left()) << describe_runs(world_.peer_runs());
    EXPECT_TRUE(boxes().empty()) << describe_boxes();
  }
};

// ---------------------------------------------------------------------------
// The log file: its folder missing, the file held open by another program,
// its disk full, a link in its place or in its folder's. The user is told,
// the connection works regardless, nothing is written through a link, and
// once the fault is gone the next connection logs every line.

// A link at the log file's place leads to a file elsewhere; a link at the
// log folder's place, to a folder elsewhere. Neither is followed.
enum class LogFault { FOLDER_MISSING, HELD_EXCLUSIVELY, DISK_FULL, FILE_LINKED, FOLDER_LINKED };

struct LogFaultCase {
  const char* name;
  LogFault fault;
  const char* message;  // formatted with the log file's path
};

void PrintTo(const LogFaultCase& c, std::ostream* os) { *os << c.name; }

// Under Wine: whether Linux's side of these tests runs as root, as Linux's
// `id -u` says into a file in `folder`.
bool linux_user_is_root(const std::string& folder) {
  const std::string file = join(folder, "linux-user-id");
  const std::string unix_file = unix_path_of(file);
  std::string text;
  if (unix_file.empty() || !run_linux_command("sh", "-c \"id -u >'" + unix_file + "'\"",
                                              [&] { return read_file(file, &text) && !text.empty(); }))
    return false;
  return read_file(file, &text) && text == "0\n";
}

// A file at `path` on which every write fails because its disk is full:
// under Wine, a device node of Linux's /dev/full (character device 1, 7)
// made at the path itself, not a link to it, so that the program opens it
// as the file at that path. Making one takes root. Empty when it is there;
// else why it cannot be made here.
std::string make_full_disk_file(const std::string& path) {
  if (!running_under_wine()) return "a full disk needs Wine here (a node of /dev/full)";
  const std::string unix_name = unix_path_of(path);
  if (unix_name.empty()) return "no Unix path for " + path;
  if (!run_linux_command("mknod", "\"" + unix_name + "\" c 1 7", [&] { return entry_exists(path); }))
    return "cannot make a node of /dev/full at " + unix_name + " (it takes root)";
  // The node must really fail writes the way a full disk does.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "cannot open " + path + ": error " + std::to_string(GetLastError());
  DWORD written = 0;
  BOOL wrote = WriteFile(file, "x", 1, &written, nullptr);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (wrote || error != ERROR_DISK_FULL)
    return "a write to " + path + " did not fail with a full disk (error " + std::to_string(error) + ")";
  return std::string();
}

// Removes the node.
bool remove_full_disk_file(const std::string& path) {
  return run_linux_command("rm", "-f \"" + unix_path_of(path) + "\"", [&] { return !entry_exists(path); });
}

class FaultsLogTest : public FaultsEnvironment, public ::testing::WithParamInterface<LogFaultCase> {};

TEST_P(FaultsLogTest, TheUserIsToldAndTheConnectionWorksAndTheNextLogIsWhole) {
  const LogFaultCase& c = GetParam();
  std::string log_dir = world_.log();
  if (c.fault == LogFault::DISK_FULL || c.fault == LogFault::FOLDER_LINKED) {
    log_dir = join(world_.root(), c.fault == LogFault::DISK_FULL ? "full-disk" : "linked logs");
    if (c.fault == LogFault::DISK_FULL) {
      ASSERT_TRUE(make_dirs(log_dir));
    }
    ASSERT_TRUE(set_setting("log_dir", log_dir));
  }
  const std::string log_path = join(log_dir, "office.log");
  // Where a link leads: a file that must stay as it is, in a folder that
  // must stay empty but for it.
  const std::string elsewhere = join(world_.root(), "elsewhere");
  const std::string target = join(elsewhere, "office.log");
  ASSERT_TRUE(write_file(target, "someone else's\r\n"));
  HANDLE held = INVALID_HANDLE_VALUE;
  bool linked = false;
  // The fault goes away; at the end of the test in any case, so that the
  // world can be removed.
  auto remove_fault = [&] {
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
    if (linked && c.fault == LogFault::DISK_FULL) linked = !remove_full_disk_file(log_path);
    if (linked && c.fault == LogFault::FILE_LINKED) linked = !remove_link(log_path, false);
    if (linked && c.fault == LogFault::FOLDER_LINKED) linked = !remove_link(log_dir, true);
    return !linked;
  };
  AtEnd at_end{[&] { remove_fault(); }};
  switch (c.fault) {
    case LogFault::FOLDER_MISSING:
      ASSERT_TRUE(remove_tree(log_dir));
      ASSERT_FALSE(file_exists(log_dir));
      break;
    case LogFault::HELD_EXCLUSIVELY:
      held = CreateFileA(log_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
      break;
    case LogFault::DISK_FULL: {
      const std::string why = make_full_disk_file(log_path);
      linked = entry_exists(log_path);
      // Under Wine as root the full disk can always be made: not making it
      // is a fault of the test's own helpers, not a reason to skip.
      if (!why.empty() && running_under_wine() && linux_user_is_root(world_.root()))
        FAIL() << "no full disk for the log: " << why;
      if (!why.empty()) GTEST_SKIP() << "no full disk for the log here: " << why;
      break;
    }
    case LogFault::FILE_LINKED:
    case LogFault::FOLDER_LINKED: {
      const bool folder = c.fault == LogFault::FOLDER_LINKED;
      const std::string why = folder ? make_link(log_dir, elsewhere, true) : make_link(log_path, target, false);
      linked = why.empty();
      ASSERT_TRUE(linked) << why;
      break;
    }
  }
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(up_run("office")));
  ASSERT_NE(launch(), nullptr);

  command(IDM_CONNECT);
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value()) << "the user was not told; status: " << status_text(status_window("office"))
                               << "; shown: " << shown_boxes().size() << "\n"
                               << describe_runs(world_.peer_runs());
  EXPECT_EQ(box->text, format_text(c.message, log_path));
  EXPECT_EQ(box->icon, BoxIcon::WARNING);
  EXPECT_EQ(box->buttons, std::vector<int>{IDOK});
  if (c.fault == LogFault::DISK_FULL) {
    // Told in the middle of the output, the box does not hold it up: the
    // connection comes up while the box is still open.
    HWND up = wait_status_window("office");
    ASSERT_NE(up, nullptr);
    EXPECT_TRUE(wait_status_text(up, kConnected)) << "the output waits for the box: " << status_text(up);
  }
  answer(*box, IDOK);

  // The connection goes on without its log: up, in the menu and the tray,
  // every line in the status window.
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_status_text(window, kConnected)) << status_text(window) << "; boxes: " << describe_boxes();
  EXPECT_TRUE(wait_tray_prefix("icon=connected tip=[Quillmoor|Connected to: office|Connected since: ")) << tray_now();
  EXPECT_EQ(menu().find("Connect:300(grayed) | Disconnect:400 | Show Status:500 "), 0u);
  EXPECT_EQ(view_lines(window), output_of("office"));
  disconnect(0, window);
  // Told once for the whole attempt.
  EXPECT_EQ(shown_boxes(), std::vector<std::string>{format_text(c.message, log_path)});
  expect_at_rest_with(kOneConfigMenu);
  std::string target_now;
  EXPECT_TRUE(read_file(target, &target_now));
  EXPECT_EQ(target_now, "someone else's\r\n") << "written through a link";
  EXPECT_EQ(list_folder(elsewhere).size(), 3u) << "a file was made through a link";

  // The fault goes away: the next connection logs all its lines, in order.
  ASSERT_TRUE(remove_fault());
  if (c.fault == LogFault::FOLDER_MISSING || c.fault == LogFault::FOLDER_LINKED) {
    ASSERT_TRUE(make_dirs(log_dir));
  }
  window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  disconnect(0, window);
  EXPECT_EQ(log_lines(log_path), whole_output_of("office"));
  EXPECT_EQ(shown_boxes().size(), 1u) << "a second message: " << shown_boxes().back();
  expect_at_rest_with(kOneConfigMenu);
}

const LogFaultCase kLogFaultCases[] = {
    {"FolderMissing", LogFault::FOLDER_MISSING, kOpenLogFile},
    {"HeldExclusivelyByAnotherProgram", LogFault::HELD_EXCLUSIVELY, kOpenLogFile},
    {"DiskFull", LogFault::DISK_FULL, kWriteLogFile},
    {"LinkInTheFilesPlace", LogFault::FILE_LINKED, kLogRedirected},
    {"LinkInTheFoldersPlace", LogFault::FOLDER_LINKED, kLogRedirected},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultsLogTest, ::testing::ValuesIn(kLogFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The configuration folder going away while the program runs: the next
// rescan (a right-click) finds an empty table and says nothing; once the
// folder is back, the rescan after it finds its files again.

enum class FolderFault { REMOVED, REPLACED_BY_A_FILE, LISTING_DENIED };

struct FolderFaultCase {
  const char* name;
  FolderFault fault;
};

void PrintTo(const FolderFaultCase& c, std::ostream* os) { *os << c.name; }

// Whether a folder's entries can be listed.
bool listable(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(join(folder, "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// Denies everyone the listing of a folder through its access list; the
// old list is kept in `old_security` to be put back. Empty when the folder
// cannot be listed any more; else why not.
std::string deny_listing(const std::string& folder, PSECURITY_DESCRIPTOR* old_security) {
  PACL old_acl = nullptr;
  if (GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                            nullptr, old_security) != ERROR_SUCCESS)
    return "cannot read the access list of " + folder;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
    return "no SID for everyone";
  EXPLICIT_ACCESSA deny = {};
  deny.grfAccessPermissions = FILE_LIST_DIRECTORY | FILE_TRAVERSE;
  deny.grfAccessMode = DENY_ACCESS;
  deny.grfInheritance = NO_INHERITANCE;
  deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  deny.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  deny.Trustee.ptstrName = static_cast<LPSTR>(everyone);
  PACL new_acl = nullptr;
  DWORD status = SetEntriesInAclA(1, &deny, old_acl, &new_acl);
  if (status == ERROR_SUCCESS)
    status = SetNamedSecurityInfoA(const_cast<char*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, new_acl, nullptr);
  LocalFree(new_acl);
  FreeSid(everyone);
  if (status != ERROR_SUCCESS) return "cannot set the access list of " + folder;
  if (!listable(folder)) return std::string();
  return "the access list is not enforced here: the folder can still be listed";
}

// How far taking a folder's listing away got.
struct ListingDenied {
  bool denied = false;
  bool root = false;  // the mode was taken away, and these tests read past it
  std::string why;    // when not denied
};

// Under Wine, which keeps no access lists of files: the Unix mode of the
// folder taken away (chmod 000) by Linux's own shell, which leaves a mark
// file beside it once it has. `undo` gives the mode back and removes the
// mark. A process with root's rights lists the folder whatever its mode.
ListingDenied deny_listing_unix(const std::string& folder, bool undo = false) {
  ListingDenied result;
  const std::string unix_folder = unix_path_of(folder);
  if (unix_folder.empty()) return result.why = "no Unix path for " + folder, result;
  const std::string mark = folder + ".denied";
  const std::string script = undo ? "chmod 755 '" + unix_folder + "' && rm -f '" + unix_folder + ".denied'"
                                  : "chmod 000 '" + unix_folder + "' && : >'" + unix_folder + ".denied'";
  if (!run_linux_command("sh", "-c \"" + script + "\"", [&] { return file_exists(mark) != undo; }))
    return result.why = "the shell did not " + std::string(undo ? "give back" : "take away") + " the mode of " +
                        unix_folder,
           result;
  if (undo) return result;
  result.denied = !listable(folder);
  result.root = !result.denied;
  if (result.root)
    result.why = "its mode is 000 and it can still be listed: these tests run with root's rights, which mode bits "
                 "do not bind (run them as another user, or without the capabilities CAP_DAC_OVERRIDE and "
                 "CAP_DAC_READ_SEARCH)";
  return result;
}

void restore_security(const std::string& folder, PSECURITY_DESCRIPTOR security) {
  if (security == nullptr) return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (GetSecurityDescriptorDacl(security, &present, &acl, &defaulted))
    SetNamedSecurityInfoA(const_cast<char*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, present ? acl : nullptr, nullptr);
  LocalFree(security);
}

class FaultsFolderTest : public FaultsEnvironment, public ::testing::WithParamInterface<FolderFaultCase> {};

TEST_P(FaultsFolderTest, ARescanFindsNothingAndTheProgramGoesOnUntilTheFolderIsBack) {
  const FolderFaultCase& c = GetParam();
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("sub\\home.ovpn"));
  ASSERT_TRUE(world_.write_scenario(up_run("office") + up_run("home") + up_run("lab")));
  ASSERT_NE(launch(), nullptr);
  ASSERT_EQ(table_order(), (std::vector<std::string>{"office", "home"}));

  const std::string folder = world_.config();
  PSECURITY_DESCRIPTOR old_security = nullptr;
  bool mode_taken = false;
  AtEnd at_end{[&] {
    restore_security(folder, old_security);
    old_security = nullptr;
    if (mode_taken) mode_taken = !deny_listing_unix(folder, true).why.empty();
  }};
  switch (c.fault) {
    case FolderFault::REMOVED:
      ASSERT_TRUE(remove_tree(folder));
      break;
    case FolderFault::REPLACED_BY_A_FILE:
      ASSERT_TRUE(remove_tree(folder));
      ASSERT_TRUE(write_file(folder, "not a folder\n"));
      break;
    case FolderFault::LISTING_DENIED: {
      if (running_under_wine()) {
        mode_taken = true;
        const ListingDenied d = deny_listing_unix(folder);
        // Only root's rights excuse a folder that is still listed; any
        // other failure to take the listing away is one.
        if (d.root) GTEST_SKIP() << "cannot make the configuration folder unreadable: " << d.why;
        ASSERT_TRUE(d.denied) << "cannot make the configuration folder unreadable: " << d.why;
      } else {
        const std::string why = deny_listing(folder, &old_security);
        ASSERT_EQ(why, "") << "cannot make the configuration folder unreadable";
      }
      break;
    }
  }
  // Each right-click rescans: nothing to offer, nothing to say.
  for (int click = 0; click < 2; ++click) EXPECT_EQ(menu(), kEmptyMenu) << "click " << click;
  EXPECT_TRUE(q_->running());
  EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front();
  EXPECT_EQ(tray_now(), "icon=disconnected tip=[Quillmoor]");

  // Back, with one more file: the next rescan finds them.
  switch (c.fault) {
    case FolderFault::REPLACED_BY_A_FILE:
      ASSERT_TRUE(DeleteFileA(folder.c_str()));
      // fall through
    case FolderFault::REMOVED:
      ASSERT_TRUE(world_.add_config("office.ovpn"));
      ASSERT_TRUE(world_.add_config("sub\\home.ovpn"));
      break;
    case FolderFault::LISTING_DENIED:
      at_end.run();
      break;
  }
  ASSERT_TRUE(world_.add_config("lab.ovpn"));
  std::vector<std::string> table = table_order();
  ASSERT_EQ(table.size(), 3u) << menu();
  const int lab = table_index("lab");
  command(IDM_CONNECT + lab);
  HWND window = wait_status_window("lab");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(window, kConnected)) << status_text(window);
  EXPECT_TRUE(wait_tray_prefix("icon=connected tip=[Quillmoor|Connected to: lab|Connected since: ")) << tray_now();
  disconnect(lab, window);
  EXPECT_EQ(log_lines(log_file("lab")), whole_output_of("lab"));
  EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front();
  std::string expected_menu;
  for (const std::string& name : table) expected_menu += "[" + name + "] | ";
  expect_at_rest_with(expected_menu + "- | " + kEmptyMenu);
}

const FolderFaultCase kFolderFaultCases[] = {
    {"Removed", FolderFault::REMOVED},
    {"ReplacedByAFile", FolderFault::REPLACED_BY_A_FILE},
    {"ListingDenied", FolderFault::LISTING_DENIED},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultsFolderTest, ::testing::ValuesIn(kFolderFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration deleted after the menu showed it: Connect says the file
// cannot be read (once for each of the two option checks, as a launch
// does) and goes on; OpenVPN finds no file and ends, and the user is told
// the connection failed. With its folder gone too, the launch itself
// fails. A Reconnect of a connection whose file went away while it was up
// fails the same way, from the connection's own thread. Either way the
// entry is disconnected again and the next rescan drops it.
struct DeletedConfigCase {
  const char* name;
  const char* config;   // below the configuration folder
  const char* deleted;  // what is deleted, below the configuration folder
  bool folder_gone;
  bool reconnect;  // deleted while connected, then Reconnect in the status window
};

void PrintTo(const DeletedConfigCase& c, std::ostream* os) { *os << c.name; }

class FaultsDeletedConfigTest : public FaultsEnvironment, public ::testing::WithParamInterface<DeletedConfigCase> {};

TEST_P(FaultsDeletedConfigTest, ItsConnectFailsClearlyAndTheEntryIsDisconnectedAgain) {
  const DeletedConfigCase& c = GetParam();
  ASSERT_TRUE(world_.add_config(c.config));
  // OpenVPN's own answer to a configuration file that is not there.
  ASSERT_TRUE(world_.write_scenario(std::string("[connect office.ovpn]\ntimeout 30000\n"
                                                "if_file office.ovpn\n  print ") +
                                    kConnectedLine +
                                    "\n  wait_event\n  exit 0\nelse\n"
                                    "  print Options error: In [CMD-LINE]:1: Error opening configuration file: "
                                    "office.ovpn\n  print Use --help for more information.\n  exit 1\nend\n"));
  ASSERT_NE(launch(), nullptr);
  ASSERT_EQ(menu(), kOneConfigMenu);
  HWND window = c.reconnect ? connect_and_wait("office") : nullptr;
  const std::string path = join(world_.config(), c.config);
  ASSERT_TRUE(remove_tree(join(world_.config(), c.deleted)));
  ASSERT_FALSE(file_exists(path));

  if (c.reconnect) {
    ASSERT_NE(window, nullptr);
    press(window, ID_RECONNECT);
  } else {
    command(IDM_CONNECT);
  }
  std::vector<std::string> expected = {format_text(kOpenConfig, path), format_text(kOpenConfig, path)};
  if (c.folder_gone) {
    expected.push_back(format_message(kCreateProcessFailed, world_.openvpn_exe().c_str(),
                                      "openvpn --service quillmoor_exit_event_0 0 --config \"office.ovpn\" ",
                                      parent_folder(path).c_str()));
  } else {
    expected.push_back(format_text(kConnectFailed, "office"));
  }
  for (const std::string& text : expected) {
    std::optional<MessageBoxInfo> box = wait_box();
    ASSERT_TRUE(box.has_value()) << "expected: " << text;
    EXPECT_EQ(box->text, text);
    EXPECT_EQ(box->icon, BoxIcon::WARNING);
    answer(*box, IDOK);
  }
  EXPECT_TRUE(wait_until([&] { return status_window("office") == nullptr; }, kConnTimeoutMs));
  EXPECT_EQ(shown_boxes(), expected);
  // While nothing runs, the right-click's rescan finds the folder empty.
  expect_at_rest_with(kEmptyMenu);
  const size_t tried = c.reconnect ? 1 : 0;
  ASSERT_EQ(runs().size(), tried + (c.folder_gone ? 0u : 1u));
  if (!c.folder_gone) {
    EXPECT_EQ(runs()[tried].exit_code, 1);
  }
}

const DeletedConfigCase kDeletedConfigCases[] = {
    {"TheFile", "office.ovpn", "office.ovpn", false, false},
    {"ItsSubFolder", "sub\\office.ovpn", "sub", true, false},
    {"TheFileOfAConnectionThatIsUp", "office.ovpn", "office.ovpn", false, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultsDeletedConfigTest, ::testing::ValuesIn(kDeletedConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The settings key.

// Deleted while the program runs: it goes on with what it read at start-up,
// and the proxy dialog's OK, the one thing that writes there later, makes
// the key anew.
TEST_F(FaultsEnvironment, TheSettingsKeyDeletedWhileRunningIsNotMissedAndTheProxyDialogMakesItAgain) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(up_run("office")));
  ASSERT_NE(launch(), nullptr);
  ASSERT_TRUE(reg_delete_tree(HKEY_CURRENT_USER, kQuillmoorKey));
  ASSERT_FALSE(reg_key_exists(HKEY_CURRENT_USER, kQuillmoorKey));

  EXPECT_EQ(menu(), kOneConfigMenu);
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  disconnect(0, window);
  EXPECT_EQ(log_lines(log_file("office")), whole_output_of("office"));

  command(IDM_PROXY_SETTINGS);
  HWND dialog = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<HWND> found = dialogs_captioned(q_->pid(), kProxyDialogCaption);
        dialog = found.empty() ? nullptr : found.front();
        return dialog != nullptr;
      },
      kConnTimeoutMs))
      << describe_boxes();
  press(dialog, IDOK);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog); }, kConnTimeoutMs));
  EXPECT_TRUE(reg_key_exists(HKEY_CURRENT_USER, kQuillmoorKey));
  EXPECT_EQ(stored_proxy_values().find("proxy_source=0 proxy_type=0 "), 0u) << stored_proxy_values();
  EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front();

  window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  disconnect(0, window);
  expect_at_rest_with(kOneConfigMenu);
}

// Every setting holding the same garbage at start-up: each value that is
// of another type or does not fit takes its default for the run and stays
// as it was stored; text that fits is checked as the settings say. Start-up
// never falls over.
struct GarbageCase {
  const char* name;
  // The stored value for a setting whose field holds `capacity` bytes.
  std::function<RegValue(unsigned capacity)> value;
  std::string message;  // empty: the defaults serve and the program runs
  EnvOverrides env;     // for the program
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

struct SettingField {
  const char* name;
  unsigned capacity;  // of its field, the terminator included
};

// Every setting with the size of its field (src/app/setting_table.cpp).
const SettingField kSettingFields[] = {
    {"config_dir", 260},           {"config_ext", 16},
    {"exe_path", 260},             {"log_dir", 260},
    {"log_append", 2},             {"priority", 64},
    {"log_viewer", 260},           {"editor", 260},
    {"allow_edit", 2},             {"allow_service", 2},
    {"allow_password", 2},         {"allow_proxy", 2},
    {"service_only", 2},           {"show_balloon", 2},
    {"silent_connection", 2},      {"show_script_window", 2},
    {"disconnect_on_suspend", 2},  {"passphrase_attempts", 2},
    {"connectscript_timeout", 4},  {"disconnectscript_timeout", 4},
    {"preconnectscript_timeout", 4},
    // The proxy values of the same key, read at start-up as well.
    {"proxy_source", 2},           {"proxy_type", 2},
    {"proxy_http_auth", 2},        {"proxy_http_address", 100},
    {"proxy_http_port", 6},        {"proxy_socks_address", 100},
    {"proxy_socks_port", 6},
};

RegValue reg_value(DWORD type, const std::string& data) {
  RegValue v;
  v.type = type;
  v.data = data;
  return v;
}

std::string with_nul(const std::string& text) { return text + std::string(1, '\0'); }

std::string without_trailing_nuls(std::string data) {
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// "1 x x x ...", `length` characters: words, so that a box showing it
// wraps its lines and stays on the screen.
std::string garbage_words(size_t length) {
  std::string text = "1";
  while (text.size() < length) text += text.size() % 2 ? " " : "x";
  return text;
}

class FaultsSettingsTest : public FaultsEnvironment, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(FaultsSettingsTest, StartUpGivesTheMessageOrTheDefaults) {
  const GarbageCase& c = GetParam();
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(up_run("office")));
  std::map<std::string, RegValue> stored;
  for (const SettingField& field : kSettingFields) {
    stored[field.name] = c.value(field.capacity);
    ASSERT_TRUE(reg_set_raw(HKEY_CURRENT_USER, kQuillmoorKey, field.name, stored[field.name].type,
                            stored[field.name].data))
        << field.name;
  }
  // Every stored value is left as it was.
  auto expect_kept = [&] {
    std::map<std::string, RegValue> now = settings();
    for (const SettingField& field : kSettingFields) {
      auto it = now.find(field.name);
      ASSERT_NE(it, now.end()) << field.name;
      EXPECT_EQ(it->second.type, stored[field.name].type) << field.name;
      // Text stored without its terminator is read back with one.
      EXPECT_TRUE(without_trailing_nuls(it->second.data) == without_trailing_nuls(stored[field.name].data))
          << field.name;
    }
  };
  if (!c.message.empty()) {
    EXPECT_TRUE(ended_with_box(startup("", c.env), c.message, 1));
    EXPECT_TRUE(world_.peer_runs().empty());
    expect_kept();
    return;
  }
  ASSERT_NE(launch(), nullptr);
  EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front();
  // The defaults: OpenVPN probed where it is installed, its configuration
  // folder searched, the default menu, and a connection logged in the
  // default folder at the default priority.
  std::vector<PeerRun> probe_runs = world_.peer_runs();
  ASSERT_FALSE(probe_runs.empty());
  EXPECT_TRUE(equal_paths(probe_runs[0].exe, world_.openvpn_exe())) << probe_runs[0].exe;
  EXPECT_EQ(menu(), kOneConfigMenu);
  HWND window = connect_and_wait("office");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(record_value(runs()[0], "priority"), "32");
  // No proxy: the configuration file's own.
  EXPECT_EQ(runs()[0].cmdline, "openvpn --service quillmoor_exit_event_0 0 --config \"office.ovpn\" ");
  disconnect(0, window);
  EXPECT_EQ(log_lines(log_file("office")), whole_output_of("office"));
  expect_at_rest_with(kOneConfigMenu);
  expect_kept();
}

const GarbageCase kGarbageCases[] = {
    {"ADword", [](unsigned) { return reg_value(REG_DWORD, std::string("\x07\x00\x00\x00", 4)); }, ""},
    {"AnExpandString", [](unsigned) { return reg_value(REG_EXPAND_SZ, with_nul("1")); }, ""},
    {"AMultiString", [](unsigned) { return reg_value(REG_MULTI_SZ, std::string("1\0\0", 3)); }, ""},
    {"BinaryBytes", [](unsigned) { return reg_value(REG_BINARY, std::string("\xff\x00\x31\xfe", 4)); }, ""},
    {"NoTypeNoBytes", [](unsigned) { return reg_value(REG_NONE, ""); }, ""},
    {"OneCharacterTooLong",
     [](unsigned capacity) { return reg_value(REG_SZ, with_nul(std::string(capacity, '1'))); }, ""},
    {"FarTooLong", [](unsigned) { return reg_value(REG_SZ, with_nul(std::string(70000, '7'))); }, ""},
    {"FillingTheFieldWithoutItsTerminator",
     [](unsigned capacity) { return reg_value(REG_SZ, std::string(capacity, '1')); }, ""},
    // Text that fits is taken as it is and checked.
    {"EmptyWithoutATerminator", [](unsigned) { return reg_value(REG_SZ, ""); }, text::kPassphraseAttemptsRange},
    {"NotANumber", [](unsigned) { return reg_value(REG_SZ, with_nul("x")); }, text::kPassphraseAttemptsRange},
    // Two bytes without a terminator fill passphrase_attempts, which takes
    // 3; they read as 0, which connectscript_timeout allows.
    {"BinaryThatReadsAsText", [](unsigned) { return reg_value(REG_SZ, std::string("\xfe\x01", 2)); },
     text::kDisconnectScriptTimeoutRange},
    // "-1" does not fit passphrase_attempts, which takes 3; the first
    // timeout is out of range.
    {"Negative", [](unsigned) { return reg_value(REG_SZ, with_nul("-1")); }, text::kConnectScriptTimeoutRange},
    {"OutOfRange", [](unsigned) { return reg_value(REG_SZ, with_nul("100")); }, text::kConnectScriptTimeoutRange},
    // The expansion is cut to each field: the flags read "1", the
    // timeouts "1 x", and OpenVPN's cut name is no path that the elevated
    // program can check, so it is refused before anything runs.
    {"AReferenceExpandingFarPastTheField", [](unsigned) { return reg_value(REG_SZ, with_nul("%QM_GARBAGE%")); },
     format_message(text::kSettingUncheckable, "exe_path", garbage_words(259).c_str()),
     {{"QM_GARBAGE", garbage_words(1001)}}},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultsSettingsTest, ::testing::ValuesIn(kGarbageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request about the program's icon (its window, id 0) sent to the shell
// from here, changing nothing else.
bool tray_request_for(HWND window, DWORD message) {
  NOTIFYICONDATAA record = {};
  record.cbSize = NOTIFYICONDATAA_V2_SIZE;
  record.hWnd = window;
  record.uID = 0;
  return Shell_NotifyIconA(message, &record) != FALSE;
}

// ---------------------------------------------------------------------------
// Explorer restarting while one connection is up and another connecting:
// the shell has forgotten the icon; its "TaskbarCreated" brings the icon
// back, first red with the bare name, at once with the true state, and the
// icon follows the connections from there.
TEST_F(FaultsEnvironment, AfterExplorerRestartsTheIconComesBackWithTheStateOfTheConnections) {
  Signal go(signal_name("lab_go"));
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("lab.ovpn"));
  ASSERT_TRUE(world_.write_scenario(up_run("office") + "[connect lab.ovpn]\ntimeout 60000\nprint lab starting\n" +
                                    "wait_signal " + go.name() + "\nprint " + kConnectedLine +
                                    "\nwait_event\nprint " + kExitingLine + "\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  auto tray_request = [&](DWORD message) { return tray_request_for(main_, message); };
  // The shell shows the icon: a change of nothing to it succeeds.
  auto icon_in_tray = [&] { return tray_request(NIM_MODIFY); };
  const int office = table_index("office"), lab = table_index("lab");
  HWND office_window = connect_and_wait("office", office);
  ASSERT_NE(office_window, nullptr);
  command(IDM_CONNECT + lab);
  HWND lab_window = wait_status_window("lab");
  ASSERT_NE(lab_window, nullptr);
  ASSERT_TRUE(wait_view_contains(lab_window, "lab starting"));
  const std::string both = "tip=[Quillmoor|Connected to: office|Connecting to: lab|Connected since: ";
  ASSERT_TRUE(wait_tray_prefix("icon=connected " + both)) << tray_now();

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    // The old shell took the icon with it.
    ASSERT_TRUE(icon_in_tray());
    ASSERT_TRUE(tray_request(NIM_DELETE));
    ASSERT_FALSE(icon_in_tray());
    const size_t before = probe_->calls().size();
    DWORD_PTR result = 0;
    SendMessageTimeoutA(HWND_BROADCAST, RegisterWindowMessageA("TaskbarCreated"), 0, 0,
                        SMTO_ABORTIFHUNG | SMTO_NORMAL, 5000, &result);
    ASSERT_TRUE(main_thread_idle());
    std::vector<std::string> tray;
    std::vector<std::string> calls = probe_->calls();
    for (size_t i = before; i < calls.size(); ++i)
      if (calls[i].compare(0, 5, "tray ") == 0) tray.push_back(calls[i]);
    ASSERT_GE(tray.size(), 2u);
    EXPECT_EQ(tray[0], "tray msg=0 icon=disconnected tip=[Quillmoor]");
    EXPECT_EQ(tray[1].find("tray msg=1 icon=connected " + both), 0u) << tray[1];
    EXPECT_TRUE(icon_in_tray());
  }
  // The names in table order, each with its check mark.
  auto listed = [&](const char* office_mark, const char* lab_mark) {
    const std::string a = std::string("[office]") + office_mark, b = std::string("[lab]") + lab_mark;
    return (office < lab ? a + " | " + b : b + " | " + a) + " | - | " + kEmptyMenu;
  };
  EXPECT_EQ(menu(), listed("(checked)", ""));

  go.set();
  ASSERT_TRUE(wait_status_text(lab_window, kConnected));
  EXPECT_TRUE(wait_tray(std::string("icon=connected tip=[Quillmoor|Connected to: ") +
                        (office < lab ? "office, lab" : "lab, office") + "]"))
      << tray_now();
  EXPECT_EQ(menu(), listed("(checked)", "(checked)"));
  disconnect(office, office_window);
  disconnect(lab, lab_window);
  expect_at_rest_with(listed("", ""));
}

// The number of handles a process holds. Wine's GetProcessHandleCount
// always says 0; the system's list of every process's handles, which
// Windows and Wine both give, is counted then.
DWORD handle_count(HANDLE process, DWORD pid) {
  DWORD count = 0;
  if (GetProcessHandleCount(process, &count) && count != 0) return count;
  struct HandleEntry {
    ULONG pid;
    BYTE type;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  struct HandleList {
    ULONG count;
    HandleEntry entries[1];
  };
  typedef LONG(WINAPI * QuerySystemFn)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QuerySystemFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  const ULONG SYSTEM_HANDLE_INFORMATION = 16;
  const LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);
  std::vector<BYTE> buffer(1 << 16);
  for (int tries = 0; tries < 12; ++tries) {
    ULONG needed = 0;
    LONG status = query(SYSTEM_HANDLE_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return 0;
    const HandleList* list = reinterpret_cast<const HandleList*>(buffer.data());
    for (ULONG i = 0; i < list->count; ++i)
      if (list->entries[i].pid == pid) ++count;
    return count;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Twenty suspends and resumes in quick succession with two connections:
// each resume may come before the connections are up again, so the cycles
// meet the connections in every state; an OpenVPN that takes its time to
// end is still stopping at the resume after its suspend. In the end both
// are up, no OpenVPN is left over, and the program holds no more handles
// than before.
struct PowerCyclesCase {
  const char* name;
  const char* after_event;  // what OpenVPN does between its exit event and its end
};

void PrintTo(const PowerCyclesCase& c, std::ostream* os) { *os << c.name; }

class FaultsPowerTest : public FaultsEnvironment, public ::testing::WithParamInterface<PowerCyclesCase> {};

TEST_P(FaultsPowerTest, TwentySuspendsAndResumesInQuickSuccessionLeaveBothConnectedAndNothingLeaked) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("home.ovpn"));
  ASSERT_TRUE(world_.write_scenario(up_run("office", GetParam().after_event) + up_run("home", GetParam().after_event)));
  ASSERT_NE(launch(), nullptr);
  const int office = table_index("office"), home = table_index("home");
  HWND office_window = connect_and_wait("office", office);
  HWND home_window = connect_and_wait("home", home);
  ASSERT_TRUE(office_window && home_window);

  auto power = [&](WPARAM event) {
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutA(main_, WM_POWERBROADCAST, event, 0, SMTO_NORMAL, 20000, &result))
        << "the main window did not answer the power event " << event;
  };
  auto both_up = [&] {
    return wait_until([&] { return status_text(office_window) == kConnected && status_text(home_window) == kConnected; },
                      kConnTimeoutMs);
  };
  auto handles = [&] { return handle_count(q_->process(), q_->pid()); };
  auto runs_of = [&](const char* name) {
    size_t n = 0;
    for (const PeerRun& run : runs()) n += run.config == std::string(name) + ".ovpn" ? 1 : 0;
    return n;
  };
  // One cycle first, waited out, so that whatever the system sets up at the
  // first suspend and resume is in the count already. It stopped both
  // connections and started them again: a second OpenVPN each.
  power(kSuspend);
  power(kResumeAutomatic);
  ASSERT_TRUE(both_up());
  ASSERT_TRUE(main_thread_idle());
  EXPECT_EQ(runs_of("office"), 2u) << "the suspend and resume did not restart office\n" << describe_runs(runs());
  EXPECT_EQ(runs_of("home"), 2u) << "the suspend and resume did not restart home\n" << describe_runs(runs());
  const DWORD handles_before = handles();
  ASSERT_GT(handles_before, 0u) << "the program's handles cannot be counted";

  for (int cycle = 0; cycle < 20; ++cycle) {
    power(kSuspend);
    power(cycle % 2 ? kResumeSuspend : kResumeAutomatic);
  }
  EXPECT_TRUE(both_up()) << "office: " << status_text(office_window) << "; home: " << status_text(home_window);
  EXPECT_TRUE(q_->running());
  EXPECT_EQ(status_window("office"), office_window);
  EXPECT_EQ(status_window("home"), home_window);
  EXPECT_TRUE(wait_tray("icon=connected tip=[Quillmoor|Connected to: " +
                        std::string(office < home ? "office, home" : "home, office") + "]"))
      << tray_now();
  // Exactly one OpenVPN per connection, every earlier one ended.
  EXPECT_TRUE(wait_until([&] { return live_peers().size() == 2; }, kConnTimeoutMs)) << live_peers().size();
  std::vector<PeerRun> all = runs();
  size_t running = 0;
  for (const PeerRun& run : all)
    if (!run.exited) ++running;
  EXPECT_EQ(running, 2u) << describe_runs(all);
  // The first suspend of the twenty found both up and stopped them; later
  // ones may find them still stopping or connecting, which a suspend leaves
  // alone. So each has at least one OpenVPN more than before the cycles.
  EXPECT_GE(runs_of("office"), 3u) << "the cycles did not restart office\n" << describe_runs(all);
  EXPECT_GE(runs_of("home"), 3u) << "the cycles did not restart home\n" << describe_runs(all);
  EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front();

  // The handles of the ended attempts were all closed. The margin covers
  // what the system holds for the program on its own account and may
  // vary by a few between two counts (the probe's files, a thread's
  // objects not yet released); a leak of one handle per attempt would be
  // twice the number of cycles or more.
  trace("handles before %lu, after %lu, OpenVPN runs %u", static_cast<unsigned long>(handles_before),
        static_cast<unsigned long>(handles()), static_cast<unsigned>(all.size()));
  EXPECT_TRUE(wait_until([&] { return handles() <= handles_before + 6; }, 5000))
      << "before " << handles_before << ", after " << handles() << ", attempts " << all.size();

  disconnect(office, office_window);
  disconnect(home, home_window);
  expect_at_rest_with(std::string("[") + (office < home ? "office] | [home" : "home] | [office") + "] | - | " +
                      kEmptyMenu);
}

const PowerCyclesCase kPowerCyclesCases[] = {
    {"OpenvpnEndsAtOnce", ""},
    // Longer than the suspend waits: left stopping, stopped at the resume.
    {"OpenvpnEndsAfterTwoSeconds", "sleep 2000"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultsPowerTest, ::testing::ValuesIn(kPowerCyclesCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
