// Message boxes and string table texts for the Win32 build.
#include <windows.h>

#include "app/messages.h"
#include "app/options.h"

int load_message_text(int id, char* buf, int capacity) {
  if (capacity <= 0) return 0;
  // LoadStringA may leave the buffer untouched when it finds no text, so it is made empty
  // beforehand.
  buf[0] = '\0';
  return LoadStringA(static_cast<HINSTANCE>(g_options.instance), static_cast<UINT>(id), buf, capacity);
}

// Blocks until the user answers. MessageBoxA's IDOK, IDYES and IDNO are 1, 6 and 7, the same
// values as MessageAnswer, so the result needs no translation.
int present_message(MessageKind kind, const char* caption, const char* text) {
  UINT style = MB_ICONWARNING | MB_SETFOREGROUND;
  if (kind == MESSAGE_QUESTION) style |= MB_YESNO;
  if (kind == MESSAGE_USAGE) style = MB_OK;
  if (kind == MESSAGE_CAUTIOUS_QUESTION) style = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
  if (kind == MESSAGE_PLAIN_QUESTION) style = MB_YESNO | MB_SETFOREGROUND;
  return MessageBoxA(nullptr, text, caption, style);
}

namespace {

struct AsideMessage {
  int id;
  char argument[MAX_PATH * 2];
};

// Owns the message and deletes it once the box is closed, whether run as a thread or called
// directly.
DWORD WINAPI show_aside(LPVOID parameter) {
  AsideMessage* message = static_cast<AsideMessage*>(parameter);
  show_message(message->id, message->argument);
  delete message;
  return 0;
}

}  // namespace

void show_message_aside(int id, const char* argument) {
  AsideMessage* message = new AsideMessage();
  message->id = id;
  // The text is copied, cut to 519 characters, because the caller's buffer may be gone before the
  // new thread reads it.
  lstrcpynA(message->argument, argument, sizeof message->argument);
  HANDLE thread = CreateThread(nullptr, 0, show_aside, message, 0, nullptr);
  if (thread != nullptr) {
    // Closing the handle does not stop the thread; it only gives up the reference to it.
    CloseHandle(thread);
    return;
  }
  // No thread to spare: the box is better late than lost.
  show_aside(message);
}
