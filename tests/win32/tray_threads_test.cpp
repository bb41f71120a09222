// Connection threads update the tray icon and the menus while the main
// thread rebuilds the menus: nothing may crash, and afterwards the menus and
// the notification record must be whole.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "arrange_table.h"
#include "tray/menu_layout.h"
#include "tray/menus_win32.h"
#include "tray/tray_icon_win32.h"

namespace {

LRESULT CALLBACK plain_window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

HWND make_hidden_window() {
  WNDCLASSA window_class = {};
  window_class.lpfnWndProc = plain_window_proc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = "QuillmoorTrayThreadsTest";
  RegisterClassA(&window_class);
  return CreateWindowExA(0, window_class.lpszClassName, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                         window_class.hInstance, nullptr);
}

// Stands in for the shell: each call must see a record that nobody else
// changes while the shell reads it, filled for exactly one purpose.
std::atomic<int> g_torn_calls{0};
std::atomic<int> g_calls{0};

BOOL WINAPI checking_shell_notify(DWORD message, PNOTIFYICONDATAA record) {
  NOTIFYICONDATAA before = *record;
  g_calls++;
  for (int i = 0; i < 50; ++i) SwitchToThread();
  bool torn = std::memcmp(&before, record, sizeof before) != 0;
  torn = torn || record->cbSize != TRAY_RECORD_SIZE;
  if (record->uFlags == NIF_INFO) {
    torn = torn || record->uTimeout != 5000 || record->dwInfoFlags != NIIF_INFO;
  } else {
    torn = torn || record->uFlags != (NIF_MESSAGE | NIF_ICON | NIF_TIP);
  }
  if (torn) g_torn_calls++;
  return Shell_NotifyIconA(message, record);
}

struct Worker {
  int index;
  std::atomic<bool>* stop;
};

DWORD WINAPI connection_thread(LPVOID parameter) {
  Worker* w = static_cast<Worker*>(parameter);
  const int states[] = {DISCONNECTED, CONNECTING, CONNECTED, DISCONNECTING};
  unsigned n = 0;
  while (!*w->stop) {
    int state = states[n++ % 4];
    g_options.connections[w->index].state = state;
    set_menu_state(w->index, state);
    update_tray_icon(static_cast<int>(n % 3));
    if (n % 7 == 0) show_tray_balloon("a title that is rather long for a balloon", "some text");
    if (n % 5 == 0) refresh_tray_icon();
  }
  return 0;
}

// The main menu as it stands: item count and, for each submenu item, the
// submenu's own item count.
std::vector<int> shape(HMENU menu) {
  std::vector<int> counts = {GetMenuItemCount(menu)};
  for (int i = 0; i < counts[0]; ++i) {
    HMENU sub = GetSubMenu(menu, i);
    if (sub != nullptr) counts.push_back(GetMenuItemCount(sub));
  }
  return counts;
}

TEST(TrayThreads, UpdatesFromManyThreadsWhileTheMenusAreRebuilt) {
  const int entries = 12;
  arrange_table(entries);
  HWND window = make_hidden_window();
  ASSERT_NE(window, nullptr);
  g_options.main_window = window;
  set_shell_notify_for_tests(checking_shell_notify);
  create_tray_icon();
  create_menus();

  std::atomic<bool> stop{false};
  std::vector<Worker> workers(entries);
  std::vector<HANDLE> threads;
  for (int i = 0; i < entries; ++i) {
    workers[i] = Worker{i, &stop};
    threads.push_back(CreateThread(nullptr, 0, connection_thread, &workers[i], 0, nullptr));
  }
  // Rebuild until the threads have made plenty of calls to the shell.
  for (int round = 0; round < 300 || (g_calls < 200 && round < 100000); ++round) {
    destroy_menus();
    create_menus();
  }
  stop = true;
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 30000);
  for (HANDLE t : threads) CloseHandle(t);

  // A last rebuild from a quiet table gives exactly the layout's menu.
  for (int i = 0; i < entries; ++i) g_options.connections[i].state = DISCONNECTED;
  destroy_menus();
  create_menus();
  MenuLayout layout = build_menu_layout(g_options);
  std::vector<int> expected = {static_cast<int>(layout.main_items.size())};
  for (const auto& items : layout.entry_items) expected.push_back(static_cast<int>(items.size()));
  expected.push_back(static_cast<int>(layout.service_items.size()));
  EXPECT_EQ(shape(main_menu_for_tests()), expected);

  // Every entry's marks are those of DISCONNECTED.
  for (int i = 0; i < entries; ++i) {
    HMENU sub = GetSubMenu(main_menu_for_tests(), i);
    EXPECT_EQ(GetMenuState(sub, IDM_CONNECT + i, MF_BYCOMMAND) & MF_GRAYED, 0u) << i;
    EXPECT_NE(GetMenuState(sub, IDM_DISCONNECT + i, MF_BYCOMMAND) & MF_GRAYED, 0u) << i;
  }

  // The notification record is still the program's.
  const NOTIFYICONDATAA& record = tray_record_for_tests();
  EXPECT_EQ(record.cbSize, static_cast<DWORD>(TRAY_RECORD_SIZE));
  EXPECT_EQ(record.hWnd, window);
  EXPECT_EQ(record.uCallbackMessage, static_cast<UINT>(WM_TRAY_NOTIFY));
  EXPECT_EQ(record.uID, 0u);

  EXPECT_GT(g_calls.load(), 50);
  EXPECT_EQ(g_torn_calls.load(), 0);

  delete_tray_icon();
  set_shell_notify_for_tests(nullptr);
  DestroyWindow(window);
}

}  // namespace
