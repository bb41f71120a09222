#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/answer_encoding.h"
#include "app/cp850.h"
#include "text_units.h"

namespace {

TEST(AnswerEncodingForVersion, TwoPointFourAndNewerReadUtf8) {
  struct Case {
    const char* line;
    AnswerEncoding encoding;
  };
  // Major and minor are compared as numbers: the minor of 2.10.0 is 10, above 4, though as text
  // "2.10" sorts before "2.4". Suffixes such as _rc2 change nothing. A lone major 2 counts as
  // older than 2.4.
  const Case cases[] = {
      {"OpenVPN 1.6.0 Win32-MinGW [SSL] [LZO] built on Jan 29 2004", ANSWER_CP850},
      {"OpenVPN 2.0_beta5 Win32-MinGW", ANSWER_CP850},
      {"OpenVPN 2.0.9 Win32-MinGW [SSL] [LZO] built on Oct  1 2006", ANSWER_CP850},
      {"OpenVPN 2.1.4 i686-pc-mingw32 [SSL] [LZO2] [PKCS11] built on Nov  8 2010", ANSWER_CP850},
      {"OpenVPN 2.3.18 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [IPv6] built on Sep 26 2017",
       ANSWER_CP850},
      {"OpenVPN 2.3_git x86_64-w64-mingw32", ANSWER_CP850},
      {"OpenVPN 2.4_rc2 x86_64-w64-mingw32", ANSWER_UTF8},
      {"OpenVPN 2.4.0 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD] built on Dec 27 2016",
       ANSWER_UTF8},
      {"OpenVPN 2.5.9 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD] built on Feb 14 2023",
       ANSWER_UTF8},
      {"OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [AEAD] built on Apr  2 2025",
       ANSWER_UTF8},
      // Numbers, not characters at fixed places.
      {"OpenVPN 2.10.0 x86_64-w64-mingw32", ANSWER_UTF8},
      {"OpenVPN 12.0 x86_64-w64-mingw32", ANSWER_UTF8},
      {"OpenVPN 3.0", ANSWER_UTF8},
      {"OpenVPN 2", ANSWER_CP850},
      // No version number to go by: what every OpenVPN of today reads.
      {"", ANSWER_UTF8},
      {"OpenVPN", ANSWER_UTF8},
      {"OpenVPN x.y", ANSWER_UTF8},
      {"openvpn 2.3.18", ANSWER_UTF8},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_encoding_for_version(c.line), c.encoding) << '"' << c.line << '"';
}

TEST(EncodeAnswer, Utf8TextsAndSizeLimits) {
  // The size includes the terminating zero: a and é take 1 + 2 bytes, so 4 holds both and 3 keeps
  // only the a. Cutting still returns 1; 0 means a lone surrogate was written as a dot. In the
  // last row the a and the zero fill both bytes, so no dot is written.
  const ConversionCase cases[] = {
      {"empty text", u"", 1, "", 1},
      {"ASCII stays as it is", u"Secret1", 16, "Secret1", 1},
      {"two-byte letters", u"Grüße", 16, "Gr\xC3\xBC\xC3\x9F" "e", 1},
      {"the euro sign, three bytes", u"\u20AC", 16, "\xE2\x82\xAC", 1},
      {"a character outside the BMP is one four-byte character", u"x\U0001F600y", 16, "x\xF0\x9F\x98\x80y", 1},
      {"a lone high surrogate", std::u16string{u'a', char16_t(0xD83D), u'b'}, 16, "a.b", 0},
      {"a lone low surrogate", std::u16string{char16_t(0xDE00), u'b'}, 16, ".b", 0},
      {"a pair in the wrong order", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, 16, "..", 0},
      {"fits exactly", u"a\u00E9", 4, "a\xC3\xA9", 1},
      {"a character is never cut", u"a\u00E9", 3, "a", 1},
      {"nor the euro sign", u"ab\u20AC", 5, "ab", 1},
      {"nor a four-byte character", u"\U0001F600", 4, "", 1},
      {"nothing after the first character that does not fit", u"\u20ACa", 3, "", 1},
      {"a dropped lone surrogate is no failure", std::u16string{u'a', char16_t(0xD83D)}, 2, "a", 1},
  };
  expect_conversions(
      [](const uint16_t* source, char* dest, int size) { return encode_answer(ANSWER_UTF8, source, dest, size); },
      cases);
}

// Decodes UTF-8 the long way, bit by bit; npos marks a malformed sequence.
std::u32string decode_utf8(const std::string& bytes) {
  std::u32string out;
  for (size_t i = 0; i < bytes.size();) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells how many bytes follow. For the euro sign 0xE2 gives 2, the mask 0x3F >>
    // 2 leaves 2, and 0x82 and 0xAC bring that to 0x82, then 0x20AC.
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    // The loop below relies on this check, as it reads the following bytes without looking at the
    // size.
    if (extra < 0 || bytes.size() - i <= static_cast<size_t>(extra)) return U"?";
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) return U"?";
      cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length: 0xC1 0x81 would give 0x41, which fits in one
    // byte.
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra]) return U"?";  // an overlong form
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

TEST(EncodeAnswer, EveryCharacterBecomesItsShortestUtf8Form) {
  std::vector<char> dest(8);
  // Starts at 1 because a zero unit ends the source.
  for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::vector<uint16_t> source;
    if (cp < 0x10000) {
      source = {static_cast<uint16_t>(cp), 0};
    } else {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give 0xD83D, its lower ten 0x200 give
      // 0xDE00.
      source = {static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), 0};
    }
    ASSERT_EQ(encode_answer(ANSWER_UTF8, source.data(), dest.data(), 8), 1) << std::hex << cp;
    ASSERT_EQ(decode_utf8(dest.data()), std::u32string(1, static_cast<char32_t>(cp))) << std::hex << cp;
  }
}

TEST(EncodeAnswer, Cp850IsTheOldGenerationsConversion) {
  // The 300 letters exceed the 256 bytes, so cutting is compared too.
  const std::u16string texts[] = {u"", u"Secret1", u"Grüße\u20AC", u"x\U0001F600y", std::u16string(300, u'\u00E9')};
  for (const std::u16string& text : texts) {
    std::vector<uint16_t> source = units(text);
    // The fills differ so that a byte left unwritten in both buffers cannot pass as equal.
    std::vector<char> encoded(256, 'x'), reference(256, 'y');
    int result = encode_answer(ANSWER_CP850, source.data(), encoded.data(), 256);
    EXPECT_EQ(result, wide_to_cp850(source.data(), reference.data(), 256));
    EXPECT_EQ(std::string(encoded.data()), std::string(reference.data()));
  }
}

}  // namespace
