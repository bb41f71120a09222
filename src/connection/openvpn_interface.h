// What the program passes to OpenVPN and the texts it relies on.
#pragma once

// The fixed exit event of OpenVPN versions before 2.0-beta6, and of the old
// OpenVPN service.
#define OPENVPN_OLD_EXIT_EVENT "openvpn_exit"
#define OPENVPN_VERSION_COMMAND "openvpn --version"
#define CONNECTED_MARKER_CURRENT "Initialization Sequence Completed"
#define CONNECTED_MARKER_OLD "Successful ARP Flush"
