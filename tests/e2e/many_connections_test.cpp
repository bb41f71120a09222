// Ten connections at once, each printing as fast as the pipe takes it: every
// log complete, the program idle once the output has stopped, and an Exit
// that ends the program and every OpenVPN.
#include "connection_helpers.h"

#include <tlhelp32.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

using namespace conn_text;

constexpr int kConnections = 10;
constexpr int kLines = 20000;
constexpr int kLineLength = 110;

std::string config_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "c%02d", i);
  return name;
}

// The CPU time of every thread of a process, in milliseconds. Wine gives
// another process's times through GetProcessTimes only for its ended
// threads, but each thread's own times through GetThreadTimes.
double threads_cpu_ms(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  double total = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    FILETIME created, exited, kernel, user;
    if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
      for (const FILETIME& t : {kernel, user})
        total += (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 10000.0;
    }
    CloseHandle(thread);
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return total;
}

// The lines of a log file; 0 when it cannot be read.
size_t count_lines(const std::string& path) {
  std::string text;
  if (!read_file(path, &text)) return 0;
  size_t n = 0;
  for (char ch : text) n += ch == '\n' ? 1 : 0;
  return n;
}

// What a log holds when every line came once and in order: the peer's
// numbered lines 1 to kLines, then the connected line, each ending in CR LF.
std::string numbered_log() {
  std::string text;
  text.reserve(static_cast<size_t>(kLines) * (kLineLength + 2) + 100);
  for (int n = 1; n <= kLines; ++n) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "burst %06d ", n);
    std::string line = prefix;
    line.resize(kLineLength, 'x');
    text += line + "\r\n";
  }
  return text + kConnectedLine + "\r\n";
}

// Where a log first differs from what it should hold; empty when it does not.
std::string first_difference(const std::string& path, const std::string& expected) {
  std::string text;
  if (!read_file(path, &text)) return "cannot read " + path;
  if (text == expected) return std::string();
  size_t at = 0;
  while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
  const size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
  return path + " differs from byte " + std::to_string(at) + " (" + std::to_string(text.size()) + " bytes, " +
         std::to_string(expected.size()) + " expected): \"" + text.substr(from, 40) + "\" where \"" +
         expected.substr(from, 40) + "\" was due";
}

class ManyConnectionsTest : public ConnectionWorld {};

// Hidden status windows are the default. Their log views used to lay out
// every batch of lines as it came, and fell so far behind that the
// program's threads went on at full speed long after the output had
// stopped, and an Exit then waited on each busy window in turn.
TEST_F(ManyConnectionsTest, TenFastConnectionsEndIdleAndExitEndsEveryOpenVpn) {
  std::string args;
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(world_.add_config(config_name(i) + ".ovpn"));
    args += " --connect " + config_name(i) + ".ovpn";
  }
  ASSERT_TRUE(world_.write_scenario("[connect]\ntimeout 600000\nburst " + std::to_string(kLines) + " " +
                                    std::to_string(kLineLength) + "\nprint " + kConnectedLine +
                                    "\nwait_event\nexit 0\n"));
  q_ = start(args);
  ASSERT_NE(q_, nullptr);
  main_ = q_->wait_main_window();
  ASSERT_NE(main_, nullptr);

  // Every line of every connection, and the connected line, in its log.
  const bool complete = wait_until(
      [&] {
        for (int i = 0; i < kConnections; ++i)
          if (count_lines(log_file(config_name(i))) < static_cast<size_t>(kLines + 1)) return false;
        return true;
      },
      240000);
  ASSERT_TRUE(complete) << describe_runs(world_.peer_runs());
  ASSERT_TRUE(q_->running());
  // Each line once and in its place: a lost line and a repeated one would
  // leave the count as it should be.
  const std::string expected = numbered_log();
  for (int i = 0; i < kConnections; ++i)
    EXPECT_EQ(first_difference(log_file(config_name(i)), expected), "") << config_name(i);

  // Nothing more comes: from here on ten silent connections cost about no
  // CPU. The bound, a hundredth of one core over 10 s, is far above what
  // idle threads use (nothing measurable) and below what the log views of
  // hidden windows still laying out old lines used to cost even on a fast
  // machine (200 to 300 ms here; at fifty connections, minutes of several
  // cores).
  // The program has worked through 200,000 lines: a reading of nothing is
  // a reading that failed, and would make any figure look idle.
  const double before = threads_cpu_ms(q_->pid());
  ASSERT_GT(before, 0) << "the program's CPU time cannot be read";
  Sleep(10000);
  const double after = threads_cpu_ms(q_->pid());
  ASSERT_GE(after, before) << "the program's CPU time cannot be read";
  const double used = after - before;
  std::printf("CPU time of the program in the 10 s after the output: %.0f ms\n", used);
  EXPECT_LT(used, 100) << "CPU time in 10 s with every connection silent";

  command(IDM_EXIT);
  std::optional<MessageBoxInfo> ask = wait_box(kExitCaption);
  ASSERT_TRUE(ask.has_value()) << describe_boxes();
  EXPECT_EQ(ask->text, kAskExitConnections);
  press(ask->hwnd, IDYES);
  EXPECT_TRUE(q_->wait_exit(kExitTimeoutMs).has_value()) << "the program did not end";

  // Every OpenVPN was told to exit and did.
  const bool all_ended = wait_until(
      [&] {
        std::vector<PeerRun> r = runs();
        if (r.size() != static_cast<size_t>(kConnections)) return false;
        for (const PeerRun& run : r)
          if (!run.exited) return false;
        return true;
      },
      kExitTimeoutMs);
  EXPECT_TRUE(all_ended) << describe_runs(runs());
  for (const PeerRun& run : runs()) EXPECT_TRUE(run.event_signalled) << run.config;
  EXPECT_TRUE(find_processes("", world_.install(), false).empty()) << "an OpenVPN is still running";
}

}  // namespace
}  // namespace e2e
