/*
 * Turns the connection table in Options into what the tray icon shows: one state for the whole
 * program, a tooltip and balloon texts. Nothing is kept between calls, and no lock is taken here;
 * the icon code calls the state and tooltip functions under its own. Texts are put together in
 * roomy buffers first and cut to the shell's field sizes as the last step.
 */
#include "tray/tray_state.h"

#include <cstring>
#include <ctime>

#include "app/messages.h"
#include "resource.h"

namespace {

// Appends to a buffer of capacity characters, never past its last one.
void append(char* buffer, unsigned capacity, const char* text) {
  size_t used = std::strlen(buffer);
  // One place is kept for the terminator: at capacity 500, 498 used characters leave room for one
  // more, and 499 make this a no-op.
  if (used + 1 >= capacity) return;
  copy_text(buffer + used, static_cast<unsigned>(capacity - used), text);
}

void append_string(char* buffer, unsigned capacity, int id) {
  char text[MESSAGE_TEXT_CAPACITY];
  load_text(id, text, sizeof text);
  append(buffer, capacity, text);
}

}  // namespace

TrayState compute_tray_state(const Options& o) {
  // With no configurations the loop adds nothing, so the service alone decides.
  bool connected = o.service_running == SVC_RUNNING;
  bool connecting = o.service_running == SVC_STARTING;
  for (int i = 0; i < o.num_configs; ++i) {
    int32_t state = o.connections[i].state;
    if (state == CONNECTED) connected = true;
    if (state == CONNECTING || state == RECONNECTING) connecting = true;
  }
  if (connected) return TRAY_CONNECTED;
  if (connecting) return TRAY_CONNECTING;
  return TRAY_DISCONNECTED;
}

void format_local_time(int32_t when, char* out, unsigned capacity) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local = {};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  // strftime returns 0 when the result does not fit and leaves the buffer's contents undefined, so
  // it is made an empty string; capacity must be at least 1.
  if (std::strftime(out, capacity, "%b %d, %H:%M", &local) == 0) out[0] = '\0';
}

void build_tooltip(const Options& o, char* out) {
  char work[TOOLTIP_WORK_CAPACITY] = "";
  append_string(work, sizeof work, IDS_TIP_PRODUCT);

  int connected = 0;
  int last_connected = -1;
  for (int i = 0; i < o.num_configs; ++i) {
    if (o.connections[i].state != CONNECTED) continue;
    // The heading goes in before the first name only, so no connected entry means no heading, and
    // two give heading, "a, b".
    if (connected++ == 0) {
      append_string(work, sizeof work, IDS_TIP_CONNECTED_TO);
    } else {
      append(work, sizeof work, ", ");
    }
    append(work, sizeof work, o.connections[i].config_name);
    last_connected = i;
  }

  int connecting = 0;
  for (int i = 0; i < o.num_configs; ++i) {
    int32_t state = o.connections[i].state;
    if (state != CONNECTING && state != RECONNECTING) continue;
    if (connecting++ == 0) {
      append_string(work, sizeof work, IDS_TIP_CONNECTING_TO);
    } else {
      append(work, sizeof work, ", ");
    }
    append(work, sizeof work, o.connections[i].config_name);
  }

  if (connected == 1) {
    // Exactly one match was counted, so last_connected is a valid index here and not -1.
    const Connection& c = o.connections[last_connected];
    append_string(work, sizeof work, IDS_TIP_CONNECTED_SINCE);
    char when[50];
    format_local_time(c.connected_since, when, sizeof when);
    append(work, sizeof work, when);
    if (c.ip[0] != '\0') {
      char format[MESSAGE_TEXT_CAPACITY];
      load_text(IDS_TIP_ASSIGNED_IP, format, sizeof format);
      char line[100];
      format_message(line, sizeof line, format, c.ip);
      append(work, sizeof work, line);
    }
  }
  // The time and address come last, so long names push them out of the tooltip first.
  copy_text(out, TOOLTIP_CAPACITY, work);
}

void connected_balloon_texts(const Connection& c, char* title, char* text) {
  char format[MESSAGE_TEXT_CAPACITY];
  load_text(IDS_BALLOON_CONNECTED_TITLE, format, sizeof format);
  format_message(title, BALLOON_FORMAT_CAPACITY, format, c.config_name);
  if (c.ip[0] == '\0') {
    // A space, because the shell shows no balloon for an empty text.
    copy_text(text, BALLOON_FORMAT_CAPACITY, " ");
    return;
  }
  load_text(IDS_BALLOON_ASSIGNED_IP, format, sizeof format);
  format_message(text, BALLOON_FORMAT_CAPACITY, format, c.ip);
}

void prompt_balloon_texts(const Connection& c, char* title, char* text) {
  char format[MESSAGE_TEXT_CAPACITY];
  // A failed load must still leave a terminated string for format_message to read.
  if (load_message_text(IDS_BALLOON_PROMPT_TITLE, format, sizeof format) <= 0) format[0] = '\0';
  format_message(title, BALLOON_FORMAT_CAPACITY, format, c.config_name);
  if (load_message_text(IDS_BALLOON_PROMPT_TEXT, text, BALLOON_FORMAT_CAPACITY) <= 0)
    copy_text(text, BALLOON_FORMAT_CAPACITY, " ");
}

void cut_balloon_texts(const char* title, const char* text, char* title_field, char* text_field) {
  copy_text(title_field, BALLOON_TITLE_CAPACITY, title);
  copy_text(text_field, BALLOON_TEXT_CAPACITY, text);
}
