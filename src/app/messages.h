// Numbered user messages.
//
// Every text the user sees comes from the string table by its number. The
// portable code formats and asks for a box; the platform layer (or a test
// stand-in) supplies the two functions at the bottom of this header.
#pragma once

enum {
  MESSAGE_TEXT_CAPACITY = 1000,  // a loaded string table text
  MESSAGE_SHOWN_CAPACITY = 256,  // a formatted message: at most 255 characters
  USAGE_TEXT_CAPACITY = 5000,
};

enum MessageKind {
  MESSAGE_WARNING,   // caption "Quillmoor", warning icon, brought to the foreground
  MESSAGE_QUESTION,  // the same with Yes and No buttons
  MESSAGE_USAGE,     // the usage box: its own caption, no icon, OK only
  // Yes and No with the warning icon, No the default, not brought to the
  // foreground.
  MESSAGE_CAUTIOUS_QUESTION,
  MESSAGE_PLAIN_QUESTION,  // Yes and No, no icon
  MESSAGE_WARNING_DEFAULT_CAPTION,  // a warning under the system's default caption
};

enum MessageAnswer { ANSWER_OK = 1, ANSWER_YES = 6, ANSWER_NO = 7 };

// Loads string id, formats it with the arguments (snprintf rules) into 256
// characters and shows it as a warning. Returns the box's answer.
int show_message(int id, ...);

// The same with Yes/No buttons; returns ANSWER_YES or ANSWER_NO.
int ask_question(int id, ...);

// Shows string id as it is, without formatting, as a warning.
int show_message_unformatted(int id);

// String id as it is, as a cautious question; ANSWER_YES or ANSWER_NO.
int ask_cautious_question(int id);

// String id as it is, without formatting and without an icon, as a
// question under caption "Quillmoor" or the given one; ANSWER_YES or
// ANSWER_NO.
int ask_plain_question(int id);
int ask_plain_question(int id, const char* caption);

// Shows show_message(id, argument) from a thread of its own and returns at
// once, for a thread that must not stop while the box is up (a connection's
// monitor would leave OpenVPN's output unread meanwhile). Win32 only.
void show_message_aside(int id, const char* argument);

// A warning like show_message's under the system's default caption.
int show_message_default_caption(int id, ...);

// Copies string id into buf (cut to capacity), or leaves buf empty when
// there is no such text.
void load_text(int id, char* buf, int capacity);

// Formats text of a string table entry; exposed for tests.
void format_message(char* out, unsigned capacity, const char* format, ...);

// Provided by the platform layer.
// Copies string id into buf (cut to capacity); returns its length, 0 if absent.
int load_message_text(int id, char* buf, int capacity);
// Shows a box with the given text (and, for MESSAGE_USAGE, caption text;
// a null caption for MESSAGE_WARNING_DEFAULT_CAPTION).
int present_message(MessageKind kind, const char* caption, const char* text);
