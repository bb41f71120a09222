#include "probe_client.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace e2e {

namespace {

enum { PROBE_DUMP_MENU = 1, PROBE_PING = 2, PROBE_FAIL_MANAGER = 3, PROBE_FAIL_QUERY = 4 };
const UINT WM_TRAY_NOTIFY = WM_APP + 1;

// Windows returns the same number to every process that registers this string, so both sides can
// agree on it without a shared constant.
UINT probe_message() { return RegisterWindowMessageA("QuillmoorProbe"); }

// True means only that the window handled the message within five seconds; the reply value in
// result is dropped.
bool ask(HWND window, WPARAM what, LPARAM argument = 0) {
  DWORD_PTR result;
  return SendMessageTimeoutA(window, probe_message(), what, argument, SMTO_NORMAL, 5000, &result) != 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string render(const ProbeMenuItem& item) {
  if (item.kind == "separator") return "-";
  std::string out = item.kind == "popup" ? "[" + item.text + "]" : item.text + ":" + std::to_string(item.id);
  if (item.grayed) out += "(grayed)";
  if (item.checked) out += "(checked)";
  return out;
}

}  // namespace

std::string probe_dll_path() { return test_build_file("QM_PROBE_DLL", "probe", "qm_probe.dll"); }

Probe::~Probe() {
  if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
  for (HHOOK hook : thread_hooks_) UnhookWindowsHookEx(hook);
  for (const char* kind : {"menu", "tray", "ping", "process", "calls", "inet"}) DeleteFileA(file(kind).c_str());
}

std::string Probe::file(const char* kind) const {
  char name[64];
  std::snprintf(name, sizeof name, "qm-probe-%s-%lu.txt", kind, static_cast<unsigned long>(pid_));
  return join(temp_folder(), name);
}

bool Probe::attach(HWND main_window, std::string* error) {
  main_window_ = main_window;
  // Fills pid_ as well, which file() needs for its names, so this must come before the first use
  // of file().
  DWORD thread = GetWindowThreadProcessId(main_window, &pid_);
  dll_ = LoadLibraryA(probe_dll_path().c_str());
  if (dll_ == nullptr) return *error = "cannot load " + probe_dll_path(), false;
  auto proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(dll_, "probe_hook")));
  if (proc == nullptr) return *error = "qm_probe.dll has no probe_hook", false;
  // Hooking a thread of another process requires the procedure to live in a DLL, hence dll_ and
  // the exported function.
  hook_ = SetWindowsHookExA(WH_CALLWNDPROC, proc, dll_, thread);
  if (hook_ == nullptr) return *error = "SetWindowsHookEx failed: " + std::to_string(GetLastError()), false;
  // A ping file left by an earlier process with the same id would otherwise pass for an answer.
  DeleteFileA(file("ping").c_str());
  ask(main_window_, PROBE_PING);
  if (!wait_until([&] { return file_exists(file("ping")); }, 5000)) return *error = "the probe did not answer", false;
  return true;
}

bool Probe::watch_thread(DWORD thread) {
  auto proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(dll_, "probe_hook")));
  HHOOK hook = proc != nullptr ? SetWindowsHookExA(WH_CALLWNDPROC, proc, dll_, thread) : nullptr;
  if (hook != nullptr) thread_hooks_.push_back(hook);
  return hook != nullptr;
}

std::vector<ProbeMenuItem> Probe::open_menu() {
  std::vector<ProbeMenuItem> items;
  // Posted rather than sent, so this thread is free to look for the popup while the program is
  // still busy showing it.
  PostMessageA(main_window_, WM_TRAY_NOTIFY, 0, WM_RBUTTONDOWN);
  HWND popup = nullptr;
  if (!wait_until([&] { return (popup = FindWindowA("#32768", nullptr)) != nullptr && IsWindowVisible(popup); },
                  10000))
    return items;
  // Removes the previous dump, so the wait below can't accept an old menu.
  DeleteFileA(file("menu").c_str());
  ask(main_window_, PROBE_DUMP_MENU);
  std::string text;
  // The closing "end" line shows that the dump is complete; a file caught half written is read
  // again.
  wait_until([&] { return read_file(file("menu"), &text) && text.find("end\n") != std::string::npos; }, 5000);
  // Close the menu as Escape does, twice for an open submenu.
  for (int i = 0; i < 3 && IsWindow(popup); ++i) {
    PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    wait_until([&] { return !IsWindowVisible(popup); }, 2000);
  }
  for (const std::string& line : lines_of(text)) {
    if (line == "end" || line == "no menu") continue;
    ProbeMenuItem item;
    std::istringstream in(line);
    std::string depth, id, marks;
    std::getline(in, depth, '\t');
    std::getline(in, item.kind, '\t');
    std::getline(in, id, '\t');
    std::getline(in, marks, '\t');
    // Takes the rest of the line, so a tab inside the text survives. The fields 0, item, 300,
    // grayed, Connect give depth 0, id 300 and a grayed "Connect".
    std::getline(in, item.text);
    item.depth = std::atoi(depth.c_str());
    item.id = static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10));
    item.grayed = marks.find("grayed") != std::string::npos;
    item.checked = marks.find("checked") != std::string::npos;
    items.push_back(item);
  }
  return items;
}

std::vector<std::string> Probe::tray_calls() const {
  std::string text;
  read_file(file("tray"), &text);
  return lines_of(text);
}

std::vector<std::string> Probe::calls() const {
  std::string text;
  read_file(file("calls"), &text);
  return lines_of(text);
}

bool Probe::fail_next_manager(DWORD error) { return ask(main_window_, PROBE_FAIL_MANAGER, static_cast<LPARAM>(error)); }

bool Probe::fail_query_after(int passed) { return ask(main_window_, PROBE_FAIL_QUERY, passed); }

std::vector<std::string> Probe::process_calls() const {
  std::string text;
  read_file(file("process"), &text);
  return lines_of(text);
}

std::vector<std::string> Probe::inet_calls() const {
  std::string text;
  read_file(file("inet"), &text);
  return lines_of(text);
}

std::string render_menu(const std::vector<ProbeMenuItem>& items) {
  std::string out;
  for (const ProbeMenuItem& item : items) {
    if (item.depth != 0) continue;
    if (!out.empty()) out += " | ";
    out += render(item);
  }
  return out;
}

std::string render_submenu(const std::vector<ProbeMenuItem>& items, const std::string& title) {
  std::string out;
  bool inside = false;
  for (const ProbeMenuItem& item : items) {
    if (item.depth == 0) {
      // Each depth 0 item switches this on or off, so the deeper items that follow count only
      // while the last main entry was the popup with this title.
      inside = item.kind == "popup" && item.text == title;
      continue;
    }
    if (!inside) continue;
    if (!out.empty()) out += " | ";
    out += render(item);
  }
  return out;
}

}  // namespace e2e
