#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/cp850.h"
#include "app/options.h"
#include "connection/line_reader.h"
#include "message_recorder.h"
#include "prompts/answers.h"
#include "resource.h"
#include "text_units.h"

namespace {

// ---------------------------------------------------------------------------
// Code page 850.

// Bytes 0x80 to 0xFF of code page 850 as the system's codecs decode them,
// written out with Python's codec:
//   bytes(range(0x80, 0x100)).decode('cp850')
// and checked against iconv (iconv -f CP850 -t UTF-16LE) before they were
// pasted here. The soft hyphen (0xF0) and the no-break space (0xFF) are
// escaped because they do not show.
const char16_t UPPER_HALF[] =
    u"ÇüéâäàåçêëèïîìÄÅ"  // 0x80
    u"ÉæÆôöòûùÿÖÜø£Ø×ƒ"  // 0x90
    u"áíóúñÑªº¿®¬½¼¡«»"  // 0xA0
    u"░▒▓│┤ÁÂÀ©╣║╗╝¢¥┐"  // 0xB0
    u"└┴┬├─┼ãÃ╚╔╩╦╠═╬¤"  // 0xC0
    u"ðÐÊËÈıÍÎÏ┘┌█▄¦Ì▀"  // 0xD0
    u"ÓßÔÒõÕµþÞÚÛÙýÝ¯´"  // 0xE0
    u"\u00AD±‗¾¶§÷¸°¨·¹³²■\u00A0";  // 0xF0
// Index and byte stay in step only while each character is one 16-bit unit and none is missing. A
// character lost or added in an edit changes the count and stops the build; two that changed
// places would still pass here.
static_assert(sizeof UPPER_HALF / sizeof UPPER_HALF[0] == 128 + 1, "128 characters and the terminator");

// The Unicode character of a byte; the lower half is the identity, control
// characters included, as in the codecs.
uint16_t codec_character(int byte) {
  // Byte 0x81, for example, is index 1 of the upper half, the ü.
  return static_cast<uint16_t>(byte < 0x80 ? byte : UPPER_HALF[byte - 0x80]);
}


// The encoding tests below build their input from the same written-out list and not from
// CP850_TABLE, so a wrong table entry cannot confirm itself.
TEST(Cp850Table, EveryByteDecodesAsTheCodecsSay) {
  for (int byte = 0; byte < CP850_SIZE; ++byte)
    EXPECT_EQ(CP850_TABLE[byte], codec_character(byte)) << "byte 0x" << std::hex << byte;
}

TEST(Cp850Table, EveryCharacterOfTheCodePageEncodesToItsByte) {
  // One character at a time (the terminator excepted, which ends the text).
  for (int byte = 1; byte < CP850_SIZE; ++byte) {
    uint16_t source[2] = {codec_character(byte), 0};
    // Both bytes start as 'x', so the check of dest[1] proves that a terminator was written and
    // not merely found there.
    char dest[2] = {'x', 'x'};
    EXPECT_EQ(wide_to_cp850(source, dest, sizeof dest), 1) << "byte 0x" << std::hex << byte;
    EXPECT_EQ(static_cast<unsigned char>(dest[0]), byte) << "byte 0x" << std::hex << byte;
    EXPECT_EQ(dest[1], '\0');
  }

  // And all of them as one text, in a buffer of exactly the needed size.
  std::vector<uint16_t> source;
  std::string expected;
  for (int byte = 1; byte < CP850_SIZE; ++byte) {
    source.push_back(codec_character(byte));
    expected.push_back(static_cast<char>(byte));
  }
  // The conversion is given no source length; this zero is what ends the text.
  source.push_back(0);
  // The loop adds CP850_SIZE - 1 characters, so the terminator takes exactly the last byte. With
  // one byte less the last character would be cut.
  std::vector<char> dest(CP850_SIZE);
  EXPECT_EQ(wide_to_cp850(source.data(), dest.data(), CP850_SIZE), 1);
  EXPECT_EQ(std::string(dest.data()), expected);
}

TEST(Cp850Table, EveryOtherUnitBecomesADot) {
  std::set<uint16_t> in_code_page;
  for (int byte = 0; byte < CP850_SIZE; ++byte) in_code_page.insert(codec_character(byte));
  // Every 16-bit unit, surrogate halves included: a unit the code page lacks
  // is one "." and a failure.
  for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
    if (in_code_page.count(static_cast<uint16_t>(unit))) continue;
    uint16_t source[2] = {static_cast<uint16_t>(unit), 0};
    char dest[2] = {'x', 'x'};
    // ASSERT ends the test at the first wrong unit; EXPECT could report some 65,000 of them.
    ASSERT_EQ(wide_to_cp850(source, dest, sizeof dest), 0) << "unit U+" << std::hex << unit;
    ASSERT_EQ(dest[0], '.') << "unit U+" << std::hex << unit;
    ASSERT_EQ(dest[1], '\0');
  }
}

// A row gives the name, the text, the size in bytes with the terminator, the expected bytes and
// the expected result. The result is 0 only if a unit that fits has no place in the code page: a
// euro sign before "abc" with size 3 gives ".a" and 0, while one after "ab" is cut off by the same
// size and the result stays 1.
TEST(Cp850Conversion, TextsAndSizeLimits) {
  // The literal for "Grüße" is split after \xE1 because the e that follows is a hex digit and
  // would be read as part of the escape.
  const ConversionCase cases[] = {
      {"empty text", u"", 16, "", 1},
      {"empty text, size 1", u"", 1, "", 1},
      {"size 1 leaves room for the terminator only", u"abc", 1, "", 1},
      {"fits exactly", u"abc", 4, "abc", 1},
      {"units beyond size - 1 are dropped", u"abcdef", 4, "abc", 1},
      {"a dropped unit outside the code page is no failure", u"ab\u20AC", 3, "ab", 1},
      {"accented letters", u"Grüße", 16, "Gr\x81\xE1" "e", 1},
      {"the euro sign", u"\u20AC", 16, ".", 0},
      {"the euro sign among others", u"a\u20ACb", 16, "a.b", 0},
      {"a character outside the BMP is two dots", u"x\U0001F600y", 16, "x..y", 0},
      {"a failure before the cut still counts", u"\u20ACabc", 3, ".a", 0},
  };
  expect_conversions(wide_to_cp850, cases);
}

// ---------------------------------------------------------------------------
// Prompt recognition.

const char* const PROMPT_TEXTS[] = {"Enter PEM pass phrase:", "Enter Private Key Password:", "Enter Auth Username:",
                                    "Enter Auth Password:"};
// Runs parallel to PROMPT_TEXTS. The split-prompt test below uses one index for both and stops
// after the first three, so the password prompt, which gets no dialog, has to stay last.
const PromptKind PROMPT_KINDS[] = {PROMPT_PEM_PASSPHRASE, PROMPT_PRIVATE_KEY_PASSWORD, PROMPT_AUTH_USERNAME,
                                   PROMPT_AUTH_PASSWORD};

TEST(PromptRecognition, ExactPrefixesOnly) {
  struct Case {
    const char* pending;
    PromptKind kind;
  };
  const Case cases[] = {
      {"Enter PEM pass phrase:", PROMPT_PEM_PASSPHRASE},
      {"Enter Private Key Password:", PROMPT_PRIVATE_KEY_PASSWORD},
      {"Enter Auth Username:", PROMPT_AUTH_USERNAME},
      {"Enter Auth Password:", PROMPT_AUTH_PASSWORD},
      // Only the beginning is compared: whatever follows does not matter.
      {"Enter PEM pass phrase: ", PROMPT_PEM_PASSPHRASE},
      {"Enter Auth Username:xyz", PROMPT_AUTH_USERNAME},
      // Text before the prompt: no match.
      {" Enter PEM pass phrase:", PROMPT_NONE},
      {"\nEnter Auth Username:", PROMPT_NONE},
      {"Tue Jan 1 Enter Private Key Password:", PROMPT_NONE},
      // Case and spelling are exact.
      {"enter PEM pass phrase:", PROMPT_NONE},
      {"Enter PEM Pass Phrase:", PROMPT_NONE},
      {"Enter Auth username:", PROMPT_NONE},
      {"Enter PEM passphrase:", PROMPT_NONE},
      {"", PROMPT_NONE},
      {"Initialization Sequence Completed", PROMPT_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(recognise_prompt(c.pending), c.kind) << '"' << c.pending << '"';
}

// The reader's pending text may still grow, so a beginning must not be taken for a prompt: "Enter
// Auth " can become either the user name or the password prompt. Each text is tried from length 0
// up to all but its final colon.
TEST(PromptRecognition, APromptIsNotMatchedUntilItIsComplete) {
  for (const char* prompt : PROMPT_TEXTS) {
    std::string text = prompt;
    for (size_t length = 0; length < text.size(); ++length)
      EXPECT_EQ(recognise_prompt(text.substr(0, length).c_str()), PROMPT_NONE) << '"' << text.substr(0, length) << '"';
  }
}

// ---------------------------------------------------------------------------
// Answering: the flows with stand-ins for the dialogs, the stop and the pipe.

const int INDEX = 7;

// Stands in for dialogs 150 and 180, stop_openvpn and the pipe writes.
struct PromptStandIn {
  // What the next dialog does: its result and what it leaves in the answer
  // on OK (as the real dialogs, nothing is read on Cancel or close).
  int result = DIALOG_OK;
  // The texts are kept as UTF-16, the form the dialogs deliver, so that the conversion to the
  // answer's encoding is left to the code under test.
  std::u16string passphrase;
  std::u16string username;
  std::u16string password;
  // Write numbers (from 0) that fail.
  std::set<int> failing_writes;

  std::vector<std::string> dialogs;  // "passphrase" or "auth", per dialog run
  bool buffers_zeroed = true;        // every dialog found its buffer zeroed
  // The connection indexes passed to stop, in order; empty means that no stop was asked for.
  std::vector<int> stopped;
  // Writes are kept apart, not joined, so "secret" followed by "\r\n" differs from a single
  // "secret\r\n". The size also gives the number of the next write, which failing_writes refers
  // to.
  std::vector<std::string> writes;
  std::vector<int> write_indexes;
  // When set, the number of reads the pipe had answered when each dialog ran.
  const unsigned* reads_done = nullptr;
  // Stays empty unless reads_done is set; otherwise it has one entry per dialog, in step with
  // dialogs.
  std::vector<unsigned> dialog_after_reads;

  PromptPlatform actions() { return PromptPlatform{this, ask_passphrase, ask_auth, stop, write}; }

  // The callbacks are static and have no object of their own. The cast is valid only for a context
  // that actions() supplied.
  static PromptStandIn& of(void* context) { return *static_cast<PromptStandIn*>(context); }

  void opened(const char* which) {
    dialogs.push_back(which);
    // The count is copied at this moment. Looked up after the test, it would give the total of all
    // reads and say nothing about when the dialog ran.
    if (reads_done) dialog_after_reads.push_back(*reads_done);
  }

  static int ask_passphrase(void* context, uint16_t* input) {
    PromptStandIn& s = of(context);
    s.opened("passphrase");
    // The whole buffer is examined before anything is put in it, so remains of an earlier
    // passphrase would show. The flag is never set back to true.
    for (int n = 0; n < PASSPHRASE_INPUT_CAPACITY; ++n)
      if (input[n] != 0) s.buffers_zeroed = false;
    // On Cancel or close the buffer stays zeroed even if a passphrase is set. The rows with
    // "secret" and DIALOG_CANCEL rely on this: they show that the flow writes only the line end.
    if (s.result == DIALOG_OK) {
      // The control read: at most PASSPHRASE_MAX_CHARS characters.
      size_t n = std::min<size_t>(s.passphrase.size(), PASSPHRASE_MAX_CHARS);
      std::copy(s.passphrase.begin(), s.passphrase.begin() + static_cast<std::ptrdiff_t>(n), input);
      // With the longest passphrase this is the unit at index PASSPHRASE_MAX_CHARS, so the
      // caller's buffer needs one unit more than that.
      input[n] = 0;
    }
    return s.result;
  }

  static int ask_auth(void* context, AuthAnswer* answer) {
    PromptStandIn& s = of(context);
    s.opened("auth");
    const char* bytes = reinterpret_cast<const char*>(answer);
    // Going over the raw bytes instead of the two fields also covers whatever lies behind their
    // terminators.
    if (std::any_of(bytes, bytes + sizeof *answer, [](char c) { return c != 0; })) s.buffers_zeroed = false;
    // Nothing is cut here, unlike in the passphrase dialog: fill_auth_answer limits the fields, so
    // 60 euro signs come out as 48.
    if (s.result == DIALOG_OK) fill_auth_answer(answer, units(s.username).data(), units(s.password).data());
    return s.result;
  }

  static void stop(void* context, int index) { of(context).stopped.push_back(index); }

  static int write(void* context, int index, const char* bytes, size_t length) {
    PromptStandIn& s = of(context);
    // The number is taken before the entry is added, so the first write is 0. A write that is to
    // fail is logged like the others, which lets a test count attempts as well as successes.
    int number = static_cast<int>(s.writes.size());
    s.writes.emplace_back(bytes, length);
    s.write_indexes.push_back(index);
    return s.failing_writes.count(number) ? 0 : 1;
  }
};

// Runs the three flows in the line reader's order, as the program's hook does.
void answer_all(const PromptPlatform& actions, char* pending, int index) {
  answer_passphrase_prompt(actions, pending, index);
  answer_auth_username_prompt(actions, pending, index);
  answer_auth_password_prompt(pending);
}

std::vector<int> recorded_ids() {
  std::vector<int> ids;
  for (const RecordedMessage& m : recorded_messages()) ids.push_back(m.id);
  return ids;
}

// Used on both sides of a comparison, so that a mismatch in line ends or in bytes above 0x7F can
// be read in the test output.
std::vector<std::string> hex_all(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  for (const std::string& w : writes) out.push_back(hex(w));
  return out;
}

class PromptAnswers : public ::testing::Test {
 protected:
  // The message record is shared by all tests; without this, messages of an earlier test would
  // spoil the checks for an empty or exact list.
  void SetUp() override { clear_recorded_messages(); }
};

// Every row of the table of bytes on OpenVPN's standard input.
// The answer's bytes are those of the installed OpenVPN's generation: code
// page 850 before 2.4, UTF-8 from 2.4 on, where every character that can be
// typed goes whole, however many bytes it takes.
TEST_F(PromptAnswers, BytesWrittenForEachPromptAndAnswer) {
  const std::string a254(254, 'k');
  std::string e254;
  // Each euro sign is three bytes in UTF-8, 762 in all. The first 144 bytes are therefore 48 euro
  // signs, the most an auth field holds, and the last row cuts its expected answers from here.
  for (int n = 0; n < 254; ++n) e254 += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    const char* prompt;
    int result;
    std::u16string passphrase;
    std::u16string username;
    std::u16string password;
    std::vector<std::string> writes;
    // Stands last and has a default, so the rows that leave it out use code page 850.
    AnswerEncoding encoding = ANSWER_CP850;
  };
  // The line end depends on the prompt. A PEM passphrase is followed by "\r\n" as a write of its
  // own, and an empty or refused one leaves just that write. The private key password and the auth
  // fields go out bare, with "\n" only in place of an empty or refused answer. The key U+1F511 is
  // a surrogate pair in the input and has to come out as one four-byte UTF-8 sequence, not as two
  // units converted singly.
  const Case cases[] = {
      {"PEM, passphrase", "Enter PEM pass phrase:", DIALOG_OK, u"secret", u"", u"", {"secret", "\r\n"}},
      {"PEM, converted to code page 850", "Enter PEM pass phrase:", DIALOG_OK, u"Grüße\u20AC", u"", u"",
       {"Gr\x81\xE1" "e.", "\r\n"}},
      {"PEM, 254 characters go whole", "Enter PEM pass phrase:", DIALOG_OK, std::u16string(254, u'k'), u"", u"",
       {a254, "\r\n"}},
      {"PEM, empty", "Enter PEM pass phrase:", DIALOG_OK, u"", u"", u"", {"\r\n"}},
      {"PEM, cancelled", "Enter PEM pass phrase:", DIALOG_CANCEL, u"secret", u"", u"", {"\r\n"}},
      {"PEM, closed", "Enter PEM pass phrase:", DIALOG_CLOSED, u"secret", u"", u"", {"\r\n"}},
      {"private key, passphrase", "Enter Private Key Password:", DIALOG_OK, u"secret", u"", u"", {"secret"}},
      {"private key, empty", "Enter Private Key Password:", DIALOG_OK, u"", u"", u"", {"\n"}},
      {"private key, cancelled", "Enter Private Key Password:", DIALOG_CANCEL, u"secret", u"", u"", {"\n"}},
      {"private key, closed", "Enter Private Key Password:", DIALOG_CLOSED, u"secret", u"", u"", {"\n"}},
      {"auth, both", "Enter Auth Username:", DIALOG_OK, u"", u"alice", u"pw", {"alice", "pw"}},
      {"auth, empty password", "Enter Auth Username:", DIALOG_OK, u"", u"bob", u"", {"bob", "\n"}},
      {"auth, empty user name", "Enter Auth Username:", DIALOG_OK, u"", u"", u"pw", {"\n", "pw"}},
      {"auth, euro sign in the user name", "Enter Auth Username:", DIALOG_OK, u"", u"\u20ACuro", u"pä",
       {".uro", "p\x84"}},
      {"auth, both empty", "Enter Auth Username:", DIALOG_OK, u"", u"", u"", {"\n", "\n"}},
      {"auth, cancelled", "Enter Auth Username:", DIALOG_CANCEL, u"", u"alice", u"pw", {"\n", "\n"}},
      {"auth, closed", "Enter Auth Username:", DIALOG_CLOSED, u"", u"alice", u"pw", {"\n", "\n"}},
      {"UTF-8, PEM", "Enter PEM pass phrase:", DIALOG_OK, u"Grüße\u20AC", u"", u"",
       {"Gr\xC3\xBC\xC3\x9F" "e\xE2\x82\xAC", "\r\n"}, ANSWER_UTF8},
      {"UTF-8, PEM, 254 euro signs go whole", "Enter PEM pass phrase:", DIALOG_OK, std::u16string(254, u'\u20AC'),
       u"", u"", {e254, "\r\n"}, ANSWER_UTF8},
      {"UTF-8, private key, beyond the BMP", "Enter Private Key Password:", DIALOG_OK, u"k\U0001F511", u"", u"",
       {"k\xF0\x9F\x94\x91"}, ANSWER_UTF8},
      {"UTF-8, auth", "Enter Auth Username:", DIALOG_OK, u"", u"J\u00F6rg", u"p\u00E4\u00DF",
       {"J\xC3\xB6rg", "p\xC3\xA4\xC3\x9F"}, ANSWER_UTF8},
      {"UTF-8, auth, 48 euro signs each", "Enter Auth Username:", DIALOG_OK, u"", std::u16string(60, u'\u20AC'),
       std::u16string(48, u'\u20AC'), {e254.substr(0, 144), e254.substr(0, 144)}, ANSWER_UTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The option has to be set before the flow runs, since it decides the bytes of the answer.
    g_options.answer_encoding = c.encoding;
    PromptStandIn s;
    s.result = c.result;
    s.passphrase = c.passphrase;
    s.username = c.username;
    s.password = c.password;
    char pending[LINE_CAPACITY];
    // The flows clear the text they have answered, so they need a writable copy of the prompt.
    std::snprintf(pending, sizeof pending, "%s", c.prompt);

    answer_all(s.actions(), pending, INDEX);

    // The original text is asked, as pending is empty by now. The list must hold exactly one
    // entry, for auth too, where a single dialog supplies both the user name and the password.
    const char* dialog = recognise_prompt(c.prompt) == PROMPT_AUTH_USERNAME ? "auth" : "passphrase";
    EXPECT_EQ(s.dialogs, std::vector<std::string>{dialog});
    EXPECT_TRUE(s.buffers_zeroed);
    EXPECT_EQ(hex_all(s.writes), hex_all(c.writes));
    EXPECT_EQ(s.write_indexes, std::vector<int>(c.writes.size(), INDEX));
    // Only Cancel stops the connection; a closed dialog lets it go on.
    EXPECT_EQ(s.stopped, c.result == DIALOG_CANCEL ? std::vector<int>{INDEX} : std::vector<int>{});
    EXPECT_STREQ(pending, "");
    // A cancelled or closed dialog is no error, so it shows no message either.
    EXPECT_TRUE(recorded_messages().empty());
  }
  // The last rows leave UTF-8 behind, which would otherwise reach the tests that run later. The
  // loop uses only EXPECT checks, so a failing row cannot skip this line.
  g_options.answer_encoding = ANSWER_CP850;
}

// The password was already written together with the user name, so this prompt only has to
// disappear from the pending text. A second dialog or write here would put surplus bytes on
// OpenVPN's standard input.
TEST_F(PromptAnswers, ThePasswordPromptIsSwallowedWithoutAnswer) {
  PromptStandIn s;
  char pending[LINE_CAPACITY] = "Enter Auth Password:";
  answer_all(s.actions(), pending, INDEX);
  EXPECT_STREQ(pending, "");
  EXPECT_TRUE(s.dialogs.empty());
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(s.stopped.empty());
}

TEST_F(PromptAnswers, TextThatIsNoPromptIsLeftAlone) {
  for (const char* text : {"", "Enter PEM pa", "Mon Sep 1 Enter Auth Username:", "TCP connection established"}) {
    PromptStandIn s;
    char pending[LINE_CAPACITY];
    std::snprintf(pending, sizeof pending, "%s", text);
    answer_all(s.actions(), pending, INDEX);
    // The text must survive unchanged because it is still part of a line: "Enter PEM pa" may yet
    // grow into a prompt, and the others are output to be shown.
    EXPECT_STREQ(pending, text);
    EXPECT_TRUE(s.dialogs.empty()) << text;
    EXPECT_TRUE(s.writes.empty()) << text;
  }
}

TEST_F(PromptAnswers, EachFailedWriteShowsItsMessageAndTheNextIsStillMade) {
  struct Case {
    const char* name;
    const char* prompt;
    std::u16string passphrase;
    std::u16string username;
    std::u16string password;
    // The numbers count the writes of one row from 0. With an empty passphrase, write 0 is already
    // the line end.
    std::set<int> failing;
    std::vector<int> messages;
  };
  // The message follows what was written, not which field it stood for: an empty user name goes
  // out as "\n", so its failure gives IDS_ERR_WRITE_LINE_END and not the user name's message.
  // Where both writes fail, both messages are expected, in the order of the writes.
  const Case cases[] = {
      {"PEM, both writes", "Enter PEM pass phrase:", u"secret", u"", u"", {0, 1},
       {IDS_ERR_WRITE_PASSPHRASE, IDS_ERR_WRITE_LINE_END}},
      {"PEM, the line end only", "Enter PEM pass phrase:", u"secret", u"", u"", {1}, {IDS_ERR_WRITE_LINE_END}},
      {"PEM, empty", "Enter PEM pass phrase:", u"", u"", u"", {0}, {IDS_ERR_WRITE_LINE_END}},
      {"private key", "Enter Private Key Password:", u"secret", u"", u"", {0}, {IDS_ERR_WRITE_PASSPHRASE}},
      {"private key, empty", "Enter Private Key Password:", u"", u"", u"", {0}, {IDS_ERR_WRITE_LINE_END}},
      {"auth, both", "Enter Auth Username:", u"", u"alice", u"pw", {0, 1},
       {IDS_ERR_WRITE_AUTH_USERNAME, IDS_ERR_WRITE_AUTH_PASSWORD}},
      {"auth, password only", "Enter Auth Username:", u"", u"alice", u"pw", {1}, {IDS_ERR_WRITE_AUTH_PASSWORD}},
      {"auth, both empty", "Enter Auth Username:", u"", u"", u"", {0, 1},
       {IDS_ERR_WRITE_LINE_END, IDS_ERR_WRITE_LINE_END}},
      {"auth, empty user name", "Enter Auth Username:", u"", u"", u"pw", {0, 1},
       {IDS_ERR_WRITE_LINE_END, IDS_ERR_WRITE_AUTH_PASSWORD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears only once per test; without this, each row would also see the messages of the
    // rows before it.
    clear_recorded_messages();
    PromptStandIn s;
    s.passphrase = c.passphrase;
    s.username = c.username;
    s.password = c.password;
    s.failing_writes = c.failing;
    char pending[LINE_CAPACITY];
    std::snprintf(pending, sizeof pending, "%s", c.prompt);

    answer_all(s.actions(), pending, INDEX);

    EXPECT_EQ(recorded_ids(), c.messages);
    // Auth makes two writes whatever the fields hold, and PEM two only if there is a passphrase
    // before the line end; the rest make one. Failures do not lower the number, which shows that
    // the flow goes on after them.
    int expected_writes = recognise_prompt(c.prompt) == PROMPT_AUTH_USERNAME ||
                                  (recognise_prompt(c.prompt) == PROMPT_PEM_PASSPHRASE && !c.passphrase.empty())
                              ? 2
                              : 1;
    EXPECT_EQ(static_cast<int>(s.writes.size()), expected_writes);
    EXPECT_STREQ(pending, "");
  }
}

TEST(PromptAuthAnswer, FieldsHoldAtMost48Characters) {
  AuthAnswer answer;
  // With every byte set to 'x', a missing terminator would make the strings below longer than 48
  // characters. The user name has to be cut from 60, while the password fits exactly.
  std::memset(&answer, 'x', sizeof answer);
  fill_auth_answer(&answer, units(std::u16string(60, u'u')).data(), units(std::u16string(48, u'p')).data());
  EXPECT_EQ(std::string(answer.username), std::string(48, 'u'));
  EXPECT_EQ(std::string(answer.password), std::string(48, 'p'));
}

// ---------------------------------------------------------------------------
// The flows behind the line reader, as the program installs them.

// Hands out scripted chunks, one per read, and counts the reads answered.
struct ChunkPipe {
  std::vector<std::string> chunks;
  // Only reads that delivered data count; the broken pipe at the end does not.
  unsigned reads = 0;

  ByteSource source() { return ByteSource{this, read}; }

  static int read(void* context, char* buffer, unsigned max, unsigned* got) {
    ChunkPipe& p = *static_cast<ChunkPipe*>(context);
    *got = 0;
    // Running out of chunks plays the part of the process closing its output, which ends the loop
    // in lines().
    if (p.chunks.empty()) return READ_BROKEN_PIPE;
    std::string& chunk = p.chunks.front();
    // A chunk larger than max is spread over several reads, so one chunk equals one read only if
    // the reader asks for enough bytes.
    size_t n = std::min<size_t>(max, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    *got = static_cast<unsigned>(n);
    chunk.erase(0, n);
    // The reference chunk refers to the element erased here and must not be used after this line.
    if (chunk.empty()) p.chunks.erase(p.chunks.begin());
    ++p.reads;
    return READ_DATA;
  }
};

// Null except while a PromptReader test runs. The hook dereferences it without a check, so it must
// be set before the hook is installed.
PromptStandIn* g_hooked = nullptr;

void hook(char* pending, int index) { answer_all(g_hooked->actions(), pending, index); }

class PromptReader : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_recorded_messages();
    stand_in.passphrase = u"secret";
    stand_in.username = u"alice";
    stand_in.password = u"pw";
    // Points into the fixture's own pipe member, which lives as long as stand_in.
    stand_in.reads_done = &pipe.reads;
    g_hooked = &stand_in;
    set_prompt_hook(hook);
  }
  void TearDown() override {
    // The hook goes first, so that it can no longer be called once the pointer is null.
    set_prompt_hook(nullptr);
    g_hooked = nullptr;
  }

  std::vector<std::string> lines() {
    // One zeroed state serves all calls of a run, so a read that holds more than one line gives
    // them one after the other, and nothing is carried over into the next run.
    ReaderState state = {};
    std::vector<std::string> out;
    char line[LINE_CAPACITY];
    while (read_output_line(pipe.source(), state, INDEX, line) == 1) out.push_back(line);
    return out;
  }

  ChunkPipe pipe;
  PromptStandIn stand_in;
};

TEST_F(PromptReader, ASplitPromptIsAnsweredOnceItIsComplete) {
  for (size_t p = 0; p < 3; ++p) {
    const std::string prompt = PROMPT_TEXTS[p];
    // The cut runs from 1 to size - 1, so neither piece is empty and the prompt always takes two
    // reads.
    for (size_t cut = 1; cut < prompt.size(); ++cut) {
      SCOPED_TRACE(prompt.substr(0, cut) + "|" + prompt.substr(cut));
      // Assigning a new value resets the read count but keeps the member at its address, so
      // stand_in.reads_done still points to it.
      pipe = ChunkPipe();
      pipe.chunks = {prompt.substr(0, cut), prompt.substr(cut), "next line\n"};
      // The logs are cleared by hand because the same stand_in serves every cut; its answers stay
      // as SetUp left them.
      stand_in.dialogs.clear();
      stand_in.dialog_after_reads.clear();
      stand_in.writes.clear();

      EXPECT_EQ(lines(), std::vector<std::string>{"next line"});
      // Nothing happens after the first piece; the dialog runs after the second.
      EXPECT_EQ(stand_in.dialog_after_reads, std::vector<unsigned>{2});
      // The private key password is the single write "secret"; PEM adds its line end, and the user
      // name prompt brings "alice" and "pw".
      EXPECT_EQ(stand_in.writes.size(), PROMPT_KINDS[p] == PROMPT_PRIVATE_KEY_PASSWORD ? 1u : 2u);
    }
  }
}

TEST_F(PromptReader, APromptAfterTextOnTheSameLineIsOnlyALine) {
  // The prompt text is complete here but does not start the line, so the newline in the second
  // read ends it as ordinary output.
  pipe.chunks = {"noise Enter PEM pass phrase:", "\n"};
  EXPECT_EQ(lines(), std::vector<std::string>{"noise Enter PEM pass phrase:"});
  EXPECT_TRUE(stand_in.dialogs.empty());
  EXPECT_TRUE(stand_in.writes.empty());
}

TEST_F(PromptReader, UserNameAndPasswordPromptsBecomeNoLines) {
  // The first read holds a whole line and a prompt without a newline. Neither prompt may appear in
  // the lines or stick to "after", and both writes come from the one dialog at the first prompt.
  pipe.chunks = {"line one\nEnter Auth Username:", "Enter Auth Password:", "after\n"};
  EXPECT_EQ(lines(), (std::vector<std::string>{"line one", "after"}));
  EXPECT_EQ(stand_in.dialogs, std::vector<std::string>{"auth"});
  EXPECT_EQ(stand_in.writes, (std::vector<std::string>{"alice", "pw"}));
}

}  // namespace

namespace {

// OpenVPN finds the password already waiting when it asks for it, and its
// next output can arrive in the same read as the prompt.
TEST_F(PromptReader, APasswordPromptInTheSameReadAsTheNextLineIsNoPartOfIt) {
  // Only the prompt itself may be removed from the second read. If the rest went with it, the
  // "Initialization Sequence Completed" line would be lost; if the prompt stayed, it would stand
  // in front of that line.
  pipe.chunks = {"Enter Auth Username:", "Enter Auth Password:Tue Dec 22 Initialization Sequence Completed\r\nend\n"};
  EXPECT_EQ(lines(), (std::vector<std::string>{"Tue Dec 22 Initialization Sequence Completed", "end"}));
  EXPECT_EQ(stand_in.writes, (std::vector<std::string>{"alice", "pw"}));
}

}  // namespace
