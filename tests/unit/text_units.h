// Small helpers of the tests of the text conversions.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// UTF-16 text as the NUL-terminated units the conversions take.
inline std::vector<uint16_t> units(const std::u16string& text) {
  std::vector<uint16_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Bytes as hex pairs, for readable failures.
inline std::string hex(const std::string& bytes) {
  std::string out;
  char part[4];
  for (unsigned char c : bytes) {
    std::snprintf(part, sizeof part, "%02X ", c);
    out += part;
  }
  return out;
}

// One conversion of UTF-16 text into size bytes, and what must come of it.
struct ConversionCase {
  const char* name;
  std::u16string source;
  int size;
  std::string expected;
  int result;
};

// Runs convert(source, dest, size) over the cases, into exactly size bytes:
// a write past the end is caught by the sanitizers.
template <class Convert, size_t N>
void expect_conversions(Convert convert, const ConversionCase (&cases)[N]) {
  for (const ConversionCase& c : cases) {
    std::vector<uint16_t> source = units(c.source);
    std::vector<char> dest(static_cast<size_t>(c.size), 'x');
    EXPECT_EQ(convert(source.data(), dest.data(), c.size), c.result) << c.name;
    EXPECT_EQ(hex(std::string(dest.data())), hex(c.expected)) << c.name;
  }
}
