#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "connection/line_reader.h"
#include "message_recorder.h"
#include "prompts/questions.h"
#include "text_units.h"

namespace {

// ---------------------------------------------------------------------------
// Recognising the questions.

TEST(Questions, WhatTheWholePendingTextAsks) {
  struct Case {
    const char* pending;
    QuestionKind kind;
    const char* text;
    bool echo;
  };
  // Only the CHALLENGE prefix is taken off the text; the other prompts come back whole. The echo
  // flag is true for user names and NEED-OK, false for passwords and challenges.
  const Case cases[] = {
      {"CHALLENGE: Enter OTP", QUESTION_CHALLENGE, "Enter OTP", false},
      {"CHALLENGE: Enter the code from your token", QUESTION_CHALLENGE, "Enter the code from your token", false},
      {"CHALLENGE: ", QUESTION_CHALLENGE, "", false},
      // Not at the start, or a line end after it: OpenVPN does not wait.
      {"xCHALLENGE: Enter OTP", QUESTION_NONE, "", false},
      {"CHALLENGE: Enter OTP\r\n", QUESTION_NONE, "", false},
      {"CHALLENGE:Enter OTP", QUESTION_NONE, "", false},
      {"Enter HTTP Proxy Username:", QUESTION_PROXY_LOGIN, "Enter HTTP Proxy Username:", true},
      {"Enter SOCKS Proxy Username:", QUESTION_PROXY_LOGIN, "Enter SOCKS Proxy Username:", true},
      {"Enter HTTP Proxy Password:", QUESTION_PROXY_PASSWORD, "Enter HTTP Proxy Password:", false},
      {"Enter SOCKS Proxy Password:", QUESTION_PROXY_PASSWORD, "Enter SOCKS Proxy Password:", false},
      {"Enter Management Password:", QUESTION_OTHER, "Enter Management Password:", false},
      {"Enter My Token token Password:", QUESTION_OTHER, "Enter My Token token Password:", false},
      {"Enter pkcs11-id-request Username:", QUESTION_OTHER, "Enter pkcs11-id-request Username:", true},
      {"NEED-OK|token-insertion-request|Please insert your token:", QUESTION_OTHER,
       "NEED-OK|token-insertion-request|Please insert your token:", true},
      // Pieces and lookalikes.
      {"Enter HTTP Proxy", QUESTION_NONE, "", false},
      {"Enter HTTP Proxy Username:x", QUESTION_NONE, "", false},
      {"NEED-OK|token", QUESTION_NONE, "", false},
      {"Thu Jan  1 10:00:00 2026 Enter", QUESTION_NONE, "", false},
      {"", QUESTION_NONE, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    const Question q = recognise_question(c.pending);
    EXPECT_EQ(q.kind, c.kind);
    // EXPECT_STREQ tells a null pointer from an empty string, so text that asks nothing must still
    // give an empty string here.
    EXPECT_STREQ(q.text, c.text);
    EXPECT_EQ(q.echo, c.echo);
  }
}

TEST(Questions, TheEchoFlagOfADynamicChallenge) {
  struct Case {
    const char* line;
    int echo;
  };
  // The flags are the field between the first and second colon after CRV1. With "CRV1:R:E:" that
  // field is "R", so the result is 0 although an E follows; an empty field also gives 0. The
  // result is -1 when no such field exists, as in a line that ends at "CRV1".
  const Case cases[] = {
      {"AUTH: Received control message: AUTH_FAILED,CRV1:R,E:Zm9v:YWxpY2U=:Enter the code", 1},
      {"AUTH: Received control message: AUTH_FAILED,CRV1:E,R:Zm9v:YWxpY2U=:Enter the code", 1},
      {"AUTH: Received control message: AUTH_FAILED,CRV1:E:Zm9v:YWxpY2U=:Enter the code", 1},
      {"AUTH: Received control message: AUTH_FAILED,CRV1:R:Zm9v:YWxpY2U=:Enter the code", 0},
      {"AUTH: Received control message: AUTH_FAILED,CRV1::Zm9v:YWxpY2U=:Enter the code", 0},
      // OpenVPN looks for the letter among the flags, not in the state id.
      {"AUTH: Received control message: AUTH_FAILED,CRV1:RE:Zm9v:YWxpY2U=:Enter", 1},
      {"AUTH: Received control message: AUTH_FAILED,CRV1:R:E:YWxpY2U=:Enter", 0},
      {"AUTH: Received control message: AUTH_FAILED", -1},
      {"AUTH: Received control message: AUTH_FAILED,CRV1", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(dynamic_challenge_echo(c.line), c.echo) << c.line;
}

TEST(Questions, TheEchoFlagOfTheConfigurationsStaticChallenge) {
  struct Case {
    const char* config;
    int echo;
  };
  const Case cases[] = {
      {"client\nstatic-challenge \"Enter OTP\" 1\n", 1},
      {"client\nstatic-challenge \"Enter OTP\" 0\n", 0},
      {"static-challenge 'Enter OTP' 1\r\nverb 3\r\n", 1},
      {"--static-challenge \"Enter OTP\" 1", 1},
      {"  \tstatic-challenge \"Enter OTP\" 2\n", 1},
      {"static-challenge OTP 1 # echo it\n", 1},
      {"static-challenge OTP 1 ; echo it\n", 1},
      {"static-challenge \"say \\\"it\\\" \" 1\n", 1},
      {"static-challenge OTP\\ code 1\n", 1},
      // The last one counts.
      {"static-challenge OTP 1\nstatic-challenge OTP 0\n", 0},
      // OpenVPN takes it only with exactly two arguments.
      {"static-challenge Enter OTP 1\n", -1},
      {"static-challenge OTP\n", -1},
      {"# static-challenge OTP 1\n", -1},
      {";static-challenge OTP 1\n", -1},
      {"static-challenges OTP 1\n", -1},
      {"client\nauth-user-pass\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(static_challenge_echo(c.config), c.echo) << c.config;
}

TEST(Questions, ADynamicChallengesFlagComesBeforeTheConfigurations) {
  struct Case {
    int dynamic_echo;
    int static_echo;
    bool echo;
  };
  // The dynamic flag decides unless it is -1; then the static one does, and -1 for both means
  // masked. So {0, 1} is masked and {1, 0} shows. The pairs {0, 0} and {1, 1} are left out: they
  // give the same result whichever flag is used.
  const Case cases[] = {
      {-1, -1, false}, {-1, 0, false}, {-1, 1, true}, {0, 1, false}, {1, 0, true}, {1, -1, true}, {0, -1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(challenge_echo(c.dynamic_echo, c.static_echo), c.echo) << c.dynamic_echo << " " << c.static_echo;
}

// ---------------------------------------------------------------------------
// Answering, with stand-ins for dialogs 190 and 180, the stop, the input's
// close and the pipe.

const int INDEX = 4;

// Plays the user and the platform at once: a test sets the result, the answer and the static flag,
// runs the code, then reads what was recorded. The object's own address is the context of the
// callbacks, so it must stay in place for as long as the actions are in use.
struct QuestionStandIn {
  // Used by both dialogs, so a test that meets the login dialog and the question dialog gets the
  // same way out of each unless it changes this in between.
  int result = DIALOG_OK;
  std::u16string answer;
  int static_echo = -1;

  std::vector<std::string> asked;  // the question texts dialog 190 showed
  std::vector<bool> echoes;
  int auth_dialogs = 0;
  // Starts true and can only turn false, so one dirty buffer in any question dialog of the test
  // shows at the end.
  bool buffers_zeroed = true;
  std::vector<int> stopped;
  std::vector<int> closed;
  // One entry per write call, which lets a test check how the bytes were split and in which order
  // they went, not just their sum.
  std::vector<std::string> writes;

  // The callbacks are filled in by position, so their order here has to follow the order of the
  // members in both structs.
  QuestionPlatform actions() {
    return QuestionPlatform{PromptPlatform{this, nullptr, ask_auth, stop, write}, ask_question, close_input, echo_of};
  }

  // Undoes the conversion of this to a void pointer in actions(); the cast is valid only for that
  // context.
  static QuestionStandIn& of(void* context) { return *static_cast<QuestionStandIn*>(context); }

  static int ask_question(void* context, const Question& q, uint16_t* input) {
    QuestionStandIn& s = of(context);
    s.asked.push_back(q.text);
    s.echoes.push_back(q.echo);
    // Looks at the whole buffer before anything is copied in; after the copy below, the answer
    // itself would count as leftover data.
    if (std::any_of(input, input + QUESTION_INPUT_CAPACITY, [](uint16_t u) { return u != 0; }))
      s.buffers_zeroed = false;
    // With any other result the input stays untouched, so a cancelled dialog hands over nothing
    // even though the test gave it an answer.
    if (s.result == DIALOG_OK) {
      // The control read: at most QUESTION_MAX_CHARS characters.
      size_t n = std::min<size_t>(s.answer.size(), QUESTION_MAX_CHARS);
      // No terminator is copied: the end of the text is marked only by the zeros the caller put in
      // the buffer.
      std::copy(s.answer.begin(), s.answer.begin() + static_cast<std::ptrdiff_t>(n), input);
    }
    return s.result;
  }
  static int ask_auth(void* context, AuthAnswer* answer) {
    QuestionStandIn& s = of(context);
    s.auth_dialogs += 1;
    // The values returned by units() live until the end of this full expression, long enough for
    // the call but not beyond it. The pointers must not be kept in variables first.
    if (s.result == DIALOG_OK) fill_auth_answer(answer, units(u"proxyuser").data(), units(u"proxypw").data());
    return s.result;
  }
  static void stop(void* context, int index) { of(context).stopped.push_back(index); }
  static void close_input(void* context, int index) { of(context).closed.push_back(index); }
  static int echo_of(void* context, int) { return of(context).static_echo; }
  static int write(void* context, int, const char* bytes, size_t length) {
    // Copies by length rather than up to a zero byte, so the entry holds exactly the bytes handed
    // over, and they outlive the caller's buffer.
    of(context).writes.emplace_back(bytes, length);
    return 1;
  }
};

class QuestionAnswers : public ::testing::Test {
 protected:
  // The recorded messages and the notes are shared between tests, so a challenge noted by an
  // earlier test would otherwise change the echo flag or the login of this one. Passing false
  // resets as for a new connection.
  void SetUp() override {
    clear_recorded_messages();
    reset_question_notes(INDEX, false);
  }
  // The encoding sits in the global options, and a test that sets ANSWER_UTF8 would pass it on to
  // the next one.
  void TearDown() override { g_options.answer_encoding = ANSWER_CP850; }
};

// Hex keeps bytes such as 0x81, which are not valid UTF-8 on their own, readable when a comparison
// fails.
std::vector<std::string> hex_all(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  for (const std::string& w : writes) out.push_back(hex(w));
  return out;
}

TEST_F(QuestionAnswers, WhatReachesOpenVpnForEachWayOut) {
  std::string euros42;
  // Each euro sign takes 3 bytes in UTF-8, so 42 of them make 126. A 43rd would end at 129, over
  // the limit of 127, and must be dropped whole rather than cut in the middle.
  for (int n = 0; n < 42; ++n) euros42 += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    int result;
    std::u16string answer;
    AnswerEncoding encoding;
    std::vector<std::string> writes;
    bool closed;   // the input closed
    bool stopped;  // the connection stopped
  };
  // An OK answer is written once without a line end, except that an empty one goes as a lone "\n".
  // Code page 850 has u umlaut at 0x81 and sharp s at 0xE1 but no euro sign, which becomes a full
  // stop. Cancel and the close box both close the input and stop the connection; an abandoned
  // dialog closes the input only.
  const Case cases[] = {
      {"a code", DIALOG_OK, u"123456", ANSWER_UTF8, {"123456"}, false, false},
      {"nothing typed", DIALOG_OK, u"", ANSWER_UTF8, {"\n"}, false, false},
      {"UTF-8 from 2.4 on", DIALOG_OK, u"Gr\u00FC\u00DF\u20AC", ANSWER_UTF8, {"Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC"}, false,
       false},
      {"code page 850 before", DIALOG_OK, u"Gr\u00FC\u00DF\u20AC", ANSWER_CP850, {"Gr\x81\xE1."}, false, false},
      // OpenVPN reads 128 bytes at most: the rest would be its next answer.
      {"127 characters read", DIALOG_OK, std::u16string(200, u'7'), ANSWER_UTF8, {std::string(127, '7')}, false,
       false},
      {"whole characters that fit", DIALOG_OK, std::u16string(60, u'\u20AC'), ANSWER_UTF8, {euros42}, false, false},
      {"cancelled", DIALOG_CANCEL, u"123456", ANSWER_UTF8, {}, true, true},
      {"closed with the close box", DIALOG_CLOSED, u"123456", ANSWER_UTF8, {}, true, true},
      {"abandoned: OpenVPN gone or stopping", DIALOG_ABANDONED, u"123456", ANSWER_UTF8, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_options.answer_encoding = c.encoding;
    QuestionStandIn s;
    s.result = c.result;
    s.answer = c.answer;
    char pending[LINE_CAPACITY] = "CHALLENGE: Enter OTP";

    answer_question(s.actions(), pending, INDEX);

    // Holds for every row, so the dialog comes up exactly once whatever its result, with the
    // prefix already removed.
    EXPECT_EQ(s.asked, std::vector<std::string>{"Enter OTP"});
    EXPECT_TRUE(s.buffers_zeroed);
    EXPECT_EQ(hex_all(s.writes), hex_all(c.writes));
    // Comparing whole lists also proves that the input is closed once at most, and for this
    // connection's index.
    EXPECT_EQ(s.closed, c.closed ? std::vector<int>{INDEX} : std::vector<int>{});
    EXPECT_EQ(s.stopped, c.stopped ? std::vector<int>{INDEX} : std::vector<int>{});
    // The prompt is taken out even after a cancel; left in place, the next call would recognise it
    // and ask again.
    EXPECT_STREQ(pending, "");
    EXPECT_TRUE(recorded_messages().empty());
  }
}

TEST_F(QuestionAnswers, TheChallengeShowsAsTypedWhenTheServerOrTheConfigurationSaysSo) {
  struct Case {
    const char* name;
    const char* line;  // an output line before the prompt, or null
    int static_echo;
    bool echo;
  };
  const Case cases[] = {
      {"static, echo", nullptr, 1, true},
      {"static, masked", nullptr, 0, false},
      {"no flag anywhere", nullptr, -1, false},
      {"dynamic echo over a masked static one",
       "AUTH: Received control message: AUTH_FAILED,CRV1:R,E:c3RhdGU=:YWxpY2U=:Enter the code", 0, true},
      {"dynamic masked over a static echo",
       "AUTH: Received control message: AUTH_FAILED,CRV1:R:c3RhdGU=:YWxpY2U=:Enter the code", 1, false},
      {"a line that only mentions CRV1", "user said CRV1:E:x:y:z", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one index, and a challenge noted in one row would still be there in the next.
    reset_question_notes(INDEX, false);
    if (c.line != nullptr) note_output_line(INDEX, c.line);
    QuestionStandIn s;
    s.static_echo = c.static_echo;
    s.answer = u"1";
    // The first round uses up the noted challenge, so the second shows which flag applies without
    // it. For a dynamic echo over a masked static one, the recorded flags are true, then false.
    for (int round = 0; round < 2; ++round) {
      char pending[LINE_CAPACITY] = "CHALLENGE: Enter the code";
      answer_question(s.actions(), pending, INDEX);
    }
    // The second challenge of the process is the configuration's again.
    EXPECT_EQ(s.echoes, (std::vector<bool>{c.echo, c.static_echo == 1}));
  }
}

TEST_F(QuestionAnswers, AProxysUserNameAndPasswordGoTogetherAndItsPasswordPromptIsRemoved) {
  QuestionStandIn s;
  char pending[LINE_CAPACITY] = "Enter HTTP Proxy Username:";
  answer_question(s.actions(), pending, INDEX);
  EXPECT_EQ(s.auth_dialogs, 1);
  // One dialog gives two separate writes, and the user name must come first because OpenVPN reads
  // it first.
  EXPECT_EQ(s.writes, (std::vector<std::string>{"proxyuser", "proxypw"}));
  EXPECT_STREQ(pending, "");

  // OpenVPN's password prompt found the password waiting and went on.
  std::snprintf(pending, sizeof pending, "%s", "Enter HTTP Proxy Password:\r\nnext line");
  // This call depends on the one before: having sent the proxy password already, the code removes
  // the prompt without a dialog, although text follows it and recognise_question alone would find
  // no question here.
  answer_question(s.actions(), pending, INDEX);
  // Only the prompt itself goes; the line end and the text after it remain as ordinary output.
  EXPECT_STREQ(pending, "\r\nnext line");
  EXPECT_TRUE(s.asked.empty());

  // A password prompt of its own (the user name came from a file) is asked.
  std::snprintf(pending, sizeof pending, "%s", "Enter HTTP Proxy Password:");
  s.answer = u"pw";
  // The password already sent covers one prompt only. This one goes through the question dialog,
  // masked, and the login dialog count stays at 1.
  answer_question(s.actions(), pending, INDEX);
  EXPECT_EQ(s.asked, std::vector<std::string>{"Enter HTTP Proxy Password:"});
  EXPECT_EQ(s.echoes, std::vector<bool>{false});
  EXPECT_EQ(s.writes.back(), "pw");
  EXPECT_EQ(s.auth_dialogs, 1);
}

TEST_F(QuestionAnswers, OtherQuestionsAreAskedWithOpenVpnsOwnText) {
  const char* const questions[] = {"Enter Management Password:", "Enter pkcs11-id-request Username:",
                                   "NEED-OK|token-insertion-request|Please insert your token:"};
  for (const char* text : questions) {
    QuestionStandIn s;
    // Plain ASCII has the same bytes in UTF-8 and code page 850, so the expected write does not
    // depend on the encoding in force.
    s.answer = u"ok";
    char pending[LINE_CAPACITY];
    std::snprintf(pending, sizeof pending, "%s", text);
    answer_question(s.actions(), pending, INDEX);
    EXPECT_EQ(s.asked, std::vector<std::string>{text});
    EXPECT_EQ(s.writes, std::vector<std::string>{"ok"});
    EXPECT_STREQ(pending, "");
  }
}

TEST_F(QuestionAnswers, TextThatAsksNothingIsLeftAlone) {
  // Output arrives in pieces, so a half line must stay in the buffer unchanged for its remainder
  // to be added. The last text starts like a challenge but has a line end inside it, which rules
  // it out.
  const char* const texts[] = {"Thu Jan  1 10:00:00 2026 half a li", "Please enter", "CHALLENGE: a\nb"};
  for (const char* text : texts) {
    QuestionStandIn s;
    char pending[LINE_CAPACITY];
    std::snprintf(pending, sizeof pending, "%s", text);
    answer_question(s.actions(), pending, INDEX);
    EXPECT_STREQ(pending, text);
    EXPECT_TRUE(s.asked.empty());
    EXPECT_TRUE(s.writes.empty());
    EXPECT_TRUE(s.closed.empty());
  }
}

// ---------------------------------------------------------------------------
// The dynamic challenge of an OpenVPN without "auth-retry interact": it ends
// after the server's challenge, and the next attempt answers the login.

const char kChallengeLine[] =
    "Thu Jan  1 10:00:00 2026 AUTH: Received control message: "
    "AUTH_FAILED,CRV1:R,E:c3RhdGUtNDI=:YWxpY2U=:Enter the code: from your token";

TEST(DynamicChallenge, TheServersLineIsTakenApart) {
  DynamicChallenge c;
  // The text is the last field and keeps its own colons, as in "Enter the code: from your token".
  // The state id stays in the form it was sent, while the user name is decoded from base64.
  ASSERT_EQ(parse_dynamic_challenge(kChallengeLine, &c), 1);
  EXPECT_TRUE(c.present);
  EXPECT_TRUE(c.echo);
  EXPECT_STREQ(c.state_id, "c3RhdGUtNDI=");
  EXPECT_STREQ(c.user, "alice");
  EXPECT_STREQ(c.text, "Enter the code: from your token");
  // Parses into the same struct, so echo has to be set back to false and the old user name
  // replaced. The words before AUTH_FAILED are not needed, and the decoded name is UTF-8.
  ASSERT_EQ(parse_dynamic_challenge("AUTH_FAILED,CRV1:R:id:Sm9yZyDDhXN0csO2bQ==:Code", &c), 1);
  EXPECT_FALSE(c.echo);
  EXPECT_STREQ(c.user, "Jorg \xC3\x85str\xC3\xB6m");
  // In order: no challenge at all, nothing after the state id, a character that base64 does not
  // have, and no text field after the user name.
  const char* const malformed[] = {
      "AUTH: Received control message: AUTH_FAILED",
      "AUTH_FAILED,CRV1:R,E:state",
      "AUTH_FAILED,CRV1:R,E:state:YWxp*2U=:text",
      "AUTH_FAILED,CRV1:R,E:state:YWxpY2U=",
  };
  for (const char* line : malformed) EXPECT_EQ(parse_dynamic_challenge(line, &c), 0) << line;
}

TEST_F(QuestionAnswers, TheNextAttemptsLoginAnswersTheServersChallenge) {
  g_options.answer_encoding = ANSWER_UTF8;
  note_output_line(INDEX, kChallengeLine);
  // This OpenVPN asked for the login on its input: the next one will too.
  g_question_notes[INDEX].login_asked = true;
  // A challenge counts as unasked only if nothing can answer it; the login prompt of the next
  // attempt can.
  EXPECT_FALSE(challenge_left_unasked(INDEX));

  // Passing true marks a retry, and the noted challenge survives the reset. With false the login
  // below would bring up no dialog.
  reset_question_notes(INDEX, true);
  QuestionStandIn s;
  s.answer = u"123456";
  char pending[LINE_CAPACITY] = "Enter Auth Username:";
  answer_dynamic_login(s.actions(), pending, INDEX);
  EXPECT_EQ(s.asked, std::vector<std::string>{"Enter the code: from your token"});
  EXPECT_EQ(s.echoes, std::vector<bool>{true});
  // The user name goes decoded and the state id goes back as received. The password is built as
  // "CRV1::", the state id, "::" and the typed code.
  EXPECT_EQ(s.writes, (std::vector<std::string>{"alice", "CRV1::c3RhdGUtNDI=::123456"}));
  EXPECT_STREQ(pending, "");
  EXPECT_TRUE(s.buffers_zeroed);

  // Answered once: the login after it is the user's own again.
  std::snprintf(pending, sizeof pending, "%s", "Enter Auth Username:");
  answer_dynamic_login(s.actions(), pending, INDEX);
  // The count stays at 1 and the prompt stays in the buffer, since the challenge was used up by
  // the first login.
  EXPECT_EQ(s.asked.size(), 1u);
  EXPECT_STREQ(pending, "Enter Auth Username:");
}

TEST_F(QuestionAnswers, AChallengeIsKeptOnlyForTheRetryAndCancelEndsTheWait) {
  note_output_line(INDEX, kChallengeLine);
  // A new connection, not a retry, forgets it.
  reset_question_notes(INDEX, false);
  QuestionStandIn s;
  char pending[LINE_CAPACITY] = "Enter Auth Username:";
  answer_dynamic_login(s.actions(), pending, INDEX);
  EXPECT_TRUE(s.asked.empty());

  note_output_line(INDEX, kChallengeLine);
  reset_question_notes(INDEX, true);
  s.result = DIALOG_CANCEL;
  // Works on the login prompt still in the buffer, because the call above left it alone.
  answer_dynamic_login(s.actions(), pending, INDEX);
  EXPECT_EQ(s.asked.size(), 1u);
  // The user name is known before the dialog opens but must not be sent ahead of its answer: after
  // a cancel nothing at all has been written.
  EXPECT_TRUE(s.writes.empty());
  EXPECT_EQ(s.closed, std::vector<int>{INDEX});
  EXPECT_EQ(s.stopped, std::vector<int>{INDEX});
}

TEST_F(QuestionAnswers, AChallengeThatNoPromptCanAnswerIsReported) {
  struct Case {
    const char* name;
    const char* prompt;  // what this OpenVPN asked after the challenge, or null
    bool unasked;
  };
  // The challenge is left unasked only when no prompt follows it. A CHALLENGE prompt means this
  // OpenVPN asks by itself, and a login prompt means the next attempt can carry the answer.
  const Case cases[] = {
      {"credentials from a file: nothing asked", nullptr, true},
      {"asked by OpenVPN itself", "CHALLENGE: Enter the code: from your token", false},
      {"the login on its input", "Enter Auth Username:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_question_notes(INDEX, false);
    // Has to come after the reset, which would otherwise drop the challenge and leave nothing to
    // report.
    note_output_line(INDEX, kChallengeLine);
    QuestionStandIn s;
    s.answer = u"1";
    if (c.prompt != nullptr) {
      char pending[LINE_CAPACITY];
      std::snprintf(pending, sizeof pending, "%s", c.prompt);
      // Both handlers see the same buffer, so each row's prompt reaches the one that knows it
      // whichever that is.
      answer_dynamic_login(s.actions(), pending, INDEX);
      answer_question(s.actions(), pending, INDEX);
    }
    EXPECT_EQ(challenge_left_unasked(INDEX), c.unasked);
  }
}

}  // namespace
