// Stopping, suspending, resuming and starting connections by table index.
#pragma once

// Every --connect name must be the file name of a discovered configuration
// (ignoring case). 1 when all are, else 0 after message 1238 for the first
// that is not.
int check_autostart_names();

// The number of table entries in use whose state is state.
int count_connections(int state);
