// Entry point: the start-up checks in their order, then the message loop.
#include <windows.h>
#include <commctrl.h>

#include "app/cmdline.h"
#include "app/discovery.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/trust.h"
#include "connection/control.h"
#include "connection/line_reader.h"
#include "connection/version.h"
#include "keys/crypto_init.h"
#include "prompts/prompts.h"
#include "proxy/proxy_win32.h"
#include "resource.h"
#include "tray/main_window_win32.h"

namespace {

// Version 4 covers Windows 95, 98, Me and NT 4.0; Windows 2000 is 5. When the query itself fails,
// start-up goes on.
bool windows_too_old() {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return false;
  return version.dwMajorVersion <= 4;
}

void init_common_controls() {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
}

int apply_command_line() {
  char program_path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, program_path, sizeof program_path);
  // The call returns 0 on failure, which gives an empty path, and the buffer size when the path
  // was cut: 260 then becomes index 259, the last byte.
  program_path[n < sizeof program_path ? n : sizeof program_path - 1] = '\0';
  return split_command_line(skip_program_path(GetCommandLineA()), program_path);
}

int run_message_loop() {
  MSG message;
  // GetMessageA returns 0 for WM_QUIT and -1 on an error, so the test for more than 0 ends the
  // loop on both.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (windows_too_old()) {
    show_message(IDS_ERR_WINDOWS_VERSION);
    return 0;
  }
  init_common_controls();
  reset_options(g_options);
  g_options.instance = instance;
  set_prompt_hook(run_prompt_handlers);

  int exit_code = apply_command_line();
  if (exit_code != CMDLINE_CONTINUE) return exit_code;

  if (FindWindowA(MAIN_WINDOW_CLASS, nullptr) != nullptr) {
    show_message(IDS_ALREADY_RUNNING);
    return 1;
  }
  if (!load_settings_win32()) return 1;
  // Before anything named by a setting runs.
  if (!check_setting_places_win32()) return 1;
  if (!check_openvpn_version()) return 1;
  discover_configs_win32();
  if (!check_autostart_names()) return 1;
  load_proxy_settings();
  init_crypto();

  WNDCLASSEXA window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = main_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = MAIN_WINDOW_CLASS;
  if (!RegisterClassExA(&window_class)) return 1;
  CreateWindowExA(0, MAIN_WINDOW_CLASS, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);

  return run_message_loop();
}
