// The tray interface as the desktop drives it: the icon's record, the popup
// menu a right-click opens (read from inside the program by the probe), the
// About box, Exit, "TaskbarCreated", the end of the session, and what the
// screen shows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "probe_client.h"
#include "quillmoor_test.h"
#include "screen_capture.h"
#include "texts.h"

namespace e2e {
namespace {

const UINT WM_TRAY_NOTIFY = WM_APP + 1;
const char CONNECTED_SCENARIO[] = "[connect]\nprint Initialization Sequence Completed\nwait_event\n";

std::string describe_runs(const std::vector<PeerRun>& runs) {
  std::string out;
  for (const PeerRun& run : runs) {
    out += "run:";
    for (const auto& kv : run.lines) out += " " + kv.first + "=" + kv.second;
    out += "\n";
  }
  return out;
}

class TrayTest : public QuillmoorTest {
 protected:
  // Starts the program and attaches the probe to its main window.
  HWND run(const std::string& args) {
    q_ = start(args);
    if (q_ == nullptr) return nullptr;
    HWND main = q_->wait_main_window();
    if (main == nullptr) {
      ADD_FAILURE() << "no main window";
      return nullptr;
    }
    std::string error;
    probe_.reset(new Probe());
    if (!probe_->attach(main, &error)) ADD_FAILURE() << error;
    return main;
  }
  std::vector<ProbeMenuItem> menu() { return probe_->open_menu(); }

  // With office.ovpn connected (its Disconnect item enabled); null when it
  // did not come up.
  HWND run_connected() {
    if (!world_.add_config("office.ovpn") || !world_.write_scenario(CONNECTED_SCENARIO)) return nullptr;
    HWND main = run("--connect office.ovpn");
    // Up once the icon says so (the menu offers Disconnect from the launch
    // on).
    bool up = main != nullptr && wait_until(
                                     [&] {
                                       for (const std::string& call : probe_->tray_calls())
                                         if (call.find("|Connected to: office") != std::string::npos) return true;
                                       return false;
                                     },
                                     kStartupTimeoutMs);
    return up ? main : nullptr;
  }

  // The program's About boxes.
  std::vector<HWND> about_boxes() const {
    std::vector<HWND> boxes;
    for (HWND w : find_windows_of_class(q_->pid(), "#32770")) {
      char caption[64];
      GetWindowTextA(w, caption, sizeof caption);
      if (std::string(caption) == "About Quillmoor") boxes.push_back(w);
    }
    return boxes;
  }

  bool tray_call(const std::string& starts_with) {
    for (const std::string& call : probe_->tray_calls())
      if (call.compare(0, starts_with.size(), starts_with) == 0) return true;
    return false;
  }

  Quillmoor* q_ = nullptr;
  std::unique_ptr<Probe> probe_;
};

struct MenuCase {
  const char* what;
  std::vector<std::string> configs;
  const char* args;
  const char* main;
  const char* submenu_title;  // a submenu to compare, or ""
  const char* submenu;
};

TEST_F(TrayTest, TheRightClickMenuHasTheItemsOfTheTableAndTheSettings) {
  const MenuCase cases[] = {
      {"no configuration", {}, "", "Proxy Settings:221 | - | About:222 | Exit:223", "", ""},
      {"one configuration",
       {"office.ovpn"},
       "",
       "Connect:300 | Disconnect:400(grayed) | Show Status:500(grayed) | - | View Log:600 | Edit Config:700 | "
       "Change Password:800 | - | Proxy Settings:221 | - | About:222 | Exit:223",
       "",
       ""},
      {"two configurations, editing and proxy off",
       {"office.ovpn", "sub\\home.ovpn"},
       "--allow_edit 0 --allow_proxy 0",
       "[office] | [home] | - | About:222 | Exit:223",
       "home",
       "Connect:301 | Disconnect:401(grayed) | Show Status:501(grayed) | - | View Log:601 | Change Password:801"},
      {"service only, two configurations",
       {"a.ovpn", "b.ovpn"},
       "--service_only 2 --allow_password 0",
       "[a] | [b] | - | About:222 | Exit:223",
       "b",
       "View Log:601 | Edit Config:701"},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.what);
    world_.destroy();
    std::string error;
    ASSERT_TRUE(world_.create(&error)) << error;
    for (const std::string& name : c.configs) ASSERT_TRUE(world_.add_config(name));
    ASSERT_NE(run(c.args), nullptr);
    std::vector<ProbeMenuItem> items = menu();
    EXPECT_EQ(render_menu(items), c.main);
    if (*c.submenu_title) {
      EXPECT_EQ(render_submenu(items, c.submenu_title), c.submenu);
    }
  }
}

TEST_F(TrayTest, MarksFollowAConnectionAndARightClickRescansOnlyWhileAllIsDisconnected) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.add_config("home.ovpn"));
  ASSERT_TRUE(world_.write_scenario(CONNECTED_SCENARIO));
  HWND main = run("");
  ASSERT_NE(main, nullptr);

  // A file added meanwhile shows at the next right-click.
  ASSERT_TRUE(world_.add_config("lab.ovpn"));
  std::vector<ProbeMenuItem> items = menu();
  ASSERT_NE(render_submenu(items, "lab"), "") << render_menu(items);

  // Connect lab: its name is checked, only Disconnect and Show Status work.
  unsigned lab_index = 0;
  for (const ProbeMenuItem& item : items)
    if (item.depth == 1 && item.text == "Connect" && render_submenu(items, "lab").find(std::to_string(item.id)) == 8)
      lab_index = item.id - 300;
  PostMessageA(main, WM_COMMAND, 300 + lab_index, 0);
  ASSERT_TRUE(world_.wait_peer_runs(2));  // the version probe, then lab
  ASSERT_TRUE(wait_until(
      [&] { return render_menu(menu()).find("[lab](checked)") != std::string::npos; }, kStartupTimeoutMs));
  const std::string n = std::to_string(lab_index);
  EXPECT_EQ(render_submenu(menu(), "lab"),
            "Connect:30" + n + "(grayed) | Disconnect:40" + n + " | Show Status:50" + n + " | - | View Log:60" + n +
                " | Edit Config:70" + n + " | Change Password:80" + n);

  // While it is up a new file is not picked up.
  ASSERT_TRUE(world_.add_config("late.ovpn"));
  EXPECT_EQ(render_submenu(menu(), "late"), "");

  // Disconnect: once its process has ended, the name is unchecked again and
  // the next right-click rescans.
  PostMessageA(main, WM_COMMAND, 400 + lab_index, 0);
  ASSERT_TRUE(wait_until([&] { return render_menu(menu()).find("[late]") != std::string::npos; },
                         kStartupTimeoutMs));
  EXPECT_EQ(render_menu(menu()).find("(checked)"), std::string::npos);
}

TEST_F(TrayTest, TheIconIsAddedWithThe488ByteRecordAndComesBackAfterTaskbarCreated) {
  HWND main = run_connected();
  ASSERT_NE(main, nullptr);

  DWORD_PTR result;
  SendMessageTimeoutA(main, RegisterWindowMessageA("TaskbarCreated"), 0, 0, SMTO_NORMAL, 5000, &result);
  ASSERT_TRUE(wait_until([&] { return tray_call("msg=1 "); }, 5000));
  // The calls from the broadcast on: the add, then the update.
  std::vector<std::string> calls = probe_->tray_calls();
  while (!calls.empty() && calls.front().compare(0, 6, "msg=0 ") != 0) calls.erase(calls.begin());
  ASSERT_GE(calls.size(), 2u);
  // First added red with the bare product name, then brought up to date.
  EXPECT_EQ(calls[0].find("msg=0 cbSize=488 flags=7 callback=32769 id=0 "), 0u) << calls[0];
  EXPECT_NE(calls[0].find("tip=[Quillmoor]"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1].find("msg=1 cbSize=488 flags=7 callback=32769 id=0 "), 0u) << calls[1];
  EXPECT_NE(calls[1].find("tip=[Quillmoor|Connected to: office|Connected since: "), std::string::npos)
      << calls[1];
}

TEST_F(TrayTest, TheAboutBoxShowsTheVersionAndOpensOnce) {
  HWND main = run("");
  ASSERT_NE(main, nullptr);
  PostMessageA(main, WM_COMMAND, 222, 0);
  PostMessageA(main, WM_COMMAND, 222, 0);
  HWND about = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<HWND> boxes = about_boxes();
        about = boxes.empty() ? nullptr : boxes.front();
        return about != nullptr && IsWindowVisible(about);
      },
      kStartupTimeoutMs));
  char product[64] = "";
  GetDlgItemTextA(about, 101, product, sizeof product);
  EXPECT_STREQ(product, "Quillmoor v1.0.0.0");
  // The second request found the box open and did nothing.
  DWORD_PTR result;
  SendMessageTimeoutA(main, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result);
  EXPECT_EQ(about_boxes().size(), 1u);
  press(about, IDOK);
  ASSERT_TRUE(wait_until([&] { return !IsWindow(about); }, 5000));
  // Closed, it opens again.
  PostMessageA(main, WM_COMMAND, 222, 0);
  EXPECT_TRUE(wait_until([&] { return !about_boxes().empty(); }, kStartupTimeoutMs));
}

TEST_F(TrayTest, ExitAndCloseWithNothingActiveAskNothingAndEndWithCodeZero) {
  for (UINT how : {0u, 1u}) {
    SCOPED_TRACE(how ? "WM_CLOSE" : "Exit");
    HWND main = run("");
    ASSERT_NE(main, nullptr);
    if (how) {
      PostMessageA(main, WM_CLOSE, 0, 0);
    } else {
      PostMessageA(main, WM_COMMAND, 223, 0);
    }
    std::optional<DWORD> code = q_->wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    EXPECT_TRUE(find_message_boxes(q_->pid(), nullptr).empty());
    EXPECT_TRUE(tray_call("msg=2 "));  // the icon was removed
  }
}

TEST_F(TrayTest, TheEndOfTheSessionStopsConnectionsAndRemovesTheIconButTheProgramRuns) {
  HWND main = run_connected();
  ASSERT_NE(main, nullptr);
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutA(main, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000, &answer));
  EXPECT_EQ(answer, 1u);
  // A cancelled shutdown (wParam FALSE) leaves the connection and the icon.
  ASSERT_TRUE(SendMessageTimeoutA(main, WM_ENDSESSION, FALSE, 0, SMTO_NORMAL, 15000, &answer));
  EXPECT_FALSE(tray_call("msg=2 "));
  std::vector<PeerRun> runs = world_.peer_runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_FALSE(runs[1].event_signalled);
  // The session really ends: everything is stopped, the program runs on
  // until Windows ends it.
  ASSERT_TRUE(SendMessageTimeoutA(main, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 15000, &answer));
  EXPECT_TRUE(tray_call("msg=2 "));
  EXPECT_TRUE(wait_until([&] {
    std::vector<PeerRun> runs = world_.peer_runs();
    return runs.size() >= 2 && runs[1].event_signalled;
  }, kExitTimeoutMs)) << describe_runs(world_.peer_runs());
  EXPECT_TRUE(q_->running());
  EXPECT_TRUE(IsWindow(main));
}

TEST_F(TrayTest, ADoubleClickConnectsASingleConfigurationAndOnlyRescansSeveral) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(CONNECTED_SCENARIO));
  HWND main = run("");
  ASSERT_NE(main, nullptr);
  PostMessageA(main, WM_TRAY_NOTIFY, 0, WM_LBUTTONDBLCLK);
  // The version probe's run, then the connection's.
  EXPECT_TRUE(wait_until([&] {
    std::vector<PeerRun> runs = world_.peer_runs();
    return runs.size() == 2 && runs[1].config == "office.ovpn";
  }, kStartupTimeoutMs)) << describe_runs(world_.peer_runs());

  // With two configurations a double-click only rebuilds the menu.
  PostMessageA(main, WM_COMMAND, 400, 0);
  ASSERT_TRUE(wait_until([&] { return world_.peer_runs()[1].exited; }, kExitTimeoutMs));
  ASSERT_TRUE(world_.add_config("home.ovpn"));
  PostMessageA(main, WM_TRAY_NOTIFY, 0, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(wait_until([&] { return render_menu(menu()).find("[home]") != std::string::npos; }, 10000));
  EXPECT_EQ(world_.peer_runs().size(), 2u);
}

// A shell whose notification area does not take icons yet, as at log-on
// before it is ready: a window of the tray's class that answers the shell's
// requests with FALSE until the test lets it take them.
std::atomic<bool> g_tray_accepts{false};
std::atomic<int> g_tray_requests{0};

LRESULT CALLBACK stand_in_tray_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_COPYDATA) {
    g_tray_requests++;
    return g_tray_accepts ? TRUE : FALSE;
  }
  return DefWindowProcA(w, m, wp, lp);
}

class StandInTray {
 public:
  StandInTray() {
    g_tray_accepts = false;
    g_tray_requests = 0;
    thread_ = std::thread([this] {
      thread_id_ = GetCurrentThreadId();
      WNDCLASSA window_class = {};
      window_class.lpfnWndProc = stand_in_tray_proc;
      window_class.hInstance = GetModuleHandleA(nullptr);
      window_class.lpszClassName = "Shell_TrayWnd";
      RegisterClassA(&window_class);
      window_ = CreateWindowExA(WS_EX_TOOLWINDOW, "Shell_TrayWnd", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                window_class.hInstance, nullptr);
      SetWindowPos(window_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      MSG message;
      while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
      DestroyWindow(window_);
    });
    wait_until([this] { return window_ != nullptr; }, 5000);
  }
  ~StandInTray() {
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  StandInTray(const StandInTray&) = delete;
  StandInTray& operator=(const StandInTray&) = delete;

  void accept() { g_tray_accepts = true; }
  int requests() const { return g_tray_requests; }

 private:
  std::thread thread_;
  std::atomic<DWORD> thread_id_{0};
  std::atomic<HWND> window_{nullptr};
};

// Started before the notification area takes icons, the program waits for
// the shell's "TaskbarCreated" (no 1309, nothing connected yet), and once
// the icon is there its start goes on: the menu, the --connect names. (That
// the wait is bounded and ends with 1309 is the Win32 layer's test.)
TEST_F(TrayTest, StartedBeforeTheNotificationAreaItWaitsForTaskbarCreated) {
  StandInTray tray;
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  ASSERT_TRUE(world_.write_scenario(CONNECTED_SCENARIO));
  HWND main = run("--connect office.ovpn");
  ASSERT_NE(main, nullptr);
  // Refused, and asked again while waiting.
  ASSERT_TRUE(wait_until([&] { return tray.requests() >= 2; }, kStartupTimeoutMs));
  EXPECT_TRUE(q_->running());
  EXPECT_TRUE(find_message_boxes(q_->pid(), text::kCaption).empty());
  EXPECT_EQ(world_.peer_runs().size(), 1u)
      << "connected before the icon was there: " << describe_runs(world_.peer_runs());

  tray.accept();
  int before = tray.requests();
  SendMessageA(main, RegisterWindowMessageA("TaskbarCreated"), 0, 0);
  EXPECT_GT(tray.requests(), before);
  EXPECT_TRUE(tray_call("msg=0 cbSize=488 flags=7 callback=32769"));
  EXPECT_TRUE(wait_until([&] { return render_menu(menu()).find("Disconnect:400 ") != std::string::npos; },
                         kStartupTimeoutMs))
      << render_menu(menu());
  EXPECT_TRUE(find_message_boxes(q_->pid(), text::kCaption).empty());
}

TEST_F(TrayTest, TheScreenShowsTheIconAndTheAboutBoxWithItsTexts) {
  HWND main = run("");
  ASSERT_NE(main, nullptr);
  // The icon is drawn by the shell in its notification area: under Wine
  // without a desktop of its own that is the standalone window "Wine System
  // Tray", on Windows the taskbar. Its client area must show the dark red
  // screens of the disconnected icon.
  HWND tray = wait_tray_window(10000);
  ASSERT_NE(tray, nullptr);
  RECT area;
  GetClientRect(tray, &area);
  MapWindowPoints(tray, nullptr, reinterpret_cast<POINT*>(&area), 2);
  int dark_red = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        Capture shot = capture(area);
        dark_red = 0;
        for (COLORREF p : shot.pixels)
          if (GetRValue(p) > 110 && GetGValue(p) < 60 && GetBValue(p) < 60) ++dark_red;
        return dark_red >= 6;
      },
      10000))
      << "no dark red screen pixels of the icon in the notification area (" << dark_red << ")";

  PostMessageA(main, WM_COMMAND, 222, 0);
  HWND about = nullptr;
  ASSERT_TRUE(wait_until([&] { return (about = FindWindowA("#32770", "About Quillmoor")) && IsWindowVisible(about); },
                         kStartupTimeoutMs));
  SetWindowPos(about, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // Each text control has ink in it.
  for (int id : {101}) {
    HWND control = GetDlgItem(about, id);
    RECT r;
    GetWindowRect(control, &r);
    EXPECT_TRUE(wait_until([&] { return drawn_pixels(capture(r)) > 40; }, 5000)) << "control " << id;
  }
  RECT whole;
  GetWindowRect(about, &whole);
  EXPECT_GT(drawn_pixels(capture(whole)), 600) << "the About box looks empty";
  press(about, IDOK);
}

}  // namespace
}  // namespace e2e
