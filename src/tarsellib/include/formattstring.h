// printf-style formatting into a std::string of any length (no fixed buffer).
//
//   std::string s;
//   formattstringA(s, "%s has %d entries", name.c_str(), n);
#pragma once

#include <cstdarg>
#include <string>

// Returns the length of the formatted text, which replaces out. On a formatting failure returns
// the negative result of vasprintf and leaves out unchanged.
int formattstringA(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int formattstringvA(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
