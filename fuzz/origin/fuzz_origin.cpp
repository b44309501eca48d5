// Page addresses and allow-lists: the input is a list, a newline, and an address. Nothing
// crashes; an origin's text parses back to the same origin; a pattern's normal form parses back
// to itself; only http, https and file origins are ever allowed, and a list allows the origin of
// each of its plain entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "WebOrigin.h"

namespace {

void checkOrigin(const std::string& url) {
  weborigin::Origin origin;
  const std::string description = weborigin::describe(url);
  if (!weborigin::parseUrl(url, origin)) {
    if (description.size() > 33 && description != "(no scheme)") abort();
    return;
  }
  if (description != origin.text()) abort();
  weborigin::Origin again;
  if (!weborigin::parseUrl(origin.text() + "/", again) || again != origin) abort();
  if (origin.scheme != "http" && origin.scheme != "https" && origin.scheme != "file") abort();
}

void checkList(const std::string& text, const std::string& url) {
  weborigin::AllowedOrigins list;
  std::string error;
  if (!weborigin::AllowedOrigins::parse(text, list, error)) {
    if (error.empty() || !list.patterns().empty()) abort();
    return;
  }
  for (const weborigin::OriginPattern& pattern : list.patterns()) {
    weborigin::OriginPattern again;
    if (!weborigin::OriginPattern::parse(pattern.text(), again) || again.text() != pattern.text())
      abort();
    if (pattern.anySubdomain() || pattern.anyPort()) continue;
    weborigin::Origin own;
    const std::string address = pattern.scheme() == "file" ? "file:///x" : pattern.text() + "/";
    if (!list.allowsUrl(address, own)) abort();
  }
  weborigin::Origin origin;
  if (list.allowsUrl(url, origin) && origin.scheme != "http" && origin.scheme != "https" &&
      origin.scheme != "file") {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string list = newline == std::string::npos ? input : input.substr(0, newline);
  const std::string url = newline == std::string::npos ? input : input.substr(newline + 1);
  checkOrigin(url);
  checkList(list, url);
  return 0;
}
