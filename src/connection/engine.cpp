#include "connection/engine.h"

#include "connection/attempt.h"

int next_autoconnect(const Options& o, int first) {
  for (int i = first < 0 ? 0 : first; i < o.num_configs; ++i)
    if (o.connections[i].auto_connect == 1) return i;
  return -1;
}

bool all_disconnected_in(const Options& o, int autostart_next) {
  if (autostart_next >= 0) return false;
  for (int i = 0; i < o.num_configs; ++i) {
    const Connection& c = o.connections[i];
    if (c.state.load() != DISCONNECTED || owning_attempt(c) != 0) return false;
  }
  return true;
}

int only_active_entry(const Options& o) {
  int active = -1, active_count = 0;
  for (int i = 0; i < o.num_configs; ++i) {
    if (o.connections[i].state != DISCONNECTED) {
      active = i;
      ++active_count;
    }
  }
  return active_count == 1 ? active : -1;
}

bool only_configuration_idle(const Options& o) { return o.num_configs == 1 && o.connections[0].state == DISCONNECTED; }

bool suspended_at_suspend(int32_t state) { return state == CONNECTED; }

ResumeStep resume_step(int32_t state) {
  if (state == SUSPENDED) return RESUME_START;
  if (state == SUSPENDING) return RESUME_STOP;
  return RESUME_LEAVE;
}

bool resume_due(PowerWatch& w, PowerEvent event) {
  switch (event) {
    case POWER_SUSPEND:
      w.resume_pending = true;
      return false;
    case POWER_RESUME_CRITICAL:
      w.resume_pending = false;
      return true;
    case POWER_RESUME_AUTOMATIC:
    case POWER_RESUME_SUSPEND:
      if (!w.resume_pending) return false;
      w.resume_pending = false;
      return true;
  }
  return false;
}
