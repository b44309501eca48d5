// libFuzzer target for the frame reader: the input (after one mode byte, kept so the seeds stay
// valid) is what a core writes on its socket, read from memory through the pure codec. The
// input ends where the core's stream would end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "JsonMessage.h"

namespace {

class MemorySource : public FrameSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool connected() const override { return true; }
  bool readBytes(void* buffer, int length) override {
    const size_t wanted = length > 0 ? static_cast<size_t>(length) : 0;
    const size_t taken = std::min(wanted, size_ - at_);
    memcpy(buffer, data_ + at_, taken);
    at_ += taken;
    return taken == wanted;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  MemorySource source(data + 1, size - 1);
  JsonMessage message;
  while (jsonframe::readFrame(source, message)) {
    // A frame read is well formed: neither text holds a zero, and it fits what was sent.
    if (memchr(message.json.data(), 0, message.json.size()) != nullptr ||
        memchr(message.className.data(), 0, message.className.size()) != nullptr ||
        message.json.size() + message.className.size() + 10 > size) {
      abort();
    }
    // What it decodes to encodes back to the same leading bytes.
    const std::string again = jsonframe::encode(message);
    JsonMessage decoded;
    if (!jsonframe::decodeBody(again.data() + 4, static_cast<uint32_t>(again.size() - 4), decoded) ||
        decoded.json != message.json || decoded.className != message.className ||
        decoded.version != message.version) {
      abort();
    }
    message = JsonMessage();
  }
  return 0;
}
