// The allow-list this build was made with: -DTARSEL_ALLOWED_ORIGINS, or the development list
// when the setting was not given. The list is compiled into BuiltOrigins.cpp alone (from a
// generated header), so a second program or a test variant links its own copy of that one unit.
//
// Safe from any thread: parsed once, on first use, then only read.
#pragma once

#include <string>

#include "WebOrigin.h"

namespace weborigin {

// The parsed list. One that does not parse allows nothing (builtOriginsError says why).
const AllowedOrigins& builtOrigins();
// Empty when the list parsed.
const std::string& builtOriginsError();
// Built without the setting: only the local pages of development and tests may use the
// plug-in (http://127.0.0.1:*, http://localhost:*, file://).
bool isDevelopmentBuild();

}  // namespace weborigin
