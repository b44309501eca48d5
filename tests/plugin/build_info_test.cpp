// The build's description in the first log line and in plumo-host --version: a development
// build must say so, and why, whatever else it has.
#include <gtest/gtest.h>

#include <string>

#include "BuildInfo.h"

namespace {

struct Case {
  bool developmentOrigins;
  bool developmentKey;
  const char* originsError;
  const char* expected;
};

const Case kCases[] = {
    {false, false, "",
     "plumo-host 2.1.0, product build, allowed origins: https://mail.plumo.example"},
    {true, false, "",
     "plumo-host 2.1.0, development build (development origins), allowed origins: "
     "https://mail.plumo.example"},
    {false, true, "",
     "plumo-host 2.1.0, development build (development signing key), allowed origins: "
     "https://mail.plumo.example"},
    {true, true, "",
     "plumo-host 2.1.0, development build (development origins, development signing key), "
     "allowed origins: https://mail.plumo.example"},
    // A list that does not parse lets no page in; the line must not name it as allowed.
    {false, false, "bad entry \"ftp://x\"",
     "plumo-host 2.1.0, product build, allowed origins: none (the list is not valid: bad entry "
     "\"ftp://x\")"},
};

TEST(BuildInfo, SummaryNamesVersionKindAndOrigins) {
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    build_info::Facts facts;
    facts.version = "2.1.0";
    facts.developmentOrigins = c.developmentOrigins;
    facts.developmentKey = c.developmentKey;
    facts.origins = "https://mail.plumo.example";
    facts.originsError = c.originsError;
    EXPECT_EQ(build_info::summary("plumo-host", facts), c.expected);
    EXPECT_EQ(build_info::isDevelopment(facts), c.developmentOrigins || c.developmentKey);
  }
}

}  // namespace
