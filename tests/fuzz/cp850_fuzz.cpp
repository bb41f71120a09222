// Code page 850 conversion of arbitrary UTF-16 text, alone and as the
// passphrase and user-name dialogs' answers reach OpenVPN.
//
// Input: byte 0 the size of the destination, then UTF-16 units (two bytes
// each, little-endian). Must hold: nothing is written past the destination
// (it is allocated to the byte), the result is terminated and holds
// min(units, size - 1) bytes, each the unit's byte of the code page or "."
// for a unit the code page lacks, and the result says whether any unit
// lacked one; the answers written for a prompt are the conversion of what
// was typed, cut to the dialog's limits, and never more: the passphrase,
// and the user name and the password each from its own half of the input.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/cp850.h"
#include "fuzz_support.h"
#include "message_recorder.h"
#include "prompts/answers.h"

namespace {

// The byte of each UTF-16 unit, -1 where the code page has none.
int byte_of(uint16_t unit) {
  static const std::vector<int> bytes = [] {
    std::vector<int> table(65536, -1);
    for (int b = CP850_SIZE - 1; b >= 0; --b) table[CP850_TABLE[b]] = b;
    return table;
  }();
  return bytes[unit];
}

// Converts units into a destination of exactly size bytes and checks the
// result against the table; returns the bytes.
std::string convert(const std::vector<uint16_t>& units, int size) {
  std::unique_ptr<char[]> dest(new char[size]);
  std::memset(dest.get(), 'x', static_cast<size_t>(size));
  const int ok = wide_to_cp850(units.data(), dest.get(), size);
  FUZZ_CHECK(terminated_within(dest.get(), static_cast<size_t>(size)));
  const std::string out(dest.get());
  size_t count = 0;
  while (units[count] != 0) ++count;
  const size_t expected_length = count < static_cast<size_t>(size - 1) ? count : static_cast<size_t>(size - 1);
  // A unit that maps to byte 0 cannot be one: the text ends at the first 0.
  FUZZ_CHECK(out.size() == expected_length);
  bool all = true;
  for (size_t i = 0; i < out.size(); ++i) {
    const int b = byte_of(units[i]);
    if (b < 0) {
      FUZZ_CHECK(out[i] == '.');
      all = false;
    } else {
      FUZZ_CHECK(static_cast<unsigned char>(out[i]) == b);
    }
  }
  FUZZ_CHECK(ok == (all ? 1 : 0));
  return out;
}

std::vector<uint16_t> g_typed;  // what the dialogs hand back, unterminated
std::vector<std::string> g_written;

int ask_passphrase(void*, uint16_t* input) {
  // A dialog may fill the whole input, terminator and all.
  for (size_t i = 0; i < PASSPHRASE_INPUT_CAPACITY && i < g_typed.size(); ++i) input[i] = g_typed[i];
  return DIALOG_OK;
}
// The user name and the password typed: the first and the second half of
// the input, each as long as the dialog's field takes, terminated.
std::vector<uint16_t> typed_half(int which) {
  const long middle = static_cast<long>(g_typed.size() / 2);
  std::vector<uint16_t> half(which == 0 ? g_typed.begin() : g_typed.begin() + middle,
                             which == 0 ? g_typed.begin() + middle : g_typed.end());
  if (half.size() > AUTH_MAX_CHARS) half.resize(AUTH_MAX_CHARS);
  half.push_back(0);
  return half;
}

int ask_auth(void*, AuthAnswer* answer) {
  const std::vector<uint16_t> user = typed_half(0), pass = typed_half(1);
  fill_auth_answer(answer, user.data(), pass.data());
  FUZZ_CHECK(terminated_within(answer->username, AUTH_MAX_CHARS + 1));
  FUZZ_CHECK(terminated_within(answer->password, AUTH_MAX_CHARS + 1));
  return DIALOG_OK;
}
void stop(void*, int) {}
int write(void*, int, const char* bytes, size_t length) {
  g_written.emplace_back(bytes, length);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  clear_recorded_messages();
  const int dest_size = 1 + data[0];
  std::vector<uint16_t> units;
  for (size_t i = 1; i + 1 < size; i += 2) units.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
  g_typed = units;
  units.push_back(0);
  convert(units, dest_size);

  // The passphrase: at most PASSPHRASE_MAX_CHARS + 1 units reach the
  // conversion, whatever the dialog left in its input.
  const PromptPlatform actions = {nullptr, ask_passphrase, ask_auth, stop, write};
  char pending[64];
  std::strcpy(pending, "Enter Private Key Password:");
  g_written.clear();
  answer_passphrase_prompt(actions, pending, 0);
  FUZZ_CHECK(pending[0] == '\0');
  FUZZ_CHECK(g_written.size() == 1);
  std::vector<uint16_t> typed(g_typed.begin(), g_typed.begin() + static_cast<long>(std::min<size_t>(
                                                   g_typed.size(), PASSPHRASE_INPUT_CAPACITY - 1)));
  typed.push_back(0);
  const std::string answer = convert(typed, PASSPHRASE_ANSWER_CAPACITY);
  FUZZ_CHECK(g_written[0] == (answer.empty() ? std::string("\n") : answer));

  std::strcpy(pending, "Enter Auth Username:");
  g_written.clear();
  answer_auth_username_prompt(actions, pending, 0);
  FUZZ_CHECK(g_written.size() == 2);
  for (const std::string& w : g_written) FUZZ_CHECK(w.size() <= AUTH_MAX_CHARS && w.find('\0') == std::string::npos);
  // Each answer is the conversion of its own half, a lone LF for an empty one.
  for (int which = 0; which < 2; ++which) {
    const std::string expected = convert(typed_half(which), AUTH_FIELD_CAPACITY);
    FUZZ_CHECK(g_written[static_cast<size_t>(which)] == (expected.empty() ? std::string("\n") : expected));
  }
  return 0;
}
