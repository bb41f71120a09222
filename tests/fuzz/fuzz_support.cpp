/*
 * Reports a failed check and aborts the process, and supplies the byte, line and record helpers
 * that the fuzz targets base their checks on.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void fuzz_failure(const char* file, int line, const char* what) {
  std::fprintf(stderr, "\n%s:%d: must hold: %s\n", file, line, what);
  std::abort();
}

// The search is bounded by capacity, so text with no terminator gives false instead of a read past
// its buffer.
bool terminated_within(const char* text, size_t capacity) { return std::memchr(text, '\0', capacity) != nullptr; }

std::vector<std::string> input_lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf != nullptr ? lf : end;
    lines.emplace_back(p, stop);
    // Stepping past the LF ends the loop when it was the last byte, so "a\n\nb\n" gives "a", ""
    // and "b", with no empty line after it.
    p = lf != nullptr ? lf + 1 : end;
  }
  return lines;
}

bool take_key(const std::string& line, const char* key, std::string* value) {
  size_t n = std::strlen(key);
  // A line shorter than the key compares unequal, so it needs no length check.
  if (line.compare(0, n, key) != 0) return false;
  *value = line.substr(n);
  return true;
}

bool same_no_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool same_outside(const void* a, const void* b, size_t size, const std::vector<Region>& regions) {
  // Compared in one piece: a byte loop would make every run slow.
  static std::vector<char> x, y;
  // Masking writes to the bytes, so it works on copies; the static buffers keep their storage
  // between calls.
  x.assign(static_cast<const char*>(a), static_cast<const char*>(a) + size);
  y.assign(static_cast<const char*>(b), static_cast<const char*>(b) + size);
  for (const Region& r : regions) {
    // Zeroing a region in both copies hides any difference there. Each region must lie within
    // size, as nothing here checks it.
    std::memset(x.data() + r.offset, 0, r.size);
    std::memset(y.data() + r.offset, 0, r.size);
  }
  return std::memcmp(x.data(), y.data(), size) == 0;
}
