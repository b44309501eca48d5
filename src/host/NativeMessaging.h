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
#include <string_view>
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

// Appends text (valid UTF-8) as the inside of a JSON string, escaped as nlohmann::json's dump
// escapes it: quotes, backslashes and control characters; every other byte as it is.
void appendJsonString(std::string& out, std::string_view text);
// The native messages of one message written in place: `framed` holds 4 bytes of room for the
// length, then the message's JSON text. Returns them as one run of frames: that very string
// with its length filled in when the text fits in kMaxOutgoing, else its chunk messages (as
// splitMessage cuts them).
std::string framesOf(std::string framed, size_t pieceBytes = kPieceBytes);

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

// Every message the host takes is one flat JSON object of at most kMaxFields fields, each a
// string, a number, a boolean or null. Only the message text ("json", "jsonBytes") and a
// chunk's piece ("chunk") may be long; every other string holds at most kMaxFieldBytes (the
// page's class names, titles, file names, paths and startup texts), or its base64 form
// ("...Bytes") at most kMaxFieldBase64 characters.
constexpr size_t kMaxFields = 16;
constexpr size_t kMaxFieldBytes = 64 * 1024;
constexpr size_t kMaxFieldBase64 = (kMaxFieldBytes + 2) / 3 * 4;

enum class ParseResult {
  message,  // out holds the object
  refused,  // JSON, but not a message of that shape: refused as soon as that was clear
  broken,   // not JSON text
};
// Parses without building a tree of its own: a nested value, too many fields or a string too
// long for its field stops the parse at once, so what a page may make the host hold for one
// message stays near the message's own size. The message text may hold up to maxText bytes.
[[nodiscard]] ParseResult parseMessage(const std::string& text, nlohmann::json& out,
                                       size_t maxText = kMaxJoined);
// The common request read without the general parser: true (out holds the message) for one
// flat object of strings with the short escapes only, integers, booleans and null, within the
// limits above; false for anything else (out then unchanged), which parseMessage hands to the
// general parser, so what is accepted, refused or broken stays that parser's verdict.
[[nodiscard]] bool parseCommonMessage(std::string_view text, nlohmann::json& out,
                                      size_t maxText = kMaxJoined);
// The same for a text given as the series of its (non-empty) pieces, each freed once read.
[[nodiscard]] ParseResult parseMessage(std::vector<std::string>& pieces,
                                       nlohmann::json& out, size_t maxText = kMaxJoined);

// Puts chunk messages back together.
class ChunkJoiner {
 public:
  // refused: the series was whole, but its joined text is no message (see parseMessage); the
  // stream can go on.
  enum class Result { message, pending, bad, refused };
  explicit ChunkJoiner(size_t maxJoined = kMaxJoined) : maxJoined_(maxJoined) {}
  // One parsed native message: a plain message is handed on at once; a chunk is collected, and
  // the last one gives the joined message. bad: a chunk of the wrong shape, a joined text that
  // is too long or not JSON.
  Result add(nlohmann::json&& incoming, nlohmann::json& message);

 private:
  std::vector<std::string> pieces_;
  size_t joinedBytes_ = 0;
  size_t maxJoined_;
};

}  // namespace native_messaging
