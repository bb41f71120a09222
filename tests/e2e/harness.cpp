/*
 * Runs a Windows program and the peer processes it starts from outside, and reads back what they
 * did through windows, registry keys, handle counts and record files. A World must be created
 * first: it builds a temporary install folder, copies the peer into it as the OpenVPN executable
 * and writes the registry keys; its start then launches a Quillmoor whose environment tells the
 * peers where to write their records. Nearly all waiting goes through one polling loop,
 * wait_until, on the calling thread, with no helper threads. Tearing down runs in a fixed order,
 * first the program, then its peers, then the folder and the keys, because running processes hold
 * the files. PipedProcess stands apart from the World and runs one child on pipes that are emptied
 * by polling.
 */
#include "harness.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text_escape.h"

namespace e2e {

namespace {

// An unset variable, an empty one and a failed read all come back as an empty string. When the
// buffer is too small the API returns the size it needs instead of the length, which the test
// against sizeof buf turns into an empty result.
std::string env_value(const char* name) {
  char buf[32768];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// The lengths are compared first because _strnicmp stops after a.size() characters: without that,
// "run" would equal "run-1".
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && _strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Reads the thread's last error itself, so nothing that may change that error can run between the
// failing call and this one.
std::string last_error_text(const char* what) {
  return std::string(what) + " failed, error " + std::to_string(GetLastError());
}

std::string window_class(HWND hwnd) {
  char buf[256] = "";
  GetClassNameA(hwnd, buf, sizeof buf);
  return buf;
}

// A message to a window of another process, given up after 2 s or at once
// when that process hangs, so that a hung program cannot hang the test.
LRESULT send_bounded(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  // Zero can mean that the window answered zero or that it did not answer at all. The callers here
  // take both as "nothing there": an empty text or no icon.
  if (!SendMessageTimeoutA(hwnd, msg, wparam, lparam, SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000,
                           &result))
    return 0;
  return static_cast<LRESULT>(result);
}

// The text of a control: WM_GETTEXT, which the system copies across
// processes (what GetDlgItemText sends).
std::string control_text(HWND hwnd) {
  LRESULT len = send_bounded(hwnd, WM_GETTEXTLENGTH, 0, 0);
  // WM_GETTEXT counts the terminating NUL in the size it is given but not in the length it
  // returns. For "OK" the length is 2, the buffer 3, and the final resize goes back to 2. If the
  // window does not answer, the length is 0 and the result is empty.
  std::string text(static_cast<size_t>(len) + 1, '\0');
  LRESULT got = send_bounded(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]));
  text.resize(static_cast<size_t>(got));
  return text;
}

// The caption of a top-level window, which the system keeps: no message.
std::string window_text(HWND hwnd) {
  char buf[1024] = "";
  int n = GetWindowTextA(hwnd, buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Set only when Quillmoor::start succeeds and shared by all Quillmoor objects, so it names the way
// the latest successful start went; a failed start leaves the earlier value.
std::string g_last_start_method;

// Not in every SDK's headers: CreateProcess's answer for a program whose
// manifest asks for administrator rights that this process lacks.
constexpr DWORD kErrorElevationRequired = 740;

}  // namespace

void trace(const char* format, ...) {
  // Evaluated once, at the first call: changing the variable later in the run has no effect.
  static const bool enabled = !env_value("QM_E2E_TRACE").empty();
  if (!enabled) return;
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[%lu ms] %s\n", GetTickCount(), buf);
}

std::string quillmoor_exe() { return env_value("QM_EXE"); }
std::string peer_exe() { return env_value("QM_PEER_EXE"); }

// Calls done at least once, even with a timeout of 0, and once more after the deadline, so that a
// condition met during the last sleep still counts. The time is checked only between calls, so a
// slow done can overrun the timeout. Many callers pass a done that also acts, such as pressing
// buttons or emptying pipes, and it then acts on each poll.
bool wait_until(const std::function<bool()>& done, DWORD timeout_ms) {
  DWORD start = GetTickCount();
  for (;;) {
    if (done()) return true;
    // The unsigned difference stays right when GetTickCount wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 0x20, which is 32 ms.
    if (GetTickCount() - start >= timeout_ms) return done();
    Sleep(kPollMs);
  }
}

// ---------------------------------------------------------------------------
// Files and folders.

std::string join(const std::string& folder, const std::string& name) {
  // An empty name is of use too: join("C:\\a", "") gives "C:\\a\\", the form find_processes needs
  // as a folder prefix.
  if (folder.empty()) return name;
  if (folder.back() == '\\') return folder + name;
  return folder + "\\" + name;
}

// Only backslashes separate. A bare name has an empty parent, and "C:\\x" has the parent "C:",
// without a backslash, which make_dirs recognises by its length of 2.
std::string parent_folder(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Works from the deepest existing folder downwards: for a missing C:\a\b it first calls itself for
// C:\a. A path that exists as a file gives false.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  DWORD attr = GetFileAttributesA(path.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) return (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::string parent = parent_folder(path);
  // Stop at a drive root such as "C:".
  if (!parent.empty() && parent.size() > 2 && !make_dirs(parent)) return false;
  // Another process may make the folder between the attribute check above and this call; that
  // counts as success.
  return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool write_file(const std::string& path, const std::string& bytes) {
  // The result is not needed: a bare file name has no parent, for which make_dirs says false, and
  // a folder that could not be made shows up as a failure of CreateFileA.
  make_dirs(parent_folder(path));
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Empty content needs no write: the file has already been emptied by CREATE_ALWAYS, and written
  // stays 0, which equals the size compared below.
  BOOL ok = bytes.empty() ||
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

bool read_file(const std::string& path, std::string* bytes) {
  // Sharing everything lets a peer's record be read while the peer still has it open for writing.
  // If the file cannot be opened, *bytes keeps its old content.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) bytes->append(buf, got);
  CloseHandle(h);
  return true;
}

bool file_exists(const std::string& path) {
  DWORD attr = GetFileAttributesA(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool equal_paths(const std::string& a, const std::string& b) {
  // Keeps at least three characters, so the root "C:\" does not turn into "C:", while "C:\a\" and
  // "c:\A" compare equal.
  auto trim = [](std::string p) {
    while (p.size() > 3 && p.back() == '\\') p.pop_back();
    return p;
  };
  return equal_ignoring_case(trim(a), trim(b));
}

namespace {

// One pass over a tree, contents before the folder itself. A path that does not exist counts as
// removed, which lets a repeated pass succeed once an earlier one has done part of the work.
bool remove_tree_once(const std::string& path) {
  DWORD attr = GetFileAttributesA(path.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return true;
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    // DeleteFileA refuses a read-only file, so the attributes are reset first.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileA(path.c_str()) != 0;
  }
  bool ok = true;
  for (const auto& entry : list_folder(path)) {
    if (entry.first == "." || entry.first == "..") continue;
    // The recursive call stands before "&& ok" so that it still runs after an earlier failure; the
    // other way round, the first locked file would leave all later entries in place.
    ok = remove_tree_once(join(path, entry.first)) && ok;
  }
  return RemoveDirectoryA(path.c_str()) && ok;
}

}  // namespace

bool remove_tree(const std::string& path) {
  // Retries for up to 3 s, because a file can stay locked for a moment after the process that used
  // it has ended. Each pass removes what it can and the next deals with the rest.
  return wait_until([&] { return remove_tree_once(path); }, 3000);
}

// The second member is true for a folder. The entries "." and ".." are passed on as the system
// gives them, so a caller that recurses has to skip them. A folder that cannot be read gives the
// same empty list as one without entries.
std::vector<std::pair<std::string, bool>> list_folder(const std::string& folder) {
  std::vector<std::pair<std::string, bool>> entries;
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA(join(folder, "*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    entries.emplace_back(fd.cFileName, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileA(find, &fd));
  FindClose(find);
  return entries;
}

std::string windows_directory() {
  char buf[MAX_PATH] = "";
  UINT n = GetWindowsDirectoryA(buf, sizeof buf);
  return std::string(buf, n < sizeof buf ? n : 0);
}

// GetTempPathA ends its answer with a backslash, which is taken off here except at a drive root.
std::string temp_folder() {
  char buf[MAX_PATH] = "";
  DWORD n = GetTempPathA(sizeof buf, buf);
  std::string path(buf, n < sizeof buf ? n : 0);
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// The variable, when set and not empty, wins and is returned unchecked. Otherwise the file is
// looked for beside the test program's own folder: for C:\build\tests\t.exe, folder "peer" and
// file "p.exe" the result is C:\build\peer\p.exe.
std::string test_build_file(const char* variable, const char* folder, const char* file) {
  const char* configured = std::getenv(variable);
  if (configured != nullptr && *configured != '\0') return configured;
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  return join(join(parent_folder(parent_folder(self)), folder), file);
}

// ---------------------------------------------------------------------------
// Registry.

std::string RegValue::text() const {
  // Registry strings are stored with their terminating NUL, which data keeps; this cuts at the
  // first one. Data without a NUL is returned whole.
  size_t nul = data.find('\0');
  return nul == std::string::npos ? data : data.substr(0, nul);
}

REGSAM hklm_view() {
  // Fixed at the first call for the rest of the process. 0 leaves the choice of view to the
  // system's default for this process.
  static const REGSAM view = env_value("QM_E2E_HKLM_VIEW") == "64" ? KEY_WOW64_64KEY : 0;
  return view;
}

namespace {

// The view flag for keys below root: the lane's view for the machine's keys,
// none for the user's (HKCU\Software is one key for both views).
REGSAM view_of(HKEY root) { return root == HKEY_LOCAL_MACHINE ? hklm_view() : 0; }

}  // namespace

bool reg_key_exists(HKEY root, const char* key) { return reg_key_exists_in_view(root, key, view_of(root)); }

bool reg_key_exists_in_view(HKEY root, const char* key, REGSAM view) {
  HKEY h;
  if (RegOpenKeyExA(root, key, 0, KEY_READ | view, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

bool reg_delete_tree(HKEY root, const char* key) { return reg_delete_tree_in_view(root, key, view_of(root)); }

// A key that is not there counts as deleted, so the call can be repeated and serves for clearing
// leftovers as well as for tearing down.
bool reg_delete_tree_in_view(HKEY root, const char* key, REGSAM view) {
  HKEY h;
  LONG r = RegOpenKeyExA(root, key, 0, KEY_READ | KEY_SET_VALUE | DELETE | view, &h);
  if (r == ERROR_FILE_NOT_FOUND) return true;
  if (r != ERROR_SUCCESS) return false;
  // RegDeleteTree empties the key; the key itself goes with RegDeleteKeyEx.
  r = RegDeleteTreeA(h, nullptr);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) return false;
  // The view has to be given again: this call finds the key by its path from root, not through the
  // handle opened above, and would otherwise look in the default view.
  r = RegDeleteKeyExA(root, key, view, 0);
  return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

// Creates the key when it is missing. A null or empty name stands for the key's default value. The
// bytes are stored exactly as given, so for string types the caller supplies the terminating NUL,
// as reg_set_string does: "abc" is stored as 4 bytes.
bool reg_set_raw(HKEY root, const char* key, const char* name, DWORD type,
                 const std::string& data) {
  HKEY h;
  if (RegCreateKeyExA(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | view_of(root),
                      nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  LONG r = RegSetValueExA(h, name && *name ? name : nullptr, 0, type,
                          reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
  RegCloseKey(h);
  return r == ERROR_SUCCESS;
}

bool reg_set_string(HKEY root, const char* key, const char* name, const std::string& text) {
  return reg_set_raw(root, key, name, REG_SZ, text + std::string(1, '\0'));
}

bool reg_set_dword(HKEY root, const char* key, const char* name, DWORD value) {
  return reg_set_raw(root, key, name, REG_DWORD,
                     std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

// Unlike deleting a tree, deleting a value that does not exist gives false.
bool reg_delete_value(HKEY root, const char* key, const char* name) {
  HKEY h;
  if (RegOpenKeyExA(root, key, 0, KEY_SET_VALUE | view_of(root), &h) != ERROR_SUCCESS) return false;
  LONG r = RegDeleteValueA(h, name && *name ? name : nullptr);
  RegCloseKey(h);
  return r == ERROR_SUCCESS;
}

std::optional<RegValue> reg_get(HKEY root, const char* key, const char* name) {
  HKEY h;
  if (RegOpenKeyExA(root, key, 0, KEY_READ | view_of(root), &h) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  const char* n = name && *name ? name : nullptr;
  // The first query asks only for the size, the second fetches the data. If the value grows in
  // between, the second query fails and the result is nullopt, the same as for a missing value.
  LONG r = RegQueryValueExA(h, n, nullptr, &type, nullptr, &size);
  std::optional<RegValue> result;
  if (r == ERROR_SUCCESS) {
    RegValue v;
    v.type = type;
    v.data.resize(size);
    r = RegQueryValueExA(h, n, nullptr, &type, reinterpret_cast<BYTE*>(&v.data[0]), &size);
    if (r == ERROR_SUCCESS) {
      // The second query reports how many bytes it really wrote, which may be fewer than the first
      // announced.
      v.data.resize(size);
      result = v;
    }
  }
  RegCloseKey(h);
  return result;
}

std::map<std::string, RegValue> reg_values(HKEY root, const char* key) {
  std::map<std::string, RegValue> values;
  HKEY h;
  if (RegOpenKeyExA(root, key, 0, KEY_READ | view_of(root), &h) != ERROR_SUCCESS) return values;
  for (DWORD i = 0;; ++i) {
    // A value name has at most 16383 characters, so with its NUL it fits.
    char name[16384];
    DWORD name_len = sizeof name;
    DWORD type = 0, size = 0;
    LONG r = RegEnumValueA(h, i, name, &name_len, nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS) break;
    std::string value_name(name, name_len);
    // The enumeration supplies only the name; type and data come from reg_get, which opens the key
    // afresh. The default value is enumerated with an empty name, which reg_get maps back to it. A
    // value that vanishes in between is left out.
    std::optional<RegValue> v = reg_get(root, key, value_name.c_str());
    if (v) values[value_name] = *v;
  }
  RegCloseKey(h);
  return values;
}

// ---------------------------------------------------------------------------
// Peer records.

bool parse_peer_record(const std::string& text, PeerRun* run) {
  *run = PeerRun();
  // Each complete line is "KEY REST". Since a peer may still be writing, parsing stops at a line
  // without its newline, and a later call on the longer text picks that line up. The result
  // therefore describes the peer so far: a field still at its default may only mean that its line
  // has not been written yet.
  size_t pos = 0;
  bool any = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // A line without a blank is all key: sp is npos, so substr(0, sp) takes the whole line and raw
    // stays empty. Flags such as "event_signalled" work that way.
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string raw = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    std::string value;
    if (!qm_peer::unescape_text(raw, &value)) value = raw;
    // Every line is kept here in its raw form, including those with keys that the chain below does
    // not know.
    run->lines.emplace_back(key, raw);
    any = true;
    if (key == "seq") {
      run->seq = std::atoi(value.c_str());
    } else if (key == "pid") {
      run->pid = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "ppid") {
      run->ppid = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "cmdline") {
      run->cmdline = value;
    } else if (key == "argv") {
      run->argv.push_back(value);
    } else if (key == "cwd") {
      run->cwd = value;
    } else if (key == "exe") {
      run->exe = value;
    } else if (key == "stdin") {
      run->stdin_kind = value;
    } else if (key == "stdout") {
      run->stdout_kind = value;
    } else if (key == "stderr") {
      run->stderr_kind = value;
    } else if (key == "stderr_is_stdout") {
      run->stderr_is_stdout = value == "1";
    } else if (key == "scenario") {
      run->scenario = value;
    } else if (key == "scenario_error") {
      run->scenario_error = value;
    } else if (key == "mode") {
      run->mode = value;
    } else if (key == "config") {
      run->config = value;
    } else if (key == "event") {
      // "NAME HOW": the name is escaped, so it holds no blank.
      size_t s = raw.rfind(' ');
      // The split is at the last blank: "event e1 opened" gives the name e1 and the how "opened".
      // This branch unescapes the name alone, so it works on raw and not on value.
      std::string name = raw.substr(0, s);
      if (!qm_peer::unescape_text(name, &run->event_name)) run->event_name = name;
      run->event_how = s == std::string::npos ? std::string() : raw.substr(s + 1);
    } else if (key == "section") {
      run->section = value;
    } else if (key == "read") {
      std::string bytes;
      qm_peer::from_hex(raw, &bytes);
      run->reads.push_back(bytes);
    } else if (key == "read_end") {
      run->read_ended = true;
      run->read_end = value;
    } else if (key == "event_signalled") {
      run->event_signalled = true;
    } else if (key == "signal") {
      run->signals.push_back(value);
    } else if (key == "set_signal") {
      run->set_signals.push_back(value);
    } else if (key == "output_closed") {
      run->output_closed = true;
    } else if (key == "write_failed") {
      run->write_failed = value;
    } else if (key == "timeout") {
      run->timeout = value;
    } else if (key == "exit") {
      // "exit" and "die" both set exit_code, but only "exit" sets exited. Code that waits for
      // exited alone does not notice a peer that died.
      run->exited = true;
      run->exit_code = std::atoi(value.c_str());
    } else if (key == "die") {
      run->died = true;
      run->exit_code = std::atoi(value.c_str());
    }
  }
  // False when not even one line is complete, which makes read_peer_runs skip a record that has
  // only just been created.
  return any;
}

// Reads all the records anew on each call, so two calls may differ while peers run. The sort by
// seq is needed because the folder's order says nothing about the order of the starts.
std::vector<PeerRun> read_peer_runs(const std::string& folder) {
  std::vector<PeerRun> runs;
  for (const auto& entry : list_folder(folder)) {
    if (entry.second || !starts_with_ignoring_case(entry.first, "run-")) continue;
    std::string text;
    PeerRun run;
    if (read_file(join(folder, entry.first), &text) && parse_peer_record(text, &run))
      runs.push_back(run);
  }
  std::sort(runs.begin(), runs.end(),
            [](const PeerRun& a, const PeerRun& b) { return a.seq < b.seq; });
  return runs;
}

// ---------------------------------------------------------------------------
// Windows.

const char* box_icon_name(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::NONE: return "none";
    case BoxIcon::WARNING: return "warning";
    case BoxIcon::ERROR_ICON: return "error";
    case BoxIcon::INFORMATION: return "information";
    case BoxIcon::QUESTION: return "question";
    case BoxIcon::OTHER: return "other";
  }
  return "?";
}

// One line for failure messages, for example: [Quillmoor] "Done" icon=information buttons=1, where
// 1 is IDOK.
std::string MessageBoxInfo::describe() const {
  std::string buttons_text;
  for (int id : buttons) buttons_text += (buttons_text.empty() ? "" : ",") + std::to_string(id);
  return "[" + caption + "] \"" + qm_peer::escape_text(text) + "\" icon=" + box_icon_name(icon) +
         " buttons=" + buttons_text;
}

namespace {

// The filter and the result of one EnumWindows call. A null caption matches any caption. The
// strings are only pointed to, so they must live until the enumeration returns, which it does
// before the finders below do.
struct FindContext {
  DWORD pid;
  const char* window_class;
  const char* caption;
  bool visible_only;
  std::vector<HWND> found;
};

// Returns TRUE for windows that do not match as well, because FALSE would end the enumeration and
// lose the windows after them.
BOOL CALLBACK find_window_proc(HWND hwnd, LPARAM lparam) {
  FindContext* ctx = reinterpret_cast<FindContext*>(lparam);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != ctx->pid) return TRUE;
  if (ctx->visible_only && !IsWindowVisible(hwnd)) return TRUE;
  if (window_class(hwnd) != ctx->window_class) return TRUE;
  if (ctx->caption && window_text(hwnd) != ctx->caption) return TRUE;
  ctx->found.push_back(hwnd);
  return TRUE;
}

struct ChildContext {
  MessageBoxInfo* info;
};

struct KnownIcon {
  LPCSTR id;
  BoxIcon kind;
};

const KnownIcon kKnownIcons[] = {{IDI_WARNING, BoxIcon::WARNING},
                                 {IDI_ERROR, BoxIcon::ERROR_ICON},
                                 {IDI_INFORMATION, BoxIcon::INFORMATION},
                                 {IDI_QUESTION, BoxIcon::QUESTION}};

}  // namespace

// 32-bit pixels of a w x h area: either copied from `source` at (x, y), or,
// with `icon` set, the icon drawn on the background colour `background`.
std::vector<DWORD> pixels(HDC source, int x, int y, int w, int h, HICON icon, DWORD background) {
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi;
  ZeroMemory(&bi, sizeof bi);
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the bitmap top-down, so pixel (x, y) is at index y * w + x, starting
  // at the top left.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::vector<DWORD> out;
  if (bmp && bits) {
    HGDIOBJ old = SelectObject(mem, bmp);
    DWORD* p = static_cast<DWORD*>(bits);
    if (icon) {
      std::fill(p, p + w * h, background);
      DrawIconEx(mem, 0, 0, icon, w, h, 0, nullptr, DI_NORMAL);
    } else {
      BitBlt(mem, 0, 0, w, h, source, x, y, SRCCOPY);
    }
    // GDI may batch drawing calls; the bitmap's memory can be read only after they have been
    // carried out.
    GdiFlush();
    // The top byte holds no colour and may differ between copied and drawn pixels, so it is masked
    // out before anything is compared.
    for (int i = 0; i < w * h; ++i) out.push_back(p[i] & 0xFFFFFF);
    // A bitmap cannot be deleted while it is selected into a device context, hence the order here.
    SelectObject(mem, old);
    DeleteObject(bmp);
  }
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return out;
}

namespace {

// Names the icon that a static control of another process shows. The
// handle is compared with the system's icons first (they are shared where
// the system shares them); otherwise the control's pixels on the screen
// are compared with the system's icons drawn here, on the pixels that an
// icon covers whatever the background.
BoxIcon classify_icon(HWND control, HICON icon) {
  if (!icon) return BoxIcon::NONE;
  for (const KnownIcon& k : kKnownIcons) {
    // Icons loaded without a module are shared by the system, so they need no DestroyIcon, neither
    // here nor in the loop below.
    if (LoadIconA(nullptr, k.id) == icon) return k.kind;
  }
  RECT r;
  if (!GetWindowRect(control, &r)) return BoxIcon::OTHER;
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0 || w > 256 || h > 256) return BoxIcon::OTHER;
  BoxIcon found = BoxIcon::OTHER;
  // The control may not have painted yet when the box has just appeared.
  wait_until(
      [&] {
        HDC screen = GetDC(nullptr);
        // Read from the screen and not from the control, so the box has to be uncovered: a window
        // lying over it would supply the pixels instead.
        std::vector<DWORD> shown = pixels(screen, r.left, r.top, w, h, nullptr, 0);
        ReleaseDC(nullptr, screen);
        for (const KnownIcon& k : kKnownIcons) {
          HICON mine = LoadIconA(nullptr, k.id);
          std::vector<DWORD> on_black = pixels(nullptr, 0, 0, w, h, mine, 0x000000);
          std::vector<DWORD> on_white = pixels(nullptr, 0, 0, w, h, mine, 0xFFFFFF);
          if (shown.size() != on_black.size() || on_black.size() != on_white.size()) continue;
          size_t opaque = 0, same = 0;
          for (size_t i = 0; i < shown.size(); ++i) {
            // A pixel that the icon covers fully looks the same on black and on white. A
            // transparent one comes out as 0x000000 and 0xFFFFFF and is skipped, since on the
            // screen it shows the dialog's own background.
            if (on_black[i] != on_white[i]) continue;
            ++opaque;
            if (shown[i] == on_black[i]) ++same;
          }
          // Nine tenths of the covered pixels have to agree, counted in whole numbers: of 1000,
          // 900 are enough (9000 >= 9000) and 899 are not (8990). An icon that covers nothing
          // never matches.
          if (opaque > 0 && same * 10 >= opaque * 9) {
            found = k.kind;
            return true;
          }
        }
        return false;
      },
      3000);
  return found;
}

// Collects the visible buttons by their ids, in the order of the enumeration, and the icon. A
// button hidden by the dialog is left out, so it does not count as a choice the user has.
BOOL CALLBACK child_proc(HWND child, LPARAM lparam) {
  ChildContext* ctx = reinterpret_cast<ChildContext*>(lparam);
  if (!IsWindowVisible(child)) return TRUE;
  std::string cls = window_class(child);
  LONG style = GetWindowLongA(child, GWL_STYLE);
  if (equal_ignoring_case(cls, "Button")) {
    ctx->info->buttons.push_back(GetDlgCtrlID(child));
  } else if (equal_ignoring_case(cls, "Static") && (style & SS_TYPEMASK) == SS_ICON) {
    HICON icon = reinterpret_cast<HICON>(send_bounded(child, STM_GETICON, 0, 0));
    ctx->info->icon = classify_icon(child, icon);
  }
  return TRUE;
}

}  // namespace

std::vector<HWND> find_message_boxes(DWORD pid, const char* caption) {
  // "#32770" is the system's class for dialogs, so any visible dialog of the process is found, not
  // just message boxes. A null caption accepts them all.
  FindContext ctx{pid, "#32770", caption, true, {}};
  EnumWindows(find_window_proc, reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

std::vector<HWND> find_windows_of_class(DWORD pid, const char* window_class) {
  // Hidden windows are included here, unlike in the search for boxes: the visible_only flag is
  // false.
  FindContext ctx{pid, window_class, nullptr, false, {}};
  EnumWindows(find_window_proc, reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

MessageBoxInfo read_message_box(HWND box) {
  MessageBoxInfo info;
  info.hwnd = box;
  info.caption = window_text(box);
  // The box's message is taken from the control with this id; a dialog that has none leaves text
  // empty.
  HWND text = GetDlgItem(box, 0xFFFF);
  if (text) info.text = control_text(text);
  ChildContext ctx{&info};
  EnumChildWindows(box, child_proc, reinterpret_cast<LPARAM>(&ctx));
  return info;
}

// Posts the click instead of sending it, so the call returns at once even if the handler opens
// another box or closes the dialog. The caller has to wait for the effect itself. The message is
// posted even when the dialog has no such button.
void press(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// ---------------------------------------------------------------------------
// Processes.

std::string make_environment_block(const EnvOverrides& overrides) {
  std::vector<std::string> vars;
  LPCH block = GetEnvironmentStringsA();
  for (const char* p = block; *p; p += std::strlen(p) + 1) vars.emplace_back(p);
  FreeEnvironmentStringsA(block);

  auto name_of = [](const std::string& var) {
    // Entries such as "=C:=C:\x" begin with '=': their name runs to the
    // second '='.
    size_t eq = var.find('=', 1);
    return var.substr(0, eq);
  };
  for (const auto& o : overrides) {
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                              [&](const std::string& v) {
                                return equal_ignoring_case(name_of(v), o.first);
                              }),
               vars.end());
    if (o.second) vars.push_back(o.first + "=" + *o.second);
  }
  // CreateProcess expects the block sorted by name without regard to case.
  std::sort(vars.begin(), vars.end(), [&](const std::string& a, const std::string& b) {
    return _stricmp(name_of(a).c_str(), name_of(b).c_str()) < 0;
  });
  std::string out;
  for (const std::string& v : vars) {
    out += v;
    out.push_back('\0');
  }
  // A further NUL ends the block after the one that ends the last variable: "A=1\0B=2\0\0".
  out.push_back('\0');
  return out;
}

// A process matches by its executable's name or by lying anywhere below folder; an empty argument
// switches that test off. It returns the matches whether or not it was asked to kill them, and
// leaves out this process itself.
std::vector<DWORD> find_processes(const std::string& exe_name, const std::string& folder,
                                  bool kill) {
  std::vector<DWORD> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32 pe;
  pe.dwSize = sizeof pe;
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
    if (pe.th32ProcessID == self || pe.th32ProcessID == 0) continue;
    bool match = !exe_name.empty() && equal_ignoring_case(pe.szExeFile, exe_name);
    if (!match && folder.empty()) continue;
    // A process that does not grant all these rights is passed over, also when the call only looks
    // and kill is false.
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                           FALSE, pe.th32ProcessID);
    if (!h) continue;
    // The prefix ends in a backslash through join, so the folder C:\qm-1 does not match
    // C:\qm-10\x.exe.
    if (!match && !folder.empty()) {
      char image[MAX_PATH * 2] = "";
      DWORD size = sizeof image;
      if (QueryFullProcessImageNameA(h, 0, image, &size))
        match = starts_with_ignoring_case(image, join(folder, ""));
    }
    if (match) {
      found.push_back(pe.th32ProcessID);
      // TerminateProcess only starts the end; the wait lets the process release its files before
      // the caller deletes them.
      if (kill && TerminateProcess(h, 255)) WaitForSingleObject(h, 5000);
    }
    CloseHandle(h);
  }
  CloseHandle(snap);
  return found;
}

namespace {

// The system's handle table as NtQuerySystemInformation gives it with
// SystemExtendedHandleInformation (64).
struct SystemHandleEntryEx {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct SystemHandleInformationEx {
  ULONG_PTR count;
  ULONG_PTR reserved;
  // Declared with one element, but count entries follow one another in the buffer, so it is
  // indexed up to count.
  SystemHandleEntryEx handles[1];
};

// Counts the entries of the whole system's table that belong to pid. Returns 0 when the query is
// not available, fails for another reason than the size, or still does not fit after 8 tries.
DWORD handle_table_count(DWORD pid) {
  typedef LONG(WINAPI * QueryFn)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<char> buffer(1 << 20);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    LONG status = query(64, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      const auto* table = reinterpret_cast<const SystemHandleInformationEx*>(buffer.data());
      DWORD count = 0;
      // Entries of type 0 are objects of no type, which Wine's server makes
      // for its own waits (of a process being created, of an I/O in
      // progress; access SYNCHRONIZE alone): the program cannot make such
      // an object itself, and Wine's code leaves some of them open after a
      // child process has come and gone. Windows numbers every type from 2.
      for (ULONG_PTR i = 0; i < table->count; ++i)
        count += table->handles[i].process_id == pid && table->handles[i].object_type_index != 0 ? 1 : 0;
      return count;
    }
    if (status != static_cast<LONG>(0xC0000004L)) return 0;  // STATUS_INFO_LENGTH_MISMATCH
    // The table can grow between two calls, so the buffer gets more than was asked for. With
    // 1048576 bytes and needed 3000000, the next size is the larger of 2097152 and 3065536.
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
  }
  return 0;
}

}  // namespace

// Asks the system for the process's count first and falls back on the handle table when that fails
// or gives 0. A result of 0 means that no count could be had, so callers should not take it for a
// reading.
DWORD process_handle_count(DWORD pid) {
  DWORD count = 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process != nullptr) {
    if (!GetProcessHandleCount(process, &count)) count = 0;
    CloseHandle(process);
  }
  return count != 0 ? count : handle_table_count(pid);
}

// Goes through the numbered events 0 to 49 and, as the 51st name, "openvpn_exit". It opens events
// and never creates them, so a name nobody uses is skipped. Names are not tied to one World:
// whichever process waits on such an event is told to exit.
void set_exit_events() {
  for (int i = 0; i <= 50; ++i) {
    std::string name = i < 50 ? "quillmoor_exit_event_" + std::to_string(i) : "openvpn_exit";
    HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (ev) {
      SetEvent(ev);
      CloseHandle(ev);
    }
  }
}

const std::string& last_start_method() { return g_last_start_method; }

Quillmoor::~Quillmoor() {
  // Has to come before the handle is closed, since kill works through it.
  kill();
  if (process_) CloseHandle(process_);
}

// Runs the program directly, or through the shell if Windows reports that it needs elevation; any
// other failure ends the attempt. The path is quoted because it may hold blanks, while args is
// appended as it stands, so its quoting is up to the caller. On success the object owns the
// process handle.
bool Quillmoor::start(const std::string& exe, const std::string& args, const std::string& cwd,
                      const EnvOverrides& env, std::string* error) {
  std::string cmdline = "\"" + exe + "\"";
  if (!args.empty()) cmdline += " " + args;
  std::string block = make_environment_block(env);
  std::vector<char> buf(cmdline.begin(), cmdline.end());
  buf.push_back('\0');
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (CreateProcessA(exe.c_str(), buf.data(), nullptr, nullptr, FALSE, 0, &block[0],
                     cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    g_last_start_method = "CreateProcess";
    return true;
  }
  if (GetLastError() != kErrorElevationRequired) {
    if (error) *error = last_error_text("CreateProcess");
    return false;
  }
  // The manifest asks for administrator rights and this process has none:
  // ask the shell, which elevates. ShellExecuteEx passes the caller's own
  // environment, so the overrides are applied to it for the call.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& o : env) {
    std::string old = env_value(o.first.c_str());
    saved.emplace_back(o.first, old.empty() ? std::optional<std::string>() : old);
    SetEnvironmentVariableA(o.first.c_str(), o.second ? o.second->c_str() : nullptr);
  }
  SHELLEXECUTEINFOA sei;
  ZeroMemory(&sei, sizeof sei);
  sei.cbSize = sizeof sei;
  // SEE_MASK_NOCLOSEPROCESS supplies the process handle that everything else needs, and
  // SEE_MASK_NOASYNC keeps the call from returning before the launch is done, so the environment
  // is not restored too early. SEE_MASK_FLAG_NO_UI keeps an error box from blocking the test.
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = "runas";
  sei.lpFile = exe.c_str();
  sei.lpParameters = args.c_str();
  sei.lpDirectory = cwd.empty() ? nullptr : cwd.c_str();
  sei.nShow = SW_SHOWNORMAL;
  BOOL ok = ShellExecuteExA(&sei);
  // Saved now, because restoring the environment below can change the last error.
  DWORD err = GetLastError();
  for (const auto& s : saved)
    SetEnvironmentVariableA(s.first.c_str(), s.second ? s.second->c_str() : nullptr);
  if (!ok || !sei.hProcess) {
    if (error) *error = "ShellExecuteEx runas failed, error " + std::to_string(err);
    return false;
  }
  process_ = sei.hProcess;
  pid_ = GetProcessId(sei.hProcess);
  g_last_start_method = "ShellExecuteEx runas";
  return true;
}

bool Quillmoor::running() const {
  return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> Quillmoor::exit_code() const {
  // Asking running() first keeps the system's "still active" code from being taken for a real exit
  // code.
  if (!process_ || running()) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
  return code;
}

// Reads the box as soon as it is found and leaves it open; answering it is up to the caller. Gives
// nullopt when none appears in time.
std::optional<MessageBoxInfo> Quillmoor::wait_message_box(const char* caption, DWORD timeout_ms) {
  std::optional<MessageBoxInfo> info;
  wait_until(
      [&] {
        std::vector<HWND> boxes = find_message_boxes(pid_, caption);
        if (boxes.empty()) return false;
        info = read_message_box(boxes.front());
        return true;
      },
      timeout_ms);
  return info;
}

HWND Quillmoor::main_window() const {
  std::vector<HWND> found = find_windows_of_class(pid_, "Quillmoor");
  return found.empty() ? nullptr : found.front();
}

HWND Quillmoor::wait_main_window(DWORD timeout_ms) {
  HWND hwnd = nullptr;
  // Also stops when the program ends, so that a crash at start-up does not cost the whole timeout;
  // the result is then null.
  wait_until([&] { return (hwnd = main_window()) != nullptr || !running(); }, timeout_ms);
  return hwnd;
}

// Kills a program that does not end in time. A nullopt after the wait therefore means that it did
// not finish by itself, and it is no longer running.
std::optional<DWORD> Quillmoor::wait_exit(DWORD timeout_ms) {
  if (!process_) return std::nullopt;
  if (!wait_until([&] { return !running(); }, timeout_ms)) {
    kill();
    return std::nullopt;
  }
  return exit_code();
}

void Quillmoor::kill() {
  if (running()) {
    TerminateProcess(process_, 255);
    WaitForSingleObject(process_, 5000);
  }
}

std::string Quillmoor::Outcome::describe() const {
  std::string s;
  for (const MessageBoxInfo& b : boxes) s += "box " + b.describe() + "; ";
  if (main_window) s += "main window; ";
  if (exited) s += "exit code " + std::to_string(exit_code) + "; ";
  if (timed_out) s += "timed out (killed); ";
  if (stuck_box) s += "box without OK left open; ";
  return s.empty() ? "nothing" : s;
}

// Watches a start-up until it comes to one of its ends: the main window, the exit, a box without
// OK, or the timeout, which kills the program. On the way each box is recorded and answered with
// OK. Boxes are looked at before the other two, so a main window is reported only when no
// unanswered box is showing.
Quillmoor::Outcome Quillmoor::run_startup(DWORD timeout_ms) {
  Outcome out;
  trace("start-up of %lu", pid_);
  // Boxes already answered: one that takes longer than the wait below to close is then neither
  // recorded nor pressed again.
  std::vector<HWND> handled;
  bool done = wait_until(
      [&] {
        for (HWND box : find_message_boxes(pid_, nullptr)) {
          if (std::find(handled.begin(), handled.end(), box) != handled.end()) continue;
          MessageBoxInfo info = read_message_box(box);
          trace("box of %lu: %s", pid_, info.describe().c_str());
          out.boxes.push_back(info);
          handled.push_back(box);
          // Without an OK button the press below would have no button to stand for, so the watch
          // stops and leaves the box open and the program running.
          if (std::find(info.buttons.begin(), info.buttons.end(), IDOK) == info.buttons.end()) {
            out.stuck_box = true;
            return true;
          }
          press(box, IDOK);
          // The next box may reuse nothing of this one: wait until it is gone.
          wait_until([&] { return !IsWindow(box) || !IsWindowVisible(box); }, 5000);
          trace("box closed");
          return false;
        }
        if (!running()) {
          trace("%lu ended", pid_);
          out.exited = true;
          out.exit_code = exit_code().value_or(0);
          return true;
        }
        if (main_window()) {
          trace("main window of %lu", pid_);
          out.main_window = true;
          return true;
        }
        return false;
      },
      timeout_ms);
  if (!done) {
    out.timed_out = true;
    kill();
  }
  return out;
}

// ---------------------------------------------------------------------------
// A child on pipes.

PipedProcess::~PipedProcess() {
  kill();
  for (HANDLE h : {process_, stdin_write_, stdout_read_, stderr_read_})
    if (h) CloseHandle(h);
}

bool PipedProcess::start(const std::string& exe, const std::string& cmdline,
                         const std::string& cwd, const EnvOverrides& env, bool separate_stderr,
                         std::string* error, DWORD creation_flags) {
  // TRUE makes both ends of each pipe inheritable; the child needs that for its three ends.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_read = nullptr, out_write = nullptr, err_write = nullptr;
  if (!CreatePipe(&in_read, &stdin_write_, &sa, 0) ||
      !CreatePipe(&stdout_read_, &out_write, &sa, 0) ||
      (separate_stderr && !CreatePipe(&stderr_read_, &err_write, &sa, 0))) {
    if (error) *error = last_error_text("CreatePipe");
    return false;
  }
  // The parent's ends must not be inherited, or the child would hold its
  // own pipes open.
  SetHandleInformation(stdin_write_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(stdout_read_, HANDLE_FLAG_INHERIT, 0);
  if (stderr_read_) SetHandleInformation(stderr_read_, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  // Without separate_stderr both streams share one pipe, in the order the child writes them, and
  // error_output stays empty.
  si.hStdError = separate_stderr ? err_write : out_write;
  std::string block = make_environment_block(env);
  std::vector<char> buf(cmdline.begin(), cmdline.end());
  buf.push_back('\0');
  PROCESS_INFORMATION pi;
  BOOL ok = CreateProcessA(exe.c_str(), buf.data(), nullptr, nullptr, TRUE, creation_flags,
                           &block[0], cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  DWORD err = GetLastError();
  // The child now has its own copies of these ends. If this process kept the write ends open, the
  // pipes would never report their end and wait_output_end would run into its timeout.
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (err_write) CloseHandle(err_write);
  if (!ok) {
    if (error) *error = "CreateProcess failed, error " + std::to_string(err);
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  return true;
}

// WriteFile waits while the pipe is full, and nothing pumps the child's output meanwhile. After
// close_stdin the result is false.
bool PipedProcess::write(const std::string& bytes) {
  DWORD written = 0;
  return stdin_write_ &&
         WriteFile(stdin_write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) &&
         written == bytes.size();
}

// Closing the write end is what lets the child read end of file. The null keeps the destructor
// from closing the handle again and makes a second call harmless.
void PipedProcess::close_stdin() {
  if (stdin_write_) CloseHandle(stdin_write_);
  stdin_write_ = nullptr;
}

void PipedProcess::pump() {
  auto drain = [](HANDLE h, std::string* into, bool* ended) {
    if (!h) return;
    for (;;) {
      DWORD avail = 0;
      // Peeking fails once the write ends are closed and the buffered bytes have been read, so the
      // end is noted only after all output has been collected.
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        if (ended) *ended = true;
        return;
      }
      // ReadFile would wait for more output here, so an empty pipe ends this round; below, no more
      // is read than the peek announced.
      if (avail == 0) return;
      char buf[4096];
      DWORD got = 0;
      if (!ReadFile(h, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0)
        return;
      into->append(buf, got);
    }
  };
  drain(stdout_read_, &out_, &stdout_ended_);
  drain(stderr_read_, &err_, nullptr);
}

// Returns the buffer itself after collecting what has arrived. A caller may erase what it has
// dealt with, and later output is appended to what remains.
std::string& PipedProcess::output() {
  pump();
  return out_;
}

std::string& PipedProcess::error_output() {
  pump();
  return err_;
}

// Searches everything still in the buffer, so text that came before this call also satisfies it.
bool PipedProcess::wait_output(const std::string& needle, DWORD timeout_ms) {
  return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout_ms);
}

// Waits for the pipe's end, not the child's: another process that inherited the write end keeps it
// from ending after the child has gone.
bool PipedProcess::wait_output_end(DWORD timeout_ms) {
  return wait_until(
      [&] {
        pump();
        return stdout_ended_;
      },
      timeout_ms);
}

std::optional<DWORD> PipedProcess::wait_exit(DWORD timeout_ms) {
  if (!process_) return std::nullopt;
  bool ended = wait_until(
      [&] {
        pump();  // a child blocked on a full pipe must be able to go on
        return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
      },
      timeout_ms);
  if (!ended) {
    kill();
    return std::nullopt;
  }
  // Collects what the child wrote between the last poll and its exit.
  pump();
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void PipedProcess::kill() {
  if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 255);
    WaitForSingleObject(process_, 5000);
  }
}

// ---------------------------------------------------------------------------
// The world.

World::~World() { destroy(); }

// The policy key in both registry views: the program reads both.
static bool delete_policy_keys() {
  return reg_delete_tree_in_view(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY) &&
         reg_delete_tree_in_view(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_32KEY);
}

// Sets up a fresh world and reports in *error, which must not be null, why it could not. The
// registry keys and the program's name belong to the whole machine, and this call clears the
// former and kills whatever runs under the latter, so two worlds cannot live side by side. On
// failure the part already made stays until destroy.
bool World::create(std::string* error) {
  static int counter = 0;
  std::string peer = peer_exe();
  if (peer.empty()) {
    *error = "QM_PEER_EXE is not set (Windows path of qm_peer.exe)";
    return false;
  }
  // Leftovers of an earlier run that was cut short.
  kill_processes("quillmoor.exe", "");
  if (!reg_delete_tree(HKEY_CURRENT_USER, kQuillmoorKey) ||
      !reg_delete_tree(HKEY_LOCAL_MACHINE, kOpenVpnKey) || !delete_policy_keys()) {
    *error = "cannot clear the registry keys";
    return false;
  }
  // The process id keeps test programs apart and the counter keeps the worlds of one program
  // apart. Ids are reused, so a folder of the same name may be left from an earlier run and is
  // removed below.
  root_ = join(temp_folder(), "qm-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(++counter));
  remove_tree(root_);
  // A blank in the install folder, as under Program Files, so that every
  // test passes paths with blanks.
  install_ = join(root_, "Program Files\\OpenVPN");
  records_ = join(root_, "records");
  for (const std::string& dir : {bin(), config(), log(), records_}) {
    if (!make_dirs(dir)) {
      *error = "cannot create " + dir;
      return false;
    }
  }
  if (!CopyFileA(peer.c_str(), openvpn_exe().c_str(), FALSE)) {
    *error = "cannot copy " + peer + " to " + openvpn_exe() + ": " + last_error_text("CopyFile");
    return false;
  }
  // The null name writes the key's default value, which holds the install folder.
  if (!reg_set_string(HKEY_LOCAL_MACHINE, kOpenVpnKey, nullptr, install_)) {
    *error = "cannot write HKLM\\Software\\OpenVPN";
    return false;
  }
  // In the 64-bit lane the key must be where the 64-bit installer puts it
  // and nowhere else: a 32-bit program's plain read then finds nothing.
  if (hklm_view() == KEY_WOW64_64KEY &&
      (!reg_delete_tree_in_view(HKEY_LOCAL_MACHINE, kOpenVpnKey, KEY_WOW64_32KEY) ||
       reg_key_exists_in_view(HKEY_LOCAL_MACHINE, kOpenVpnKey, KEY_WOW64_32KEY) ||
       reg_key_exists_in_view(HKEY_LOCAL_MACHINE, kOpenVpnKey, 0))) {
    *error = "HKLM\\Software\\OpenVPN is visible in the 32-bit registry view (not a 64-bit prefix?)";
    return false;
  }
  return true;
}

// Can be called more than once: with root_ empty, the part about peers and files is skipped. The
// destructor relies on that after an explicit call.
void World::destroy() {
  for (auto& q : started_) {
    // Not while it is starting a process: a child whose parent is
    // terminated in the middle of CreateProcess can be left half made
    // (under Wine it then lingers for ever). Once the program waits for
    // input, its start-up and autostart are through.
    if (q->running()) WaitForInputIdle(q->process(), 5000);
    q->kill();
  }
  started_.clear();
  kill_processes("quillmoor.exe", "");
  if (!root_.empty()) {
    // Connections' OpenVPN processes (peers) outlive the program: stop them
    // through their exit events. Those that do not end are terminated, but
    // only once their records show them running their scenario, not while
    // they are still being made.
    wait_until(
        [&] {
          // Repeated on every poll, because a peer that is only just starting may not have created
          // its event at the earlier ones.
          set_exit_events();
          std::vector<DWORD> left = find_processes("", root_, false);
          std::vector<PeerRun> runs = peer_runs();
          for (DWORD pid : left) {
            // A process counts as fully started once a record with its pid has a mode. With no
            // process left the loop has nothing to check and the wait ends at once.
            if (std::none_of(runs.begin(), runs.end(), [&](const PeerRun& r) {
                  return r.pid == pid && !r.mode.empty();
                }))
              return false;
          }
          return true;
        },
        5000);
    // Has to come before the folder is removed: Windows does not delete an executable that is
    // running.
    kill_processes("", root_);
    remove_tree(root_);
    root_.clear();
  }
  reg_delete_tree(HKEY_CURRENT_USER, kQuillmoorKey);
  reg_delete_tree(HKEY_LOCAL_MACHINE, kOpenVpnKey);
  delete_policy_keys();
}

bool World::write_scenario(const std::string& text) {
  return write_file(join(bin(), "openvpn.scenario"), text);
}

bool World::add_config(const std::string& relative_path, const std::string& text) {
  return write_file(join(config(), relative_path), text);
}

// Counts runs that have ended as well as those still going, and is satisfied by more than count.
bool World::wait_peer_runs(size_t count, DWORD timeout_ms) const {
  return wait_until([&] { return peer_runs().size() >= count; }, timeout_ms);
}

// Needs a world made by create, whose folders it passes on. The world keeps ownership: the pointer
// stays valid when further programs are started, since the vector holds unique_ptrs, but not
// beyond destroy.
Quillmoor* World::start(const std::string& args, const EnvOverrides& env, std::string* error) {
  std::string exe = quillmoor_exe();
  if (exe.empty()) {
    if (error) *error = "QM_EXE is not set (Windows path of quillmoor.exe)";
    return nullptr;
  }
  // A scenario variable set in the tester's own environment is removed here so that it does not
  // reach the peers. The caller's entries follow, and as later overrides win, a test can still set
  // either variable.
  EnvOverrides all = {{"QM_PEER_RECORD", records_}, {"QM_PEER_SCENARIO", std::nullopt}};
  all.insert(all.end(), env.begin(), env.end());
  auto q = std::make_unique<Quillmoor>();
  std::string why;
  if (!q->start(exe, args, root_, all, &why)) {
    if (error) *error = why;
    return nullptr;
  }
  started_.push_back(std::move(q));
  return started_.back().get();
}

// Text beyond 255 characters is cut off.
std::string format_message(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// ---------------------------------------------------------------------------
// Links, and Linux's own commands under Wine.

namespace {

// Tells Wine by its own path function: on Windows that function does not exist, and unix_path_of
// then gives an empty string.
bool wine_here() { return !unix_path_of("C:\\").empty(); }

// The Unix path of a link itself: its folder's, and its own name (the
// link's own path would be taken through the link).
std::string unix_path_of_link(const std::string& link) {
  const std::string folder = unix_path_of(parent_folder(link));
  return folder.empty() ? folder : folder + "/" + link.substr(link.find_last_of('\\') + 1);
}

}  // namespace

// Under Wine: the Unix path of a Windows path; empty elsewhere.
std::string unix_path_of(const std::string& path) {
  typedef char*(CDECL * UnixFileNameFn)(LPCWSTR);
  auto to_unix = reinterpret_cast<UnixFileNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return std::string();
  std::wstring wide(path.size() + 1, L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
  char* unix_name = to_unix(wide.c_str());
  if (unix_name == nullptr) return std::string();
  std::string result = unix_name;
  // Wine allocates the name on the process heap, so it is copied and then freed there.
  HeapFree(GetProcessHeap(), 0, unix_name);
  return result;
}

// Whether a directory entry of this name exists (whatever it is or points to).
bool entry_exists(const std::string& path) {
  WIN32_FIND_DATAA found;
  // The search reports the directory entry itself without following it, so a link whose target is
  // missing is still found.
  HANDLE search = FindFirstFileA(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// Under Wine: runs one of Linux's own commands (in /bin or /usr/bin) with
// the arguments, and waits until `done` holds (Wine gives a Linux
// program's process no handle to wait on). False when it never does.
bool run_linux_command(const std::string& name, const std::string& arguments, const std::function<bool()>& done) {
  std::string command_line = name + " " + arguments;
  // Distributions keep their commands in either folder. The first one that starts decides; if done
  // then fails to hold within 10 s, the other folder is not tried.
  for (const char* folder : {"Z:\\bin\\", "Z:\\usr\\bin\\"}) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA((folder + name).c_str(), &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
      continue;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return wait_until(done, 10000);
  }
  return false;
}

// Returns an empty string on success and the reason otherwise. Under Wine, success means that the
// entry has appeared, as the command's own exit code is not known.
std::string make_link(const std::string& link, const std::string& target, bool directory) {
  if (wine_here()) {
    // Wine makes no links of its own; a Linux one is what it meets.
    const std::string unix_link = unix_path_of_link(link), unix_target = unix_path_of(target);
    if (unix_link.empty() || unix_target.empty()) return "no Unix path for " + link + " or " + target;
    if (!run_linux_command("ln", "-s \"" + unix_target + "\" \"" + unix_link + "\"", [&] { return entry_exists(link); }))
      return "cannot link " + unix_link + " to " + unix_target;
    return std::string();
  }
  if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0))
    return "cannot link " + link + " to " + target + ": error " + std::to_string(GetLastError());
  return std::string();
}

bool remove_link(const std::string& link, bool directory) {
  if (wine_here())
    return run_linux_command("rm", "-f \"" + unix_path_of_link(link) + "\"", [&] { return !entry_exists(link); });
  // On Windows a link to a folder is removed as a folder and a link to a file as a file, so
  // directory must match what make_link was given. Only the link goes; its target stays.
  return (directory ? RemoveDirectoryA(link.c_str()) : DeleteFileA(link.c_str())) != 0;
}

}  // namespace e2e
