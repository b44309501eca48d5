#include "BuildInfo.h"

#include "BuiltOrigins.h"
// TARSEL_DEVELOPMENT_KEY (made by the build).
#include "tarsel_build_kind.h"
#include "tarsel_version.h"

namespace build_info {

Facts built() {
  Facts facts;
  facts.version = TARSEL_PLUGIN_VERSION;
  facts.developmentOrigins = weborigin::isDevelopmentBuild();
  facts.developmentKey = TARSEL_DEVELOPMENT_KEY != 0;
  facts.origins = weborigin::builtOrigins().text();
  facts.originsError = weborigin::builtOriginsError();
  return facts;
}

bool isDevelopment(const Facts& facts) { return facts.developmentOrigins || facts.developmentKey; }

std::string kind(const Facts& facts) {
  if (!isDevelopment(facts)) return "product build";
  std::string why;
  if (facts.developmentOrigins) why = "development origins";
  if (facts.developmentKey) why += std::string(why.empty() ? "" : ", ") + "development signing key";
  return "development build (" + why + ")";
}

std::string summary(const char* program, const Facts& facts) {
  // An invalid list lets no page in; the line must not suggest otherwise.
  const std::string origins = facts.originsError.empty()
                                  ? facts.origins
                                  : "none (the list is not valid: " + facts.originsError + ")";
  return std::string(program) + " " + facts.version + ", " + kind(facts) +
         ", allowed origins: " + origins;
}

}  // namespace build_info
