#include "WebOrigin.h"

#include <curl/curl.h>
#include <idn2.h>

#include <cstddef>

namespace {

// A URL handle of libcurl, cleaned up when it goes.
class CurlUrl {
 public:
  CurlUrl() : handle_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(handle_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  CURLU* get() const { return handle_; }

 private:
  CURLU* handle_;
};

// Copies one part of a parsed URL. CURLUE_NO_* (the part is absent) gives an empty text; any
// other failure gives false.
[[nodiscard]] bool getPart(const CurlUrl& url, CURLUPart part, unsigned flags, std::string& out) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url.get(), part, &text, flags);
  if (rc == CURLUE_NO_HOST || rc == CURLUE_NO_PORT) {
    out.clear();
    return true;
  }
  if (rc != CURLUE_OK || text == nullptr) return false;
  out = text;
  curl_free(text);
  return true;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every label non-empty and of letters, digits, '-' and '_' (so no trailing dot).
bool isAsciiDomain(const std::string& host) {
  if (host.empty()) return false;
  size_t labelLength = 0;
  for (char c : host) {
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
    } else if (isLabelChar(c)) {
      ++labelLength;
    } else {
      return false;
    }
  }
  return labelLength != 0;
}

// The host as curl decoded it (UTF-8, percent-encoding undone) in ASCII normal form. IDNA
// runs on every name, ASCII ones too, so that an invalid "xn--" label is refused as well.
[[nodiscard]] bool normalHost(const std::string& decoded, std::string& host) {
  if (!decoded.empty() && decoded.front() == '[') {  // an IPv6 literal, checked by curl
    host = lowerAscii(decoded);
    return true;
  }
  char* mapped = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(decoded.c_str()),
                                reinterpret_cast<uint8_t**>(&mapped),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || mapped == nullptr) {
    idn2_free(mapped);
    return false;
  }
  const std::string ascii = lowerAscii(mapped);
  idn2_free(mapped);
  if (!isAsciiDomain(ascii)) return false;
  host = ascii;
  return true;
}

// A browser's address is canonical: no NUL (curl would read up to it and ignore the rest), no
// space or control character, and no backslash, which WHATWG parsers take as '/' but curl as
// part of the userinfo ("http://evil.example\@mail.plumo.example/" names evil.example to a
// browser). Anything else goes to the parser.
bool isCanonicalText(const std::string& url) {
  for (char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return false;
  }
  return true;
}

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool isSchemeChar(char c, bool first) {
  const char l = lowerAscii(c);
  if (l >= 'a' && l <= 'z') return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// An IPv4 address in curl's normal form ends in a number; "*." in front of one means nothing.
bool endsInNumber(const std::string& host) {
  const size_t dot = host.rfind('.');
  const std::string last = dot == std::string::npos ? host : host.substr(dot + 1);
  return !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
}

bool hasSuffixLabel(const std::string& host, const std::string& base) {
  if (host.size() <= base.size() + 1) return false;
  const size_t dot = host.size() - base.size() - 1;
  if (host[dot] != '.' || host.compare(dot + 1, std::string::npos, base) != 0) return false;
  // Exactly one label in front: "*.plumo.example" allows mail.plumo.example, not
  // a.b.plumo.example.
  return host.find('.') == dot;
}

std::string trimSpaces(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A host that ends in a number is an IPv4 address. curl writes one in its normal form only when
// it sees the number before decoding: "http://%327" decodes to "27", which is 0.0.0.27, as a
// browser reads it. The decoded host goes through curl once more for that form.
[[nodiscard]] bool numericHostInNormalForm(std::string& host) {
  CurlUrl parsed;
  if (parsed.get() == nullptr) return false;
  const std::string url = "http://" + host + "/";
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::string normal;
  if (!getPart(parsed, CURLUPART_HOST, 0, normal) || normal.empty()) return false;
  host = lowerAscii(normal);
  return true;
}

}  // namespace

namespace weborigin {

std::string Origin::text() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool parseUrl(const std::string& url, Origin& origin) {
  if (!isCanonicalText(url)) return false;
  CurlUrl parsed;
  if (parsed.get() == nullptr) return false;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  Origin found;
  if (!getPart(parsed, CURLUPART_SCHEME, 0, found.scheme)) return false;
  found.scheme = lowerAscii(found.scheme);
  if (found.scheme == "file") {
    // curl accepts only an empty host or localhost here, and reports neither.
    origin = found;
    return true;
  }
  if (!isWebScheme(found.scheme)) return false;
  std::string decoded;
  if (!getPart(parsed, CURLUPART_HOST, CURLU_URLDECODE, decoded) || decoded.empty()) return false;
  if (!normalHost(decoded, found.host)) return false;
  if (endsInNumber(found.host) && !numericHostInNormalForm(found.host)) return false;
  if (!getPart(parsed, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT, found.port)) return false;
  origin = found;
  return true;
}

std::string describe(const std::string& url) {
  Origin origin;
  if (parseUrl(url, origin)) return origin.text();
  size_t end = 0;
  while (end < url.size() && end < 32 && isSchemeChar(url[end], end == 0)) ++end;
  if (end == 0 || end >= url.size() || url[end] != ':') return "(no scheme)";
  return lowerAscii(url.substr(0, end)) + ":";
}

bool OriginPattern::parse(const std::string& entry, OriginPattern& pattern) {
  const size_t separator = entry.find("://");
  if (separator == std::string::npos) return false;
  OriginPattern found;
  found.scheme_ = lowerAscii(entry.substr(0, separator));
  std::string rest = entry.substr(separator + 3);
  if (found.scheme_ == "file") {
    if (!rest.empty()) return false;
    pattern = found;
    return true;
  }
  if (!isWebScheme(found.scheme_)) return false;
  if (rest.compare(0, 2, "*.") == 0) {
    found.anySubdomain_ = true;
    rest.erase(0, 2);
  }
  if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, ":*") == 0) {
    found.anyPort_ = true;
    rest.erase(rest.size() - 2);
  }
  // Only a host and a port are left; curl would take a path, a query or userinfo quietly.
  if (rest.empty() || rest.find_first_of("/?#@*\\ \t\r\n") != std::string::npos) return false;
  Origin origin;
  if (!parseUrl(found.scheme_ + "://" + rest + "/", origin)) return false;
  if (found.anySubdomain_ &&
      (origin.host.front() == '[' || origin.host.find('.') == std::string::npos ||
       endsInNumber(origin.host))) {
    return false;  // "*." over an address or over a top-level name alone
  }
  found.host_ = origin.host;
  found.port_ = origin.port;
  pattern = found;
  return true;
}

bool OriginPattern::matches(const Origin& origin) const {
  if (origin.scheme != scheme_) return false;
  if (scheme_ == "file") return true;
  if (!anyPort_ && origin.port != port_) return false;
  return anySubdomain_ ? hasSuffixLabel(origin.host, host_) : origin.host == host_;
}

std::string OriginPattern::text() const {
  if (scheme_ == "file") return "file://";
  std::string out = scheme_ + "://" + (anySubdomain_ ? "*." : "") + host_;
  if (anyPort_) {
    out += ":*";
  } else if (!port_.empty()) {
    out += ":" + port_;
  }
  return out;
}

bool AllowedOrigins::parse(const std::string& text, AllowedOrigins& list, std::string& error) {
  AllowedOrigins found;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = trimSpaces(text.substr(start, end - start));
    OriginPattern pattern;
    if (!OriginPattern::parse(entry, pattern)) {
      error = "not an origin pattern (scheme://host[:port]): \"" + entry + "\"";
      return false;
    }
    found.patterns_.push_back(pattern);
    start = end + 1;
  }
  list = found;
  return true;
}

bool AllowedOrigins::allows(const Origin& origin) const {
  for (const OriginPattern& pattern : patterns_) {
    if (pattern.matches(origin)) return true;
  }
  return false;
}

bool AllowedOrigins::allowsUrl(const std::string& url, Origin& origin) const {
  Origin parsed;
  if (!parseUrl(url, parsed)) return false;
  origin = parsed;
  return allows(parsed);
}

std::string AllowedOrigins::text() const {
  std::string out;
  for (const OriginPattern& pattern : patterns_) {
    if (!out.empty()) out += ", ";
    out += pattern.text();
  }
  return out;
}

}  // namespace weborigin
