// Which generation of OpenVPN prints a given first line of "--version".
#pragma once

struct VersionClass {
  int oldversion;          // 1: no --service option, fixed exit event
  const char* connected_marker;
};

VersionClass classify_version_line(const char* line);

// The probe itself (Win32 layer): sets oldversion and connected_marker of
// g_options; 1 on success, 0 after a failure.
int check_openvpn_version();
