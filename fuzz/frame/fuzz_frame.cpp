// libFuzzer target for the frame reader: the input (after one mode byte) is what a core writes
// on its socket. Mode bit 0 clear: the core closes its end after writing (reads then meet the
// hang-up); set: it stays open and the shutdown event is set before reading.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Event_posix.h"
#include "JsonMessage.h"
#include "ProcessStream_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) {
    return 0;  // the whole input must fit in the socket's buffer: nothing else drains it
  }
  const bool keepOpen = (data[0] & 1) != 0;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    abort();
  }
  size_t done = 1;
  while (done < size) {
    const ssize_t n = send(ends[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) {
      abort();
    }
    done += static_cast<size_t>(n);
  }
  MultiWaitableEvent_posix shutdown(true, false);
  if (keepOpen) {
    shutdown.set();
  } else {
    close(ends[1]);
    ends[1] = -1;
  }
  {
    ProcessStream_posix stream(shutdown);
    stream.adoptSocketForTesting(ends[0]);
    JsonMessage message;
    while (jsonframe::readFrame(stream, message)) {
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
  }
  if (ends[1] != -1) {
    close(ends[1]);
  }
  return 0;
}
