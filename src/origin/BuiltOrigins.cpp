/*
 * Parses the compiled-in allow-list text inside a function-local static, so the list and its error
 * always come from the same single attempt.
 */
#include "BuiltOrigins.h"

// TARSEL_ALLOWED_ORIGINS_TEXT, TARSEL_ALLOWED_ORIGINS_DEVELOPMENT (made by CMake).
#include "tarsel_allowed_origins.h"

namespace {

struct Built {
  weborigin::AllowedOrigins list;
  std::string error;
};

const Built& built() {
  static const Built parsed = [] {
    Built b;
    if (!weborigin::AllowedOrigins::parse(TARSEL_ALLOWED_ORIGINS_TEXT, b.list, b.error)) {
      b.list = weborigin::AllowedOrigins();
      // Callers take an empty error as success, so a failed parse must leave some text.
      if (b.error.empty()) b.error = "the allowed origins do not parse";
    }
    return b;
  }();
  return parsed;
}

}  // namespace

namespace weborigin {

const AllowedOrigins& builtOrigins() { return built().list; }

const std::string& builtOriginsError() { return built().error; }

bool isDevelopmentBuild() { return TARSEL_ALLOWED_ORIGINS_DEVELOPMENT != 0; }

}  // namespace weborigin
