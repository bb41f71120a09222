// The framed messages between the Windows programs of this test (the relay
// that stands in for openvpn.exe, and the test itself) and the Linux agent
// (agent.py): one type byte, a 4-byte big-endian length, the payload. The
// frame types are listed at the top of agent.py.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace real_openvpn {

// Sends one frame; false when the connection is broken.
inline bool send_frame(SOCKET s, char kind, const std::string& payload) {
  std::string frame(5, '\0');
  frame[0] = kind;
  const unsigned long n = static_cast<unsigned long>(payload.size());
  frame[1] = static_cast<char>((n >> 24) & 0xFF);
  frame[2] = static_cast<char>((n >> 16) & 0xFF);
  frame[3] = static_cast<char>((n >> 8) & 0xFF);
  frame[4] = static_cast<char>(n & 0xFF);
  frame += payload;
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    int sent = send(s, p, left > 65536 ? 65536 : static_cast<int>(left), 0);
    if (sent <= 0) return false;
    p += sent;
    left -= static_cast<size_t>(sent);
  }
  return true;
}

inline bool receive_exact(SOCKET s, char* into, size_t count) {
  while (count > 0) {
    int got = recv(s, into, count > 65536 ? 65536 : static_cast<int>(count), 0);
    if (got <= 0) return false;
    into += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

// Receives one frame; false at the end of the connection or on an error.
inline bool receive_frame(SOCKET s, char* kind, std::string* payload) {
  unsigned char header[5];
  if (!receive_exact(s, reinterpret_cast<char*>(header), sizeof header)) return false;
  const unsigned long n = (static_cast<unsigned long>(header[1]) << 24) |
                          (static_cast<unsigned long>(header[2]) << 16) |
                          (static_cast<unsigned long>(header[3]) << 8) | header[4];
  if (n > 16UL * 1024 * 1024) return false;
  *kind = static_cast<char>(header[0]);
  payload->assign(n, '\0');
  return n == 0 || receive_exact(s, &(*payload)[0], n);
}

// A TCP connection to the agent on 127.0.0.1:port, or INVALID_SOCKET.
// WSAStartup must have been called.
inline SOCKET connect_agent(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  BOOL no_delay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  return s;
}

}  // namespace real_openvpn
