#include "prompts/questions.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/answer_encoding.h"
#include "app/options.h"
#include "app/secure_wipe.h"
#include "resource.h"

QuestionNotes g_question_notes[MAX_CONFIGS];
DynamicChallenge g_dynamic_challenges[MAX_CONFIGS];

namespace {

constexpr char CHALLENGE_PREFIX[] = "CHALLENGE: ";
constexpr char ENTER[] = "Enter ";
constexpr char USERNAME_END[] = " Username:";
constexpr char PASSWORD_END[] = " Password:";
constexpr char NEED_OK[] = "NEED-OK|";

// The proxies whose user name and password OpenVPN asks for in turn, as
// dialog 180 answers them.
const char* const PROXY_PREFIXES[] = {"HTTP Proxy", "SOCKS Proxy"};

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool ends_with(const char* text, size_t length, const char* suffix) {
  size_t n = std::strlen(suffix);
  return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

// "Enter X Username:" or "Enter X Password:" with X among the proxies.
bool is_proxy_prompt(const char* pending, const char* end) {
  for (const char* prefix : PROXY_PREFIXES) {
    size_t n = std::strlen(prefix);
    if (starts_with(pending, ENTER) && std::strncmp(pending + sizeof ENTER - 1, prefix, n) == 0 &&
        std::strcmp(pending + sizeof ENTER - 1 + n, end) == 0)
      return true;
  }
  return false;
}

Question question(QuestionKind kind, const char* text, bool echo) {
  Question q = {};
  q.kind = kind;
  copy_text(q.text, sizeof q.text, text);
  q.echo = echo;
  return q;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The words of one configuration line as OpenVPN splits them: blanks
// between words, "double" quotes with backslash escapes, 'single' quotes
// taken as they are, a backslash outside quotes escaping the next
// character, and ";" or "#" where a word could begin ending the line. At
// most max words of up to capacity - 1 characters each. Returns the count.
int split_words(const char* line, char (*words)[64], int max, size_t capacity) {
  int count = 0;
  const char* c = line;
  for (;;) {
    while (*c != '\0' && is_blank(*c)) ++c;
    if (*c == '\0' || *c == ';' || *c == '#') return count;
    if (count == max) return count + 1;  // more words than wanted
    char* word = words[count++];
    size_t n = 0;
    char quote = 0;
    if (*c == '"' || *c == '\'') quote = *c++;
    for (; *c != '\0'; ++c) {
      if (quote == 0 && is_blank(*c)) break;
      if (quote != 0 && *c == quote) {
        ++c;
        break;
      }
      if (*c == '\\' && quote != '\'' && c[1] != '\0') ++c;
      if (n + 1 < capacity) word[n++] = *c;
    }
    word[n] = '\0';
  }
}

}  // namespace

Question recognise_question(const char* pending) {
  const size_t length = std::strlen(pending);
  if (std::memchr(pending, '\n', length) != nullptr) return question(QUESTION_NONE, "", false);
  if (starts_with(pending, CHALLENGE_PREFIX))
    return question(QUESTION_CHALLENGE, pending + sizeof CHALLENGE_PREFIX - 1, false);
  if (is_proxy_prompt(pending, USERNAME_END)) return question(QUESTION_PROXY_LOGIN, pending, true);
  if (is_proxy_prompt(pending, PASSWORD_END)) return question(QUESTION_PROXY_PASSWORD, pending, false);
  const bool enter = starts_with(pending, ENTER) && length > sizeof ENTER - 1;
  if (enter && ends_with(pending, length, USERNAME_END)) return question(QUESTION_OTHER, pending, true);
  if (enter && ends_with(pending, length, PASSWORD_END)) return question(QUESTION_OTHER, pending, false);
  if (starts_with(pending, NEED_OK) && ends_with(pending, length, ":")) return question(QUESTION_OTHER, pending, true);
  return question(QUESTION_NONE, "", false);
}

int dynamic_challenge_echo(const char* line) {
  const char* crv1 = std::strstr(line, "CRV1:");
  if (crv1 == nullptr) return -1;
  const char* flags = crv1 + 5;
  const char* end = std::strchr(flags, ':');
  if (end == nullptr) return -1;
  // OpenVPN takes an "E" anywhere among the flags.
  return std::memchr(flags, 'E', static_cast<size_t>(end - flags)) != nullptr ? 1 : 0;
}

int static_challenge_echo(const char* config_text) {
  int echo = -1;
  const char* line = config_text;
  while (*line != '\0') {
    const char* end = std::strchr(line, '\n');
    size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
    char copy[1024];
    if (length < sizeof copy) {
      std::memcpy(copy, line, length);
      copy[length] = '\0';
      char words[4][64];
      int count = split_words(copy, words, 4, sizeof words[0]);
      const char* keyword = count > 0 ? words[0] : "";
      if (std::strncmp(keyword, "--", 2) == 0 && std::strlen(keyword) >= 3) keyword += 2;
      // OpenVPN takes the option only with exactly its two arguments.
      if (count == 3 && std::strcmp(keyword, "static-challenge") == 0) echo = std::atoi(words[2]) != 0 ? 1 : 0;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return echo;
}

int config_static_challenge_echo(int index) {
  const Connection& c = g_options.connections[index];
  char path[2 * PATH_CAPACITY];
  std::snprintf(path, sizeof path, "%s\\%s", c.config_dir, c.config_file);
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  std::string text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  std::fclose(file);
  return static_challenge_echo(text.c_str());
}

bool challenge_echo(int dynamic_echo, int static_echo) {
  if (dynamic_echo >= 0) return dynamic_echo == 1;
  return static_echo == 1;
}

AnswerWrites question_answer_writes(const char* answer) {
  AnswerWrites writes = {};
  if (answer[0] != '\0') {
    writes.items[writes.count++] = AnswerWrite{answer, std::strlen(answer), IDS_ERR_WRITE_CHALLENGE};
  } else {
    writes.items[writes.count++] = AnswerWrite{"\n", 1, IDS_ERR_WRITE_LINE_END};
  }
  return writes;
}

namespace {

// The bytes of base64 text (the standard alphabet, "=" padding), at most
// capacity - 1 and the terminator; 0 when text is no base64.
int decode_base64(const char* text, size_t length, char* out, size_t capacity) {
  uint32_t bits = 0;
  int count = 0;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') break;
    else return 0;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (n + 1 >= capacity) return 0;
      out[n++] = static_cast<char>((bits >> count) & 0xFF);
    }
  }
  out[n] = '\0';
  return 1;
}

// The next field of a CRV1 text up to ':' into dest; the rest after it.
const char* take_field(const char* text, char* dest, size_t capacity, bool* ok) {
  const char* end = std::strchr(text, ':');
  size_t n = end != nullptr ? static_cast<size_t>(end - text) : 0;
  if (end == nullptr || n >= capacity) {
    *ok = false;
    return text;
  }
  std::memcpy(dest, text, n);
  dest[n] = '\0';
  return end + 1;
}

}  // namespace

int parse_dynamic_challenge(const char* line, DynamicChallenge* challenge) {
  const char* found = std::strstr(line, "AUTH_FAILED,CRV1:");
  if (found == nullptr) return 0;
  DynamicChallenge c = {};
  char flags[64], user64[CHALLENGE_USER_CAPACITY * 2];
  bool ok = true;
  const char* rest = take_field(found + std::strlen("AUTH_FAILED,CRV1:"), flags, sizeof flags, &ok);
  rest = take_field(rest, c.state_id, sizeof c.state_id, &ok);
  rest = take_field(rest, user64, sizeof user64, &ok);
  if (!ok || !decode_base64(user64, std::strlen(user64), c.user, sizeof c.user)) return 0;
  copy_text(c.text, sizeof c.text, rest);
  c.echo = std::strchr(flags, 'E') != nullptr;
  c.present = true;
  *challenge = c;
  return 1;
}

AnswerWrites dynamic_login_writes(const DynamicChallenge& challenge, const char* answer, char* password) {
  std::snprintf(password, DYNAMIC_PASSWORD_CAPACITY, "CRV1::%s::%s", challenge.state_id, answer);
  AnswerWrites writes = {};
  if (challenge.user[0] != '\0') {
    writes.items[writes.count++] =
        AnswerWrite{challenge.user, std::strlen(challenge.user), IDS_ERR_WRITE_AUTH_USERNAME};
  } else {
    writes.items[writes.count++] = AnswerWrite{"\n", 1, IDS_ERR_WRITE_LINE_END};
  }
  writes.items[writes.count++] = AnswerWrite{password, std::strlen(password), IDS_ERR_WRITE_AUTH_PASSWORD};
  return writes;
}

void reset_question_notes(int index, bool retry) {
  g_question_notes[index] = QuestionNotes{-1, false, false, false};
  if (!retry) g_dynamic_challenges[index].present = false;
}

void note_output_line(int index, const char* line) {
  DynamicChallenge challenge;
  if (!parse_dynamic_challenge(line, &challenge)) return;
  QuestionNotes& notes = g_question_notes[index];
  notes.dynamic_echo = challenge.echo ? 1 : 0;
  notes.challenge_seen = true;
  g_dynamic_challenges[index] = challenge;
}

bool challenge_left_unasked(int index) {
  const QuestionNotes& notes = g_question_notes[index];
  return notes.challenge_seen && !notes.login_asked;
}

namespace {

// Asks one question in dialog 190 and writes its answer (the writes that
// make_writes gives for the encoded answer), or ends OpenVPN's wait when the
// user declined. scratch: room for the writes' own bytes, wiped afterwards.
void ask_and_answer(const QuestionPlatform& actions, const Question& q, int index,
                    AnswerWrites (*make_writes)(int index, const char* answer, char* scratch)) {
  const PromptPlatform& p = actions.prompt;
  uint16_t input[QUESTION_INPUT_CAPACITY];
  char answer[QUESTION_ANSWER_CAPACITY];
  char scratch[DYNAMIC_PASSWORD_CAPACITY];
  secure_wipe(input, sizeof input);
  secure_wipe(answer, sizeof answer);

  const int result = actions.ask_question(p.context, q, input);
  input[QUESTION_INPUT_CAPACITY - 1] = 0;
  if (result == DIALOG_OK) {
    if (input[0] != 0) encode_answer_for_openvpn(input, answer, QUESTION_ANSWER_CAPACITY);
    deliver_answer(p, index, make_writes(index, answer, scratch));
    secure_wipe(scratch, sizeof scratch);
  } else {
    // OpenVPN waiting here does not look at its exit event until its read
    // returns: the closed input ends the read first.
    actions.close_input(p.context, index);
    if (result != DIALOG_ABANDONED) p.stop(p.context, index);
  }
  secure_wipe(input, sizeof input);
  secure_wipe(answer, sizeof answer);
}

AnswerWrites plain_answer(int, const char* answer, char*) { return question_answer_writes(answer); }

AnswerWrites challenge_login(int index, const char* answer, char* password) {
  return dynamic_login_writes(g_dynamic_challenges[index], answer, password);
}

}  // namespace

void answer_question(const QuestionPlatform& actions, char* pending, int index) {
  QuestionNotes& notes = g_question_notes[index];
  // A password prompt already answered is removed alone: OpenVPN read the
  // answer at once and what follows is its next output.
  if (notes.proxy_password_sent) {
    for (const char* prefix : PROXY_PREFIXES) {
      char prompt[64];
      std::snprintf(prompt, sizeof prompt, "%s%s%s", ENTER, prefix, PASSWORD_END);
      if (!starts_with(pending, prompt)) continue;
      notes.proxy_password_sent = false;
      std::memmove(pending, pending + std::strlen(prompt), std::strlen(pending + std::strlen(prompt)) + 1);
      return;
    }
  }

  Question q = recognise_question(pending);
  switch (q.kind) {
    case QUESTION_NONE:
      return;
    case QUESTION_PROXY_LOGIN:
      // As for the login: the password goes out at once, and the password
      // prompt that follows finds it waiting.
      ask_login(actions.prompt, index);
      notes.proxy_password_sent = true;
      break;
    case QUESTION_CHALLENGE:
      q.echo = challenge_echo(notes.dynamic_echo, actions.static_echo(actions.prompt.context, index));
      // The next challenge is the configuration's again, unless the server
      // sends another.
      notes.dynamic_echo = -1;
      // OpenVPN asked the server's challenge itself ("auth-retry interact").
      notes.challenge_seen = false;
      g_dynamic_challenges[index].present = false;
      ask_and_answer(actions, q, index, plain_answer);
      break;
    default:
      notes.proxy_password_sent = false;
      ask_and_answer(actions, q, index, plain_answer);
      break;
  }
  pending[0] = '\0';
}

void answer_dynamic_login(const QuestionPlatform& actions, char* pending, int index) {
  if (recognise_prompt(pending) != PROMPT_AUTH_USERNAME) return;
  g_question_notes[index].login_asked = true;
  DynamicChallenge& challenge = g_dynamic_challenges[index];
  if (!challenge.present) return;
  Question q = {};
  q.kind = QUESTION_CHALLENGE;
  copy_text(q.text, sizeof q.text, challenge.text);
  q.echo = challenge.echo;
  ask_and_answer(actions, q, index, challenge_login);
  secure_wipe(&challenge, sizeof challenge);
  const size_t prompt = std::strlen("Enter Auth Username:");
  std::memmove(pending, pending + prompt, std::strlen(pending + prompt) + 1);
}
