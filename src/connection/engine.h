// The engine's decisions that need no window: where the autostart stands,
// whether everything is disconnected, which entry a double-click is about,
// and when a power event resumes the connections. The Win32 side of the
// engine (engine_win32.h) acts on them; both run on the main thread. The
// entries' `state` and owner are read with plain loads: other threads may
// move them at any moment, and each answer is as of its reads.
#pragma once

#include <cstdint>

#include "app/options.h"

// The autostart goes one launch at a time, in table order: the first entry
// named with --connect at index `first` or after, or -1 when none is left.
int next_autoconnect(const Options& o, int first);

// No entry is connected, no launch is under way for any, and none is still
// to be started by the autostart (autostart_next, -1 when none is left).
bool all_disconnected_in(const Options& o, int autostart_next);

// The one entry that is not DISCONNECTED, or -1 when none or several are.
int only_active_entry(const Options& o);

// The table holds a single configuration and it is DISCONNECTED.
bool only_configuration_idle(const Options& o);

// The power events the engine acts on.
enum PowerEvent {
  POWER_SUSPEND,
  POWER_RESUME_CRITICAL,   // after a suspend that sent no suspend message
  POWER_RESUME_AUTOMATIC,  // at every wake
  POWER_RESUME_SUSPEND,    // at a wake by the user, after the automatic one
};

// A suspend was seen and no resume since: Windows sends the automatic
// resume at every wake and the one after user input as well, and the
// connections are started again once.
struct PowerWatch {
  bool resume_pending;
};

// Notes the event; true when it is the resume that starts the connections
// again.
bool resume_due(PowerWatch& w, PowerEvent event);

// A suspend ends only CONNECTED entries; those still connecting are left to
// run.
bool suspended_at_suspend(int32_t state);

// What the resume does to an entry in `state`: a SUSPENDED one is started
// again; one still SUSPENDING (its OpenVPN had not ended when the machine
// went down) is stopped, and its monitor starts it again once its process
// has ended (the suspend marked it for that).
enum ResumeStep { RESUME_LEAVE, RESUME_START, RESUME_STOP };
ResumeStep resume_step(int32_t state);
