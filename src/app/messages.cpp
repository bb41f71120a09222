/*
 * Brings string table texts to the screen along two paths. Functions with variable arguments use
 * the loaded text as a format and go through show_formatted; the others hand it over untouched
 * through show_loaded. Both end in present_message, whose answer is returned to the caller.
 */
#include "app/messages.h"

#include <cstdarg>
#include <cstdio>

namespace {

const char MESSAGE_CAPTION[] = "Quillmoor";

// The early return matters because capacity is unsigned: with 0, capacity - 1 would wrap round to
// a huge index.
void vformat(char* out, unsigned capacity, const char* format, va_list args) {
  if (capacity == 0) return;
  std::vsnprintf(out, capacity, format, args);
  out[capacity - 1] = '\0';
}

// The string table text is the format, so its placeholders must match the arguments in number and
// type. The caller starts and ends args, which can be walked only once here.
int show_formatted(MessageKind kind, int id, va_list args) {
  char format[MESSAGE_TEXT_CAPACITY];
  load_text(id, format, sizeof format);
  char text[MESSAGE_SHOWN_CAPACITY];
  vformat(text, sizeof text, format, args);
  return present_message(kind, kind == MESSAGE_WARNING_DEFAULT_CAPTION ? nullptr : MESSAGE_CAPTION, text);
}

// With no formatting step, a percent sign in the text appears as it is, and up to 999 characters
// are shown instead of 255.
int show_loaded(MessageKind kind, const char* caption, int id) {
  char text[MESSAGE_TEXT_CAPACITY];
  load_text(id, text, sizeof text);
  return present_message(kind, caption, text);
}

}  // namespace

void format_message(char* out, unsigned capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat(out, capacity, format, args);
  va_end(args);
}

int show_message(int id, ...) {
  va_list args;
  va_start(args, id);
  int answer = show_formatted(MESSAGE_WARNING, id, args);
  va_end(args);
  return answer;
}

int ask_question(int id, ...) {
  va_list args;
  va_start(args, id);
  int answer = show_formatted(MESSAGE_QUESTION, id, args);
  va_end(args);
  return answer;
}

int show_message_unformatted(int id) { return show_loaded(MESSAGE_WARNING, MESSAGE_CAPTION, id); }

int show_message_default_caption(int id, ...) {
  va_list args;
  va_start(args, id);
  int answer = show_formatted(MESSAGE_WARNING_DEFAULT_CAPTION, id, args);
  va_end(args);
  return answer;
}

int ask_cautious_question(int id) { return show_loaded(MESSAGE_CAUTIOUS_QUESTION, MESSAGE_CAPTION, id); }

int ask_plain_question(int id) { return show_loaded(MESSAGE_PLAIN_QUESTION, MESSAGE_CAPTION, id); }

int ask_plain_question(int id, const char* caption) { return show_loaded(MESSAGE_PLAIN_QUESTION, caption, id); }

void load_text(int id, char* buf, int capacity) {
  if (capacity <= 0) return;
  // Callers use the buffer without checking for success, so a missing text has to become an empty
  // string.
  if (load_message_text(id, buf, capacity) <= 0) buf[0] = '\0';
}
