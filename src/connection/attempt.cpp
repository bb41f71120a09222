#include "connection/attempt.h"

#include <atomic>

namespace {

std::atomic<bool> g_exiting{false};
std::atomic<int32_t> g_last_attempt{0};

int32_t next_attempt_number() {
  for (;;) {
    int32_t n = g_last_attempt.fetch_add(1) + 1;
    if (n > 0) return n;
    g_last_attempt.store(0);  // after 2^31 attempts: start again at 1
  }
}

}  // namespace

void set_exiting() { g_exiting.store(true); }
bool is_exiting() { return g_exiting.load(); }
void clear_exiting() { g_exiting.store(false); }

int32_t begin_attempt(Connection& c, int32_t from, int32_t* previous_state) {
  if (is_exiting()) return 0;
  const int32_t n = next_attempt_number();
  int32_t expected = from;
  if (!c.owner.compare_exchange_strong(expected, n)) return 0;
  c.attempt.store(n);
  // A start takes the place of a retry that was still waiting.
  c.retry_of.store(0);
  // A stop that comes between the claim and here stays: the launch sees it.
  // An idle end (end_idle, DISCONNECTED) that looked at the owner before the
  // claim does not: the start is made over it.
  int32_t previous = c.state.load();
  for (;;) {
    *previous_state = previous;
    if (c.state.compare_exchange_strong(previous, CONNECTING) || previous != DISCONNECTED) break;
  }
  return n;
}

bool attempt_may_launch(const Connection& c, int32_t n) {
  return !is_exiting() && c.owner.load() == n && c.state.load() == CONNECTING;
}

void give_back_attempt(Connection& c, int32_t n, int32_t previous_state) {
  if (c.owner.load() != n) return;
  // Still CONNECTING: back to the state before; a stop came: DISCONNECTED.
  int32_t state = CONNECTING;
  while (!c.state.compare_exchange_weak(state, state == CONNECTING ? previous_state : DISCONNECTED)) {
  }
  release_attempt(c, n);
}

void end_attempt(Connection& c, int32_t n) {
  if (c.owner.load() != n) return;
  int32_t state = c.state.load();
  while (!c.state.compare_exchange_weak(state, DISCONNECTED)) {
  }
  release_attempt(c, n);
}

bool end_idle(Connection& c) {
  int32_t state = c.state.load();
  for (;;) {
    // Read after each look at the state: a start claims the owner before it
    // moves the state, so a claim is seen here before its CONNECTING is.
    if (c.owner.load() != 0) return false;
    if (state == DISCONNECTED) return true;
    if (state != DISCONNECTING && state != SUSPENDING) return false;
    if (c.state.compare_exchange_weak(state, DISCONNECTED)) return true;
  }
}

int32_t owning_attempt(const Connection& c) { return c.owner.load(); }

bool is_latest_attempt(const Connection& c, int32_t n) { return c.attempt.load() == n; }

StopFound request_stop(Connection& c, int32_t to_state, int32_t* n) {
  *n = c.owner.load();
  const bool retry_cancelled = *n == 0 && c.retry_of.exchange(0) != 0;
  int32_t state = c.state.load();
  while (state != DISCONNECTED && !c.state.compare_exchange_weak(state, to_state)) {
  }
  if (retry_cancelled) return STOP_FOUND_RETRY;
  if (state == DISCONNECTED) return STOP_FOUND_NOTHING;
  if (*n == 0) return STOP_FOUND_IDLE;
  return state == DISCONNECTING ? STOP_FOUND_STOPPING : STOP_FOUND_RUNNING;
}

bool advance_state(Connection& c, int32_t from, int32_t to) { return c.state.compare_exchange_strong(from, to); }

bool settle_state(Connection& c, int32_t seen, int32_t next) { return c.state.compare_exchange_strong(seen, next); }

void release_attempt(Connection& c, int32_t n) {
  int32_t expected = n;
  // If attempt 8 has taken over from 7, releasing 7 changes nothing.
  c.owner.compare_exchange_strong(expected, 0);
}

void mark_retry(Connection& c, int32_t n) { c.retry_of.store(n); }

bool take_retry(Connection& c, int32_t n) {
  int32_t expected = n;
  return c.retry_of.compare_exchange_strong(expected, 0);
}
