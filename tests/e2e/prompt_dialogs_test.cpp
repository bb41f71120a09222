// OpenVPN's passphrase and user-name prompts answered end to end: the peer
// prints a prompt without a line end and records the bytes that arrive on
// its standard input; the test types into dialog 150 or 180 as a user would
// and checks those bytes, the connection's fate, the log file and the log
// view.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "probe_client.h"
#include "prompt_helpers.h"
#include "quillmoor_test.h"

namespace e2e {
namespace {

enum class Dialog { PASSPHRASE, AUTH };
enum class Press { OK, CANCEL, CLOSE_BOX };

const char kPemPrompt[] = "Enter PEM pass phrase:";
const char kKeyPrompt[] = "Enter Private Key Password:";
const char kUserPrompt[] = "Enter Auth Username:";
const char kConnected[] = "Current State: Connected";

std::string first_line(const std::string& config) {
  return "Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14 " + config + " starting";
}

// What the log file and the log view hold when only the first line and the
// connected marker were printed as lines: nothing of the prompt, nothing of
// the answer.
std::string clean_log(const std::string& config) { return first_line(config) + "\r\n" + kMarkerLine + "\r\n"; }

bool run_ended(const PeerRun& r) { return r.exited || r.died || !r.timeout.empty(); }

// The peer process has gone, so that nothing holds its end of the pipes.
bool process_gone(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

class PromptTest : public QuillmoorTest {
 protected:
  // Starts the program with the configurations and scenario in place and
  // waits for its main window.
  bool run_program(const std::string& args = "") {
    q_ = start(args);
    if (q_ == nullptr) return false;
    main_ = q_->wait_main_window();
    return main_ != nullptr;
  }

  void connect(const std::string& config) {
    int index = table_index(world_.config(), config + ".ovpn");
    ASSERT_GE(index, 0) << config;
    PostMessageA(main_, WM_COMMAND, 300 + index, 0);
  }
  void disconnect(const std::string& config) {
    int index = table_index(world_.config(), config + ".ovpn");
    ASSERT_GE(index, 0) << config;
    PostMessageA(main_, WM_COMMAND, 400 + index, 0);
  }

  HWND wait_dialog(Dialog kind) {
    DWORD pid = q_->pid();
    return wait_window([&] { return kind == Dialog::AUTH ? find_auth_dialog(pid) : find_passphrase_dialog(pid); });
  }

  bool any_prompt_dialog() { return find_passphrase_dialog(q_->pid()) || find_auth_dialog(q_->pid()); }

  // Types the answer and presses the button; true when the dialog went away.
  bool answer(HWND dialog, Dialog kind, const std::wstring& first, const std::wstring& second, Press how) {
    if (kind == Dialog::PASSPHRASE) {
      EXPECT_TRUE(type_text(dialog, 151, first));
    } else {
      EXPECT_TRUE(type_text(dialog, 181, first));
      EXPECT_TRUE(type_text(dialog, 182, second));
    }
    if (how == Press::OK) press(dialog, IDOK);
    if (how == Press::CANCEL) press(dialog, IDCANCEL);
    if (how == Press::CLOSE_BOX) close_with_close_box(dialog);
    return wait_until([&] { return !IsWindow(dialog); }, kPromptTimeoutMs);
  }

  std::vector<HWND> program_boxes() { return find_message_boxes(q_->pid(), text::kCaption); }

  std::string log_file(const std::string& config) {
    std::string text;
    read_file(join(world_.log(), config + ".log"), &text);
    return text;
  }

  std::optional<PeerRun> peer_run(const std::string& config) {
    std::vector<PeerRun> runs = world_.peer_runs();
    const PeerRun* r = run_for(runs, config + ".ovpn");
    return r ? std::optional<PeerRun>(*r) : std::nullopt;
  }

  bool wait_run(const std::string& config, const std::function<bool(const PeerRun&)>& done,
                DWORD timeout_ms = kPromptTimeoutMs) {
    return wait_until(
        [&] {
          std::optional<PeerRun> r = peer_run(config);
          return r && done(*r);
        },
        timeout_ms);
  }

  Quillmoor* q_ = nullptr;
  HWND main_ = nullptr;
};

// ---------------------------------------------------------------------------
// The bytes table: every prompt with every kind of answer.

struct BytesCase {
  const char* config;
  const char* prompt;
  Dialog dialog;
  std::wstring first;   // the passphrase, or the user name
  std::wstring second;  // the password
  Press press;
  std::string bytes;  // what OpenVPN must receive
};

std::wstring digits_run(size_t n) {
  std::wstring s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<wchar_t>(L'0' + i % 10));
  return s;
}
std::string narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

const std::vector<BytesCase>& bytes_cases() {
  static const std::vector<BytesCase> cases = {
      {"pem_typed", kPemPrompt, Dialog::PASSPHRASE, L"Secret1", L"", Press::OK, "Secret1\r\n"},
      {"pem_empty", kPemPrompt, Dialog::PASSPHRASE, L"", L"", Press::OK, "\r\n"},
      {"pem_cancel", kPemPrompt, Dialog::PASSPHRASE, L"typed", L"", Press::CANCEL, "\r\n"},
      {"pem_closed", kPemPrompt, Dialog::PASSPHRASE, L"typed", L"", Press::CLOSE_BOX, "\r\n"},
      // OpenVPN 2.6 reads the answer as UTF-8 (the code page 850 of older
      // ones has its own test below).
      {"pem_utf8", kPemPrompt, Dialog::PASSPHRASE, L"Gr\u00fc\u00dfe\u20ac\u00e9", L"", Press::OK,
       "Gr\xc3\xbc\xc3\x9f"
       "e\xe2\x82\xac\xc3\xa9\r\n"},
      {"pem_300", kPemPrompt, Dialog::PASSPHRASE, digits_run(300), L"", Press::OK, narrow(digits_run(254)) + "\r\n"},
      {"key_typed", kKeyPrompt, Dialog::PASSPHRASE, L"Secret2", L"", Press::OK, "Secret2"},
      {"key_empty", kKeyPrompt, Dialog::PASSPHRASE, L"", L"", Press::OK, "\n"},
      {"key_cancel", kKeyPrompt, Dialog::PASSPHRASE, L"typed", L"", Press::CANCEL, "\n"},
      {"key_closed", kKeyPrompt, Dialog::PASSPHRASE, L"typed", L"", Press::CLOSE_BOX, "\n"},
      {"auth_both", kUserPrompt, Dialog::AUTH, L"bob", L"pw1", Press::OK, "bobpw1"},
      {"auth_user_only", kUserPrompt, Dialog::AUTH, L"bob", L"", Press::OK, "bob\n"},
      {"auth_password_only", kUserPrompt, Dialog::AUTH, L"", L"pw1", Press::OK, "\npw1"},
      {"auth_empty", kUserPrompt, Dialog::AUTH, L"", L"", Press::OK, "\n\n"},
      {"auth_cancel", kUserPrompt, Dialog::AUTH, L"bob", L"pw1", Press::CANCEL, "\n\n"},
      {"auth_closed", kUserPrompt, Dialog::AUTH, L"bob", L"pw1", Press::CLOSE_BOX, "\n\n"},
      {"auth_euro", kUserPrompt, Dialog::AUTH, L"b\u20acb", L"p\u20ac", Press::OK,
       "b\xe2\x82\xac"
       "bp\xe2\x82\xac"},
      {"auth_60", kUserPrompt, Dialog::AUTH, digits_run(60), L"x" + digits_run(59), Press::OK,
       narrow(digits_run(48)) + "x" + narrow(digits_run(47))},
  };
  return cases;
}

// The peer prints a line and the prompt, reads until the expected answer
// has arrived (one write or two, joined or not), prints the connected marker
// and waits for the exit event. After the event it tries one more read,
// which must time out: nothing beyond the answer was written.
std::string bytes_scenario() {
  std::string s;
  for (const BytesCase& c : bytes_cases()) {
    s += std::string("[connect ") + c.config + ".ovpn]\n";
    s += "print " + first_line(c.config) + "\n";
    s += std::string("raw ") + c.prompt + "\n";
    s += "timeout 10000\nread\n";
    s += "if_read " + qm_peer::escape_text(c.bytes) + "\nelse\n";
    // OpenVPN asks for the password next; the answer is already waiting.
    // Its next output comes a moment later (a prompt and the next line in
    // one read would be taken as one line).
    if (c.dialog == Dialog::AUTH) s += "  raw Enter Auth Password:\n";
    s += "  read\n";
    if (c.dialog == Dialog::AUTH) s += "  sleep 300\n";
    s += "end\n";
    s += "timeout 60000\n";
    s += std::string("print ") + kMarkerLine + "\n";
    s += "wait_event\ntimeout 700\nread\nexit 0\n";
  }
  return s;
}

TEST_F(PromptTest, EachPromptAndAnswerWritesTheBytesOfTheTable) {
  for (const BytesCase& c : bytes_cases()) ASSERT_TRUE(world_.add_config(std::string(c.config) + ".ovpn"));
  ASSERT_TRUE(world_.write_scenario(bytes_scenario()));
  ASSERT_TRUE(run_program());

  std::vector<std::string> still_up;
  for (const BytesCase& c : bytes_cases()) {
    SCOPED_TRACE(c.config);
    connect(c.config);
    HWND dialog = wait_dialog(c.dialog);
    if (dialog == nullptr) {
      ADD_FAILURE() << "no prompt dialog";
      continue;
    }
    ASSERT_TRUE(answer(dialog, c.dialog, c.first, c.second, c.press)) << "the dialog stayed open";

    if (c.press == Press::CANCEL) {
      // Cancel stops the connection: the peer sees its exit event, ends,
      // and the connection ends without a message.
      EXPECT_TRUE(wait_run(c.config, run_ended));
      std::optional<PeerRun> r = peer_run(c.config);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->event_signalled);
      EXPECT_EQ(shown(joined_reads(*r)), shown(c.bytes)) << "Cancel still writes the empty answer";
      EXPECT_EQ(r->timeout, "read") << "more than the answer was written";
      EXPECT_TRUE(wait_until([&] { return find_status_window(q_->pid(), c.config) == nullptr; }, kPromptTimeoutMs));
    } else {
      // OK and the close box both let the connection go on.
      EXPECT_TRUE(wait_status_line(q_->pid(), c.config, kConnected)) << status_line(q_->pid(), c.config);
      std::optional<PeerRun> r = peer_run(c.config);
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->event_signalled);
      EXPECT_EQ(shown(joined_reads(*r)), shown(c.bytes));
      HWND status = find_status_window(q_->pid(), c.config);
      EXPECT_EQ(control_text_of(GetDlgItem(status, 162)), clean_log(c.config)) << "the log view";
      still_up.push_back(c.config);
    }
    EXPECT_FALSE(any_prompt_dialog()) << "a second dialog opened";
    EXPECT_TRUE(program_boxes().empty());
  }

  // Disconnected, each peer tries one more read: nothing else arrives.
  for (const std::string& config : still_up) disconnect(config);
  for (const std::string& config : still_up) {
    SCOPED_TRACE(config);
    EXPECT_TRUE(wait_run(config, run_ended));
    std::optional<PeerRun> r = peer_run(config);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->timeout, "read") << "bytes after the answer: " << shown(joined_reads(*r));
  }
  // The log files hold the two lines only: no prompt, no secret.
  for (const BytesCase& c : bytes_cases()) EXPECT_EQ(log_file(c.config), clean_log(c.config)) << c.config;
  EXPECT_TRUE(program_boxes().empty());
}

// ---------------------------------------------------------------------------
// The bytes of a non-ASCII answer follow the installed OpenVPN's generation,
// which the version probe reads at start-up: from 2.4 on OpenVPN takes a
// piped answer as UTF-8, older ones read code page 850, where a character
// it lacks (the euro sign) becomes ".".

struct GenerationCase {
  const char* version;  // the first line of "openvpn --version"
  std::string passphrase_bytes;
  std::string auth_bytes;
};

TEST_F(PromptTest, ANonAsciiAnswerIsEncodedForTheInstalledOpenvpnsGeneration) {
  const std::wstring passphrase = L"Gr\u00fc\u00dfe\u20ac";
  const std::wstring user = L"J\u00f6rg", password = L"p\u00e4ss\u20ac";
  const std::string utf8_passphrase = "Gr\xc3\xbc\xc3\x9f" "e\xe2\x82\xac";
  const std::string utf8_auth = "J\xc3\xb6rg" "p\xc3\xa4ss\xe2\x82\xac";
  // u umlaut 0x81, sharp s 0xE1, o umlaut 0x94, a umlaut 0x84.
  const std::string cp850_passphrase = "Gr\x81\xe1" "e.";
  const std::string cp850_auth = "J\x94rg" "p\x84ss.";
  const GenerationCase cases[] = {
      {"OpenVPN 2.0.9 Win32-MinGW [SSL] [LZO] built on Oct  1 2006", cp850_passphrase, cp850_auth},
      {"OpenVPN 2.3.18 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [IPv6] built on Sep 26 2017",
       cp850_passphrase, cp850_auth},
      {"OpenVPN 2.4.0 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD] built on Dec 27 2016",
       utf8_passphrase, utf8_auth},
  };
  for (const GenerationCase& c : cases) {
    SCOPED_TRACE(c.version);
    world_.destroy();
    std::string error;
    ASSERT_TRUE(world_.create(&error)) << error;
    ASSERT_TRUE(world_.add_config("key.ovpn"));
    ASSERT_TRUE(world_.add_config("user.ovpn"));
    std::string scenario = std::string("version ") + c.version + "\n";
    for (const char* config : {"key", "user"}) {
      scenario += std::string("[connect ") + config + ".ovpn]\nprint " + first_line(config) + "\n";
      scenario += std::string("raw ") + (config[0] == 'k' ? kKeyPrompt : kUserPrompt) + "\n";
      scenario += "timeout 10000\nread\n";
      // The user name and the password may come in one read or two.
      if (config[0] == 'u')
        scenario += "if_read " + qm_peer::escape_text(c.auth_bytes) +
                    "\nelse\n  raw Enter Auth Password:\n  read\n  sleep 300\nend\n";
      scenario += std::string("timeout 60000\nprint ") + kMarkerLine + "\nwait_event\nexit 0\n";
    }
    ASSERT_TRUE(world_.write_scenario(scenario));
    ASSERT_TRUE(run_program());

    connect("key");
    HWND dialog = wait_dialog(Dialog::PASSPHRASE);
    ASSERT_NE(dialog, nullptr) << "no passphrase dialog";
    ASSERT_TRUE(answer(dialog, Dialog::PASSPHRASE, passphrase, L"", Press::OK));
    connect("user");
    dialog = wait_dialog(Dialog::AUTH);
    ASSERT_NE(dialog, nullptr) << "no user name dialog";
    ASSERT_TRUE(answer(dialog, Dialog::AUTH, user, password, Press::OK));
    for (const char* config : {"key", "user"}) EXPECT_TRUE(wait_status_line(q_->pid(), config, kConnected)) << config;
    EXPECT_EQ(shown(joined_reads(*peer_run("key"))), shown(c.passphrase_bytes));
    EXPECT_EQ(shown(joined_reads(*peer_run("user"))), shown(c.auth_bytes));
    EXPECT_TRUE(program_boxes().empty());
  }
}

// ---------------------------------------------------------------------------
// A prompt that cannot come to the foreground, because another program's
// window holds it, says so in a balloon naming its connection; a click on
// the balloon or on the tray icon brings the dialog forward.

// A window of this test that takes the foreground back whenever it loses it,
// while it holds.
class ForegroundHolder {
 public:
  ForegroundHolder() {
    thread_ = std::thread([this] {
      WNDCLASSA window_class = {};
      window_class.lpfnWndProc = proc;
      window_class.hInstance = GetModuleHandleA(nullptr);
      window_class.lpszClassName = "QuillmoorTestForegroundHolder";
      RegisterClassA(&window_class);
      HWND w = CreateWindowExA(0, window_class.lpszClassName, "another program", WS_POPUP | WS_VISIBLE, 10, 10, 200,
                               100, nullptr, nullptr, window_class.hInstance, nullptr);
      SetWindowLongPtrA(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      thread_id_ = GetCurrentThreadId();
      window_ = w;
      MSG message;
      while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
      DestroyWindow(w);
    });
    wait_until([this] { return window_ != nullptr; }, 5000);
  }
  ~ForegroundHolder() {
    release();
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  ForegroundHolder(const ForegroundHolder&) = delete;
  ForegroundHolder& operator=(const ForegroundHolder&) = delete;

  // Takes the foreground and holds it until release(). Both are handled on
  // the window's thread, so that no taking back is under way once release()
  // has returned.
  void hold() {
    SendMessageA(window_, kHold, 1, 0);
    wait_until([this] { return GetForegroundWindow() == window_; }, 5000);
  }
  void release() { SendMessageA(window_, kHold, 0, 0); }
  HWND window() const { return window_; }

 private:
  static constexpr UINT kTakeForeground = WM_APP + 1;
  static constexpr UINT kHold = WM_APP + 2;
  static LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<ForegroundHolder*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcA(w, m, wp, lp);
    if (m == kHold) {
      self->holding_ = wp != 0;
      if (self->holding_) SetForegroundWindow(w);
      return 0;
    }
    if (m == WM_ACTIVATE && LOWORD(wp) == WA_INACTIVE && self->holding_) PostMessageA(w, kTakeForeground, 0, 0);
    if (m == kTakeForeground) {
      if (self->holding_) SetForegroundWindow(w);
      return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
  }
  std::thread thread_;
  std::atomic<DWORD> thread_id_{0};
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> holding_{false};
};

struct HiddenPromptCase {
  const char* config;
  Dialog dialog;
  bool held;      // another program holds the foreground
  LPARAM click;   // what the shell sends on the user's click, 0: none
};

TEST_F(PromptTest, APromptHeldBehindAnotherProgramSaysSoInABalloonAndAClickBringsItForward) {
  const UINT kTrayNotify = WM_APP + 1;
  const LPARAM kBalloonClick = WM_USER + 5;  // NIN_BALLOONUSERCLICK
  const HiddenPromptCase cases[] = {
      {"behind_balloon", Dialog::PASSPHRASE, true, kBalloonClick},
      {"behind_icon", Dialog::AUTH, true, WM_LBUTTONUP},
      {"in_front", Dialog::PASSPHRASE, false, 0},
  };
  std::string scenario;
  for (const HiddenPromptCase& c : cases) {
    ASSERT_TRUE(world_.add_config(std::string(c.config) + ".ovpn"));
    scenario += std::string("[connect ") + c.config + ".ovpn]\nprint " + first_line(c.config) + "\nraw " +
                (c.dialog == Dialog::AUTH ? kUserPrompt : kKeyPrompt) +
                "\ntimeout 60000\nread\nsleep 300\nprint " + kMarkerLine + "\nwait_event\nexit 0\n";
  }
  ASSERT_TRUE(world_.write_scenario(scenario));
  ASSERT_TRUE(run_program());
  Probe probe;
  std::string error;
  ASSERT_TRUE(probe.attach(main_, &error)) << error;
  ForegroundHolder holder;
  ASSERT_NE(holder.window(), nullptr);

  for (const HiddenPromptCase& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string balloon = std::string("info=[OpenVPN asks for a password. Click here or on the Quillmoor icon "
                                            "to answer.] title=[") + c.config + " is waiting for your answer]";
    auto balloon_shown = [&] {
      for (const std::string& call : probe.tray_calls())
        if (call.find(balloon) != std::string::npos) return true;
      return false;
    };
    if (c.held) holder.hold();
    connect(c.config);
    HWND dialog = wait_dialog(c.dialog);
    ASSERT_NE(dialog, nullptr) << "no prompt dialog";
    if (c.held) {
      ASSERT_TRUE(wait_until(balloon_shown, kPromptTimeoutMs)) << "no balloon";
      // The dialog may take the front for a moment as it shows; the other
      // program takes it back.
      EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == holder.window(); }, kPromptTimeoutMs));
      // The user clicks: the shell gives the program the foreground.
      holder.release();
      PostMessageA(main_, kTrayNotify, 0, c.click);
      EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == dialog; }, kPromptTimeoutMs))
          << "the dialog did not come forward";
    } else {
      EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == dialog; }, kPromptTimeoutMs));
    }
    ASSERT_TRUE(answer(dialog, c.dialog, L"typed", L"pw", Press::OK));
    EXPECT_TRUE(wait_status_line(q_->pid(), c.config, kConnected)) << status_line(q_->pid(), c.config);
    EXPECT_EQ(balloon_shown(), c.held);
  }
  EXPECT_TRUE(program_boxes().empty());
}

// ---------------------------------------------------------------------------
// How a prompt arrives: in pieces, after a line end, or not at the start.

struct ArrivalCase {
  const char* config;
  const char* steps;       // scenario steps after the first line
  const char* answer;      // typed into dialog 150; null: no dialog may open
  const char* bytes;       // what the peer must read
  const char* log_middle;  // lines logged between the first line and the marker
};

const ArrivalCase kArrivalCases[] = {
    {"split", "raw Enter PEM pa\nsleep 300\nraw ss phrase:\ntimeout 10000\nread_until_lf\n", "Split9", "Split9\r\n",
     ""},
    {"after_line_end", "raw second line\\r\\nEnter PEM pass phrase:\ntimeout 10000\nread_until_lf\n", "After7",
     "After7\r\n", "second line\r\n"},
    {"text_before", "raw xyzEnter PEM pass phrase:\nsleep 300\nraw \\r\\n\n", nullptr, "",
     "xyzEnter PEM pass phrase:\r\n"},
    {"lower_case", "raw enter pem pass phrase:\nsleep 300\nraw \\r\\n\n", nullptr, "", "enter pem pass phrase:\r\n"},
    {"no_colon", "raw Enter PEM pass phrase\nsleep 300\nraw \\r\\n\n", nullptr, "", "Enter PEM pass phrase\r\n"},
    // The password prompt alone is dropped: no dialog, nothing written,
    // nothing logged.
    {"password_alone", "raw Enter Auth Password:\nsleep 300\nprint after the prompt\n", nullptr, "",
     "after the prompt\r\n"},
};

TEST_F(PromptTest, APromptIsRecognisedOnlyAtTheStartOfThePendingTextAndNeverLogged) {
  std::string scenario;
  for (const ArrivalCase& c : kArrivalCases) {
    ASSERT_TRUE(world_.add_config(std::string(c.config) + ".ovpn"));
    scenario += std::string("[connect ") + c.config + ".ovpn]\n" + "print " + first_line(c.config) + "\n" + c.steps +
                "timeout 60000\nprint " + kMarkerLine + "\nwait_event\nexit 0\n";
  }
  ASSERT_TRUE(world_.write_scenario(scenario));
  ASSERT_TRUE(run_program());

  for (const ArrivalCase& c : kArrivalCases) {
    SCOPED_TRACE(c.config);
    connect(c.config);
    if (c.answer != nullptr) {
      HWND dialog = wait_dialog(Dialog::PASSPHRASE);
      ASSERT_NE(dialog, nullptr) << "no passphrase dialog";
      std::string a = c.answer;
      ASSERT_TRUE(answer(dialog, Dialog::PASSPHRASE, std::wstring(a.begin(), a.end()), L"", Press::OK));
      EXPECT_TRUE(wait_status_line(q_->pid(), c.config, kConnected)) << status_line(q_->pid(), c.config);
    } else {
      bool dialog_seen = false;
      EXPECT_TRUE(wait_until(
          [&] {
            dialog_seen = dialog_seen || any_prompt_dialog();
            return dialog_seen || status_line(q_->pid(), c.config) == kConnected;
          },
          kPromptTimeoutMs))
          << status_line(q_->pid(), c.config);
      EXPECT_FALSE(dialog_seen) << "a dialog opened for text that is no prompt";
      if (dialog_seen) {
        HWND d = find_passphrase_dialog(q_->pid());
        if (d == nullptr) d = find_auth_dialog(q_->pid());
        if (d != nullptr) press(d, IDCANCEL);
      }
    }
    std::optional<PeerRun> r = peer_run(c.config);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(shown(joined_reads(*r)), shown(c.bytes));
    std::string expected_log = first_line(c.config) + "\r\n" + c.log_middle + kMarkerLine + "\r\n";
    EXPECT_EQ(log_file(c.config), expected_log);
    HWND status = find_status_window(q_->pid(), c.config);
    EXPECT_EQ(control_text_of(GetDlgItem(status, 162)), expected_log) << "the log view";
  }
  EXPECT_TRUE(program_boxes().empty());
}

// ---------------------------------------------------------------------------
// Writes that fail: OpenVPN has gone while its prompt was open.

struct WriteFailureCase {
  const char* config;
  const char* prompt;
  Dialog dialog;
  std::wstring first;
  std::wstring second;
  std::vector<std::string> messages;  // in the order shown
};

const char kPassphraseFailed[] = "Error passing passphrase to stdin.";   // 1520
const char kLineEndFailed[] = "Error passing CR to stdin.";              // 1521
const char kUserFailed[] = "Error passing auth username to stdin.";      // 1522
const char kPasswordFailed[] = "Error passing auth password to stdin.";  // 1523

const std::vector<WriteFailureCase>& write_failure_cases() {
  static const std::vector<WriteFailureCase> cases = {
      {"gone_pem", kPemPrompt, Dialog::PASSPHRASE, L"pw", L"", {kPassphraseFailed, kLineEndFailed}},
      {"gone_pem_empty", kPemPrompt, Dialog::PASSPHRASE, L"", L"", {kLineEndFailed}},
      {"gone_key", kKeyPrompt, Dialog::PASSPHRASE, L"pw", L"", {kPassphraseFailed}},
      {"gone_key_empty", kKeyPrompt, Dialog::PASSPHRASE, L"", L"", {kLineEndFailed}},
      {"gone_auth", kUserPrompt, Dialog::AUTH, L"bob", L"pw", {kUserFailed, kPasswordFailed}},
      {"gone_auth_no_user", kUserPrompt, Dialog::AUTH, L"", L"pw", {kLineEndFailed, kPasswordFailed}},
      {"gone_auth_no_password", kUserPrompt, Dialog::AUTH, L"bob", L"", {kUserFailed, kLineEndFailed}},
  };
  return cases;
}

TEST_F(PromptTest, AWriteToAnEndedOpenvpnShowsOneMessagePerFailedWrite) {
  std::string scenario;
  for (const WriteFailureCase& c : write_failure_cases()) {
    ASSERT_TRUE(world_.add_config(std::string(c.config) + ".ovpn"));
    // The peer ends right after its prompt, so both ends of its pipes close.
    scenario += std::string("[connect ") + c.config + ".ovpn]\nprint " + first_line(c.config) + "\nraw " + c.prompt +
                "\ndie 3\n";
  }
  ASSERT_TRUE(world_.write_scenario(scenario));
  ASSERT_TRUE(run_program());

  for (const WriteFailureCase& c : write_failure_cases()) {
    SCOPED_TRACE(c.config);
    connect(c.config);
    HWND dialog = wait_dialog(c.dialog);
    ASSERT_NE(dialog, nullptr) << "no prompt dialog";
    ASSERT_TRUE(wait_run(c.config, [](const PeerRun& r) { return r.died && process_gone(r.pid); }))
        << "the peer did not end";
    ASSERT_TRUE(answer(dialog, c.dialog, c.first, c.second, Press::OK));

    // Each failed write shows its message; then the end of the output is the
    // failure of a connection that never came up.
    std::vector<std::string> expected = c.messages;
    expected.push_back(format_message("Connecting to %s has failed.", c.config));
    std::vector<std::string> seen;
    wait_until(
        [&] {
          std::vector<HWND> boxes = program_boxes();
          if (boxes.empty()) return false;
          MessageBoxInfo info = read_message_box(boxes.front());
          seen.push_back(info.text);
          EXPECT_EQ(info.icon, BoxIcon::WARNING) << info.describe();
          press(info.hwnd, IDOK);
          wait_until([&] { return !IsWindow(info.hwnd); }, 5000);
          return seen.size() >= expected.size();
        },
        kPromptTimeoutMs);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(wait_until([&] { return find_status_window(q_->pid(), c.config) == nullptr; }, kPromptTimeoutMs));
    EXPECT_EQ(log_file(c.config), first_line(c.config) + "\r\n");
  }
}

}  // namespace
}  // namespace e2e
