// A thousand random Connect, Disconnect and Reconnect commands over ten
// connections whose OpenVPNs come up after different delays, and some of
// which end on their own: afterwards, with everything disconnected, the
// program still runs, no OpenVPN is left, the tray and the menus say
// disconnected, and the program holds no more handles than it did once
// start-up was over.
//
// The commands come from a seeded generator; the seed is printed, and
// QM_FAULTS_SEED replays a run with another one.
#include "connection_helpers.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

using namespace conn_text;

constexpr int kConnections = 10;
constexpr int kCommands = 1000;
constexpr uint32_t kDefaultSeed = 20261222;

std::string config_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "r%02d", i);
  return name;
}

// What each connection's OpenVPN does: comes up after its own delay (some
// after much output) and waits to be told to exit; or comes up, goes
// through a restart and ends on its own later, connected or reconnecting;
// or gives up before it is up, on a wrong passphrase (which the program
// tries again) or for good.
std::string scenario() {
  std::string text;
  for (int i = 0; i < kConnections; ++i) {
    const std::string delay = std::to_string(40 + 110 * i);
    text += "[connect " + config_name(i) + ".ovpn]\ntimeout 60000\n";
    text += "print Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14 x86_64-w64-mingw32\nsleep " + delay + "\n";
    switch (i % 5) {
      case 3:  // up, a restart, up again, then ends while connected
        text += std::string("print ") + kConnectedLine + "\nsleep 700\nprint " + kRestartingLine +
                "\nsleep 200\nprint " + kConnectedLine + "\nsleep 600\nexit 1\n";
        break;
      case 4:
        if (i == 4) {  // never comes up
          text += "print Thu Jan  1 10:00:01 2026 TCP: connect to [AF_INET]192.0.2.1:1194 failed\nexit 1\n";
        } else {  // ends while reconnecting
          text += std::string("print ") + kConnectedLine + "\nsleep 500\nprint " + kRestartingLine +
                  "\nsleep 400\nexit 1\n";
        }
        break;
      case 2:  // a wrong passphrase: tried again, up to three times
        text += std::string("print ") + kBadDecryptLine + "\nexit 1\n";
        break;
      case 1:  // much output before it is up
        text += "burst 2000 100\n";
        [[fallthrough]];
      default:
        text += std::string("print ") + kDhcpLine + "\nprint " + kConnectedLine + "\nwait_event\nprint " +
                kExitingLine + "\nexit 0\n";
        break;
    }
  }
  return text;
}

// A small generator of our own, so that a seed gives the same commands
// with every compiler and C library.
struct Random {
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

uint32_t seed_from_environment() {
  const char* text = std::getenv("QM_FAULTS_SEED");
  if (text == nullptr || *text == '\0') return kDefaultSeed;
  uint32_t seed = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return seed != 0 ? seed : kDefaultSeed;
}

class FaultsRandomTest : public ConnectionWorld {
 protected:
  // Reads and answers every box the program shows now. The only ones that
  // may come are the reports of a connection that ended on its own.
  void answer_boxes() {
    for (const MessageBoxInfo& box : boxes()) {
      if (expected_.count(box.text) == 0) unexpected_.push_back(box.describe());
      ++answered_;
      answer(box, IDOK);
    }
  }

  // The tray's last word on the connections, from the probe's record.
  std::string last_tray_update() const {
    std::string last;
    if (probe_)
      for (const std::string& call : probe_->calls())
        if (call.compare(0, 5, "tray ") == 0) last = call;
    return last;
  }

  std::set<std::string> expected_;
  std::vector<std::string> unexpected_;
  int answered_ = 0;
};

TEST_F(FaultsRandomTest, AThousandRandomCommandsLeaveEverythingDisconnectedAndNothingHeld) {
  const uint32_t seed = seed_from_environment();
  std::printf("FaultsRandom seed %u (set QM_FAULTS_SEED to replay another)\n", static_cast<unsigned>(seed));
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));

  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(world_.add_config(config_name(i) + ".ovpn"));
    for (const char* format : {kTerminated, kConnectFailed, kReconnectFailed})
      expected_.insert(format_text(format, config_name(i)));
  }
  ASSERT_TRUE(world_.write_scenario(scenario()));
  ASSERT_NE(launch(), nullptr);
  const std::vector<std::string> order = table_order();
  ASSERT_EQ(order.size(), static_cast<size_t>(kConnections));

  // The baseline, once start-up is over: the version probe has ended and
  // the main thread waits for input.
  ASSERT_TRUE(wait_until([&] { return !world_.peer_runs().empty() && world_.peer_runs().front().exited; },
                         kConnTimeoutMs));
  ASSERT_TRUE(main_thread_idle());
  // Start-up's last handles may still be closing: two readings in a row
  // that agree are the count.
  DWORD handles_at_start = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const DWORD now = process_handle_count(q_->pid());
        const bool steady = now != 0 && now == handles_at_start;
        handles_at_start = now;
        return steady;
      },
      kConnTimeoutMs))
      << "the handle count did not settle after start-up: " << handles_at_start;

  // The commands, 0 to 60 ms apart: most come while the program is still
  // busy with the ones before (a launch holds the main thread for a quarter
  // of a second or more). After every fourth the test waits until the main
  // window answers, so the queue of commands stays short and a program that
  // stops answering is found at once.
  Random random{seed};
  std::map<std::string, int> sent;
  for (int n = 0; n < kCommands; ++n) {
    const int index = random.below(kConnections);
    const int what = random.below(10);
    if (what < 4) {
      command(IDM_CONNECT + index);
      ++sent["connect"];
    } else if (what < 7) {
      command(IDM_DISCONNECT + index);
      ++sent["disconnect"];
    } else {
      // Reconnect: the status window's button while it can be clicked,
      // else Disconnect and Connect from the tray one after the other.
      HWND window = status_window(order[static_cast<size_t>(index)]);
      HWND button = window != nullptr ? GetDlgItem(window, ID_RECONNECT) : nullptr;
      if (button != nullptr && IsWindowEnabled(button)) {
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(ID_RECONNECT, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        ++sent["reconnect (status window)"];
      } else {
        command(IDM_DISCONNECT + index);
        command(IDM_CONNECT + index);
        ++sent["reconnect (tray)"];
      }
    }
    Sleep(static_cast<DWORD>(random.below(60)));
    if (n % 4 == 3) {
      ASSERT_TRUE(main_thread_idle()) << "the main window stopped answering after command " << n;
    }
    answer_boxes();
    ASSERT_TRUE(q_->running()) << "the program ended after command " << n;
  }
  for (const auto& kv : sent) std::printf("  %-26s %d\n", kv.first.c_str(), kv.second);

  // Disconnect all, once, and answer what the connections that ended on
  // their own meanwhile report.
  ASSERT_TRUE(main_thread_idle());
  for (int i = 0; i < kConnections; ++i) command(IDM_DISCONNECT + i);
  auto settled = [&] {
    answer_boxes();
    std::vector<PeerRun> r = runs();
    for (const PeerRun& run : r)
      if (!run.exited) return false;
    return boxes().empty() && last_tray_update() == "tray msg=1 icon=disconnected tip=[Quillmoor]";
  };
  const bool all_ended = wait_until(settled, 60000);
  std::printf("  OpenVPN runs %zu, boxes answered %d\n", runs().size(), answered_);
  // The commands did start OpenVPN, for every configuration.
  std::map<std::string, int> runs_of;
  for (const PeerRun& run : runs()) ++runs_of[run.config];
  for (int i = 0; i < kConnections; ++i)
    EXPECT_GE(runs_of[config_name(i) + ".ovpn"], 1) << "no OpenVPN run of " << config_name(i);
  EXPECT_TRUE(unexpected_.empty()) << ::testing::PrintToString(unexpected_);
  ASSERT_TRUE(all_ended) << "still running or not disconnected; tray: " << last_tray_update()
                         << "\nboxes: " << describe_boxes() << "\n"
                         << describe_runs(runs());
  ASSERT_TRUE(q_->running()) << "the program ended";
  ASSERT_TRUE(main_thread_idle());
  // And it stays so: nothing starts again by itself.
  const size_t settled_runs = runs().size();
  Sleep(1500);
  EXPECT_EQ(runs().size(), settled_runs) << describe_runs(runs());

  // Every OpenVPN was told to exit or ended by itself; none ran out of time
  // waiting, and none is left.
  for (const PeerRun& run : runs()) EXPECT_EQ(run.timeout, "") << "run " << run.seq << " of " << run.config;
  EXPECT_TRUE(find_processes("", world_.install(), false).empty()) << "an OpenVPN is still running";

  // The menus: every entry unchecked, Connect the only command that works.
  // A right-click rescans only when the program itself finds every entry
  // idle, so a file added now shows that it did.
  ASSERT_TRUE(world_.add_config("zz-late.ovpn"));
  std::vector<ProbeMenuItem> items = probe_->open_menu();
  EXPECT_NE(render_menu(items).find("[zz-late]"), std::string::npos) << render_menu(items);
  std::vector<std::string> rescanned;
  for (const ProbeMenuItem& item : items)
    if (item.depth == 0 && item.kind == "popup") rescanned.push_back(item.text);
  for (size_t i = 0; i < rescanned.size(); ++i) {
    auto id = [&](int base) { return std::to_string(base + static_cast<int>(i)); };
    EXPECT_EQ(render_submenu(items, rescanned[i]), "Connect:" + id(300) + " | Disconnect:" + id(400) +
                                                       "(grayed) | Show Status:" + id(500) + "(grayed) | - | View Log:" +
                                                       id(600) + " | Edit Config:" + id(700) +
                                                       " | Change Password:" + id(800))
        << rescanned[i];
  }
  EXPECT_EQ(render_menu(items).find("(checked)"), std::string::npos) << render_menu(items);

  // The handles: back to where they were. The margin covers what the first
  // connections may make once for the rest of the program's life (none in
  // the runs so far): the wait objects that locks make when they first meet
  // contention, and what the system's own code keeps open after the first
  // status window and message box. A leak of one handle in thirty attempts
  // would already exceed it.
  const DWORD margin = 8;
  DWORD handles_at_end = 0;
  const bool back = wait_until(
      [&] {
        handles_at_end = process_handle_count(q_->pid());
        return handles_at_end <= handles_at_start + margin;
      },
      10000);
  std::printf("  handles: %lu after start-up, %lu at the end\n", static_cast<unsigned long>(handles_at_start),
              static_cast<unsigned long>(handles_at_end));
  EXPECT_TRUE(back) << "handles after start-up " << handles_at_start << ", at the end " << handles_at_end;
}

// A wrong passphrase marks the connection to be tried again. A Disconnect
// from the tray or the status window while that attempt still runs must end
// it for good, not start it once more when its OpenVPN has exited.
TEST_F(FaultsRandomTest, ADisconnectWhileAWrongPassphraseIsTriedEndsTheConnection) {
  struct Case {
    const char* what;
    bool from_status_window;
  };
  for (const Case& c : {Case{"tray", false}, Case{"status window", true}}) {
    SCOPED_TRACE(c.what);
    world_.destroy();
    std::string error;
    ASSERT_TRUE(world_.create(&error)) << error;
    ASSERT_TRUE(world_.add_config("office.ovpn"));
    ASSERT_TRUE(world_.write_scenario(std::string("[connect]\ntimeout 30000\nprint ") + kBadDecryptLine +
                                      "\nwait_event\nexit 1\n"));
    ASSERT_NE(launch(), nullptr);
    command(IDM_CONNECT);
    HWND window = wait_status_window("office");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_view_contains(window, "EVP_DecryptFinal:bad decrypt"));
    if (c.from_status_window) {
      press(window, ID_DISCONNECT);
    } else {
      command(IDM_DISCONNECT);
    }
    // The attempt ends and its window closes; nothing starts again.
    EXPECT_TRUE(wait_until([&] { return !IsWindow(window); }, kConnTimeoutMs));
    ASSERT_TRUE(wait_run_key(0, "exit"));
    Sleep(1500);
    EXPECT_EQ(runs().size(), 1u) << describe_runs(runs());
    EXPECT_TRUE(boxes().empty()) << describe_boxes();
    probe_.reset();
  }
}

}  // namespace
}  // namespace e2e
