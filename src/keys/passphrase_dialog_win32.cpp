// Dialog 170: finds the key file of the connection when it opens, keeps its
// path and kind in two hidden labels, and on OK checks the new passphrase
// and has the key rewritten under it.
#include "keys/passphrase_dialog_win32.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/messages.h"
#include "app/options.h"
#include "app/window_helpers_win32.h"
#include "keys/key_file.h"
#include "keys/key_reference.h"
#include "keys/passphrase_change.h"
#include "resource.h"

static_assert(sizeof(WCHAR) == sizeof(uint16_t), "WCHAR is one UTF-16 unit");

namespace {

enum {
  CAPTION_CAPACITY = 100,  // the caption is cut at 99 characters
  KIND_TEXT_CAPACITY = 16,
};

const int PASSPHRASE_FIELDS[] = {IDC_OLD_PASSPHRASE, IDC_NEW_PASSPHRASE, IDC_CONFIRM_PASSPHRASE};

// While OK is being handled, its message boxes run their own message loop
// and the dialog still takes clicks: a second OK or a Cancel then waits.
const char BUSY_PROPERTY[] = "QuillmoorBusy";

// The three fields as UTF-16, each cut at the characters that count, wiped
// when they go.
struct Entries {
  uint16_t old_passphrase[KEY_PASSPHRASE_MAX_CHARS + 1];
  uint16_t new_passphrase[KEY_PASSPHRASE_MAX_CHARS + 1];
  uint16_t confirmation[KEY_PASSPHRASE_MAX_CHARS + 1];

  explicit Entries(HWND dialog) {
    read_field(dialog, IDC_OLD_PASSPHRASE, old_passphrase, KEY_PASSPHRASE_MAX_CHARS);
    read_field(dialog, IDC_NEW_PASSPHRASE, new_passphrase, KEY_PASSPHRASE_MAX_CHARS);
    read_field(dialog, IDC_CONFIRM_PASSPHRASE, confirmation, KEY_PASSPHRASE_MAX_CHARS);
  }
  ~Entries() {
    SecureZeroMemory(old_passphrase, sizeof old_passphrase);
    SecureZeroMemory(new_passphrase, sizeof new_passphrase);
    SecureZeroMemory(confirmation, sizeof confirmation);
  }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
};

// Empties the three fields and ends the dialog.
void close_dialog(HWND dialog, INT_PTR result) {
  for (int field : PASSPHRASE_FIELDS) SetDlgItemTextW(dialog, field, L"");
  EndDialog(dialog, result);
}

INT_PTR on_init(HWND dialog, LPARAM parameter) {
  set_dialog_icons(dialog, IDI_APP);
  const int index = *reinterpret_cast<const int*>(parameter);
  char path[PATH_CAPACITY];
  int kind = 0;
  if (!find_key_reference(index, path, sizeof path, &kind)) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  SetDlgItemTextA(dialog, IDC_KEY_PATH, path);
  char kind_text[KIND_TEXT_CAPACITY];
  std::snprintf(kind_text, sizeof kind_text, "%u", static_cast<unsigned>(kind));
  SetDlgItemTextA(dialog, IDC_KEY_KIND, kind_text);

  char format[MESSAGE_TEXT_CAPACITY];
  if (load_message_text(IDS_CHANGE_PASSPHRASE_CAPTION, format, sizeof format) <= 0) format[0] = '\0';
  char caption[CAPTION_CAPACITY];
  format_message(caption, sizeof caption, format, g_options.connections[index].config_name);
  SetWindowTextA(dialog, caption);
  SetForegroundWindow(dialog);
  return TRUE;  // the focus goes to the old passphrase
}

// OK: the checks, then the rewrite. Returns the dialog's result, or 0 when
// it stays open with the entries as they are.
INT_PTR handle_ok(HWND dialog) {
  Entries entries(dialog);
  if (!check_new_passphrase(entries.new_passphrase, entries.confirmation)) return 0;

  char kind_text[KIND_TEXT_CAPACITY] = "";
  GetDlgItemTextA(dialog, IDC_KEY_KIND, kind_text, sizeof kind_text);
  const int kind = std::atoi(kind_text);
  if (kind != KEY_KIND_PEM && kind != KEY_KIND_PKCS12) {
    show_message(IDS_ERR_KEY_FORMAT);
    return IDOK;
  }
  char path[PATH_CAPACITY] = "";
  GetDlgItemTextA(dialog, IDC_KEY_PATH, path, sizeof path);
  int result = kind == KEY_KIND_PEM
                   ? rewrite_pem_key(KEY_FILE_PLATFORM, path, entries.old_passphrase, entries.new_passphrase)
                   : rewrite_pkcs12_key(KEY_FILE_PLATFORM, path, entries.old_passphrase, entries.new_passphrase);
  return result == REWRITE_TRY_AGAIN ? 0 : IDOK;
}

void on_ok(HWND dialog) {
  SetPropA(dialog, BUSY_PROPERTY, reinterpret_cast<HANDLE>(1));
  INT_PTR result = handle_ok(dialog);
  RemovePropA(dialog, BUSY_PROPERTY);
  if (result != 0) close_dialog(dialog, result);
}

bool busy(HWND dialog) { return GetPropA(dialog, BUSY_PROPERTY) != nullptr; }

}  // namespace

INT_PTR CALLBACK change_passphrase_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      return on_init(dialog, lparam);
    case WM_COMMAND:
      if (LOWORD(wparam) != IDOK && LOWORD(wparam) != IDCANCEL) return FALSE;
      if (!busy(dialog)) {
        if (LOWORD(wparam) == IDOK)
          on_ok(dialog);
        else
          close_dialog(dialog, IDCANCEL);
      }
      return TRUE;
    case WM_CLOSE:
      if (!busy(dialog)) close_dialog(dialog, IDCANCEL);
      return TRUE;
    default:
      return FALSE;
  }
}
