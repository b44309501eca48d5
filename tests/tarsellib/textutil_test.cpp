/*
 * Table-driven checks of the string helpers from textutil.h. Each test loops over an array of rows
 * and uses EXPECT checks, so a failing row does not stop the later ones, and SCOPED_TRACE adds the
 * row's index to the failure message. Rows are independent of each other, but inserting one shifts
 * the indexes reported for those after it.
 */
#include "textutil.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

// The second argument is a set of characters, not a prefix or suffix: " \t\r\n" removes the "\r\n"
// tail whatever its order. Only the ends are touched, so "xaxbx" stripped of "x" keeps its middle
// one and gives "axb". An empty set leaves the text as it is.
TEST(TextUtilTest, Strip) {
  struct Case {
    const char* text;
    const char* chars;
    const char* left;
    const char* right;
    const char* both;
  } const cases[] = {
      {"", "/", "", "", ""},
      {"///", "/", "", "", ""},
      {"/a/b/", "/", "a/b/", "/a/b", "a/b"},
      {" \t1.2\r\n", " \t\r\n", "1.2\r\n", " \t1.2", "1.2"},
      {"abc", "", "abc", "abc", "abc"},
      {"xaxbx", "x", "axbx", "xaxb", "axb"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " \"" << c.text << "\"");
    EXPECT_EQ(textutil::lstrip(c.text, c.chars), c.left);
    EXPECT_EQ(textutil::rstrip(c.text, c.chars), c.right);
    EXPECT_EQ(textutil::strip(c.text, c.chars), c.both);
  }
}

// Separators at either end yield empty pieces, so "a/b/" gives three and "." gives two, yet empty
// text gives none at all. Whether neighbouring separators merge depends on the pattern: "/+" takes
// "//" as one, while "[.]" finds an empty piece inside "a..b".
TEST(TextUtilTest, Split) {
  struct Case {
    const char* text;
    const char* pattern;
    // A positive limit n gives at most n + 1 pieces, the last holding the unsplit rest: "1.2.3"
    // with 1 becomes "1" and "2.3". -1 means no limit, whereas 0 and -2 both leave the text whole.
    int maxSplits;
    Strings expected;
  } const cases[] = {
      {"a/b/", "/+", -1, {"a", "b", ""}},
      {"/a", "/+", -1, {"", "a"}},
      {"", "/+", -1, {}},
      {"1.2.3", "[.,]", 1, {"1", "2.3"}},
      {"1.2.3", "[.,]", -1, {"1", "2", "3"}},
      {"1,2.3", "[.,]", 5, {"1", "2", "3"}},
      {"1.2.3", "[.,]", 0, {"1.2.3"}},
      {"1.2.3", "[.,]", -2, {"1.2.3"}},
      {"a..b", "[.]", -1, {"a", "", "b"}},
      {"a//b", "/+", -1, {"a", "b"}},
      {"abc", "/", -1, {"abc"}},
      {".", "[.]", -1, {"", ""}},
      // Anchors see the text before the position: "^" matches only at the very start.
      {"xaxa", "^x", -1, {"", "axa"}},
      // A separator that matches the empty string would never advance: the text stays whole.
      {"a,b", ",*", -1, {"a,b"}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " \"" << c.text << "\" /" << c.pattern
                                    << "/ " << c.maxSplits);
    // The leftover entry proves that split replaces the vector's contents instead of appending,
    // even for empty text, where the result must be empty.
    Strings out = {"stale"};
    textutil::split(c.text, out, boost::regex(c.pattern), c.maxSplits);
    EXPECT_EQ(out, c.expected);
  }
}

// Separators go between elements, and empty elements count too: two empty strings joined with "/"
// give "/".
TEST(TextUtilTest, Join) {
  struct Case {
    Strings list;
    const char* separator;
    const char* expected;
  } const cases[] = {
      {{}, "/", ""},
      {{"a"}, "/", "a"},
      {{"a", "", "b"}, ", ", "a, , b"},
      {{"", ""}, "/", "/"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    std::string out = "stale";
    textutil::join(cases[i].list, cases[i].separator, out);
    EXPECT_EQ(out, cases[i].expected);
  }
}

TEST(TextUtilTest, IsDigits) {
  struct Case {
    // A std::string, because a const char* would end at the embedded NUL of the three-byte row.
    // That literal is written in two parts so that "\0" and "2" are not read as one octal escape.
    std::string text;
    bool expected;
  } const cases[] = {
      {"", true},     {"0123456789", true}, {"12a", false},
      {" 1", false},  {"\x80", false},       {std::string("1\0" "2", 3), false},
      {"-1", false},  {"\xd9\xa3", false},   // an Arabic-Indic digit is not ASCII
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(textutil::is_digits(cases[i].text), cases[i].expected);
  }
}

TEST(TextUtilTest, StartsAndEndsWith) {
  struct Case {
    const char* text;
    const char* affix;
    bool ignoreCase;
    // Both expectations share one affix, which may cover the whole text, as "aba" does. An affix
    // longer than the text matches neither end.
    bool starts;
    bool ends;
  } const cases[] = {
      {"Core-1.0", "", false, true, true},
      {"", "", false, true, true},
      {"", "a", false, false, false},
      {"ab", "abc", true, false, false},
      {"Core-1.0", "core-", false, false, false},
      {"Core-1.0", "core-", true, true, false},
      {"Core-1.0", "1.0", false, false, true},
      {"file.ZIP", ".zip", true, false, true},
      {"file.ZIP", ".zip", false, false, false},
      {"\xc9t\xc9", "\xe9", true, false, false},  // only A-Z fold
      {"aba", "aba", false, true, true},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " \"" << c.text << "\" \"" << c.affix
                                    << "\"");
    EXPECT_EQ(textutil::startsWith(c.text, c.affix, c.ignoreCase), c.starts);
    EXPECT_EQ(textutil::endsWith(c.text, c.affix, c.ignoreCase), c.ends);
  }
}

// The range is half-open, and the result is the count of bytes before the first NUL, or -1 if the
// range holds none. {0, 3} just includes the NUL and gives 2, {0, 2} stops short of it and gives
// -1, and {2, 5} starts on it and gives 0.
TEST(TextUtilTest, SafeStrlen) {
  const char buffer[] = {'a', 'b', '\0', 'c', 'd'};
  struct Case {
    size_t begin;
    size_t end;
    int expected;
  } const cases[] = {
      {0, 5, 2}, {0, 3, 2}, {0, 2, -1}, {2, 5, 0}, {3, 5, -1}, {0, 0, -1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(safe_strlen(buffer + cases[i].begin, buffer + cases[i].end), cases[i].expected);
  }
}

}  // namespace
