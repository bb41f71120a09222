#include "connection/connection_run_win32.h"

#include "app/options.h"

namespace {

ConnectionRunWin32 g_connection_runs[MAX_CONFIGS];

}  // namespace

ConnectionRunWin32& connection_run(int index) { return g_connection_runs[index]; }
