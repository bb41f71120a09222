#include "app/text_util.h"

#include <cstring>

void copy_text(char* dest, unsigned capacity, const char* text) {
  if (capacity == 0) return;
  size_t n = std::strlen(text);
  if (n > capacity - 1) n = capacity - 1;
  std::memmove(dest, text, n);
  dest[n] = '\0';
}
