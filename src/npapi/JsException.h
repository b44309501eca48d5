// The exceptions of the page boundary: two unrelated families, each with its internal error.
// Scripted methods throw JsException with a fixed English text, which the dispatch turns into a
// script exception; JsValue operations throw JsValueException, which the dispatch reports with
// its text too. A handler of one does not catch the other.
//
// Threads: thrown and caught on the browser's main thread, like the values they are about.
#pragma once

#include <string>

// Raised by scripted methods with a fixed English text; the dispatch turns it into a script
// exception with that text.
class JsException {
 public:
  explicit JsException(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual ~JsException() = default;
  const std::string& getMessage() const { return message_; }

 protected:
  JsException() = default;
  std::string message_;
};

// "Internal error in <file>, line <line>."
class JsInternalErrorException : public JsException {
 public:
  JsInternalErrorException(const char* file, int line);
};

// Raised by JsValue operations. Unrelated to JsException: a handler of one does not catch the
// other. The dispatch reports it to the page with its text too.
class JsValueException {
 public:
  explicit JsValueException(const std::string& message) : message_(message) {}
  virtual ~JsValueException() = default;
  const std::string& getMessage() const { return message_; }

 private:
  std::string message_;
};

// "Internal error in <file>, line <line>."
class JsValueInternalErrorException : public JsValueException {
 public:
  JsValueInternalErrorException(const char* file, int line);
};
