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
#include <cstdlib>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "Mutex_posix.h"
#include "ThreadAnnotations.h"

// One spare block for a link's big frames. A message of tens of megabytes read into new memory
// spends more time in the kernel's faulting and clearing of its pages than in the socket; the
// block of the last one, once the page is done with it, takes the next. It holds at most one
// block, the biggest given back, and none once dropped.
//
// With a room (the page's budget), the spare counts in it while kept, and is kept only where
// it fits without waiting: a page's many links cannot each keep a block beside its figure. A
// frame that waits for room has the page's idle spares freed first.
//
// Threads: the receive thread takes, the main thread gives (a message ends there), under lock_.
class BlockCache : public std::enable_shared_from_this<BlockCache> {
 public:
  // Where a kept spare counts.
  class Room {
   public:
    virtual ~Room() = default;
    // bytes more, only when they fit at once; holder's spare may be freed to make room.
    [[nodiscard]] virtual bool hold(size_t bytes, std::weak_ptr<BlockCache> holder) = 0;
    virtual void let(size_t bytes) = 0;
  };

  BlockCache() = default;
  explicit BlockCache(std::shared_ptr<Room> room) : room_(std::move(room)) {}
  ~BlockCache() { (void)freeSpare(); }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The spare when it has room for bytes (its capacity in capacity), else null. What it
  // counted in the room is the caller's from now on (to let go of with letGo, or kept by
  // whatever reserved the frame).
  char* take(size_t bytes, size_t& capacity);
  void letGo(size_t capacity);
  // Keeps block (from malloc, capacity bytes) as the spare, or frees it (or the smaller spare).
  void give(char* block, size_t capacity);
  // Frees the spare, if any (true), and lets its count go.
  bool freeSpare();
  // Frees the spare; what is given from now on is freed (the link is over).
  void drop();

  // Blocks this big are worth keeping.
  static constexpr size_t kSpareFrom = size_t{16} << 20;

 private:
  Mutex_posix lock_;
  char* spare_ GUARDED_BY(lock_) = nullptr;
  size_t spareCapacity_ GUARDED_BY(lock_) = 0;
  bool dropped_ GUARDED_BY(lock_) = false;
  const std::shared_ptr<Room> room_;
};

// Where frames are read from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // False when there is nothing to read from (a stream without its socket).
  virtual bool connected() const = 0;
  // Exactly length bytes, or false (end-of-file, error, shutdown).
  [[nodiscard]] virtual bool readBytes(void* buffer, int length) = 0;
  // Where big frames' blocks come from and go back to; none by default.
  virtual std::shared_ptr<BlockCache> blockCache() const { return nullptr; }
  // A whole frame has been read ahead already: reading it waits for nothing.
  virtual bool frameBuffered() const { return false; }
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

// A message's JSON text, always followed by a NUL. Texts made here are strings; a received
// frame's body becomes the text in place (the JSON is its front and the frame's own zero ends
// it), so a big message is read once and never copied inside the plug-in.
class MessageText {
 public:
  MessageText() = default;
  explicit MessageText(std::string text) : owned_(std::move(text)) {}
  explicit MessageText(std::string_view text) : owned_(text) {}
  explicit MessageText(const char* text) : owned_(text) {}
  MessageText(const MessageText& other) : MessageText(other.view()) {}
  MessageText(MessageText&& other) noexcept { swap(other); }
  MessageText& operator=(MessageText other) noexcept {
    swap(other);
    return *this;
  }
  MessageText& operator=(std::string text) { return *this = MessageText(std::move(text)); }
  MessageText& operator=(const char* text) { return *this = MessageText(text); }
  ~MessageText();

  // Takes over block (from malloc or realloc), which holds the text's size bytes and at least
  // one more (set to NUL); with a cache, the block (capacity bytes) goes back to it at the end.
  static MessageText adopt(char* block, size_t size) noexcept;
  static MessageText adopt(char* block, size_t size, size_t capacity,
                           std::shared_ptr<BlockCache> cache) noexcept;

  const char* data() const { return fromBlock() ? block_ : owned_.data(); }
  const char* c_str() const { return data(); }
  size_t size() const { return fromBlock() ? blockSize_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  // The memory the text holds: a received block's whole capacity.
  size_t heldBytes() const { return fromBlock() ? blockCapacity_ : owned_.size(); }

 private:
  void swap(MessageText& other) noexcept;
  bool fromBlock() const { return block_ != nullptr; }

  std::string owned_;
  char* block_ = nullptr;  // a received body, when set
  size_t blockSize_ = 0;
  size_t blockCapacity_ = 0;
  std::shared_ptr<BlockCache> cache_;  // where block_ goes at the end, when set
};
inline bool operator==(const MessageText& a, const MessageText& b) { return a.view() == b.view(); }
inline bool operator==(const MessageText& a, std::string_view b) { return a.view() == b; }
inline bool operator==(std::string_view a, const MessageText& b) { return a == b.view(); }
inline bool operator!=(const MessageText& a, const MessageText& b) { return !(a == b); }
inline bool operator!=(const MessageText& a, std::string_view b) { return !(a == b); }
inline bool operator!=(std::string_view a, const MessageText& b) { return !(a == b); }
std::ostream& operator<<(std::ostream& out, const MessageText& text);

struct JsonMessage {
  JsonMessage() = default;
  JsonMessage(const std::string& json_, const std::string& className_, uint32_t version_)
      : json(json_), className(className_), version(version_) {}

  MessageText json;       // raw bytes, unchanged
  std::string className;  // raw bytes, unchanged
  uint32_t version = 0;
  // Outgoing only: json holds the unsent end of a frame whose start already went out; it is
  // written as it is, before anything queued after it.
  bool frameTail = false;
};

namespace jsonframe {

// A message's frame as the parts a sink writes (L, json, 0, className, 0, version), pointing
// into the texts, which must outlive it. The texts need no terminating zero of their own.
struct FrameParts {
  static constexpr int kParts = 6;
  unsigned char header[4];
  unsigned char version[4];
  struct iovec parts[kParts];
  int count = kParts;  // fewer when a text is too long for a frame: the parts before it only
  size_t bytes() const;  // of the parts in count
};
void prepareParts(std::string_view json, std::string_view className, uint32_t version,
                  FrameParts& out);
void prepareParts(const JsonMessage& message, FrameParts& out);
// The bytes of parts not yet written, in order.
std::string unwritten(const struct iovec* parts, int count);

// Writes one frame, its parts (L, json+0, className+0, version) in one send. False, with
// the line of the part that failed, when the write fails; false without a line when the stream
// is not connected.
[[nodiscard]] bool writeFrame(FrameSink& sink, const JsonMessage& message);
// Asked before a frame's body takes more than its first piece. A body within most() gets its
// whole block at once; a bigger one (more than its reader may ever hold, as a hostile core
// announces) grows only as its bytes come, and ends the read once it passes most().
class BodyRoom {
 public:
  virtual ~BodyRoom() = default;
  virtual size_t most() const = 0;
  // bytes more for the block; may wait for room. False ends the read.
  [[nodiscard]] virtual bool reserve(size_t bytes) = 0;
  // bytes already counted (a link's spare block, taken with its count) are the frame's now.
  virtual void adopt(size_t bytes) = 0;
};
// Reads one whole, well-formed frame into message. False, with the line naming what was wrong,
// otherwise; fields found before the fault are already set. room, when given, is asked before
// a big body is given its block.
[[nodiscard]] bool readFrame(FrameSource& source, JsonMessage& message, BodyRoom* room = nullptr);

// The frame of a message as one byte string (tests, benchmarks).
std::string encode(const JsonMessage& message);
// Decodes the L bytes that follow the length field (what readFrame checks after reading them).
[[nodiscard]] bool decodeBody(const char* data, uint32_t length, JsonMessage& message);

}  // namespace jsonframe
