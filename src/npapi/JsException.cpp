#include "JsException.h"

#include <cstdarg>

#include "formattstring.h"

JsException::JsException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formattstringvA(message_, format, args);
  va_end(args);
}

namespace {
std::string internalErrorText(const char* file, int line) {
  std::string text;
  formattstringA(text, "Internal error in %s, line %d.", file, line);
  return text;
}
}  // namespace

JsInternalErrorException::JsInternalErrorException(const char* file, int line) {
  message_ = internalErrorText(file, line);
}

JsValueInternalErrorException::JsValueInternalErrorException(const char* file, int line)
    : JsValueException(internalErrorText(file, line)) {}
