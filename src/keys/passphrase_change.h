// Changing the passphrase of a private key: the checks of the new
// passphrase and the rewrite of PEM and PKCS #12 key files with libcrypto.
#pragma once

#include <cstdint>

#include "app/answer_encoding.h"
#include "keys/key_file.h"

enum {
  // Characters of each passphrase field that count; the rest is ignored.
  KEY_PASSPHRASE_MAX_CHARS = 48,
  // A passphrase as the bytes a key is protected with, terminator included:
  // up to three bytes a character in UTF-8.
  KEY_PASSPHRASE_CAPACITY = KEY_PASSPHRASE_MAX_CHARS * ANSWER_BYTES_PER_UNIT + 1,
  MIN_NEW_PASSPHRASE_LENGTH = 8,
};

// The bytes that the typed passphrase (UTF-16, NUL-terminated; only its
// first KEY_PASSPHRASE_MAX_CHARS units count) protects a key with: the one
// place that decides the encoding: the one OpenVPN's passphrase prompt is
// answered in (UTF-8 for OpenVPN 2.4 and newer, code page 850 for older). Returns 1, or 0 when a character has no
// byte form (it then stands as "."). bytes holds capacity bytes.
int key_passphrase_bytes(const uint16_t* typed, char* bytes, int capacity);

// The checks of OK before any file is touched: the new passphrase and its
// confirmation are the same text (their first KEY_PASSPHRASE_MAX_CHARS
// characters), else message 1503; it has at least MIN_NEW_PASSPHRASE_LENGTH
// characters, else message 1504. Returns 1 when both hold.
int check_new_passphrase(const uint16_t* new_passphrase, const uint16_t* confirmation);

// Rewrite results: done (1511 shown), failed (message shown; the dialog
// closes), or try again (1508 or 1524 shown; the dialog stays open).
enum { REWRITE_FAILED = 0, REWRITE_DONE = 1, REWRITE_TRY_AGAIN = -1 };

// Reads the PEM private key at path with the old passphrase and writes it
// back encrypted under the new one (PKCS #8, DES-EDE3-CBC). Whatever else
// the file holds (a certificate beside the key, text around it) is kept
// byte for byte.
int rewrite_pem_key(const KeyFilePlatform& platform, const char* path, const uint16_t* old_passphrase,
                    const uint16_t* new_passphrase);

// Parses the PKCS #12 file at path with the old passphrase and builds it
// again with the same key, certificate, CA certificates and friendly name
// under the new one.
int rewrite_pkcs12_key(const KeyFilePlatform& platform, const char* path, const uint16_t* old_passphrase,
                       const uint16_t* new_passphrase);
