/*
 * Turns the agent's session records into AgentSession values and sends the agent commands over one
 * framed TCP connection. Reading keeps no state: each call lists the folder afresh, parses the
 * records and sorts them by sequence number, so a test can poll while records still grow. A caller
 * notes last_agent_seq first and later asks only for sessions above it. AgentControl owns its
 * socket, and connect must succeed before command can return an answer from the agent.
 */
#include "agent_link.h"

#include <algorithm>
#include <cstdlib>

#include "harness.h"

namespace real_openvpn {

namespace {

// Takes two digits at a time, so "70656d" gives "pem"; an odd last digit is dropped and a pair
// such as "zz" becomes a zero byte.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

bool parse_session(const std::string& text, AgentSession* s) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    s->lines.push_back(line);
    // A line without a space, such as "stop", is all key: substr up to npos takes the whole line.
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    // A repeated key overwrites the earlier value, except input, which adds a chunk. Unknown keys
    // survive only in lines.
    if (key == "seq") s->seq = std::atoi(value.c_str());
    else if (key == "cmdline") s->cmdline = value;
    else if (key == "cwd") s->cwd = value;
    else if (key == "config") s->config = value;
    else if (key == "event") s->event = value;
    else if (key == "pid") s->pid = std::atoi(value.c_str());
    else if (key == "input") s->inputs.push_back(from_hex(value));
    else if (key == "stdin_end") s->stdin_end = true;
    else if (key == "stop") s->stop = true;
    else if (key == "relay_gone") s->relay_gone = true;
    else if (key == "killed") s->killed = true;
    else if (key == "timeout") s->timed_out = true;
    else if (key == "exit") s->exit_code = std::atoi(value.c_str());
  }
  // atoi gives 0 for text that is no number, so a record counts only once a complete seq line with
  // a positive number was read.
  return s->seq > 0;
}

}  // namespace

std::string AgentSession::describe() const {
  std::string text = "session " + std::to_string(seq) + ":";
  for (const std::string& line : lines) text += "\n    " + line;
  return text;
}

std::vector<AgentSession> read_agent_sessions(const std::string& folder, int after) {
  std::vector<AgentSession> sessions;
  for (const auto& entry : e2e::list_folder(folder)) {
    if (entry.second || entry.first.compare(0, 8, "session-") != 0) continue;
    std::string text;
    AgentSession s;
    if (e2e::read_file(e2e::join(folder, entry.first), &text) && parse_session(text, &s) &&
        s.seq > after)
      sessions.push_back(s);
  }
  std::sort(sessions.begin(), sessions.end(),
            [](const AgentSession& a, const AgentSession& b) { return a.seq < b.seq; });
  return sessions;
}

int last_agent_seq(const std::string& folder) {
  std::vector<AgentSession> all = read_agent_sessions(folder, 0);
  return all.empty() ? 0 : all.back().seq;
}

bool AgentControl::connect(int port, std::string* error) {
  // The static initialiser runs once per process, so a failed start is remembered and not tried
  // again.
  static bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) {
    *error = "WSAStartup failed";
    return false;
  }
  // Drops an earlier connection first, otherwise its handle would be lost when socket_ is
  // overwritten.
  close();
  socket_ = connect_agent(port);
  if (socket_ == INVALID_SOCKET) {
    *error = "cannot reach the agent on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  // The agent answers every command within its own bounds; this bounds a
  // hung agent.
  DWORD timeout_ms = 120000;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);
  return true;
}

std::string AgentControl::command(const std::string& text) {
  if (socket_ == INVALID_SOCKET) return "error: not connected";
  char kind = 0;
  std::string answer;
  if (!send_frame(socket_, 'K', text) || !receive_frame(socket_, &kind, &answer) || kind != 'A')
    return "error: the agent did not answer";
  return answer;
}

void AgentControl::close() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  // The reset makes a second close harmless, which the destructor relies on after an explicit
  // close.
  socket_ = INVALID_SOCKET;
}

}  // namespace real_openvpn
