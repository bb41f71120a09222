// What a person sees of quillmoor.exe's connections, read from another
// process: its dialogs by caption (also captions outside the ANSI code
// page, such as the em dash of the authentication dialog), the texts of
// their controls, and typing into an edit control.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace real_openvpn {

// Top-level dialogs (class "#32770") of the process with exactly this
// caption; hidden ones too unless visible_only.
std::vector<HWND> find_dialogs(DWORD pid, const std::wstring& caption, bool visible_only);
std::wstring window_caption(HWND hwnd);
// The text of a dialog's control through WM_GETTEXT (bounded: a hung
// program gives an empty text).
std::string control_text(HWND dialog, int id);
// WM_SETTEXT on a dialog's control, as typing leaves it.
bool set_control_text(HWND dialog, int id, const std::wstring& text);
// The visible dialogs and message boxes of the process with their static
// texts, for failure messages.
std::string describe_dialogs(DWORD pid);

}  // namespace real_openvpn
