// A launch on a connection's own thread copies the proxy settings while the
// Proxy Settings dialog's OK replaces them on the main thread: every copy
// must be the old settings or the new ones, never a mix of the two.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "app/options.h"
#include "proxy/proxy_win32.h"

namespace {

ProxySettings filled(int32_t source, int32_t type, char c) {
  ProxySettings s;
  std::memset(&s, 0, sizeof s);
  s.source = source;
  s.type = type;
  s.http_auth = type;
  for (char* field : {s.http_address, s.socks_address}) std::memset(field, c, PROXY_ADDRESS_CAPACITY - 1);
  for (char* field : {s.http_port, s.socks_port}) std::memset(field, c, PROXY_PORT_CAPACITY - 1);
  return s;
}

const ProxySettings g_old = filled(PROXY_SOURCE_MANUAL, PROXY_TYPE_HTTP, 'o');
const ProxySettings g_new = filled(PROXY_SOURCE_IE, PROXY_TYPE_SOCKS, 'n');

std::atomic<bool> g_saving{true};
std::atomic<int> g_copies{0};
std::atomic<int> g_mixed{0};
HANDLE g_copying = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // set at a reader's first copy

DWORD WINAPI launching_thread(LPVOID) {
  while (g_saving) {
    ProxySettings copy = current_proxy_settings();
    if (std::memcmp(&copy, &g_old, sizeof copy) != 0 && std::memcmp(&copy, &g_new, sizeof copy) != 0) ++g_mixed;
    ++g_copies;
    SetEvent(g_copying);
  }
  return 0;
}

// Copies the readers must make while the settings are being replaced, so
// that the two really overlap; the saves stop at a bound in any case.
constexpr int kCopiesWhileSaving = 20000;
constexpr long kMaxSaves = 50000000;

TEST(ProxySettingsThreads, ALaunchNeverSeesHalfSavedSettings) {
  set_current_proxy_settings(g_old);
  HANDLE threads[3];
  for (HANDLE& t : threads) t = CreateThread(nullptr, 0, launching_thread, nullptr, 0, nullptr);
  // The saves begin once the readers copy, and go on until they have made
  // many copies in the middle of them.
  EXPECT_EQ(WaitForSingleObject(g_copying, 10000), WAIT_OBJECT_0) << "no reader started";
  const int copies_before = g_copies.load();
  long saves = 0;
  while ((saves < 20000 || g_copies.load() - copies_before < kCopiesWhileSaving) && saves < kMaxSaves) {
    set_current_proxy_settings(saves % 2 ? g_old : g_new);
    ++saves;
  }
  const int copies_while_saving = g_copies.load() - copies_before;
  g_saving = false;
  EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 30000), WAIT_OBJECT_0);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_GE(copies_while_saving, kCopiesWhileSaving) << "the readers hardly ran while the settings were saved";
  EXPECT_EQ(g_mixed.load(), 0) << "of " << g_copies.load() << " copies, " << copies_while_saving
                               << " while " << saves << " saves ran";
}

}  // namespace
