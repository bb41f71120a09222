// The service operations' calls to the Service Control Manager and to the
// rest of the program.
#include "service/service.h"

#include <windows.h>

#include <atomic>

#include "app/messages.h"
#include "app/options.h"
#include "connection/scripts.h"
#include "resource.h"
#include "service/service_control.h"
#include "tray/tray_notes_win32.h"

// The portable header writes these numbers out without a Windows header, so a value that differs
// from the platform's stops the build here instead of making a wait misread the service's state.
static_assert(SERVICE_STATUS_STOPPED == SERVICE_STOPPED, "the service manager's states");
static_assert(SERVICE_STATUS_START_PENDING == SERVICE_START_PENDING, "the service manager's states");
static_assert(SERVICE_STATUS_RUNNING == SERVICE_RUNNING, "the service manager's states");

namespace {

const char SERVICE_NAME[] = "OpenVPNService";

// A service command that arrives while another one runs (its wait, its
// scripts or its message box) is not started over it.
std::atomic<bool> g_busy{false};

SC_HANDLE as_handle(OpaqueHandle handle) { return static_cast<SC_HANDLE>(handle); }

// A handle carries just the rights asked for here. One opened for SERVICE_ACCESS_STOP cannot query
// the status, so waiting for the service to end takes a handle opened with a query right.
DWORD access_rights(ServiceAccess access) {
  switch (access) {
    case SERVICE_ACCESS_QUERY:
      return SERVICE_QUERY_STATUS;
    case SERVICE_ACCESS_START_QUERY:
      return SERVICE_START | SERVICE_QUERY_STATUS;
    case SERVICE_ACCESS_STOP:
      return SERVICE_STOP;
  }
  return 0;
}

const ServicePlatform& service_platform_win32() {
  static const ServicePlatform platform = {
      nullptr,
      [](void*, unsigned long* error) -> OpaqueHandle {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        *error = manager == nullptr ? GetLastError() : 0;
        return manager;
      },
      [](void*, OpaqueHandle manager, ServiceAccess access) -> OpaqueHandle {
        return OpenServiceA(as_handle(manager), SERVICE_NAME, access_rights(access));
      },
      [](void*, OpaqueHandle handle) { CloseServiceHandle(as_handle(handle)); },
      [](void*, OpaqueHandle service, ServiceStatusReading* status) {
        SERVICE_STATUS current = {};
        if (!QueryServiceStatus(as_handle(service), &current)) return false;
        *status = {current.dwCurrentState, current.dwCheckPoint, current.dwWaitHint};
        return true;
      },
      [](void*, OpaqueHandle service) { return StartServiceA(as_handle(service), 0, nullptr) != 0; },
      [](void*, OpaqueHandle service) {
        SERVICE_STATUS status = {};
        return ControlService(as_handle(service), SERVICE_CONTROL_STOP, &status) != 0;
      },
      [](void*) -> uint32_t { return GetTickCount(); },
      [](void*, unsigned milliseconds) { Sleep(milliseconds); },
      [](void*, ServiceScript script, int index) {
        switch (script) {
          case SERVICE_SCRIPT_PRECONNECT:
            run_preconnect_script(index);
            break;
          case SERVICE_SCRIPT_CONNECT:
            run_connect_script(index, 1);
            break;
          case SERVICE_SCRIPT_DISCONNECT:
            run_disconnect_script(index, 0);
            break;
        }
      },
      // The operations run on a thread of their own: the main window is
      // told what to show.
      [](void*) { post_service_marks(); },
      [](void*) { post_tray_refresh(); },
      [](void*, int tray_state) { post_tray_icon(tray_state); },
      [](void*, const char* title, const char* text) { post_tray_balloon(title, text); },
  };
  return platform;
}

typedef int (*ServiceOperation)(Options&, const ServicePlatform&);

DWORD WINAPI service_worker(LPVOID parameter) {
  ServiceOperation operation = reinterpret_cast<ServiceOperation>(parameter);
  operation(g_options, service_platform_win32());
  g_busy = false;
  return 0;
}

// A start waits for the service for up to a minute and a stop or start runs
// every configuration's scripts: the operation runs on a worker, so that
// the tray and the menus answer meanwhile. Returns at once.
void run_aside(ServiceOperation operation) {
  if (g_busy.exchange(true)) return;
  HANDLE thread = CreateThread(nullptr, 0, service_worker, reinterpret_cast<LPVOID>(operation), 0, nullptr);
  if (thread != nullptr) {
    CloseHandle(thread);
    return;
  }
  // No thread to spare: the operation runs here, as it would have to.
  service_worker(reinterpret_cast<LPVOID>(operation));
}

}  // namespace

void query_openvpn_service() { run_aside(query_service); }
void start_openvpn_service() { run_aside(start_service); }
void stop_openvpn_service() { run_aside(stop_service); }
void restart_openvpn_service() { run_aside(restart_service); }

void service_double_click() {
  if (g_busy) return;
  if (g_options.service_running == SVC_STOPPED) {
    start_openvpn_service();
  } else if (g_options.service_running == SVC_RUNNING) {
    if (g_busy.exchange(true)) return;
    bool stop = ask_plain_question(IDS_ASK_STOP_SERVICE) == ANSWER_YES;
    g_busy = false;
    if (stop) stop_openvpn_service();
  }
}
