// qm_demo_shot.exe: the picture of the demo (scripts/run.sh without a
// display). Beside a quillmoor.exe that has started on Wine's virtual
// desktop, it loads the probe into the program (so that its tray updates
// and balloons are recorded), connects the configuration NAME through the
// tray menu's Connect unless that connection has started already, waits until
// the status window says it is connected, shows that window, opens the
// tray menu as a right-click on the icon does and has the whole desktop
// photographed (scripts/shot_server.sh, watching QM_SHOTS_DIR) as
// PICTURE.png.
//
// Usage: qm_demo_shot.exe REPORT NAME PICTURE
// REPORT gets "key value" lines of what was seen: "status TEXT" (the
// status window's state line), "tray LINE" and "balloon LINE" per call the
// program made (the probe's lines), "log LINE" per line of the status
// window's log view, "picture PATH" once taken. Exit code 0 when the
// connection came up, the icon turned green and the picture was taken;
// 1 with a line "error WHAT" otherwise.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "connection_helpers.h"
#include "harness.h"
#include "pictures.h"
#include "probe_client.h"

namespace {

using namespace e2e;

constexpr DWORD kStartTimeoutMs = 60000;    // the program's main window
constexpr DWORD kConnectTimeoutMs = 60000;  // OpenVPN's handshake, Wine's start of the relay
constexpr DWORD kMenuTimeoutMs = 10000;
constexpr UINT kTrayNotify = WM_APP + 1;

struct Report {
  std::string path;
  std::string text;
  void add(const std::string& key, const std::string& value) {
    text += key + " " + value + "\n";
    write_file(path, text);
  }
};

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

HWND status_window(DWORD pid, const std::string& name) {
  const std::string caption = format_text(conn_text::kStatusCaption, name);
  for (HWND w : find_windows_of_class(pid, "#32770"))
    if (text_of(w) == caption) return w;
  return nullptr;
}

// The index of configuration NAME in the program's table, from the tray
// menu that it shows: with one configuration the menu's own Connect (string
// 164), with several the Connect of NAME's submenu. -1 when there is none.
int config_index(Probe* probe, const std::string& name) {
  bool inside = false;
  for (const ProbeMenuItem& item : probe->open_menu()) {
    if (item.depth == 0) inside = item.kind == "popup" && item.text == name;
    if ((item.depth == 0 || inside) && item.kind == "item" && item.text == "Connect")
      return static_cast<int>(item.id) - IDM_CONNECT;
  }
  return -1;
}

HWND visible_menu(DWORD pid) {
  for (HWND m : find_windows_of_class(pid, "#32768"))
    if (IsWindowVisible(m)) return m;
  return nullptr;
}

int run(Report* report, const std::string& name, const std::string& picture) {
  HWND main_window = nullptr;
  if (!wait_until([&] { return (main_window = FindWindowA("Quillmoor", nullptr)) != nullptr; }, kStartTimeoutMs))
    return report->add("error", "no main window of quillmoor.exe"), 1;
  DWORD pid = 0;
  GetWindowThreadProcessId(main_window, &pid);

  Probe probe;
  std::string error;
  if (!probe.attach(main_window, &error)) return report->add("error", "the probe: " + error), 1;
  const int index = config_index(&probe, name);
  if (index < 0) return report->add("error", "no Connect for " + name + " in the tray menu"), 1;
  if (status_window(pid, name) == nullptr) PostMessageA(main_window, WM_COMMAND, IDM_CONNECT + index, 0);

  HWND status = nullptr;
  const bool connected = wait_until(
      [&] {
        status = status_window(pid, name);
        return status != nullptr && control_text_of(status, ID_STATUS_TEXT) == conn_text::kConnected;
      },
      kConnectTimeoutMs);
  // The tray update and the balloon follow the state line.
  wait_until([&] { return has_line(probe.calls(), "balloon "); }, connected ? 5000 : 0);
  if (status != nullptr) report->add("status", control_text_of(status, ID_STATUS_TEXT));
  const std::vector<std::string> calls = probe.calls();
  for (const std::string& call : calls)
    if (call.rfind("tray ", 0) == 0 || call.rfind("balloon ", 0) == 0)
      report->add(call.substr(0, call.find(' ')), call.substr(call.find(' ') + 1));
  if (status != nullptr)
    for (const std::string& line : crlf_lines(control_text_of(status, ID_LOG_VIEW))) report->add("log", line);
  if (!connected) return report->add("error", "the connection did not come up"), 1;
  if (!has_line(calls, "icon=connected")) return report->add("error", "the tray icon did not turn green"), 1;

  // The status window hides once connected: Show Status brings it back.
  PostMessageA(main_window, WM_COMMAND, IDM_STATUS + index, 0);
  if (!wait_until([&] { return IsWindowVisible(status) != FALSE; }, kMenuTimeoutMs))
    return report->add("error", "the status window did not show"), 1;

  // The menu opens where the pointer is, as after a right-click on the
  // icon: over the notification area at the desktop's bottom right.
  RECT desktop;
  GetWindowRect(GetDesktopWindow(), &desktop);
  SetCursorPos(desktop.right - 40, desktop.bottom - 10);
  PostMessageA(main_window, kTrayNotify, 0, WM_RBUTTONDOWN);
  HWND menu = nullptr;
  if (!wait_until([&] { return (menu = visible_menu(pid)) != nullptr; }, kMenuTimeoutMs))
    return report->add("error", "the tray menu did not open"), 1;
  // Whatever the windows still had to paint, then the menu's own drawing,
  // which no message tells of.
  DWORD_PTR result;
  SendMessageTimeoutA(status, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result);
  Sleep(300);
  const bool taken = request_picture(desktop, picture);
  for (int i = 0; i < 3 && (menu = visible_menu(pid)) != nullptr; ++i) {
    PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    wait_until([&] { return !IsWindowVisible(menu); }, 2000);
  }
  if (!taken) return report->add("error", "no picture (is QM_SHOTS_DIR watched?)"), 1;
  report->add("picture", picture + ".png");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm_demo_shot.exe REPORT NAME PICTURE\n");
    return 2;
  }
  Report report{argv[1], ""};
  write_file(report.path, "");
  const int rc = run(&report, argv[2], argv[3]);
  std::fputs(report.text.c_str(), stdout);
  return rc;
}
