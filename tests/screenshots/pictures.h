// Pictures of what the program shows, for people: a Windows program under
// Wine cannot read what another process drew, so it asks the picture taker
// that runs beside it (scripts/shot_server.sh, watching QM_SHOTS_DIR) and
// waits for the file.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace e2e {

// Saves a rectangle of the screen as NAME.png in QM_SHOTS_DIR; false when
// there is no such folder or no picture came in time.
inline bool request_picture(const RECT& r, const std::string& name, DWORD timeout_ms = 20000) {
  const char* folder = std::getenv("QM_SHOTS_DIR");
  if (folder == nullptr || *folder == '\0') return false;
  const std::string picture = join(folder, name + ".png");
  DeleteFileA(picture.c_str());
  const std::string request = std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                              std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top) + "\n";
  if (!write_file(join(folder, name + ".request"), request)) return false;
  return wait_until([&] { return file_exists(picture); }, timeout_ms);
}

// A window, once its thread has handled what was sent before (its paint
// messages come first).
inline bool request_picture(HWND window, const std::string& name) {
  DWORD_PTR result;
  SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result);
  RECT r;
  return GetWindowRect(window, &r) && request_picture(r, name);
}

}  // namespace e2e
