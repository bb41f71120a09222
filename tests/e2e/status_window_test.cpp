// The status window of a connection as the user meets it: caption, layout
// and minimum size, when it shows and hides, what closing it does, and the
// one window that a connection keeps across Reconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "connection_helpers.h"

namespace e2e {
namespace {

using namespace conn_text;

// Adds one helper to ConnectionWorld that brings up a connection whose progress the test controls
// through a signal.
class StatusWindowTest : public ConnectionWorld {
 protected:
  // Connects office.ovpn with a run that comes up when the test sets `go`
  // (at once when go is null) and then stays up until its exit event.
  HWND connect_office(const std::string& args, const Signal* go, const std::string& after = "wait_event\nexit 0\n") {
    // Each failed step returns null, so a caller has to assert the handle before using it.
    if (!world_.add_config("office.ovpn")) return nullptr;
    // The link line is printed ahead of any wait, which gives a test something to look for while
    // the connection is still being made.
    std::string steps =
        "[connect]\ntimeout 30000\nprint Thu Jan  1 10:00:01 2026 UDPv4 link remote: [AF_INET]192.0.2.10:1194\n";
    // With a signal the run halts here, between the first output and the connected line, and the
    // window stays in its connecting state until the test calls set().
    if (go != nullptr) steps += "wait_signal " + go->name() + "\n";
    steps += std::string("print ") + kConnectedLine + "\n" + after;
    if (!world_.write_scenario(steps) || launch(args) == nullptr) return nullptr;
    command(IDM_CONNECT);
    return wait_status_window("office");
  }
};

// The places of the controls for a client area of w x h pixels.
struct Place {
  int id;
  int x, y, cx, cy;
};

// The log view grows in both directions, the status text only in width, and the buttons keep their
// size and follow the bottom edge. For a client area of 640 x 480 the view is 600 x 410 at (20,
// 25), the buttons start at y = 450 and Hide at x = 530.
std::vector<Place> layout_for(int w, int h) {
  return {
      {ID_LOG_VIEW, 20, 25, w - 40, h - 70}, {ID_STATUS_TEXT, 20, 5, w - 25, 15}, {ID_DISCONNECT, 20, h - 30, 90, 23},
      {ID_RECONNECT, 125, h - 30, 90, 23},   {ID_HIDE, w - 110, h - 30, 90, 23},
  };
}

// Lists the actual places for failure messages, so that a mismatch found by laid_out can be traced
// to a control.
std::string describe_places(HWND window) {
  std::string out;
  for (int id : {ID_LOG_VIEW, ID_STATUS_TEXT, ID_DISCONNECT, ID_RECONNECT, ID_HIDE}) {
    RECT r = rect_in_parent(GetDlgItem(window, id));
    out += std::to_string(id) + ": " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
           std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) + "; ";
  }
  return out;
}

bool laid_out(HWND window) {
  // A client rectangle starts at (0, 0), so its right and bottom are already the width and height
  // that layout_for expects.
  RECT client;
  GetClientRect(window, &client);
  for (const Place& p : layout_for(client.right, client.bottom)) {
    // The control's rectangle is taken relative to the status window, as the places in layout_for
    // are.
    RECT r = rect_in_parent(GetDlgItem(window, p.id));
    if (r.left != p.x || r.top != p.y || r.right - r.left != p.cx || r.bottom - r.top != p.cy) return false;
  }
  return true;
}

TEST_F(StatusWindowTest, LaysItsControlsOutFromTheClientSizeAndKeeps450By300) {
  HWND window = connect_office("--silent_connection 0", nullptr);
  ASSERT_NE(window, nullptr) << describe_boxes();
  char caption[256] = "";
  GetWindowTextA(window, caption, sizeof caption);
  EXPECT_STREQ(caption, "OpenVPN Connection (office)");
  EXPECT_TRUE(laid_out(window)) << "as created: " << describe_places(window);

  // These are outer sizes with the frame, while the layout is worked out from the client area. 451
  // x 301 lies one pixel above the minimum in both directions.
  const SIZE sizes[] = {{640, 480}, {900, 700}, {451, 301}, {1000, 320}};
  for (const SIZE& size : sizes) {
    SCOPED_TRACE(std::to_string(size.cx) + "x" + std::to_string(size.cy));
    // SWP_NOMOVE makes the call ignore the position 0, 0, and the other flags leave the stacking
    // order and the active window alone.
    ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ(r.right - r.left, size.cx);
    EXPECT_EQ(r.bottom - r.top, size.cy);
    // Polled, so the controls get time to follow the new size before the places are judged.
    EXPECT_TRUE(wait_until([&] { return laid_out(window); }, 5000)) << describe_places(window);
  }

  // The window answers the question about its size limits with 450 x 300,
  // and no resizing makes it smaller.
  MINMAXINFO info = {};
  DWORD_PTR result = 0;
  // The timeout keeps a hung window from blocking the test. Passing the address of a local
  // structure to another process works because Windows itself marshals this message.
  ASSERT_TRUE(
      SendMessageTimeoutA(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info), SMTO_NORMAL, 5000, &result));
  EXPECT_EQ(info.ptMinTrackSize.x, 450);
  EXPECT_EQ(info.ptMinTrackSize.y, 300);
  // The first size is too small both ways, the second only in width and the third only in height.
  const SIZE small[] = {{300, 200}, {449, 600}, {700, 299}};
  for (const SIZE& size : small) {
    SCOPED_TRACE(std::to_string(size.cx) + "x" + std::to_string(size.cy));
    SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT r;
    GetWindowRect(window, &r);
    // Only the side that is too small is raised: 300 x 200 becomes 450 x 300, 449 x 600 becomes
    // 450 x 600 and 700 x 299 becomes 700 x 300. std::max needs the explicit type because the size
    // is a LONG and the limit an int.
    EXPECT_EQ(r.right - r.left, std::max<LONG>(size.cx, 450));
    EXPECT_EQ(r.bottom - r.top, std::max<LONG>(size.cy, 300));
    EXPECT_TRUE(wait_until([&] { return laid_out(window); }, 5000)) << describe_places(window);
  }
}

struct SilentCase {
  const char* name;
  const char* silent_connection;
  // Covers only the time before the connection is up; afterwards the window is expected to be
  // hidden in both cases.
  bool shown_while_connecting;
};

const SilentCase kSilentCases[] = {{"Silent", "1", false}, {"Shown", "0", true}};

class StatusWindowSilentTest : public StatusWindowTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(StatusWindowSilentTest, ShowsWhileConnectingOnlyWhenNotSilentAndHidesOnceConnected) {
  Signal go(signal_name("go"));
  HWND window = connect_office("--silent_connection " + std::string(GetParam().silent_connection), &go);
  ASSERT_NE(window, nullptr) << describe_boxes();
  // Waiting for the link line makes sure that the run has started and now halts at its signal, so
  // the status and visibility below belong to a stable state.
  ASSERT_TRUE(wait_view_contains(window, "UDPv4 link remote"));
  EXPECT_EQ(status_text(window), kConnecting);
  EXPECT_EQ(IsWindowVisible(window) != 0, GetParam().shown_while_connecting);
  go.set();
  ASSERT_TRUE(wait_status_text(window, kConnected));
  // Polled because hiding may come slightly after the status text changes. In the silent case the
  // window was hidden all along and must stay so.
  EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }, 5000)) << "still shown once connected";
  // Show Status brings it back.
  command(IDM_STATUS);
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != 0; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(StatusWindow, StatusWindowSilentTest, ::testing::ValuesIn(kSilentCases),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

TEST_F(StatusWindowTest, ClosingOnlyHidesWhileActiveAndDestroysOnceDisconnected) {
  Signal go(signal_name("go"));
  // Here the signal is part of the steps after the connected line: the run connects at once and
  // dies with code 3 only when the test says so.
  HWND window = connect_office("", nullptr, "wait_signal " + go.name() + "\ndie 3\n");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(window, kConnected));

  struct Close {
    const char* how;
    UINT message;
    WPARAM id;
  };
  // The close box and the Hide button arrive as different messages and must have the same effect.
  const Close closes[] = {{"close box", WM_CLOSE, 0}, {"Hide", WM_COMMAND, ID_HIDE}};
  for (const Close& close : closes) {
    SCOPED_TRACE(close.how);
    // The window hides itself once connected, and the first round hides it again, so it has to be
    // brought back before each attempt to close it.
    command(IDM_STATUS);
    ASSERT_TRUE(wait_until([&] { return IsWindowVisible(window) != 0; }, 5000));
    PostMessageA(window, close.message, close.id, 0);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }, 5000));
    // Hidden is not enough: the handle must still be valid, the connection still up, and OpenVPN
    // must not have been asked to exit.
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(status_text(window), kConnected);
    EXPECT_FALSE(runs()[0].event_signalled);
  }

  // OpenVPN ends: while its message is up, the entry is DISCONNECTED and
  // closing the window destroys it.
  go.set();
  // The box is left unanswered for now, because the closing below has to happen while it is still
  // open.
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->text, format_text(kTerminated, "office"));
  ASSERT_TRUE(IsWindowVisible(window)) << "a failure shows the window";
  PostMessageA(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, 5000)) << "the window stays";
  // Answered only after the window is gone, so the code that continues behind the message must
  // cope with the destroyed window.
  answer(*box, IDOK);
  EXPECT_TRUE(main_thread_idle());
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
  EXPECT_TRUE(q_->running());
}

TEST_F(StatusWindowTest, ReconnectKeepsTheWindowAndAppendsTheNewOutput) {
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  // Both runs share one scenario, and the marker file tells them apart: the first run finds no
  // run1.done, creates it and prints its own line, and the second takes the other branch.
  ASSERT_TRUE(world_.write_scenario(
      std::string("[connect]\ntimeout 30000\n"
                  "if_file run1.done\n  print second run\nelse\n  touch run1.done\n  print first run\nend\n"
                  "print ") +
      kConnectedLine + "\nwait_event\nprint " + kExitingLine + "\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(window, kConnected));

  press(window, ID_RECONNECT);
  ASSERT_TRUE(wait_runs(2)) << describe_runs(world_.peer_runs());
  // Five lines are three from the first run (its own, connected, exiting) and two from the second.
  // The status alone would not do, since it also read connected before the button was pressed.
  ASSERT_TRUE(
      wait_until([&] { return view_lines(window).size() == 5 && status_text(window) == kConnected; }, kConnTimeoutMs))
      << status_text(window) << "\n"
      << view_text(window);
  EXPECT_EQ(view_lines(window),
            (std::vector<std::string>{"first run", kConnectedLine, kExitingLine, "second run", kConnectedLine}));
  // The same handle as before, so the window was reused and not created anew.
  EXPECT_EQ(status_window("office"), window);
  char caption[256] = "";
  GetWindowTextA(window, caption, sizeof caption);
  EXPECT_STREQ(caption, "OpenVPN Connection (office)");
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(window, ID_DISCONNECT)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(window, ID_RECONNECT)));
  std::vector<PeerRun> r = runs();
  // Reconnect ended the first run through its exit event, and the new run gets the same command
  // line.
  EXPECT_TRUE(r[0].event_signalled);
  EXPECT_EQ(r[1].cmdline, r[0].cmdline);
  // The log file starts again with every attempt (log_append "0").
  std::string log;
  ASSERT_TRUE(read_file(log_file("office"), &log));
  // The view holds the output of both attempts, but the file only that of the second, with CR LF
  // line ends.
  EXPECT_EQ(log, "second run\r\n" + std::string(kConnectedLine) + "\r\n");
  EXPECT_TRUE(boxes().empty()) << describe_boxes();

  // Disconnect from the window: it goes for good.
  press(window, ID_DISCONNECT);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
  EXPECT_TRUE(main_thread_idle());
  // Disconnecting must not start a third run.
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

TEST_F(StatusWindowTest, AKeptWindowCountsTheLinesOfEachAttemptFromZero) {
  // 450 lines, then after Reconnect 501 more: only the 501st line of the
  // second attempt trims the view, by the 10 oldest lines of the first.
  ASSERT_TRUE(world_.add_config("office.ovpn"));
  // As in the test above, the marker file selects the branch: 450 lines in the first run, 501 in
  // the second, each followed by the connected line.
  ASSERT_TRUE(world_.write_scenario(
      std::string("[connect]\ntimeout 30000\n"
                  "if_file run1.done\n  burst 501 40\nelse\n  touch run1.done\n  burst 450 40\nend\n"
                  "print ") +
      kConnectedLine + "\nwait_event\nexit 0\n"));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND window = wait_status_window("office");
  ASSERT_NE(window, nullptr) << describe_boxes();
  ASSERT_TRUE(wait_status_text(window, kConnected));
  // The connected line comes after the burst, so the view is complete before Reconnect is pressed.
  ASSERT_TRUE(wait_view_contains(window, kConnectedLine));
  press(window, ID_RECONNECT);
  ASSERT_TRUE(wait_runs(2));
  std::vector<std::string> lines;
  EXPECT_TRUE(wait_until(
      [&] {
        lines = view_lines(window);
        return lines.size() == 943 && lines.back() == kConnectedLine;
      },
      kConnTimeoutMs))
      << lines.size() << " lines";
  // 450 + 1 lines from the first attempt and 501 + 1 from the second make 953, less the 10 trimmed
  // ones.
  ASSERT_EQ(lines.size(), 943u);
  EXPECT_EQ(lines[0], burst_line(11));
  EXPECT_EQ(lines[439], burst_line(450));
  EXPECT_EQ(lines[440], kConnectedLine);
  EXPECT_EQ(lines[441], burst_line(1));
  EXPECT_EQ(lines[941], burst_line(501));
}

}  // namespace
}  // namespace e2e
