#include "connection/log_view_feed_win32.h"

#include <commctrl.h>

#include <utility>

#include "app/lock_win32.h"
#include "connection/connection_run_win32.h"

void feed_log_line(int index, HWND status_window, int& counter, const char* line) {
  LogFeed& feed = connection_run(index).log_feed;
  Locked lock(feed.lock);
  log_view_add(feed.batch, counter, line);
  if (!feed.posted && status_window != nullptr) {
    feed.posted = PostMessageA(status_window, WM_STATUS_LOG_BATCH, 0, 0) != 0;
  }
}

void reset_log_feed(int index) {
  LogFeed& feed = connection_run(index).log_feed;
  Locked lock(feed.lock);
  feed.batch = LogViewBatch();
  feed.posted = false;
}

namespace {

// What a lazy view holds beside its edit control's text: the lines not yet
// laid out, and whether the view is being changed or counted by us now (the
// edit control's messages then pass straight through).
struct LazyView {
  LogViewBatch unshown;
  bool busy = false;
};

const UINT_PTR LAZY_VIEW_ID = 1;

LRESULT CALLBACK lazy_view_proc(HWND view, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data);

LazyView* lazy_view_of(HWND view) {
  DWORD_PTR data = 0;
  if (!GetWindowSubclass(view, lazy_view_proc, LAZY_VIEW_ID, &data)) return nullptr;
  return reinterpret_cast<LazyView*>(data);
}

// The complete lines the view's edit control holds now: its text always
// ends with CR LF (or is empty), so its last line is the empty one after
// the last line end.
int view_line_count(HWND view) {
  int lines = static_cast<int>(SendMessageA(view, EM_GETLINECOUNT, 0, 0)) - 1;
  return lines < 0 ? 0 : lines;
}

void apply_batch(HWND view, const LogViewBatch& batch) {
  LogViewEdit edit = plan_log_view_edit(view_line_count(view), batch);
  const char* text = batch.text.c_str() + edit.skip_bytes;

  const bool visible = IsWindowVisible(view) != 0;
  if (visible) SendMessageA(view, WM_SETREDRAW, FALSE, 0);
  if (edit.replace_all) {
    SetWindowTextA(view, text);
  } else {
    if (edit.drop_lines > 0) {
      LRESULT start = SendMessageA(view, EM_LINEINDEX, static_cast<WPARAM>(edit.drop_lines), 0);
      SendMessageA(view, EM_SETSEL, 0, start);
      SendMessageA(view, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
    }
    int end = GetWindowTextLengthA(view);
    SendMessageA(view, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageA(view, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
  }
  if (visible) {
    SendMessageA(view, WM_SETREDRAW, TRUE, 0);
    // Keep the newest line in sight, as appending line by line would.
    int end = GetWindowTextLengthA(view);
    SendMessageA(view, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageA(view, EM_SCROLLCARET, 0, 0);
    InvalidateRect(view, nullptr, TRUE);
  }
}

// One log view is laid out at a time in the whole program. A layout takes
// and frees many small blocks of the process heap for every line it holds;
// many views laid out at once on their own threads mostly wait for each
// other on the heap (tests/wine/edit_layout_contention.cpp: the same work
// at several times the CPU), and fifty flooded windows kept the program busy
// long after their output had stopped. Taking turns does the same work at
// the cost of one thread, and a view that finds another's layout under way
// leaves its lines for its next turn.
Lock g_layout_turn;

LogViewShow show_unshown(HWND view, LazyView* lazy, bool wait_turn) {
  if (lazy == nullptr || lazy->busy || log_view_batch_empty(lazy->unshown)) return LOG_VIEW_NOTHING;
  if (wait_turn) {
    EnterCriticalSection(&g_layout_turn.section);
  } else if (!TryEnterCriticalSection(&g_layout_turn.section)) {
    return LOG_VIEW_WAITING;
  }
  LogViewBatch batch;
  std::swap(batch, lazy->unshown);
  lazy->busy = true;
  apply_batch(view, batch);
  lazy->busy = false;
  LeaveCriticalSection(&g_layout_turn.section);
  return LOG_VIEW_SHOWN;
}

// Whoever reads the view's text (a screen reader, a test, a copy) gets every
// line it has been given.
bool reads_text(UINT message) {
  switch (message) {
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
    case EM_GETLINE:
    case EM_GETLINECOUNT:
    case EM_LINEINDEX:
    case EM_LINELENGTH:
    case EM_GETHANDLE:
      return true;
    default:
      return false;
  }
}

LRESULT CALLBACK lazy_view_proc(HWND view, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  LazyView* lazy = reinterpret_cast<LazyView*>(data);
  if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(view, lazy_view_proc, LAZY_VIEW_ID);
    delete lazy;
  } else if (reads_text(message)) {
    show_unshown(view, lazy, true);
  }
  return DefSubclassProc(view, message, wparam, lparam);
}

}  // namespace

void make_lazy_log_view(HWND view) { SetWindowSubclass(view, lazy_view_proc, LAZY_VIEW_ID, reinterpret_cast<DWORD_PTR>(new LazyView())); }

void take_log_feed(int index, HWND view) {
  LogViewBatch batch;
  {
    LogFeed& feed = connection_run(index).log_feed;
    Locked lock(feed.lock);
    std::swap(batch, feed.batch);
    feed.posted = false;
  }
  if (log_view_batch_empty(batch)) return;
  LazyView* lazy = lazy_view_of(view);
  if (lazy == nullptr) {
    Locked turn(g_layout_turn);
    apply_batch(view, batch);
    return;
  }
  lazy->busy = true;
  merge_log_view_batch(lazy->unshown, batch, view_line_count(view));
  lazy->busy = false;
}

LogViewShow show_log_lines(HWND view) { return show_unshown(view, lazy_view_of(view), false); }
