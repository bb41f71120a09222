#include "prompt_standins.h"

#include "app/options.h"
#include "prompts/answers.h"

namespace {

int ask_passphrase(void*, uint16_t* input) {
  // The unit after 'p' is left as it came, zero in a zeroed buffer.
  input[0] = 'p';
  return DIALOG_OK;
}

int ask_auth(void*, AuthAnswer* answer) {
  copy_text(answer->username, AUTH_FIELD_CAPACITY, "u");
  copy_text(answer->password, AUTH_FIELD_CAPACITY, "w");
  return DIALOG_OK;
}

void no_stop(void*, int) {}

int record_write(void*, int, const char* bytes, size_t length) {
  recorded_answers().emplace_back(bytes, length);
  return 1;
}

}  // namespace

std::vector<std::string>& recorded_answers() {
  static std::vector<std::string> answers;
  return answers;
}

void answer_every_prompt(char* pending, int index) {
  const PromptPlatform actions = {nullptr, ask_passphrase, ask_auth, no_stop, record_write};
  answer_passphrase_prompt(actions, pending, index);
  answer_auth_username_prompt(actions, pending, index);
  answer_auth_password_prompt(pending);
}
