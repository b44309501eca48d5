// Page helpers for code running on the browser's main thread.
#pragma once

#include <string>

#include "npapi_abi.h"

namespace npapiutil {
// The address of the page holding the instance (window.location.href). On failure returns
// false and leaves url unchanged.
[[nodiscard]] bool getPageUrlFromInstance(NPP npp, std::string& url);
}  // namespace npapiutil
