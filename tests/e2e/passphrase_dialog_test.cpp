// Change Password end to end: the test sends the program the command of a
// configuration's Change Password item, types into dialog 170 as a user
// would, reads and answers the message boxes, and checks the key file with
// the openssl tool: it opens with the new passphrase and not with the old,
// or, after a failure, is byte for byte what it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "key_samples.h"
#include "openssl_command.h"
#include "prompt_helpers.h"
#include "quillmoor_test.h"

namespace e2e {
namespace {

const char kOld[] = "oldpass1";
const wchar_t kOldW[] = L"oldpass1";
const char kNew[] = "newpass22";
const wchar_t kNewW[] = L"newpass22";

// Dialog 170's texts and controls.
const char kChanged[] = "Your password has been changed.";                                    // 1511
const char kMismatch[] = "The passwords you typed do not match. Try again.";                   // 1503
const char kTooShort[] = "Your new password must be at least 8 characters long.";              // 1504
const char kUnknownFormat[] = "Unknown keyfile format.";                                       // 1506
const char kOpenKey[] = "Error opening private key file (%s).";                                // 1507
const char kWrongOld[] = "The old password is incorrect.";                                     // 1508
const char kOpenForWriting[] = "Error opening private key file for writing (%s).";             // 1509
const char kWriteKey[] = "Error writing new private key file (%s).";                           // 1510
const char kReadPkcs12[] = "Error reading PKCS #12 file (%s).";                                // 1512
const char kCreatePkcs12[] = "Error creating new PKCS #12 object. Change Password has failed.";  // 1513
const char kBadCharacters[] =                                                                  // 1524
    "Your new password contains non-valid characters. Please choose another one.";
const char kNoKeyOption[] = "Your config file does not contain any \"key\" or \"pkcs12\" option.";  // 1518
constexpr int kOldField = 174, kNewField = 175, kConfirmField = 176, kPathLabel = 177, kKindLabel = 178;
constexpr int kChangePassword = 800;

// Keys made once for the suite with the openssl tool, all under kOld.
struct Keys {
  keytest::TempFolder folder;
  std::string error;

  bool make() {
    const char* steps[] = {
        "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {plain.key}",
        "rsa -in {plain.key} -traditional -aes128 -passout pass:oldpass1 -out {office.key}",
        "pkey -in {plain.key} -pubout -out {public.pem}",
        "req -x509 -new -key {plain.key} -subj /CN=client -days 30 -out {client.crt}",
        "req -x509 -newkey rsa:2048 -nodes -keyout {ca.key} -subj /CN=ca -days 30 -out {ca.crt}",
        "pkcs12 -export -inkey {plain.key} -in {client.crt} -certfile {ca.crt} -name office "
        "-passout pass:oldpass1 -out {office.p12}",
    };
    if (!folder.ok()) return false;
    for (const char* step : steps) {
      if (keytest::run_openssl(folder, step, "output.txt") != 0) {
        std::string output;
        keytest::read_whole(folder.file("output.txt"), &output);
        error = std::string("openssl ") + step + ":\n" + output;
        return false;
      }
    }
    return true;
  }
  std::string bytes(const std::string& name) const {
    std::string b;
    keytest::read_whole(folder.file(name), &b);
    return b;
  }
};

Keys* g_keys = nullptr;

class ChangePasswordTest : public QuillmoorTest {
 protected:
  static void SetUpTestSuite() {
    g_keys = new Keys;
    if (!g_keys->make()) setup_error_ = g_keys->error.empty() ? "cannot run the openssl tool" : g_keys->error;
  }
  static void TearDownTestSuite() {
    delete g_keys;
    g_keys = nullptr;
  }
  void SetUp() override {
    QuillmoorTest::SetUp();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }
  void TearDown() override {
    // A key made read-only by a test must not stop the world's removal.
    for (const char* name : {"office.key", "office.p12"})
      SetFileAttributesA(join(world_.config(), name).c_str(), FILE_ATTRIBUTE_NORMAL);
    QuillmoorTest::TearDown();
  }

  // The configuration office.ovpn with the option line, the key file, and
  // the program with its main window.
  void start_with(const std::string& option_line, const EnvOverrides& env = {}) {
    ASSERT_TRUE(world_.add_config("office.ovpn", "client\nremote 192.0.2.1\n" + option_line + "\n"));
    q_ = start("", env);
    ASSERT_NE(q_, nullptr);
    main_ = q_->wait_main_window();
    ASSERT_NE(main_, nullptr);
  }
  std::string key_path(const std::string& name) const { return join(world_.config(), name); }
  void put_key(const std::string& material, const std::string& as) {
    ASSERT_TRUE(write_file(key_path(as), g_keys->bytes(material)));
  }
  std::string key_bytes(const std::string& name) const {
    std::string b;
    read_file(key_path(name), &b);
    return b;
  }

  // The program's dialog 170, shown.
  HWND find_dialog() const {
    for (HWND w : find_windows_of_class(q_->pid(), "#32770"))
      if (IsWindowVisible(w) && GetDlgItem(w, kOldField) != nullptr && GetDlgItem(w, kKindLabel) != nullptr) return w;
    return nullptr;
  }
  int count_dialogs() const {
    int n = 0;
    for (HWND w : find_windows_of_class(q_->pid(), "#32770"))
      if (GetDlgItem(w, kOldField) != nullptr && GetDlgItem(w, kKindLabel) != nullptr) ++n;
    return n;
  }
  HWND open_dialog() {
    PostMessageA(main_, WM_COMMAND, kChangePassword + table_index(world_.config(), "office.ovpn"), 0);
    return wait_window([&] { return find_dialog(); });
  }
  void fill(HWND dialog, const std::wstring& old_text, const std::wstring& new_text, const std::wstring& confirm) {
    EXPECT_TRUE(type_text(dialog, kOldField, old_text));
    EXPECT_TRUE(type_text(dialog, kNewField, new_text));
    EXPECT_TRUE(type_text(dialog, kConfirmField, confirm));
  }

  // The one message box the program shows next: its text, after checking
  // that it is the standard warning with only OK, which is then pressed.
  std::string answer_box() {
    std::optional<MessageBoxInfo> box = q_->wait_message_box(text::kCaption, kPromptTimeoutMs);
    if (!box) return "(no message box)";
    EXPECT_EQ(box->icon, BoxIcon::WARNING) << box->describe();
    EXPECT_EQ(box->buttons, std::vector<int>{IDOK}) << box->describe();
    press(box->hwnd, IDOK);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(box->hwnd); }, kPromptTimeoutMs));
    return box->text;
  }
  // OK pressed: the box it brings, answered.
  std::string press_ok(HWND dialog) {
    press(dialog, IDOK);
    return answer_box();
  }
  bool closes(HWND dialog) { return wait_until([&] { return !IsWindow(dialog); }, kPromptTimeoutMs); }
  // Returns once the program's main thread, which runs the dialog, has
  // finished what it was doing: it answers a message sent to its window.
  void sync() {
    DWORD_PTR ignored;
    ASSERT_TRUE(SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &ignored));
  }
  // After its box went, the dialog is still there, and nothing else shows.
  bool stays_open(HWND dialog) {
    sync();
    return IsWindow(dialog) && IsWindowVisible(dialog) && !q_->wait_message_box(text::kCaption, 0).has_value();
  }

  // What the openssl tool reads from the key with a passphrase: the public
  // key, empty when it cannot open it.
  std::string public_key(const std::string& name, bool pkcs12, const std::string& passphrase) {
    keytest::TempFolder check;
    if (!check.ok() || !keytest::write_whole(check.file("key"), key_bytes(name))) return "";
    // Through a file: a command line would not carry the bytes of a
    // non-ASCII passphrase unchanged.
    if (!keytest::write_whole(check.file("pass"), passphrase + "\n")) return "";
    const std::string pass = " -passin file:{pass}";
    if (pkcs12) {
      if (keytest::run_openssl(check, "pkcs12 -in {key} -nocerts -nodes -out {plain}" + pass) != 0) return "";
      if (keytest::run_openssl(check, "pkey -in {plain} -pubout -out {public}") != 0) return "";
    } else if (keytest::run_openssl(check, "pkey -in {key} -pubout -out {public}" + pass) != 0) {
      return "";
    }
    std::string b;
    keytest::read_whole(check.file("public"), &b);
    return b;
  }

  static std::string setup_error_;
  Quillmoor* q_ = nullptr;
  HWND main_ = nullptr;
};

std::string ChangePasswordTest::setup_error_;

TEST_F(ChangePasswordTest, PemKeyChangedFromTheDialog) {
  start_with("key office.key");
  put_key("office.key", "office.key");
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(caption_of(dialog), "Change Password (office)");
  // The hidden labels carry the key's path and kind; nobody sees them.
  EXPECT_EQ(control_text_of(GetDlgItem(dialog, kPathLabel)), key_path("office.key"));
  EXPECT_EQ(control_text_of(GetDlgItem(dialog, kKindLabel)), "2");
  for (int label : {kPathLabel, kKindLabel}) {
    RECT r;
    ASSERT_TRUE(GetWindowRect(GetDlgItem(dialog, label), &r));
    EXPECT_EQ(r.right - r.left, 0);
    EXPECT_EQ(r.bottom - r.top, 0);
  }

  fill(dialog, kOldW, kNewW, kNewW);
  EXPECT_EQ(press_ok(dialog), kChanged);
  EXPECT_TRUE(closes(dialog));
  EXPECT_EQ(public_key("office.key", false, kNew), g_keys->bytes("public.pem"));
  EXPECT_EQ(public_key("office.key", false, kOld), "");
  EXPECT_FALSE(file_exists(key_path("office.key.qmnew")));
}

// An OpenSSL configuration that OPENSSL_CONF names (as HKCU\Environment can
// set it for the elevated program) asks libcrypto to load a DLL as a
// provider and as an engine. The key is changed, and the DLL never loaded.
TEST_F(ChangePasswordTest, OpensslConfigurationInTheEnvironmentLoadsNothing) {
  // tests/loadmark: loaded, it writes "qm_loadmark.dll.loaded" beside itself.
  const std::string loadmark_dll = test_build_file("QM_LOADMARK_DLL", "loadmark", "qm_loadmark.dll");
  const std::string mark_folder = join(world_.root(), "open ssl");
  const std::string dll = join(mark_folder, "qm_loadmark.dll");
  const std::string record = dll + ".loaded";
  ASSERT_TRUE(make_dirs(mark_folder));
  ASSERT_TRUE(CopyFileA(loadmark_dll.c_str(), dll.c_str(), TRUE)) << loadmark_dll;
  // The DLL notes a load: shown here in this process, then forgotten.
  HMODULE own = LoadLibraryA(dll.c_str());
  ASSERT_NE(own, nullptr);
  FreeLibrary(own);
  ASSERT_TRUE(file_exists(record));
  ASSERT_TRUE(DeleteFileA(record.c_str()));

  // Backslashes are escapes in OpenSSL's configuration syntax; Windows takes
  // forward slashes in a path as well.
  std::string module = dll;
  for (char& c : module)
    if (c == '\\') c = '/';
  const std::string conf = join(mark_folder, "openssl.cnf");
  ASSERT_TRUE(write_file(conf,
                         "openssl_conf = quillmoor_test\n\n"
                         "[quillmoor_test]\nproviders = providers_section\nengines = engines_section\n\n"
                         "[providers_section]\nmark = mark_provider\n\n"
                         "[mark_provider]\nmodule = " + module + "\nactivate = 1\n\n"
                         "[engines_section]\nmark = mark_engine\n\n"
                         "[mark_engine]\ndynamic_path = " + module + "\ninit = 1\n"));

  start_with("key office.key", {{"OPENSSL_CONF", conf}, {"OPENSSL_MODULES", mark_folder},
                                {"OPENSSL_ENGINES", mark_folder}});
  put_key("office.key", "office.key");
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  fill(dialog, kOldW, kNewW, kNewW);
  EXPECT_EQ(press_ok(dialog), kChanged);
  EXPECT_TRUE(closes(dialog));
  EXPECT_EQ(public_key("office.key", false, kNew), g_keys->bytes("public.pem"));
  std::string loaded_by;
  read_file(record, &loaded_by);
  EXPECT_FALSE(file_exists(record)) << "qm_loadmark.dll was loaded by " << loaded_by;
}

TEST_F(ChangePasswordTest, Pkcs12FileChangedFromTheDialog) {
  start_with("pkcs12 \"office.p12\"");
  put_key("office.p12", "office.p12");
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(control_text_of(GetDlgItem(dialog, kKindLabel)), "1");
  fill(dialog, kOldW, kNewW, kNewW);
  EXPECT_EQ(press_ok(dialog), kChanged);
  EXPECT_TRUE(closes(dialog));
  EXPECT_EQ(public_key("office.p12", true, kNew), g_keys->bytes("public.pem"));
  EXPECT_EQ(public_key("office.p12", true, kOld), "");
}

// Today's OpenVPN reads answers as UTF-8: a euro sign is taken, and the key
// opens with the UTF-8 bytes that the passphrase prompt will send.
TEST_F(ChangePasswordTest, AEuroSignIsTakenInUtf8ForTodaysOpenVpn) {
  start_with("key office.key");
  put_key("office.key", "office.key");
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  fill(dialog, kOldW, L"price\u20ac100", L"price\u20ac100");
  EXPECT_EQ(press_ok(dialog), kChanged);
  EXPECT_TRUE(closes(dialog));
  EXPECT_EQ(public_key("office.key", false, "price\xe2\x82\xac" "100"), g_keys->bytes("public.pem"));
}

// A refusal keeps the dialog open with the entries as typed: correcting
// only the field at fault then changes the key.
TEST_F(ChangePasswordTest, RefusalsKeepTheDialogAndTheEntries) {
  struct Case {
    const char* what;
    std::wstring old_text, new_text, confirm;
    const char* box;
    int fix_field;            // the field retyped afterwards
    std::wstring fixed_text;  // and what goes in; a second field gets it too for new and confirmation
    const char* new_passphrase;  // the passphrase the key then has
  };
  const Case cases[] = {
      {"mismatch", kOldW, kNewW, L"newpass23", kMismatch, kConfirmField, kNewW, kNew},
      {"seven characters", kOldW, L"short77", L"short77", kTooShort, kNewField, L"eight888", "eight888"},
      {"euro sign", kOldW, L"price\u20ac100", L"price\u20ac100", kBadCharacters, kNewField, L"price$100", "price$100"},
      {"wrong old passphrase", L"oldpass2", kNewW, kNewW, kWrongOld, kOldField, kOldW, kNew},
  };
  // An OpenVPN older than 2.4 reads answers in code page 850, which has no
  // euro sign.
  ASSERT_TRUE(world_.write_scenario(
      "version OpenVPN 2.3.18 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [IPv6] built on Sep 26 2017\n"));
  start_with("key office.key");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_key("office.key", "office.key");
    HWND dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    fill(dialog, c.old_text, c.new_text, c.confirm);
    EXPECT_EQ(press_ok(dialog), c.box);
    EXPECT_TRUE(stays_open(dialog));
    EXPECT_EQ(key_bytes("office.key"), g_keys->bytes("office.key"));

    EXPECT_TRUE(type_text(dialog, c.fix_field, c.fixed_text));
    if (c.fix_field == kNewField) {
      EXPECT_TRUE(type_text(dialog, kConfirmField, c.fixed_text));
    }
    EXPECT_EQ(press_ok(dialog), kChanged);
    EXPECT_TRUE(closes(dialog));
    EXPECT_EQ(public_key("office.key", false, c.new_passphrase), g_keys->bytes("public.pem"));
  }
}

TEST_F(ChangePasswordTest, SixtyCharactersProtectTheKeyWithTheirFirstFortyEight) {
  start_with("key office.key");
  put_key("office.key", "office.key");
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  const std::wstring sixty(60, L'q');
  fill(dialog, kOldW, sixty, sixty);
  EXPECT_EQ(press_ok(dialog), kChanged);
  EXPECT_TRUE(closes(dialog));
  EXPECT_EQ(public_key("office.key", false, std::string(48, 'q')), g_keys->bytes("public.pem"));
  EXPECT_EQ(public_key("office.key", false, std::string(60, 'q')), "");
}

// The failures that close the dialog: the message, then the key as it was.
TEST_F(ChangePasswordTest, FailuresCloseTheDialogAndKeepTheFile) {
  struct Case {
    const char* what;
    const char* option;
    const char* material;  // put in as the file the option names; null: none
    std::string box;
  };
  start_with("pkcs12 office.p12");  // replaced per case below
  const Case cases[] = {
      {"missing key file", "key office.key", nullptr, format_message(kOpenKey, key_path("office.key").c_str())},
      {"pkcs12 naming a PEM file", "pkcs12 office.p12", "office.key",
       format_message(kReadPkcs12, key_path("office.p12").c_str())},
      {"PKCS #12 file with nothing in it", "pkcs12 office.p12", "empty", kCreatePkcs12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(world_.add_config("office.ovpn", std::string("client\n") + c.option + "\n"));
    const std::string name = std::string(c.option).substr(std::string(c.option).find(' ') + 1);
    DeleteFileA(key_path("office.key").c_str());
    DeleteFileA(key_path("office.p12").c_str());
    if (c.material != nullptr && std::string(c.material) == "empty")
      ASSERT_TRUE(write_file(key_path(name), std::string(keytest::kEmptyPkcs12, keytest::kEmptyPkcs12Size)));
    else if (c.material != nullptr)
      put_key(c.material, name);
    const std::string before = key_bytes(name);
    HWND dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    fill(dialog, kOldW, kNewW, kNewW);
    EXPECT_EQ(press_ok(dialog), c.box);
    EXPECT_TRUE(closes(dialog));
    EXPECT_EQ(key_bytes(name), before);
    EXPECT_FALSE(file_exists(key_path(name + ".qmnew")));
  }
}

// A ".qmnew" beside the key before Change Password. A file left behind (by
// a program that was killed) goes, and the key changes. A link there (put
// by someone else) is not followed, whether or not it leads to a file:
// nothing is written or made through it, the change fails with 1509 and
// the key stays as it was.
TEST_F(ChangePasswordTest, AFileAlreadyBesideTheKeyIsNotFollowed) {
  struct Case {
    const char* what;
    bool link;
    bool target_there;  // for a link: whether what it names exists
  };
  const Case cases[] = {
      {"a file left behind", false, false},
      {"a link to another file", true, true},
      {"a link to a file that is not there", true, false},
  };
  start_with("key office.key");
  const std::string stale = key_path("office.key.qmnew");
  const std::string target = join(join(world_.root(), "elsewhere"), "target.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_key("office.key", "office.key");
    ASSERT_TRUE(write_file(target, "someone else's"));
    std::unique_ptr<ScopedLink> link;
    if (c.link) {
      link.reset(new ScopedLink(stale, target, false));
      ASSERT_EQ(link->error(), "");
    } else {
      ASSERT_TRUE(write_file(stale, "left behind"));
    }
    // Made while its target was there (Wine lists no link that leads
    // nowhere), the link may then lead nowhere.
    if (!c.target_there) {
      ASSERT_TRUE(DeleteFileA(target.c_str()));
    }
    HWND dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    fill(dialog, kOldW, kNewW, kNewW);
    if (c.link) {
      EXPECT_EQ(press_ok(dialog), format_message(kOpenForWriting, key_path("office.key").c_str()));
      EXPECT_TRUE(closes(dialog));
      EXPECT_EQ(key_bytes("office.key"), g_keys->bytes("office.key"));
      // (One that leads nowhere Wine does not list.)
      if (c.target_there) {
        EXPECT_TRUE(entry_exists(stale)) << "the link was removed";
      }
    } else {
      EXPECT_EQ(press_ok(dialog), kChanged);
      EXPECT_TRUE(closes(dialog));
      EXPECT_EQ(public_key("office.key", false, kNew), g_keys->bytes("public.pem"));
      EXPECT_FALSE(entry_exists(stale));
    }
    std::string after;
    EXPECT_EQ(read_file(target, &after), c.target_there) << "a file was made through the link";
    if (c.target_there) {
      EXPECT_EQ(after, "someone else's") << "written through the link";
    }
  }
}

TEST_F(ChangePasswordTest, ReadOnlyKeyChecksTheOldPassphraseFirst) {
  start_with("key office.key");
  put_key("office.key", "office.key");
  ASSERT_TRUE(SetFileAttributesA(key_path("office.key").c_str(), FILE_ATTRIBUTE_READONLY));
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  fill(dialog, L"not the one", kNewW, kNewW);
  EXPECT_EQ(press_ok(dialog), kWrongOld);
  EXPECT_TRUE(stays_open(dialog));
  EXPECT_TRUE(type_text(dialog, kOldField, kOldW));
  EXPECT_EQ(press_ok(dialog), format_message(kOpenForWriting, key_path("office.key").c_str()));
  EXPECT_TRUE(closes(dialog));
  EXPECT_EQ(key_bytes("office.key"), g_keys->bytes("office.key"));
  EXPECT_FALSE(file_exists(key_path("office.key.qmnew")));
}

TEST_F(ChangePasswordTest, KeyHeldOpenByAnotherProgramCannotBeReplaced) {
  start_with("key office.key");
  put_key("office.key", "office.key");
  // Another program reads the key and lets others read and write it, but
  // not delete or rename it.
  HANDLE held = CreateFileA(key_path("office.key").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  fill(dialog, kOldW, kNewW, kNewW);
  EXPECT_EQ(press_ok(dialog), format_message(kWriteKey, key_path("office.key").c_str()));
  EXPECT_TRUE(closes(dialog));
  CloseHandle(held);
  EXPECT_EQ(key_bytes("office.key"), g_keys->bytes("office.key"));
  EXPECT_FALSE(file_exists(key_path("office.key.qmnew")));
}

TEST_F(ChangePasswordTest, UnknownKindInTheHiddenLabelCloses) {
  start_with("key office.key");
  put_key("office.key", "office.key");
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(send_bounded_a(GetDlgItem(dialog, kKindLabel), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("3")));
  fill(dialog, kOldW, kNewW, kNewW);
  EXPECT_EQ(press_ok(dialog), kUnknownFormat);
  EXPECT_TRUE(closes(dialog));
  EXPECT_EQ(key_bytes("office.key"), g_keys->bytes("office.key"));
}

TEST_F(ChangePasswordTest, CancelEscapeAndCloseBoxChangeNothing) {
  start_with("key office.key");
  put_key("office.key", "office.key");
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    HWND dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    fill(dialog, kOldW, kNewW, kNewW);
    if (how == 0) press(dialog, IDCANCEL);
    if (how == 1) PostMessageA(GetDlgItem(dialog, kOldField), WM_KEYDOWN, VK_ESCAPE, 0);
    if (how == 2) close_with_close_box(dialog);
    EXPECT_TRUE(closes(dialog));
    sync();
    EXPECT_FALSE(q_->wait_message_box(text::kCaption, 0).has_value());
    EXPECT_EQ(key_bytes("office.key"), g_keys->bytes("office.key"));
  }
}

TEST_F(ChangePasswordTest, OpenedAtMostOnce) {
  ASSERT_TRUE(world_.add_config("home.ovpn", "client\nkey office.key\n"));
  start_with("key office.key");
  put_key("office.key", "office.key");
  HWND dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  // Change Password again, for this configuration and for another one.
  PostMessageA(main_, WM_COMMAND, kChangePassword + table_index(world_.config(), "office.ovpn"), 0);
  PostMessageA(main_, WM_COMMAND, kChangePassword + table_index(world_.config(), "home.ovpn"), 0);
  sync();  // both have been handled
  EXPECT_EQ(count_dialogs(), 1);
  EXPECT_EQ(caption_of(dialog), "Change Password (office)");
  press(dialog, IDCANCEL);
  ASSERT_TRUE(closes(dialog));
  // Closed, it opens again.
  dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  press(dialog, IDCANCEL);
  EXPECT_TRUE(closes(dialog));
}

TEST_F(ChangePasswordTest, ConfigurationWithoutKeyShowsNoDialog) {
  start_with("ca ca.crt");
  PostMessageA(main_, WM_COMMAND, kChangePassword + table_index(world_.config(), "office.ovpn"), 0);
  EXPECT_EQ(answer_box(), kNoKeyOption);
  sync();
  EXPECT_EQ(count_dialogs(), 0);
  // The guard is down again: the next try asks again.
  PostMessageA(main_, WM_COMMAND, kChangePassword + table_index(world_.config(), "office.ovpn"), 0);
  EXPECT_EQ(answer_box(), kNoKeyOption);
}

}  // namespace
}  // namespace e2e
