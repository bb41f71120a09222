// Recognising OpenVPN's prompts and answering them: the portable part.
//
// OpenVPN prints its prompts without a line end and then reads the answer
// from its standard input. The answer flows below do what the three checks of
// prompts.h do, with the dialogs, the stop and the pipe writes reached
// through PromptPlatform, so that the same logic runs with the real dialogs
// in the program and with stand-ins in the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/answer_encoding.h"

enum PromptKind {
  PROMPT_NONE = 0,
  PROMPT_PEM_PASSPHRASE,        // "Enter PEM pass phrase:"
  PROMPT_PRIVATE_KEY_PASSWORD,  // "Enter Private Key Password:"
  PROMPT_AUTH_USERNAME,         // "Enter Auth Username:"
  PROMPT_AUTH_PASSWORD,         // "Enter Auth Password:"
};

// Which prompt the pending text begins with: an exact, case-sensitive prefix.
PromptKind recognise_prompt(const char* pending);

enum {
  // The passphrase input that dialog 150 fills, in UTF-16 units.
  PASSPHRASE_INPUT_CAPACITY = 256,
  // Characters read from the passphrase control: the rest is left behind.
  PASSPHRASE_MAX_CHARS = 254,
  // The passphrase as OpenVPN reads it, terminator included: room for every
  // character that can be typed, in UTF-8 as in code page 850.
  PASSPHRASE_ANSWER_CAPACITY = PASSPHRASE_MAX_CHARS * ANSWER_BYTES_PER_UNIT + 1,
  // Characters read from each of the user name and password controls.
  AUTH_MAX_CHARS = 48,
  // One field of AuthAnswer, terminator included.
  AUTH_FIELD_CAPACITY = AUTH_MAX_CHARS * ANSWER_BYTES_PER_UNIT + 1,
};

// What dialog 180 gives back: both fields encoded for the installed OpenVPN
// (answer_encoding.h), of at most AUTH_MAX_CHARS characters.
struct AuthAnswer {
  char username[AUTH_FIELD_CAPACITY];
  char password[AUTH_FIELD_CAPACITY];
};

// Converts the user name and password the dialog read (UTF-16, each cut to
// AUTH_MAX_CHARS characters) into answer.
void fill_auth_answer(AuthAnswer* answer, const uint16_t* username, const uint16_t* password);

// One write to OpenVPN's standard input and the message shown when it fails.
struct AnswerWrite {
  const char* bytes;
  size_t length;
  int error_id;
};

// The writes that answer one prompt, in order; each is its own write, since
// OpenVPN reads each answer with one read. bytes point into the answer
// passed in or at constant line ends.
struct AnswerWrites {
  AnswerWrite items[2];
  int count;
};

// The writes for a passphrase prompt (PEM or private key) answered with
// answer, the encoded text ("" when nothing was typed, the dialog was
// cancelled or closed).
AnswerWrites passphrase_answer_writes(PromptKind kind, const char* answer);
// The writes for the user name prompt: the user name, then the password.
AnswerWrites auth_answer_writes(const AuthAnswer& answer);

// Dialog results, the same numbers as IDOK and IDCANCEL; a dialog closed
// with its title-bar button ends with DIALOG_CLOSED.
enum { DIALOG_CLOSED = 0, DIALOG_OK = 1, DIALOG_CANCEL = 2 };

struct PromptPlatform {
  void* context;
  // Runs dialog 150. input (PASSPHRASE_INPUT_CAPACITY units, zeroed) receives
  // what was typed when the user presses OK. Returns the dialog's result.
  int (*ask_passphrase)(void* context, uint16_t* input);
  // Runs dialog 180, which fills answer (zeroed) when the user presses OK.
  int (*ask_auth)(void* context, AuthAnswer* answer);
  // Stops the connection (the user cancelled).
  void (*stop)(void* context, int index);
  // Writes bytes to the connection's standard input; 1 when all went, else 0.
  int (*write)(void* context, int index, const char* bytes, size_t length);
};

// Makes the writes in order; each failed write shows its message, and the
// next write is still made.
void deliver_answer(const PromptPlatform& actions, int index, const AnswerWrites& writes);

// When pending begins with the PEM or the private-key prompt: asks for the
// passphrase, stops the connection on Cancel, writes the answer (the empty
// one after Cancel) and empties pending. Otherwise does nothing.
void answer_passphrase_prompt(const PromptPlatform& actions, char* pending, int index);
// When pending begins with the user name prompt: asks for user name and
// password, stops the connection on Cancel, writes both answers and empties
// pending. Otherwise does nothing.
void answer_auth_username_prompt(const PromptPlatform& actions, char* pending, int index);
// Asks for a user name and password in dialog 180, stops the connection on
// Cancel and writes both answers (the empty ones after Cancel).
void ask_login(const PromptPlatform& actions, int index);
// When pending begins with the password prompt, empties it: the password went
// out with the user name.
void answer_auth_password_prompt(char* pending);
