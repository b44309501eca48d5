// String helpers: stripping, splitting, joining and testing byte strings.
//
//   std::vector<std::string> parts;
//   textutil::split("1.2.3", parts, boost::regex("[.,]"), -1);   // 1, 2, 3
#pragma once

#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "safe_strlen.h"

namespace textutil {

std::string lstrip(const std::string& text, const std::string& chars);
std::string rstrip(const std::string& text, const std::string& chars);
std::string strip(const std::string& text, const std::string& chars);
void join(const std::vector<std::string>& list, const std::string& separator, std::string& out);
// maxSplits -1: no limit; 0 or other negatives: the whole text as one element. The separator
// must not match the empty string.
void split(const std::string& text, std::vector<std::string>& out, const boost::regex& separator,
           int maxSplits = -1);
[[nodiscard]] bool is_digits(const std::string& text);
[[nodiscard]] bool startsWith(const std::string& text, const std::string& prefix,
                              bool ignoreCase = false);
[[nodiscard]] bool endsWith(const std::string& text, const std::string& suffix,
                            bool ignoreCase = false);

}  // namespace textutil
