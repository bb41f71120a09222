// Text helpers for the program's fixed-size buffers. Portable.
#pragma once

// Copies text into a fixed buffer of the given capacity, cutting it to fit;
// the result is always terminated.
void copy_text(char* dest, unsigned capacity, const char* text);
