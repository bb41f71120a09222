#include "app/options.h"

#include <cstring>

Options g_options;

static_assert(std::atomic<int32_t>::is_always_lock_free, "state fields must be plain integers");

void reset_options(Options& options) {
  // The atomics are lock-free integers, for which all-zero bytes are 0.
  std::memset(static_cast<void*>(&options), 0, sizeof options);
}
