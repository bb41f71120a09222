// What the fuzz targets share: a check that stops the run with the input
// saved, a reader of the fuzzer's bytes, and terminated-text checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Ends the run with a report when what must hold does not; libFuzzer keeps
// the input that did it.
[[noreturn]] void fuzz_failure(const char* file, int line, const char* what);
#define FUZZ_CHECK(condition)                                      \
  do {                                                             \
    if (!(condition)) fuzz_failure(__FILE__, __LINE__, #condition); \
  } while (0)

// 1 when text holds a terminator within its capacity.
bool terminated_within(const char* text, size_t capacity);

// The fuzzer's bytes as lines: the input split at each LF (the last line
// need not have one). Lines keep every other byte, NUL and CR included.
std::vector<std::string> input_lines(const uint8_t* data, size_t size);

// When line begins with key, the rest of it in *value.
bool take_key(const std::string& line, const char* key, std::string* value);

// ASCII letters compared without case, as file names on Windows are.
bool same_no_case(const std::string& a, const std::string& b);

// The parts of a record that an operation may write, as offsets and sizes.
struct Region {
  size_t offset;
  size_t size;
};

// 1 when the two copies of a record agree outside the regions.
bool same_outside(const void* a, const void* b, size_t size, const std::vector<Region>& regions);
