// Feeding a connection's log view from its monitor thread without waiting
// for the window's thread: lines are gathered in a batch and the window is
// told, by a posted message, to take the batch and apply it in one edit.
#pragma once

#include <windows.h>

#include "connection/monitor_logic.h"

// Posted to a status window when its feed holds lines.
enum { WM_STATUS_LOG_BATCH = WM_APP + 10 };

// Monitor side: adds one line (counted by the attempt's line counter).
void feed_log_line(int index, HWND status_window, int& counter, const char* line);

// Window side. The log view keeps the lines it has been given but not yet
// shown, and lays them out only when its window is visible or when its
// text is read: a hidden window costs no layout however fast the output.
// Makes the edit control such a view (call once, on its window's thread).
void make_lazy_log_view(HWND log_view);
// Takes whatever the feed holds into the view's unshown lines.
void take_log_feed(int index, HWND log_view);
// Lays the unshown lines out in the view, in one edit, unless another
// view of the program is being laid out now: the lines then wait.
enum LogViewShow { LOG_VIEW_NOTHING, LOG_VIEW_SHOWN, LOG_VIEW_WAITING };
LogViewShow show_log_lines(HWND log_view);

// Forgets what the feed holds (a new window starts empty).
void reset_log_feed(int index);
