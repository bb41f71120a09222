// The process-wide settings record and the connection table.
//
// One Options instance lives for the whole process (g_options). Every module
// reads and writes its fields directly; it is reset to zero bytes at start-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/text_util.h"  // copy_text, which every user of the table needs

enum { MAX_CONFIGS = 50 };

// Buffer sizes, terminator included.
enum {
  PATH_CAPACITY = 260,
  EXT_CAPACITY = 16,
  PRIORITY_CAPACITY = 64,
  FLAG_CAPACITY = 2,
  TIMEOUT_TEXT_CAPACITY = 4,
  MARKER_CAPACITY = 100,
  IP_CAPACITY = 16,
  EXIT_EVENT_NAME_CAPACITY = 50,
  PROXY_ADDRESS_CAPACITY = 100,
  PROXY_PORT_CAPACITY = 6,
  PROXY_AUTHFILE_CAPACITY = 100,
};

enum ConnectionState : int32_t {
  DISCONNECTED = 0,
  CONNECTING = 1,
  CONNECTED = 2,
  RECONNECTING = 3,
  DISCONNECTING = 4,
  SUSPENDING = 5,
  SUSPENDED = 6,
};

enum ServiceState : int32_t {
  SVC_UNAVAILABLE = -1,
  SVC_STOPPED = 0,
  SVC_STARTING = 1,
  SVC_RUNNING = 2,
};

enum ProxySource : int32_t {
  PROXY_SOURCE_CONFIG = 0,
  PROXY_SOURCE_IE = 1,
  PROXY_SOURCE_MANUAL = 2,
};

enum ProxyType : int32_t {
  PROXY_TYPE_HTTP = 0,
  PROXY_TYPE_SOCKS = 1,
};

// Handles are kept as opaque pointers so that this header needs no Windows
// header; the Win32 layer casts them to HANDLE / HWND / HINSTANCE.
typedef void* OpaqueHandle;

// An entry of the connection table: a configuration, and what the state
// machine and the tray's aggregate follow of its connection. The handles,
// windows and locks of a running connection are in the entry's run-time
// record (connection/connection_run_win32.h).
struct Connection {
  char config_file[PATH_CAPACITY];
  char config_name[PATH_CAPACITY];
  char config_dir[PATH_CAPACITY];
  char log_path[PATH_CAPACITY];
  char ip[IP_CAPACITY];
  char exit_event_name[EXIT_EVENT_NAME_CAPACITY];
  // Written by the connection's own threads and by the main thread's
  // commands, read everywhere: each is one integer, loaded and stored whole.
  // Where a stop can race with the monitor, the state only moves by
  // compare-and-exchange (connection/attempt.h).
  std::atomic<int32_t> state;
  int32_t auto_connect;
  std::atomic<int32_t> failed_psw;
  std::atomic<int32_t> failed_psw_attempts;
  std::atomic<int32_t> restart;
  int32_t connected_since;
  // The attempt that owns the entry (0: none), the latest attempt claimed,
  // and the attempt whose retry is waiting for the main thread (0: none).
  // Only the transitions in connection/attempt.h change them.
  std::atomic<int32_t> owner;
  std::atomic<int32_t> attempt;
  std::atomic<int32_t> retry_of;
};

struct Options {
  // Run-time part.
  const char* connect[MAX_CONFIGS];
  Connection connections[MAX_CONFIGS];
  int32_t num_configs;
  int32_t oldversion;
  char connected_marker[MARKER_CAPACITY];
  // How the installed OpenVPN reads typed answers (AnswerEncoding).
  int32_t answer_encoding;
  int32_t passphrase_attempts;
  int32_t connectscript_timeout;
  int32_t disconnectscript_timeout;
  int32_t preconnectscript_timeout;
  // Written by the main thread's service operations, read by connection
  // threads for the tray icon's aggregate.
  std::atomic<int32_t> service_running;
  OpaqueHandle main_window;
  OpaqueHandle instance;

  // Settings part: registry values after command-line overrides.
  char exe_path[PATH_CAPACITY];
  char config_dir[PATH_CAPACITY];
  char ext_string[EXT_CAPACITY];
  char log_dir[PATH_CAPACITY];
  char priority_string[PRIORITY_CAPACITY];
  char append_string[FLAG_CAPACITY];
  char log_viewer[PATH_CAPACITY];
  char editor[PATH_CAPACITY];
  char allow_edit[FLAG_CAPACITY];
  char allow_service[FLAG_CAPACITY];
  char allow_password[FLAG_CAPACITY];
  char allow_proxy[FLAG_CAPACITY];
  char silent_connection[FLAG_CAPACITY];
  char service_only[FLAG_CAPACITY];
  char show_balloon[FLAG_CAPACITY];
  char show_script_window[FLAG_CAPACITY];
  char passphrase_attempts_text[FLAG_CAPACITY];
  char disconnect_on_suspend[FLAG_CAPACITY];
  char connectscript_timeout_text[TIMEOUT_TEXT_CAPACITY];
  char disconnectscript_timeout_text[TIMEOUT_TEXT_CAPACITY];
  char preconnectscript_timeout_text[TIMEOUT_TEXT_CAPACITY];

  // Proxy part.
  int32_t proxy_source;
  int32_t proxy_type;
  int32_t proxy_http_auth;
  char proxy_http_address[PROXY_ADDRESS_CAPACITY];
  char proxy_http_port[PROXY_PORT_CAPACITY];
  char proxy_socks_address[PROXY_ADDRESS_CAPACITY];
  char proxy_socks_port[PROXY_PORT_CAPACITY];
  char proxy_authfile[PROXY_AUTHFILE_CAPACITY];
};

extern Options g_options;

// Fills the whole record with zero bytes: every text empty, every flag 0,
// every handle null and every state DISCONNECTED.
void reset_options(Options& options);
