// Starting the log viewer and the configuration editor (Win32 only).
#pragma once

void view_log(int index);
void edit_config(int index);
