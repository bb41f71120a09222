/*
 * Turns scenario text into lists of steps and then picks the list that one run of the peer carries
 * out. parse_scenario empties the Scenario and lets a Parser fill it line by line; a stack of
 * frames tells the parser which list the next step goes into, so an if block nests by pushing a
 * frame and ends by popping it. Version directives bypass that stack and set fields of the
 * Scenario directly. version_run and connect_run work on parsed scenarios, the caller's own and a
 * fallback, and return copies of the chosen steps.
 */
#include "scenario.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "text_escape.h"

namespace qm_peer {

// version_run prints this line when the scenario it uses has no version directive, for instance
// one that holds just "version_exit 0". The same words open kDefaultScenario, so a change here
// belongs there too.
const char* const kDefaultVersionLine =
    "OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] "
    "[AEAD] built on Apr  2 2025";

// Written in the scenario language, so it has to pass the parser like a file. The version
// directives open no section, which is why they can stand before [connect].
const char* const kDefaultScenario =
    "version OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] [LZO] [LZ4] "
    "[PKCS11] [AEAD] built on Apr  2 2025\n"
    "version_line Windows version 6.1 (Windows 7), 32 bit executable\n"
    "version_line library versions: OpenSSL 3.0.16 11 Feb 2025, LZO 2.10\n"
    "version_line Originally developed by James Yonan\n"
    "version_line Copyright (C) 2002-2025 OpenVPN Inc <sales@openvpn.net>\n"
    "version_exit 1\n"
    "[connect]\n"
    "print 2025-04-02 10:00:00 OpenVPN 2.6.14 x86_64-w64-mingw32 [SSL (OpenSSL)] "
    "[LZO] [LZ4] [PKCS11] [AEAD] built on Apr  2 2025\n"
    "print 2025-04-02 10:00:00 library versions: OpenSSL 3.0.16 11 Feb 2025, LZO 2.10\n"
    "print 2025-04-02 10:00:01 TCP/UDP: Preserving recently used remote address: "
    "[AF_INET]192.0.2.10:1194\n"
    "print 2025-04-02 10:00:01 UDPv4 link remote: [AF_INET]192.0.2.10:1194\n"
    "print 2025-04-02 10:00:02 [server] Peer Connection Initiated with "
    "[AF_INET]192.0.2.10:1194\n"
    "print 2025-04-02 10:00:03 Notified TAP-Win32 driver to set a DHCP IP/netmask of "
    "10.8.0.6/255.255.255.252 on interface {4F6A0E2B-1C2D-4E5F-8A9B-0C1D2E3F4A5B} "
    "[DHCP-serv: 10.8.0.5, lease-time: 31536000]\n"
    "print 2025-04-02 10:00:03 Initialization Sequence Completed\n"
    "wait_event\n"
    "print 2025-04-02 10:00:09 SIGTERM[hard,] received, process exiting\n"
    "exit 0\n";

namespace {

struct Keyword {
  const char* name;
  StepKind kind;
  // The shape of the rest of the line. TEXT and the text of NUMBER_TEXT are unescaped; NAME is
  // taken as written and may hold no blank.
  enum Arg { NONE, TEXT, NUMBER, TWO_NUMBERS, THREE_NUMBERS, NUMBER_TEXT, NAME } arg;
};

// Names match case and all. "else", "end" and words that begin with "version" are handled before
// this table is searched, so an entry with such a name would not be reached.
const Keyword kKeywords[] = {
    {"print", StepKind::PRINT, Keyword::TEXT},
    {"printlf", StepKind::PRINTLF, Keyword::TEXT},
    {"raw", StepKind::RAW, Keyword::TEXT},
    {"stderr", StepKind::STDERR, Keyword::TEXT},
    {"sleep", StepKind::SLEEP, Keyword::NUMBER},
    {"read", StepKind::READ, Keyword::NONE},
    {"read_until_lf", StepKind::READ_UNTIL_LF, Keyword::NONE},
    {"wait_event", StepKind::WAIT_EVENT, Keyword::NONE},
    {"wait_signal", StepKind::WAIT_SIGNAL, Keyword::NAME},
    {"set_signal", StepKind::SET_SIGNAL, Keyword::NAME},
    {"hang", StepKind::HANG, Keyword::NONE},
    {"close_output", StepKind::CLOSE_OUTPUT, Keyword::NONE},
    {"burst", StepKind::BURST, Keyword::TWO_NUMBERS},
    {"burst_chunked", StepKind::BURST_CHUNKED, Keyword::TWO_NUMBERS},
    {"stream", StepKind::STREAM, Keyword::THREE_NUMBERS},
    {"repeat", StepKind::REPEAT, Keyword::NUMBER_TEXT},
    {"exit", StepKind::EXIT, Keyword::NUMBER},
    {"die", StepKind::DIE, Keyword::NUMBER},
    {"timeout", StepKind::TIMEOUT, Keyword::NUMBER},
    {"if_read", StepKind::IF_READ, Keyword::TEXT},
    {"check_file", StepKind::CHECK_FILE, Keyword::TEXT},
    {"touch", StepKind::TOUCH, Keyword::TEXT},
    {"if_file", StepKind::IF_FILE, Keyword::TEXT},
};

// Accepts a decimal number from 0 to the largest long and leaves out alone on failure. strtol
// skips leading white space, so " 5" passes, while "5 " and "5x" fail because the end pointer
// stops before the terminator.
bool parse_number(const std::string& text, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // reject a good number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7F can be
    // negative; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One open block while parsing: the steps being filled and, for an
// if_read or if_file, whether its else part has begun.
struct Frame {
  // Points into the Scenario being filled. It stays valid because a list gets no new steps while a
  // block inside it is open.
  Steps* steps;
  // Null for a section's own frame, set for a block's.
  Step* if_step;
  bool in_else;
};

// Writes straight into the caller's Scenario, so after a failure that object holds whatever was
// parsed before the bad line.
class Parser {
 public:
  Parser(Scenario* out, std::string* error) : out_(out), error_(error) {}

  bool run(const std::string& text) {
    size_t pos = 0;
    int line_no = 0;
    // With <=, text that ends in a line feed yields one last empty line, which parse_line ignores;
    // empty text takes the same path.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!parse_line(line, line_no)) return false;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // The bottom frame is the section, so a second one means an open block. The message names the
    // line where the innermost block began.
    if (stack_.size() > 1) {
      const Step* open = stack_.back().if_step;
      return fail(open->line, std::string(open->kind == StepKind::IF_FILE ? "if_file" : "if_read") + " without end");
    }
    if (out_->has_version_section &&
        (out_->has_version_text || !out_->version_lines.empty() || out_->has_version_exit ||
         out_->version_silent))
      return fail(0, "both a [version] section and version directives");
    return true;
  }

 private:
  bool fail(int line, const std::string& what) {
    *error_ = "line " + std::to_string(line) + ": " + what;
    return false;
  }

  bool parse_line(const std::string& line, int line_no) {
    size_t first = line.find_first_not_of(" \t");
    // A # starts a comment only as the first non-blank character; later in a line it is part of
    // the argument.
    if (first == std::string::npos || line[first] == '#') return true;
    if (line[first] == '[') return parse_header(line.substr(first), line_no);

    // Only a blank ends the keyword, not a tab. Further blanks belong to the argument: "print  x"
    // with two blanks prints " x".
    size_t word_end = line.find(' ', first);
    std::string word = line.substr(first, word_end == std::string::npos ? std::string::npos
                                                                        : word_end - first);
    // The argument is everything after the keyword and one blank, kept as
    // it stands (trailing blanks included).
    std::string arg = word_end == std::string::npos ? "" : line.substr(word_end + 1);

    // Tested by prefix and before the stack is looked at, so these directives are accepted inside
    // sections and blocks too, without touching the steps around them.
    if (word.compare(0, 7, "version") == 0) return parse_version_directive(word, arg, line_no);

    if (word == "else" || word == "end") {
      if (stack_.size() < 2) return fail(line_no, word + " without if_read");
      if (!arg.empty()) return fail(line_no, word + " takes no argument");
      Frame& f = stack_.back();
      if (word == "else") {
        if (f.in_else) return fail(line_no, "second else");
        f.in_else = true;
        // Later steps now go to the else list of the same if step; the frame stays until "end".
        f.steps = &f.if_step->else_steps;
      } else {
        stack_.pop_back();
      }
      return true;
    }

    const Keyword* kw = nullptr;
    for (const Keyword& k : kKeywords) {
      if (word == k.name) kw = &k;
    }
    if (!kw) return fail(line_no, "unknown keyword '" + word + "'");

    Step step;
    step.kind = kw->kind;
    step.line = line_no;
    switch (kw->arg) {
      case Keyword::NONE:
        if (!arg.empty()) return fail(line_no, word + " takes no argument");
        break;
      case Keyword::TEXT:
        if (!unescape_text(arg, &step.text)) return fail(line_no, "bad escape in text");
        break;
      case Keyword::NUMBER:
        if (!parse_number(arg, &step.n1)) return fail(line_no, word + " needs a number");
        break;
      case Keyword::TWO_NUMBERS: {
        size_t sp = arg.find(' ');
        if (sp == std::string::npos || !parse_number(arg.substr(0, sp), &step.n1) ||
            !parse_number(arg.substr(sp + 1), &step.n2))
          return fail(line_no, word + " needs two numbers");
        break;
      }
      case Keyword::THREE_NUMBERS: {
        // For "stream 5 40 100", a is 1 and b is 4, which gives 5, 40 and 100. A fourth number
        // would stay in the last piece and make parse_number fail at the blank.
        size_t a = arg.find(' ');
        size_t b = a == std::string::npos ? a : arg.find(' ', a + 1);
        if (b == std::string::npos || !parse_number(arg.substr(0, a), &step.n1) ||
            !parse_number(arg.substr(a + 1, b - a - 1), &step.n2) || !parse_number(arg.substr(b + 1), &step.n3))
          return fail(line_no, word + " needs three numbers");
        break;
      }
      case Keyword::NUMBER_TEXT: {
        size_t sp = arg.find(' ');
        if (sp == std::string::npos || !parse_number(arg.substr(0, sp), &step.n1))
          return fail(line_no, word + " needs a number and a text");
        // Unlike the TEXT keywords, which accept an empty text, this one refuses it, with the same
        // message as a bad escape.
        if (!unescape_text(arg.substr(sp + 1), &step.text) || step.text.empty())
          return fail(line_no, "bad escape in text");
        break;
      }
      case Keyword::NAME:
        if (arg.empty() || arg.find(' ') != std::string::npos)
          return fail(line_no, word + " needs one name");
        step.text = arg;
        break;
    }

    Steps* target = current_steps(line_no);
    if (!target) return false;
    target->push_back(step);
    if (step.kind == StepKind::IF_READ || step.kind == StepKind::IF_FILE) {
      // The frame must point at the copy inside the list, not at the local step, or the block's
      // steps would be lost when this call returns.
      Step* placed = &target->back();
      stack_.push_back(Frame{&placed->then_steps, placed, false});
    }
    return true;
  }

  // Gives the list for the next step, opening [connect] if no section has begun. An explicit
  // [connect] header after that is refused as a second one. On null the error is already set.
  Steps* current_steps(int line_no) {
    if (stack_.empty()) {
      // Steps before any section header belong to [connect].
      if (out_->has_connect) {
        fail(line_no, "second [connect] section");
        return nullptr;
      }
      out_->has_connect = true;
      stack_.push_back(Frame{&out_->connect, nullptr, false});
    }
    return stack_.back().steps;
  }

  bool parse_header(const std::string& header, int line_no) {
    if (stack_.size() > 1) return fail(line_no, "section header inside if_read");
    // The first ] closes the header, so a section name cannot contain one; only blanks and tabs
    // may follow it.
    size_t close = header.find(']');
    if (close == std::string::npos || header.find_first_not_of(" \t", close + 1) != std::string::npos)
      return fail(line_no, "bad section header");
    std::string inner = header.substr(1, close - 1);
    // Ends the previous section. It also drops the pointer into connect_named before emplace_back
    // below can move its elements.
    stack_.clear();
    if (inner == "version") {
      if (out_->has_version_section) return fail(line_no, "second [version] section");
      out_->has_version_section = true;
      stack_.push_back(Frame{&out_->version_section, nullptr, false});
      return true;
    }
    if (inner == "connect") {
      if (out_->has_connect) return fail(line_no, "second [connect] section");
      out_->has_connect = true;
      stack_.push_back(Frame{&out_->connect, nullptr, false});
      return true;
    }
    if (inner.compare(0, 8, "connect ") == 0 && inner.size() > 8) {
      std::string name = inner.substr(8);
      // Compared as connect_run compares them: it takes the first match, so a name differing only
      // in case could not be chosen.
      for (auto& named : out_->connect_named) {
        if (equal_ignoring_case(named.first, name))
          return fail(line_no, "second [connect " + name + "] section");
      }
      out_->connect_named.emplace_back(name, Steps());
      stack_.push_back(Frame{&out_->connect_named.back().second, nullptr, false});
      return true;
    }
    return fail(line_no, "unknown section [" + inner + "]");
  }

  // A repeated "version" or "version_exit" replaces the earlier value, while "version_line" adds
  // to the list in file order.
  bool parse_version_directive(const std::string& word, const std::string& arg, int line_no) {
    std::string text;
    if (word == "version") {
      if (!unescape_text(arg, &text)) return fail(line_no, "bad escape in text");
      out_->has_version_text = true;
      out_->version_text = text;
    } else if (word == "version_line") {
      if (!unescape_text(arg, &text)) return fail(line_no, "bad escape in text");
      out_->version_lines.push_back(text);
    } else if (word == "version_exit") {
      if (!parse_number(arg, &out_->version_exit)) return fail(line_no, "version_exit needs a number");
      out_->has_version_exit = true;
    } else if (word == "version_silent") {
      if (!arg.empty()) return fail(line_no, "version_silent takes no argument");
      out_->version_silent = true;
    } else {
      return fail(line_no, "unknown keyword '" + word + "'");
    }
    return true;
  }

  Scenario* out_;
  std::string* error_;
  // The steps being filled: the section at the bottom, open if_read and if_file blocks
  // above it. Empty before the first step or header.
  std::vector<Frame> stack_;
};

Step make_step(StepKind kind, const std::string& text, long n1) {
  Step s;
  s.kind = kind;
  s.text = text;
  s.n1 = n1;
  return s;
}

// version_exit is 1 by default, so its flag is needed to tell an explicit "version_exit 1" from
// none.
bool defines_version(const Scenario& s) {
  return s.has_version_section || s.has_version_text || !s.version_lines.empty() ||
         s.has_version_exit || s.version_silent;
}

}  // namespace

bool parse_scenario(const std::string& text, Scenario* out, std::string* error) {
  *out = Scenario();
  Parser parser(out, error);
  return parser.run(text);
}

// The two scenarios are not mixed: one version directive in the scenario is enough to leave the
// fallback out. For kDefaultScenario the result is five PRINT steps and EXIT 1.
Steps version_run(const Scenario& scenario, const Scenario& fallback) {
  const Scenario& s = defines_version(scenario) ? scenario : fallback;
  // A section is returned as it stands, with no EXIT step added.
  if (s.has_version_section) return s.version_section;
  Steps steps;
  // version_silent leaves just the EXIT step, even when version texts are given.
  if (!s.version_silent) {
    steps.push_back(make_step(StepKind::PRINT,
                              s.has_version_text ? s.version_text : kDefaultVersionLine, 0));
    for (const std::string& line : s.version_lines)
      steps.push_back(make_step(StepKind::PRINT, line, 0));
  }
  steps.push_back(make_step(StepKind::EXIT, "", s.version_exit));
  return steps;
}

// A matching named section wins over [connect], wherever each stands in the file. From the
// fallback only the plain connect steps are used, not its named sections.
Steps connect_run(const Scenario& scenario, const Scenario& fallback, const std::string& config,
                  std::string* section) {
  for (const auto& named : scenario.connect_named) {
    if (equal_ignoring_case(named.first, config)) {
      *section = "connect " + named.first;
      return named.second;
    }
  }
  // Tests the flag, not the steps, so an empty [connect] section gives an empty run instead of the
  // fallback's.
  if (scenario.has_connect) {
    *section = "connect";
    return scenario.connect;
  }
  *section = "built-in connect";
  return fallback.connect;
}

}  // namespace qm_peer
