/*
 * Carries arbitrary bytes through JSON by checking them as UTF-8 and falling back to base64. The
 * writers, put and appendField, choose the form with isValidUtf8, and the readers, get and take,
 * accept either, so the key's suffix alone tells which form was used. None of the functions keeps
 * state between calls.
 */
#include "ByteText.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "NativeMessaging.h"

namespace byte_text {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for any other character. That includes '=', so base64Decode has to deal
// with padding before it asks.
int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The length of the valid sequence starting at bytes[i], or 0.
size_t sequenceLength(const unsigned char* p, size_t left) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t length = 0;
  // The smallest code point that needs this length. A smaller result is an overlong form: C0 80
  // decodes to 0, below 0x80, and is refused.
  uint32_t min = 0;
  uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end when the text stops inside a
  // sequence.
  if (left < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, eight bytes at a time: a message text is mostly that.
    uint64_t eight;
    if (bytes.size() - i >= sizeof eight) {
      std::memcpy(&eight, p + i, sizeof eight);
      // No high bit set means eight ASCII bytes. Otherwise one sequence is checked and the fast
      // test is tried again from there, at whatever alignment, hence the memcpy.
      if ((eight & 0x8080808080808080ull) == 0) {
        i += sizeof eight;
        continue;
      }
    }
    const size_t n = sequenceLength(p + i, bytes.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte 'M' (0x4D) gives v = 0x4D0000, whose first
    // two digits are 19 and 16: "TQ==".
    const uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64Decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    // Padding is counted in the last group only; an '=' in an earlier group reaches alphabetIndex
    // and fails there.
    const int pad = lastGroup ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return false;  // "x=y=" style
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero digits, so v always holds 24 bits: "TQ==" gives 0x4D0000, and with
      // pad 2 only the top byte is written.
      const int d = k >= 4 - pad ? 0 : alphabetIndex(text[i + k]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  // Swapped in only on success: after a refusal the caller's bytes are as they were.
  bytes.swap(out);
  return true;
}

void put(nlohmann::json& object, const std::string& key, std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    object[key] = std::string(bytes);
  } else {
    object[key + "Bytes"] = base64Encode(bytes);
  }
}

// The key is copied without escaping, so it must hold nothing JSON would escape. Commas between
// fields are the caller's to add.
void appendField(std::string& out, std::string_view key, std::string_view bytes) {
  out += '"';
  out += key;
  if (isValidUtf8(bytes)) {
    out += "\":\"";
    native_messaging::appendJsonString(out, bytes);
  } else {
    out += "Bytes\":\"";
    out += base64Encode(bytes);
  }
  out += '"';
}

bool get(const nlohmann::json& object, const std::string& key, std::string& bytes) {
  const auto plain = object.find(key);
  if (plain != object.end()) {
    // The plain field wins when both are there, and one of the wrong type fails at once, without a
    // look at the encoded form.
    if (!plain->is_string()) return false;
    bytes = plain->get<std::string>();
    return true;
  }
  const auto encoded = object.find(key + "Bytes");
  if (encoded == object.end() || !encoded->is_string()) return false;
  return base64Decode(encoded->get_ref<const std::string&>(), bytes);
}

bool take(nlohmann::json& object, const std::string& key, std::string& bytes) {
  const auto plain = object.find(key);
  if (plain != object.end() && plain->is_string()) {
    bytes = std::move(plain->get_ref<std::string&>());
    // The parser's buffer may have room for twice the text; what is kept (a queued message)
    // holds only the text.
    bytes.shrink_to_fit();
    return true;
  }
  if (!get(object, key, bytes)) return false;
  const auto encoded = object.find(key + "Bytes");
  // The key stays with a null value, so a second take of an encoded field returns false.
  if (encoded != object.end()) *encoded = nullptr;  // its text is not needed any more
  return true;
}

}  // namespace byte_text
