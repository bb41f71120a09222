#include "prompts/answers.h"

#include <cstring>

#include "app/answer_encoding.h"
#include "app/messages.h"
#include "app/secure_wipe.h"
#include "resource.h"

namespace {

struct KnownPrompt {
  const char* text;
  size_t length;
  PromptKind kind;
};

constexpr char PEM_PROMPT[] = "Enter PEM pass phrase:";
constexpr char PRIVATE_KEY_PROMPT[] = "Enter Private Key Password:";
constexpr char USERNAME_PROMPT[] = "Enter Auth Username:";
constexpr char PASSWORD_PROMPT[] = "Enter Auth Password:";

static_assert(sizeof PEM_PROMPT - 1 == 22, "PEM prompt length");
static_assert(sizeof PRIVATE_KEY_PROMPT - 1 == 27, "private key prompt length");
static_assert(sizeof USERNAME_PROMPT - 1 == 20, "user name prompt length");
static_assert(sizeof PASSWORD_PROMPT - 1 == 20, "password prompt length");

const KnownPrompt KNOWN_PROMPTS[] = {
    {PEM_PROMPT, sizeof PEM_PROMPT - 1, PROMPT_PEM_PASSPHRASE},
    {PRIVATE_KEY_PROMPT, sizeof PRIVATE_KEY_PROMPT - 1, PROMPT_PRIVATE_KEY_PASSWORD},
    {USERNAME_PROMPT, sizeof USERNAME_PROMPT - 1, PROMPT_AUTH_USERNAME},
    {PASSWORD_PROMPT, sizeof PASSWORD_PROMPT - 1, PROMPT_AUTH_PASSWORD},
};

constexpr char CR_LF[] = "\r\n";
constexpr char LF[] = "\n";

AnswerWrite text_write(const char* text, int error_id) { return AnswerWrite{text, std::strlen(text), error_id}; }

AnswerWrite line_end_write(const char* line_end) {
  return AnswerWrite{line_end, std::strlen(line_end), IDS_ERR_WRITE_LINE_END};
}

// A field's own bytes when it holds any, else a single LF.
AnswerWrite field_or_lf(const char* field, int error_id) {
  return field[0] != '\0' ? text_write(field, error_id) : line_end_write(LF);
}

// Removes the answered prompt from the pending text. Nothing follows a prompt
// that OpenVPN waits on; what follows the password prompt, whose answer was
// already there, is OpenVPN's next output and stays.
void remove_prompt(char* pending, PromptKind kind) {
  for (const KnownPrompt& prompt : KNOWN_PROMPTS) {
    if (prompt.kind != kind) continue;
    std::memmove(pending, pending + prompt.length, std::strlen(pending + prompt.length) + 1);
    return;
  }
}

}  // namespace

PromptKind recognise_prompt(const char* pending) {
  for (const KnownPrompt& prompt : KNOWN_PROMPTS)
    if (std::strncmp(pending, prompt.text, prompt.length) == 0) return prompt.kind;
  return PROMPT_NONE;
}

namespace {

// One field of AuthAnswer from at most AUTH_MAX_CHARS units of text.
void fill_auth_field(char* field, const uint16_t* text) {
  uint16_t cut[AUTH_MAX_CHARS + 1];
  int n = 0;
  while (n < AUTH_MAX_CHARS && text[n] != 0) {
    cut[n] = text[n];
    ++n;
  }
  cut[n] = 0;
  encode_answer_for_openvpn(cut, field, AUTH_FIELD_CAPACITY);
  secure_wipe(cut, sizeof cut);
}

}  // namespace

void fill_auth_answer(AuthAnswer* answer, const uint16_t* username, const uint16_t* password) {
  fill_auth_field(answer->username, username);
  fill_auth_field(answer->password, password);
}

AnswerWrites passphrase_answer_writes(PromptKind kind, const char* answer) {
  AnswerWrites writes = {};
  bool typed = answer[0] != '\0';
  if (kind == PROMPT_PEM_PASSPHRASE) {
    // The PEM prompt reads a whole line: the passphrase, if any, then CR LF.
    if (typed) writes.items[writes.count++] = text_write(answer, IDS_ERR_WRITE_PASSPHRASE);
    writes.items[writes.count++] = line_end_write(CR_LF);
  } else if (kind == PROMPT_PRIVATE_KEY_PASSWORD) {
    // This prompt takes one read as the answer: the bytes alone, or a lone LF
    // for the empty passphrase.
    writes.items[writes.count++] = typed ? text_write(answer, IDS_ERR_WRITE_PASSPHRASE) : line_end_write(LF);
  }
  return writes;
}

AnswerWrites auth_answer_writes(const AuthAnswer& answer) {
  AnswerWrites writes = {};
  writes.items[writes.count++] = field_or_lf(answer.username, IDS_ERR_WRITE_AUTH_USERNAME);
  writes.items[writes.count++] = field_or_lf(answer.password, IDS_ERR_WRITE_AUTH_PASSWORD);
  return writes;
}

void deliver_answer(const PromptPlatform& actions, int index, const AnswerWrites& writes) {
  for (int n = 0; n < writes.count; ++n) {
    const AnswerWrite& w = writes.items[n];
    if (!actions.write(actions.context, index, w.bytes, w.length)) show_message(w.error_id);
  }
}

void answer_passphrase_prompt(const PromptPlatform& actions, char* pending, int index) {
  PromptKind kind = recognise_prompt(pending);
  if (kind != PROMPT_PEM_PASSPHRASE && kind != PROMPT_PRIVATE_KEY_PASSWORD) return;

  uint16_t input[PASSPHRASE_INPUT_CAPACITY];
  char answer[PASSPHRASE_ANSWER_CAPACITY];
  secure_wipe(input, sizeof input);
  secure_wipe(answer, sizeof answer);

  // After Cancel the empty answer is still written, so that OpenVPN does not
  // sit waiting on its standard input while it stops.
  if (actions.ask_passphrase(actions.context, input) == DIALOG_CANCEL) {
    actions.stop(actions.context, index);
    secure_wipe(input, sizeof input);
  }
  // The dialog fills at most PASSPHRASE_MAX_CHARS units; the last unit stays
  // a terminator whatever a dialog did.
  input[PASSPHRASE_INPUT_CAPACITY - 1] = 0;
  if (input[0] != 0) encode_answer_for_openvpn(input, answer, PASSPHRASE_ANSWER_CAPACITY);

  deliver_answer(actions, index, passphrase_answer_writes(kind, answer));

  remove_prompt(pending, kind);
  secure_wipe(input, sizeof input);
  secure_wipe(answer, sizeof answer);
}

void answer_auth_username_prompt(const PromptPlatform& actions, char* pending, int index) {
  if (recognise_prompt(pending) != PROMPT_AUTH_USERNAME) return;
  ask_login(actions, index);
  remove_prompt(pending, PROMPT_AUTH_USERNAME);
}

void ask_login(const PromptPlatform& actions, int index) {
  AuthAnswer answer;
  secure_wipe(&answer, sizeof answer);
  if (actions.ask_auth(actions.context, &answer) == DIALOG_CANCEL) {
    actions.stop(actions.context, index);
    secure_wipe(&answer, sizeof answer);
  }
  answer.username[AUTH_FIELD_CAPACITY - 1] = '\0';
  answer.password[AUTH_FIELD_CAPACITY - 1] = '\0';

  // Both answers go out now; OpenVPN's password prompt that follows finds
  // the password already waiting.
  deliver_answer(actions, index, auth_answer_writes(answer));
  secure_wipe(&answer, sizeof answer);
}

void answer_auth_password_prompt(char* pending) {
  if (recognise_prompt(pending) == PROMPT_AUTH_PASSWORD) remove_prompt(pending, PROMPT_AUTH_PASSWORD);
}
