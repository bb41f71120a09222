// quillmoor.exe against the real OpenVPN: Debian's openvpn runs as the
// client of each connection, on Linux, against real OpenVPN servers in a
// private network namespace (agent.py); the relay installed as openvpn.exe
// carries its command line, output, prompts' answers and exit event.
//
// Each test starts quillmoor.exe with one configuration, picks Connect the
// way the menu does and then watches the connection the way a person
// would: the status window's state text, the prompts, the message boxes.
// The agent's record of every openvpn run tells what reached OpenVPN.
#include "agent_link.h"
#include "desktop.h"
#include "quillmoor_test.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace real_openvpn {
namespace {

using e2e::Quillmoor;
using e2e::wait_until;

// Bounds of the waits, in milliseconds. A connection to a server on the
// loopback address takes well under a second; these leave room for a busy
// machine.
constexpr DWORD kDialogMs = 30000;
constexpr DWORD kConnectMs = 45000;
constexpr DWORD kCloseMs = 30000;
// The client restarts 3 s after the server went silent.
constexpr DWORD kRestartMs = 30000;

// Command ids of the main window and controls of the program's dialogs.
constexpr int kConnectCommand = 300;     // + index
constexpr int kDisconnectCommand = 400;  // + index
constexpr int kPassphraseEdit = 151;
constexpr int kStatusText = 161;
constexpr int kStatusLog = 162;
constexpr int kStatusDisconnect = 163;
constexpr int kAuthUserEdit = 181;
constexpr int kAuthPasswordEdit = 182;
constexpr int kChangePasswordCommand = 800;  // + index
constexpr int kOldPassphraseEdit = 174;
constexpr int kNewPassphraseEdit = 175;
constexpr int kConfirmPassphraseEdit = 176;

constexpr char kConnected[] = "Current State: Connected";         // 1222
constexpr char kReconnecting[] = "Current State: Reconnecting";   // 1227
constexpr char kCertificateExpired[] =                            // 1225
    "Unable to connect because your certificate has expired or the system time is incorrect.";
constexpr char kConnectingFailed[] = "Connecting to %s has failed.";  // 1231
constexpr char kPasswordChanged[] = "Your password has been changed.";  // 1511
const wchar_t kPassphraseCaption[] = L"OpenVPN";                      // dialog 150
const wchar_t kAuthCaption[] = L"OpenVPN\u2014User Authentication";   // dialog 180

std::string env_value(const char* name) {
  char buf[4096];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class RealOpenVpnTest : public e2e::QuillmoorTest {
 protected:
  void SetUp() override {
    // run.sh names what this machine lacks (network namespaces, OpenVPN).
    std::string skip = env_value("QM_REAL_OPENVPN_SKIP");
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::string relay = env_value("QM_RELAY_EXE");
    ASSERT_FALSE(relay.empty())
        << "QM_RELAY_EXE must name qm_openvpn_relay.exe; tests/real_openvpn/run.sh sets it";
    // The world installs the program that QM_PEER_EXE names as openvpn.exe.
    SetEnvironmentVariableA("QM_PEER_EXE", relay.c_str());
    int port = std::atoi(env_value("QM_RELAY_PORT").c_str());
    ASSERT_GT(port, 0) << "QM_RELAY_PORT must give the agent's port";
    records_ = env_value("QM_AGENT_RECORDS");
    ASSERT_FALSE(records_.empty()) << "QM_AGENT_RECORDS must name the agent's record folder";
    std::string error;
    ASSERT_TRUE(agent_.connect(port, &error)) << error;
    ASSERT_EQ(agent_.command("ping"), "ok");
    agent_ready_ = true;
    baseline_ = last_agent_seq(records_);
    e2e::QuillmoorTest::SetUp();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    // Ends quillmoor.exe and every relay still running.
    e2e::QuillmoorTest::TearDown();
    // No openvpn that this test started outlives it.
    if (agent_ready_) {
      EXPECT_EQ(agent_.command("idle 30"), "ok");
    }
    agent_.close();  // resumes a server left paused
  }

  // quillmoor.exe with the one configuration NAME.ovpn (so index 0) and
  // `attempts` passphrase attempts; the status window is shown while connecting
  // unless `silent`.
  // `text` is the configuration file's content; the client that runs plays
  // the profile whatever it says.
  Quillmoor* start_with(const std::string& name, bool silent = false, const std::string& text = "",
                        int attempts = 3) {
    world_.add_config(name + ".ovpn", text.empty() ? "# played by the agent's client profile " + name + "\n" : text);
    Quillmoor* q = start(std::string("--silent_connection ") + (silent ? "1" : "0") +
                         " --passphrase_attempts " + std::to_string(attempts));
    if (!q) return nullptr;
    Quillmoor::Outcome out = q->run_startup();
    if (!out.main_window || !out.boxes.empty()) {
      ADD_FAILURE() << "start-up: " << out.describe();
      return nullptr;
    }
    return q;
  }

  // Connect, as the connection's menu entry does.
  void connect(Quillmoor* q) {
    PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kConnectCommand, 0), 0);
  }

  HWND status_window(Quillmoor* q, const std::string& name) {
    std::vector<HWND> found =
        find_dialogs(q->pid(), L"OpenVPN Connection (" + widen(name) + L")", false);
    return found.empty() ? nullptr : found.front();
  }

  std::string status_text(Quillmoor* q, const std::string& name) {
    HWND w = status_window(q, name);
    return w ? control_text(w, kStatusText) : std::string("(no status window)");
  }

  std::vector<AgentSession> sessions(const std::string& name) {
    std::vector<AgentSession> mine;
    for (const AgentSession& s : read_agent_sessions(records_, baseline_))
      if (s.config == name) mine.push_back(s);
    return mine;
  }

  // The agent's records of `count` finished openvpn runs of the profile.
  std::vector<AgentSession> finished_sessions(const std::string& name, size_t count) {
    std::vector<AgentSession> found;
    wait_until(
        [&] {
          found = sessions(name);
          if (found.size() < count) return false;
          for (const AgentSession& s : found)
            if (!s.exit_code) return false;
          return true;
        },
        kCloseMs);
    return found;
  }

  // What there is to see, for a failure message.
  std::string scene(Quillmoor* q, const std::string& name) {
    std::string text = "\n  status text: \"" + status_text(q, name) + "\"";
    text += "\n  dialogs:" + describe_dialogs(q->pid());
    if (HWND w = status_window(q, name)) {
      std::string log = control_text(w, kStatusLog);
      if (log.size() > 3000) log = "..." + log.substr(log.size() - 3000);
      text += "\n  status window log:\n" + log;
    }
    text += "\n  agent:";
    for (const AgentSession& s : read_agent_sessions(records_, baseline_))
      text += "\n  " + s.describe();
    return text;
  }

  ::testing::AssertionResult reaches_state(Quillmoor* q, const std::string& name,
                                           const std::string& text, DWORD timeout_ms) {
    if (wait_until([&] { return status_text(q, name) == text; }, timeout_ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" within " << timeout_ms
                                         << " ms" << scene(q, name);
  }

  // The status window goes, and no message box of the program came up on
  // the way (one would hold the window open until answered).
  ::testing::AssertionResult closes_quietly(Quillmoor* q, const std::string& name) {
    bool boxed = false;
    bool closed = wait_until(
        [&] {
          boxed = !e2e::find_message_boxes(q->pid(), e2e::text::kCaption).empty();
          return boxed || status_window(q, name) == nullptr;
        },
        kCloseMs);
    if (closed && !boxed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (boxed ? "a message box came up" : "the status window stayed") << scene(q, name);
  }

  // The prompt dialog with this caption, once it is shown.
  HWND wait_dialog(Quillmoor* q, const wchar_t* caption) {
    HWND dialog = nullptr;
    wait_until(
        [&] {
          std::vector<HWND> found = find_dialogs(q->pid(), caption, true);
          dialog = found.empty() ? nullptr : found.front();
          return dialog != nullptr;
        },
        kDialogMs);
    return dialog;
  }

  // Presses OK on a message box and waits until it has gone.
  void dismiss(const e2e::MessageBoxInfo& box) {
    e2e::press(box.hwnd, IDOK);
    ASSERT_TRUE(dialog_gone(box.hwnd)) << "the box stayed: " << box.describe();
  }

  // Waits until an answered dialog has gone.
  bool dialog_gone(HWND dialog) {
    return wait_until([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, kDialogMs);
  }

  // Types into an edit control of a dialog, trying again while its thread
  // is still busy opening it.
  bool type_into(HWND dialog, int id, const std::wstring& text) {
    return wait_until([&] { return set_control_text(dialog, id, text); }, kDialogMs);
  }

  void answer_passphrase(Quillmoor* q, const std::string& name, HWND dialog,
                         const std::wstring& passphrase) {
    ASSERT_TRUE(type_into(dialog, kPassphraseEdit, passphrase))
        << "cannot type the passphrase" << scene(q, name);
    e2e::press(dialog, IDOK);
    ASSERT_TRUE(dialog_gone(dialog)) << "the dialog stayed" << scene(q, name);
  }

  void answer_credentials(Quillmoor* q, const std::string& name, HWND dialog,
                          const std::wstring& user, const std::wstring& password) {
    ASSERT_TRUE(type_into(dialog, kAuthUserEdit, user) &&
                type_into(dialog, kAuthPasswordEdit, password))
        << "cannot type the credentials" << scene(q, name);
    e2e::press(dialog, IDOK);
    ASSERT_TRUE(dialog_gone(dialog)) << "the dialog stayed" << scene(q, name);
  }

  // The profile ran once, got these chunks on its standard input and was
  // ended by its exit event.
  void expect_one_run_given(Quillmoor* q, const std::string& name, const std::vector<std::string>& inputs) {
    std::vector<AgentSession> runs = finished_sessions(name, 1);
    ASSERT_EQ(runs.size(), 1u) << scene(q, name);
    EXPECT_EQ(runs[0].inputs, inputs) << runs[0].describe();
    EXPECT_TRUE(runs[0].stop) << runs[0].describe();
    EXPECT_EQ(runs[0].exit_code, 0) << runs[0].describe();
  }

  AgentControl agent_;
  bool agent_ready_ = false;
  std::string records_;
  int baseline_ = 0;  // the agent's last record before this test
};

// ---------------------------------------------------------------------------
// Connect and disconnect: OpenVPN ends when its exit event is set.

enum class DisconnectBy { STATUS_WINDOW, MENU };

struct DisconnectCase {
  const char* name;
  DisconnectBy by;
};

void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectAndDisconnect : public RealOpenVpnTest,
                             public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(ConnectAndDisconnect, ThroughTheExitEvent) {
  Quillmoor* q = start_with("plain");
  ASSERT_NE(q, nullptr);
  connect(q);
  ASSERT_TRUE(reaches_state(q, "plain", kConnected, kConnectMs));

  if (GetParam().by == DisconnectBy::STATUS_WINDOW)
    e2e::press(status_window(q, "plain"), kStatusDisconnect);
  else
    PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kDisconnectCommand, 0), 0);
  ASSERT_TRUE(closes_quietly(q, "plain"));
  EXPECT_TRUE(q->running());

  std::vector<AgentSession> runs = finished_sessions("plain", 1);
  ASSERT_EQ(runs.size(), 1u) << scene(q, "plain");
  const AgentSession& run = runs[0];
  EXPECT_EQ(run.cmdline, "openvpn --service quillmoor_exit_event_0 0 --config \"plain.ovpn\" ");
  EXPECT_TRUE(e2e::equal_paths(run.cwd, world_.config())) << run.cwd;
  EXPECT_EQ(run.event, "quillmoor_exit_event_0");
  // Ended by the exit event: SIGTERM, and OpenVPN's clean exit.
  EXPECT_TRUE(run.stop) << run.describe();
  EXPECT_FALSE(run.killed || run.relay_gone || run.timed_out) << run.describe();
  EXPECT_EQ(run.exit_code, 0) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectAndDisconnect,
                         ::testing::Values(DisconnectCase{"StatusWindowButton",
                                                          DisconnectBy::STATUS_WINDOW},
                                           DisconnectCase{"MenuCommand", DisconnectBy::MENU}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Private-key passphrases: "Enter Private Key Password:" for every kind of
// encrypted key; a wrong answer makes OpenVPN 2.6 print its own failure
// lines and exit, and the program asks again.

struct KeyCase {
  const char* name;
  const char* profile;
  const char* passphrase;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// The prompt tests keep the status window hidden: under Wine (8.0), a
// prompt dialog that opens on the monitor thread while the status thread
// lays out and paints the visible log view now and then leaves Wine's text
// layout (usp10) locked or corrupted, and the dialog hangs or the program
// crashes (about one run in twenty here). Windows lays text out in several
// threads at once without harm.
constexpr bool kPromptsSilently = true;

class PrivateKeyPassphrase : public RealOpenVpnTest,
                             public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PrivateKeyPassphrase, WrongOneAskedAgainThenAccepted) {
  const std::string profile = GetParam().profile;
  Quillmoor* q = start_with(profile, kPromptsSilently);
  ASSERT_NE(q, nullptr);
  connect(q);

  HWND first = wait_dialog(q, kPassphraseCaption);
  ASSERT_NE(first, nullptr) << "no passphrase dialog" << scene(q, profile);
  ASSERT_NO_FATAL_FAILURE(answer_passphrase(q, profile, first, L"not the passphrase"));
  HWND second = wait_dialog(q, kPassphraseCaption);
  ASSERT_NE(second, nullptr) << "not asked again" << scene(q, profile);
  ASSERT_NO_FATAL_FAILURE(answer_passphrase(q, profile, second, widen(GetParam().passphrase)));
  ASSERT_TRUE(reaches_state(q, profile, kConnected, kConnectMs));

  e2e::press(status_window(q, profile), kStatusDisconnect);
  ASSERT_TRUE(closes_quietly(q, profile));

  std::vector<AgentSession> runs = finished_sessions(profile, 2);
  ASSERT_EQ(runs.size(), 2u) << scene(q, profile);
  // Each answer reached OpenVPN as one read, as typed, with no line end.
  EXPECT_EQ(runs[0].inputs, std::vector<std::string>{"not the passphrase"}) << runs[0].describe();
  EXPECT_NE(runs[0].exit_code, 0) << runs[0].describe();
  EXPECT_FALSE(runs[0].stop) << runs[0].describe();
  EXPECT_EQ(runs[1].inputs, std::vector<std::string>{GetParam().passphrase}) << runs[1].describe();
  EXPECT_TRUE(runs[1].stop) << runs[1].describe();
  EXPECT_EQ(runs[1].exit_code, 0) << runs[1].describe();
}

// One wrong answer prints two or three failure lines (PKCS #12: two "mac
// verify failure" lines and "private key password verification failed"):
// still one attempt of three.
TEST_P(PrivateKeyPassphrase, ThreeWrongOnesEndTheConnection) {
  const std::string profile = GetParam().profile;
  Quillmoor* q = start_with(profile, kPromptsSilently);
  ASSERT_NE(q, nullptr);
  connect(q);

  for (int attempt = 1; attempt <= 3; ++attempt) {
    HWND dialog = wait_dialog(q, kPassphraseCaption);
    ASSERT_NE(dialog, nullptr) << "attempt " << attempt << ": no passphrase dialog"
                               << scene(q, profile);
    ASSERT_NO_FATAL_FAILURE(answer_passphrase(q, profile, dialog, L"wrong " + std::to_wstring(attempt)));
  }
  std::optional<e2e::MessageBoxInfo> box = q->wait_message_box(e2e::text::kCaption, kDialogMs);
  ASSERT_TRUE(box.has_value()) << "no failure report" << scene(q, profile);
  EXPECT_EQ(box->text, e2e::format_message(kConnectingFailed, profile.c_str()));
  EXPECT_TRUE(find_dialogs(q->pid(), kPassphraseCaption, true).empty())
      << "asked a fourth time" << scene(q, profile);
  ASSERT_NO_FATAL_FAILURE(dismiss(*box));
  ASSERT_TRUE(closes_quietly(q, profile));

  std::vector<AgentSession> runs = finished_sessions(profile, 3);
  ASSERT_EQ(runs.size(), 3u) << scene(q, profile);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].inputs, std::vector<std::string>{"wrong " + std::to_string(i + 1)})
        << runs[i].describe();
    EXPECT_NE(runs[i].exit_code, 0) << runs[i].describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateKeyPassphrase,
    ::testing::Values(KeyCase{"TraditionalPem", "pem", kPemPassphrase},
                      KeyCase{"Pkcs8", "pkcs8", kPkcs8Passphrase},
                      KeyCase{"Pkcs12", "pkcs12", kPkcs12Passphrase}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Change Password (dialog 170) on the key file that the client uses, then a
// connection: the old passphrase is refused and asked again, the new one
// connects.

struct ChangeCase {
  const char* name;
  const char* profile;
  const char* original;  // the agent's key file it starts as
  const char* key_file;  // the file the profile uses
  const char* option;    // the configuration's option that names it
  const char* old_passphrase;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedPassphrase : public RealOpenVpnTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedPassphrase, NewOneConnectsOldOneIsRefused) {
  const ChangeCase& c = GetParam();
  const std::string pki = env_value("QM_AGENT_PKI");
  ASSERT_FALSE(pki.empty()) << "QM_AGENT_PKI must name the agent's key folder";
  const std::string key = e2e::join(pki, c.key_file);
  ASSERT_TRUE(CopyFileA(e2e::join(pki, c.original).c_str(), key.c_str(), FALSE)) << key;
  const std::string new_passphrase = "changed-Quill-9";

  Quillmoor* q = start_with(c.profile, kPromptsSilently, std::string(c.option) + " \"" + key + "\"\n");
  ASSERT_NE(q, nullptr);
  PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kChangePasswordCommand, 0), 0);
  HWND change = wait_dialog(q, (L"Change Password (" + widen(c.profile) + L")").c_str());
  ASSERT_NE(change, nullptr) << "no Change Password dialog" << scene(q, c.profile);
  ASSERT_TRUE(type_into(change, kOldPassphraseEdit, widen(c.old_passphrase)) &&
              type_into(change, kNewPassphraseEdit, widen(new_passphrase)) &&
              type_into(change, kConfirmPassphraseEdit, widen(new_passphrase)));
  e2e::press(change, IDOK);
  std::optional<e2e::MessageBoxInfo> box = q->wait_message_box(e2e::text::kCaption, kDialogMs);
  ASSERT_TRUE(box.has_value()) << "no message box" << scene(q, c.profile);
  EXPECT_EQ(box->text, kPasswordChanged);
  ASSERT_NO_FATAL_FAILURE(dismiss(*box));
  ASSERT_TRUE(dialog_gone(change));

  connect(q);
  HWND first = wait_dialog(q, kPassphraseCaption);
  ASSERT_NE(first, nullptr) << "no passphrase dialog" << scene(q, c.profile);
  ASSERT_NO_FATAL_FAILURE(answer_passphrase(q, c.profile, first, widen(c.old_passphrase)));
  HWND second = wait_dialog(q, kPassphraseCaption);
  ASSERT_NE(second, nullptr) << "the old passphrase was not refused" << scene(q, c.profile);
  ASSERT_NO_FATAL_FAILURE(answer_passphrase(q, c.profile, second, widen(new_passphrase)));
  ASSERT_TRUE(reaches_state(q, c.profile, kConnected, kConnectMs));

  PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kDisconnectCommand, 0), 0);
  ASSERT_TRUE(closes_quietly(q, c.profile));
  std::vector<AgentSession> runs = finished_sessions(c.profile, 2);
  ASSERT_EQ(runs.size(), 2u) << scene(q, c.profile);
  EXPECT_EQ(runs[0].inputs, std::vector<std::string>{c.old_passphrase}) << runs[0].describe();
  EXPECT_NE(runs[0].exit_code, 0) << runs[0].describe();
  EXPECT_EQ(runs[1].inputs, std::vector<std::string>{new_passphrase}) << runs[1].describe();
  EXPECT_TRUE(runs[1].stop) << runs[1].describe();
  EXPECT_EQ(runs[1].exit_code, 0) << runs[1].describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedPassphrase,
    ::testing::Values(ChangeCase{"Pem", "pemchange", "client-pem.key", "client-pem-change.key", "key", kPemPassphrase},
                      ChangeCase{"Pkcs12", "pkcs12change", "client.p12", "client-change.p12", "pkcs12",
                                 kPkcs12Passphrase}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// User name and password, checked by the server's --auth-user-pass-verify
// script. A rejection ("AUTH: Received control message: AUTH_FAILED", then
// OpenVPN exits with code 0) is asked again.

TEST_F(RealOpenVpnTest, CredentialsRejectedAskedAgainThenAccepted) {
  Quillmoor* q = start_with("auth", kPromptsSilently);
  ASSERT_NE(q, nullptr);
  connect(q);

  HWND first = wait_dialog(q, kAuthCaption);
  ASSERT_NE(first, nullptr) << "no authentication dialog" << scene(q, "auth");
  ASSERT_NO_FATAL_FAILURE(answer_credentials(q, "auth", first, widen(kAuthUser), L"not the password"));
  HWND second = wait_dialog(q, kAuthCaption);
  ASSERT_NE(second, nullptr) << "not asked again" << scene(q, "auth");
  ASSERT_NO_FATAL_FAILURE(answer_credentials(q, "auth", second, widen(kAuthUser), widen(kAuthPassword)));
  ASSERT_TRUE(reaches_state(q, "auth", kConnected, kConnectMs));

  PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kDisconnectCommand, 0), 0);
  ASSERT_TRUE(closes_quietly(q, "auth"));

  std::vector<AgentSession> runs = finished_sessions("auth", 2);
  ASSERT_EQ(runs.size(), 2u) << scene(q, "auth");
  // The user name and the password, each in a write of its own.
  EXPECT_EQ(runs[0].inputs, (std::vector<std::string>{kAuthUser, "not the password"}))
      << runs[0].describe();
  EXPECT_FALSE(runs[0].stop) << runs[0].describe();
  EXPECT_EQ(runs[1].inputs, (std::vector<std::string>{kAuthUser, kAuthPassword}))
      << runs[1].describe();
  EXPECT_TRUE(runs[1].stop) << runs[1].describe();
  EXPECT_EQ(runs[1].exit_code, 0) << runs[1].describe();
}

// ---------------------------------------------------------------------------
// Two-factor logins. The server "challenge" takes the static challenge's
// answer (the configuration's static-challenge "Enter OTP" 1, OpenVPN asks
// "CHALLENGE: Enter OTP" after the password and sends
// "SCRV1:<base64 password>:<base64 code>"); "crv1" answers the right
// password with a dynamic challenge and takes "CRV1::<state id>::<code>".
// A wrong code is rejected as any wrong password is ("AUTH_FAILED"), and
// the right one connects; the server's verify script logs every login it
// was given.

const wchar_t kWrongCode[] = L"000000";
constexpr char kChallengeNotAsked[] =  // 2102
    "The server of dynamicfile asked for a code (a challenge), but OpenVPN ended without asking for it. Add the "
    "line\n\nauth-retry interact\n\nto the configuration so that OpenVPN asks for the code.";

class TwoFactorTest : public RealOpenVpnTest {
 protected:
  // Dialog 190 of the connection: its question, shown as typed or masked;
  // the code typed and OK pressed.
  void answer_challenge(Quillmoor* q, const std::string& name, const std::string& question, bool echo,
                        const std::wstring& code) {
    HWND dialog = wait_dialog(q, (L"OpenVPN - Challenge (" + widen(name) + L")").c_str());
    ASSERT_NE(dialog, nullptr) << "no challenge dialog" << scene(q, name);
    EXPECT_EQ(control_text(dialog, kChallengeQuestion), question);
    DWORD_PTR mask = 1;
    SendMessageTimeoutW(GetDlgItem(dialog, kChallengeAnswer), EM_GETPASSWORDCHAR, 0, 0, SMTO_ABORTIFHUNG, 2000,
                        &mask);
    EXPECT_EQ(mask == 0, echo) << "password character " << mask;
    ASSERT_TRUE(type_into(dialog, kChallengeAnswer, code)) << "cannot type the code" << scene(q, name);
    e2e::press(dialog, IDOK);
    ASSERT_TRUE(dialog_gone(dialog)) << "the dialog stayed" << scene(q, name);
  }

  void answer_login(Quillmoor* q, const std::string& name) {
    HWND dialog = wait_dialog(q, kAuthCaption);
    ASSERT_NE(dialog, nullptr) << "no authentication dialog" << scene(q, name);
    ASSERT_NO_FATAL_FAILURE(answer_credentials(q, name, dialog, widen(kAuthUser), widen(kAuthPassword)));
  }

  void disconnect_quietly(Quillmoor* q, const std::string& name) {
    PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kDisconnectCommand, 0), 0);
    ASSERT_TRUE(closes_quietly(q, name));
  }

  void SetUp() override {
    RealOpenVpnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The servers run for the whole suite: each test reads its own logins.
    for (const char* server : {"challenge", "crv1"}) logins_before_[server] = all_logins(server).size();
  }

  // The logins the server's verify script was given since the test began,
  // "user password" each.
  std::vector<std::string> verified(const std::string& server) {
    std::vector<std::string> lines = all_logins(server);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(lines.size(), logins_before_[server])));
    return lines;
  }

  std::vector<std::string> all_logins(const std::string& server) {
    std::string text = agent_.command("verify_log " + server);
    std::vector<std::string> lines;
    if (text.compare(0, 3, "ok\n") != 0) {
      ADD_FAILURE() << text;
      return lines;
    }
    for (size_t at = 3; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  static constexpr int kChallengeQuestion = 191;
  static constexpr int kChallengeAnswer = 192;
  std::map<std::string, size_t> logins_before_;
};

TEST_F(TwoFactorTest, TheStaticChallengeIsAskedAfterThePasswordAndTheRightCodeConnects) {
  Quillmoor* q = start_with("static", kPromptsSilently,
                            "auth-user-pass\nstatic-challenge \"Enter OTP\" 1\n");
  ASSERT_NE(q, nullptr);
  connect(q);
  ASSERT_NO_FATAL_FAILURE(answer_login(q, "static"));
  ASSERT_NO_FATAL_FAILURE(answer_challenge(q, "static", "Enter OTP", true, kWrongCode));
  // Rejected: OpenVPN ends, and the connection is tried again.
  ASSERT_NO_FATAL_FAILURE(answer_login(q, "static"));
  ASSERT_NO_FATAL_FAILURE(answer_challenge(q, "static", "Enter OTP", true, widen(kStaticCode)));
  ASSERT_TRUE(reaches_state(q, "static", kConnected, kConnectMs));
  ASSERT_NO_FATAL_FAILURE(disconnect_quietly(q, "static"));

  std::vector<AgentSession> runs = finished_sessions("static", 2);
  ASSERT_EQ(runs.size(), 2u) << scene(q, "static");
  EXPECT_EQ(runs[0].inputs, (std::vector<std::string>{kAuthUser, kAuthPassword, "000000"})) << runs[0].describe();
  EXPECT_EQ(runs[1].inputs, (std::vector<std::string>{kAuthUser, kAuthPassword, kStaticCode})) << runs[1].describe();
  EXPECT_EQ(verified("challenge"), (std::vector<std::string>{"alice SCRV1:dHVsaXAtNw==:MDAwMDAw",
                                                             "alice SCRV1:dHVsaXAtNw==:MjcxODI4"}));
}

TEST_F(TwoFactorTest, TheDynamicChallengeIsAskedByOpenvpnWithAuthRetryInteract) {
  Quillmoor* q = start_with("dynamic", kPromptsSilently, "auth-user-pass\nauth-retry interact\n");
  ASSERT_NE(q, nullptr);
  connect(q);
  ASSERT_NO_FATAL_FAILURE(answer_login(q, "dynamic"));
  // The server's E flag: the code shows as typed.
  ASSERT_NO_FATAL_FAILURE(answer_challenge(q, "dynamic", kDynamicQuestion, true, kWrongCode));
  // Rejected: the same OpenVPN asks for the login again.
  ASSERT_NO_FATAL_FAILURE(answer_login(q, "dynamic"));
  ASSERT_NO_FATAL_FAILURE(answer_challenge(q, "dynamic", kDynamicQuestion, true, widen(kDynamicCode)));
  ASSERT_TRUE(reaches_state(q, "dynamic", kConnected, kConnectMs));
  ASSERT_NO_FATAL_FAILURE(disconnect_quietly(q, "dynamic"));

  std::vector<AgentSession> runs = finished_sessions("dynamic", 1);
  ASSERT_EQ(runs.size(), 1u) << scene(q, "dynamic");
  EXPECT_EQ(runs[0].inputs, (std::vector<std::string>{kAuthUser, kAuthPassword, "000000", kAuthUser, kAuthPassword,
                                                      kDynamicCode}))
      << runs[0].describe();
  const std::string crv1 = std::string("alice CRV1::") + kChallengeState + "::";
  EXPECT_EQ(verified("crv1"), (std::vector<std::string>{"alice tulip-7", crv1 + "000000", "alice tulip-7",
                                                        crv1 + kDynamicCode}));
}

// Cancel on the challenge: OpenVPN, waiting in its read, does not look at
// its exit event until the read returns. Its input closed ends the read,
// so it ends at once without being killed, and the window closes quietly.
TEST_F(TwoFactorTest, CancelOnTheChallengeEndsOpenvpnWithoutForce) {
  Quillmoor* q = start_with("static", kPromptsSilently, "auth-user-pass\nstatic-challenge \"Enter OTP\" 1\n");
  ASSERT_NE(q, nullptr);
  connect(q);
  ASSERT_NO_FATAL_FAILURE(answer_login(q, "static"));
  HWND dialog = wait_dialog(q, L"OpenVPN - Challenge (static)");
  ASSERT_NE(dialog, nullptr) << "no challenge dialog" << scene(q, "static");
  e2e::press(dialog, IDCANCEL);
  ASSERT_TRUE(dialog_gone(dialog));
  ASSERT_TRUE(closes_quietly(q, "static"));

  std::vector<AgentSession> runs = finished_sessions("static", 1);
  ASSERT_EQ(runs.size(), 1u) << scene(q, "static");
  EXPECT_EQ(runs[0].inputs, (std::vector<std::string>{kAuthUser, kAuthPassword})) << runs[0].describe();
  EXPECT_TRUE(runs[0].stdin_end) << runs[0].describe();
  EXPECT_FALSE(runs[0].killed) << runs[0].describe();
  EXPECT_TRUE(verified("challenge").empty()) << "the server was asked";
}

// Without "auth-retry interact" OpenVPN 2.6 ends after the server's
// challenge ("AUTH_FAILED,CRV1:..."; SIGTERM, auth-failure). The next
// attempt asks the code and answers its login prompts with the
// challenge's user name and "CRV1::<state id>::<code>", as OpenVPN itself
// would have; a wrong code is rejected and the login is asked again.
TEST_F(TwoFactorTest, TheDynamicChallengeWithoutAuthRetryIsAnsweredByTheNextAttempt) {
  // Each of the four runs ends in a rejection but the last.
  Quillmoor* q = start_with("dynamicnoretry", kPromptsSilently, "auth-user-pass\n", 4);
  ASSERT_NE(q, nullptr);
  connect(q);
  ASSERT_NO_FATAL_FAILURE(answer_login(q, "dynamicnoretry"));
  ASSERT_NO_FATAL_FAILURE(answer_challenge(q, "dynamicnoretry", kDynamicQuestion, true, kWrongCode));
  ASSERT_NO_FATAL_FAILURE(answer_login(q, "dynamicnoretry"));
  ASSERT_NO_FATAL_FAILURE(answer_challenge(q, "dynamicnoretry", kDynamicQuestion, true, widen(kDynamicCode)));
  ASSERT_TRUE(reaches_state(q, "dynamicnoretry", kConnected, kConnectMs));
  ASSERT_NO_FATAL_FAILURE(disconnect_quietly(q, "dynamicnoretry"));

  std::vector<AgentSession> runs = finished_sessions("dynamicnoretry", 4);
  ASSERT_EQ(runs.size(), 4u) << scene(q, "dynamicnoretry");
  const std::string crv1 = std::string("CRV1::") + kChallengeState + "::";
  const std::vector<std::string> inputs[] = {
      {kAuthUser, kAuthPassword}, {kAuthUser, crv1 + "000000"}, {kAuthUser, kAuthPassword},
      {kAuthUser, crv1 + kDynamicCode}};
  for (size_t n = 0; n < 4; ++n) EXPECT_EQ(runs[n].inputs, inputs[n]) << runs[n].describe();
  EXPECT_EQ(verified("crv1"), (std::vector<std::string>{"alice tulip-7", "alice " + crv1 + "000000",
                                                        "alice tulip-7", "alice " + crv1 + kDynamicCode}));
}

// The same without "auth-retry interact", the credentials read from a file:
// no OpenVPN can ask for the code, so the user is told what to add to the
// configuration, and the attempt ends without a retry.
TEST_F(TwoFactorTest, ADynamicChallengeThatCannotBeAskedIsExplained) {
  Quillmoor* q = start_with("dynamicfile", kPromptsSilently, "auth-user-pass login-alice.txt\n");
  ASSERT_NE(q, nullptr);
  connect(q);
  std::optional<e2e::MessageBoxInfo> box = q->wait_message_box(e2e::text::kCaption, kConnectMs);
  ASSERT_TRUE(box.has_value()) << "no message box" << scene(q, "dynamicfile");
  EXPECT_EQ(box->text, kChallengeNotAsked);
  ASSERT_NO_FATAL_FAILURE(dismiss(*box));
  box = q->wait_message_box(e2e::text::kCaption, kConnectMs);
  ASSERT_TRUE(box.has_value()) << "no second message box" << scene(q, "dynamicfile");
  EXPECT_EQ(box->text, "Connecting to dynamicfile has failed.");
  ASSERT_NO_FATAL_FAILURE(dismiss(*box));
  ASSERT_TRUE(closes_quietly(q, "dynamicfile"));
  EXPECT_TRUE(find_dialogs(q->pid(), kAuthCaption, true).empty());

  std::vector<AgentSession> runs = finished_sessions("dynamicfile", 1);
  ASSERT_EQ(runs.size(), 1u) << "tried again" << scene(q, "dynamicfile");
  EXPECT_TRUE(runs[0].inputs.empty()) << runs[0].describe();
  EXPECT_EQ(verified("crv1"), std::vector<std::string>{"alice tulip-7"});
}

// ---------------------------------------------------------------------------
// Non-ASCII answers: OpenVPN 2.4 and newer read a piped answer as UTF-8
// bytes (the version probe sees 2.6 here). A key encrypted by the openssl
// command under a UTF-8 passphrase opens with that passphrase typed into
// dialog 150, and a user name and password with non-ASCII letters pass the
// server's verify script, which compares them with their UTF-8 bytes.

TEST_F(RealOpenVpnTest, AKeyUnderANonAsciiPassphraseOpensWithThePassphraseTyped) {
  Quillmoor* q = start_with("pemutf8", kPromptsSilently);
  ASSERT_NE(q, nullptr);
  connect(q);

  HWND dialog = wait_dialog(q, kPassphraseCaption);
  ASSERT_NE(dialog, nullptr) << "no passphrase dialog" << scene(q, "pemutf8");
  ASSERT_NO_FATAL_FAILURE(answer_passphrase(q, "pemutf8", dialog, kUtf8PassphraseTyped));
  ASSERT_TRUE(reaches_state(q, "pemutf8", kConnected, kConnectMs));

  e2e::press(status_window(q, "pemutf8"), kStatusDisconnect);
  ASSERT_TRUE(closes_quietly(q, "pemutf8"));
  expect_one_run_given(q, "pemutf8", {kUtf8Passphrase});
}

TEST_F(RealOpenVpnTest, NonAsciiCredentialsReachTheServersVerifyScriptAsUtf8) {
  Quillmoor* q = start_with("authutf8", kPromptsSilently);
  ASSERT_NE(q, nullptr);
  connect(q);

  HWND dialog = wait_dialog(q, kAuthCaption);
  ASSERT_NE(dialog, nullptr) << "no authentication dialog" << scene(q, "authutf8");
  ASSERT_NO_FATAL_FAILURE(
      answer_credentials(q, "authutf8", dialog, kUtf8AuthUserTyped, kUtf8AuthPasswordTyped));
  ASSERT_TRUE(reaches_state(q, "authutf8", kConnected, kConnectMs));

  PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kDisconnectCommand, 0), 0);
  ASSERT_TRUE(closes_quietly(q, "authutf8"));
  expect_one_run_given(q, "authutf8", {kUtf8AuthUser, kUtf8AuthPassword});
}

// ---------------------------------------------------------------------------
// The server stops answering (its process is paused): the client's
// ping-restart restarts it ("SIGUSR1[soft,ping-restart] received, process
// restarting"), and once the server answers again the connection comes
// back.

TEST_F(RealOpenVpnTest, SilentServerRestartsTheClientAndItReconnects) {
  Quillmoor* q = start_with("restart");
  ASSERT_NE(q, nullptr);
  connect(q);
  ASSERT_TRUE(reaches_state(q, "restart", kConnected, kConnectMs));

  ASSERT_EQ(agent_.command("pause restart"), "ok");
  ASSERT_TRUE(reaches_state(q, "restart", kReconnecting, kRestartMs));
  ASSERT_EQ(agent_.command("resume restart"), "ok");
  ASSERT_TRUE(reaches_state(q, "restart", kConnected, kConnectMs));

  PostMessageA(q->main_window(), WM_COMMAND, MAKEWPARAM(kDisconnectCommand, 0), 0);
  ASSERT_TRUE(closes_quietly(q, "restart"));
  // One OpenVPN process throughout: the restart is OpenVPN's own.
  std::vector<AgentSession> runs = finished_sessions("restart", 1);
  ASSERT_EQ(runs.size(), 1u) << scene(q, "restart");
  EXPECT_TRUE(runs[0].stop) << runs[0].describe();
  EXPECT_EQ(runs[0].exit_code, 0) << runs[0].describe();
}

// ---------------------------------------------------------------------------
// The server's certificate expired: OpenVPN prints "VERIFY ERROR: depth=0,
// error=certificate has expired: CN=..." and would go on retrying; the
// program stops it and says why.

TEST_F(RealOpenVpnTest, ExpiredServerCertificateStopsTheConnection) {
  Quillmoor* q = start_with("expired");
  ASSERT_NE(q, nullptr);
  connect(q);

  std::optional<e2e::MessageBoxInfo> box = q->wait_message_box(e2e::text::kCaption, kConnectMs);
  ASSERT_TRUE(box.has_value()) << "no message box" << scene(q, "expired");
  EXPECT_EQ(box->text, kCertificateExpired);
  EXPECT_EQ(box->buttons, std::vector<int>{IDOK});
  // The stop came before the box: OpenVPN ends while the box is still up.
  std::vector<AgentSession> runs = finished_sessions("expired", 1);
  ASSERT_EQ(runs.size(), 1u) << scene(q, "expired");
  EXPECT_TRUE(runs[0].stop) << runs[0].describe();
  ASSERT_NO_FATAL_FAILURE(dismiss(*box));
  ASSERT_TRUE(closes_quietly(q, "expired"));
  EXPECT_EQ(runs[0].exit_code, 0) << runs[0].describe();
}

// ---------------------------------------------------------------------------
// Proxies: OpenVPN over TCP reaches its server through a real HTTP proxy
// (tinyproxy, open or with Basic authentication, the credentials typed into
// dialog 250) or a real SOCKS 5 proxy (Dante), both on the loopback address
// of the agent's namespace, as the proxy settings tell it.

const wchar_t kProxyAuthCaption[] = L"OpenVPN\u2014Proxy Authentication";  // dialog 250
constexpr int kProxyUserEdit = 251;
constexpr int kProxyPasswordEdit = 252;
constexpr char kProxyServerPort[] = "11945";  // the agent's OpenVPN server over TCP

struct ProxyCase {
  const char* name;
  const char* type;         // proxy_type: "0" HTTP, "1" SOCKS
  const char* port;         // of the proxy on 127.0.0.1
  const char* agent_proxy;  // the agent's name of that proxy
  bool auth;                // dialog 250 asks
  const char* password;     // typed into it
  bool connects;
  bool auth_setting;        // proxy_http_auth
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ThroughAProxy : public RealOpenVpnTest, public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void SetUp() override {
    RealOpenVpnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string proxies = agent_.command("proxies");
    if (proxies != "ok") GTEST_SKIP() << "the agent runs no proxies: " << proxies;
  }

  // The agent's proxy saw a connection to the server.
  bool proxy_carried(const std::string& proxy) {
    return wait_until(
        [&] {
          std::string text = agent_.command("proxy_log " + proxy);
          return text.rfind("ok", 0) == 0 && text.find("127.0.0.1") != std::string::npos &&
                 text.find(kProxyServerPort) != std::string::npos;
        },
        kConnectMs);
  }
};

TEST_P(ThroughAProxy, TheConnectionGoesThroughIt) {
  const ProxyCase& c = GetParam();
  const bool http = std::string(c.type) == "0";
  for (const auto& value : std::vector<std::pair<const char*, std::string>>{
           {"proxy_source", "2"},
           {"proxy_type", c.type},
           {"proxy_http_auth", c.auth_setting ? "1" : "0"},
           {"proxy_http_address", "127.0.0.1"},
           {"proxy_http_port", http ? c.port : "1"},
           {"proxy_socks_address", "127.0.0.1"},
           {"proxy_socks_port", http ? "1" : c.port}})
    ASSERT_TRUE(set_setting(value.first, value.second));
  Quillmoor* q = start_with("proxied");
  ASSERT_NE(q, nullptr);
  connect(q);
  std::string authfile;
  if (c.auth) {
    HWND dialog = wait_dialog(q, kProxyAuthCaption);
    ASSERT_NE(dialog, nullptr) << "no proxy authentication dialog" << scene(q, "proxied");
    ASSERT_TRUE(type_into(dialog, kProxyUserEdit, widen(kProxyUser)) && type_into(dialog, kProxyPasswordEdit, widen(c.password)));
    e2e::press(dialog, IDOK);
    ASSERT_TRUE(dialog_gone(dialog)) << scene(q, "proxied");
  }

  if (c.connects) {
    ASSERT_TRUE(reaches_state(q, "proxied", kConnected, kConnectMs));
    EXPECT_TRUE(proxy_carried(c.agent_proxy)) << agent_.command(std::string("proxy_log ") + c.agent_proxy);
  } else {
    // The proxy refuses the credentials (tinyproxy answers 401), and
    // OpenVPN's log says so; OpenVPN then keeps trying.
    ASSERT_TRUE(wait_until(
        [&] {
          HWND w = status_window(q, "proxied");
          return w != nullptr && control_text(w, kStatusLog).find("HTTP proxy returned bad status") != std::string::npos;
        },
        kConnectMs))
        << scene(q, "proxied");
    EXPECT_NE(status_text(q, "proxied"), kConnected);
  }
  e2e::press(status_window(q, "proxied"), kStatusDisconnect);
  ASSERT_TRUE(closes_quietly(q, "proxied"));

  std::vector<AgentSession> runs = finished_sessions("proxied", 1);
  ASSERT_GE(runs.size(), 1u) << scene(q, "proxied");
  const std::string options = runs[0].cmdline.substr(runs[0].cmdline.find("\"proxied.ovpn\" ") + 15);
  if (http) {
    const std::string expected = std::string("--http-proxy 127.0.0.1 ") + c.port;
    EXPECT_EQ(options.substr(0, expected.size()), expected) << runs[0].cmdline;
    if (c.auth) {
      authfile = options.substr(std::min(options.size(), expected.size() + 1));
      EXPECT_EQ(authfile.substr(authfile.find_last_of('\\') + 1), "openvpn_authfile_0.txt") << options;
      // Read by OpenVPN, then deleted: once connected, or when it ended.
      EXPECT_FALSE(e2e::file_exists(authfile)) << authfile;
    } else {
      EXPECT_EQ(options, expected);
    }
  } else {
    EXPECT_EQ(options, std::string("--socks-proxy 127.0.0.1 ") + c.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughAProxy,
    ::testing::Values(
        ProxyCase{"Http", "0", "13129", "http", false, "", true, false},
        ProxyCase{"HttpWithBasicAuthentication", "0", "13128", "http-auth", true, kProxyPassword, true, true},
        ProxyCase{"HttpWithAWrongPassword", "0", "13128", "http-auth", true, "not-the-password", false, true},
        // A SOCKS proxy never asks, whatever the setting says.
        ProxyCase{"SocksWithAuthenticationSet", "1", "11080", "socks", false, "", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace real_openvpn
