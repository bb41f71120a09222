// Who owns a connection attempt.
//
// An attempt is claimed before anything can see its entry idle, and the
// entry is given back only once the attempt has ended. `state` changes only
// through the transitions below, each a compare-and-exchange, so a stop is
// never undone by a later write of the monitor, and a thread that acts for
// an attempt checks by its number that no newer attempt has taken the entry
// over before it touches a window, a menu or a field. Everyone else only
// reads `state`.
//
// What wins when a stop (DISCONNECTING, SUSPENDING) crosses another move:
// - against a start (begin_attempt) or a move of the monitor
//   (advance_state, settle_state): the stop; the launch or the monitor sees
//   it on its next look;
// - against the end of an attempt (give_back_attempt, end_attempt): the end,
//   DISCONNECTED, since no OpenVPN is left for the stop to end; its worker
//   finds the attempt gone;
// - a start against the end of an idle entry (end_idle): the start.
#pragma once

#include <cstdint>

#include "app/options.h"

// Once the program is exiting or the session is ending, nothing launches or
// retries any more.
void set_exiting();
bool is_exiting();
void clear_exiting();  // for tests

// Claims the entry for a new attempt, whose state becomes CONNECTING. `from`
// is 0 for an idle entry, or the attempt that hands the entry over to its
// successor (a relaunch by its monitor). Gives the new attempt's number
// (never 0) and the state found before, or 0 when the entry is busy or the
// program is exiting.
int32_t begin_attempt(Connection& c, int32_t from, int32_t* previous_state);

// While the launch of attempt n has not yet started OpenVPN: true when it
// may go on (nothing stopped it and the program is not exiting).
bool attempt_may_launch(const Connection& c, int32_t n);

// A launch that left no OpenVPN running gives the entry back, in the state
// it had before the claim, or DISCONNECTED when a stop came meanwhile.
void give_back_attempt(Connection& c, int32_t n, int32_t previous_state);

// Attempt n ends with no OpenVPN of its own left (its output ended before it
// connected, or nothing will ever read it): the entry becomes DISCONNECTED
// from whatever state it is in and is given back. Nothing changes when n no
// longer owns the entry.
void end_attempt(Connection& c, int32_t n);

// An entry that no attempt owns, left waiting DISCONNECTING or SUSPENDING
// (a retry that was cancelled or could not be launched), becomes
// DISCONNECTED. True when it is DISCONNECTED now; false, with nothing
// changed, when an attempt owns the entry (a start came first) or it waits
// in another state (SUSPENDED is started again at resume).
bool end_idle(Connection& c);

// The attempt that owns the entry, 0 when none does.
int32_t owning_attempt(const Connection& c);
// True while attempt n is the latest one claimed for the entry: its windows
// and menu marks are still its own.
bool is_latest_attempt(const Connection& c, int32_t n);

enum StopFound {
  STOP_FOUND_NOTHING,        // the entry was DISCONNECTED: nothing changes
  STOP_FOUND_IDLE,           // no attempt runs: only the state changed
  STOP_FOUND_RETRY,          // a retry waited for the main thread: cancelled
  STOP_FOUND_RUNNING,        // *n names the running attempt, which this stop ends
  STOP_FOUND_STOPPING,       // *n names an attempt that an earlier stop is
                             // already ending (a suspend runs no script:
                             // the stop at resume still counts)
};

// A stop (to_state DISCONNECTING) or a suspend (SUSPENDING): moves the state
// unless it is DISCONNECTED, and says what it found.
StopFound request_stop(Connection& c, int32_t to_state, int32_t* n);

// A monitor's change of state on a line: from -> to, only when the state is
// still `from` (a stop meanwhile wins).
bool advance_state(Connection& c, int32_t from, int32_t to);

// The end of the output: the state moves from `seen` to `next`; false when
// it was no longer `seen` (the caller looks again).
bool settle_state(Connection& c, int32_t seen, int32_t next);

// The attempt has ended and no longer owns the entry.
void release_attempt(Connection& c, int32_t n);

// A retry of attempt n waits for the main thread; the retry goes ahead only
// when take_retry finds it still waiting (no stop, no other start).
void mark_retry(Connection& c, int32_t n);
bool take_retry(Connection& c, int32_t n);
