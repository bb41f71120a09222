/*
 * Implements load_message_text and present_message so that the code under test runs without a
 * message box. Loading a text notes its id, and presenting one stores that id with the kind and
 * the text, so a record names the right message only if its text was the last one loaded. The
 * list, the noted id and the answer to questions last for the whole process.
 */
#include "message_recorder.h"

#include <cstring>
#include <map>

#include "resource.h"

namespace {

int g_last_id = 0;
int g_answer = ANSWER_YES;

// The texts' real wording is checked against the real boxes end to end; here
// a message id formats its arguments only, joined by '|'.
const char* format_for(int id) {
  static const std::map<int, const char*> formats = {
      {IDS_ERR_TOO_MANY_CONFIGS, "%d"},
      {IDS_ERR_NO_LEADING_DASHES, "%s"},
      {IDS_ERR_BAD_OPTION, "%s"},
      {IDS_ERR_LOG_FILE_NAME, "%s"},
      {IDS_ERR_DUPLICATE_CONFIG, "%s"},
      {IDS_ERR_FOLDER_PATH_TOO_LONG, "%s"},
      {IDS_ERR_AUTOSTART_NOT_FOUND, "%s"},
      {IDS_ERR_STORE_DEFAULT, "%s"},
      {IDS_ERR_WRITE_REGISTRY_VALUE, "%s|%s"},
      {IDS_ERR_CREATE_PROCESS, "%s|%s|%s"},
      {IDS_ERR_SETTING_OUTSIDE, "%s|%s"},
      {IDS_ERR_SETTING_LOOSE, "%s|%s"},
      {IDS_ERR_SETTING_UNCHECKABLE, "%s|%s"},
      {IDS_ERR_CONFIG_NAME_LOST, "%s"},
      {IDS_ERR_OPEN_SCMANAGER, "%d"},
      {IDS_ERR_OPEN_CONFIG, "%s"},
      {IDS_ERR_PASSPHRASE_TOO_SHORT, "%d"},
      {IDS_ERR_OPEN_KEY, "%s"},
      {IDS_ERR_OPEN_KEY_FOR_WRITING, "%s"},
      {IDS_ERR_WRITE_KEY, "%s"},
      {IDS_ERR_READ_PKCS12, "%s"},
      {IDS_ERR_IE_PROXY, "%s"},
      {IDS_ERR_CREATE_PROXY_KEY, "%s"},
      // Texts that are built into other texts take their real wording.
      {IDS_TIP_PRODUCT, "Quillmoor"},
      {IDS_TIP_CONNECTED_TO, "\nConnected to: "},
      {IDS_TIP_CONNECTING_TO, "\nConnecting to: "},
      {IDS_TIP_CONNECTED_SINCE, "\nConnected since: "},
      {IDS_TIP_ASSIGNED_IP, "\nAssigned IP: %s"},
      {IDS_BALLOON_CONNECTED_TITLE, "%s is now connected."},
      {IDS_BALLOON_ASSIGNED_IP, "Assigned IP: %s"},
      {IDS_SERVICE_STARTED, "OpenVPN Service started."},
  };
  auto it = formats.find(id);
  // An id without an entry gives an empty text, so a message that takes no arguments is still
  // recorded by its id.
  return it == formats.end() ? "" : it->second;
}

}  // namespace

std::vector<RecordedMessage>& recorded_messages() {
  static std::vector<RecordedMessage> messages;
  return messages;
}

void clear_recorded_messages() { recorded_messages().clear(); }

void set_question_answer(int answer) { g_answer = answer; }

int load_message_text(int id, char* buf, int capacity) {
  // The usage caption is left out, so loading it does not replace the id noted for a message.
  if (id != IDS_USAGE_CAPTION) g_last_id = id;
  // The capacity must be at least 1. With 8, at most 7 characters are copied and buf[7] ends the
  // text.
  std::strncpy(buf, format_for(id), static_cast<size_t>(capacity) - 1);
  buf[capacity - 1] = '\0';
  return static_cast<int>(std::strlen(buf));
}

int present_message(MessageKind kind, const char*, const char* text) {
  recorded_messages().push_back({g_last_id, kind, text});
  return kind == MESSAGE_QUESTION || kind == MESSAGE_PLAIN_QUESTION ? g_answer : ANSWER_OK;
}
