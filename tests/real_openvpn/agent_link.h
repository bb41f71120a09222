// What the test sees of the Linux agent (agent.py): a control connection
// (pause and resume a server, wait until no client runs) and the records
// that the agent writes of every relay session.
#pragma once

#include "frames.h"

#include <optional>
#include <string>
#include <vector>

namespace real_openvpn {

// The secrets of the agent's client profiles (agent.py holds the same).
constexpr char kPemPassphrase[] = "pem-Quill-1";
constexpr char kPkcs8Passphrase[] = "p8-Quill-2";
constexpr char kPkcs12Passphrase[] = "p12-Quill-3";
constexpr char kAuthUser[] = "alice";
constexpr char kAuthPassword[] = "tulip-7";
// The one-time codes of the two-factor servers, the dynamic one's state id
// and question, and what OpenVPN makes of the static challenge's answer.
constexpr char kStaticCode[] = "271828";
constexpr char kDynamicCode[] = "314159";
constexpr char kChallengeState[] = "qm-state-42";
constexpr char kDynamicQuestion[] = "Enter the code from your token";
// The Basic authentication of the HTTP proxy that asks for it.
constexpr char kProxyUser[] = "qmproxy";
constexpr char kProxyPassword[] = "gate-Quill-4";

// The non-ASCII ones, as typed and as OpenVPN must receive them (UTF-8).
constexpr wchar_t kUtf8PassphraseTyped[] = L"Gr\u00fc\u00dfe-\u20ac-\u043a\u043b\u044e\u0447";
constexpr char kUtf8Passphrase[] = "Gr\xc3\xbc\xc3\x9f" "e-\xe2\x82\xac-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87";
constexpr wchar_t kUtf8AuthUserTyped[] = L"J\u00f6rg \u00c5str\u00f6m";
constexpr char kUtf8AuthUser[] = "J\xc3\xb6rg \xc3\x85str\xc3\xb6m";
constexpr wchar_t kUtf8AuthPasswordTyped[] = L"p\u00e4ss-\u20ac";
constexpr char kUtf8AuthPassword[] = "p\xc3\xa4ss-\xe2\x82\xac";

// The record of one relay session: one openvpn run (or version query).
struct AgentSession {
  int seq = 0;
  std::string cmdline;  // the relay's command line, as quillmoor.exe gave it
  std::string cwd;      // the relay's working folder
  std::string config;   // the client profile, or "--version"
  std::string event;    // the name after --service
  int pid = 0;
  std::vector<std::string> inputs;  // every chunk of the relay's standard input
  bool stdin_end = false;
  bool stop = false;        // the exit event was signalled
  bool relay_gone = false;  // the relay vanished without a stop
  bool killed = false;      // openvpn ignored SIGTERM and was killed
  bool timed_out = false;
  std::optional<int> exit_code;
  std::vector<std::string> lines;  // the record as written
  std::string describe() const;
};

// Every record in the folder with a sequence number above `after`, in order.
std::vector<AgentSession> read_agent_sessions(const std::string& folder, int after);
// The highest sequence number in the folder (0 when it is empty).
int last_agent_seq(const std::string& folder);

class AgentControl {
 public:
  AgentControl() = default;
  ~AgentControl() { close(); }
  AgentControl(const AgentControl&) = delete;
  AgentControl& operator=(const AgentControl&) = delete;

  bool connect(int port, std::string* error);
  // Sends one command and gives the answer ("ok" or "error: ..."); the
  // agent bounds every command it runs.
  std::string command(const std::string& text);
  // Closing the connection resumes every server it paused.
  void close();

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace real_openvpn
