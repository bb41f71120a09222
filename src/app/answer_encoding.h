// The bytes OpenVPN reads a typed answer as.
//
// OpenVPN reads an answer on a pipe as raw bytes. From 2.4 on it takes them
// as UTF-8 (only its console input converts); older versions on Windows
// read them in the console's code page 850. Every answer that goes to
// OpenVPN or decides what it will be asked for later (the prompts, and a
// key's new passphrase, which OpenVPN must open with the bytes the prompt
// sends) is encoded here, by the installed OpenVPN's generation.
#pragma once

#include <cstdint>

enum AnswerEncoding : int32_t {
  ANSWER_CP850 = 0,
  ANSWER_UTF8 = 1,
};

// The most bytes one UTF-16 unit becomes (a character of the BMP in UTF-8;
// a surrogate pair is 4 bytes for 2 units), for sizing answer buffers.
enum { ANSWER_BYTES_PER_UNIT = 3 };

// The encoding of the OpenVPN whose "openvpn --version" prints this first
// line ("OpenVPN 2.6.14 ..."): UTF-8 for 2.4 and newer, code page 850 for
// older ones. A line without a version number gives UTF-8, what every
// OpenVPN of today reads.
AnswerEncoding answer_encoding_for_version(const char* version_line);

// Converts NUL-terminated UTF-16 source into dest, size bytes (size at least
// 1), in the given encoding: at most size - 1 bytes and the terminator, and
// never a part of a character; what does not fit is dropped without counting
// as a failure. A character the encoding cannot carry (outside code page 850,
// or an unpaired surrogate half) is written as "." (0x2E). Returns 1 when
// every character written was converted, 0 when at least one became ".".
int encode_answer(AnswerEncoding encoding, const uint16_t* source, char* dest, int size);

// encode_answer in the encoding of the installed OpenVPN (g_options, set by
// the version probe at start-up): the one conversion of what the user typed
// into what OpenVPN will read. A key's passphrase is converted with it too,
// so that a key written under a new passphrase opens with that passphrase
// typed at connect. N characters need N * ANSWER_BYTES_PER_UNIT + 1 bytes.
int encode_answer_for_openvpn(const uint16_t* source, char* dest, int size);
