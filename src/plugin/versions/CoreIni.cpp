/*
 * Reads the stream line by line, carrying the current section name forward, and tests each trimmed
 * line as a header first and as an entry second.
 */
#include "CoreIni.h"

#include <boost/regex.hpp>

#include "textutil.h"

namespace coreini {

namespace {

const char kBlanks[] = " \t\r\n";
// One read: at most 1023 bytes and the terminating zero.
constexpr int kLineBuffer = 1024;

}  // namespace

bool readInstallLocation(std::FILE* stream, std::string& location) {
  static const boost::regex header("\\[([^\\]]*)\\]");
  // The first equals sign splits the line, so "location = /a=b" gives "/a=b".
  static const boost::regex entry("(\\w+)\\s*=\\s*(.*)");
  std::string section;
  bool found = false;
  char buffer[kLineBuffer];
  while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
    const std::string line = textutil::strip(buffer, kBlanks);
    boost::smatch match;
    if (boost::regex_match(line, match, header)) {
      section = textutil::strip(match.str(1), kBlanks);
    } else if (boost::regex_match(line, match, entry) && section == "install" &&
               match.str(1) == "location") {
      // An empty value counts too: "location=" returns true with an empty string.
      location = textutil::strip(match.str(2), kBlanks);
      found = true;
    }
  }
  return found;
}

}  // namespace coreini
