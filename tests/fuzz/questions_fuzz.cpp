// OpenVPN's other questions and the server's challenges: the recogniser of
// a pending question, the dynamic challenge of an output line and the
// login that answers it, and the static challenge of a configuration.
//
// Input: the first line (up to the first LF) is OpenVPN's pending text and
// an output line at once; the second, cut to what one answer may hold, is
// the user's answer; the whole input (up to a NUL) is pending text again
// and a configuration's text.
//
// Must hold: a question is one of the kinds, its text terminated within its
// buffer and OpenVPN's own text (after "CHALLENGE: " for a challenge), its
// echo as its kind says, and nothing is taken for a question that holds a
// line end; a dynamic challenge is taken only from "AUTH_FAILED,CRV1:", its
// fields terminated within their buffers and the state without ':', its
// echo flag the one the line's flags give, and nothing is filled in when
// the line carries none; the login that answers it sends the challenge's
// user name (or an empty line) and exactly "CRV1::state::answer"; the
// static challenge's echo is -1, 0 or 1 and the last well-formed option of
// the configuration decides it; none of them shows a message.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "message_recorder.h"
#include "prompts/questions.h"
#include "resource.h"

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// What the question's text must be: OpenVPN's text from `from` on, cut to
// the buffer.
bool shown_as(const Question& q, const std::string& pending, size_t from) {
  return pending.compare(from, QUESTION_TEXT_CAPACITY - 1, q.text) == 0;
}

void check_question(const std::string& pending) {
  const Question q = recognise_question(pending.c_str());
  FUZZ_CHECK(q.kind >= QUESTION_NONE && q.kind <= QUESTION_OTHER);
  FUZZ_CHECK(terminated_within(q.text, sizeof q.text));
  if (pending.find('\n') != std::string::npos) FUZZ_CHECK(q.kind == QUESTION_NONE);
  const bool proxy_login = pending == "Enter HTTP Proxy Username:" || pending == "Enter SOCKS Proxy Username:";
  const bool proxy_password = pending == "Enter HTTP Proxy Password:" || pending == "Enter SOCKS Proxy Password:";
  switch (q.kind) {
    case QUESTION_NONE:
      FUZZ_CHECK(q.text[0] == '\0' && !q.echo);
      break;
    case QUESTION_CHALLENGE:
      FUZZ_CHECK(starts_with(pending, "CHALLENGE: "));
      FUZZ_CHECK(shown_as(q, pending, std::strlen("CHALLENGE: ")));
      break;
    case QUESTION_PROXY_LOGIN:
      FUZZ_CHECK(proxy_login && q.echo && shown_as(q, pending, 0));
      break;
    case QUESTION_PROXY_PASSWORD:
      FUZZ_CHECK(proxy_password && !q.echo && shown_as(q, pending, 0));
      break;
    case QUESTION_OTHER: {
      FUZZ_CHECK(!proxy_login && !proxy_password && shown_as(q, pending, 0));
      const bool enter = starts_with(pending, "Enter ");
      const bool password = enter && ends_with(pending, " Password:");
      FUZZ_CHECK((enter && (ends_with(pending, " Username:") || password)) ||
                 (starts_with(pending, "NEED-OK|") && ends_with(pending, ":")));
      FUZZ_CHECK(q.echo == !password);
      break;
    }
  }
}

void check_dynamic(const std::string& line, const std::string& answer) {
  const int echo = dynamic_challenge_echo(line.c_str());
  FUZZ_CHECK(echo >= -1 && echo <= 1);
  if (line.find("CRV1:") == std::string::npos) FUZZ_CHECK(echo == -1);

  DynamicChallenge c;
  std::memset(&c, 0x5A, sizeof c);
  const DynamicChallenge before = c;
  const int found = parse_dynamic_challenge(line.c_str(), &c);
  FUZZ_CHECK(found == 0 || found == 1);
  const size_t at = line.find("AUTH_FAILED,CRV1:");
  if (found == 0) {
    FUZZ_CHECK(std::memcmp(&c, &before, sizeof c) == 0);
    return;
  }
  FUZZ_CHECK(at != std::string::npos);
  FUZZ_CHECK(c.present);
  FUZZ_CHECK(terminated_within(c.state_id, sizeof c.state_id));
  FUZZ_CHECK(terminated_within(c.user, sizeof c.user));
  FUZZ_CHECK(terminated_within(c.text, sizeof c.text));
  FUZZ_CHECK(std::strchr(c.state_id, ':') == nullptr);
  // The flags are the field after the first "CRV1:", when that is the
  // challenge's own.
  const size_t flags_at = at + std::strlen("AUTH_FAILED,CRV1:");
  if (line.find("CRV1:") == flags_at - std::strlen("CRV1:")) {
    const std::string flags = line.substr(flags_at, line.find(':', flags_at) - flags_at);
    FUZZ_CHECK(c.echo == (flags.find('E') != std::string::npos));
    FUZZ_CHECK(echo == (c.echo ? 1 : 0));
  }

  char password[DYNAMIC_PASSWORD_CAPACITY];
  std::memset(password, 0x5A, sizeof password);
  const AnswerWrites writes = dynamic_login_writes(c, answer.c_str(), password);
  FUZZ_CHECK(terminated_within(password, sizeof password));
  FUZZ_CHECK(std::string(password) == "CRV1::" + std::string(c.state_id) + "::" + answer);
  FUZZ_CHECK(writes.count == 2);
  const std::string user(c.user);
  const std::string first(writes.items[0].bytes, writes.items[0].length);
  FUZZ_CHECK(first == (user.empty() ? std::string("\n") : user));
  FUZZ_CHECK(writes.items[1].bytes == password && writes.items[1].length == std::strlen(password));
}

void check_static(const std::string& config) {
  const int echo = static_challenge_echo(config.c_str());
  FUZZ_CHECK(echo >= -1 && echo <= 1);
  // An option on a line of its own after the text decides, whatever came
  // before it.
  FUZZ_CHECK(static_challenge_echo((config + "\nstatic-challenge \"PIN\" 1\n").c_str()) == 1);
  FUZZ_CHECK(static_challenge_echo((config + "\n--static-challenge 'PIN' 0").c_str()) == 0);
}

void check_answer(const std::string& answer) {
  const AnswerWrites writes = question_answer_writes(answer.c_str());
  FUZZ_CHECK(writes.count == 1);
  const std::string sent(writes.items[0].bytes, writes.items[0].length);
  FUZZ_CHECK(sent == (answer.empty() ? std::string("\n") : answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clear_recorded_messages();
  const std::vector<std::string> lines = input_lines(data, size);
  // The C texts the program holds end at the first NUL.
  auto text = [](const std::string& s) { return s.substr(0, s.find('\0')); };
  const std::string first = lines.empty() ? std::string() : text(lines[0]);
  std::string answer = lines.size() > 1 ? text(lines[1]) : std::string();
  if (answer.size() >= QUESTION_ANSWER_CAPACITY) answer.resize(QUESTION_ANSWER_CAPACITY - 1);

  const std::string whole = text(std::string(reinterpret_cast<const char*>(data), size));

  check_question(first);
  check_question(whole);
  check_dynamic(first, answer);
  check_answer(answer);
  check_static(whole);
  FUZZ_CHECK(recorded_messages().empty());
  return 0;
}
