// Dialog 170: changing the passphrase of a connection's private key (Win32
// only).
#pragma once

#include <windows.h>

// The dialog procedure. The creation parameter points to the connection's
// index (an int). Ends with IDOK once a rewrite was tried (or the key's
// kind is unknown), with IDCANCEL on Cancel, Escape, the close box, or when
// the configuration names no usable key.
INT_PTR CALLBACK change_passphrase_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
