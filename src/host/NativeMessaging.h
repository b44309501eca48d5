// The native-messaging stream between the browser and plumo-host: each message is a 4-byte
// length in this machine's byte order followed by that many bytes of UTF-8 JSON. Both browsers
// close the port on a message to them above 1 MiB, and Chromium silently loses a page message
// above 64 MiB, so a long message travels as a series of chunk messages, in both directions:
//   {"chunk": "<the next piece of the message's JSON text>", "last": false}
//   ...
//   {"chunk": "<the final piece>", "last": true}
// Pieces are cut at UTF-8 character boundaries; the joined pieces are the JSON text of one
// message.
//
// Threads: a FrameReader and a ChunkJoiner belong to the thread that feeds them (the host's
// main thread); the free functions have no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_messaging {

// The most one message may hold going to the browser.
constexpr size_t kMaxOutgoing = 1024 * 1024;
// Piece length of the chunk messages the host writes: re-escaping a piece of JSON text at most
// doubles it (quotes and backslashes), which keeps each chunk message under kMaxOutgoing.
constexpr size_t kPieceBytes = 500 * 1000;
// The most one incoming native message may hold; the extension sends at most 1 MiB.
constexpr size_t kMaxIncoming = 4 * 1024 * 1024;
// The most a joined series of chunks may hold.
constexpr size_t kMaxJoined = 256 * 1024 * 1024;

// The length prefix and body of one native message.
std::string encodeFrame(const std::string& body);

// The native messages that carry `text` (the JSON text of one message): the text itself when
// it fits in kMaxOutgoing, else chunk messages of at most `pieceBytes` bytes of it each.
std::vector<std::string> splitMessage(const std::string& text, size_t pieceBytes = kPieceBytes);

// The largest length <= limit that does not end inside a UTF-8 sequence of text (at least 1
// when the text is not empty, so a broken sequence cannot stall the split).
size_t utf8CutPoint(const std::string& text, size_t start, size_t limit);

// Collects native messages from the bytes of the input stream.
class FrameReader {
 public:
  explicit FrameReader(size_t maxMessage = kMaxIncoming) : maxMessage_(maxMessage) {}
  void feed(const char* data, size_t length);
  // The next whole message body; false when none is complete yet or the stream is bad.
  [[nodiscard]] bool next(std::string& body);
  // A length above the limit was announced: the stream cannot be trusted any further.
  bool failed() const { return failed_; }
  // Bytes held that are not a whole message yet (end of input with a part message).
  bool hasPartial() const { return buffer_.size() > consumed_; }

 private:
  std::string buffer_;
  size_t consumed_ = 0;
  size_t maxMessage_;
  bool failed_ = false;
};

// Puts chunk messages back together.
class ChunkJoiner {
 public:
  enum class Result { message, pending, bad };
  explicit ChunkJoiner(size_t maxJoined = kMaxJoined) : maxJoined_(maxJoined) {}
  // One parsed native message: a plain message is handed on at once; a chunk is collected, and
  // the last one gives the joined message. bad: a chunk of the wrong shape, a joined text that
  // is too long or not a JSON object.
  Result add(nlohmann::json&& incoming, nlohmann::json& message);

 private:
  std::string pending_;
  size_t maxJoined_;
};

}  // namespace native_messaging
