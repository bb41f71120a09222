#include "service/service_control.h"

#include "app/messages.h"
#include "resource.h"
#include "tray/tray_state.h"

namespace {

// The manager and service handles of one operation: released as soon as
// the operation is done with them, and at the latest when it returns.
struct OpenHandles {
  explicit OpenHandles(const ServicePlatform& p) : platform(p) {}
  ~OpenHandles() { release(); }
  OpenHandles(const OpenHandles&) = delete;
  OpenHandles& operator=(const OpenHandles&) = delete;

  void release() {
    if (service != nullptr) platform.close(platform.context, service);
    service = nullptr;
    if (manager != nullptr) platform.close(platform.context, manager);
    manager = nullptr;
  }

  const ServicePlatform& platform;
  OpaqueHandle manager = nullptr;
  OpaqueHandle service = nullptr;
};

void set_state(Options& options, const ServicePlatform& platform, int32_t state) {
  options.service_running = state;
  platform.set_service_menu_state(platform.context);
}

// Every entry's script of the kind, in table order.
void run_scripts(const Options& options, const ServicePlatform& platform, ServiceScript script) {
  for (int i = 0; i < options.num_configs; ++i) platform.run_script(platform.context, script, i);
}

// A failed start ends stopped, whatever the service does afterwards.
int start_failed(Options& options, const ServicePlatform& platform) {
  set_state(options, platform, SVC_STOPPED);
  platform.refresh_tray_icon(platform.context);
  return 0;
}

}  // namespace

// A tenth of the hint, held between one and five seconds: 3000 gives 1000, 20000 gives 2000, 60000
// gives 5000.
uint32_t start_poll_interval(uint32_t wait_hint) {
  uint32_t interval = wait_hint / 10;
  if (interval < 1000) return 1000;
  if (interval > 5000) return 5000;
  return interval;
}

ServiceStatusReading wait_for_service_start(OpaqueHandle service, ServiceStatusReading status,
                                            const ServicePlatform& platform) {
  const uint32_t began = platform.tick(platform.context);
  uint32_t since = began;
  uint32_t check_point = status.check_point;
  while (status.current_state == SERVICE_STATUS_START_PENDING) {
    platform.pause(platform.context, start_poll_interval(status.wait_hint));
    ServiceStatusReading next = {};
    if (!platform.query_status(platform.context, service, &next)) break;
    status = next;
    // Unsigned, so that a clock that wraps around between two readings
    // still gives the time that passed.
    if (platform.tick(platform.context) - began > SERVICE_START_LIMIT_MS) break;
    if (status.check_point > check_point) {
      since = platform.tick(platform.context);
      check_point = status.check_point;
      continue;
    }
    if (platform.tick(platform.context) - since > status.wait_hint) break;
  }
  return status;
}

int query_service(Options& options, const ServicePlatform& platform) {
  OpenHandles handles(platform);
  unsigned long error = 0;
  handles.manager = platform.open_manager(platform.context, &error);
  if (handles.manager == nullptr) {
    set_state(options, platform, SVC_UNAVAILABLE);
    return 0;
  }
  handles.service = platform.open_service(platform.context, handles.manager, SERVICE_ACCESS_QUERY);
  if (handles.service == nullptr) {
    handles.release();
    show_message(IDS_ERR_OPEN_SERVICE);
    set_state(options, platform, SVC_UNAVAILABLE);
    return 0;
  }
  ServiceStatusReading status = {};
  bool queried = platform.query_status(platform.context, handles.service, &status);
  handles.release();
  if (!queried) {
    show_message(IDS_ERR_QUERY_SERVICE);
    return 0;
  }
  if (status.current_state == SERVICE_STATUS_RUNNING) {
    set_state(options, platform, SVC_RUNNING);
    platform.update_tray_icon(platform.context, TRAY_CONNECTED);
    return 1;
  }
  set_state(options, platform, SVC_STOPPED);
  platform.update_tray_icon(platform.context, TRAY_DISCONNECTED);
  return 0;
}

int start_service(Options& options, const ServicePlatform& platform) {
  // The icon turns yellow before anything can block.
  set_state(options, platform, SVC_STARTING);
  platform.refresh_tray_icon(platform.context);

  OpenHandles handles(platform);
  unsigned long error = 0;
  handles.manager = platform.open_manager(platform.context, &error);
  if (handles.manager == nullptr) {
    show_message(IDS_ERR_OPEN_SCMANAGER, static_cast<int>(error));
    return start_failed(options, platform);
  }
  handles.service = platform.open_service(platform.context, handles.manager, SERVICE_ACCESS_START_QUERY);
  if (handles.service == nullptr) {
    handles.release();
    show_message(IDS_ERR_OPEN_SERVICE);
    return start_failed(options, platform);
  }
  run_scripts(options, platform, SERVICE_SCRIPT_PRECONNECT);
  if (!platform.start(platform.context, handles.service)) {
    handles.release();
    show_message_default_caption(IDS_ERR_START_SERVICE);
    return start_failed(options, platform);
  }
  ServiceStatusReading status = {};
  if (!platform.query_status(platform.context, handles.service, &status)) {
    handles.release();
    show_message(IDS_ERR_QUERY_SERVICE);
    return start_failed(options, platform);
  }
  status = wait_for_service_start(handles.service, status, platform);
  handles.release();
  if (status.current_state != SERVICE_STATUS_RUNNING) {
    show_message(IDS_ERR_SERVICE_NOT_RUNNING);
    return start_failed(options, platform);
  }

  run_scripts(options, platform, SERVICE_SCRIPT_CONNECT);
  set_state(options, platform, SVC_RUNNING);
  platform.refresh_tray_icon(platform.context);
  char title[MESSAGE_TEXT_CAPACITY];
  if (load_message_text(IDS_SERVICE_STARTED, title, sizeof title) <= 0) title[0] = '\0';
  platform.show_balloon(platform.context, title, " ");
  return 1;
}

int stop_service(Options& options, const ServicePlatform& platform) {
  OpenHandles handles(platform);
  unsigned long error = 0;
  handles.manager = platform.open_manager(platform.context, &error);
  if (handles.manager == nullptr) {
    show_message(IDS_ERR_OPEN_SCMANAGER, static_cast<int>(error));
    return 0;
  }
  handles.service = platform.open_service(platform.context, handles.manager, SERVICE_ACCESS_STOP);
  if (handles.service == nullptr) {
    handles.release();
    show_message(IDS_ERR_OPEN_SERVICE);
    return 0;
  }
  run_scripts(options, platform, SERVICE_SCRIPT_DISCONNECT);
  bool stopped = platform.stop(platform.context, handles.service);
  handles.release();
  if (!stopped) {
    show_message(IDS_ERR_STOP_SERVICE);
    return 0;
  }
  // The stop is not waited for: the request was accepted.
  set_state(options, platform, SVC_STOPPED);
  platform.refresh_tray_icon(platform.context);
  return 1;
}

void wait_for_service_stop(const ServicePlatform& platform) {
  OpenHandles handles(platform);
  unsigned long error = 0;
  handles.manager = platform.open_manager(platform.context, &error);
  if (handles.manager == nullptr) return;
  handles.service = platform.open_service(platform.context, handles.manager, SERVICE_ACCESS_QUERY);
  if (handles.service == nullptr) return;
  const uint32_t began = platform.tick(platform.context);
  ServiceStatusReading status = {};
  while (platform.query_status(platform.context, handles.service, &status) &&
         status.current_state == SERVICE_STATUS_STOP_PENDING &&
         platform.tick(platform.context) - began < SERVICE_STOP_LIMIT_MS) {
    platform.pause(platform.context, 1000);
  }
}

int restart_service(Options& options, const ServicePlatform& platform) {
  int stopped = stop_service(options, platform);
  platform.pause(platform.context, 1000);
  // A service that takes longer than the pause to end would refuse the
  // start as still running.
  if (stopped) wait_for_service_stop(platform);
  return start_service(options, platform) != 0 ? 1 : 0;
}
