/*
 * Checks what is derived from the first line OpenVPN prints: the oldversion flag and the log text
 * that marks a finished connection. The two vary separately: 2.0_beta7 is no longer old but still
 * has the earlier marker. Lines that are too short or not from OpenVPN give 0 and the earlier
 * marker.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/version.h"

namespace {

struct VersionCase {
  const char* line;
  int oldversion;
  bool current_marker;  // "Initialization Sequence Completed"
};

// Positions count from 0: character 8 is the major digit, 10 the minor one and 16 the first beta
// digit. In 2.0_beta5 a blank must follow at 17 for the line to count as old.
TEST(ClassifyVersionLine, EveryGeneration) {
  const VersionCase cases[] = {
      {"OpenVPN 2.0.9 Win32-MinGW [SSL] [LZO] built on Oct  1 2006", 0, true},
      {"OpenVPN 2.1.4 i686-pc-mingw32 [SSL] [LZO2] [PKCS11] built on Nov  8 2010", 0, true},
      {"OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL] [PKCS11] [MH/PKTINFO] [AEAD] "
       "[DCO]",
       0, true},
      {"OpenVPN 1.6.0 Win32-MinGW [SSL] [LZO] built on Jan 29 2004", 1, false},
      {"OpenVPN 2.0_beta5 Win32-MinGW", 1, false},
      {"OpenVPN 2.0_beta0 Win32", 1, false},
      {"OpenVPN 2.0_beta7 Win32-MinGW", 0, false},
      {"OpenVPN 2.0_beta10 Win32-MinGW", 0, false},
      {"OpenVPN 2.0_beta10ms Win32", 0, true},
      {"OpenVPN 2.0_beta11 Win32-MinGW", 0, true},
      {"OpenVPN 2.0_beta12 Win32-MinGW", 0, true},
      {"OpenVPN 2.0_beta5", 0, true},  // nothing after the digit: not a blank
      {"OpenVPN 2.0_rc16 Win32-MinGW", 0, true},
      {"OpenVPN 3.0.0", 0, false},
      {"OpenVPN 2", 0, true},   // character 10 is beyond the end
      {"OpenVPN ", 0, false},   // character 8 is beyond the end
      {"", 0, false},
      {"Usage: openvpn", 0, false},
  };
  for (const VersionCase& c : cases) {
    VersionClass v = classify_version_line(c.line);
    EXPECT_EQ(v.oldversion, c.oldversion) << c.line;
    // Compared as std::string so that the characters count, not the pointers.
    EXPECT_EQ(std::string(v.connected_marker),
              c.current_marker ? "Initialization Sequence Completed" : "Successful ARP Flush")
        << c.line;
  }
}

}  // namespace
