// Shows a fault of Wine's Uniscribe, not of Quillmoor: when two threads make
// the first script cache of a font at the same moment, the loser frees its
// own cache but unlinks the winner's, so the freed one stays in the process's
// list of caches and the next walk of the list reads freed memory ("Unhandled
// page fault on read access to 0000000C" in memcmp, or a fault inside the
// heap). The edit controls of the status windows, each on its own thread, do
// exactly this when several log views lay out their first lines at once.
//
//   qm_uniscribe_race.exe [--hold] [threads] [rounds]
//
// Every thread makes and frees a cache of the same font, again and again.
// With --hold the main thread keeps one cache of that font for the whole
// run, so no thread ever makes the first one and the race cannot happen.
// On Windows both forms run to the end.
#include <windows.h>
#include <usp10.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

HANDLE g_go;
int g_rounds = 20000;

HFONT make_font() {
  LOGFONTA lf = {};
  lf.lfHeight = -11;
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  std::strcpy(lf.lfFaceName, "MS Shell Dlg");
  return CreateFontIndirectA(&lf);
}

DWORD WINAPI churn(LPVOID) {
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, make_font());
  WaitForSingleObject(g_go, INFINITE);
  for (int n = 0; n < g_rounds; ++n) {
    SCRIPT_CACHE cache = nullptr;
    long height = 0;
    ScriptCacheGetHeight(dc, &cache, &height);
    ScriptFreeCache(&cache);
  }
  DeleteDC(dc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
  if (hold) first = 2;
  const int threads = argc > first ? std::atoi(argv[first]) : 8;
  if (argc > first + 1) g_rounds = std::atoi(argv[first + 1]);

  SCRIPT_CACHE held = nullptr;
  if (hold) {
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, make_font());
    long height = 0;
    ScriptCacheGetHeight(dc, &held, &height);
  }

  g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> running;
  for (int i = 0; i < threads; ++i) running.push_back(CreateThread(nullptr, 0, churn, nullptr, 0, nullptr));
  SetEvent(g_go);
  WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), TRUE, INFINITE);
  std::printf("%d threads x %d rounds%s: no fault\n", threads, g_rounds, hold ? " (one cache held)" : "");
  if (held != nullptr) ScriptFreeCache(&held);
  return 0;
}
