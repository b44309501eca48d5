/*
 * Strips, splits, joins and compares byte strings with no regard to encoding. strip runs lstrip
 * and then rstrip, while split walks the text with a regex search that restarts behind each match.
 * startsWith and endsWith check the lengths first, because bytesEqual reads n bytes from both
 * sides unchecked.
 */
#include "textutil.h"

#include <cctype>

namespace textutil {

std::string lstrip(const std::string& text, const std::string& chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first);
}

std::string rstrip(const std::string& text, const std::string& chars) {
  const size_t last = text.find_last_not_of(chars);
  if (last == std::string::npos) {
    return std::string();
  }
  return text.substr(0, last + 1);
}

std::string strip(const std::string& text, const std::string& chars) {
  return rstrip(lstrip(text, chars), chars);
}

void join(const std::vector<std::string>& list, const std::string& separator, std::string& out) {
  // out may be the separator or an element of list, so the result is collected apart.
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      joined += separator;
    }
    joined += list[i];
  }
  out.swap(joined);
}

void split(const std::string& text, std::vector<std::string>& out, const boost::regex& separator,
           int maxSplits) {
  out.clear();
  // Empty text gives no elements at all, whatever maxSplits is.
  if (text.empty()) {
    return;
  }
  if (maxSplits < -1 || maxSplits == 0) {
    out.push_back(text);
    return;
  }
  auto position = text.cbegin();
  const auto end = text.cend();
  int splits = 0;
  for (;;) {
    // The limit counts cuts, so maxSplits 1 turns "a,b,c" into "a" and "b,c".
    if (maxSplits != -1 && splits >= maxSplits) {
      out.emplace_back(position, end);
      return;
    }
    boost::smatch match;
    // Past the start, anchors and \b must see the text before the position.
    const auto flags =
        position == text.cbegin() ? boost::match_default : boost::match_prev_avail;
    if (!boost::regex_search(position, end, match, separator, flags)) {
      out.emplace_back(position, end);
      return;
    }
    // A pattern that matches the empty string would never advance; take the rest whole.
    if (match.length(0) == 0) {
      out.emplace_back(position, end);
      return;
    }
    out.emplace_back(position, match[0].first);
    ++splits;
    position = match[0].second;
    // A separator at the very end leaves an empty last element: "1." split at dots gives "1" and
    // "".
    if (position == end) {
      out.emplace_back();
      return;
    }
  }
}

// An empty text passes too, since no character fails the test.
bool is_digits(const std::string& text) {
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

namespace {

bool bytesEqual(const char* a, const char* b, size_t n, bool ignoreCase) {
  for (size_t i = 0; i < n; ++i) {
    // A byte of 128 or more would be negative as a signed char, and tolower is undefined for
    // negative values other than EOF.
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (ignoreCase ? tolower(x) != tolower(y) : x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool startsWith(const std::string& text, const std::string& prefix, bool ignoreCase) {
  if (prefix.size() > text.size()) {
    return false;
  }
  return bytesEqual(text.data(), prefix.data(), prefix.size(), ignoreCase);
}

bool endsWith(const std::string& text, const std::string& suffix, bool ignoreCase) {
  if (suffix.size() > text.size()) {
    return false;
  }
  return bytesEqual(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size(),
                    ignoreCase);
}

}  // namespace textutil
