#include "connection/log_view_feed.h"

#include <utility>

#include "app/lock_win32.h"
#include "app/options.h"

namespace {

struct LogFeed {
  Lock lock;
  LogViewBatch batch;
  bool posted = false;
};

LogFeed g_feeds[MAX_CONFIGS];

}  // namespace

void feed_log_line(int index, HWND status_window, int& counter, const char* line) {
  LogFeed& feed = g_feeds[index];
  Locked lock(feed.lock);
  log_view_add(feed.batch, counter, line);
  if (!feed.posted && status_window != nullptr) {
    feed.posted = PostMessageA(status_window, WM_STATUS_LOG_BATCH, 0, 0) != 0;
  }
}

void reset_log_feed(int index) {
  LogFeed& feed = g_feeds[index];
  Locked lock(feed.lock);
  feed.batch = LogViewBatch();
  feed.posted = false;
}

void apply_log_feed(int index, HWND view) {
  LogViewBatch batch;
  {
    LogFeed& feed = g_feeds[index];
    Locked lock(feed.lock);
    std::swap(batch, feed.batch);
    feed.posted = false;
  }
  if (batch.lines == 0) return;

  // The view's text always ends with CR LF (or is empty), so its last line
  // is the empty one after the last line end.
  int view_lines = static_cast<int>(SendMessageA(view, EM_GETLINECOUNT, 0, 0)) - 1;
  if (view_lines < 0) view_lines = 0;
  LogViewEdit edit = plan_log_view_edit(view_lines, batch);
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
