/*
 * Chooses a byte encoding from a version line and converts UTF-16 text with it. Parsing moves one
 * pointer along the line and yields an enum value; conversion branches on that value, to the UTF-8
 * loop here or to the code page 850 converter. The value in g_options links the two, so it must be
 * set before an answer is converted through it.
 */
#include "app/answer_encoding.h"

#include <cctype>
#include <cstring>

#include "app/cp850.h"
#include "app/options.h"

namespace {

// Reads a decimal number at *p; -1 when there is no digit there.
int read_number(const char*& p) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
  int n = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // Growth stops at four digits, so a long run cannot overflow: "12345" gives 1234. The pointer
    // still passes every digit, leaving the caller at the character after the number.
    if (n < 1000) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

bool is_high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-8 bytes of one code point; their count.
int utf8_bytes(uint32_t code_point, unsigned char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<unsigned char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    // U+00E9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
    out[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
  return 4;
}

int wide_to_utf8(const uint16_t* source, char* dest, int size) {
  int ok = 1;
  int written = 0;
  for (const uint16_t* unit = source; *unit != 0;) {
    unsigned char bytes[4];
    int count;
    // Reading unit[1] stays inside the text: unit[0] is not the terminator, so at worst unit[1]
    // is.
    if (is_high_surrogate(unit[0]) && is_low_surrogate(unit[1])) {
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      uint32_t code_point = 0x10000 + ((static_cast<uint32_t>(unit[0]) - 0xD800) << 10) + (unit[1] - 0xDC00);
      count = utf8_bytes(code_point, bytes);
      unit += 2;
    } else if (is_high_surrogate(unit[0]) || is_low_surrogate(unit[0])) {
      bytes[0] = '.';
      count = 1;
      ++unit;
      // Only what is written counts; a half that is cut off is no failure.
      if (written + count <= size - 1) ok = 0;
    } else {
      count = utf8_bytes(unit[0], bytes);
      ++unit;
    }
    // Checked before copying, so a character goes in whole or not at all. With size 1 only the
    // terminator is written.
    if (written + count > size - 1) break;
    std::memcpy(dest + written, bytes, static_cast<size_t>(count));
    written += count;
  }
  dest[written] = '\0';
  return ok;
}

}  // namespace

AnswerEncoding answer_encoding_for_version(const char* version_line) {
  const char prefix[] = "OpenVPN ";
  if (std::strncmp(version_line, prefix, sizeof prefix - 1) != 0) return ANSWER_UTF8;
  const char* p = version_line + sizeof prefix - 1;
  int major = read_number(p);
  if (major < 0) return ANSWER_UTF8;
  // A missing minor number stays -1, so a bare "2" counts as older than 2.4. Numbers are compared,
  // not text: 2.10 is newer than 2.4.
  int minor = *p == '.' ? read_number(++p) : -1;
  if (major > 2) return ANSWER_UTF8;
  if (major < 2) return ANSWER_CP850;
  return minor >= 4 ? ANSWER_UTF8 : ANSWER_CP850;
}

int encode_answer(AnswerEncoding encoding, const uint16_t* source, char* dest, int size) {
  if (encoding == ANSWER_UTF8) return wide_to_utf8(source, dest, size);
  return wide_to_cp850(source, dest, size);
}

int encode_answer_for_openvpn(const uint16_t* source, char* dest, int size) {
  return encode_answer(static_cast<AnswerEncoding>(g_options.answer_encoding), source, dest, size);
}
