// The test side of qm_probe.dll: installs the probe in a running
// quillmoor.exe (a window hook on its main thread loads it there) and asks
// it what only the program's own process can see.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace e2e {

// One item of a popup menu as the program shows it.
struct ProbeMenuItem {
  int depth = 0;          // 0 for the main menu, 1 for a submenu's items
  std::string kind;       // "item", "popup" or "separator"
  unsigned id = 0;        // the command id of an item
  bool grayed = false;
  bool checked = false;
  std::string text;
};

class Probe {
 public:
  Probe() = default;
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Loads the probe into the process that owns main_window; false when the
  // hook cannot be set or the probe does not answer.
  bool attach(HWND main_window, std::string* error);
  // Also watches the windows of another thread of the program (a
  // connection's own thread): its password fields are recorded as well.
  bool watch_thread(DWORD thread);

  // Opens the tray menu as a right-click does, reads the menu that shows
  // and closes it again. Empty when no menu appeared.
  std::vector<ProbeMenuItem> open_menu();

  // The calls the program made to Shell_NotifyIconA since the probe was
  // loaded, one line each ("msg=0 cbSize=488 flags=7 callback=32769 ...").
  std::vector<std::string> tray_calls() const;

  // The calls to CreateProcessA since the probe was loaded, one line each
  // ("flags=0x8000020 inherit=1 startflags=0x100 app=[...] cmd=[...] dir=[...]").
  std::vector<std::string> process_calls() const;

  // In the order they were made: the calls to the service manager
  // ("OpenSCManager ... -> HANDLE", "OpenService ... access=N -> HANDLE",
  // "StartService", "QueryServiceStatus ... state=N checkpoint=N hint=N",
  // "ControlService", "CloseServiceHandle HANDLE"), "process cmd=[...]",
  // "tray msg=N icon=connected|connecting|disconnected tip=[...]",
  // "balloon title=[...] info=[...]", "box caption=[...] text=[...]" and
  // "box answer=N", the "Sleep MS" of the main thread and of the service
  // operations' worker, and "destroyed password field length=N" for each
  // password field of the main thread (and of the threads watched) that
  // went.
  std::vector<std::string> calls() const;

  // Faults for the service manager's calls: the next OpenSCManagerA fails
  // with error; the QueryServiceStatus after the next `passed` ones fails.
  bool fail_next_manager(DWORD error);
  bool fail_query_after(int passed);

  // The calls to InternetQueryOptionA since the probe was loaded
  // ("handle=... option=38 buffer=0 length=0").
  std::vector<std::string> inet_calls() const;

 private:
  std::string file(const char* kind) const;
  HWND main_window_ = nullptr;
  DWORD pid_ = 0;
  HMODULE dll_ = nullptr;
  HHOOK hook_ = nullptr;
  std::vector<HHOOK> thread_hooks_;
};

// The folder of qm_probe.dll: QM_PROBE_DLL, or beside the test program.
std::string probe_dll_path();

// Renders menu items as "Text:id" joined by " | " ("-" a separator,
// "[Text]" a submenu, "(grayed)" and "(checked)" marks), depth 0 only or
// the items of the submenu that follows item `submenu` of the main menu.
std::string render_menu(const std::vector<ProbeMenuItem>& items);
std::string render_submenu(const std::vector<ProbeMenuItem>& items, const std::string& title);

}  // namespace e2e
