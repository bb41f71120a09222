#include "connection/engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/options.h"
#include "connection/attempt.h"

namespace {

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_options(g_options);
    clear_exiting();
  }
  void TearDown() override { clear_exiting(); }
  void table(const std::vector<int32_t>& states) {
    g_options.num_configs = static_cast<int>(states.size());
    for (size_t i = 0; i < states.size(); ++i) g_options.connections[i].state = states[i];
  }
};

TEST_F(Engine, TheAutostartGoesInTableOrder) {
  table({DISCONNECTED, DISCONNECTED, DISCONNECTED, DISCONNECTED});
  g_options.connections[1].auto_connect = 1;
  g_options.connections[3].auto_connect = 1;
  // An entry past the table (left from a longer one before a rescan) is not
  // started.
  g_options.connections[4].auto_connect = 1;
  EXPECT_EQ(next_autoconnect(g_options, -1), 1);
  EXPECT_EQ(next_autoconnect(g_options, 0), 1);
  EXPECT_EQ(next_autoconnect(g_options, 1), 1);
  EXPECT_EQ(next_autoconnect(g_options, 2), 3);
  EXPECT_EQ(next_autoconnect(g_options, 4), -1);
}

TEST_F(Engine, AllDisconnectedOnlyWhenNothingRunsOrWaits) {
  struct Case {
    std::vector<int32_t> states;
    bool owned;          // entry 0 is claimed by a launch
    int autostart_next;  // -1: the autostart is over
    bool all;
  };
  const Case cases[] = {
      {{}, false, -1, true},
      {{DISCONNECTED, DISCONNECTED}, false, -1, true},
      // An autostart step still to come keeps the table as it is.
      {{DISCONNECTED, DISCONNECTED}, false, 1, false},
      {{DISCONNECTED, CONNECTED}, false, -1, false},
      {{DISCONNECTED, SUSPENDED}, false, -1, false},
      {{DISCONNECTING, DISCONNECTED}, false, -1, false},
      // A launch that gave its entry back to DISCONNECTED but still owns it
      // (between its failure and the end of its give-back) counts as running.
      {{DISCONNECTED, DISCONNECTED}, true, -1, false},
  };
  for (const Case& k : cases) {
    SetUp();
    table(k.states);
    if (k.owned) {
      int32_t previous = 0;
      ASSERT_NE(begin_attempt(g_options.connections[0], 0, &previous), 0);
      g_options.connections[0].state = DISCONNECTED;
    }
    EXPECT_EQ(all_disconnected_in(g_options, k.autostart_next), k.all)
        << k.states.size() << " entries, owned " << k.owned << ", autostart " << k.autostart_next;
  }
}

TEST_F(Engine, WhatTheDoubleClickIsAbout) {
  struct Case {
    std::vector<int32_t> states;
    int only_active;
    bool only_idle;
  };
  const Case cases[] = {
      {{}, -1, false},
      {{DISCONNECTED}, -1, true},
      {{CONNECTING}, 0, false},
      {{DISCONNECTED, SUSPENDED, DISCONNECTED}, 1, false},
      {{CONNECTED, DISCONNECTING}, -1, false},
      {{DISCONNECTED, DISCONNECTED}, -1, false},
  };
  for (const Case& k : cases) {
    SetUp();
    table(k.states);
    EXPECT_EQ(only_active_entry(g_options), k.only_active) << k.states.size();
    EXPECT_EQ(only_configuration_idle(g_options), k.only_idle) << k.states.size();
  }
}

TEST_F(Engine, WhatASuspendAndTheResumeDoToEachState) {
  struct Case {
    int32_t state;
    bool suspended;
    ResumeStep resume;
  };
  const Case cases[] = {
      {DISCONNECTED, false, RESUME_LEAVE},
      // Connections still on their way up are left to run.
      {CONNECTING, false, RESUME_LEAVE},
      {CONNECTED, true, RESUME_LEAVE},
      {RECONNECTING, false, RESUME_LEAVE},
      {DISCONNECTING, false, RESUME_LEAVE},
      // Its OpenVPN had not ended when the machine went down.
      {SUSPENDING, false, RESUME_STOP},
      {SUSPENDED, false, RESUME_START},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(suspended_at_suspend(k.state), k.suspended) << k.state;
    EXPECT_EQ(resume_step(k.state), k.resume) << k.state;
  }
}

// Each row is a run of power events and, for each, whether it resumes.
TEST_F(Engine, TheConnectionsResumeOncePerSuspend) {
  struct Step {
    PowerEvent event;
    bool resumes;
  };
  const std::vector<std::vector<Step>> runs = {
      // A wake by the user: the automatic resume, then the one after input.
      {{POWER_SUSPEND, false}, {POWER_RESUME_AUTOMATIC, true}, {POWER_RESUME_SUSPEND, false}},
      // Only the resume after input (older systems).
      {{POWER_SUSPEND, false}, {POWER_RESUME_SUSPEND, true}, {POWER_RESUME_AUTOMATIC, false}},
      // No suspend message came: a plain resume does nothing...
      {{POWER_RESUME_AUTOMATIC, false}, {POWER_RESUME_SUSPEND, false}},
      // ...a critical one resumes, and leaves no resume pending.
      {{POWER_SUSPEND, false}, {POWER_RESUME_CRITICAL, true}, {POWER_RESUME_AUTOMATIC, false}},
      {{POWER_RESUME_CRITICAL, true}, {POWER_RESUME_CRITICAL, true}},
      // Two suspends in a row resume once.
      {{POWER_SUSPEND, false}, {POWER_SUSPEND, false}, {POWER_RESUME_AUTOMATIC, true}, {POWER_RESUME_SUSPEND, false}},
      // Each suspend has its resume.
      {{POWER_SUSPEND, false}, {POWER_RESUME_AUTOMATIC, true}, {POWER_SUSPEND, false}, {POWER_RESUME_AUTOMATIC, true}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    PowerWatch w = {false};
    for (size_t s = 0; s < runs[r].size(); ++s)
      EXPECT_EQ(resume_due(w, runs[r][s].event), runs[r][s].resumes) << "run " << r << " step " << s;
  }
}

}  // namespace
