#include "JsonMessage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>

#include "Log.h"

namespace {

void putBigEndian(uint32_t value, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

uint32_t getBigEndian(const unsigned char in[4]) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// L as the sender computes it (wraps like the 32-bit field for texts beyond 4 GB).
uint32_t frameLength(size_t json, size_t className) {
  return static_cast<uint32_t>(json + className + 6);
}

// The zero that ends each text in a frame.
char kZero = 0;

struct iovec partOf(std::string_view text) { return {const_cast<char*>(text.data()), text.size()}; }

// A received body, freed unless a text takes it over.
using Block = std::unique_ptr<char, decltype(&std::free)>;

}  // namespace

char* BlockCache::take(size_t bytes, size_t& capacity) {
  Synchronized guard(lock_);
  if (spare_ == nullptr || spareCapacity_ < bytes) return nullptr;
  char* block = spare_;
  capacity = spareCapacity_;
  spare_ = nullptr;
  spareCapacity_ = 0;
  return block;
}

void BlockCache::letGo(size_t capacity) {
  if (room_ != nullptr && capacity != 0) room_->let(capacity);
}

void BlockCache::give(char* block, size_t capacity) {
  char* unwanted = block;
  size_t unwantedCount = 0;
  {
    Synchronized guard(lock_);
    if (!dropped_ && capacity > spareCapacity_ &&
        (room_ == nullptr || room_->hold(capacity, weak_from_this()))) {
      unwanted = spare_;
      unwantedCount = spareCapacity_;
      spare_ = block;
      spareCapacity_ = capacity;
    }
  }
  std::free(unwanted);
  letGo(unwantedCount);
}

bool BlockCache::freeSpare() {
  char* spare = nullptr;
  size_t count = 0;
  {
    Synchronized guard(lock_);
    spare = spare_;
    count = spareCapacity_;
    spare_ = nullptr;
    spareCapacity_ = 0;
  }
  std::free(spare);
  letGo(count);
  return spare != nullptr;
}

void BlockCache::drop() {
  {
    Synchronized guard(lock_);
    dropped_ = true;
  }
  (void)freeSpare();
}

MessageText::~MessageText() {
  if (cache_ != nullptr && block_ != nullptr) {
    cache_->give(block_, blockCapacity_);
  } else {
    std::free(block_);
  }
}

MessageText MessageText::adopt(char* block, size_t size) noexcept {
  MessageText text;
  block[size] = '\0';
  text.block_ = block;
  text.blockSize_ = size;
  text.blockCapacity_ = size + 1;
  return text;
}

MessageText MessageText::adopt(char* block, size_t size, size_t capacity,
                               std::shared_ptr<BlockCache> cache) noexcept {
  MessageText text = adopt(block, size);
  text.blockCapacity_ = capacity;
  text.cache_ = std::move(cache);
  return text;
}

void MessageText::swap(MessageText& other) noexcept {
  owned_.swap(other.owned_);
  std::swap(block_, other.block_);
  std::swap(blockSize_, other.blockSize_);
  std::swap(blockCapacity_, other.blockCapacity_);
  cache_.swap(other.cache_);
}

std::ostream& operator<<(std::ostream& out, const MessageText& text) { return out << text.view(); }

namespace {

size_t partBytes(const struct iovec* parts, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    total += parts[i].iov_len;
  }
  return total;
}

}  // namespace

namespace jsonframe {

size_t FrameParts::bytes() const { return partBytes(parts, count); }

void prepareParts(std::string_view json, std::string_view className, uint32_t version,
                  FrameParts& out) {
  putBigEndian(frameLength(json.size(), className.size()), out.header);
  putBigEndian(version, out.version);
  out.parts[0] = {out.header, 4};
  out.parts[1] = partOf(json);
  out.parts[2] = {&kZero, 1};
  out.parts[3] = partOf(className);
  out.parts[4] = {&kZero, 1};
  out.parts[5] = {out.version, 4};
  // A text too long for the frame is never sent: the parts before it go, then it fails.
  out.count = FrameParts::kParts;
  if (json.size() >= static_cast<size_t>(INT32_MAX)) {
    out.count = 1;
  } else if (className.size() >= static_cast<size_t>(INT32_MAX)) {
    out.count = 3;
  }
}

void prepareParts(const JsonMessage& message, FrameParts& out) {
  prepareParts(message.json.view(), message.className, message.version, out);
}

std::string unwritten(const struct iovec* parts, int count) {
  std::string out;
  out.reserve(partBytes(parts, count));  // one allocation: a big tail is never held twice
  for (int i = 0; i < count; ++i) {
    out.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  }
  return out;
}

bool writeFrame(FrameSink& sink, const JsonMessage& message) {
  // By part: each text's zero belongs to the text.
  static const char* const kFailures[] = {"Failed writing message header.", "Failed writing JSON.",
                                          "Failed writing JSON.", "Failed writing classname.",
                                          "Failed writing classname.", "Failed writing version."};
  if (!sink.connected()) {
    return false;
  }
  FrameParts frame;
  prepareParts(message, frame);
  const int written = sink.writeParts(frame.parts, frame.count);
  if (written == FrameParts::kParts) {
    return true;
  }
  DLOG("%s", kFailures[written]);
  return false;
}

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// Finds the two zero bytes and reads the version; sets className and version and gives the
// length of the JSON text (kNotFound without its zero). Logs what is missing.
bool locateFields(const char* data, uint32_t length, JsonMessage& message, size_t& jsonLength) {
  const char* end = data + length;
  const char* jsonEnd = length == 0 ? nullptr : static_cast<const char*>(memchr(data, 0, length));
  if (jsonEnd == nullptr) {
    DLOG("Bad message format, unable to retrieve JSON.");
    return false;
  }
  jsonLength = static_cast<size_t>(jsonEnd - data);
  const char* classStart = jsonEnd + 1;
  const char* classEnd =
      classStart < end ? static_cast<const char*>(memchr(classStart, 0, end - classStart))
                       : nullptr;
  if (classEnd == nullptr) {
    DLOG("Bad message format, unable to retrieve class name.");
    return false;
  }
  message.className.assign(classStart, classEnd);
  const uint64_t needed = static_cast<uint64_t>(jsonLength) + message.className.size() + 6;
  if (needed > length) {
    DLOG("Bad message format, unable to retrieve version.");
    return false;
  }
  message.version = getBigEndian(reinterpret_cast<const unsigned char*>(classEnd + 1));
  return true;
}

}  // namespace

bool decodeBody(const char* data, uint32_t length, JsonMessage& message) {
  size_t jsonLength = kNotFound;
  const bool ok = locateFields(data, length, message, jsonLength);
  if (jsonLength != kNotFound) {
    message.json = MessageText(std::string_view(data, jsonLength));
  }
  return ok;
}

namespace {

// The frame's data is read into a block of one small piece first: a core that announces
// gigabytes and sends nothing costs that piece, not gigabytes. Once the piece has arrived the
// block takes the announced size at once (growing it copies at most the piece) and the rest is
// read straight into it. Nothing is zero-filled.
constexpr size_t kFirstPiece = 64 * 1024;
constexpr size_t kLargeFrame = 4u << 20;  // logged when read
constexpr size_t kReadPiece = size_t{1} << 30;  // per read call, which takes an int

// A block this big is backed by huge pages where the system offers them on request: each of
// its pages is new memory the kernel must fault in and clear, and a message of a hundred
// megabytes otherwise spends more time there than in the socket.
constexpr size_t kHugePagesFrom = 4u << 20;
constexpr uintptr_t kPage = 4096;

void adviseHugePages(char* block, size_t bytes) {
  if (bytes < kHugePagesFrom) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  // Advice only: where it is refused, the block works the same with small pages.
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Room for the body and one byte more, for the NUL that ends the text when the body has none
// of its own at the end.
[[nodiscard]] bool growBlock(Block& block, size_t bodyBytes) {
  char* grown = static_cast<char*>(std::realloc(block.get(), bodyBytes + 1));
  if (grown == nullptr) {
    return false;
  }
  (void)block.release();
  block.reset(grown);
  return true;
}

// The whole body into the cache's spare once its first piece (done bytes) is in, when the
// spare is big enough; capacity is the block's size then. The spare's count passes to the
// frame's reservation.
[[nodiscard]] bool takeSpare(BlockCache* cache, BodyRoom* bodyRoom, size_t done, size_t length,
                             Block& block, size_t& capacity) {
  if (cache == nullptr || length < BlockCache::kSpareFrom) return false;
  size_t spareCapacity = 0;
  char* spare = cache->take(length + 1, spareCapacity);
  if (spare == nullptr) return false;
  if (bodyRoom != nullptr) {
    bodyRoom->adopt(spareCapacity);
  } else {
    cache->letGo(spareCapacity);
  }
  std::memcpy(spare, block.get(), done);
  block.reset(spare);
  capacity = spareCapacity;
  return true;
}

// The block's next size once room is filled: the whole body, or, for a body bigger than the
// reader may hold, twice the room; 0 (logged) once that passes what it may hold.
size_t nextRoom(uint32_t length, size_t room, const BodyRoom* bodyRoom) {
  if (bodyRoom == nullptr || length <= bodyRoom->most()) {
    return length;
  }
  const size_t next = std::min<size_t>(length, room * 2);
  if (next > bodyRoom->most()) {
    DLOG("A frame of %u bytes is more than the page may hold (%zu bytes); ending the link.",
         static_cast<unsigned>(length), bodyRoom->most());
    return 0;
  }
  return next;
}

// The body of length bytes into block (capacity bytes). False (logged) when memory or the
// stream fails, or the body passes what the reader may hold.
[[nodiscard]] bool readBody(FrameSource& source, uint32_t length, Block& block,
                            size_t& capacity, BodyRoom* bodyRoom) {
  const std::shared_ptr<BlockCache> cache = source.blockCache();
  // The first piece only, until its bytes have come; then the whole body.
  size_t room = std::min<size_t>(length, kFirstPiece);
  if (!growBlock(block, room)) {
    DLOG("Out of memory.");
    return false;
  }
  capacity = room + 1;
  size_t done = 0;
  while (done < length) {
    if (done == room) {
      const size_t next = nextRoom(length, room, bodyRoom);
      if (next == 0) {
        DLOG("Failed reading message data.");
        return false;
      }
      // The whole body at once may come from the link's spare block; a body grown in steps
      // (one bigger than the page may hold at once) is grown in place.
      if (next != length || !takeSpare(cache.get(), bodyRoom, done, length, block, capacity)) {
        if (bodyRoom != nullptr && !bodyRoom->reserve(next - room)) {
          DLOG("Failed reading message data.");
          return false;
        }
        if (!growBlock(block, next)) {
          DLOG("Out of memory.");
          return false;
        }
        capacity = next + 1;
        if (next == length) adviseHugePages(block.get() + done, length - done);
      }
      room = next;
    }
    const size_t piece = std::min(room - done, kReadPiece);
    if (!source.readBytes(block.get() + done, static_cast<int>(piece))) {
      DLOG("Failed reading message data.");
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

bool readFrame(FrameSource& source, JsonMessage& message, BodyRoom* room) {
  if (!source.connected()) {
    return false;
  }
  unsigned char header[4];
  if (!source.readBytes(header, 4)) {
    DLOG("Failed receiving header.");
    return false;
  }
  const uint32_t length = getBigEndian(header);
  if (length > kLargeFrame) {
    DLOG("Reading a frame of %u bytes.", static_cast<unsigned>(length));
  }
  Block block(nullptr, &std::free);
  size_t capacity = 0;
  if (!readBody(source, length, block, capacity, room)) {
    return false;
  }
  size_t jsonLength = kNotFound;
  const bool ok = locateFields(block.get(), length, message, jsonLength);
  if (jsonLength != kNotFound) {
    // The JSON text is the front of the body: kept where it was read.
    if (capacity >= BlockCache::kSpareFrom) {
      message.json = MessageText::adopt(block.release(), jsonLength, capacity, source.blockCache());
    } else {
      message.json = MessageText::adopt(block.release(), jsonLength);
    }
  }
  return ok;
}

std::string encode(const JsonMessage& message) {
  std::string out;
  unsigned char field[4];
  putBigEndian(frameLength(message.json.size(), message.className.size()), field);
  out.append(reinterpret_cast<const char*>(field), 4);
  out.append(message.json.view());
  out.push_back('\0');
  out.append(message.className);
  out.push_back('\0');
  putBigEndian(message.version, field);
  out.append(reinterpret_cast<const char*>(field), 4);
  return out;
}

}  // namespace jsonframe
