// Page origins and the allow-list: what a page's address is taken for, which entries a list
// accepts, and which pages a list lets in, attacks included.
#include <gtest/gtest.h>

#include <string>

#include "BuiltOrigins.h"
#include "WebOrigin.h"

namespace {

using weborigin::AllowedOrigins;
using weborigin::Origin;
using weborigin::OriginPattern;

// An origin's text contains "://", so this can't be mistaken for one. It lets a refusal share a
// column with the expected origins.
const char kRefused[] = "(none)";

// Returns the origin's text or kRefused. The scheme is set to a marker first, so every refused
// address in the table also checks that parseUrl writes to its output only on success.
std::string originOf(const std::string& url) {
  Origin origin;
  origin.scheme = "untouched";
  if (!weborigin::parseUrl(url, origin)) {
    EXPECT_EQ(origin.scheme, "untouched") << "a refused address leaves the origin alone";
    return kRefused;
  }
  return origin.text();
}

TEST(PageOrigin, NormalFormOrNone) {
  struct Case {
    // A std::string and not a char pointer, because the last row has a NUL inside. Its length of
    // 31 is 17 bytes up to the slash, the NUL, and 13 for ".evil.example".
    std::string url;
    std::string origin;
  };
  const Case cases[] = {
      // case and default ports
      {"HTTPS://Mail.Plumo.Example:443/inbox?x#y", "https://mail.plumo.example"},
      {"http://mail.plumo.example:80/", "http://mail.plumo.example"},
      {"https://mail.plumo.example:80/", "https://mail.plumo.example:80"},
      {"http://mail.plumo.example:443/", "http://mail.plumo.example:443"},
      {"http://127.0.0.1:080/", "http://127.0.0.1"},
      {"http://127.0.0.1:08080/a/b.html", "http://127.0.0.1:8080"},
      {"http://mail.plumo.example:/", "http://mail.plumo.example"},
      {"http://127.0.0.1:65536/", kRefused},
      {"http://mail.plumo.example:8080:90/", kRefused},
      // userinfo is not the host
      {"http://mail.plumo.example@evil.example/", "http://evil.example"},
      {"http://mail.plumo.example:@evil.example/", "http://evil.example"},
      {"https://user:pw@mail.plumo.example/", "https://mail.plumo.example"},
      {"http://a@b@mail.plumo.example/", kRefused},
      // what follows the host is not the host
      {"http://evil.example#@mail.plumo.example/", "http://evil.example"},
      {"http://evil.example?@mail.plumo.example/", "http://evil.example"},
      {"http://evil.example/mail.plumo.example", "http://evil.example"},
      // a backslash is '/' to a browser and userinfo to curl: refused either way
      {"http://evil.example\\@mail.plumo.example/", kRefused},
      // percent-encoding and IDNA, by the parser
      {"http://mail%2Eplumo.example/", "http://mail.plumo.example"},
      {"http://%6Dail.plumo.example/", "http://mail.plumo.example"},
      {"http://m%C3%A4il.plumo.example/", "http://xn--mil-qla.plumo.example"},
      {"http://m\xC3\xA4il.plumo.example/", "http://xn--mil-qla.plumo.example"},
      {"http://M\xC3\x84IL.plumo.example/", "http://xn--mil-qla.plumo.example"},
      {"http://XN--MIL-QLA.plumo.example/", "http://xn--mil-qla.plumo.example"},
      {"http://\xEF\xBD\x8D\xEF\xBD\x81il.plumo.example/", "http://mail.plumo.example"},  // full width
      {"http://xn--zz.example/", kRefused},  // not punycode
      {"http://%00x.example/", kRefused},
      // trailing dots and empty labels
      {"http://mail.plumo.example./", kRefused},
      {"http://mail.plumo.example../", kRefused},
      {"http://mail..plumo.example/", kRefused},
      {"http://.mail.plumo.example/", kRefused},
      // addresses
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080"},
      {"http://2130706433/", "http://127.0.0.1"},
      // an address hidden by percent-encoding is read after decoding, as a browser reads it
      {"http://%327/", "http://0.0.0.27"},
      {"http://%30x7f.1/", "http://127.0.0.1"},
      {"http://127.0.0.%31/", "http://127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1"},
      {"http://\xEF\xBC\x92\xEF\xBC\x97/", "http://0.0.0.27"},  // full-width digits
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"HTTP://[::FFFF:127.0.0.1]/", "http://[::ffff:127.0.0.1]"},
      // file: one origin, only for local files
      {"file:///home/u/page.html", "file://"},
      {"FILE://localhost/home/u/page.html", "file://"},
      {"file://evil.example/share/page.html", kRefused},
      // no origin of ours
      {"data:text/html,<embed type='application/x-tarsel'>", kRefused},
      {"about:blank", kRefused},
      {"about:srcdoc", kRefused},
      {"javascript:'<embed>'", kRefused},
      {"blob:http://127.0.0.1/0a1b2c", kRefused},
      {"ws://127.0.0.1/", kRefused},
      {"ftp://127.0.0.1/", kRefused},
      {"http:evil.example/", kRefused},
      {"mail.plumo.example", kRefused},
      {"//mail.plumo.example/", kRefused},
      {"http://", kRefused},
      {"http://:80/", kRefused},
      {"", kRefused},
      {" http://127.0.0.1/", kRefused},
      {"http://127.0.0.1/ x", kRefused},
      {"http://a b.example/", kRefused},
      {std::string("http://127.0.0.1/\0.evil.example", 31), kRefused},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // Gives the index as well, since some addresses are empty or hold bytes that don't print well.
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].url);
    EXPECT_EQ(originOf(cases[i].url), cases[i].origin);
  }
}

// An address with an origin is described by that origin, and one without by its lower-cased scheme
// and a colon. The rest is left out, so neither the query "token=1" nor the content of a data:
// address shows up in the description.
TEST(PageOrigin, DescriptionNamesTheOriginOrTheSchemeOnly) {
  struct Case {
    const char* url;
    const char* description;
  };
  const Case cases[] = {
      {"https://Evil.Example:443/secret?token=1", "https://evil.example"},
      {"data:text/html;base64,PGVtYmVkPg==", "data:"},
      {"JavaScript:alert(1)", "javascript:"},
      {"about:blank", "about:"},
      {"http://mail.plumo.example./", "http:"},
      {"no scheme at all", "(no scheme)"},
      {"", "(no scheme)"},
      {":x", "(no scheme)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(weborigin::describe(c.url), c.description);
  }
}

// Entries are brought to the same normal form as page origins, which is what makes the two
// comparable. A star is accepted in two places only: as the whole first label, with at least two
// labels after it, and as the whole port.
TEST(OriginPatternEntry, AcceptedEntriesInNormalForm) {
  struct Case {
    const char* entry;
    const char* text;  // null: refused
  };
  const Case cases[] = {
      {"https://mail.plumo.example", "https://mail.plumo.example"},
      {"HTTPS://Mail.Plumo.Example:443", "https://mail.plumo.example"},
      {"https://*.plumo.example", "https://*.plumo.example"},
      {"http://127.0.0.1:*", "http://127.0.0.1:*"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"https://*.plumo.example:*", "https://*.plumo.example:*"},
      {"https://m\xC3\xA4il.plumo.example", "https://xn--mil-qla.plumo.example"},
      {"http://[::1]:*", "http://[::1]:*"},
      {"file://", "file://"},
      // refused
      {"", nullptr},
      {"https://", nullptr},
      {"https://*", nullptr},
      {"https://*.", nullptr},
      {"https://*.example", nullptr},        // a whole top-level name
      {"https://*.0.0.1", nullptr},          // an address
      {"https://*.[::1]", nullptr},
      {"https://a.*.example", nullptr},
      {"https://*mail.plumo.example", nullptr},
      {"https://**.plumo.example", nullptr},
      {"https://mail.plumo.example/", nullptr},
      {"https://mail.plumo.example/inbox", nullptr},
      {"https://mail.plumo.example?x", nullptr},
      {"https://u@mail.plumo.example", nullptr},
      {"https://mail.plumo.example:99999", nullptr},
      {"https://mail.plumo.example:**", nullptr},
      {"https://mail.plumo.example.", nullptr},
      {"https://mail plumo.example", nullptr},
      {"ftp://mail.plumo.example", nullptr},
      {"mail.plumo.example", nullptr},
      {"file:///home", nullptr},
      {"file://localhost", nullptr},
      {"data:", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A new pattern for each row, so that nothing from an earlier entry can show up in the text.
    OriginPattern pattern;
    const bool ok = OriginPattern::parse(c.entry, pattern);
    EXPECT_EQ(ok, c.text != nullptr);
    // The null check is needed because the expectation above doesn't stop the test: if an entry
    // that should be refused were accepted, there would be no text to compare with.
    if (ok && c.text != nullptr) {
      EXPECT_EQ(pattern.text(), c.text);
    }
  }
}

TEST(AllowList, ParsesEntriesOrNamesTheBadOne) {
  AllowedOrigins list;
  std::string error;
  // The spaces around the first entry are dropped. Entries are separated by ";" on input, while
  // text() joins them with a comma and a space.
  ASSERT_TRUE(AllowedOrigins::parse(" https://mail.plumo.example ;https://*.plumo.example", list,
                                    error))
      << error;
  EXPECT_EQ(list.text(), "https://mail.plumo.example, https://*.plumo.example");
  // Stops the test if the count is wrong, as the lines below read the second pattern.
  ASSERT_EQ(list.patterns().size(), 2u);
  EXPECT_TRUE(list.patterns()[1].anySubdomain());
  // The "*." is not part of the host: it is kept as the anySubdomain flag, and host() gives what
  // follows it.
  EXPECT_EQ(list.patterns()[1].host(), "plumo.example");

  // One bad entry refuses the whole list, and an empty entry is a bad one. That includes the empty
  // text, a ";" at the end and two in a row.
  for (const char* bad : {"", ";", "https://mail.plumo.example;", "https://a.example;;https://b.example",
                          "https://a.example;https://b.example/path"}) {
    SCOPED_TRACE(bad);
    // Starts as a copy of the good list, so a parser that stored the first entries before it met
    // the bad one would be noticed in the text below.
    AllowedOrigins kept = list;
    // Cleared so that the message from the previous row can't satisfy the search.
    error.clear();
    EXPECT_FALSE(AllowedOrigins::parse(bad, kept, error));
    EXPECT_NE(error.find("not an origin pattern"), std::string::npos) << error;
    EXPECT_EQ(kept.text(), list.text()) << "a refused list leaves the old one";
  }
  EXPECT_FALSE(AllowedOrigins().allows(Origin{"https", "mail.plumo.example", ""}))
      << "an empty list allows nothing";
}

// A page gets in when one of the five entries matches it in scheme, host and port together. Parts
// of different entries don't combine: port 8443 is listed for the subdomains of beta.example,
// which doesn't open it for mail.plumo.example.
TEST(AllowList, MatchesSchemeHostAndPortExactlyAndOneLabelForTheWildcard) {
  AllowedOrigins list;
  std::string error;
  ASSERT_TRUE(AllowedOrigins::parse(
      "https://mail.plumo.example;https://*.plumo.example;http://127.0.0.1:*;"
      "http://localhost:8080;https://*.beta.example:8443",
      list, error))
      << error;
  struct Case {
    const char* url;
    bool allowed;
  };
  // For "*.plumo.example", x.plumo.example has one label in front and gets in, a.b.plumo.example
  // has two, and plumo.example has none. evilplumo.example ends in the same letters but lacks the
  // dot, so comparing endings without it would be wrong. m%C3%A4il is matched after conversion to
  // xn--mil-qla, which is a single label.
  const Case cases[] = {
      {"https://mail.plumo.example/", true},
      {"HTTPS://MAIL.PLUMO.EXAMPLE:443/x", true},
      {"https://mail.plumo.example:8443/", false},
      {"http://mail.plumo.example/", false},  // the scheme counts
      {"https://mail.plumo.example./", false},
      // "*." stands for exactly one label
      {"https://x.plumo.example/", true},
      {"https://X-1.Plumo.Example/", true},
      {"https://a.b.plumo.example/", false},
      {"https://plumo.example/", false},
      {"https://evilplumo.example/", false},
      {"https://plumo.example.evil.example/", false},
      {"https://mail.plumo.example.evil.example/", false},
      {"https://x.plumo.example:444/", false},
      {"https://m%C3%A4il.plumo.example/", true},
      // userinfo, query and fragment don't make a host
      {"https://mail.plumo.example@evil.example/", false},
      {"https://evil.example/?https://mail.plumo.example", false},
      {"https://evil.example/#https://mail.plumo.example", false},
      {"https://evil.example\\@mail.plumo.example/", false},
      // ports: "*" is any, the default included; a number is that one only
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.0.0.1:65535/", true},
      {"https://127.0.0.1/", false},
      {"http://127.0.0.2/", false},
      {"http://localhost:8080/", true},
      {"http://localhost/", false},
      {"http://localhost:8081/", false},
      {"http://LOCALHOST:08080/", true},
      {"https://x.beta.example:8443/", true},
      {"https://x.beta.example/", false},
      // no origin of ours
      {"file:///home/u/page.html", false},
      {"data:text/html,x", false},
      {"about:blank", false},
      {"javascript:1", false},
      {"blob:https://mail.plumo.example/0a1b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new origin for each row, so none carries over from the row before. This test looks only at
    // the answer, and the file test below also checks what is stored in it.
    Origin origin;
    EXPECT_EQ(list.allowsUrl(c.url, origin), c.allowed);
  }
}

TEST(AllowList, FileEntryAllowsLocalFilesOnly) {
  AllowedOrigins list;
  std::string error;
  ASSERT_TRUE(AllowedOrigins::parse("file://", list, error)) << error;
  Origin origin;
  EXPECT_TRUE(list.allowsUrl("file:///srv/pages/demo.html", origin));
  // On success the caller also gets the page's origin in normal form, without the path.
  EXPECT_EQ(origin.text(), "file://");
  EXPECT_FALSE(list.allowsUrl("file://evil.example/share/page.html", origin));
  EXPECT_FALSE(list.allowsUrl("http://127.0.0.1/", origin));
}

// This build's list: the tests run against a development build (no TARSEL_ALLOWED_ORIGINS).
TEST(BuiltList, ParsesAndIsTheDevelopmentListWithoutTheSetting) {
  // This check and the next come before the skip on purpose: they hold for a product build's list
  // as well, which must parse and have at least one entry.
  EXPECT_EQ(weborigin::builtOriginsError(), "");
  ASSERT_FALSE(weborigin::builtOrigins().patterns().empty());
  // From here on the exact development list is expected, so a build with its own list stops at
  // this point.
  if (!weborigin::isDevelopmentBuild()) GTEST_SKIP() << "a product build: its own list";
  EXPECT_EQ(weborigin::builtOrigins().text(), "http://127.0.0.1:*, http://localhost:*, file://");
  Origin origin;
  // The test's port 43210 is not listed anywhere. It is let in by the "*" port of the localhost
  // entry.
  EXPECT_TRUE(weborigin::builtOrigins().allowsUrl("http://localhost:43210/demo.html", origin));
  EXPECT_FALSE(weborigin::builtOrigins().allowsUrl("https://mail.plumo.example/", origin));
}

}  // namespace
