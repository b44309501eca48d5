// The browser's byte stream to plumo-host: frames, JSON, chunk series and byte fields. Nothing
// may crash, whatever a field decodes to must encode back to the same field, and what the
// common request reader takes the general parser reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ByteText.h"
#include "NativeMessaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  native_messaging::FrameReader reader(4096);
  native_messaging::ChunkJoiner joiner(16384);
  // Two feeds, so a frame split across reads is covered too.
  const size_t half = size / 2;
  reader.feed(reinterpret_cast<const char*>(data), half);
  for (int pass = 0; pass < 2; ++pass) {
    std::string body;
    while (reader.next(body)) {
      nlohmann::json common;
      if (native_messaging::parseCommonMessage(body, common)) {
        const nlohmann::json dom = nlohmann::json::parse(body, nullptr, false);
        if (dom.is_discarded() || dom != common) __builtin_trap();
      }
      nlohmann::json parsed;
      if (native_messaging::parseMessage(body, parsed) != native_messaging::ParseResult::message) {
        continue;
      }
      nlohmann::json message;
      if (joiner.add(std::move(parsed), message) != native_messaging::ChunkJoiner::Result::message) {
        continue;
      }
      std::string bytes;
      if (byte_text::get(message, "json", bytes)) {
        nlohmann::json again = nlohmann::json::object();
        byte_text::put(again, "json", bytes);
        std::string back;
        if (!byte_text::get(again, "json", back) || back != bytes) __builtin_trap();
      }
      for (const std::string& piece : native_messaging::splitMessage(message.dump(), 64)) {
        if (piece.size() > native_messaging::kMaxOutgoing) __builtin_trap();
      }
    }
    if (pass == 0) reader.feed(reinterpret_cast<const char*>(data) + half, size - half);
  }
  return 0;
}
