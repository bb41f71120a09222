// Connection threads tell the main window about the tray icon, balloons
// and the menus while the main thread rebuilds the menus: only the main
// thread may reach the shell and the menus, nothing may crash, and
// afterwards the menus show the last marks posted and the notification
// record is whole.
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
#include "tray/tray_notes_win32.h"

namespace {

// The main window's part that matters here: it applies the notes.
LRESULT CALLBACK noting_window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (handle_tray_note(m, wp, lp)) return 0;
  return DefWindowProcA(w, m, wp, lp);
}

HWND make_hidden_window() {
  WNDCLASSA window_class = {};
  window_class.lpfnWndProc = noting_window_proc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = "QuillmoorTrayThreadsTest";
  RegisterClassA(&window_class);
  return CreateWindowExA(0, window_class.lpszClassName, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                         window_class.hInstance, nullptr);
}

// Stands in for the shell: each call must come from the main thread and see
// a record that nobody else changes while the shell reads it, filled for
// exactly one purpose.
std::atomic<int> g_torn_calls{0};
std::atomic<int> g_calls{0};
std::atomic<int> g_balloons{0};
std::atomic<int> g_calls_off_main{0};
DWORD g_main_thread = 0;

BOOL WINAPI checking_shell_notify(DWORD message, PNOTIFYICONDATAA record) {
  NOTIFYICONDATAA before = *record;
  g_calls++;
  if (GetCurrentThreadId() != g_main_thread) g_calls_off_main++;
  if (record->uFlags == NIF_INFO) g_balloons++;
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
  for (unsigned n = 0; n < 200 && !*w->stop;) {
    int state = states[n++ % 4];
    g_options.connections[w->index].state = state;
    post_menu_state(w->index, 0, state);
    post_tray_refresh();
    if (n % 50 == 0) post_tray_balloon("a title that is rather long for a balloon", "some text");
    if (n % 4 == 0) Sleep(1);
  }
  // The last word: the entry disconnected.
  g_options.connections[w->index].state = DISCONNECTED;
  post_menu_state(w->index, 0, DISCONNECTED);
  post_tray_refresh();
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

// At most `limit` messages, so that the menus are rebuilt between them.
void pump_messages(int limit = 1 << 30) {
  MSG message;
  for (int n = 0; n < limit && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++n) DispatchMessageA(&message);
}

TEST(TrayThreads, NotesFromManyThreadsWhileTheMenusAreRebuilt) {
  g_main_thread = GetCurrentThreadId();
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
  // Rebuild, and take the notes in between, until the threads are done.
  const DWORD count = static_cast<DWORD>(threads.size());
  for (int round = 0; WaitForMultipleObjects(count, threads.data(), TRUE, 0) == WAIT_TIMEOUT && round < 20000;
       ++round) {
    destroy_menus();
    create_menus();
    pump_messages(50);
  }
  stop = true;
  WaitForMultipleObjects(count, threads.data(), TRUE, 30000);
  for (HANDLE t : threads) CloseHandle(t);
  // Marks for DISCONNECTING everywhere, then the threads' last notes.
  for (int i = 0; i < entries; ++i) set_menu_state(i, DISCONNECTING);
  pump_messages();
  MenuLayout layout = build_menu_layout(g_options);
  std::vector<int> expected = {static_cast<int>(layout.main_items.size())};
  for (const auto& items : layout.entry_items) expected.push_back(static_cast<int>(items.size()));
  expected.push_back(static_cast<int>(layout.service_items.size()));
  EXPECT_EQ(shape(main_menu_for_tests()), expected);

  // The menus were rebuilt whole every time; every entry's marks are those
  // of the last note, DISCONNECTED.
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

  EXPECT_GT(g_calls.load(), 2);
  EXPECT_GT(g_balloons.load(), 0);
  EXPECT_EQ(g_torn_calls.load(), 0);
  EXPECT_EQ(g_calls_off_main.load(), 0);

  delete_tray_icon();
  set_shell_notify_for_tests(nullptr);
  DestroyWindow(window);
}

}  // namespace
