/*
 * Lets vasprintf size and allocate the text, then copies it out.
 */
#include "formattstring.h"

#include <cstdio>
#include <cstdlib>

int formattstringA(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = formattstringvA(out, format, args);
  va_end(args);
  return n;
}

int formattstringvA(std::string& out, const char* format, va_list args) {
  char* buffer = nullptr;
  const int n = vasprintf(&buffer, format, args);
  // After a failure buffer is undefined, so it isn't freed.
  if (n < 0) {
    return n;
  }
  // Passing n keeps any NUL that %c wrote.
  out.assign(buffer, static_cast<size_t>(n));
  free(buffer);
  return n;
}
