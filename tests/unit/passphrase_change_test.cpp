// The passphrase change with the real libcrypto, on keys that the openssl
// tool makes: after each change the tool opens the file with the new
// passphrase and not with the old one, and finds the same key (and, for
// PKCS #12, the same certificates and friendly name) in it. A change that
// fails leaves the old file byte for byte and nothing beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/options.h"
#include "keys/key_file.h"
#include "key_samples.h"
#include "key_writer_child.h"
#include "keys/passphrase_change.h"
#include "message_recorder.h"
#include "openssl_command.h"
#include "resource.h"

namespace {

using keytest::exists;
using keytest::read_whole;
using keytest::run_openssl;
using keytest::TempFolder;
using keytest::write_whole;

const char kOld[] = "oldpass1";
const char kNew[] = "newpass22";

const uint16_t* wide(const std::u16string& text) { return reinterpret_cast<const uint16_t*>(text.c_str()); }
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::vector<int> message_ids() {
  std::vector<int> ids;
  for (const RecordedMessage& m : recorded_messages()) ids.push_back(m.id);
  return ids;
}

std::string file_text(const std::string& path) {
  std::string bytes;
  read_whole(path, &bytes);
  return bytes;
}

// Every PEM block of a text, BEGIN to END line, in order: what the tool
// prints for the certificates of a PKCS #12 file without its bag attributes.
std::vector<std::string> pem_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  for (size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at)) {
    size_t end = text.find("-----END ", at);
    if (end == std::string::npos) break;
    end = text.find("-----", end + 9);
    if (end == std::string::npos) break;
    end += 5;
    blocks.push_back(text.substr(at, end - at));
    at = end;
  }
  return blocks;
}

// The key material made once for the whole suite: RSA and EC keys, a
// client certificate and two CA certificates, and PKCS #12 files built
// from them, all under kOld.
class Materials {
 public:
  bool make() {
    if (!folder_.ok() || !keytest::openssl_available(folder_)) return false;
    const char* steps[] = {
        "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {rsa_plain.key}",
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {ec_plain.key}",
        // Traditional PEM (Proc-Type and DEK-Info headers) and PKCS #8.
        "rsa -in {rsa_plain.key} -traditional -aes128 -passout pass:oldpass1 -out {rsa_traditional.key}",
        "pkcs8 -topk8 -in {rsa_plain.key} -v2 aes-256-cbc -passout pass:oldpass1 -out {rsa_pkcs8.key}",
        "ec -in {ec_plain.key} -aes128 -passout pass:oldpass1 -out {ec_traditional.key}",
        "req -x509 -new -key {rsa_plain.key} -subj /CN=client -days 30 -out {client.crt}",
        "req -x509 -newkey rsa:2048 -nodes -keyout {ca1.key} -subj /CN=ca-one -days 30 -out {ca1.crt}",
        "req -x509 -newkey rsa:2048 -nodes -keyout {ca2.key} -subj /CN=ca-two -days 30 -out {ca2.crt}",
        "req -x509 -new -key {ec_plain.key} -subj /CN=ec-client -days 30 -out {ec_client.crt}",
        "pkey -in {rsa_plain.key} -pubout -out {rsa.pub}",
        "pkey -in {ec_plain.key} -pubout -out {ec.pub}",
    };
    for (const char* step : steps)
      if (!tool(step)) return false;
    std::string cas = file_text(folder_.file("ca1.crt")) + file_text(folder_.file("ca2.crt"));
    if (!write_whole(folder_.file("cas.crt"), cas)) return false;
    return tool("pkcs12 -export -inkey {rsa_plain.key} -in {client.crt} -certfile {cas.crt} -name 'office key' "
                "-passout pass:oldpass1 -out {named_with_cas.p12}") &&
           tool("pkcs12 -export -inkey {rsa_plain.key} -in {client.crt} -passout pass:oldpass1 -out {unnamed.p12}") &&
           tool("pkcs12 -export -inkey {ec_plain.key} -in {ec_client.crt} -name ec -passout pass:oldpass1 "
                "-out {ec.p12}");
  }
  std::string bytes(const std::string& name) const { return file_text(folder_.file(name)); }
  const std::string& error() const { return error_; }

 private:
  bool tool(const std::string& args) {
    if (run_openssl(folder_, args, "tool-output.txt") == 0) return true;
    error_ = "openssl " + args + ":\n" + bytes("tool-output.txt");
    return false;
  }

  TempFolder folder_;
  std::string error_;
};

Materials* g_materials = nullptr;

class PassphraseChange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_materials = new Materials;
    if (!g_materials->make()) {
      setup_error_ = g_materials->error().empty() ? "the openssl tool cannot be run" : g_materials->error();
    }
  }
  static void TearDownTestSuite() {
    delete g_materials;
    g_materials = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    ASSERT_TRUE(folder_.ok());
    clear_recorded_messages();
  }

  // Puts a file of the materials into this test's folder; returns its path.
  std::string place(const std::string& material, const std::string& as = "") {
    const std::string name = as.empty() ? material : as;
    EXPECT_TRUE(write_whole(folder_.file(name), g_materials->bytes(material)));
    return folder_.file(name);
  }

  int tool(const std::string& args) { return run_openssl(folder_, args, "tool-output.txt"); }
  std::string output() const { return file_text(folder_.file("tool-output.txt")); }

  // The public key of a PEM key file under passphrase; empty when the tool
  // cannot open it.
  std::string pem_public_key(const std::string& name, const std::string& passphrase) {
    if (tool("pkey -in {" + name + "} -passin 'pass:" + passphrase + "' -pubout -out {public.pem}") != 0)
      return "";
    return file_text(folder_.file("public.pem"));
  }

  // What the tool reads from a PKCS #12 file under passphrase: the public
  // key, the client certificate with its bag attributes, the CA
  // certificates. False when it cannot open the file.
  struct Pkcs12Content {
    std::string public_key;
    std::string client;  // as printed, bag attributes included
    std::vector<std::string> cas;
  };
  bool read_pkcs12(const std::string& name, const std::string& passphrase, Pkcs12Content* content) {
    const std::string in = " -in {" + name + "} -passin 'pass:" + passphrase + "'";
    if (tool("pkcs12" + in + " -nocerts -nodes -out {key.pem}") != 0) return false;
    if (tool("pkey -in {key.pem} -pubout -out {public.pem}") != 0) return false;
    if (tool("pkcs12" + in + " -clcerts -nokeys -out {client.pem}") != 0) return false;
    if (tool("pkcs12" + in + " -cacerts -nokeys -out {cas.pem}") != 0) return false;
    content->public_key = file_text(folder_.file("public.pem"));
    content->client = file_text(folder_.file("client.pem"));
    content->cas = pem_blocks(file_text(folder_.file("cas.pem")));
    return true;
  }

  // Nothing is left beside the key.
  bool no_stray_file(const std::string& path) const { return !exists(path + KEY_FILE_NEW_SUFFIX); }

  static std::string setup_error_;
  TempFolder folder_;
};

std::string PassphraseChange::setup_error_;

TEST_F(PassphraseChange, PemKeysAreWrittenUnderTheNewPassphraseWithTripleDes) {
  struct Case {
    const char* material;
    const char* public_key;
    const char* old_passphrase;  // any text for a key that is not encrypted
  };
  const Case cases[] = {
      {"rsa_traditional.key", "rsa.pub", kOld},
      {"rsa_pkcs8.key", "rsa.pub", kOld},
      {"ec_traditional.key", "ec.pub", kOld},
      {"rsa_plain.key", "rsa.pub", "whatever typed"},
      {"ec_plain.key", "ec.pub", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.material);
    clear_recorded_messages();
    const std::string path = place(c.material);
    EXPECT_EQ(rewrite_pem_key(KEY_FILE_PLATFORM, path.c_str(), wide(u16(c.old_passphrase)), wide(u16(kNew))),
              REWRITE_DONE);
    EXPECT_EQ(message_ids(), std::vector<int>{IDS_PASSPHRASE_CHANGED});

    EXPECT_EQ(pem_public_key(c.material, kNew), g_materials->bytes(c.public_key));
    EXPECT_EQ(pem_public_key(c.material, kOld), "") << "the old passphrase still opens it";
    // Encrypted PKCS #8 with DES-EDE3-CBC.
    const std::string written = file_text(path);
    EXPECT_EQ(written.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << written;
    ASSERT_EQ(tool("asn1parse -in {" + std::string(c.material) + "}"), 0);
    EXPECT_NE(output().find("des-ede3-cbc"), std::string::npos) << output();
    EXPECT_TRUE(no_stray_file(path));
  }
}

TEST_F(PassphraseChange, PemFileKeepsWhatSurroundsTheKey) {
  // A certificate and the key in one file, as a configuration may name for
  // both "cert" and "key", with Windows line ends.
  std::string crlf_key;
  for (char ch : g_materials->bytes("rsa_traditional.key")) {
    if (ch == '\n') crlf_key += '\r';
    crlf_key += ch;
  }
  const std::string before = "# office\r\n" + g_materials->bytes("client.crt");
  const std::string after = "trailing text\r\n";
  ASSERT_TRUE(write_whole(folder_.file("both.pem"), before + crlf_key + after));
  const std::string path = folder_.file("both.pem");
  ASSERT_EQ(rewrite_pem_key(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_DONE);

  const std::string written = file_text(path);
  ASSERT_EQ(written.substr(0, before.size()), before);
  ASSERT_GE(written.size(), before.size() + after.size());
  EXPECT_EQ(written.substr(written.size() - after.size()), after);
  const std::string block = written.substr(before.size(), written.size() - before.size() - after.size());
  EXPECT_EQ(block.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\r\n", 0), 0u);
  EXPECT_EQ(block.find("\n", 0) , block.find("\r\n") + 1);
  EXPECT_EQ(pem_public_key("both.pem", kNew), g_materials->bytes("rsa.pub"));
}

TEST_F(PassphraseChange, Pkcs12KeepsKeyCertificatesAndFriendlyName) {
  struct Case {
    const char* material;
    const char* public_key;
    const char* friendly_name;  // null when there is none
    size_t ca_count;
  };
  const Case cases[] = {
      {"named_with_cas.p12", "rsa.pub", "office key", 2},
      {"unnamed.p12", "rsa.pub", nullptr, 0},
      {"ec.p12", "ec.pub", "ec", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.material);
    clear_recorded_messages();
    const std::string path = place(c.material);
    Pkcs12Content before;
    ASSERT_TRUE(read_pkcs12(c.material, kOld, &before)) << output();

    EXPECT_EQ(rewrite_pkcs12_key(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_DONE);
    EXPECT_EQ(message_ids(), std::vector<int>{IDS_PASSPHRASE_CHANGED});

    Pkcs12Content after;
    EXPECT_FALSE(read_pkcs12(c.material, kOld, &after)) << "the old passphrase still opens it";
    ASSERT_TRUE(read_pkcs12(c.material, kNew, &after)) << output();
    EXPECT_EQ(after.public_key, g_materials->bytes(c.public_key));
    EXPECT_EQ(pem_blocks(after.client), pem_blocks(before.client));
    EXPECT_EQ(after.cas, before.cas);
    EXPECT_EQ(after.cas.size(), c.ca_count);
    if (c.friendly_name != nullptr)
      EXPECT_NE(after.client.find(std::string("friendlyName: ") + c.friendly_name + "\n"), std::string::npos)
          << after.client;
    else
      EXPECT_EQ(after.client.find("friendlyName"), std::string::npos) << after.client;
    // Triple DES for the key and the certificates, a SHA-1 MAC.
    ASSERT_EQ(tool("pkcs12 -info -noout -in {" + std::string(c.material) + "} -passin pass:newpass22"), 0);
    EXPECT_NE(output().find("MAC: sha1, Iteration 2048"), std::string::npos) << output();
    EXPECT_NE(output().find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos)
        << output();
    EXPECT_NE(output().find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
              std::string::npos)
        << output();
    EXPECT_TRUE(no_stray_file(path));
  }
  // The CA certificates are the ones that went in.
  const std::string path = folder_.file("named_with_cas.p12");
  Pkcs12Content content;
  ASSERT_TRUE(read_pkcs12("named_with_cas.p12", kNew, &content));
  ASSERT_EQ(content.cas.size(), 2u);
  std::vector<std::string> originals = pem_blocks(g_materials->bytes("cas.crt"));
  std::sort(originals.begin(), originals.end());
  std::sort(content.cas.begin(), content.cas.end());
  EXPECT_EQ(content.cas, originals);
}

TEST_F(PassphraseChange, WrongOldPassphraseLeavesTheFileUnchanged) {
  struct Case {
    const char* material;
    bool pkcs12;
    std::u16string old_passphrase;
  };
  const Case cases[] = {
      {"rsa_traditional.key", false, u"oldpass2"},
      {"rsa_pkcs8.key", false, u""},
      {"ec_traditional.key", false, u"OLDPASS1"},
      {"named_with_cas.p12", true, u"oldpass"},
      // A character outside code page 850 in the old passphrase cannot match.
      {"rsa_pkcs8.key", false, u"oldpass\u20ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.material);
    clear_recorded_messages();
    const std::string path = place(c.material);
    auto rewrite = c.pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;
    EXPECT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(c.old_passphrase), wide(u16(kNew))),
              REWRITE_TRY_AGAIN);
    EXPECT_EQ(message_ids(), std::vector<int>{IDS_ERR_OLD_PASSPHRASE});
    EXPECT_EQ(file_text(path), g_materials->bytes(c.material));
    EXPECT_TRUE(no_stray_file(path));
  }
}

TEST_F(PassphraseChange, NewPassphraseOutsideCodePage850IsRefusedBeforeTheFileIsRead) {
  for (bool pkcs12 : {false, true}) {
    clear_recorded_messages();
    const std::string path = place(pkcs12 ? "unnamed.p12" : "rsa_pkcs8.key");
    auto rewrite = pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;
    EXPECT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u"price\u20ac100")),
              REWRITE_TRY_AGAIN);
    EXPECT_EQ(message_ids(), std::vector<int>{IDS_ERR_PASSPHRASE_CHARACTERS});
    EXPECT_EQ(file_text(path), g_materials->bytes(pkcs12 ? "unnamed.p12" : "rsa_pkcs8.key"));
  }
}

TEST_F(PassphraseChange, CodePage850PassphraseProtectsTheKeyAsItsBytes) {
  // "é" is 0x82 in code page 850: the key opens with that byte.
  const std::string path = place("rsa_pkcs8.key");
  ASSERT_EQ(rewrite_pem_key(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u"caf\u00e9caf\u00e9")),
            REWRITE_DONE);
  ASSERT_TRUE(write_whole(folder_.file("pass.txt"), "caf\x82" "caf\x82\n"));
  EXPECT_EQ(tool("pkey -in {rsa_pkcs8.key} -passin file:{pass.txt}"
                 " -pubout -out {public.pem}"),
            0)
      << output();
  EXPECT_EQ(file_text(folder_.file("public.pem")), g_materials->bytes("rsa.pub"));
}

TEST_F(PassphraseChange, SixtyCharactersProtectWithTheirFirstFortyEight) {
  const std::string sixty(60, 'z');
  for (bool pkcs12 : {false, true}) {
    const char* material = pkcs12 ? "unnamed.p12" : "rsa_pkcs8.key";
    SCOPED_TRACE(material);
    const std::string path = place(material);
    auto rewrite = pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;
    ASSERT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(sixty))), REWRITE_DONE);
    if (pkcs12) {
      Pkcs12Content content;
      EXPECT_TRUE(read_pkcs12(material, sixty.substr(0, 48), &content)) << output();
      EXPECT_FALSE(read_pkcs12(material, sixty, &content));
      EXPECT_FALSE(read_pkcs12(material, sixty.substr(0, 47), &content));
    } else {
      EXPECT_EQ(pem_public_key(material, sixty.substr(0, 48)), g_materials->bytes("rsa.pub"));
      EXPECT_EQ(pem_public_key(material, sixty), "");
      EXPECT_EQ(pem_public_key(material, sixty.substr(0, 47)), "");
    }
    // And the old passphrase field is cut the same way: 60 typed, 48 count.
    ASSERT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(u16(sixty)), wide(u16(kNew))), REWRITE_DONE);
  }
}

TEST_F(PassphraseChange, FilesThatCannotBeReadOrAreNotKeys) {
  struct Case {
    const char* material;  // null: no file at all
    bool pkcs12;
    int message;
    bool names_path;
  };
  const Case cases[] = {
      {nullptr, false, IDS_ERR_OPEN_KEY, true},
      {nullptr, true, IDS_ERR_OPEN_KEY, true},
      {"rsa_pkcs8.key", true, IDS_ERR_READ_PKCS12, true},  // "pkcs12" naming a PEM file
      {"client.crt", false, IDS_ERR_KEY_FORMAT, false},     // "key" naming a file without a key
      {"unnamed.p12", false, IDS_ERR_KEY_FORMAT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.material ? c.material : "no file");
    clear_recorded_messages();
    const std::string path = c.material ? place(c.material, "named") : folder_.file("missing.key");
    const std::string before = file_text(path);
    auto rewrite = c.pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;
    EXPECT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_FAILED);
    ASSERT_EQ(message_ids(), std::vector<int>{c.message});
    if (c.names_path) {
      EXPECT_EQ(recorded_messages()[0].text, path);
    }
    EXPECT_EQ(file_text(path), before);
    EXPECT_TRUE(no_stray_file(path));
  }
}

TEST_F(PassphraseChange, Pkcs12WithNothingToRebuildIsReportedAndKept) {
  const std::string sample(keytest::kEmptyPkcs12, keytest::kEmptyPkcs12Size);
  const std::string path = folder_.file("empty.p12");
  ASSERT_TRUE(write_whole(path, sample));
  EXPECT_EQ(rewrite_pkcs12_key(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_FAILED);
  EXPECT_EQ(message_ids(), std::vector<int>{IDS_ERR_CREATE_PKCS12});
  EXPECT_EQ(file_text(path), sample);
  EXPECT_TRUE(no_stray_file(path));
}

// Makes the file read-only the platform's way.
void make_read_only(const std::string& path) {
#ifdef _WIN32
  ASSERT_NE(_chmod(path.c_str(), _S_IREAD), -1);
#else
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
#endif
}

TEST_F(PassphraseChange, ReadOnlyKeyIsCheckedWithTheOldPassphraseFirstAndKept) {
  for (bool pkcs12 : {false, true}) {
    const char* material = pkcs12 ? "named_with_cas.p12" : "rsa_traditional.key";
    SCOPED_TRACE(material);
    const std::string path = place(material);
    make_read_only(path);
    auto rewrite = pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;

    clear_recorded_messages();
    EXPECT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(u"wrong one"), wide(u16(kNew))), REWRITE_TRY_AGAIN);
    EXPECT_EQ(message_ids(), std::vector<int>{IDS_ERR_OLD_PASSPHRASE});

    clear_recorded_messages();
    EXPECT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_FAILED);
    ASSERT_EQ(message_ids(), std::vector<int>{IDS_ERR_OPEN_KEY_FOR_WRITING});
    EXPECT_EQ(recorded_messages()[0].text, path);
    EXPECT_EQ(file_text(path), g_materials->bytes(material));
    EXPECT_TRUE(no_stray_file(path));
  }
}

// The platform's file operations with one step made to fail: the write
// after half the bytes (a full disk), the flush, or the final rename.
enum FailAt { FAIL_WRITE_HALFWAY, FAIL_FLUSH, FAIL_REPLACE, FAIL_CREATE };

struct FailingOps {
  FailAt at;
  KeyFilePlatform ops;

  explicit FailingOps(FailAt where) : at(where), ops(KEY_FILE_PLATFORM) {
    ops.context = this;
    ops.create = [](void* c, const char* path, void** handle) {
      if (static_cast<FailingOps*>(c)->at == FAIL_CREATE) return 0;
      return KEY_FILE_PLATFORM.create(nullptr, path, handle);
    };
    ops.write = [](void* c, void* handle, const unsigned char* data, size_t size) {
      if (static_cast<FailingOps*>(c)->at != FAIL_WRITE_HALFWAY)
        return KEY_FILE_PLATFORM.write(nullptr, handle, data, size);
      KEY_FILE_PLATFORM.write(nullptr, handle, data, size / 2);
      return 0;
    };
    ops.flush_close = [](void* c, void* handle) {
      int closed = KEY_FILE_PLATFORM.flush_close(nullptr, handle);
      return static_cast<FailingOps*>(c)->at == FAIL_FLUSH ? 0 : closed;
    };
    ops.replace = [](void* c, const char* from, const char* to) {
      if (static_cast<FailingOps*>(c)->at == FAIL_REPLACE) return 0;
      return KEY_FILE_PLATFORM.replace(nullptr, from, to);
    };
  }
};

TEST_F(PassphraseChange, FailedWriteLeavesTheCompleteOldKeyAndNoStrayFile) {
  struct Case {
    FailAt at;
    int message;
  };
  const Case cases[] = {
      {FAIL_WRITE_HALFWAY, IDS_ERR_WRITE_KEY},
      {FAIL_FLUSH, IDS_ERR_WRITE_KEY},
      {FAIL_REPLACE, IDS_ERR_WRITE_KEY},
      {FAIL_CREATE, IDS_ERR_OPEN_KEY_FOR_WRITING},
  };
  for (const Case& c : cases) {
    for (bool pkcs12 : {false, true}) {
      const char* material = pkcs12 ? "named_with_cas.p12" : "rsa_traditional.key";
      SCOPED_TRACE(std::string(material) + " failing at step " + std::to_string(c.at));
      clear_recorded_messages();
      const std::string path = place(material);
      FailingOps failing(c.at);
      auto rewrite = pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;
      EXPECT_EQ(rewrite(failing.ops, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_FAILED);
      ASSERT_EQ(message_ids(), std::vector<int>{c.message});
      EXPECT_EQ(recorded_messages()[0].text, path);
      EXPECT_EQ(file_text(path), g_materials->bytes(material));
      EXPECT_TRUE(no_stray_file(path));
    }
  }
}

TEST_F(PassphraseChange, LeftoverFromAnEarlierAttemptIsReplaced) {
  const std::string path = place("rsa_pkcs8.key");
  ASSERT_TRUE(write_whole(path + KEY_FILE_NEW_SUFFIX, std::string(100000, 'x')));
  ASSERT_EQ(rewrite_pem_key(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_DONE);
  EXPECT_EQ(pem_public_key("rsa_pkcs8.key", kNew), g_materials->bytes("rsa.pub"));
  EXPECT_TRUE(no_stray_file(path));
}

// Runs a rewrite in another process that dies with half of the new content
// written; true when it died that way.
bool rewrite_in_dying_process(bool pkcs12, const std::string& path) {
#ifdef _WIN32
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string exe(self, n);
  exe = exe.substr(0, exe.find_last_of('\\') + 1) + kKeyWriterExe;
  std::string command_line = "\"" + exe + "\" " + (pkcs12 ? "pkcs12" : "pem") + " \"" + path + "\" " + kOld + " " + kNew;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(exe.c_str(), &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot run " << exe;
    return false;
  }
  DWORD code = 0;
  bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 1);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ended && code == kKeyWriterKilled;
#else
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    KeyFilePlatform ops = KEY_FILE_PLATFORM;
    ops.write = [](void*, void* handle, const unsigned char* data, size_t size) {
      KEY_FILE_PLATFORM.write(nullptr, handle, data, size / 2);
      raise(SIGKILL);
      return 0;
    };
    auto rewrite = pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;
    rewrite(ops, path.c_str(), wide(u16(kOld)), wide(u16(kNew)));
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
#endif
}

TEST_F(PassphraseChange, ProcessKilledDuringTheWriteLeavesTheOldKeyAndNothingElse) {
  for (bool pkcs12 : {false, true}) {
    const char* material = pkcs12 ? "named_with_cas.p12" : "rsa_traditional.key";
    SCOPED_TRACE(material);
    const std::string path = place(material);
    ASSERT_TRUE(rewrite_in_dying_process(pkcs12, path));
    EXPECT_EQ(file_text(path), g_materials->bytes(material));
    // The half-written file was never given its name, or the system
    // removed it with the process.
    EXPECT_TRUE(no_stray_file(path));
    // And the next change goes through.
    clear_recorded_messages();
    auto rewrite = pkcs12 ? rewrite_pkcs12_key : rewrite_pem_key;
    EXPECT_EQ(rewrite(KEY_FILE_PLATFORM, path.c_str(), wide(u16(kOld)), wide(u16(kNew))), REWRITE_DONE);
    EXPECT_TRUE(no_stray_file(path));
  }
}

TEST(NewPassphraseCheck, MatchAndLengthBeforeAnyFileIsTouched) {
  struct Case {
    std::u16string typed;
    std::u16string confirmation;
    int message;  // 0: accepted
  };
  const std::u16string sixty(60, u'z');
  const Case cases[] = {
      {u"abcdefgh", u"abcdefgh", 0},
      {u"abcdefg", u"abcdefg", IDS_ERR_PASSPHRASE_TOO_SHORT},
      {u"", u"", IDS_ERR_PASSPHRASE_TOO_SHORT},
      {u"abcdefgh", u"abcdefgH", IDS_ERR_PASSPHRASES_DIFFER},
      {u"abcdefgh", u"abcdefgh ", IDS_ERR_PASSPHRASES_DIFFER},
      {u"abc", u"abcdefgh", IDS_ERR_PASSPHRASES_DIFFER},  // the mismatch is told first
      {sixty, sixty, 0},
      // Only the first 48 characters of each field count.
      {sixty, std::u16string(48, u'z') + u"different", 0},
      // Characters, not bytes: the check of the code page comes later.
      {u"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", u"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", 0},
  };
  for (const Case& c : cases) {
    clear_recorded_messages();
    EXPECT_EQ(check_new_passphrase(wide(c.typed), wide(c.confirmation)), c.message == 0 ? 1 : 0);
    if (c.message == 0) {
      EXPECT_TRUE(recorded_messages().empty());
    } else {
      ASSERT_EQ(message_ids(), std::vector<int>{c.message});
      if (c.message == IDS_ERR_PASSPHRASE_TOO_SHORT) {
        EXPECT_EQ(recorded_messages()[0].text, "8");
      }
    }
  }
}

// The bytes of the installed OpenVPN's prompts: code page 850 for the old
// generation, UTF-8 from 2.4 on; either way cut at 48 characters.
TEST(KeyPassphraseBytes, TheEncodingOfTheInstalledOpenVpnCutAtFortyEightCharacters) {
  const int32_t kept = g_options.answer_encoding;
  char bytes[KEY_PASSPHRASE_CAPACITY];
  g_options.answer_encoding = ANSWER_CP850;
  EXPECT_EQ(key_passphrase_bytes(wide(u"caf\u00e9"), bytes, sizeof bytes), 1);
  EXPECT_STREQ(bytes, "caf\x82");
  EXPECT_EQ(key_passphrase_bytes(wide(std::u16string(60, u'z')), bytes, sizeof bytes), 1);
  EXPECT_EQ(std::string(bytes), std::string(48, 'z'));
  EXPECT_EQ(key_passphrase_bytes(wide(u"a\u20acb"), bytes, sizeof bytes), 0);
  EXPECT_STREQ(bytes, "a.b");
  // A character past the 48 that count does not make it fail.
  EXPECT_EQ(key_passphrase_bytes(wide(std::u16string(48, u'z') + u"\u20ac"), bytes, sizeof bytes), 1);

  g_options.answer_encoding = ANSWER_UTF8;
  EXPECT_EQ(key_passphrase_bytes(wide(u"caf\u00e9"), bytes, sizeof bytes), 1);
  EXPECT_STREQ(bytes, "caf\xc3\xa9");
  EXPECT_EQ(key_passphrase_bytes(wide(u"a\u20acb"), bytes, sizeof bytes), 1);
  EXPECT_STREQ(bytes, "a\xe2\x82\xac" "b");
  // 48 characters of three bytes each fit whole; the 49th does not count.
  EXPECT_EQ(key_passphrase_bytes(wide(std::u16string(49, u'\u20ac')), bytes, sizeof bytes), 1);
  EXPECT_EQ(std::strlen(bytes), 144u);
  g_options.answer_encoding = kept;
}

}  // namespace
