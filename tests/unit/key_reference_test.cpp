// The key reference of a configuration: the file name after "key" or
// "pkcs12" as OpenVPN's own parser reads it, made absolute against the
// configuration's folder, and the checks of the whole file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "keys/key_reference.h"
#include "message_recorder.h"
#include "openssl_command.h"
#include "resource.h"

namespace {

const char kFolder[] = "C:\\vpn\\config";

std::vector<int> message_ids() {
  std::vector<int> ids;
  for (const RecordedMessage& m : recorded_messages()) ids.push_back(m.id);
  return ids;
}

class KeyReference : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_options(g_options);
    g_options.num_configs = 1;
    set_folder(kFolder);
    copy_text(g_options.connections[0].config_file, PATH_CAPACITY, "office.ovpn");
    clear_recorded_messages();
  }
  void set_folder(const std::string& folder) {
    copy_text(g_options.connections[0].config_dir, PATH_CAPACITY, folder.c_str());
  }
};

TEST_F(KeyReference, FileNameParsedAndMadeAbsolute) {
  struct Case {
    std::string text;  // what follows the keyword and its blank
    std::string expected;
  };
  const Case cases[] = {
      {"client.key", "C:\\vpn\\config\\client.key"},
      {"client.key\n", "C:\\vpn\\config\\client.key"},
      {"client.key\r\n", "C:\\vpn\\config\\client.key"},
      {" \t client.key", "C:\\vpn\\config\\client.key"},
      {"keys\\client.key", "C:\\vpn\\config\\keys\\client.key"},
      // Quotes are removed and keep blanks, ";" and "#" in the name.
      {"\"C:\\Program Files\\keys\\my cert.p12\"", "C:\\Program Files\\keys\\my cert.p12"},
      {"\"a;b#c d.key\" trailing", "C:\\vpn\\config\\a;b#c d.key"},
      {"\"unterminated name.key\n", "C:\\vpn\\config\\unterminated name.key"},
      // Doubled backslashes stand for one; a single one stays.
      {"c:\\\\keys\\\\client.key", "c:\\keys\\client.key"},
      {"c:\\keys\\client.key", "c:\\keys\\client.key"},
      {"\"c:\\\\keys\\\\my key.key\"", "c:\\keys\\my key.key"},
      // n backslashes give (n + 1) / 2: a UNC path needs four.
      {"\\\\fileserver\\share\\client.key", "\\fileserver\\share\\client.key"},
      {"\\\\\\fileserver\\share\\client.key", "\\\\fileserver\\share\\client.key"},
      {"\\\\\\\\fileserver\\share\\client.key", "\\\\fileserver\\share\\client.key"},
      {"a\\\\\\b.key", "C:\\vpn\\config\\a\\\\b.key"},
      // Absolute forms are used unchanged.
      {"/etc/client.key", "/etc/client.key"},
      {"D:client.key", "D:client.key"},
      // Comments and blanks end an unquoted name; so does a quote.
      {"client.key # comment", "C:\\vpn\\config\\client.key"},
      {"client.key;note", "C:\\vpn\\config\\client.key"},
      {"client.key#note", "C:\\vpn\\config\\client.key"},
      {"client.key\tsecond", "C:\\vpn\\config\\client.key"},
      {"client\"name.key\"", "C:\\vpn\\config\\client"},
      // No name: the folder itself (opening it fails later).
      {"", "C:\\vpn\\config\\"},
      {"   ", "C:\\vpn\\config\\"},
      {"# only a comment", "C:\\vpn\\config\\"},
      {"\"\"", "C:\\vpn\\config\\"},
  };
  for (const Case& c : cases) {
    char dest[PATH_CAPACITY];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(parse_option_filename(0, dest, sizeof dest, c.text.c_str()), 1) << c.text;
    EXPECT_EQ(std::string(dest), c.expected) << c.text;
  }
  EXPECT_TRUE(recorded_messages().empty());
}

TEST_F(KeyReference, FolderEndingInBackslashGetsNoSecondOne) {
  set_folder("C:\\");
  char dest[PATH_CAPACITY];
  ASSERT_EQ(parse_option_filename(0, dest, sizeof dest, "client.key"), 1);
  EXPECT_STREQ(dest, "C:\\client.key");
}

TEST_F(KeyReference, NameOf258CharactersFitsAnd259AreTooLong) {
  const std::string fits = "C:\\" + std::string(255, 'k');  // 258 characters
  char dest[PATH_CAPACITY];
  ASSERT_EQ(parse_option_filename(0, dest, sizeof dest, fits.c_str()), 1);
  EXPECT_EQ(std::string(dest), fits);
  EXPECT_TRUE(recorded_messages().empty());

  EXPECT_EQ(parse_option_filename(0, dest, sizeof dest, (fits + "k").c_str()), 0);
  EXPECT_EQ(message_ids(), std::vector<int>{IDS_ERR_KEY_NAME_TOO_LONG});

  // Only written characters count: the dropped halves of doubled
  // backslashes do not.
  clear_recorded_messages();
  const std::string doubled = "C:\\\\" + std::string(255, 'k');
  ASSERT_EQ(parse_option_filename(0, dest, sizeof dest, doubled.c_str()), 1);
  EXPECT_EQ(std::string(dest), fits);
  EXPECT_TRUE(recorded_messages().empty());
}

TEST_F(KeyReference, RelativeNameThatDoesNotFitBesideTheFolderIsRefused) {
  // 14 characters of folder and separator leave 245 for the name: a path
  // cut short would name another file.
  const std::string name(245, 'k');
  char dest[PATH_CAPACITY];
  ASSERT_EQ(parse_option_filename(0, dest, sizeof dest, name.c_str()), 1);
  EXPECT_EQ(std::string(dest), std::string(kFolder) + "\\" + name);
  EXPECT_EQ(std::strlen(dest), 259u);

  EXPECT_EQ(parse_option_filename(0, dest, sizeof dest, (name + "k").c_str()), 0);
  EXPECT_EQ(message_ids(), std::vector<int>{IDS_ERR_KEY_NAME_TOO_LONG});
}

// find_key_reference on a real configuration file.
class KeyReferenceFile : public KeyReference {
 protected:
  void SetUp() override {
    KeyReference::SetUp();
    ASSERT_TRUE(folder_.ok());
#ifdef _WIN32
    config_dir_ = folder_.path();
#else
    // The program joins folder and file with a backslash: here that makes
    // the file "config\office.ovpn" inside the test's folder.
    config_dir_ = folder_.path() + "/config";
#endif
    set_folder(config_dir_);
  }
  void write_config(const std::string& text) {
    ASSERT_TRUE(keytest::write_whole(config_dir_ + "\\office.ovpn", text));
  }
  // Runs the lookup; the path is empty when it failed.
  std::string lookup(int* kind) {
    char dest[PATH_CAPACITY] = "";
    *kind = 0;
    return find_key_reference(0, dest, sizeof dest, kind) == 1 ? std::string(dest) : std::string();
  }
  std::string in_folder(const std::string& name) const { return config_dir_ + "\\" + name; }

  keytest::TempFolder folder_;
  std::string config_dir_;
};

TEST_F(KeyReferenceFile, FindsTheOneKeyOrPkcs12Option) {
  struct Case {
    std::string config;
    std::string expected;  // relative to the folder unless it starts with a drive
    int kind;
  };
  const Case cases[] = {
      {"client\nremote vpn.example.com\nkey client.key\ncert client.crt\n", "client.key", KEY_KIND_PEM},
      {"key\tclient.key\n", "client.key", KEY_KIND_PEM},
      {"key client.key", "client.key", KEY_KIND_PEM},  // no line end at the end of the file
      {"key client.key\r\ncert client.crt\r\n", "client.key", KEY_KIND_PEM},
      {"pkcs12 \"C:\\Program Files\\keys\\my cert.p12\"\n", "C:\\Program Files\\keys\\my cert.p12", KEY_KIND_PKCS12},
      {"pkcs12\toffice.p12 # the office's key\n", "office.p12", KEY_KIND_PKCS12},
      // Look-alikes of the options do not count.
      {"key-direction 1\nkeysize 256\nKey other.key\n key indented.key\n# key comment.key\n;key c.key\nkey client.key\n",
       "client.key", KEY_KIND_PEM},
      {"pkcs12-x a.p12\npkcs12 b.p12\n", "b.p12", KEY_KIND_PKCS12},
      // A line longer than 255 characters is read in pieces: one that begins
      // with the option counts.
      {std::string(255, '#') + "key piece.key\n", "piece.key", KEY_KIND_PEM},
      {std::string(254, '#') + "key not.key\nkey client.key\n", "client.key", KEY_KIND_PEM},
  };
  for (const Case& c : cases) {
    write_config(c.config);
    clear_recorded_messages();
    int kind = 0;
    const std::string expected = c.expected[1] == ':' ? c.expected : in_folder(c.expected);
    EXPECT_EQ(lookup(&kind), expected) << c.config;
    EXPECT_EQ(kind, c.kind) << c.config;
    EXPECT_TRUE(recorded_messages().empty()) << c.config;
  }
}

TEST_F(KeyReferenceFile, DuplicateAndMissingOptionsAreReported) {
  struct Case {
    std::string config;
    int message;
  };
  const Case cases[] = {
      {"key a.key\nkey b.key\n", IDS_ERR_MULTIPLE_KEY},
      {"pkcs12 a.p12\npkcs12 b.p12\n", IDS_ERR_MULTIPLE_PKCS12},
      {"key a.key\npkcs12 b.p12\n", IDS_ERR_KEY_AND_PKCS12},
      {"pkcs12 b.p12\nkey a.key\n", IDS_ERR_KEY_AND_PKCS12},
      {"key a.key\npkcs12 b.p12\nkey c.key\n", IDS_ERR_KEY_AND_PKCS12},  // the first conflict is the one told
      {"remote vpn.example.com\n key indented.key\nKey upper.key\nkey-direction 1\n", IDS_ERR_NO_KEY_OPTION},
      {"", IDS_ERR_NO_KEY_OPTION},
      {"key " + std::string(300, 'k') + "\n", IDS_ERR_KEY_NAME_TOO_LONG},
  };
  for (const Case& c : cases) {
    write_config(c.config);
    clear_recorded_messages();
    int kind = 0;
    EXPECT_EQ(lookup(&kind), "") << c.config;
    EXPECT_EQ(message_ids(), std::vector<int>{c.message}) << c.config;
  }
}

TEST_F(KeyReferenceFile, MissingConfigurationFileNamesItsPath) {
  int kind = 0;
  EXPECT_EQ(lookup(&kind), "");
  ASSERT_EQ(message_ids(), std::vector<int>{IDS_ERR_OPEN_CONFIG});
  EXPECT_EQ(recorded_messages()[0].text, in_folder("office.ovpn"));
}

}  // namespace
