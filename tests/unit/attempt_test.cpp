#include "connection/attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/options.h"

namespace {

class Attempt : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_options(g_options);
    clear_exiting();
  }
  void TearDown() override { clear_exiting(); }
  Connection& c() { return g_options.connections[0]; }
  int32_t begin(int32_t from = 0) {
    int32_t previous = -1;
    return begin_attempt(c(), from, &previous);
  }
};

TEST_F(Attempt, OneClaimPerEntryUntilItIsGivenBack) {
  const int32_t first = begin();
  ASSERT_NE(first, 0);
  EXPECT_EQ(c().state, CONNECTING);
  EXPECT_EQ(owning_attempt(c()), first);
  // A second Connect while the first launch runs (a message box inside it,
  // the pre-connect script) finds the entry busy.
  EXPECT_EQ(begin(), 0);
  EXPECT_TRUE(attempt_may_launch(c(), first));

  // The monitor of the first hands the entry over to a relaunch; only the
  // owner can.
  EXPECT_EQ(begin(first + 1000), 0);
  const int32_t second = begin(first);
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(is_latest_attempt(c(), first));
  EXPECT_TRUE(is_latest_attempt(c(), second));

  // A launch that failed gives the entry back in the state it found.
  give_back_attempt(c(), second, SUSPENDED);
  EXPECT_EQ(owning_attempt(c()), 0);
  EXPECT_EQ(c().state, SUSPENDED);
  EXPECT_NE(begin(), 0);
}

TEST_F(Attempt, AStopDuringTheLaunchIsKept) {
  const int32_t n = begin();
  int32_t found = 0;
  EXPECT_EQ(request_stop(c(), DISCONNECTING, &found), STOP_FOUND_RUNNING);
  EXPECT_EQ(found, n);
  EXPECT_FALSE(attempt_may_launch(c(), n));
  // Nothing runs: the entry ends idle, not in the state before the claim.
  give_back_attempt(c(), n, SUSPENDED);
  EXPECT_EQ(c().state, DISCONNECTED);
  EXPECT_EQ(owning_attempt(c()), 0);

  // The monitor's moves lose against the stop.
  const int32_t m = begin();
  EXPECT_EQ(request_stop(c(), DISCONNECTING, &found), STOP_FOUND_RUNNING);
  EXPECT_FALSE(advance_state(c(), CONNECTING, CONNECTED));
  EXPECT_FALSE(settle_state(c(), CONNECTING, DISCONNECTING));
  EXPECT_EQ(c().state, DISCONNECTING);
  release_attempt(c(), m);
}

TEST_F(Attempt, OnlyTheStopThatEndsAnActiveStateRuns) {
  struct Case {
    int32_t state, to_state;
    StopFound found;
    int32_t after;
  };
  const Case cases[] = {
      {CONNECTING, DISCONNECTING, STOP_FOUND_RUNNING, DISCONNECTING},
      {CONNECTED, DISCONNECTING, STOP_FOUND_RUNNING, DISCONNECTING},
      {RECONNECTING, DISCONNECTING, STOP_FOUND_RUNNING, DISCONNECTING},
      {CONNECTED, SUSPENDING, STOP_FOUND_RUNNING, SUSPENDING},
      // A second stop while the first one still runs (its disconnect
      // script, its wait) finds it under way.
      {DISCONNECTING, DISCONNECTING, STOP_FOUND_STOPPING, DISCONNECTING},
      // At resume an attempt still ending its suspend becomes a stop, the
      // first to run the disconnect script.
      {SUSPENDING, DISCONNECTING, STOP_FOUND_RUNNING, DISCONNECTING},
  };
  for (const Case& k : cases) {
    const int32_t n = begin();
    ASSERT_NE(n, 0);
    c().state = k.state;
    int32_t found = 0;
    EXPECT_EQ(request_stop(c(), k.to_state, &found), k.found) << k.state;
    EXPECT_EQ(found, n);
    EXPECT_EQ(c().state, k.after) << k.state;
    release_attempt(c(), n);
    c().state = DISCONNECTED;
  }
}

TEST_F(Attempt, WhatAStopFinds) {
  int32_t n = -1;
  // An idle entry stays as it is.
  EXPECT_EQ(request_stop(c(), DISCONNECTING, &n), STOP_FOUND_NOTHING);
  EXPECT_EQ(c().state, DISCONNECTED);
  EXPECT_EQ(n, 0);

  // A retry that waits for the main thread is cancelled: the main thread no
  // longer takes it up.
  const int32_t a = begin();
  c().state = DISCONNECTING;
  mark_retry(c(), a);
  release_attempt(c(), a);
  EXPECT_EQ(request_stop(c(), DISCONNECTING, &n), STOP_FOUND_RETRY);
  EXPECT_FALSE(take_retry(c(), a));

  // A start takes a waiting retry's place.
  c().state = DISCONNECTING;
  mark_retry(c(), a);
  const int32_t b = begin();
  ASSERT_NE(b, 0);
  EXPECT_FALSE(take_retry(c(), a));
  release_attempt(c(), b);

  // The retry itself is taken once.
  mark_retry(c(), b);
  EXPECT_TRUE(take_retry(c(), b));
  EXPECT_FALSE(take_retry(c(), b));
}

// The end of an attempt leaves no OpenVPN to stop: it wins over any stop
// or suspend that came before it, and a stop after it finds nothing.
TEST_F(Attempt, TheEndOfAnAttemptWinsOverAStop) {
  const int32_t states[] = {CONNECTING, CONNECTED, RECONNECTING, DISCONNECTING, SUSPENDING};
  for (int32_t state : states) {
    const int32_t n = begin();
    ASSERT_NE(n, 0);
    c().state = state;
    // An attempt that no longer owns the entry leaves it to the owner.
    end_attempt(c(), n + 1);
    EXPECT_EQ(c().state, state);
    EXPECT_EQ(owning_attempt(c()), n);

    end_attempt(c(), n);
    EXPECT_EQ(c().state, DISCONNECTED) << state;
    EXPECT_EQ(owning_attempt(c()), 0);
    int32_t found = -1;
    EXPECT_EQ(request_stop(c(), DISCONNECTING, &found), STOP_FOUND_NOTHING) << state;
    EXPECT_EQ(c().state, DISCONNECTED);
  }
}

TEST_F(Attempt, WhatTheEndOfAnIdleEntryLeaves) {
  struct Case {
    int32_t state;
    bool owned;
    bool ended;
    int32_t after;
  };
  const Case cases[] = {
      {DISCONNECTING, false, true, DISCONNECTED},  // a retry cancelled or not launched
      {SUSPENDING, false, true, DISCONNECTED},     // a suspend cancelled the retry
      {DISCONNECTED, false, true, DISCONNECTED},
      // A suspended entry waits for the resume to start it again.
      {SUSPENDED, false, false, SUSPENDED},
      // A start has claimed the entry: it is no longer idle.
      {CONNECTING, true, false, CONNECTING},
      {DISCONNECTING, true, false, DISCONNECTING},
  };
  for (const Case& k : cases) {
    const int32_t n = k.owned ? begin() : 0;
    c().state = k.state;
    EXPECT_EQ(end_idle(c()), k.ended) << k.state << " owned " << k.owned;
    EXPECT_EQ(c().state, k.after) << k.state << " owned " << k.owned;
    if (n != 0) release_attempt(c(), n);
    c().state = DISCONNECTED;
  }
}

// Runs the two moves at the same moment on threads of their own, round after
// round from a fresh entry prepared by `prepare`, and checks the outcome of
// each round with `check`.
template <typename Prepare, typename First, typename Second, typename Check>
void race(int rounds, Prepare prepare, First first, Second second, Check check) {
  for (int round = 0; round < rounds; ++round) {
    prepare();
    std::atomic<int> ready{0};
    auto at_once = [&ready](auto move) {
      return [&ready, move] {
        ready += 1;
        while (ready.load() < 2) {
        }
        move();
      };
    };
    std::thread a(at_once(first)), b(at_once(second));
    a.join();
    b.join();
    if (!check(round)) return;
  }
}

// A retry that was cancelled ends its entry while a Connect starts it: the
// start is never left without its CONNECTING, which its launch needs.
TEST_F(Attempt, AStartWinsOverTheEndOfAnIdleEntry) {
  std::atomic<int32_t> started{0};
  race(
      500,
      [&] {
        SetUp();
        c().state = DISCONNECTING;
        started = 0;
      },
      [&] { end_idle(c()); },
      [&] {
        int32_t previous = 0;
        started = begin_attempt(c(), 0, &previous);
      },
      [&](int round) {
        EXPECT_NE(started.load(), 0) << round;
        EXPECT_EQ(c().state, CONNECTING) << round;
        EXPECT_TRUE(attempt_may_launch(c(), started)) << round;
        return !::testing::Test::HasFailure();
      });
}

// A stop crossing the end of the attempt it stops: the entry ends
// DISCONNECTED and idle whichever comes first.
TEST_F(Attempt, AStopCrossingTheEndLeavesTheEntryIdle) {
  int32_t n = 0;
  race(
      500,
      [&] {
        SetUp();
        n = begin();
        c().state = CONNECTED;
      },
      [&] { end_attempt(c(), n); },
      [&] {
        int32_t found = 0;
        request_stop(c(), DISCONNECTING, &found);
      },
      [&](int round) {
        EXPECT_EQ(c().state, DISCONNECTED) << round;
        EXPECT_EQ(owning_attempt(c()), 0) << round;
        return !::testing::Test::HasFailure();
      });
}

TEST_F(Attempt, NothingStartsOnceTheProgramExits) {
  const int32_t n = begin();
  set_exiting();
  EXPECT_FALSE(attempt_may_launch(c(), n));
  EXPECT_EQ(begin(n), 0);
  release_attempt(c(), n);
  EXPECT_EQ(begin(), 0);
}

// Two threads that start the same entry at once (a double-click and a
// Connect of a status thread, a relaunch and a resume): one wins.
TEST_F(Attempt, ConcurrentClaimsHaveOneWinner) {
  for (int round = 0; round < 500; ++round) {
    SetUp();
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go) {
        }
        int32_t previous = 0;
        if (begin_attempt(c(), 0, &previous) != 0) winners += 1;
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(winners, 1) << round;
  }
}

}  // namespace
