// The page's base address, as the core is told it and the package is fetched from it.
#include <gtest/gtest.h>

#include <string>

#include "PageBase.h"

namespace {

TEST(PageBaseTest, CutsAtTheLastSlashOfThePathOnly) {
  struct Case {
    const char* page;
    const char* base;
  };
  const Case cases[] = {
      {"http://mail.example.com/app/index.html", "http://mail.example.com/app"},
      {"http://127.0.0.1/", "http://127.0.0.1"},
      {"file:///srv/pages/demo.html", "file:///srv/pages"},
      // Hash-routed and query pages: a "/" after "#" or "?" is not the page's directory.
      {"http://mail.example.com/app/index.html#/inbox", "http://mail.example.com/app"},
      {"http://mail.example.com/app/index.html?next=/inbox", "http://mail.example.com/app"},
      {"http://mail.example.com/app/index.html?u=//evil.example", "http://mail.example.com/app"},
      {"http://mail.example.com/app/?x=/y#/z/w", "http://mail.example.com/app"},
      {"http://mail.example.com/app/index.html#a?b=/c", "http://mail.example.com/app"},
      {"http://mail.example.com/a/b/c.html?#", "http://mail.example.com/a/b"},
      // No path, or only a query or fragment after the host: the address without them.
      {"http://mail.example.com", "http://mail.example.com"},
      {"http://mail.example.com?next=/inbox", "http://mail.example.com"},
      {"http://mail.example.com#/inbox", "http://mail.example.com"},
      // Without "://" the last "/" counts wherever it is; without one the address stays.
      {"a/b/c.html", "a/b"},
      {"about:blank", "about:blank"},
      {"", ""},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].page);
    EXPECT_EQ(cases[i].base, pageBaseUrl(cases[i].page));
  }
}

}  // namespace
