/*
 * Checks how the connection table and the service state turn into one tray state, a tooltip and
 * balloon texts, with no window or shell involved. The fixture's tests share the global g_options:
 * SetUp() resets it, add() appends entries, and the function under test then reads the table or
 * one entry. A test that needs a second table calls SetUp() again first. The time and cutting
 * tests pass their input directly and need no table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "app/options.h"
#include "message_recorder.h"
#include "tray/tray_state.h"

namespace {

class Tray : public ::testing::Test {
 protected:
  void SetUp() override { reset_options(g_options); }

  // The reference points into g_options, so a test can still set ip or connected_since before
  // building the tooltip. Callers add at most MAX_CONFIGS entries between two resets.
  Connection& add(const char* name, int state) {
    Connection& c = g_options.connections[g_options.num_configs++];
    copy_text(c.config_name, PATH_CAPACITY, name);
    c.state = state;
    return c;
  }
  std::string tooltip() {
    char tip[TOOLTIP_CAPACITY];
    // Filled with X so that a missing terminator shows up as stray characters instead of being
    // hidden by zeroed memory.
    std::memset(tip, 'X', sizeof tip);
    build_tooltip(g_options, tip);
    return tip;
  }
};

struct AggregateCase {
  const char* what;
  int service;
  std::vector<int> states;
  TrayState expected;
};

TEST_F(Tray, AggregateStateFirstMatchWins) {
  const AggregateCase cases[] = {
      {"nothing", SVC_STOPPED, {}, TRAY_DISCONNECTED},
      {"service running", SVC_RUNNING, {}, TRAY_CONNECTED},
      {"service starting", SVC_STARTING, {}, TRAY_CONNECTING},
      {"service unavailable", SVC_UNAVAILABLE, {}, TRAY_DISCONNECTED},
      {"connected beats connecting", SVC_STOPPED, {CONNECTING, CONNECTED}, TRAY_CONNECTED},
      {"running service beats connecting", SVC_RUNNING, {CONNECTING}, TRAY_CONNECTED},
      {"reconnecting", SVC_STOPPED, {DISCONNECTED, RECONNECTING}, TRAY_CONNECTING},
      {"going down counts as down", SVC_STOPPED, {DISCONNECTING, SUSPENDING, SUSPENDED}, TRAY_DISCONNECTED},
      {"starting service with idle entries", SVC_STARTING, {DISCONNECTED}, TRAY_CONNECTING},
  };
  for (const AggregateCase& c : cases) {
    // The framework runs SetUp() once per test, not per case; without this call the entries of
    // earlier cases would stay and decide later results.
    SetUp();
    g_options.service_running = c.service;
    for (int s : c.states) add("x", s);
    EXPECT_EQ(compute_tray_state(g_options), c.expected) << c.what;
  }
}

TEST_F(Tray, EntriesBeyondTheTableAreNotLookedAt) {
  add("a", DISCONNECTED);
  // Only num_configs is 1 here, so index 1 holds a state but lies outside the counted entries.
  g_options.connections[1].state = CONNECTED;  // left over from a bigger table
  EXPECT_EQ(compute_tray_state(g_options), TRAY_DISCONNECTED);
  EXPECT_EQ(tooltip(), "Quillmoor");
}

TEST_F(Tray, TooltipListsConnectedThenConnectingThenTimeAndAddress) {
  Connection& office = add("office", CONNECTED);
  office.connected_since = 1700000000;
  copy_text(office.ip, IP_CAPACITY, "10.8.0.6");
  add("home", CONNECTING);
  add("lab", RECONNECTING);
  add("old", DISCONNECTING);
  char when[50];
  // The expected time goes through the same formatter, so the test holds in every time zone.
  format_local_time(1700000000, when, sizeof when);
  EXPECT_EQ(tooltip(), std::string("Quillmoor\nConnected to: office\nConnecting to: home, lab\nConnected since: ") +
                           when + "\nAssigned IP: 10.8.0.6");
}

TEST_F(Tray, TimeAndAddressOnlyWithExactlyOneConnectedEntry) {
  add("a", CONNECTED);
  add("b", SUSPENDED);
  add("c", CONNECTED);
  EXPECT_EQ(tooltip(), "Quillmoor\nConnected to: a, c");

  SetUp();
  add("solo", CONNECTED);  // no address known
  std::string tip = tooltip();
  EXPECT_NE(tip.find("\nConnected since: "), std::string::npos);
  EXPECT_EQ(tip.find("Assigned IP"), std::string::npos);
}

TEST_F(Tray, TooltipIsCutAt127Characters) {
  const std::string long_name(100, 'n');
  for (int i = 0; i < 3; ++i) add(long_name.c_str(), CONNECTED);
  std::string tip = tooltip();
  EXPECT_EQ(tip.size(), 127u);
  // The fixed part is 9 + 1 + 14 = 24 characters, so the cut falls inside the second name: 24 +
  // 100 + 2 for the separator leaves one character.
  EXPECT_EQ(tip.substr(0, 24), "Quillmoor\nConnected to: ");
}

TEST_F(Tray, TheWorkBufferHolds499CharactersEvenWithFiftyLongNames) {
  const std::string long_name(259, 'n');
  // Odd indexes are connected and even ones connecting, so both lists grow far beyond the buffer.
  for (int i = 0; i < MAX_CONFIGS; ++i) add(long_name.c_str(), i % 2 ? CONNECTED : CONNECTING);
  EXPECT_EQ(tooltip().size(), 127u);  // and nothing overflowed on the way (sanitizers)
}

TEST(TrayTime, FormatsMonthDayHourMinute) {
  char when[50];
  std::tm local = {};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  // Lets mktime decide about daylight saving; a fixed 0 could shift the hour where it applies on
  // that date.
  local.tm_isdst = -1;
  format_local_time(static_cast<int32_t>(std::mktime(&local)), when, sizeof when);
  EXPECT_STREQ(when, "Mar 07, 09:05");
}

TEST_F(Tray, ConnectedBalloonTexts) {
  Connection& c = add("office", CONNECTED);
  char title[BALLOON_FORMAT_CAPACITY], text[BALLOON_FORMAT_CAPACITY];
  connected_balloon_texts(c, title, text);
  EXPECT_STREQ(title, "office is now connected.");
  // Without an address the text is one blank, since the shell shows no balloon for an empty text.
  EXPECT_STREQ(text, " ");
  copy_text(c.ip, IP_CAPACITY, "10.1.2.3");
  connected_balloon_texts(c, title, text);
  EXPECT_STREQ(text, "Assigned IP: 10.1.2.3");
}

TEST(TrayBalloon, TitleAndTextAreCutToTheRecordsFields) {
  const std::string title(199, 't'), text(199, 'x');
  char title_field[BALLOON_TITLE_CAPACITY], text_field[BALLOON_TEXT_CAPACITY];
  cut_balloon_texts(title.c_str(), text.c_str(), title_field, text_field);
  EXPECT_EQ(std::strlen(title_field), 63u);
  EXPECT_EQ(std::string(text_field), text);
  const std::string longer(300, 'y');
  cut_balloon_texts("t", longer.c_str(), title_field, text_field);
  EXPECT_EQ(std::strlen(text_field), 255u);
}

}  // namespace
