/*
 * Searches with memchr bounded by end, and answers -1 for null pointers and empty or reversed
 * ranges.
 */
#include "safe_strlen.h"

#include <cstring>

int safe_strlen(const char* start, const char* end) {
  if (start == nullptr || end == nullptr || end <= start) {
    return -1;
  }
  const void* nul = memchr(start, '\0', static_cast<size_t>(end - start));
  if (nul == nullptr) {
    return -1;
  }
  return static_cast<int>(static_cast<const char*>(nul) - start);
}
