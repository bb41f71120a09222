#include "keys/passphrase_change.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/secure_wipe.h"
#include "keys/crypto_init.h"
#include "resource.h"

namespace {

size_t wide_length(const uint16_t* text, size_t max_units) {
  size_t n = 0;
  while (n < max_units && text[n] != 0) ++n;
  return n;
}

// Both passphrases as bytes; wiped when the rewrite ends, whichever way.
struct Passphrases {
  char old_bytes[KEY_PASSPHRASE_CAPACITY];
  char new_bytes[KEY_PASSPHRASE_CAPACITY];
  ~Passphrases() {
    secure_wipe(old_bytes, sizeof old_bytes);
    secure_wipe(new_bytes, sizeof new_bytes);
  }
};

// Converts both. The old passphrase is used even when a character failed:
// it then cannot match. A new passphrase that cannot be converted is
// refused with 1524.
bool convert_passphrases(const uint16_t* old_passphrase, const uint16_t* new_passphrase, Passphrases* out) {
  key_passphrase_bytes(old_passphrase, out->old_bytes, sizeof out->old_bytes);
  if (!key_passphrase_bytes(new_passphrase, out->new_bytes, sizeof out->new_bytes)) {
    show_message(IDS_ERR_PASSPHRASE_CHARACTERS);
    return false;
  }
  return true;
}

// The bytes written into a memory BIO, copied out; the BIO is freed.
void take_bio_bytes(BIO* bio, std::vector<unsigned char>* bytes) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size > 0) bytes->assign(data, data + size);
  BIO_free(bio);
}

// Key bytes, wiped when they go.
struct WipedBytes {
  std::vector<unsigned char> bytes;
  ~WipedBytes() { wipe_bytes(&bytes); }
};

// The first steps of both rewrites: libcrypto set up with no configuration
// (1507 if it cannot be), the passphrases converted (1524 for a new one
// that cannot be), then the key file read whole (1507). False with the
// result to return when one fails.
bool start_rewrite(const char* path, const uint16_t* old_passphrase, const uint16_t* new_passphrase,
                   Passphrases* pass, WipedBytes* file, int* result) {
  if (!init_crypto()) {
    show_message(IDS_ERR_OPEN_KEY, path);
    *result = REWRITE_FAILED;
    return false;
  }
  if (!convert_passphrases(old_passphrase, new_passphrase, pass)) {
    *result = REWRITE_TRY_AGAIN;
    return false;
  }
  if (!read_key_file(path, &file->bytes)) {
    show_message(IDS_ERR_OPEN_KEY, path);
    *result = REWRITE_FAILED;
    return false;
  }
  return true;
}

// Writes the new content and reports a failure to do so.
int store(const KeyFilePlatform& platform, const char* path, const std::vector<unsigned char>& content) {
  KeyStoreResult stored = store_key_file(platform, path, content.data(), content.size());
  if (stored == KEY_STORE_CANNOT_OPEN) {
    show_message(IDS_ERR_OPEN_KEY_FOR_WRITING, path);
    return REWRITE_FAILED;
  }
  if (stored == KEY_STORE_WRITE_FAILED) {
    show_message(IDS_ERR_WRITE_KEY, path);
    return REWRITE_FAILED;
  }
  show_message(IDS_PASSPHRASE_CHANGED);
  return REWRITE_DONE;
}

// Where in a file the first PEM private key block lies: from the start of
// its BEGIN line to the end of its END line and that line's end.
struct PemBlock {
  size_t begin = 0;
  size_t end = 0;
  bool crlf = false;  // its lines end in CR LF
};

size_t line_end(const std::vector<unsigned char>& text, size_t from) {
  while (from < text.size() && text[from] != '\n') ++from;
  return from < text.size() ? from + 1 : from;
}

bool starts_with(const std::vector<unsigned char>& text, size_t at, const std::string& prefix) {
  return text.size() - at >= prefix.size() && std::memcmp(&text[at], prefix.data(), prefix.size()) == 0;
}

// The first block whose label ends in "PRIVATE KEY" (RSA, EC, DSA, PKCS #8,
// encrypted PKCS #8): the one that libcrypto reads as the private key.
bool find_private_key_block(const std::vector<unsigned char>& text, PemBlock* block) {
  const std::string begin = "-----BEGIN ";
  const std::string label_end = "PRIVATE KEY-----";
  for (size_t at = 0; at < text.size(); at = line_end(text, at)) {
    if (!starts_with(text, at, begin)) continue;
    size_t stop = line_end(text, at);
    std::string line(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(stop));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() < begin.size() + label_end.size() ||
        line.compare(line.size() - label_end.size(), label_end.size(), label_end) != 0)
      continue;
    const std::string end_line = "-----END " + line.substr(begin.size());
    for (size_t e = stop; e < text.size(); e = line_end(text, e)) {
      if (starts_with(text, e, end_line)) {
        block->begin = at;
        block->end = line_end(text, e);
        block->crlf = stop >= 2 && text[stop - 2] == '\r';
        return true;
      }
    }
    return false;
  }
  return false;
}

// The file with its key block replaced by the new block, in the line ends
// the old block had.
void splice_block(const std::vector<unsigned char>& file, const PemBlock& block,
                  const std::vector<unsigned char>& new_block, std::vector<unsigned char>* out) {
  out->reserve(file.size() + 2 * new_block.size());
  out->insert(out->end(), file.begin(), file.begin() + static_cast<long>(block.begin));
  for (unsigned char ch : new_block) {
    if (ch == '\n' && block.crlf) out->push_back('\r');
    out->push_back(ch);
  }
  out->insert(out->end(), file.begin() + static_cast<long>(block.end), file.end());
}

}  // namespace

int key_passphrase_bytes(const uint16_t* typed, char* bytes, int capacity) {
  uint16_t cut[KEY_PASSPHRASE_MAX_CHARS + 1];
  size_t n = wide_length(typed, KEY_PASSPHRASE_MAX_CHARS);
  std::memcpy(cut, typed, n * sizeof cut[0]);
  cut[n] = 0;
  int converted = encode_answer_for_openvpn(cut, bytes, capacity);
  secure_wipe(cut, sizeof cut);
  return converted;
}

int check_new_passphrase(const uint16_t* new_passphrase, const uint16_t* confirmation) {
  size_t n = wide_length(new_passphrase, KEY_PASSPHRASE_MAX_CHARS);
  size_t m = wide_length(confirmation, KEY_PASSPHRASE_MAX_CHARS);
  if (n != m || std::memcmp(new_passphrase, confirmation, n * sizeof new_passphrase[0]) != 0) {
    show_message(IDS_ERR_PASSPHRASES_DIFFER);
    return 0;
  }
  if (n < MIN_NEW_PASSPHRASE_LENGTH) {
    show_message(IDS_ERR_PASSPHRASE_TOO_SHORT, static_cast<int>(MIN_NEW_PASSPHRASE_LENGTH));
    return 0;
  }
  return 1;
}

int rewrite_pem_key(const KeyFilePlatform& platform, const char* path, const uint16_t* old_passphrase,
                    const uint16_t* new_passphrase) {
  Passphrases pass;
  WipedBytes file;
  int result = REWRITE_FAILED;
  if (!start_rewrite(path, old_passphrase, new_passphrase, &pass, &file, &result)) return result;
  PemBlock block;
  if (!find_private_key_block(file.bytes, &block)) {
    show_message(IDS_ERR_KEY_FORMAT);
    return REWRITE_FAILED;
  }

  // With the passphrase as the callback's data and no callback, libcrypto
  // takes it as the passphrase; an unencrypted key ignores it.
  BIO* in = BIO_new_mem_buf(&file.bytes[block.begin], static_cast<int>(block.end - block.begin));
  EVP_PKEY* key = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, pass.old_bytes) : nullptr;
  BIO_free(in);
  if (key == nullptr) {
    show_message(IDS_ERR_OLD_PASSPHRASE);
    return REWRITE_TRY_AGAIN;
  }

  // PKCS #8 with PBES2 (PBKDF2) and DES-EDE3-CBC, chosen explicitly rather
  // than left to the library's default format: every OpenSSL that OpenVPN
  // 2.4 to 2.6 is built with reads it.
  WipedBytes new_block;
  BIO* out = BIO_new(BIO_s_secmem());
  int written = out != nullptr && PEM_write_bio_PKCS8PrivateKey(out, key, EVP_des_ede3_cbc(), pass.new_bytes,
                                                                static_cast<int>(std::strlen(pass.new_bytes)),
                                                                nullptr, nullptr) == 1;
  EVP_PKEY_free(key);
  if (out != nullptr) take_bio_bytes(out, &new_block.bytes);
  if (!written || new_block.bytes.empty()) {
    show_message(IDS_ERR_WRITE_KEY, path);
    return REWRITE_FAILED;
  }
  WipedBytes content;
  splice_block(file.bytes, block, new_block.bytes, &content.bytes);
  return store(platform, path, content.bytes);
}

int rewrite_pkcs12_key(const KeyFilePlatform& platform, const char* path, const uint16_t* old_passphrase,
                       const uint16_t* new_passphrase) {
  Passphrases pass;
  WipedBytes file;
  int result = REWRITE_FAILED;
  if (!start_rewrite(path, old_passphrase, new_passphrase, &pass, &file, &result)) return result;
  const unsigned char* der = file.bytes.data();
  PKCS12* old_p12 = file.bytes.empty() ? nullptr : d2i_PKCS12(nullptr, &der, static_cast<long>(file.bytes.size()));
  if (old_p12 == nullptr) {
    show_message(IDS_ERR_READ_PKCS12, path);
    return REWRITE_FAILED;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int parsed = PKCS12_parse(old_p12, pass.old_bytes, &key, &cert, &ca);
  PKCS12_free(old_p12);
  if (!parsed) {
    show_message(IDS_ERR_OLD_PASSPHRASE);
    return REWRITE_TRY_AGAIN;
  }

  // The friendly name as its own terminated text: libcrypto gives it with a
  // length.
  std::string name;
  bool has_name = false;
  if (cert != nullptr) {
    int length = 0;
    const unsigned char* alias = X509_alias_get0(cert, &length);
    if (alias != nullptr) {
      name.assign(reinterpret_cast<const char*>(alias), static_cast<size_t>(length));
      has_name = true;
    }
  }
  // Key and certificates under SHA-1 with triple DES, the MAC with SHA-1:
  // libcrypto 3's defaults (AES-256 with PBKDF2, a SHA-256 MAC) cannot be
  // read by the OpenSSL 1.0.2 of OpenVPN 2.4's builds, and 1.x's RC2 for
  // certificates is not read by OpenSSL 3 without its legacy provider.
  PKCS12* new_p12 = PKCS12_create(pass.new_bytes, has_name ? name.c_str() : nullptr, key, cert, ca,
                                  NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                  PKCS12_DEFAULT_ITER, -1, 0);
  if (new_p12 != nullptr &&
      !PKCS12_set_mac(new_p12, pass.new_bytes, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha1())) {
    PKCS12_free(new_p12);
    new_p12 = nullptr;
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  if (new_p12 == nullptr) {
    show_message(IDS_ERR_CREATE_PKCS12);
    return REWRITE_FAILED;
  }
  WipedBytes content;
  BIO* out = BIO_new(BIO_s_secmem());
  int encoded = out != nullptr && i2d_PKCS12_bio(out, new_p12) == 1;
  PKCS12_free(new_p12);
  if (out != nullptr) take_bio_bytes(out, &content.bytes);
  if (!encoded || content.bytes.empty()) {
    show_message(IDS_ERR_WRITE_KEY, path);
    return REWRITE_FAILED;
  }
  return store(platform, path, content.bytes);
}
