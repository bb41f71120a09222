// OpenVPN's challenge (a login's one-time code) and its other questions
// answered end to end in dialog 190, and a question the program does not
// know made visible: the peer prints the prompt without a line end and
// records what arrives on its standard input.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "prompt_helpers.h"
#include "quillmoor_test.h"

namespace e2e {
namespace {

const char kConnected[] = "Current State: Connected";
const char kDynamicLine[] =
    "Thu Jan  1 10:00:00 2026 AUTH: Received control message: AUTH_FAILED,CRV1:R,E:c3RhdGU=:YWxpY2U=:"
    "Enter the code from your token";

std::string first_line(const std::string& config) {
  return "Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14 " + config + " starting";
}

bool run_ended(const PeerRun& r) { return r.exited || r.died || !r.timeout.empty(); }

// Dialog 190 of a process for a connection: "OpenVPN - Challenge (NAME)".
HWND find_challenge_dialog(DWORD pid, const std::string& config) {
  const std::string caption = "OpenVPN - Challenge (" + config + ")";
  for (HWND w : find_windows_of_class(pid, "#32770"))
    if (IsWindowVisible(w) && caption_of(w) == caption) return w;
  return nullptr;
}

// The program and its main window, and commands to it, as in the other
// prompt tests.
class ChallengeTest : public RecorderTest {
 protected:
  HWND wait_challenge(const std::string& config) {
    return wait_window([&] { return find_challenge_dialog(q_->pid(), config); });
  }
  std::optional<PeerRun> peer_run(const std::string& config) {
    std::vector<PeerRun> runs = world_.peer_runs();
    const PeerRun* r = run_for(runs, config + ".ovpn");
    return r ? std::optional<PeerRun>(*r) : std::nullopt;
  }
  bool wait_run_ended(const std::string& config) {
    return wait_until([&] {
      std::optional<PeerRun> r = peer_run(config);
      return r && run_ended(*r);
    }, kPromptTimeoutMs);
  }
  std::string log_file(const std::string& config) {
    std::string text;
    read_file(join(world_.log(), config + ".log"), &text);
    return text;
  }
};

// ---------------------------------------------------------------------------
// OK: the question shown, the answer echoed or masked, its bytes sent.

struct AnswerCase {
  const char* config;
  const char* config_text;  // the configuration file
  const char* before;       // an output line before the prompt, or null
  const char* prompt;
  const char* question;     // what static 191 shows
  bool echo;
  std::wstring typed;
  std::string bytes;
};

const std::vector<AnswerCase>& answer_cases() {
  static const std::vector<AnswerCase> cases = {
      {"static_echo", "remote 192.0.2.1\nauth-user-pass\nstatic-challenge \"Enter OTP\" 1\n", nullptr,
       "CHALLENGE: Enter OTP", "Enter OTP", true, L"123456", "123456"},
      {"static_masked", "remote 192.0.2.1\nauth-user-pass\nstatic-challenge 'Enter PIN' 0\n", nullptr,
       "CHALLENGE: Enter PIN", "Enter PIN", false, L"9876", "9876"},
      // The server's E flag wins over the configuration's masked challenge.
      {"dynamic_echo", "remote 192.0.2.1\nauth-user-pass\nstatic-challenge \"Enter PIN\" 0\n", kDynamicLine,
       "CHALLENGE: Enter the code from your token", "Enter the code from your token", true, L"Gr\u00fc\u00df",
       "Gr\xc3\xbc\xc3\x9f"},
      {"empty_answer", "remote 192.0.2.1\n", nullptr, "CHALLENGE: Enter OTP", "Enter OTP", false, L"", "\n"},
      {"proxy_password", "remote 192.0.2.1\n", nullptr, "Enter HTTP Proxy Password:", "Enter HTTP Proxy Password:",
       false, L"gate", "gate"},
  };
  return cases;
}

std::string answer_scenario() {
  std::string s;
  for (const AnswerCase& c : answer_cases()) {
    s += std::string("[connect ") + c.config + ".ovpn]\n";
    s += "print " + first_line(c.config) + "\n";
    if (c.before != nullptr) s += std::string("print ") + c.before + "\n";
    s += std::string("raw ") + c.prompt + "\ntimeout 30000\nread\n";
    s += std::string("print ") + kMarkerLine + "\nwait_event\ntimeout 700\nread\nexit 0\n";
  }
  return s;
}

TEST_F(ChallengeTest, TheQuestionIsShownAndTheAnswerSentAsTyped) {
  for (const AnswerCase& c : answer_cases())
    ASSERT_TRUE(world_.add_config(std::string(c.config) + ".ovpn", c.config_text));
  ASSERT_TRUE(world_.write_scenario(answer_scenario()));
  ASSERT_TRUE(run_program("--silent_connection 1"));

  for (const AnswerCase& c : answer_cases()) {
    SCOPED_TRACE(c.config);
    command(300, std::string(c.config) + ".ovpn");
    HWND dialog = wait_challenge(c.config);
    ASSERT_NE(dialog, nullptr) << "no dialog 190";
    EXPECT_EQ(control_text_of(GetDlgItem(dialog, 191)), c.question);
    HWND edit = GetDlgItem(dialog, 192);
    ASSERT_NE(edit, nullptr);
    const LRESULT mask = send_bounded_a(edit, EM_GETPASSWORDCHAR, 0, 0);
    EXPECT_EQ(mask == 0, c.echo) << "password character " << mask;
    EXPECT_TRUE(type_text(dialog, 192, c.typed));
    press(dialog, IDOK);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog); }, kPromptTimeoutMs));
    EXPECT_TRUE(wait_status_line(q_->pid(), c.config, kConnected)) << status_line(q_->pid(), c.config);
    std::optional<PeerRun> r = peer_run(c.config);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(shown(joined_reads(*r)), shown(c.bytes));
    EXPECT_TRUE(find_message_boxes(q_->pid(), text::kCaption).empty());
    command(400, std::string(c.config) + ".ovpn");
    EXPECT_TRUE(wait_run_ended(c.config));
    r = peer_run(c.config);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->timeout, "read") << "more than the answer: " << shown(joined_reads(*r));
    // Neither the question's answer nor the prompt is in the log.
    const std::string log = log_file(c.config);
    EXPECT_EQ(log.find(c.prompt), std::string::npos) << log;
    if (c.bytes != "\n") {
      EXPECT_EQ(log.find(c.bytes), std::string::npos) << log;
    }
  }
}

// ---------------------------------------------------------------------------
// Cancel and the close box end OpenVPN's wait at once (its input closed)
// and stop the connection; an OpenVPN that ends while the dialog is open
// takes the dialog with it.

enum class Way { CANCEL, CLOSE_BOX, OPENVPN_GONE };

TEST_F(ChallengeTest, CancelTheCloseBoxAndAnOpenvpnThatEndedCloseTheDialog) {
  struct Case {
    const char* config;
    Way way;
  };
  const Case cases[] = {{"cancel", Way::CANCEL}, {"close_box", Way::CLOSE_BOX}, {"gone", Way::OPENVPN_GONE}};
  std::string scenario;
  for (const Case& c : cases) {
    scenario += std::string("[connect ") + c.config + ".ovpn]\nprint " + first_line(c.config) + "\n";
    scenario += "raw CHALLENGE: Enter OTP\n";
    if (c.way == Way::OPENVPN_GONE) {
      scenario += "wait_signal qm_challenge_gone\nexit 1\n";
    } else {
      // The read ends when the input is closed; the exit event follows.
      scenario += "timeout 30000\nread\nwait_event\nexit 0\n";
    }
    ASSERT_TRUE(world_.add_config(std::string(c.config) + ".ovpn", "remote 192.0.2.1\n"));
  }
  ASSERT_TRUE(world_.write_scenario(scenario));
  ASSERT_TRUE(run_program("--silent_connection 1"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    command(300, std::string(c.config) + ".ovpn");
    HWND dialog = wait_challenge(c.config);
    ASSERT_NE(dialog, nullptr) << "no dialog 190";
    EXPECT_TRUE(type_text(dialog, 192, L"123456"));
    if (c.way == Way::CANCEL) press(dialog, IDCANCEL);
    if (c.way == Way::CLOSE_BOX) close_with_close_box(dialog);
    if (c.way == Way::OPENVPN_GONE) {
      HANDLE gone = CreateEventA(nullptr, TRUE, FALSE, "qm_challenge_gone");
      if (gone != nullptr) SetEvent(gone);
      EXPECT_TRUE(wait_run_ended(c.config));
      if (gone != nullptr) CloseHandle(gone);
    }
    EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog); }, kPromptTimeoutMs)) << "the dialog stayed open";
    EXPECT_TRUE(wait_run_ended(c.config));
    std::optional<PeerRun> r = peer_run(c.config);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->reads.empty()) << "an answer was sent: " << shown(joined_reads(*r));
    if (c.way == Way::OPENVPN_GONE) {
      // OpenVPN's end is the attempt's failure, reported as for any other.
      std::optional<MessageBoxInfo> box = q_->wait_message_box(text::kCaption, kPromptTimeoutMs);
      ASSERT_TRUE(box.has_value());
      EXPECT_EQ(box->text, "Connecting to " + std::string(c.config) + " has failed.");
      press(box->hwnd, IDOK);
    } else {
      EXPECT_TRUE(r->read_ended) << "the input was not closed";
      EXPECT_TRUE(r->event_signalled);
      EXPECT_EQ(r->exit_code, 0);
      EXPECT_TRUE(wait_until([&] { return find_status_window(q_->pid(), c.config) == nullptr; }, kPromptTimeoutMs));
      EXPECT_TRUE(find_message_boxes(q_->pid(), text::kCaption).empty());
    }
  }
}

// ---------------------------------------------------------------------------
// A question the program does not know: after about a second it is in the
// status window's view and the log, and the window comes forward; nothing
// is written to OpenVPN.

TEST_F(ChallengeTest, AnUnknownQuestionBecomesVisibleAndIsNotAnswered) {
  const char kQuestion[] = "Please say the magic word:";
  ASSERT_TRUE(world_.add_config("unknown.ovpn"));
  ASSERT_TRUE(world_.write_scenario(std::string("[connect unknown.ovpn]\nprint ") + first_line("unknown") +
                                    "\nraw " + kQuestion + "\nwait_event\ntimeout 700\nread\nexit 0\n"));
  ASSERT_TRUE(run_program("--silent_connection 1"));
  command(300, "unknown.ovpn");

  HWND status = nullptr;
  EXPECT_TRUE(wait_until([&] {
    status = find_status_window(q_->pid(), "unknown");
    return status != nullptr && IsWindowVisible(status) &&
           control_text_of(GetDlgItem(status, 162)).find(kQuestion) != std::string::npos;
  }, kPromptTimeoutMs)) << "the view: " << control_text_of(GetDlgItem(status, 162));
  EXPECT_NE(log_file("unknown").find(std::string(kQuestion) + "\r\n"), std::string::npos) << log_file("unknown");
  EXPECT_EQ(find_challenge_dialog(q_->pid(), "unknown"), nullptr);

  command(400, "unknown.ovpn");
  EXPECT_TRUE(wait_run_ended("unknown"));
  std::optional<PeerRun> r = peer_run("unknown");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->event_signalled);
  EXPECT_EQ(r->timeout, "read") << "something was answered: " << shown(joined_reads(*r));
}

}  // namespace
}  // namespace e2e
