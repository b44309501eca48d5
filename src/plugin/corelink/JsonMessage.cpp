#include "JsonMessage.h"

#include <algorithm>
#include <cstring>
#include <new>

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
uint32_t frameLength(const JsonMessage& message) {
  return static_cast<uint32_t>(message.json.size() + message.className.size() + 6);
}

// A string and its terminating zero: c_str() ends in that zero.
struct iovec terminated(const std::string& text) {
  return {const_cast<char*>(text.c_str()), text.size() + 1};
}

}  // namespace

namespace jsonframe {

bool writeFrame(FrameSink& sink, const JsonMessage& message) {
  static const char* const kFailures[] = {"Failed writing message header.", "Failed writing JSON.",
                                          "Failed writing classname.", "Failed writing version."};
  if (!sink.connected()) {
    return false;
  }
  unsigned char header[4];
  putBigEndian(frameLength(message), header);
  unsigned char version[4];
  putBigEndian(message.version, version);
  struct iovec parts[4] = {{header, 4}, terminated(message.json), terminated(message.className),
                           {version, 4}};
  // A text too long for the frame is never sent: the parts before it go, then it fails.
  int count = 4;
  if (message.json.size() >= static_cast<size_t>(INT32_MAX)) {
    count = 1;
  } else if (message.className.size() >= static_cast<size_t>(INT32_MAX)) {
    count = 2;
  }
  const int written = sink.writeParts(parts, count);
  if (written == 4) {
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
    message.json.assign(data, jsonLength);
  }
  return ok;
}

// The frame's data is read into a string that grows as the bytes arrive, up to the announced
// size: a core that announces gigabytes and sends nothing costs one piece, not gigabytes.
constexpr size_t kReadPiece = 4u << 20;

bool readFrame(FrameSource& source, JsonMessage& message) {
  if (!source.connected()) {
    return false;
  }
  unsigned char header[4];
  if (!source.readBytes(header, 4)) {
    DLOG("Failed receiving header.");
    return false;
  }
  const uint32_t length = getBigEndian(header);
  if (length > kReadPiece) {
    DLOG("Reading a frame of %u bytes.", static_cast<unsigned>(length));
  }
  std::string buffer;
  size_t done = 0;
  do {
    const size_t piece = std::min<size_t>(length - done, kReadPiece);
    try {
      buffer.resize(done + piece);  // zero-filled
    } catch (const std::bad_alloc&) {
      DLOG("Out of memory.");
      return false;
    }
    if (!source.readBytes(&buffer[done], static_cast<int>(piece))) {
      DLOG("Failed reading message data.");
      return false;
    }
    done += piece;
  } while (done < length);
  size_t jsonLength = kNotFound;
  const bool ok = locateFields(buffer.data(), length, message, jsonLength);
  if (jsonLength != kNotFound) {
    // The JSON text is the front of the buffer: keep it without copying.
    buffer.resize(jsonLength);
    message.json = std::move(buffer);
  }
  return ok;
}

std::string encode(const JsonMessage& message) {
  std::string out;
  unsigned char field[4];
  putBigEndian(frameLength(message), field);
  out.append(reinterpret_cast<const char*>(field), 4);
  out.append(message.json);
  out.push_back('\0');
  out.append(message.className);
  out.push_back('\0');
  putBigEndian(message.version, field);
  out.append(reinterpret_cast<const char*>(field), 4);
  return out;
}

}  // namespace jsonframe
