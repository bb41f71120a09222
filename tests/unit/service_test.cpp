// The service operations against a simulated service manager and clock:
// the start's wait, every step and failure with its message, the state
// changes, the scripts, and the handles closed on every path.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "message_recorder.h"
#include "resource.h"
#include "service/service_control.h"

namespace {

// An empty list gives an empty string, so an expected "" in a table below means that nothing at
// all was recorded. The separator is put in only once out holds text.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The service as the manager reports it at a time.
using StatusAt = std::function<ServiceStatusReading(uint32_t now)>;

// The check point stays at 1 whatever the clock says, so a wait sees no progress from this service
// at any poll.
StatusAt stuck(uint32_t hint) {
  return [hint](uint32_t) { return ServiceStatusReading{SERVICE_STATUS_START_PENDING, 1, hint}; };
}

// Pending with a check point that grows every `step` milliseconds after
// `since`, running from `since + running_after` on.
StatusAt advancing(uint32_t hint, uint32_t step, uint32_t running_after, uint32_t since = 0) {
  return [=](uint32_t now) {
    // Unsigned subtraction gives the right time even after the clock has wrapped: with since
    // 0xFFFFF000 and now 0x770 it yields 6000.
    uint32_t t = now - since;
    if (t >= running_after) return ServiceStatusReading{SERVICE_STATUS_RUNNING, 0, 0};
    // The division makes the check point a staircase. With step 1500, polls at 1000, 2000, 3000,
    // 4000 and 5000 read 1, 2, 3, 3 and 4, so one poll without growth lies between polls that show
    // some.
    return ServiceStatusReading{SERVICE_STATUS_START_PENDING, 1 + t / step, hint};
  };
}

// Ignores the clock and reports a check point and a hint of 0, so a wait that meets a state other
// than pending has nothing to time.
StatusAt steady(uint32_t state) {
  return [state](uint32_t) { return ServiceStatusReading{state, 0, 0}; };
}

// A service manager, a clock and the rest of the program, recording every
// call in order.
struct FakeWorld {
  // Borrowed, not owned. It must be set before the platform is used, because the menu callback
  // reads service_running through it.
  Options* options = nullptr;
  // Simulated milliseconds. Only the pause callback moves them on, so a wait of minutes costs no
  // real time and its polls fall on exact values.
  uint32_t now = 0;
  // The default world is one where all goes well: the first query after a start already reports a
  // running service, and a case changes just what it needs.
  StatusAt status = steady(SERVICE_STATUS_RUNNING);
  bool manager_fails = false;
  unsigned long manager_error = 5;
  bool service_fails = false;
  bool start_fails = false;
  bool stop_fails = false;
  // After an accepted stop the service reports STOP_PENDING for this long,
  // then STOPPED, until it is started again; UINT32_MAX: it never ends.
  uint32_t stop_takes = 0;
  // While this is set, queries are answered from stopped_at and stop_takes instead of from status.
  // An accepted stop sets it and an accepted start clears it.
  bool stop_accepted = false;
  uint32_t stopped_at = 0;
  // Compared with queries, which runs on over all handles of a case. The -1 matches no query,
  // since the count begins at 0.
  int query_fails_at = -1;  // the number of the query that fails, from 0
  int queries = 0;
  // Goes up with each successful open and down with each close, so 0 at the end of a case means
  // that the two balance. The order of the closes is seen in events.
  int open_handles = 0;
  // Begins at 1 because a handle of 0 would be a null pointer, which stands for a failed open.
  int next_handle = 1;
  std::vector<std::string> events;
  std::vector<uint32_t> pauses;

  static const char* script_name(ServiceScript script) {
    switch (script) {
      case SERVICE_SCRIPT_PRECONNECT:
        return "pre";
      case SERVICE_SCRIPT_CONNECT:
        return "up";
      case SERVICE_SCRIPT_DISCONNECT:
        return "down";
    }
    // Reached only by a value that is none of the three scripts. The "?" then lands in the event
    // list, where it matches no expected text.
    return "?";
  }

  OpaqueHandle open(const char* what) {
    ++open_handles;
    events.push_back(std::string("open ") + what);
    // The handle is just a number dressed as a pointer. Nothing here dereferences it; the
    // callbacks only check it against null.
    return reinterpret_cast<OpaqueHandle>(static_cast<intptr_t>(next_handle++));
  }

  // The callbacks capture nothing, so the context pointer is their one way back to the world they
  // belong to.
  static FakeWorld& of(void* context) { return *static_cast<FakeWorld*>(context); }

  // The result holds a pointer to this object, so the world must outlive it and stay where it is.
  // Assigning a new FakeWorld over the old one, as SetUp does, keeps the address.
  ServicePlatform platform() {
    ServicePlatform p;
    p.context = this;
    p.open_manager = [](void* context, unsigned long* error) -> OpaqueHandle {
      FakeWorld& w = of(context);
      // The one failure that hands back an error code. The start and stop cases expect that code
      // behind the message number, as in "1706 5".
      if (w.manager_fails) {
        w.events.push_back("manager fails");
        *error = w.manager_error;
        return nullptr;
      }
      return w.open("manager");
    };
    p.open_service = [](void* context, OpaqueHandle manager, ServiceAccess access) -> OpaqueHandle {
      FakeWorld& w = of(context);
      EXPECT_NE(manager, nullptr);
      // Indexed by the numeric value of access, so the order of these texts has to follow the
      // order of the ServiceAccess values.
      const char* rights[] = {"query", "start+query", "stop"};
      // A failed open counts no handle of its own, but the manager is open by now, which is why
      // the expected events still hold one close after it.
      if (w.service_fails) {
        w.events.push_back(std::string("service fails ") + rights[access]);
        return nullptr;
      }
      return w.open((std::string("service ") + rights[access]).c_str());
    };
    p.close = [](void* context, OpaqueHandle handle) {
      FakeWorld& w = of(context);
      EXPECT_NE(handle, nullptr);
      --w.open_handles;
      w.events.push_back("close");
    };
    p.query_status = [](void* context, OpaqueHandle, ServiceStatusReading* out) {
      FakeWorld& w = of(context);
      // Compares the number before counting, and a failed query counts too, so exactly one query
      // fails and the next would succeed. On failure *out is left untouched.
      if (w.queries++ == w.query_fails_at) {
        w.events.push_back("query fails");
        return false;
      }
      if (w.stop_accepted) {
        // With stop_takes 3000 and a stop at 0, queries at 1000 and 2000 report pending and the
        // one at 3000 reports stopped. With 0 the comparison is false at once. UINT32_MAX is
        // tested first, so no amount of elapsed time can end that stop.
        bool pending = w.stop_takes == UINT32_MAX || w.now - w.stopped_at < w.stop_takes;
        *out = ServiceStatusReading{pending ? SERVICE_STATUS_STOP_PENDING : SERVICE_STATUS_STOPPED, 0, 0};
      } else {
        *out = w.status(w.now);
      }
      w.events.push_back("query");
      return true;
    };
    p.start = [](void* context, OpaqueHandle) {
      FakeWorld& w = of(context);
      w.events.push_back(w.start_fails ? "start fails" : "start");
      // Hands the answers back to status. Without this a restart would go on reading the state of
      // the old stop after its start had been accepted.
      if (!w.start_fails) w.stop_accepted = false;
      return !w.start_fails;
    };
    p.stop = [](void* context, OpaqueHandle) {
      FakeWorld& w = of(context);
      w.events.push_back(w.stop_fails ? "stop fails" : "stop");
      if (!w.stop_fails) {
        w.stop_accepted = true;
        // The stop's duration runs from the moment it is accepted, so a pause made before the
        // first query already counts towards it.
        w.stopped_at = w.now;
      }
      return !w.stop_fails;
    };
    p.tick = [](void* context) { return of(context).now; };
    p.pause = [](void* context, unsigned ms) {
      FakeWorld& w = of(context);
      w.pauses.push_back(ms);
      // Moving the clock here is what lets a polling loop end: without it neither a pending start
      // nor a pending stop would get any older.
      w.now += ms;
    };
    p.run_script = [](void* context, ServiceScript script, int index) {
      FakeWorld& w = of(context);
      w.events.push_back(std::string(script_name(script)) + " " + std::to_string(index));
    };
    p.set_service_menu_state = [](void* context) {
      FakeWorld& w = of(context);
      // Records service_running as it is at the moment of the call. "menu 1" therefore also proves
      // that the state was changed before the menus were refreshed, not after.
      w.events.push_back("menu " + std::to_string(w.options->service_running));
    };
    p.refresh_tray_icon = [](void* context) { of(context).events.push_back("refresh"); };
    p.update_tray_icon = [](void* context, int state) {
      of(context).events.push_back("icon " + std::to_string(state));
    };
    p.show_balloon = [](void* context, const char* title, const char* text) {
      FakeWorld& w = of(context);
      // The bar separates title from text. The expected balloon ends in "| " because its text is a
      // single space.
      w.events.push_back(std::string("balloon ") + title + "|" + text);
    };
    return p;
  }
};

// Renders each message as its number, then its text if it has one, then a mark for the default
// caption, for example "1706 5" or "1703 (default caption)". Several are joined in the order
// shown.
std::string messages() {
  std::vector<std::string> shown;
  for (const RecordedMessage& m : recorded_messages()) {
    std::string s = std::to_string(m.id);
    if (!m.text.empty()) s += " " + m.text;
    if (m.kind == MESSAGE_WARNING_DEFAULT_CAPTION) s += " (default caption)";
    shown.push_back(s);
  }
  return join(shown);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Besides the run before each test, the loops below call this by hand, so that a case starts
  // with no events, pauses or messages of the case before.
  void SetUp() override {
    reset_options(options_);
    options_.num_configs = 2;
    world_ = FakeWorld();
    // Has to follow the assignment above, which resets the pointer to null along with the rest of
    // the world.
    world_.options = &options_;
    clear_recorded_messages();
  }
  Options options_;
  FakeWorld world_;
};

// ---------------------------------------------------------------------------
// The start's wait.

TEST(ServicePollInterval, ATenthOfTheHintBetweenOneAndFiveSeconds) {
  // Pairs of hint and expected interval. A tenth of 15000 is 1500 and is used as it is; a tenth of
  // 9999 is 999 and is raised to 1000; a tenth of 100000 is 10000 and is cut to 5000.
  const uint32_t cases[][2] = {{0, 1000},     {2000, 1000},   {9999, 1000},   {10000, 1000},  {15000, 1500},
                               {30000, 3000}, {50000, 5000},  {100000, 5000}, {0xFFFFFFFFu, 5000}};
  for (const auto& c : cases) EXPECT_EQ(start_poll_interval(c[0]), c[1]) << "hint " << c[0];
}

struct WaitCase {
  const char* name;
  StatusAt status;
  uint32_t start_at;           // the clock when the wait begins
  int query_fails_at;          // -1: none
  // The expected pauses in order, which fix both the length of the interval and the number of
  // polls.
  std::vector<uint32_t> pauses;
  uint32_t final_state;
};

std::vector<uint32_t> repeated(uint32_t ms, size_t n) { return std::vector<uint32_t>(n, ms); }

TEST(ServiceStartWait, PollsATenthOfTheHintUntilRunningOrNoProgressForLongerThanTheHint) {
  // A stuck service is given up only when more than the hint has passed. With hint 2000 the polls
  // come at 1000, 2000 and 3000; at 2000 the time equals the hint, so a third pause is needed.
  // Hint 30000 likewise takes eleven pauses of 3000, and hint 0 takes one of 1000. In the wrapping
  // case the clock passes zero during the second pause.
  const WaitCase cases[] = {
      // Stuck: out once more than the hint has passed since the start.
      {"hint 2000 stuck", stuck(2000), 0, -1, repeated(1000, 3), SERVICE_STATUS_START_PENDING},
      {"hint 30000 stuck", stuck(30000), 0, -1, repeated(3000, 11), SERVICE_STATUS_START_PENDING},
      {"hint 100000 stuck", stuck(100000), 0, -1, repeated(5000, 21), SERVICE_STATUS_START_PENDING},
      {"hint 0 stuck", stuck(0), 0, -1, repeated(1000, 1), SERVICE_STATUS_START_PENDING},
      // The same across the clock's wrap-around.
      {"hint 2000 stuck, clock wraps", stuck(2000), 0xFFFFFC00u, -1, repeated(1000, 3), SERVICE_STATUS_START_PENDING},
      // Advancing: every growth of the check point starts the time over, so
      // a start much longer than its hint still succeeds.
      {"hint 2000 advancing", advancing(2000, 1500, 6000), 0, -1, repeated(1000, 6), SERVICE_STATUS_RUNNING},
      {"hint 30000 advancing", advancing(30000, 25000, 90000), 0, -1, repeated(3000, 30), SERVICE_STATUS_RUNNING},
      {"hint 100000 advancing", advancing(100000, 90000, 200000), 0, -1, repeated(5000, 40),
       SERVICE_STATUS_RUNNING},
      {"hint 2000 advancing, clock wraps", advancing(2000, 1500, 6000, 0xFFFFF000u), 0xFFFFF000u, -1,
       repeated(1000, 6), SERVICE_STATUS_RUNNING},
      // Advancing once a second for ten seconds, then stuck: out more than
      // the hint after the last growth.
      {"hint 2000 advancing then stuck",
       [](uint32_t now) {
         // The check point reaches 11 at 10000 and stays there. The polls at 11000 and 12000 are
         // still within the hint of 2000, and the one at 13000 is beyond it, which makes thirteen
         // pauses.
         return ServiceStatusReading{SERVICE_STATUS_START_PENDING, 1 + (now < 10000 ? now : 10000) / 1000, 2000};
       },
       0, -1, repeated(1000, 13), SERVICE_STATUS_START_PENDING},
      // Progress without end: the main thread is not blocked for longer
      // than the limit.
      {"hint 2000 advancing for ever", advancing(2000, 1000, UINT32_MAX), 0, -1, repeated(1000, 301),
       SERVICE_STATUS_START_PENDING},
      // A query that fails ends the wait with the last status read.
      {"query fails", stuck(30000), 0, 2, repeated(3000, 2), SERVICE_STATUS_START_PENDING},
      {"running at once", steady(SERVICE_STATUS_RUNNING), 0, -1, {}, SERVICE_STATUS_RUNNING},
      {"stopped at once", steady(SERVICE_STATUS_STOPPED), 0, -1, {}, SERVICE_STATUS_STOPPED},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    reset_options(options);
    FakeWorld world;
    world.options = &options;
    world.now = c.start_at;
    world.status = c.status;
    // The query of the start itself came before the wait: number 0.
    world.queries = 1;
    // With the count starting at 1, a value of 2 lets the first poll succeed and fails the second,
    // hence the two pauses of 3000 in that case.
    world.query_fails_at = c.query_fails_at;
    ServicePlatform platform = world.platform();
    // Taken straight from the status function, so it adds nothing to the query count. It must be
    // read at start_at, or the first check point would not fit the clock.
    ServiceStatusReading first = c.status(c.start_at);
    // The handle only has to be something other than null, since the simulated query ignores it.
    ServiceStatusReading last = wait_for_service_start(reinterpret_cast<OpaqueHandle>(1), first, platform);
    EXPECT_EQ(last.current_state, c.final_state);
    // An empty list matters as much as a long one: a service that is already running or stopped
    // must be recognised from the first reading, before any pause.
    EXPECT_EQ(world.pauses, c.pauses);
  }
}

// ---------------------------------------------------------------------------
// The start-up query.

struct QueryCase {
  const char* name;
  bool manager_fails, service_fails, query_fails;
  // Matters only when the status query succeeds; the rows that fail earlier fill in 0.
  uint32_t state;
  int result;
  int32_t service_running;
  std::string events;
  std::string messages;
};

// A pending start counts as stopped here, and one query is all that is made: the start-up query
// does not wait. An unreachable manager is expected to show no message, whereas a start or stop
// shows 1706 for the same failure.
TEST_F(ServiceTest, QueryAtStartUp) {
  const QueryCase cases[] = {
      {"manager not reachable", true, false, false, 0, 0, SVC_UNAVAILABLE, "manager fails, menu -1", ""},
      {"no such service", false, true, false, 0, 0, SVC_UNAVAILABLE,
       "open manager, service fails query, close, menu -1", "1702"},
      // The menus and the icon are left as they are.
      {"status query fails", false, false, true, 0, 0, SVC_STOPPED,
       "open manager, open service query, query fails, close, close", "1704"},
      {"running", false, false, false, SERVICE_STATUS_RUNNING, 1, SVC_RUNNING,
       "open manager, open service query, query, close, close, menu 2, icon 2", ""},
      {"stopped", false, false, false, SERVICE_STATUS_STOPPED, 0, SVC_STOPPED,
       "open manager, open service query, query, close, close, menu 0, icon 0", ""},
      {"start pending", false, false, false, SERVICE_STATUS_START_PENDING, 0, SVC_STOPPED,
       "open manager, open service query, query, close, close, menu 0, icon 0", ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    world_.manager_fails = c.manager_fails;
    world_.service_fails = c.service_fails;
    // Number 0 is the first query of the case, and the only one this operation makes.
    world_.query_fails_at = c.query_fails ? 0 : -1;
    world_.status = steady(c.state);
    EXPECT_EQ(query_service(options_, world_.platform()), c.result);
    EXPECT_EQ(options_.service_running, c.service_running);
    EXPECT_EQ(join(world_.events), c.events);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(world_.open_handles, 0);
  }
}

// ---------------------------------------------------------------------------
// Start.

struct StartCase {
  const char* name;
  // Runs after SetUp on a world where the start would succeed, and changes only what the case is
  // about.
  std::function<void(FakeWorld&)> arrange;
  int result;
  std::string events;
  std::string messages;
};

TEST_F(ServiceTest, StartEveryStepAndFailure) {
  // Shared by all cases: state 1 is shown before the manager is even opened, and each failure,
  // however early, has to bring the menus back to 0 and refresh the icon.
  const std::string begin = "menu 1, refresh, ";
  const std::string failed = ", menu 0, refresh";
  const StartCase cases[] = {
      // No script runs before the service has been opened.
      {"manager not reachable", [](FakeWorld& w) { w.manager_fails = true; }, 0, begin + "manager fails" + failed,
       "1706 5"},
      {"manager not reachable, another code",
       [](FakeWorld& w) {
         w.manager_fails = true;
         // A second code shows that the message carries the manager's own error and not a fixed
         // number.
         w.manager_error = 1722;
       },
       0, begin + "manager fails" + failed, "1706 1722"},
      {"no such service", [](FakeWorld& w) { w.service_fails = true; }, 0,
       begin + "open manager, service fails start+query, close" + failed, "1702"},
      {"start refused", [](FakeWorld& w) { w.start_fails = true; }, 0,
       begin + "open manager, open service start+query, pre 0, pre 1, start fails, close, close" + failed,
       "1703 (default caption)"},
      {"status query fails", [](FakeWorld& w) { w.query_fails_at = 0; }, 0,
       begin + "open manager, open service start+query, pre 0, pre 1, start, query fails, close, close" + failed,
       "1704"},
      {"stuck", [](FakeWorld& w) { w.status = stuck(2000); }, 0,
       begin + "open manager, open service start+query, pre 0, pre 1, start, query, query, query, query, close, "
               "close" +
           failed,
       "1705"},
      {"query fails while waiting",
       [](FakeWorld& w) {
         w.status = stuck(2000);
         // Query 0 is the start's own, 1 the first poll and 2 the second, so the failure falls
         // inside the wait. The message is then 1705, not the 1704 of a failed first query.
         w.query_fails_at = 2;
       },
       0,
       begin + "open manager, open service start+query, pre 0, pre 1, start, query, query, query fails, close, close" +
           failed,
       "1705"},
      {"stops while starting", [](FakeWorld& w) { w.status = steady(SERVICE_STATUS_STOPPED); }, 0,
       begin + "open manager, open service start+query, pre 0, pre 1, start, query, close, close" + failed, "1705"},
      // The handles are closed before the connect scripts run.
      {"running at once", [](FakeWorld&) {}, 1,
       begin +
           "open manager, open service start+query, pre 0, pre 1, start, query, close, close, up 0, up 1, menu 2, "
           "refresh, balloon OpenVPN Service started.| ",
       ""},
      {"running after a wait", [](FakeWorld& w) { w.status = advancing(2000, 1500, 2500); }, 1,
       begin +
           "open manager, open service start+query, pre 0, pre 1, start, query, query, query, query, close, close, "
           "up 0, up 1, menu 2, refresh, balloon OpenVPN Service started.| ",
       ""},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(world_);
    EXPECT_EQ(start_service(options_, world_.platform()), c.result);
    // The state must follow the result in both directions, so no failure may leave the 1 of a
    // start in progress behind.
    EXPECT_EQ(options_.service_running, c.result ? SVC_RUNNING : SVC_STOPPED);
    EXPECT_EQ(join(world_.events), c.events);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(world_.open_handles, 0);
  }
}

// The scripts run once per configuration, so with none the "pre" and "up" events vanish, while the
// service itself is still started and announced.
TEST_F(ServiceTest, StartWithAnEmptyTableRunsNoScript) {
  options_.num_configs = 0;
  EXPECT_EQ(start_service(options_, world_.platform()), 1);
  EXPECT_EQ(join(world_.events),
            "menu 1, refresh, open manager, open service start+query, start, query, close, close, menu 2, refresh, "
            "balloon OpenVPN Service started.| ");
}

// ---------------------------------------------------------------------------
// Stop and restart.

struct StopCase {
  const char* name;
  std::function<void(FakeWorld&)> arrange;
  int result;
  int32_t service_running;  // afterwards, from SVC_RUNNING
  std::string events;
  std::string messages;
};

// The disconnect scripts run after the service is opened and before the stop is requested, so a
// refused stop has already run them, while a failed open has run none.
TEST_F(ServiceTest, StopEveryStepAndFailure) {
  const StopCase cases[] = {
      // A failed stop keeps the state, the menus and the icon as they were.
      {"manager not reachable", [](FakeWorld& w) { w.manager_fails = true; }, 0, SVC_RUNNING, "manager fails",
       "1706 5"},
      {"no such service", [](FakeWorld& w) { w.service_fails = true; }, 0, SVC_RUNNING,
       "open manager, service fails stop, close", "1702"},
      {"stop refused", [](FakeWorld& w) { w.stop_fails = true; }, 0, SVC_RUNNING,
       "open manager, open service stop, down 0, down 1, stop fails, close, close", "1707"},
      // Accepted: stopped at once, without waiting, message or balloon.
      {"accepted", [](FakeWorld&) {}, 1, SVC_STOPPED,
       "open manager, open service stop, down 0, down 1, stop, close, close, menu 0, refresh", ""},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Set after SetUp, which resets the options. Starting from running is what makes a kept state
    // distinguishable from a stopped one.
    options_.service_running = SVC_RUNNING;
    c.arrange(world_);
    EXPECT_EQ(stop_service(options_, world_.platform()), c.result);
    EXPECT_EQ(options_.service_running, c.service_running);
    EXPECT_EQ(join(world_.events), c.events);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(world_.open_handles, 0);
    // The stop returns as soon as the request is accepted; waiting for the service to end is left
    // to the restart.
    EXPECT_TRUE(world_.pauses.empty());
  }
}

struct RestartCase {
  const char* name;
  bool stop_fails;
  uint32_t stop_takes;
  // Begins with the outcome of the stop request, since the opens and the script before it are the
  // same in all rows.
  std::string between;  // the events between the stop's and the start's
  std::vector<uint32_t> pauses;
};

TEST_F(ServiceTest, RestartStopsPausesOneSecondWaitsForTheEndAndStarts) {
  const std::string wait_open = "open manager, open service query, ";
  // The first pause is made in any case, and the queries follow it. With stop_takes 3000 they come
  // at 1000, 2000 and 3000, giving three queries and three pauses. A stop without end gets one
  // query at 1000 and one after each of thirty more pauses, 31 of both, and then the start is
  // tried anyway.
  const RestartCase cases[] = {
      {"stop refused: only the pause", true, 0, "stop fails, close, close, ", {1000}},
      {"ended within the pause", false, 0,
       "stop, close, close, menu 0, refresh, " + wait_open + "query, close, close, ", {1000}},
      // A service still stopping would refuse the start as running.
      {"ends after three seconds", false, 3000,
       "stop, close, close, menu 0, refresh, " + wait_open + "query, query, query, close, close, ",
       {1000, 1000, 1000}},
      {"never ends: thirty seconds more at most", false, UINT32_MAX,
       "stop, close, close, menu 0, refresh, " + wait_open + "query, query, query, query, query, query, query, query, "
       "query, query, query, query, query, query, query, query, query, query, query, query, query, query, query, query, "
       "query, query, query, query, query, query, query, close, close, ",
       std::vector<uint32_t>(31, 1000)},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    options_.num_configs = 1;
    options_.service_running = SVC_RUNNING;
    world_.stop_fails = c.stop_fails;
    world_.stop_takes = c.stop_takes;
    if (c.stop_takes == UINT32_MAX) world_.status = steady(SERVICE_STATUS_RUNNING);
    int result = restart_service(options_, world_.platform());
    const std::string start =
        "menu 1, refresh, open manager, open service start+query, pre 0, start, query, close, close, up 0, menu 2, "
        "refresh, balloon OpenVPN Service started.| ";
    // The result is that of the start alone: it is 1 even where the stop was refused or did not
    // end.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(join(world_.events), "open manager, open service stop, down 0, " + c.between + start);
    EXPECT_EQ(world_.pauses, c.pauses);
    // A stop that runs out of time shows no message; only a refused one does.
    EXPECT_EQ(messages(), c.stop_fails ? "1707" : "");
    EXPECT_EQ(world_.open_handles, 0);
  }
  // A failed start makes a failed restart.
  SetUp();
  options_.service_running = SVC_RUNNING;
  // The stop still succeeds here, so the message and the result can come only from the start.
  world_.start_fails = true;
  EXPECT_EQ(restart_service(options_, world_.platform()), 0);
  EXPECT_EQ(options_.service_running, SVC_STOPPED);
  EXPECT_EQ(messages(), "1703 (default caption)");
}

}  // namespace
