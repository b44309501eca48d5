// Web origins: the origin of a page's address, and the allow-list of origins that may use the
// plug-in (or, later, the native-messaging host).
//
//   weborigin::AllowedOrigins list;
//   std::string error;
//   if (!weborigin::AllowedOrigins::parse("https://mail.plumo.example;https://*.plumo.example",
//                                         list, error)) { ... error names the bad entry ... }
//   weborigin::Origin origin;
//   bool ok = weborigin::parseUrl("HTTPS://Mail.Plumo.Example:443/inbox", origin) &&
//             list.allows(origin);                      // true; origin.text() is
//                                                       // "https://mail.plumo.example"
//
// Addresses are parsed by libcurl's URL API (userinfo, percent-encoding, IPv4 forms, ports) and
// hosts mapped by libidn2 (IDNA 2008 with the TR46 mapping, so case and full-width forms
// fold), never by hand. Only http, https and file have an origin here; every other scheme
// (data:, about:, javascript:, blob:, ...) and every address that does not parse has none.
//
// No state and no logging: safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace weborigin {

// scheme://host[:port] in normal form: lower case, the host in ASCII (punycode), the port
// empty when it is the scheme's default. A file origin has an empty host and port.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  std::string text() const;  // "https://mail.plumo.example", "http://127.0.0.1:8080", "file://"
  bool operator==(const Origin& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
  bool operator!=(const Origin& other) const { return !(*this == other); }
};

// The origin of an absolute address. False (origin untouched) for anything but http, https or
// file, and for a host that is empty, has an empty label (a trailing dot included) or fails
// IDNA.
[[nodiscard]] bool parseUrl(const std::string& url, Origin& origin);

// For log lines about a refused address: its origin when it has one, else its scheme and a
// colon ("data:", "javascript:"), else "(no scheme)". Never the rest of the address, which may
// carry private data.
std::string describe(const std::string& url);

// One entry of an allow-list: scheme://host[:port], where the host may start with "*." (any
// one label in front of the rest) and the port may be "*" (any port, the default included).
// "file://" allows every file address.
class OriginPattern {
 public:
  [[nodiscard]] static bool parse(const std::string& entry, OriginPattern& pattern);

  bool matches(const Origin& origin) const;
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // without the "*."
  bool anySubdomain() const { return anySubdomain_; }
  const std::string& port() const { return port_; }  // empty: the default port
  bool anyPort() const { return anyPort_; }
  std::string text() const;  // normal form, e.g. "https://*.plumo.example", "http://localhost:*"

 private:
  std::string scheme_;
  std::string host_;
  bool anySubdomain_ = false;
  std::string port_;
  bool anyPort_ = false;
};

// A list of patterns, given as entries separated by ';'.
class AllowedOrigins {
 public:
  // False on an empty list or a bad entry; error then names the entry. The list is untouched.
  [[nodiscard]] static bool parse(const std::string& text, AllowedOrigins& list,
                                  std::string& error);

  bool allows(const Origin& origin) const;
  // Parses url and tests its origin; origin receives it when there is one.
  bool allowsUrl(const std::string& url, Origin& origin) const;
  const std::vector<OriginPattern>& patterns() const { return patterns_; }
  std::string text() const;  // the patterns in normal form, joined by ", "

 private:
  std::vector<OriginPattern> patterns_;
};

}  // namespace weborigin
