// Shows a cost of Wine itself, not of Quillmoor: a multi-line edit control
// lays out every line of a new text through Uniscribe, and Uniscribe takes
// and frees many small blocks of the process heap per line. Wine's process
// heap is one lock, so edit controls laid out at the same moment on many
// threads spend their time waiting for each other on it: the CPU spent
// grows with the number of threads for the same work, and each layout
// takes many times longer than it does alone. The status windows' log
// views, each on its own thread, did this when many connections printed
// fast with their windows shown.
//
//   qm_edit_contention.exe [--serial] [threads] [rounds]
//
// Every thread owns an edit control styled as the log view and gives it
// a text of 500 lines of 110 characters, rounds times. With --serial the
// layouts take turns under one lock; the work is the same. Prints the wall
// time, the CPU time of the threads and the layouts per second. The main
// thread holds a script cache of the font for the whole run, as Quillmoor
// does, so that the race of the first cache (qm_uniscribe_race) stays out.
#include <windows.h>
#include <usp10.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

HANDLE g_go;
CRITICAL_SECTION g_turns;
bool g_serial = false;
int g_rounds = 10;
volatile LONG g_cpu_ms = 0;

std::string make_text(int round) {
  std::string text;
  char line[128];
  for (int i = 0; i < 500; ++i) {
    std::snprintf(line, sizeof line, "%05d %04d ", round, i);
    std::string row(line);
    row.resize(110, static_cast<char>('a' + (i + round) % 26));
    text += row;
    text += "\r\n";
  }
  return text;
}

double ms_of(const FILETIME& t) { return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 10000.0; }

DWORD WINAPI lay_out(LPVOID) {
  HWND frame = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
  HWND edit = CreateWindowExA(0, "EDIT", "",
                              WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL |
                                  WS_VSCROLL | WS_HSCROLL | WS_BORDER,
                              0, 0, 400, 300, frame, nullptr, nullptr, nullptr);
  SendMessageA(edit, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  SendMessageA(edit, EM_SETLIMITTEXT, 0, 0);
  std::vector<std::string> texts;
  for (int round = 0; round < g_rounds; ++round) texts.push_back(make_text(round));
  WaitForSingleObject(g_go, INFINITE);
  for (const std::string& text : texts) {
    if (g_serial) EnterCriticalSection(&g_turns);
    SetWindowTextA(edit, text.c_str());
    if (g_serial) LeaveCriticalSection(&g_turns);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  }
  FILETIME created, exited, kernel, user;
  if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
    InterlockedExchangeAdd(&g_cpu_ms, static_cast<LONG>(ms_of(kernel) + ms_of(user)));
  DestroyWindow(frame);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--serial") == 0) g_serial = true, ++arg;
  const int threads = arg < argc ? std::atoi(argv[arg++]) : 40;
  if (arg < argc) g_rounds = std::atoi(argv[arg]);
  InitializeCriticalSection(&g_turns);
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SCRIPT_CACHE cache = nullptr;
  long height = 0;
  ScriptCacheGetHeight(dc, &cache, &height);
  g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> workers;
  for (int i = 0; i < threads; ++i) workers.push_back(CreateThread(nullptr, 0, lay_out, nullptr, 0, nullptr));
  Sleep(2000);
  const ULONGLONG start = GetTickCount64();
  SetEvent(g_go);
  for (HANDLE worker : workers) {
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
  }
  const double wall = static_cast<double>(GetTickCount64() - start);
  const int layouts = threads * g_rounds;
  std::printf("%s: %d threads x %d layouts of 500 lines: %.0f ms wall, %ld ms CPU, %.1f layouts/s, %.1f ms CPU each\n",
              g_serial ? "in turns" : "at once", threads, g_rounds, wall, static_cast<long>(g_cpu_ms),
              layouts * 1000.0 / (wall > 0 ? wall : 1), static_cast<double>(g_cpu_ms) / layouts);
  ScriptFreeCache(&cache);
  DeleteDC(dc);
  return 0;
}
