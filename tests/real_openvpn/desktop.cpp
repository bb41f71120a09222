/*
 * Inspects and fills in another process's dialogs from outside. EnumWindows hands each top-level
 * window to collect, which keeps the matches in a Search that the caller owns on its stack.
 * Control texts travel by messages with a two-second limit each, so a hung program delays the test
 * but cannot block it for good. Nothing is cached, so a returned handle may go stale as soon as
 * its dialog closes.
 */
#include "desktop.h"

namespace real_openvpn {

namespace {

struct Search {
  DWORD pid;
  const std::wstring* caption;  // null: any caption
  bool visible_only;
  std::vector<HWND> found;
};

// Returns TRUE even for a rejected window, because FALSE would end the enumeration before later
// matches are seen.
BOOL CALLBACK collect(HWND hwnd, LPARAM lparam) {
  Search* s = reinterpret_cast<Search*>(lparam);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != s->pid) return TRUE;
  if (s->visible_only && !IsWindowVisible(hwnd)) return TRUE;
  char cls[64] = "";
  GetClassNameA(hwnd, cls, sizeof cls);
  if (std::string(cls) != "#32770") return TRUE;
  if (s->caption && window_caption(hwnd) != *s->caption) return TRUE;
  s->found.push_back(hwnd);
  return TRUE;
}

// A timeout and a genuine zero result both return 0; a caller that must tell them apart passes ok.
LRESULT send_bounded(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, bool* ok = nullptr) {
  DWORD_PTR result = 0;
  BOOL sent = SendMessageTimeoutW(hwnd, msg, wparam, lparam, SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000,
                                  &result);
  if (ok) *ok = sent != 0;
  return sent ? static_cast<LRESULT>(result) : 0;
}

BOOL CALLBACK describe_child(HWND child, LPARAM lparam) {
  std::string* text = reinterpret_cast<std::string*>(lparam);
  char cls[64] = "";
  GetClassNameA(child, cls, sizeof cls);
  RECT r{};
  GetWindowRect(child, &r);
  // Hidden labels that carry data have no size.
  if (std::string(cls) == "Static" && IsWindowVisible(child) && r.right > r.left) {
    // Goes back through the parent and control id because control_text looks its control up that
    // way.
    std::string t = control_text(GetParent(child), GetDlgCtrlID(child));
    if (!t.empty()) *text += " \"" + t + "\"";
  }
  return TRUE;
}

}  // namespace

std::vector<HWND> find_dialogs(DWORD pid, const std::wstring& caption, bool visible_only) {
  Search s{pid, &caption, visible_only, {}};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::wstring window_caption(HWND hwnd) {
  wchar_t buf[512] = L"";
  // Longer captions are cut to 511 characters, as the buffer also holds the terminator.
  int n = GetWindowTextW(hwnd, buf, 512);
  return std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string control_text(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  if (!control) return std::string();
  LRESULT len = send_bounded(control, WM_GETTEXTLENGTH, 0, 0);
  // One extra byte for the terminator that WM_GETTEXT writes: a 5-character text asks with 6, gets
  // 5 back and is resized to 5. If the length query timed out, the buffer is a single byte and the
  // result is empty.
  std::string text(static_cast<size_t>(len) + 1, '\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]),
                           SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000, &got))
    return std::string();
  text.resize(got < text.size() ? static_cast<size_t>(got) : 0);
  return text;
}

bool set_control_text(HWND dialog, int id, const std::wstring& text) {
  HWND control = GetDlgItem(dialog, id);
  if (!control) return false;
  bool sent = false;
  LRESULT r = send_bounded(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), &sent);
  // Delivery alone is not enough: the control must also report that it took the text. Callers can
  // simply retry on false.
  return sent && r != 0;
}

std::string describe_dialogs(DWORD pid) {
  Search s{pid, nullptr, true, {}};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&s));
  std::string text;
  for (HWND hwnd : s.found) {
    std::wstring caption = window_caption(hwnd);
    char narrow[512] = "";
    WideCharToMultiByte(CP_UTF8, 0, caption.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
    text += "\n    [" + std::string(narrow) + "]";
    EnumChildWindows(hwnd, describe_child, reinterpret_cast<LPARAM>(&text));
  }
  // A non-empty text starts with a line break, so " none" brings its own space to follow a label
  // such as "dialogs:".
  return text.empty() ? " none" : text;
}

}  // namespace real_openvpn
