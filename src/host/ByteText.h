// How the bytes of a core message cross the JSON of the native-messaging stream unchanged.
// The core's JSON texts and class names are byte strings; JSON carries only Unicode text. A
// field that is valid UTF-8 travels as itself ("json": "..."); one that is not travels as
// base64 under the field name with "Bytes" appended ("jsonBytes": "..."). The extension turns
// such bytes into a page string in which each byte that is not part of a valid UTF-8 sequence
// becomes the lone surrogate U+DC80..U+DCFF (byte 0x80..0xFF), and does the reverse for page
// strings going to the core, so a message the page hands back reaches the core byte for byte.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace byte_text {

// Strict UTF-8: no overlong forms, no surrogate code points, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

std::string base64Encode(std::string_view bytes);
// False for anything but standard base64 with padding.
[[nodiscard]] bool base64Decode(const std::string& text, std::string& bytes);

// Sets object[key] (valid UTF-8) or object[key + "Bytes"] (base64).
void put(nlohmann::json& object, const std::string& key, std::string_view bytes);
// Appends the field as put makes it, to a JSON object's text: "key":"..." (escaped) or
// "keyBytes":"..." (base64).
void appendField(std::string& out, std::string_view key, std::string_view bytes);
// Reads either form; false when neither is there or the field is not a string / not base64.
[[nodiscard]] bool get(const nlohmann::json& object, const std::string& key, std::string& bytes);
// As get, but moves the text out of the object (a long message is then held once).
[[nodiscard]] bool take(nlohmann::json& object, const std::string& key, std::string& bytes);

}  // namespace byte_text
