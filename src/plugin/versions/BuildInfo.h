// What this build is, for the first log line and plumo-host --version: the product's version,
// whether it is a product or a development build, and the origins it serves.
//
// A development build trusts the throwaway signing key made in the build tree, or serves the
// development origins (127.0.0.1, localhost, file://); a product build has neither.
//
//   build_info::summary("plumo-host")
//   // "plumo-host 1.0.177, development build (development origins, development signing key),
//   //  allowed origins: http://127.0.0.1:*, http://localhost:*, file://"
//
// Threads: any; nothing here changes.
#pragma once

#include <string>

namespace build_info {

struct Facts {
  std::string version;
  bool developmentOrigins = false;
  bool developmentKey = false;
  std::string origins;       // the allowed origins in normal form, joined by ", "
  std::string originsError;  // why the built list is not valid; empty when it is
};

// This build's facts.
Facts built();

[[nodiscard]] bool isDevelopment(const Facts& facts);

// "product build", or "development build (<why>)".
std::string kind(const Facts& facts);

// "<program> <version>, <kind>, allowed origins: <list>".
std::string summary(const char* program, const Facts& facts = built());

}  // namespace build_info
