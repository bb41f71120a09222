#include "connection/version.h"

#include <cstring>

#include "connection/openvpn_interface.h"

namespace {

// The character at position i, or NUL beyond the end of the line.
char at(const char* line, size_t length, size_t i) { return i < length ? line[i] : '\0'; }

}  // namespace

VersionClass classify_version_line(const char* line) {
  const VersionClass OLD = {1, CONNECTED_MARKER_OLD};
  const VersionClass CURRENT = {0, CONNECTED_MARKER_CURRENT};
  const VersionClass CURRENT_OLD_MARKER = {0, CONNECTED_MARKER_OLD};

  // "OpenVPN 2.0..." : the major version at 8, the first minor digit at 10.
  size_t n = std::strlen(line);
  char major = at(line, n, 8);
  if (major == '1') return OLD;
  if (major != '2') return CURRENT_OLD_MARKER;
  if (at(line, n, 10) != '0') return CURRENT;

  const char* beta = std::strstr(line, "beta");
  if (beta == nullptr) return CURRENT;
  size_t p = static_cast<size_t>(beta - line);
  if (at(line, n, p + 5) == ' ') {
    // A one-digit beta number at p + 4.
    return at(line, n, p + 4) <= '5' ? OLD : CURRENT_OLD_MARKER;
  }
  if (at(line, n, p + 4) == '1' && at(line, n, p + 5) == '0' &&
      !(at(line, n, p + 6) == 'm' && at(line, n, p + 7) == 's'))
    return CURRENT_OLD_MARKER;
  return CURRENT;
}
