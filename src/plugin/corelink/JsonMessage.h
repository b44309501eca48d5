// One message between the page and the core, and the frame that carries it over the core's
// socket (the same in both directions, integers big-endian):
//   L (4) | json bytes | 0 | className bytes | 0 | version (4),  L = json + className + 6.
//
// Threads: a record is used by one thread at a time. Outgoing ones pass from the main thread to
// the send thread through the queue; incoming ones are filled by the receive thread and then only
// read, under a shared pointer.
#pragma once

#include <cstdint>
#include <string>

class ProcessStream_posix;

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
// has no socket.
[[nodiscard]] bool writeFrame(ProcessStream_posix& stream, const JsonMessage& message);
// Reads one whole, well-formed frame into message. False, with the line naming what was wrong,
// otherwise; fields found before the fault are already set.
[[nodiscard]] bool readFrame(ProcessStream_posix& stream, JsonMessage& message);

// The frame of a message as one byte string (tests, benchmarks).
std::string encode(const JsonMessage& message);
// Decodes the L bytes that follow the length field (what readFrame checks after reading them).
[[nodiscard]] bool decodeBody(const char* data, uint32_t length, JsonMessage& message);

}  // namespace jsonframe
