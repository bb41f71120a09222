// Control of the OpenVPN Windows service "OpenVPNService" (Win32 only).
// Everything here runs on the main thread and blocks it while it waits.
#pragma once

// At start-up: 1 when the service runs, else 0.
int query_openvpn_service();
// 1 when the service was started and reached the running state.
int start_openvpn_service();
// 1 when the stop request was accepted.
int stop_openvpn_service();
// 1 when the start after the stop succeeded.
int restart_openvpn_service();

// The tray icon's double-click in service-only mode: starts a stopped
// service, or stops a running one once the user confirms.
void service_double_click();
