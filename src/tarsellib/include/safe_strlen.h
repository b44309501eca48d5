#pragma once

// The number of bytes before the first NUL in [start, end), or -1 when the range holds none.
int safe_strlen(const char* start, const char* end);
