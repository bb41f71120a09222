// Opening a connection's log file for the elevated program (Win32 only).
#pragma once

#include <cstdio>

// Opens the log file at path for writing as text: appended to when append
// is set, else emptied first; made when it is not there. A link or junction
// at path, or one in a folder on the way to it, is never followed: nothing
// is opened and *redirected is set. Null when the file cannot be opened
// (the caller tells the user, 1221 or, when redirected, 2050).
std::FILE* open_log_file(const char* path, bool append, bool* redirected);
