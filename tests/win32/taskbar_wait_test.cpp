// Started before the notification area exists (at log-on): the main window
// waits for the shell's "TaskbarCreated" broadcast, a bounded time, instead
// of giving up at once; only when the bound has passed does it report 1309
// and end. The shell is a stand-in that refuses the icon until the test lets
// it take it; the program's real main window procedure runs in this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/options.h"
#include "arrange_table.h"
#include "tray/main_window_win32.h"
#include "tray/menus_win32.h"
#include "tray/taskbar_wait_win32.h"
#include "tray/tray_icon_win32.h"

namespace {

std::atomic<bool> g_shell_up{false};
std::atomic<int> g_add_calls{0};
std::atomic<int> g_accepted_adds{0};

// The shell: no notification area until g_shell_up, then one that takes
// every call.
BOOL WINAPI stand_in_shell(DWORD message, PNOTIFYICONDATAA) {
  if (message == NIM_ADD) g_add_calls++;
  if (!g_shell_up) return FALSE;
  if (message == NIM_ADD) g_accepted_adds++;
  return TRUE;
}

// Answers the program's message boxes the way a person does and keeps their
// texts: a thread of its own, since a box runs a loop on the main window's
// thread (this test's).
class BoxAnswerer {
 public:
  BoxAnswerer() : thread_(CreateThread(nullptr, 0, run, this, 0, nullptr)) {}
  ~BoxAnswerer() {
    stop_ = true;
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  // A window's text through a bounded message: the windows are this
  // process's, and their thread may be busy elsewhere.
  static std::string text_of(HWND window) {
    char text[512] = "";
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 500,
                        &result);
    text[sizeof text - 1] = '\0';
    return text;
  }
  static BOOL CALLBACK visit(HWND window, LPARAM self) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char window_class[16] = "";
    GetClassNameA(window, window_class, sizeof window_class);
    if (pid == GetCurrentProcessId() && IsWindowVisible(window) && std::string(window_class) == "#32770" &&
        text_of(window) == "Quillmoor") {
      std::string text = text_of(GetDlgItem(window, 0xFFFF));
      auto* answerer = reinterpret_cast<BoxAnswerer*>(self);
      {
        std::lock_guard<std::mutex> lock(answerer->mutex_);
        answerer->texts_.push_back(text);
      }
      PostMessageA(window, WM_COMMAND, IDOK, 0);
      // Not counted twice while it closes.
      for (int i = 0; i < 250 && IsWindow(window) && IsWindowVisible(window); ++i) Sleep(20);
    }
    return TRUE;
  }
  static DWORD WINAPI run(LPVOID self) {
    auto* answerer = static_cast<BoxAnswerer*>(self);
    while (!answerer->stop_) {
      EnumWindows(visit, reinterpret_cast<LPARAM>(answerer));
      Sleep(20);
    }
    return 0;
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> texts_;
  HANDLE thread_;
};

class TaskbarWait : public ::testing::Test {
 protected:
  void SetUp() override {
    arrange_table(0, "0");
    g_shell_up = false;
    g_add_calls = 0;
    g_accepted_adds = 0;
    set_shell_notify_for_tests(stand_in_shell);
    static bool registered = false;
    if (!registered) {
      WNDCLASSEXA window_class = {};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = main_window_proc;
      window_class.hInstance = GetModuleHandleA(nullptr);
      window_class.lpszClassName = MAIN_WINDOW_CLASS;
      registered = RegisterClassExA(&window_class) != 0;
    }
    ASSERT_TRUE(registered);
  }

  void TearDown() override {
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    // The quit message of the window's end is this test's alone.
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    set_taskbar_wait_for_tests(0, 0);
    set_shell_notify_for_tests(nullptr);
  }

  void create_main_window() {
    window_ = CreateWindowExA(0, MAIN_WINDOW_CLASS, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleA(nullptr), nullptr);
  }

  // Runs this thread's messages, as the program's message loop does, until
  // done() holds, the quit message arrives or timeout_ms have passed.
  bool pump_until(const std::function<bool()>& done, DWORD timeout_ms) {
    DWORD start = GetTickCount();
    while (!done()) {
      if (GetTickCount() - start >= timeout_ms) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG message;
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          quit_ = true;
          return done();
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
    }
    return true;
  }

  HWND window_ = nullptr;
  bool quit_ = false;
};

TEST_F(TaskbarWait, TheIconComesWithTaskbarCreatedAndTheStartGoesOn) {
  BoxAnswerer boxes;
  create_main_window();
  ASSERT_NE(window_, nullptr) << "the window ended at once";
  EXPECT_EQ(g_add_calls.load(), 1);
  EXPECT_TRUE(taskbar_wait_active());
  EXPECT_EQ(main_menu_for_tests(), nullptr) << "the menus are made once the icon is there";

  // A while without a notification area: the program waits, silently.
  pump_until([] { return false; }, 300);
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_FALSE(quit_);

  // The shell starts and says so.
  g_shell_up = true;
  SendMessageA(window_, RegisterWindowMessageA("TaskbarCreated"), 0, 0);
  EXPECT_EQ(g_accepted_adds.load(), 1);
  EXPECT_FALSE(taskbar_wait_active());
  EXPECT_NE(main_menu_for_tests(), nullptr);
  EXPECT_EQ(tray_record_for_tests().hWnd, window_);

  // The wait is over: no more attempts, no message, the program runs on.
  int adds = g_add_calls;
  pump_until([] { return false; }, 300);
  EXPECT_EQ(g_add_calls.load(), adds);
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_FALSE(quit_);
  EXPECT_TRUE(boxes.texts().empty());
  delete_tray_icon();
  destroy_menus();
}

// The shell was there but slow to answer, and its broadcast came before the
// window existed: a later attempt of the wait's own finds it.
TEST_F(TaskbarWait, ALaterAttemptFindsTheShellWithoutItsBroadcast) {
  set_taskbar_wait_for_tests(60000, 50);
  BoxAnswerer boxes;
  create_main_window();
  ASSERT_NE(window_, nullptr);
  ASSERT_TRUE(taskbar_wait_active());
  g_shell_up = true;
  EXPECT_TRUE(pump_until([] { return !taskbar_wait_active(); }, 10000));
  EXPECT_EQ(g_accepted_adds.load(), 1);
  EXPECT_NE(main_menu_for_tests(), nullptr);
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_TRUE(boxes.texts().empty());
  delete_tray_icon();
  destroy_menus();
}

// No notification area within the bound: message 1309, and the program
// ends the way it did when adding the icon failed at once.
TEST_F(TaskbarWait, WithoutANotificationAreaTheWaitEndsWith1309AndTheProgramEnds) {
  set_taskbar_wait_for_tests(400, 50);
  BoxAnswerer boxes;
  DWORD start = GetTickCount();
  create_main_window();
  ASSERT_NE(window_, nullptr);
  EXPECT_TRUE(pump_until([&] { return quit_; }, 20000)) << "the program did not end";
  EXPECT_GE(GetTickCount() - start, 400u) << "it gave up before the bound";
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Failed to create icon in notification area. Exiting."});
  EXPECT_GT(g_add_calls.load(), 2) << "it did not try again while waiting";
  EXPECT_FALSE(taskbar_wait_active());
}

}  // namespace
