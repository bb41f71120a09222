// The aggregate state shown by the tray icon, and the texts of its tooltip
// and balloons.
#pragma once

#include <cstdint>

#include "app/options.h"

enum TrayState {
  TRAY_DISCONNECTED = 0,
  TRAY_CONNECTING = 1,
  TRAY_CONNECTED = 2,
};

enum {
  TOOLTIP_WORK_CAPACITY = 500,  // the tooltip is built in 499 characters
  TOOLTIP_CAPACITY = 128,       // and shows at most its first 127
  BALLOON_TEXT_CAPACITY = 256,
  BALLOON_TITLE_CAPACITY = 64,
  BALLOON_FORMAT_CAPACITY = 200,
};

// First match wins: the service running or any entry connected; then any
// entry connecting or reconnecting, or the service starting; else
// disconnected (disconnecting, suspending and suspended count as that).
TrayState compute_tray_state(const Options& options);

// The tooltip: product name, the connected list, the connecting list, and
// with exactly one connected entry the time since then and its address.
// out holds TOOLTIP_CAPACITY characters.
void build_tooltip(const Options& options, char* out);

// "%b %d, %H:%M" of a time in local time.
void format_local_time(int32_t when, char* out, unsigned capacity);

// The title and text of the balloon announcing a connection (before the cut
// to the balloon fields).
void connected_balloon_texts(const Connection& connection, char* title, char* text);

// The title and text of the balloon saying that the connection's prompt
// waits for an answer behind other windows.
void prompt_balloon_texts(const Connection& connection, char* title, char* text);

// Copies balloon title and text cut to the notification record's fields.
void cut_balloon_texts(const char* title, const char* text, char* title_field, char* text_field);
