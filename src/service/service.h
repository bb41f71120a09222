// Control of the OpenVPN Windows service "OpenVPNService" (Win32 only).
// Called on the main thread; each operation runs on a worker of its own,
// one at a time (a command while one runs is ignored), and tells the main
// window what the tray and the menus show (tray/tray_notes_win32.h).

// At start-up: whether the service runs.
void query_openvpn_service();
// Starts the service and waits for it to run.
void start_openvpn_service();
void stop_openvpn_service();
// The stop, then the start.
void restart_openvpn_service();

// The tray icon's double-click in service-only mode: starts a stopped
// service, or stops a running one once the user confirms.
void service_double_click();
