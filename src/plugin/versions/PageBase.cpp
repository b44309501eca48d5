#include "PageBase.h"

std::string pageBaseUrl(const std::string& pageUrl) {
  const std::string address = pageUrl.substr(0, pageUrl.find_first_of("?#"));
  // The path starts after "scheme://authority"; a "/" of the "//" is none of the path's.
  std::string::size_type pathStart = 0;
  const std::string::size_type authority = address.find("://");
  if (authority != std::string::npos) {
    pathStart = address.find('/', authority + 3);
    if (pathStart == std::string::npos) return address;
  }
  const std::string::size_type slash = address.rfind('/');
  if (slash == std::string::npos || slash < pathStart) return address;
  return address.substr(0, slash);
}
