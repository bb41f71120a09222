// The test peer's scenario language: what one run of the peer prints, reads
// and waits for. tests/peer/README.md describes the language.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qm_peer {

enum class StepKind {
  PRINT,          // text + CR LF on standard output
  PRINTLF,        // text + LF
  RAW,            // text alone (prompts)
  STDERR,         // text + CR LF on standard error
  SLEEP,          // n1 milliseconds
  READ,           // one ReadFile on standard input
  READ_UNTIL_LF,  // ReadFile until a chunk holds a line feed
  WAIT_EVENT,     // wait for the exit event
  WAIT_SIGNAL,    // wait for the named event `text`
  SET_SIGNAL,     // create and set the named event `text`
  HANG,           // do nothing until the time limit runs out
  CLOSE_OUTPUT,   // close standard output and standard error
  BURST,          // n1 lines of n2 characters, one write each
  BURST_CHUNKED,  // the same lines, gathered into writes of up to 4096 bytes
  STREAM,         // bursts of n1 numbered lines of n2 characters, n3 ms apart,
                  // until the exit event
  REPEAT,         // `text` n1 times, no line end, in writes of up to 4096 bytes
  EXIT,           // exit with code n1
  DIE,            // terminate at once with code n1, no clean-up
  TIMEOUT,        // n1: new bound in milliseconds for every later wait
  IF_READ,        // then_steps when the last read equals `text`, else else_steps
  CHECK_FILE,     // record whether the file `text` exists
  TOUCH,          // create the file `text` (empty) when it does not exist
  IF_FILE,        // then_steps when the file `text` exists, else else_steps
};

struct Step {
  StepKind kind = StepKind::PRINT;
  std::string text;
  long n1 = 0;
  long n2 = 0;
  long n3 = 0;
  int line = 0;  // line of the scenario file, for messages
  std::vector<Step> then_steps;
  std::vector<Step> else_steps;
};

using Steps = std::vector<Step>;

struct Scenario {
  // The run for "openvpn --version": either a [version] section or the
  // short version_* directives.
  bool has_version_section = false;
  Steps version_section;
  bool has_version_text = false;
  std::string version_text;
  std::vector<std::string> version_lines;
  bool has_version_exit = false;
  long version_exit = 1;
  bool version_silent = false;

  // Connection runs: [connect] and [connect NAME] sections.
  bool has_connect = false;
  Steps connect;
  std::vector<std::pair<std::string, Steps>> connect_named;
};

// The version line of the built-in run.
extern const char* const kDefaultVersionLine;
// The built-in scenario, used where a scenario file leaves a run undefined.
extern const char* const kDefaultScenario;

// Parses a scenario file's text. On failure `error` names the line.
bool parse_scenario(const std::string& text, Scenario* out, std::string* error);

// The steps of the version run.
Steps version_run(const Scenario& scenario, const Scenario& fallback);

// The steps of a connection run for the configuration file `config`
// (compared ignoring case with the [connect NAME] sections); `section`
// receives the header of the section chosen.
Steps connect_run(const Scenario& scenario, const Scenario& fallback,
                  const std::string& config, std::string* section);

}  // namespace qm_peer
