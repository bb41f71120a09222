// The proxy settings end to end: what start-up reads, the Proxy Settings
// dialog (200) driven as a user drives it, the proxy options that reach
// OpenVPN's command line (Internet Explorer's proxy through the real
// WinINet), and the credentials dialog (250) with its credentials file.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "prompt_helpers.h"
#include "proxy_helpers.h"

namespace e2e {
namespace {

using Values = std::vector<std::pair<const char*, std::string>>;

// The default script for the peer in these tests: it starts in connect mode and then waits, so a
// run stays up while its command line is read. Tests that need a prompt, a hold point or an end of
// their own write another scenario over it before launch().
const char kWaitScenario[] = "[connect]\nwait_event\n";

// Fixture shared by the tests below. SetUp gives a world with one configuration, office, and no
// credentials folder. A test then stores settings, launches the program, and drives it through
// command(), press() and type_text(). Settings meant for start-up have to be stored before
// launch(). The machine-wide things it touches (environment, Internet Explorer's values, the
// credentials folder) are put back or removed in TearDown.
class ProxyTest : public ConnectionWorld {
 protected:
  void SetUp() override {
    ConnectionWorld::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so the failure has
    // to be looked for here before the world is used.
    if (HasFatalFailure()) return;
    // The single configuration has table index 0, which is why most tests send plain IDM_CONNECT
    // and look at authfile(0).
    ASSERT_TRUE(world_.add_config("office.ovpn"));
    ASSERT_TRUE(world_.write_scenario(kWaitScenario));
    // The credentials files go to ProgramData\Quillmoor, which each test
    // starts without. The temporary folder, which has no say in that, is
    // one of this world, for the program and for this test (the probe meets
    // us there).
    folder_ = credentials_folder();
    // Checked before remove_tree so that an empty path is never handed to a function that deletes
    // a tree. TearDown has the same guard.
    ASSERT_FALSE(folder_.empty());
    remove_tree(folder_);
    ASSERT_FALSE(file_exists(folder_));
    tmp_ = join(world_.root(), "tmp");
    ASSERT_TRUE(make_dirs(tmp_));
    // The variables are changed in the test's own process, so they outlive the test unless
    // TearDown puts them back. The old value is recorded before the new one is set.
    for (const char* name : {"TMP", "TEMP"}) {
      char old[MAX_PATH] = "";
      // The call returns the length without the terminator when the value fits, the size needed
      // when it does not, and 0 when the variable is not set. Hence the test on both sides of n
      // before old is used as text.
      DWORD n = GetEnvironmentVariableA(name, old, sizeof old);
      saved_env_.push_back({name, n > 0 && n < sizeof old ? std::optional<std::string>(old) : std::nullopt});
      SetEnvironmentVariableA(name, tmp_.c_str());
    }
    // These two values belong to the account that runs the tests. They are saved for each test,
    // whether or not it calls set_ie_proxy(), and a value that is missing is remembered as
    // missing.
    for (const char* name : {"ProxyEnable", "ProxyServer"})
      saved_ie_.push_back({name, reg_get(HKEY_CURRENT_USER, kInternetSettingsKey, name)});
  }

  // googletest calls TearDown even after a fatal failure in SetUp, so each step copes with a
  // half-finished one: folder_ may still be empty, and the saved lists hold just what was
  // recorded, so nothing unsaved is overwritten.
  void TearDown() override {
    ConnectionWorld::TearDown();
    if (!folder_.empty()) remove_tree(folder_);
    // A null value removes the variable, which restores one that was not set before; setting an
    // empty text would not be the same request.
    for (const auto& v : saved_env_) SetEnvironmentVariableA(v.first, v.second ? v.second->c_str() : nullptr);
    for (const auto& v : saved_ie_) {
      // Type and data go back as they were read, so a value that had an unusual registry type
      // keeps it. A value that did not exist before is deleted instead.
      if (v.second)
        reg_set_raw(HKEY_CURRENT_USER, kInternetSettingsKey, v.first, v.second->type, v.second->data);
      else
        reg_delete_value(HKEY_CURRENT_USER, kInternetSettingsKey, v.first);
    }
  }

  // Writes the named settings one by one and stops at the first that fails. The ASSERT ends this
  // helper and marks the test as failed, but does not return from the test that called it.
  void store(const Values& values) {
    for (const auto& v : values) ASSERT_TRUE(set_setting(v.first, v.second)) << v.first;
  }

  // Internet Explorer's manual proxy: on with this server list, or off.
  void set_ie_proxy(bool enabled, const std::string& server) {
    // The server list is written even when the proxy is switched off. That lets a case show that
    // the switch decides: with ProxyEnable 0 and a server present, no proxy option may appear.
    ASSERT_TRUE(reg_set_dword(HKEY_CURRENT_USER, kInternetSettingsKey, "ProxyEnable", enabled ? 1 : 0));
    ASSERT_TRUE(reg_set_string(HKEY_CURRENT_USER, kInternetSettingsKey, "ProxyServer", server));
  }

  // The two dialogs are told apart by caption within the program's process. A list is returned
  // rather than one window, so that tests can also check that there is none, exactly one, or two
  // at once.
  std::vector<HWND> proxy_dialogs() const { return dialogs_captioned(q_->pid(), kProxyDialogCaption); }
  std::vector<HWND> auth_dialogs() const { return dialogs_captioned(q_->pid(), kProxyAuthCaption); }

  // Sends the menu command and polls until the dialog is there. A function that returns a value
  // cannot use ASSERT, so a timeout is reported with EXPECT and gives null; callers assert on the
  // result before they use it.
  HWND open_proxy_dialog() {
    command(IDM_PROXY);
    HWND dialog = wait_window([&] {
      std::vector<HWND> found = proxy_dialogs();
      return found.empty() ? nullptr : found.front();
    });
    EXPECT_NE(dialog, nullptr) << "no Proxy Settings dialog; boxes: " << describe_boxes();
    return dialog;
  }

  // Waits for a credentials dialog; thread 0 accepts one on whichever thread, another value just a
  // dialog created by that thread. Like open_proxy_dialog() it reports a timeout and returns null.
  HWND wait_auth_dialog(DWORD thread = 0) {
    HWND dialog = wait_window([&] {
      for (HWND w : auth_dialogs())
        if (thread == 0 || GetWindowThreadProcessId(w, nullptr) == thread) return w;
      // The lambda's return type is deduced, and all its returns must agree. A bare nullptr would
      // have its own type and not compile beside the HWND above.
      return static_cast<HWND>(nullptr);
    });
    EXPECT_NE(dialog, nullptr) << "no Proxy Authentication dialog; boxes: " << describe_boxes();
    return dialog;
  }

  // Types alice's user name and password into dialog 250 and presses OK.
  static void give_credentials(HWND dialog) {
    EXPECT_TRUE(type_text(dialog, ID_AUTH_USERNAME, L"alice"));
    EXPECT_TRUE(type_text(dialog, ID_AUTH_PASSWORD, L"tulip-7"));
    press(dialog, IDOK);
  }

  // The box that says office's credentials file cannot be made (1609),
  // answered.
  void answer_create_auth_file_box() {
    // The box has to be answered before the test waits for the credentials dialog to go, as both
    // callers do: the launch goes on after the answer.
    std::optional<MessageBoxInfo> box = wait_box();
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, format_text(proxy_text::kCreateAuthFile, authfile(0)));
    answer(*box, IDOK);
  }

  // A hidden window counts as gone, which is enough for a test that merely goes on. Tests that
  // depend on the destruction itself wait for !IsWindow instead. Gives false on a timeout.
  static bool gone(HWND dialog) {
    return wait_until([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, kConnTimeoutMs);
  }

  // Types the fields of dialog 200 that are given (null leaves a field).
  static void type_fields(HWND dialog, const char* http_address, const char* http_port,
                          const char* socks_address = nullptr, const char* socks_port = nullptr) {
    // Null and "" differ here: null leaves the field as it is, "" clears it. With
    // type_fields(dialog, "proxyhost", "80") the two SOCKS fields keep their text, since their
    // arguments default to null.
    const std::pair<int, const char*> fields[] = {{ID_HTTP_ADDRESS, http_address},
                                                  {ID_HTTP_PORT, http_port},
                                                  {ID_SOCKS_ADDRESS, socks_address},
                                                  {ID_SOCKS_PORT, socks_port}};
    for (const auto& f : fields)
      if (f.second != nullptr) {
        // Each char is widened by itself, which is right for the ASCII texts used here but would
        // not convert other characters.
        std::string text = f.second;
        EXPECT_TRUE(type_text(dialog, f.first, std::wstring(text.begin(), text.end())));
      }
  }

  // The name carries the connection's table index, so two connections never share a file: index 0
  // gives openvpn_authfile_0.txt in the credentials folder. It builds the path without asking
  // whether the file exists.
  std::string authfile(int index) const {
    return join(folder_, "openvpn_authfile_" + std::to_string(index) + ".txt");
  }

  // The proxy part of a connection run's command line: what follows the
  // quoted configuration file and its blank.
  static std::string options_of(const PeerRun& run) {
    // The closing quote and the blank are part of the search text, so what remains starts right at
    // the first option. For "office.ovpn" --http-proxy proxyhost 3128 the result is --http-proxy
    // proxyhost 3128, and a line that ends after the blank gives an empty text.
    const std::string quoted = "\"" + run.config + "\" ";
    size_t at = run.cmdline.find(quoted);
    // If the quoted name is not found, the whole command line comes back in angle brackets. That
    // equals no expected text, so the comparison fails and shows what was there.
    return at == std::string::npos ? "<" + run.cmdline + ">" : run.cmdline.substr(at + quoted.size());
  }

  // Connects office (index 0) and gives the proxy options its run got.
  std::string connect_and_read_options(size_t run) {
    // The argument is the zero-based number of the run, counted over the whole test, so run 0 has
    // to wait for one run in total. It suits settings that ask for no credentials; with a dialog
    // open the run would not come.
    command(IDM_CONNECT);
    if (!wait_runs(run + 1)) return "<no run; boxes: " + describe_boxes() + ">";
    return options_of(runs()[run]);
  }

  // Connects office, declines the credentials dialog with Escape (no file
  // is written) and gives the proxy options of the run; a text in angle
  // brackets when it got nowhere.
  std::string connect_declining_credentials() {
    // The launch waits for the dialog, so it has to be dismissed before a run can be expected.
    // Reading runs()[0] means this must be the first Connect of the test.
    command(IDM_CONNECT);
    HWND dialog = wait_auth_dialog();
    if (dialog == nullptr) return "<no credentials dialog>";
    press(dialog, IDCANCEL);
    if (!gone(dialog) || !wait_runs(1)) return "<no run; boxes: " + describe_boxes() + ">";
    return options_of(runs()[0]);
  }

  // Starts the program without the probe (whose files live in this test's
  // temporary folder) and waits for its main window.
  bool launch_without_probe(const EnvOverrides& env) {
    // For tests that point TMP somewhere else or need no record of calls: the probe and the test
    // meet in tmp_, and a program with another temporary folder would not find it. Tests started
    // this way must not use probe_.
    q_ = start("", env);
    main_ = q_ != nullptr ? q_->wait_main_window() : nullptr;
    return main_ != nullptr;
  }

  // The credentials folder, outside this test's world and therefore removed by hand. Empty until
  // SetUp has asked for it.
  std::string folder_;
  std::string tmp_;
  // Old values by name; no value means the variable did not exist. The names are string literals,
  // so keeping plain pointers to them is enough.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
  std::vector<std::pair<const char*, std::optional<RegValue>>> saved_ie_;
};

// ---------------------------------------------------------------------------
// What start-up reads, as the dialog shows it.

struct StoredCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores.
  const char* name;
  Values values;
  // Three texts: the ids of the checked buttons, the ids of the disabled controls, and the fields
  // as http address:port, a blank, then socks address:port. With all four fields empty the last
  // one reads ": :".
  ProxyDialogView view;
};

// The two sides of the length limit for an address: the case below expects 99 characters to show
// in full and 100 to leave the field empty, not cut to fit.
const std::string k99(99, 'w');
const std::string k100(100, 'w');

class ProxyStoredTest : public ProxyTest, public ::testing::WithParamInterface<StoredCase> {};

// The settings are stored first because the dialog shows what start-up took from them. The last
// check matters for the odd cases: values that are too long or have unknown codes are passed over
// without a message.
TEST_P(ProxyStoredTest, TheDialogOpensAsTheSettingsWereStored) {
  const StoredCase& c = GetParam();
  store(c.values);
  ASSERT_NE(launch(), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(read_proxy_dialog(dialog), c.view);
  // The port fields take five characters, as a user types them.
  EXPECT_EQ(send_bounded_a(GetDlgItem(dialog, ID_HTTP_PORT), EM_GETLIMITTEXT, 0, 0), 5);
  EXPECT_EQ(send_bounded_a(GetDlgItem(dialog, ID_SOCKS_PORT), EM_GETLIMITTEXT, 0, 0), 5);
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

// The base of most cases: source 2 is manual (0 the configuration file, 1 Internet Explorer), type
// 0 is HTTP (1 is SOCKS). Both address pairs are filled so that a mix-up would show.
// proxy_http_auth is left out on purpose here, and the expected view has box 218 clear.
const Values kManualHttp = {{"proxy_source", "2"},           {"proxy_type", "0"},
                            {"proxy_http_address", "web.example"}, {"proxy_http_port", "8080"},
                            {"proxy_socks_address", "socks.example"}, {"proxy_socks_port", "1080"}};

// Gives a copy of the first list with the second laid over it: a name already present gets the new
// value in place, another is appended. The base is taken by value and so stays as it was for the
// next case.
Values with(Values values, const Values& more) {
  for (const auto& m : more) {
    bool replaced = false;
    for (auto& v : values)
      if (std::string(v.first) == m.first) {
        v.second = m.second;
        replaced = true;
      }
    if (!replaced) values.push_back(m);
  }
  return values;
}

// Ids in the views: 210, 211 and 212 are the sources, 213 and 219 HTTP and SOCKS, 218
// authentication, 214 215 and 220 221 the two address and port pairs. A code must be one
// character: "22", "1 " and "11" give the same view as nothing stored. Code 3 is one character, so
// it is kept, but it checks no source and disables nothing.
INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyStoredTest,
    ::testing::Values(
        StoredCase{"NothingStored", {}, {"210 213", "213 214 215 218 219 220 221", ": :"}},
        StoredCase{"InternetExplorerWithAuthentication",
                   {{"proxy_source", "1"}, {"proxy_http_auth", "1"}},
                   {"211 213 218", "213 214 215 219 220 221", ": :"}},
        StoredCase{"ManualHttp", kManualHttp, {"212 213", "220 221", "web.example:8080 socks.example:1080"}},
        StoredCase{"ManualSocks", with(kManualHttp, {{"proxy_type", "1"}}),
                   {"212 219", "214 215 218", "web.example:8080 socks.example:1080"}},
        StoredCase{"SourceThreeSelectsNothing", with(kManualHttp, {{"proxy_source", "3"}, {"proxy_http_auth", "1"}}),
                   {"213 218", "", "web.example:8080 socks.example:1080"}},
        StoredCase{"CodesLongerThanOneCharacter",
                   {{"proxy_source", "22"}, {"proxy_type", "1 "}, {"proxy_http_auth", "11"}},
                   {"210 213", "213 214 215 218 219 220 221", ": :"}},
        StoredCase{"TextsThatDoNotFitTheirBuffers",
                   {{"proxy_source", "2"},
                    {"proxy_http_address", k100},
                    {"proxy_http_port", "123456"},
                    {"proxy_socks_address", k99},
                    {"proxy_socks_port", "65535"}},
                   {"212 213", "220 221", ": " + k99 + ":65535"}}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Dialog 200 driven by a user.

TEST_F(ProxyTest, EachClickEnablesWhatItsChoiceNeeds) {
  // Starts from empty settings, so the first view is source 210 with HTTP. The steps build on one
  // another in the one dialog and cannot be reordered: each expected text includes what earlier
  // clicks left behind.
  ASSERT_NE(launch(), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  const struct {
    int clicked;
    const char* checked;
    const char* disabled;
  } steps[] = {
      {ID_SOURCE_MANUAL, "212 213", "220 221"},
      {ID_TYPE_SOCKS, "212 219", "214 215 218"},
      {ID_SOURCE_IE, "211 219", "213 214 215 219 220 221"},
      {ID_HTTP_AUTH, "211 219 218", "213 214 215 219 220 221"},
      {ID_SOURCE_MANUAL, "212 219 218", "214 215 218"},
      {ID_TYPE_HTTP, "212 213 218", "220 221"},
      {ID_SOURCE_CONFIG, "210 213 218", "213 214 215 218 219 220 221"},
      {ID_SOURCE_IE, "211 213 218", "213 214 215 219 220 221"},
  };
  // Disabling a control does not clear it. Authentication is ticked in the fourth step and stays
  // in the checked list through SOCKS and the configuration file, where 218 is greyed; the last
  // step enables it again, still ticked. The ids are listed in the view's own order, hence "211
  // 219 218".
  for (const auto& step : steps) {
    SCOPED_TRACE("click " + std::to_string(step.clicked));
    click(dialog, step.clicked);
    ProxyDialogView view = read_proxy_dialog(dialog);
    EXPECT_EQ(view.checked, step.checked);
    EXPECT_EQ(view.disabled, step.disabled);
  }
}

TEST_F(ProxyTest, RefusedEntriesKeepTheDialogOpenAndStoreNothing) {
  ASSERT_NE(launch(), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  // The entries are checked for the manual source, so it has to be chosen before a refusal can be
  // expected.
  click(dialog, ID_SOURCE_MANUAL);
  // With both fields empty the message is about the address, so that is checked before the port.
  // An empty port and one out of range have separate messages. 65536 is one past the largest port,
  // and "x80" does not begin with a digit and is refused as out of range.
  const struct {
    int type;
    const char* address;
    const char* port;
    const char* message;
  } cases[] = {
      {ID_TYPE_HTTP, "", "80", proxy_text::kHttpAddress},
      {ID_TYPE_HTTP, "", "", proxy_text::kHttpAddress},
      {ID_TYPE_HTTP, "proxyhost", "", proxy_text::kHttpPort},
      {ID_TYPE_HTTP, "proxyhost", "0", proxy_text::kHttpPortRange},
      {ID_TYPE_HTTP, "proxyhost", "65536", proxy_text::kHttpPortRange},
      {ID_TYPE_HTTP, "proxyhost", "x80", proxy_text::kHttpPortRange},
      {ID_TYPE_SOCKS, "", "1080", proxy_text::kSocksAddress},
      {ID_TYPE_SOCKS, "sockshost", "", proxy_text::kSocksPort},
      {ID_TYPE_SOCKS, "sockshost", "0", proxy_text::kSocksPortRange},
      {ID_TYPE_SOCKS, "sockshost", "65536", proxy_text::kSocksPortRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type == ID_TYPE_HTTP ? "http " : "socks ") + c.address + ":" + c.port);
    click(dialog, c.type);
    // The other kind's fields stay empty: only the chosen kind is checked.
    if (c.type == ID_TYPE_HTTP)
      type_fields(dialog, c.address, c.port, "", "");
    else
      type_fields(dialog, "", "", c.address, c.port);
    // All cases share this dialog. That works because a refusal leaves it open, which is checked
    // after the box is answered and before the next case types over the fields.
    press(dialog, IDOK);
    std::optional<MessageBoxInfo> box = wait_box();
    ASSERT_TRUE(box.has_value()) << "no message";
    EXPECT_EQ(box->text, c.message);
    EXPECT_EQ(box->icon, BoxIcon::WARNING);
    EXPECT_EQ(box->buttons, std::vector<int>{IDOK});
    answer(*box, IDOK);
    EXPECT_TRUE(IsWindow(dialog) && IsWindowVisible(dialog));
    ProxyDialogView view = read_proxy_dialog(dialog);
    // The view joins both pairs with a blank, so the empty one leaves its colon: HTTP with
    // proxyhost and 0 reads "proxyhost:0 :", SOCKS with sockshost and 0 reads ": sockshost:0".
    EXPECT_EQ(view.fields, c.type == ID_TYPE_HTTP ? std::string(c.address) + ":" + c.port + " :"
                                                  : std::string(": ") + c.address + ":" + c.port)
        << "the entries stay as typed";
  }
  // Nothing was stored before the launch, so an empty result after the ten refusals shows that not
  // even the source or the type was written early.
  EXPECT_EQ(stored_proxy_values(), "");
}

TEST_F(ProxyTest, PortsAtTheEdgesAreStoredAndUsedAsTyped) {
  ASSERT_NE(launch(), nullptr);
  // 1 and 65535 are the ends of the range. "80x" passes because it begins with a number within the
  // range, and it is stored and later used with its x, not reduced to 80.
  for (const char* port : {"1", "65535", "80x"}) {
    SCOPED_TRACE(port);
    HWND dialog = open_proxy_dialog();
    ASSERT_NE(dialog, nullptr);
    click(dialog, ID_SOURCE_MANUAL);
    click(dialog, ID_TYPE_HTTP);
    type_fields(dialog, "proxyhost", port);
    press(dialog, IDOK);
    ASSERT_TRUE(gone(dialog)) << describe_boxes();
    EXPECT_TRUE(boxes().empty()) << describe_boxes();
    EXPECT_EQ(stored_proxy_values(), std::string("proxy_source=2 proxy_type=0 proxy_http_auth=0 "
                                                 "proxy_http_address=proxyhost proxy_http_port=") +
                                         port + " proxy_socks_address= proxy_socks_port=");
  }
  // The next launch takes the last one as it stands.
  EXPECT_EQ(connect_and_read_options(0), "--http-proxy proxyhost 80x");
}

TEST_F(ProxyTest, OkStoresTheGreyedFieldsAsTheyShow) {
  store(with(kManualHttp, {{"proxy_http_auth", "1"}}));
  ASSERT_NE(launch(), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  type_fields(dialog, "web2.example", "3128", "socks2.example", "1081");
  // The texts are typed first and the source changed afterwards, so at OK all the fields are
  // greyed and hold values that differ from the stored ones. The stored line then shows that
  // greying a field does not keep its text from being saved.
  click(dialog, ID_SOURCE_CONFIG);
  ASSERT_EQ(read_proxy_dialog(dialog).disabled, "213 214 215 218 219 220 221");
  press(dialog, IDOK);
  ASSERT_TRUE(gone(dialog)) << describe_boxes();
  EXPECT_EQ(stored_proxy_values(),
            "proxy_source=0 proxy_type=0 proxy_http_auth=1 proxy_http_address=web2.example proxy_http_port=3128 "
            "proxy_socks_address=socks2.example proxy_socks_port=1081");
  // Source 0 at the next launch: no options and no credentials dialog.
  EXPECT_EQ(connect_and_read_options(0), "");
  // Authentication is stored as 1 here, so the absence of a dialog comes from the source alone.
  EXPECT_TRUE(auth_dialogs().empty());

  // Internet Explorer's source with every field empty is taken unchecked.
  dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  click(dialog, ID_SOURCE_IE);
  // A click toggles the box, which is still ticked from the stored 1, so this clears it and 0 is
  // expected below. The source is clicked first because 218 is greyed while the configuration file
  // is the source.
  click(dialog, ID_HTTP_AUTH);
  type_fields(dialog, "", "", "", "");
  press(dialog, IDOK);
  ASSERT_TRUE(gone(dialog)) << describe_boxes();
  EXPECT_EQ(stored_proxy_values(),
            "proxy_source=1 proxy_type=0 proxy_http_auth=0 proxy_http_address= proxy_http_port= "
            "proxy_socks_address= proxy_socks_port=");
}

TEST_F(ProxyTest, SourceThreeIsStoredAsZeroAndKeptWhileTheProgramRuns) {
  store(with(kManualHttp, {{"proxy_source", "3"}}));
  ASSERT_NE(launch(), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  press(dialog, IDOK);
  ASSERT_TRUE(gone(dialog)) << describe_boxes();
  // No source button is checked, and OK stores that as 0. The value in the running program stays
  // 3, as the reopened dialog shows: it still has no source button, where a real 0 would check
  // 210.
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, kQuillmoorKey, "proxy_source")->text(), "0");
  dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(read_proxy_dialog(dialog).checked, "213") << "still no source button";
  press(dialog, IDCANCEL);
  ASSERT_TRUE(gone(dialog));
  EXPECT_EQ(connect_and_read_options(0), "");
}

struct CloseCase {
  const char* name;
  // True closes by the title-bar button, false by Cancel. Both cases must leave everything as it
  // was.
  bool close_box;
};

class ProxyCloseTest : public ProxyTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ProxyCloseTest, ChangesNothing) {
  store(kManualHttp);
  ASSERT_NE(launch(), nullptr);
  // Taken after the launch, so the comparison covers what the dialog does and not what start-up
  // may have done.
  const std::string before = stored_proxy_values();
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  const ProxyDialogView opened = read_proxy_dialog(dialog);
  click(dialog, ID_TYPE_SOCKS);
  click(dialog, ID_HTTP_AUTH);
  type_fields(dialog, "other", "1", "other", "2");
  if (GetParam().close_box)
    close_with_close_box(dialog);
  else
    press(dialog, IDCANCEL);
  ASSERT_TRUE(gone(dialog));
  EXPECT_EQ(stored_proxy_values(), before);
  dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  // The registry alone would not show a change kept in the program's memory. A second dialog that
  // equals the first does, and so does the command line below, which has neither SOCKS nor a
  // credentials file.
  EXPECT_EQ(read_proxy_dialog(dialog), opened);
  press(dialog, IDCANCEL);
  ASSERT_TRUE(gone(dialog));
  EXPECT_EQ(connect_and_read_options(0), "--http-proxy web.example 8080");
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyCloseTest,
                         ::testing::Values(CloseCase{"Cancel", false}, CloseCase{"CloseBox", true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyTest, TheDialogOpensAtMostOnce) {
  ASSERT_NE(launch(), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  command(IDM_PROXY);
  command(IDM_PROXY);
  // Both extra commands must have been handled before the windows are counted. Otherwise one
  // dialog might be found merely because the program had not got to them yet.
  ASSERT_TRUE(main_thread_idle());
  EXPECT_EQ(proxy_dialogs().size(), 1u);
  press(dialog, IDCANCEL);
  ASSERT_TRUE(gone(dialog));
  ASSERT_TRUE(main_thread_idle());
  EXPECT_TRUE(proxy_dialogs().empty());
  // Closed, it opens again.
  dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  press(dialog, IDCANCEL);
}

TEST_F(ProxyTest, AKeyThatCannotBeCreatedShows1607AndTheNewValuesStillApply) {
  ASSERT_NE(launch(), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  click(dialog, ID_SOURCE_MANUAL);
  click(dialog, ID_TYPE_HTTP);
  type_fields(dialog, "proxyhost", "3128");
  // A volatile parent takes no lasting sub-key: the program's key cannot be
  // made again under it.
  ASSERT_TRUE(reg_delete_tree(HKEY_CURRENT_USER, "Software\\Brackenfold"));
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Brackenfold", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  // Closing the handle does not remove the volatile key: it stays until it is deleted or the
  // registry hive is unloaded, and so is still in the way when OK is pressed.
  RegCloseKey(parent);
  press(dialog, IDOK);
  std::optional<MessageBoxInfo> box = wait_box();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->text, format_text(proxy_text::kCreateKey, kQuillmoorKey));
  EXPECT_EQ(box->icon, BoxIcon::WARNING);
  answer(*box, IDOK);
  EXPECT_TRUE(gone(dialog)) << "the dialog ends after the message";
  EXPECT_FALSE(reg_key_exists(HKEY_CURRENT_USER, kQuillmoorKey));
  // The key was never made, so these values can come from the program's memory alone.
  EXPECT_EQ(connect_and_read_options(0), "--http-proxy proxyhost 3128");
  // Removes the volatile parent, under which later tests could not create the program's lasting
  // key either.
  reg_delete_tree(HKEY_CURRENT_USER, "Software\\Brackenfold");
}

TEST_F(ProxyTest, AFailedWriteShows1812ForItsValueAndTheOthersAreWritten) {
  // The probe makes the program's writes of these two values fail.
  ASSERT_NE(launch("", {{"QM_PROBE_FAIL_VALUES", "proxy_type,proxy_http_port"}}), nullptr);
  HWND dialog = open_proxy_dialog();
  ASSERT_NE(dialog, nullptr);
  click(dialog, ID_SOURCE_MANUAL);
  click(dialog, ID_TYPE_HTTP);
  type_fields(dialog, "proxyhost", "3128", "sockshost", "1080");
  press(dialog, IDOK);
  // The boxes come one after the other in the order the values are written, and the next one
  // appears after the answer to the one before. The list here has to keep that order.
  for (const char* value : {"proxy_type", "proxy_http_port"}) {
    SCOPED_TRACE(value);
    std::optional<MessageBoxInfo> box = wait_box();
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, format_message(proxy_text::kWriteValue, kQuillmoorKey, value));
    answer(*box, IDOK);
  }
  ASSERT_TRUE(gone(dialog)) << describe_boxes();
  // The two values that failed are missing from the line altogether, while the other five are
  // there, including those written after the first failure.
  EXPECT_EQ(stored_proxy_values(),
            "proxy_source=2 proxy_http_auth=0 proxy_http_address=proxyhost proxy_socks_address=sockshost "
            "proxy_socks_port=1080");
}

// ---------------------------------------------------------------------------
// The options on OpenVPN's command line.

struct OptionsCase {
  const char* name;
  Values values;
  int ie;  // -1: Internet Explorer's settings untouched; 0 off; 1 on with ie_server
  const char* ie_server;
  std::string options;  // "{authfile}" stands for the connection's credentials file
  // Whether the launch is expected to open the credentials dialog. It has to be right for the test
  // to get on: a dialog nobody answers holds the launch back.
  bool dialog;
  // Whether Internet Explorer's settings are expected to be asked for, which goes by the source
  // and not by the result: the case with its proxy switched off still has true.
  bool query;
};

class ProxyOptionsTest : public ProxyTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(ProxyOptionsTest, ReachOpenVpnsCommandLine) {
  const OptionsCase& c = GetParam();
  store(c.values);
  // Done before the launch, like the stored settings. A negative value leaves the account's own
  // settings alone, for cases whose source does not look at them.
  if (c.ie >= 0) set_ie_proxy(c.ie == 1, c.ie_server);
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  if (c.dialog) {
    // Escape: nothing is written, and the options still name the file.
    HWND dialog = wait_auth_dialog();
    ASSERT_NE(dialog, nullptr);
    press(dialog, IDCANCEL);
    ASSERT_TRUE(gone(dialog));
  }
  ASSERT_TRUE(wait_runs(1)) << describe_boxes();
  std::string expected = c.options;
  size_t at = expected.find("{authfile}");
  // 10 is the length of "{authfile}". The real path depends on the machine and is known once the
  // fixture is set up, so the cases cannot contain it themselves.
  if (at != std::string::npos) expected.replace(at, 10, authfile(0));
  std::vector<std::string> calls = probe_->inet_calls();
  std::string shown_calls;
  for (const std::string& call : calls) shown_calls += call + "\n";
  EXPECT_EQ(options_of(runs()[0]), expected) << shown_calls;
  // Also covers the cases that expect no dialog: by now the run has started, so a dialog still
  // open would be one too many.
  EXPECT_TRUE(auth_dialogs().empty());
  EXPECT_FALSE(file_exists(authfile(0)));
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
  // Internet Explorer is asked twice (the size, then the record), and only
  // for its own source.
  // The probe adds a line with WinINet's answer after the second call.
  EXPECT_EQ(calls.size(), c.query ? 3u : 0u) << shown_calls;
}

// Built from kManualHttp while the program's globals are initialised. That happens in the order of
// definition within a file, so this has to stay below kManualHttp. The HTTP values replace the
// ones there and proxy_http_auth is appended.
const Values kManualAuth = with(kManualHttp, {{"proxy_http_address", "proxyhost"}, {"proxy_http_port", "3128"},
                                              {"proxy_socks_address", "sockshost"}, {"proxy_http_auth", "1"}});
// Long enough to pass the limit: "--http-proxy " is 13 characters, 13 + 95 makes 108, and a cut at
// 99 leaves 86 of the letters. Port and credentials file are lost, yet the dialog is still
// expected.
const std::string k95(95, 'a');

// The pairs to compare: an Internet Explorer host without a port gets 80; from a list by protocol
// the http entry is taken, wherever it stands; a list with https alone gives no option and no
// dialog, although authentication is on. SOCKS with authentication on opens no dialog either.
INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyOptionsTest,
    ::testing::Values(
        OptionsCase{"ConfigFileWithAuthentication", with(kManualAuth, {{"proxy_source", "0"}}), 1, "ieproxy:8080", "",
                    false, false},
        OptionsCase{"SourceThree", with(kManualAuth, {{"proxy_source", "3"}}), 1, "ieproxy:8080", "", false, false},
        OptionsCase{"ManualHttp", with(kManualAuth, {{"proxy_http_auth", "0"}}), -1, "",
                    "--http-proxy proxyhost 3128", false, false},
        OptionsCase{"ManualHttpWithAuthentication", kManualAuth, -1, "", "--http-proxy proxyhost 3128 {authfile}", true,
                    false},
        OptionsCase{"ManualSocksNeverCarriesCredentials", with(kManualAuth, {{"proxy_type", "1"}}), -1, "",
                    "--socks-proxy sockshost 1080", false, false},
        OptionsCase{"CutAt99Characters",
                    with(kManualAuth, {{"proxy_http_address", k95}}), -1, "",
                    ("--http-proxy " + k95).substr(0, 99), true, false},
        OptionsCase{"InternetExplorerHostAndPort", with(kManualAuth, {{"proxy_source", "1"}, {"proxy_http_auth", "0"}}),
                    1, "ieproxy:8080", "--http-proxy ieproxy 8080", false, true},
        OptionsCase{"InternetExplorerWithAuthentication", with(kManualAuth, {{"proxy_source", "1"}}), 1,
                    "ieproxy:8080", "--http-proxy ieproxy 8080 {authfile}", true, true},
        OptionsCase{"InternetExplorerHostAlone", with(kManualAuth, {{"proxy_source", "1"}, {"proxy_http_auth", "0"}}),
                    1, "ieproxy", "--http-proxy ieproxy 80", false, true},
        OptionsCase{"InternetExplorerPerProtocol",
                    with(kManualAuth, {{"proxy_source", "1"}, {"proxy_http_auth", "0"}}), 1,
                    "ftp=ftphost:21;http=webproxy:3128;https=secure:443", "--http-proxy webproxy 3128", false, true},
        OptionsCase{"InternetExplorerHttpsOnly", with(kManualAuth, {{"proxy_source", "1"}}), 1, "https=secure:443", "",
                    false, true},
        OptionsCase{"InternetExplorerDirectAsksNothing", with(kManualAuth, {{"proxy_source", "1"}}), 0, "ieproxy:8080",
                    "", false, true}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Dialog 250 and the credentials file.

// The peer holds before it connects: running (it has read its command
// line) -> the test looks -> go.
std::string holding_scenario(const std::string& running, const std::string& go, const std::string& end) {
  // The first signal tells the test that the peer has started, the second lets it go on, so files
  // can be looked at in between without a race. The end text must bring its own line breaks, as
  // nothing is added after it.
  return "[connect]\nprint Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14 starting\nset_signal " + running +
         "\nwait_signal " + go + "\n" + end;
}

TEST_F(ProxyTest, CredentialsGoToAFileOnlyAdministratorsCanReadUntilTheConnectionIsUp) {
  store(kManualAuth);
  // The signals exist before the program is launched, since their names are written into the
  // scenario and the peer refers to them.
  Signal running(signal_name("running")), go(signal_name("go"));
  ASSERT_TRUE(world_.write_scenario(holding_scenario(running.name(), go.name(), std::string("print ") + kMarkerLine +
                                                                                    "\nwait_event\n")));
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND dialog = wait_auth_dialog();
  ASSERT_NE(dialog, nullptr);
  // Asked on the connection's own thread: the tray goes on answering.
  EXPECT_NE(GetWindowThreadProcessId(dialog, nullptr), GetWindowThreadProcessId(main_, nullptr));
  EXPECT_TRUE(main_thread_idle(3000));
  EXPECT_TRUE(GetWindowLongA(GetDlgItem(dialog, ID_AUTH_PASSWORD), GWL_STYLE) & ES_PASSWORD);
  EXPECT_EQ(GetWindow(dialog, GW_OWNER), nullptr);
  EXPECT_TRUE(type_text(dialog, ID_AUTH_USERNAME, L"alice"));
  EXPECT_TRUE(type_text(dialog, ID_AUTH_PASSWORD, L"tulip-7 secret"));
  press(dialog, IDOK);
  ASSERT_TRUE(gone(dialog));
  // The peer is now at its hold point, so the run is recorded and the connection is not up yet.
  // The file has to be examined in this stretch: it is deleted once the connection is made.
  ASSERT_TRUE(running.wait()) << describe_boxes();

  const std::string path = authfile(0);
  EXPECT_EQ(options_of(runs()[0]), "--http-proxy proxyhost 3128 " + path);
  std::string bytes;
  ASSERT_TRUE(read_file(path, &bytes));
  // User name and password stand on a line each, both ended by CR LF, and the blank inside the
  // password is kept as typed.
  EXPECT_EQ(bytes, "alice\r\ntulip-7 secret\r\n");
  const std::string user = current_user_sid();
  ASSERT_FALSE(user.empty());
  // File and folder are held to the same list. Checking the file alone would not show who can get
  // at the folder it is made in.
  for (const std::string& made : {path, folder_}) {
    SCOPED_TRACE(made);
    if (running_under_wine()) {
      // Wine keeps no security descriptor of a file: it shows one made from
      // the Unix permissions, which the descriptor given at creation set.
      // Access for anyone else would show as an entry for Everyone (S-1-1-0).
      EXPECT_EQ(file_access_list(made), " S-1-5-18:allow:0x1f01ff " + user + ":allow:0x1f01ff");
    } else {
      // Not the user: a process of the user's that is not elevated could
      // open the file by its name, whatever its folder allows.
      EXPECT_EQ(file_access_list(made), "protected S-1-5-18:allow:0x1f01ff S-1-5-32-544:allow:0x1f01ff")
          << "SYSTEM and the administrators alone";
    }
  }

  // From here the peer prints the marker line, the status turns to connected and the file goes.
  // The checks follow that order.
  go.set();
  HWND status = wait_status_window("office");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(wait_status_text(status, conn_text::kConnected));
  EXPECT_TRUE(wait_until([&] { return !file_exists(path); }, kConnTimeoutMs)) << "deleted once connected";

  // The password shows nowhere.
  std::string log;
  // Waits until the marker is in the log before looking for the password. An empty or half-written
  // log would not contain it either and would prove nothing.
  ASSERT_TRUE(wait_until([&] { return read_file(log_file("office"), &log) && log.find(kMarkerLine) != std::string::npos; },
                         kConnTimeoutMs))
      << "the log does not hold the output: " << log;
  EXPECT_EQ(log.find("tulip"), std::string::npos);
  EXPECT_EQ(view_text(status).find("tulip"), std::string::npos);
}

struct EndCase {
  const char* name;
  bool launch_fails;  // openvpn.exe is gone: the launch fails after the options
};

class ProxyFileEndTest : public ProxyTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProxyFileEndTest, TheCredentialsFileIsDeleted) {
  store(kManualAuth);
  Signal running(signal_name("running")), go(signal_name("go"));
  ASSERT_TRUE(world_.write_scenario(holding_scenario(running.name(), go.name(), "exit 1\n")));
  ASSERT_NE(launch(), nullptr);
  if (GetParam().launch_fails) {
    // Deleted while the program is already running, so start-up is not affected and it is the
    // launch, after the dialog, that fails.
    ASSERT_TRUE(DeleteFileA(world_.openvpn_exe().c_str()));
  }
  command(IDM_CONNECT);
  HWND dialog = wait_auth_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(type_text(dialog, ID_AUTH_USERNAME, L"alice"));
  EXPECT_TRUE(type_text(dialog, ID_AUTH_PASSWORD, L"tulip-7"));
  press(dialog, IDOK);
  ASSERT_TRUE(gone(dialog));
  const std::string path = authfile(0);
  if (GetParam().launch_fails) {
    std::optional<MessageBoxInfo> box = wait_box();
    ASSERT_TRUE(box.has_value());
    // Tests the beginning only, because the rest of the message may vary with the system's error.
    EXPECT_EQ(box->text.rfind("CreateProcess failed", 0), 0u) << box->text;
    // The launch got as far as the file: it is there while the failure
    // is told, and deleted once the box is answered.
    std::string bytes;
    // Has to be read while the box is still open: once it is answered the file is deleted, and a
    // file that was never written would look the same.
    EXPECT_TRUE(read_file(path, &bytes)) << "the credentials file was never written";
    EXPECT_EQ(bytes, "alice\r\ntulip-7\r\n");
    answer(*box, IDOK);
  } else {
    ASSERT_TRUE(running.wait()) << describe_boxes();
    EXPECT_TRUE(file_exists(path));
    go.set();  // OpenVPN ends without connecting
  }
  // Both ways end here: after the failed launch was confirmed, or after the peer left with exit
  // code 1 without ever being connected.
  EXPECT_TRUE(wait_until([&] { return !file_exists(path); }, kConnTimeoutMs));
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyFileEndTest,
                         ::testing::Values(EndCase{"WhenTheOutputEnds", false},
                                           EndCase{"WhenTheLaunchFailsAfterTheOptions", true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyTest, TheCloseBoxWritesNothingAndAFileThatCannotBeMadeShows1609) {
  store(kManualAuth);
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND dialog = wait_auth_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(type_text(dialog, ID_AUTH_USERNAME, L"alice"));
  close_with_close_box(dialog);
  ASSERT_TRUE(gone(dialog));
  ASSERT_TRUE(wait_runs(1)) << describe_boxes();
  EXPECT_EQ(options_of(runs()[0]), "--http-proxy proxyhost 3128 " + authfile(0));
  EXPECT_FALSE(file_exists(authfile(0)));
  // Disconnected once it is connecting, and gone before the next Connect.
  HWND status = wait_status_window("office");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(wait_status_text(status, conn_text::kConnecting));
  command(IDM_DISCONNECT);
  ASSERT_TRUE(wait_until([&] { return !IsWindow(status); }, kConnTimeoutMs)) << describe_boxes();

  // A folder in the file's place: it cannot be created.
  ASSERT_TRUE(make_dirs(authfile(0)));
  command(IDM_CONNECT);
  dialog = wait_auth_dialog();
  ASSERT_NE(dialog, nullptr);
  give_credentials(dialog);
  // The box comes while the dialog is still being ended, so it is answered first and the dialog is
  // expected to go afterwards.
  answer_create_auth_file_box();
  ASSERT_TRUE(gone(dialog));
  ASSERT_TRUE(wait_runs(2)) << "the launch goes on; boxes: " << describe_boxes();
  EXPECT_EQ(options_of(runs()[1]), "--http-proxy proxyhost 3128 " + authfile(0));
  RemoveDirectoryA(authfile(0).c_str());
}

// However dialog 250 ends, its password field holds nothing when it goes.
struct EndAuthCase {
  const char* name;
  bool close_box;  // else Cancel (the Escape key)
};

class ProxyAuthEndTest : public ProxyTest, public ::testing::WithParamInterface<EndAuthCase> {};

TEST_P(ProxyAuthEndTest, LeavesNoPasswordInItsField) {
  store(kManualAuth);
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND dialog = wait_auth_dialog();
  ASSERT_NE(dialog, nullptr);
  // The launch asks on the connection's own thread.
  ASSERT_TRUE(probe_->watch_thread(GetWindowThreadProcessId(dialog, nullptr)));
  EXPECT_TRUE(type_text(dialog, ID_AUTH_USERNAME, L"alice"));
  EXPECT_TRUE(type_text(dialog, ID_AUTH_PASSWORD, L"tulip-7"));
  if (GetParam().close_box) {
    close_with_close_box(dialog);
  } else {
    press(dialog, IDCANCEL);
  }
  // gone() would accept a hidden window, but the probe's record is made when the field is
  // destroyed, so this waits for the destruction.
  ASSERT_TRUE(wait_until([&] { return !IsWindow(dialog); }, kConnTimeoutMs));
  std::vector<std::string> destroyed;
  for (const std::string& call : probe_->calls())
    if (call.rfind("destroyed password field", 0) == 0) destroyed.push_back(call);
  // Compares the whole list, so it fails if the field still held text, and also if no destruction
  // was recorded at all.
  EXPECT_EQ(destroyed, std::vector<std::string>{"destroyed password field length=0"});
  EXPECT_FALSE(file_exists(authfile(0)));
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyAuthEndTest,
                         ::testing::Values(EndAuthCase{"Cancel", false}, EndAuthCase{"CloseBox", true}),
                         [](const ::testing::TestParamInfo<EndAuthCase>& info) { return std::string(info.param.name); });

// A Disconnect while a prompt of the connection is open closes the prompt as
// Cancel does: the passphrase (150) and user name (180) dialogs of its
// OpenVPN, and the proxy credentials (250) of its launch.
enum class OpenPrompt { PASSPHRASE, AUTH, PROXY_CREDENTIALS };

struct StopPromptCase {
  const char* name;
  OpenPrompt prompt;
};

class StopPromptTest : public ProxyTest, public ::testing::WithParamInterface<StopPromptCase> {
 protected:
  // Looks once and gives null when the prompt is not there; the test polls it through
  // wait_window(). The proxy credentials are the default branch, so every path returns a value.
  HWND find_prompt(OpenPrompt prompt) const {
    switch (prompt) {
      case OpenPrompt::PASSPHRASE:
        return find_passphrase_dialog(q_->pid());
      case OpenPrompt::AUTH:
        return find_auth_dialog(q_->pid());
      default: {
        std::vector<HWND> found = auth_dialogs();
        return found.empty() ? nullptr : found.front();
      }
    }
  }
};

TEST_P(StopPromptTest, ADisconnectClosesIt) {
  const OpenPrompt prompt = GetParam().prompt;
  // The proxy prompt comes from the program before OpenVPN is started, so settings are enough and
  // the default scenario stays. The other two are asked for by OpenVPN's output, so the peer has
  // to print the prompt and then wait for a reply; no proxy is stored, so no other dialog comes
  // first.
  if (prompt == OpenPrompt::PROXY_CREDENTIALS) {
    store(kManualAuth);
  } else {
    const char* text = prompt == OpenPrompt::PASSPHRASE ? "Enter PEM pass phrase:" : "Enter Auth Username:";
    ASSERT_TRUE(world_.write_scenario(std::string("[connect]\nprint Thu Jan  1 10:00:00 2026 OpenVPN 2.6.14\nraw ") +
                                      text + "\ntimeout 10000\nread\nwait_event\nexit 0\n"));
  }
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND dialog = wait_window([&] { return find_prompt(prompt); });
  ASSERT_NE(dialog, nullptr) << "no prompt; boxes: " << describe_boxes();
  const int first_field = prompt == OpenPrompt::PASSPHRASE ? 151 : prompt == OpenPrompt::AUTH ? 181 : ID_AUTH_USERNAME;
  // Something is typed first, so that the prompt is closed with an entry in progress and not just
  // in its untouched state.
  EXPECT_TRUE(type_text(dialog, first_field, L"alice"));
  command(IDM_DISCONNECT);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog); }, kConnTimeoutMs)) << "the prompt stays open";
  EXPECT_TRUE(wait_until([&] { return status_window("office") == nullptr; }, kConnTimeoutMs)) << describe_boxes();
  ASSERT_TRUE(main_thread_idle());
  if (prompt == OpenPrompt::PROXY_CREDENTIALS) {
    // The credentials are asked for before the process is created, so a stop at this point must
    // leave no run behind and no file.
    EXPECT_TRUE(runs().empty()) << "OpenVPN was started after the stop";
    EXPECT_FALSE(file_exists(authfile(0)));
  }
  // The connection can be used again.
  command(IDM_CONNECT);
  // The same prompt has to come up again. That shows that the stop left the connection neither
  // marked as running nor stuck on its old thread.
  dialog = wait_window([&] { return find_prompt(prompt); });
  EXPECT_NE(dialog, nullptr) << describe_boxes();
  EXPECT_TRUE(boxes(nullptr).empty()) << describe_boxes();
}

INSTANTIATE_TEST_SUITE_P(Prompt, StopPromptTest,
                         ::testing::Values(StopPromptCase{"Passphrase", OpenPrompt::PASSPHRASE},
                                           StopPromptCase{"UserName", OpenPrompt::AUTH},
                                           StopPromptCase{"ProxyCredentials", OpenPrompt::PROXY_CREDENTIALS}),
                         [](const ::testing::TestParamInfo<StopPromptCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ProxyTest, TwoLaunchesAskingAtOnceKeepToTheirOwnFiles) {
  ASSERT_TRUE(world_.add_config("alpha.ovpn"));
  ASSERT_TRUE(world_.add_config("beta.ovpn"));
  // Without office the table holds alpha and beta alone. Their order is that of the folder search,
  // so the indexes are looked up below and not assumed.
  ASSERT_TRUE(DeleteFileA(join(world_.config(), "office.ovpn").c_str()));
  store(kManualAuth);
  Signal alpha_running(signal_name("a_running")), alpha_go(signal_name("a_go"));
  Signal beta_running(signal_name("b_running")), beta_go(signal_name("b_go"));
  // A file that tells beta's two runs apart. The first run does not find it, creates it and
  // connects straight away; the second finds it and holds on its signals. The path is escaped
  // because it stands inside the scenario text.
  const std::string first_done = join(world_.root(), "beta-first-run");
  const std::string marker = std::string("print ") + kMarkerLine + "\n";
  ASSERT_TRUE(world_.write_scenario(
      "[connect alpha.ovpn]\nset_signal " + alpha_running.name() + "\nwait_signal " + alpha_go.name() + "\n" + marker +
      "wait_event\n"
      "[connect beta.ovpn]\nif_file " + qm_peer::escape_text(first_done) + "\nset_signal " + beta_running.name() + "\nwait_signal " +
      beta_go.name() + "\nelse\ntouch " + qm_peer::escape_text(first_done) + "\nend\n" + marker + "wait_event\n"));
  ASSERT_NE(launch(), nullptr);
  const int alpha = table_index("alpha"), beta = table_index("beta");
  ASSERT_GE(alpha, 0);
  ASSERT_GE(beta, 0);
  const DWORD main_thread = GetWindowThreadProcessId(main_, nullptr);

  // beta comes up once, then its Reconnect launches it again, which asks
  // on a connection thread; every launch asks on its own thread.
  command(IDM_CONNECT + beta);
  HWND dialog = wait_auth_dialog();
  ASSERT_NE(dialog, nullptr);
  type_text(dialog, ID_AUTH_USERNAME, L"bob");
  type_text(dialog, ID_AUTH_PASSWORD, L"b-first");
  press(dialog, IDOK);
  HWND beta_status = wait_status_window("beta");
  ASSERT_NE(beta_status, nullptr);
  ASSERT_TRUE(wait_status_text(beta_status, conn_text::kConnected))
      << status_text(beta_status) << "\n" << describe_runs(world_.peer_runs()) << describe_boxes();
  press(beta_status, ID_RECONNECT);
  // Waits for the dialog of the second launch. The first one was answered before beta connected,
  // so what is found now belongs to the Reconnect.
  HWND beta_dialog = wait_window([&] {
    for (HWND w : auth_dialogs())
      if (GetWindowThreadProcessId(w, nullptr) != main_thread) return w;
    return static_cast<HWND>(nullptr);
  });
  ASSERT_NE(beta_dialog, nullptr) << "no dialog on beta's own thread";

  // Meanwhile alpha from the menu, on a thread of its own.
  command(IDM_CONNECT + alpha);
  HWND alpha_dialog = wait_window([&] {
    for (HWND w : auth_dialogs())
      if (w != beta_dialog && GetWindowThreadProcessId(w, nullptr) != main_thread) return w;
    return static_cast<HWND>(nullptr);
  });
  ASSERT_NE(alpha_dialog, nullptr);
  ASSERT_EQ(auth_dialogs().size(), 2u);
  type_text(alpha_dialog, ID_AUTH_USERNAME, L"anna");
  type_text(alpha_dialog, ID_AUTH_PASSWORD, L"a-secret");
  type_text(beta_dialog, ID_AUTH_USERNAME, L"bob");
  type_text(beta_dialog, ID_AUTH_PASSWORD, L"b-second");
  // alpha is answered first although beta asked first. If the two launches shared an index or a
  // buffer, the wrong name, password or path would show up in one of the files.
  press(alpha_dialog, IDOK);
  ASSERT_TRUE(alpha_running.wait()) << describe_boxes();
  // This also relies on the file of beta's first run having been deleted when that run connected.
  EXPECT_FALSE(file_exists(authfile(beta))) << "beta's dialog has not been answered";
  press(beta_dialog, IDOK);
  ASSERT_TRUE(beta_running.wait()) << describe_boxes();

  std::string bytes;
  EXPECT_TRUE(read_file(authfile(alpha), &bytes));
  EXPECT_EQ(bytes, "anna\r\na-secret\r\n");
  EXPECT_TRUE(read_file(authfile(beta), &bytes));
  EXPECT_EQ(bytes, "bob\r\nb-second\r\n");
  const std::vector<PeerRun> all = runs();
  // The runs are beta's first, then alpha's, then beta's second, held in that order by the two
  // dialogs. all[2] is therefore the launch that followed the Reconnect.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(options_of(*run_for(all, "alpha.ovpn")), "--http-proxy proxyhost 3128 " + authfile(alpha));
  EXPECT_EQ(options_of(all[2]), "--http-proxy proxyhost 3128 " + authfile(beta));

  // alpha connecting removes its own file only.
  alpha_go.set();
  HWND alpha_status = wait_status_window("alpha");
  ASSERT_NE(alpha_status, nullptr);
  ASSERT_TRUE(wait_status_text(alpha_status, conn_text::kConnected));
  EXPECT_TRUE(wait_until([&] { return !file_exists(authfile(alpha)); }, kConnTimeoutMs));
  // Checked while beta is still held before its connection, the one stretch in which its file has
  // to exist although alpha's is already gone.
  EXPECT_TRUE(file_exists(authfile(beta)));
  beta_go.set();
  EXPECT_TRUE(wait_status_text(beta_status, conn_text::kConnected));
  EXPECT_TRUE(wait_until([&] { return !file_exists(authfile(beta)); }, kConnTimeoutMs));
}

// ---------------------------------------------------------------------------
// Where the credentials files go: ProgramData\Quillmoor, which only SYSTEM
// and the administrators may open, whatever the environment says.

struct EnvironmentCase {
  const char* name;
  const char* variable;
  const char* folder;  // below the world's temporary folder; null: one that does not exist
};

// googletest finds this by argument-dependent lookup and prints the case by its name. Without it a
// failure would list the raw bytes of the struct.
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class ProxyFolderTest : public ProxyTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(ProxyFolderTest, TheEnvironmentHasNoSay) {
  const EnvironmentCase& c = GetParam();
  // A null folder becomes a name of 90 letters that is never created, so the variable then points
  // to something that does not exist.
  const std::string folder = join(tmp_, c.folder != nullptr ? c.folder : std::string(90, 'n'));
  if (c.folder != nullptr) {
    ASSERT_TRUE(make_dirs(folder));
  }
  // Address and port are one character each to leave room for the path. "--http-proxy h 1 " takes
  // 17 of the 99 characters the options may have, so a longer host could cut the file name off.
  store(with(kManualAuth, {{"proxy_http_address", "h"}, {"proxy_http_port", "1"}}));
  ASSERT_TRUE(launch_without_probe({{c.variable, folder}})) << describe_boxes();
  // The expected path is the same for all the variables. It was worked out in the test's own
  // process, which does not have the changed value.
  EXPECT_EQ(connect_declining_credentials(), "--http-proxy h 1 " + authfile(0));
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyFolderTest,
    ::testing::Values(EnvironmentCase{"TemporaryFolderElsewhere", "TMP", "elsewhere"},
                      EnvironmentCase{"TemporaryFolderMissing", "TMP", nullptr},
                      EnvironmentCase{"TemporaryFolderTooLong", "TMP",
                                      "llllllllllllllllllllllllllllllllllllllll folder\\mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm folder"},
                      EnvironmentCase{"ProgramDataElsewhere", "ProgramData", "elsewhere"},
                      EnvironmentCase{"AllUsersProfileElsewhere", "ALLUSERSPROFILE", "elsewhere"}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.name); });

// ProgramData\Quillmoor there before the program: a link to a folder of
// the user's, or a folder that lets everyone in. The credentials go to
// neither: 1609, and the launch goes on without them. A folder whose owner
// is trusted is given the administrators' access list instead: under Wine
// every file's owner shows as the user, so there it is refused too.
struct FolderBeforeCase {
  const char* name;
  // True puts a link at the credentials folder's place, false an ordinary folder that gives
  // everyone full access.
  bool link;
};

void PrintTo(const FolderBeforeCase& c, std::ostream* os) { *os << c.name; }

class ProxyFolderBeforeTest : public ProxyTest, public ::testing::WithParamInterface<FolderBeforeCase> {};

TEST_P(ProxyFolderBeforeTest, IsNotTrustedBlindly) {
  const FolderBeforeCase& c = GetParam();
  store(with(kManualAuth, {{"proxy_http_address", "h"}, {"proxy_http_port", "1"}}));
  const std::string users = join(world_.root(), "users folder");
  ASSERT_TRUE(make_dirs(users));
  std::unique_ptr<ScopedLink> link;
  if (c.link) {
    // The link takes the very name the program will use and leads to the users folder, so a file
    // written through it would turn up there. The pointer keeps the link in place until the test
    // body ends.
    link.reset(new ScopedLink(folder_, users, true));
    ASSERT_EQ(link->error(), "");
  } else {
    PSECURITY_DESCRIPTOR open_to_all = nullptr;
    // The text describes a protected access list with one entry, full access for Everyone, which
    // files and folders made inside inherit.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                     &open_to_all, nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, open_to_all, FALSE};
    BOOL made = CreateDirectoryA(folder_.c_str(), &attributes);
    // Freed after the folder is made, because the attributes point into it, and before the ASSERT,
    // so that a failure does not leave it allocated.
    LocalFree(open_to_all);
    ASSERT_TRUE(made);
  }
  ASSERT_NE(launch(), nullptr);
  command(IDM_CONNECT);
  HWND dialog = wait_auth_dialog();
  ASSERT_NE(dialog, nullptr);
  give_credentials(dialog);
  // A folder made before by the user who owns the machine (under Wine,
  // where that user owns the Windows folder too) is taken and its access
  // list set again; a link never is.
  const bool fixed = !c.link;
  // A box is expected for the link alone. With the ordinary folder the launch runs through without
  // one, and the check for open boxes at the end holds it to that.
  if (!fixed) {
    answer_create_auth_file_box();
  }
  ASSERT_TRUE(gone(dialog));
  ASSERT_TRUE(wait_runs(1)) << "the launch goes on; boxes: " << describe_boxes();
  // The option names the file in both cases, including the one where it could not be made.
  EXPECT_EQ(options_of(runs()[0]), "--http-proxy h 1 " + authfile(0));
  // The two entries are "." and "..", so 2 means that the folder is empty.
  EXPECT_EQ(list_folder(users).size(), 2u) << "something was written into the user's folder";
  if (fixed && !running_under_wine()) {
    // Wine keeps no access list it is given.
    EXPECT_EQ(file_access_list(folder_), "protected S-1-5-18:allow:0x1f01ff S-1-5-32-544:allow:0x1f01ff");
  }
  EXPECT_TRUE(boxes().empty()) << describe_boxes();
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyFolderBeforeTest,
                         ::testing::Values(FolderBeforeCase{"ALinkToAFolderOfTheUsers", true},
                                           FolderBeforeCase{"AFolderOpenToEveryone", false}),
                         [](const ::testing::TestParamInfo<FolderBeforeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ProxyTest, TheProxySettingsAreLoadedAfterTheConnectNamesAreChecked) {
  // A --connect name that matches nothing ends start-up before the proxy
  // settings are loaded: 1238 alone.
  const std::string missing = join(tmp_, std::string(90, 'n'));
  Quillmoor::Outcome out = startup("--connect nowhere.ovpn", {{"TMP", missing}});
  EXPECT_TRUE(ended_with_box(out, format_text(text::kAutostartMissing, "nowhere.ovpn"), 1));
}

TEST_F(ProxyTest, EachValueReachesOpenVpnAsOneArgument) {
  // A stored address that tries to add an option of its own.
  store(with(kManualAuth, {{"proxy_http_address", "h --up"}, {"proxy_http_port", "1"}}));
  ASSERT_TRUE(launch_without_probe({})) << describe_boxes();
  const std::string path = authfile(0);
  // The blank inside the value makes the quotes necessary. The text is compared first, and then
  // the arguments as the peer received them, which shows that the quoting is read back as
  // intended.
  const std::string expected = "--http-proxy \"h --up\" 1 " + path;
  EXPECT_EQ(connect_declining_credentials(), expected);
  ASSERT_FALSE(runs().empty());
  const PeerRun run = runs()[0];
  // The last four arguments are the option, the address, the port and the file. Had the address
  // been split, they would be h, --up, 1 and the path. The minimum keeps the start within the list
  // when a run has fewer than four.
  const std::vector<std::string> tail(run.argv.end() - std::min<size_t>(run.argv.size(), 4), run.argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--http-proxy", "h --up", "1", path}));
}

TEST_F(ProxyTest, TheSettingsApplyAlsoWithoutTheMenuItem) {
  store(with(kManualAuth, {{"proxy_http_auth", "0"}}));
  // The switch is given on the program's command line and the settings come from the store, so the
  // dialog is not needed and not opened here. The stored proxy must reach the run all the same.
  ASSERT_NE(launch("--allow_proxy 0"), nullptr);
  EXPECT_EQ(connect_and_read_options(0), "--http-proxy proxyhost 3128");
}

}  // namespace
}  // namespace e2e
