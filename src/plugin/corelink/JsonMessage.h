// One message between the page and the core, and the frame that carries it over the core's
// socket (the same in both directions, integers big-endian). A pure codec: the bytes come from
// and go to a FrameSource and a FrameSink (the core's socket; memory in tests and fuzzers).
//   L (4) | json bytes | 0 | className bytes | 0 | version (4),  L = json + className + 6.
//
// Threads: a record is used by one thread at a time. Outgoing ones pass from the main thread to
// the send thread through the queue; incoming ones are filled by the receive thread and then only
// read, under a shared pointer.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

// Where frames are read from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // False when there is nothing to read from (a stream without its socket).
  virtual bool connected() const = 0;
  // Exactly length bytes, or false (end-of-file, error, shutdown).
  [[nodiscard]] virtual bool readBytes(void* buffer, int length) = 0;
};

// Where frames are written to.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool connected() const = 0;
  // The parts in order, sent together. Returns how many parts went out whole: count on
  // success. Updates parts.
  [[nodiscard]] virtual int writeParts(struct iovec* parts, int count) = 0;
};

struct JsonMessage {
  JsonMessage() = default;
  JsonMessage(const std::string& json_, const std::string& className_, uint32_t version_)
      : json(json_), className(className_), version(version_) {}

  std::string json;       // raw bytes, unchanged
  std::string className;  // raw bytes, unchanged
  uint32_t version = 0;
};

namespace jsonframe {

// Writes one frame, its four parts (L, json+0, className+0, version) in one send. False, with
// the line of the part that failed, when the write fails; false without a line when the stream
// is not connected.
[[nodiscard]] bool writeFrame(FrameSink& sink, const JsonMessage& message);
// Reads one whole, well-formed frame into message. False, with the line naming what was wrong,
// otherwise; fields found before the fault are already set.
[[nodiscard]] bool readFrame(FrameSource& source, JsonMessage& message);

// The frame of a message as one byte string (tests, benchmarks).
std::string encode(const JsonMessage& message);
// Decodes the L bytes that follow the length field (what readFrame checks after reading them).
[[nodiscard]] bool decodeBody(const char* data, uint32_t length, JsonMessage& message);

}  // namespace jsonframe
