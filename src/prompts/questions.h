// OpenVPN's questions beyond the passphrase and the login's user name: the
// challenge of a two-factor login ("CHALLENGE: " and the question) and the
// other questions it may read on its standard input, each answered with one
// line in dialog 190 or, for a proxy's user name, in dialog 180.
//
// OpenVPN prints a question to its standard error without a line end and
// waits: the question is the whole pending text. On Windows it reads each
// answer with one read of at most 128 bytes (its user name and password
// buffers) and drops a line end at its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prompts/answers.h"

enum {
  // What dialog 190 reads from its answer field, in UTF-16 units.
  QUESTION_MAX_CHARS = 127,
  QUESTION_INPUT_CAPACITY = QUESTION_MAX_CHARS + 1,
  // The answer as OpenVPN reads it, terminator included: what does not fit
  // in its one read of 128 bytes is dropped, never sent as a second answer.
  QUESTION_ANSWER_CAPACITY = 128,
  // The question shown, terminator included.
  QUESTION_TEXT_CAPACITY = 1024,
};

enum QuestionKind {
  QUESTION_NONE = 0,
  QUESTION_CHALLENGE,      // "CHALLENGE: " and the question
  QUESTION_PROXY_LOGIN,    // "Enter HTTP Proxy Username:", "Enter SOCKS Proxy Username:"
  QUESTION_PROXY_PASSWORD, // their password prompt, answered with the user name
  QUESTION_OTHER,          // any other "Enter ... Username:"/"Password:", "NEED-OK|...:"
};

// A question for dialog 190: the text shown (OpenVPN's own, or the
// challenge's question alone) and whether the answer shows as typed.
struct Question {
  QuestionKind kind;
  char text[QUESTION_TEXT_CAPACITY];
  bool echo;
};

// What the whole of pending asks; QUESTION_NONE for anything else (text
// before the question, a line end after it). For QUESTION_CHALLENGE, text
// is the challenge's question; otherwise OpenVPN's whole prompt. echo is
// set for user names and NEED-OK, cleared for passwords; a challenge's echo
// is decided by challenge_echo.
Question recognise_question(const char* pending);

// The echo flag of a server's dynamic challenge: the "E" among the flags of
// "CRV1:flags:state:user:text" in a line of OpenVPN's output. -1 when the
// line carries no challenge.
int dynamic_challenge_echo(const char* line);

// The echo flag of the last "static-challenge TEXT ECHO" option of a
// configuration file's text, read as OpenVPN reads its options (a leading
// "--", quoted words, ";" and "#" comments): 1 when ECHO is a non-zero
// number. -1 when the configuration has no such option.
int static_challenge_echo(const char* config_text);

// static_challenge_echo of connection index's configuration file; -1 when
// it cannot be read.
int config_static_challenge_echo(int index);

// Whether a challenge's answer shows as typed: the dynamic challenge's flag
// when one came since the last challenge, else the configuration's static
// one; masked when neither tells.
bool challenge_echo(int dynamic_echo, int static_echo);

// The write of one answer (the encoded text, "" when nothing was typed): its
// bytes alone, or a single LF for the empty answer.
AnswerWrites question_answer_writes(const char* answer);

// A dialog 190 that ended because the connection no longer waits for it
// (OpenVPN has gone, or the connection is being stopped).
enum { DIALOG_ABANDONED = 3 };

struct QuestionPlatform {
  PromptPlatform prompt;
  // Runs dialog 190. input (QUESTION_INPUT_CAPACITY units, zeroed) receives
  // what was typed when the user presses OK. Returns the dialog's result.
  int (*ask_question)(void* context, const Question& question, uint16_t* input);
  // Closes the connection's standard input: OpenVPN's read ends at once.
  void (*close_input)(void* context, int index);
  // The echo flag of the connection's configuration (static_challenge_echo).
  int (*static_echo)(void* context, int index);
};

// A server's dynamic challenge, from OpenVPN's line
// "AUTH: Received control message: AUTH_FAILED,CRV1:flags:state:user:text".
enum { CHALLENGE_STATE_CAPACITY = 256, CHALLENGE_USER_CAPACITY = 256, DYNAMIC_PASSWORD_CAPACITY = 512 };
struct DynamicChallenge {
  bool present;
  bool echo;                                // "E" among the flags
  char state_id[CHALLENGE_STATE_CAPACITY];  // as the server sent it
  char user[CHALLENGE_USER_CAPACITY];       // the user name, base64-decoded
  char text[QUESTION_TEXT_CAPACITY];        // the question
};

// 1 with challenge filled when line carries a well-formed dynamic challenge.
int parse_dynamic_challenge(const char* line, DynamicChallenge* challenge);

// The writes of a login that answers a dynamic challenge without OpenVPN's
// help: the challenge's user name, then "CRV1::state::answer", as OpenVPN
// itself sends them. password receives the second (at least
// DYNAMIC_PASSWORD_CAPACITY bytes).
AnswerWrites dynamic_login_writes(const DynamicChallenge& challenge, const char* answer, char* password);

// The per-connection notes the question flows keep between lines and
// prompts; monitor thread of the connection only.
struct QuestionNotes {
  int dynamic_echo;          // of the last CRV1 line, -1 when none
  bool proxy_password_sent;  // the proxy's password went with its user name
  bool challenge_seen;       // a dynamic challenge came and was not answered
  bool login_asked;          // OpenVPN asked for the user name on its input
};
extern QuestionNotes g_question_notes[];
// A connection's last dynamic challenge, kept over its attempts: OpenVPN
// without "auth-retry interact" ends after it, and the next attempt answers
// it at the login prompt.
extern DynamicChallenge g_dynamic_challenges[];

// Resets a connection's notes for a new OpenVPN process; a challenge is
// kept only for an attempt that retries the one before.
void reset_question_notes(int index, bool retry);
// Looks at one line of the connection's output for a dynamic challenge.
void note_output_line(int index, const char* line);
// True once the output has ended when a dynamic challenge came that this
// OpenVPN neither asked nor can have answered at the next attempt (its
// credentials come from a file): the user must be told what to change.
bool challenge_left_unasked(int index);

// When pending begins with "Enter Auth Username:" and a dynamic challenge
// of the attempt before waits: asks its question in dialog 190 and answers
// the login with the challenge's user name and response, removing the user
// name prompt (the password prompt that follows finds its answer waiting).
// Cancel and the close box end OpenVPN's wait and stop the connection.
void answer_dynamic_login(const QuestionPlatform& actions, char* pending, int index);

// When the whole of pending is one of the questions above: asks the user,
// writes the answer and empties pending (a proxy's password prompt already
// answered is only removed). OK sends the answer; Cancel and the close box
// close OpenVPN's standard input, so that it stops waiting at once, and
// stop the connection; an abandoned dialog closes the input only. The
// answer is wiped from every buffer. Otherwise does nothing.
void answer_question(const QuestionPlatform& actions, char* pending, int index);
