// qm_openvpn_relay: the openvpn.exe of the real-OpenVPN test.
//
// Installed as <install>\bin\openvpn.exe, it is started by quillmoor.exe
// like OpenVPN itself: its command line, its working folder, its standard
// input and output on anonymous pipes, its exit event named after
// "--service". A Windows program cannot hand its pipes to a Linux process,
// so this relay connects to the Linux agent (agent.py) on 127.0.0.1 and
// carries everything across:
//   - its command line and working folder, first;
//   - everything the agent sends (the real openvpn's output) to its own
//     standard output, byte for byte;
//   - every chunk that one ReadFile gives on its standard input to the
//     agent as one message, which the agent types as one answer line (OpenVPN
//     on Windows reads a prompt's answer from its pipe with one read);
//   - the end of its standard input;
//   - the exit event: when it is signalled, the agent stops openvpn
//     (SIGTERM), as OpenVPN on Windows ends when its exit event is set.
// It ends with openvpn's exit code once the agent reports it.
//
// The agent's port comes from the environment variable QM_RELAY_PORT
// (quillmoor.exe passes its environment on to OpenVPN) or, failing that,
// from the file qm_relay_port.txt beside this program.
#include "frames.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using real_openvpn::connect_agent;
using real_openvpn::receive_frame;
using real_openvpn::send_frame;

// However the agent behaves, the relay ends after this many seconds
// (QM_RELAY_LIMIT overrides it).
constexpr DWORD kDefaultLimitSeconds = 900;

SOCKET g_agent = INVALID_SOCKET;
CRITICAL_SECTION g_send_lock;
volatile LONG g_stop_sent = 0;

bool send_to_agent(char kind, const std::string& payload) {
  EnterCriticalSection(&g_send_lock);
  bool ok = send_frame(g_agent, kind, payload);
  LeaveCriticalSection(&g_send_lock);
  return ok;
}

void request_stop() {
  if (InterlockedExchange(&g_stop_sent, 1) == 0) send_to_agent('S', std::string());
}

// A message of the relay itself, on standard error (the same pipe as the
// output when quillmoor.exe starts it).
void complain(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::string line = std::string("qm_openvpn_relay: ") + text + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

std::string env_value(const char* name) {
  char buf[1024];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string own_folder() {
  char path[MAX_PATH * 2] = "";
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n < sizeof path ? n : 0);
  size_t slash = p.find_last_of('\\');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

int agent_port() {
  std::string text = env_value("QM_RELAY_PORT");
  if (text.empty()) {
    std::string file = own_folder() + "\\qm_relay_port.txt";
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      char buf[32] = "";
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      text.assign(buf, n);
    }
  }
  int port = std::atoi(text.c_str());
  return port > 0 && port < 65536 ? port : 0;
}

// The name after "--service", as OpenVPN takes it.
std::string exit_event_name(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--service") == 0) return argv[i + 1];
  return std::string();
}

DWORD WINAPI stdin_thread(LPVOID) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buf, sizeof buf, &got, nullptr) || got == 0) break;
    if (!send_to_agent('I', std::string(buf, got))) return 0;
  }
  send_to_agent('E', std::string());
  return 0;
}

DWORD WINAPI exit_event_thread(LPVOID param) {
  HANDLE event = static_cast<HANDLE>(param);
  if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) request_stop();
  return 0;
}

DWORD WINAPI watchdog_thread(LPVOID param) {
  Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(param)) * 1000);
  complain("no end from the agent in time; giving up");
  ExitProcess(1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InitializeCriticalSection(&g_send_lock);
  DWORD limit = kDefaultLimitSeconds;
  if (int seconds = std::atoi(env_value("QM_RELAY_LIMIT").c_str())) limit = static_cast<DWORD>(seconds);
  CreateThread(nullptr, 0, watchdog_thread, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(limit)), 0,
               nullptr);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    complain("WSAStartup failed");
    return 1;
  }
  int port = agent_port();
  if (port == 0) {
    complain("no agent port: set QM_RELAY_PORT or write qm_relay_port.txt beside this program");
    return 1;
  }
  g_agent = connect_agent(port);
  if (g_agent == INVALID_SOCKET) {
    complain("cannot reach the agent on 127.0.0.1:%d (error %d)", port, WSAGetLastError());
    return 1;
  }

  // The exit event first, so that a stop that comes at once is not missed.
  HANDLE event = nullptr;
  std::string event_name = exit_event_name(argc, argv);
  if (!event_name.empty()) {
    event = OpenEventA(SYNCHRONIZE, FALSE, event_name.c_str());
    if (!event) event = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
    if (!event) complain("cannot open the exit event %s (error %lu)", event_name.c_str(), GetLastError());
  }

  char cwd[MAX_PATH * 2] = "";
  GetCurrentDirectoryA(sizeof cwd, cwd);
  std::string hello = GetCommandLineA();
  hello.push_back('\0');
  hello += cwd;
  if (!send_to_agent('H', hello)) {
    complain("the agent closed the connection");
    return 1;
  }
  CreateThread(nullptr, 0, stdin_thread, nullptr, 0, nullptr);
  if (event) CreateThread(nullptr, 0, exit_event_thread, event, 0, nullptr);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  bool out_broken = false;
  for (;;) {
    char kind = 0;
    std::string payload;
    if (!receive_frame(g_agent, &kind, &payload)) {
      complain("lost the connection to the agent");
      return 1;
    }
    if (kind == 'O' && !out_broken) {
      const char* p = payload.data();
      DWORD left = static_cast<DWORD>(payload.size());
      while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(out, p, left, &written, nullptr) || written == 0) {
          // Nobody reads the output any more: OpenVPN would end on the
          // broken pipe, so the real one is stopped.
          out_broken = true;
          request_stop();
          break;
        }
        p += written;
        left -= written;
      }
    } else if (kind == 'X') {
      int code = std::atoi(payload.c_str());
      closesocket(g_agent);
      ExitProcess(static_cast<UINT>(code));
    }
  }
}
