/*
 * Queries, starts, stops and restarts the service through the functions in ServiceCalls, and
 * records the outcome in options.service_running, the menu and the tray icon. An operation opens
 * the manager, then the service with the access it needs, and releases both before it shows a
 * message. A start waits until the service leaves the pending state or a time limit ends the wait,
 * while a stop returns once the request is accepted. A restart therefore adds its own wait between
 * the two.
 */
#include "service/service_control.h"

#include "app/messages.h"
#include "resource.h"
#include "tray/tray_state.h"

namespace {

// The manager and service handles of one operation: released as soon as
// the operation is done with them, and at the latest when it returns.
struct OpenHandles {
  explicit OpenHandles(const ServiceCalls& c) : calls(c) {}
  ~OpenHandles() { release(); }
  // A copy would close the same two handles a second time in its destructor.
  OpenHandles(const OpenHandles&) = delete;
  OpenHandles& operator=(const OpenHandles&) = delete;

  // Clearing each handle makes a second call harmless, so an early release and the destructor can
  // both run. The service is closed before the manager it was opened from.
  void release() {
    if (service != nullptr) calls.close(service);
    service = nullptr;
    if (manager != nullptr) calls.close(manager);
    manager = nullptr;
  }

  const ServiceCalls& calls;
  OpaqueHandle manager = nullptr;
  OpaqueHandle service = nullptr;
};

// Each change of service_running here goes through this function, so the menu follows it. The icon
// is left to the callers.
void set_state(Options& options, const ServiceCalls& calls, int32_t state) {
  options.service_running = state;
  calls.set_service_menu_state();
}

// Every entry's script of the kind, in table order.
void run_scripts(const Options& options, const ServiceCalls& calls, ServiceScript script) {
  for (int i = 0; i < options.num_configs; ++i) calls.run_script(script, i);
}

// A failed start ends stopped, whatever the service does afterwards.
int start_failed(Options& options, const ServiceCalls& calls) {
  set_state(options, calls, SVC_STOPPED);
  calls.refresh_tray_icon();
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

// Returns the last reading that succeeded, which may still be pending, so the caller must look at
// its state.
ServiceStatusReading wait_for_service_start(OpaqueHandle service, ServiceStatusReading status,
                                            const ServiceCalls& calls) {
  // Two times are kept: began stays fixed and limits the whole wait, while since moves with each
  // new check point and limits the time without progress.
  const uint32_t began = calls.tick();
  uint32_t since = began;
  uint32_t check_point = status.check_point;
  while (status.current_state == SERVICE_STATUS_START_PENDING) {
    calls.pause(start_poll_interval(status.wait_hint));
    // Read into a separate record, so that a failed query cannot damage the last good reading.
    ServiceStatusReading next = {};
    if (!calls.query_status(service, &next)) break;
    // Taken over before the limits are tested: a service found running just as time runs out still
    // counts as running.
    status = next;
    // Unsigned, so that a clock that wraps around between two readings
    // still gives the time that passed.
    if (calls.tick() - began > SERVICE_START_LIMIT_MS) break;
    if (status.check_point > check_point) {
      since = calls.tick();
      check_point = status.check_point;
      continue;
    }
    // With a hint of 2000 and no new check point, the pauses are 1000 each and the wait ends at
    // about 3000. A hint of 0 ends it after the first pause without progress.
    if (calls.tick() - since > status.wait_hint) break;
  }
  return status;
}

int query_service(Options& options, const ServiceCalls& calls) {
  OpenHandles handles(calls);
  unsigned long error = 0;
  handles.manager = calls.open_manager(&error);
  // Without a manager the service counts as unavailable, and no message is shown, unlike in a
  // start or stop.
  if (handles.manager == nullptr) {
    set_state(options, calls, SVC_UNAVAILABLE);
    return 0;
  }
  handles.service = calls.open_service(handles.manager, SERVICE_ACCESS_QUERY);
  if (handles.service == nullptr) {
    handles.release();
    show_message(IDS_ERR_OPEN_SERVICE);
    set_state(options, calls, SVC_UNAVAILABLE);
    return 0;
  }
  ServiceStatusReading status = {};
  bool queried = calls.query_status(handles.service, &status);
  handles.release();
  // The state is unknown here, so service_running and the icon keep what they had.
  if (!queried) {
    show_message(IDS_ERR_QUERY_SERVICE);
    return 0;
  }
  if (status.current_state == SERVICE_STATUS_RUNNING) {
    set_state(options, calls, SVC_RUNNING);
    calls.update_tray_icon(TRAY_CONNECTED);
    return 1;
  }
  // Any state other than running lands here, a pending start included.
  set_state(options, calls, SVC_STOPPED);
  calls.update_tray_icon(TRAY_DISCONNECTED);
  return 0;
}

int start_service(Options& options, const ServiceCalls& calls) {
  // The icon turns yellow before anything can block.
  set_state(options, calls, SVC_STARTING);
  calls.refresh_tray_icon();

  OpenHandles handles(calls);
  unsigned long error = 0;
  handles.manager = calls.open_manager(&error);
  if (handles.manager == nullptr) {
    show_message(IDS_ERR_OPEN_SCMANAGER, static_cast<int>(error));
    return start_failed(options, calls);
  }
  handles.service = calls.open_service(handles.manager, SERVICE_ACCESS_START_QUERY);
  if (handles.service == nullptr) {
    handles.release();
    show_message(IDS_ERR_OPEN_SERVICE);
    return start_failed(options, calls);
  }
  // These scripts run before the start request, so they have already run when the start then
  // fails.
  run_scripts(options, calls, SERVICE_SCRIPT_PRECONNECT);
  if (!calls.start(handles.service)) {
    handles.release();
    show_message_default_caption(IDS_ERR_START_SERVICE);
    return start_failed(options, calls);
  }
  ServiceStatusReading status = {};
  // This first reading gives the wait its starting check point and hint.
  if (!calls.query_status(handles.service, &status)) {
    handles.release();
    show_message(IDS_ERR_QUERY_SERVICE);
    return start_failed(options, calls);
  }
  status = wait_for_service_start(handles.service, status, calls);
  handles.release();
  if (status.current_state != SERVICE_STATUS_RUNNING) {
    show_message(IDS_ERR_SERVICE_NOT_RUNNING);
    return start_failed(options, calls);
  }

  // The state is still SVC_STARTING while these scripts run; it becomes SVC_RUNNING only after the
  // last call.
  run_scripts(options, calls, SERVICE_SCRIPT_CONNECT);
  set_state(options, calls, SVC_RUNNING);
  calls.refresh_tray_icon();
  char title[MESSAGE_TEXT_CAPACITY];
  if (load_message_text(IDS_SERVICE_STARTED, title, sizeof title) <= 0) title[0] = '\0';
  calls.show_balloon(title, " ");
  return 1;
}

// A failure on any path leaves service_running and the icon untouched.
int stop_service(Options& options, const ServiceCalls& calls) {
  OpenHandles handles(calls);
  unsigned long error = 0;
  handles.manager = calls.open_manager(&error);
  if (handles.manager == nullptr) {
    show_message(IDS_ERR_OPEN_SCMANAGER, static_cast<int>(error));
    return 0;
  }
  handles.service = calls.open_service(handles.manager, SERVICE_ACCESS_STOP);
  if (handles.service == nullptr) {
    handles.release();
    show_message(IDS_ERR_OPEN_SERVICE);
    return 0;
  }
  // Run before the stop is requested, and not undone if the request is then refused.
  run_scripts(options, calls, SERVICE_SCRIPT_DISCONNECT);
  bool stopped = calls.stop(handles.service);
  handles.release();
  if (!stopped) {
    show_message(IDS_ERR_STOP_SERVICE);
    return 0;
  }
  // The stop is not waited for: the request was accepted.
  set_state(options, calls, SVC_STOPPED);
  calls.refresh_tray_icon();
  return 1;
}

// Gives up silently when a handle cannot be opened; the start that follows reports its own errors.
void wait_for_service_stop(const ServiceCalls& calls) {
  OpenHandles handles(calls);
  unsigned long error = 0;
  handles.manager = calls.open_manager(&error);
  if (handles.manager == nullptr) return;
  handles.service = calls.open_service(handles.manager, SERVICE_ACCESS_QUERY);
  if (handles.service == nullptr) return;
  const uint32_t began = calls.tick();
  ServiceStatusReading status = {};
  // The query comes first, so a service that has already ended costs no pause. A failed query, any
  // state but stop pending, or the time limit ends the loop.
  while (calls.query_status(handles.service, &status) && status.current_state == SERVICE_STATUS_STOP_PENDING &&
         calls.tick() - began < SERVICE_STOP_LIMIT_MS) {
    calls.pause(1000);
  }
}

int restart_service(Options& options, const ServiceCalls& calls) {
  // A failed stop skips only the wait below: the start is tried all the same, and it alone decides
  // the result.
  int stopped = stop_service(options, calls);
  calls.pause(1000);
  // A service that takes longer than the pause to end would refuse the
  // start as still running.
  if (stopped) wait_for_service_stop(calls);
  return start_service(options, calls) != 0 ? 1 : 0;
}
