// Querying, starting, stopping and restarting the OpenVPN Windows service,
// as plain logic over the calls to the service manager and to the rest of
// the program; the Win32 layer (service_win32.cpp) supplies the calls.
// Portable: no Windows header.
#pragma once

#include <cstdint>

#include "app/options.h"

// The service states of the service manager that these steps look at (the
// values of SERVICE_STOPPED, SERVICE_START_PENDING and SERVICE_RUNNING).
enum {
  SERVICE_STATUS_STOPPED = 1,
  SERVICE_STATUS_START_PENDING = 2,
  SERVICE_STATUS_STOP_PENDING = 3,
  SERVICE_STATUS_RUNNING = 4,
};

enum {
  // However long a service keeps reporting progress, a start is not waited
  // for longer than this: the main thread is blocked meanwhile.
  SERVICE_START_LIMIT_MS = 300000,
  // A restart waits at most this long for the stopped service to end
  // before it starts it again.
  SERVICE_STOP_LIMIT_MS = 30000,
};

// What one status query gave.
struct ServiceStatusReading {
  uint32_t current_state;
  uint32_t check_point;
  uint32_t wait_hint;
};

// The rights a service is opened with.
enum ServiceAccess {
  SERVICE_ACCESS_QUERY,        // query the status
  SERVICE_ACCESS_START_QUERY,  // start and query the status
  SERVICE_ACCESS_STOP,         // send the stop control
};

// The per-entry scripts run around the service's start and stop.
enum ServiceScript {
  SERVICE_SCRIPT_PRECONNECT,
  SERVICE_SCRIPT_CONNECT,
  SERVICE_SCRIPT_DISCONNECT,
};

struct ServicePlatform {
  void* context;
  // The service manager; null on failure, with the system's error code.
  OpaqueHandle (*open_manager)(void* context, unsigned long* error);
  // The service "OpenVPNService"; null on failure.
  OpaqueHandle (*open_service)(void* context, OpaqueHandle manager, ServiceAccess access);
  void (*close)(void* context, OpaqueHandle handle);
  bool (*query_status)(void* context, OpaqueHandle service, ServiceStatusReading* status);
  bool (*start)(void* context, OpaqueHandle service);
  bool (*stop)(void* context, OpaqueHandle service);
  // A millisecond clock that may wrap around, and a pause.
  uint32_t (*tick)(void* context);
  void (*pause)(void* context, unsigned milliseconds);
  // One script of table entry index, leaving its status window alone.
  void (*run_script)(void* context, ServiceScript script, int index);
  // The menus' service marks, the tray icon's aggregate, an icon for a given
  // tray state, and a balloon.
  void (*set_service_menu_state)(void* context);
  void (*refresh_tray_icon)(void* context);
  void (*update_tray_icon)(void* context, int tray_state);
  void (*show_balloon)(void* context, const char* title, const char* text);
};

// The pause between two status queries while the service starts: a tenth of
// its wait hint, but at least 1000 and at most 5000 milliseconds.
uint32_t start_poll_interval(uint32_t wait_hint);

// Waits while status says the service is starting: pauses, queries again,
// starts over whenever the check point grows, and gives up once more than
// the wait hint has passed without progress, a query fails, or
// SERVICE_START_LIMIT_MS have passed in all. Gives the last status read.
ServiceStatusReading wait_for_service_start(OpaqueHandle service, ServiceStatusReading status,
                                            const ServicePlatform& platform);

// Waits, at most SERVICE_STOP_LIMIT_MS, while the service reports that it is
// stopping; queries once a second and shows no message.
void wait_for_service_stop(const ServicePlatform& platform);

// The operations; each returns 1 on success and 0 after its message, sets
// options.service_running and tells the menus and the tray after every
// change of it, and closes every handle it opened before it returns.
int query_service(Options& options, const ServicePlatform& platform);
int start_service(Options& options, const ServicePlatform& platform);
int stop_service(Options& options, const ServicePlatform& platform);
// Stop, a one-second pause, start; 1 when the start succeeded. After an
// accepted stop the start waits (bounded) until the service has ended.
int restart_service(Options& options, const ServicePlatform& platform);
