#include "NativeMessaging.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "ByteText.h"

namespace native_messaging {

std::string encodeFrame(const std::string& body) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(&frame[0], &length, sizeof length);  // native byte order, as the browsers use
  frame += body;
  return frame;
}

namespace {

// What a byte becomes inside a JSON string: 0 for itself, else the letter of its short escape,
// or 'u' for \u00XX.
struct EscapeTable {
  char of[256] = {};
  EscapeTable() {
    for (int c = 0; c < 0x20; ++c) of[c] = 'u';
    of[static_cast<unsigned char>('\b')] = 'b';
    of[static_cast<unsigned char>('\t')] = 't';
    of[static_cast<unsigned char>('\n')] = 'n';
    of[static_cast<unsigned char>('\f')] = 'f';
    of[static_cast<unsigned char>('\r')] = 'r';
    of[static_cast<unsigned char>('"')] = '"';
    of[static_cast<unsigned char>('\\')] = '\\';
  }
};
const EscapeTable kEscapes;

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const char escape = kEscapes.of[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string framesOf(std::string framed, size_t pieceBytes) {
  constexpr size_t kRoom = sizeof(uint32_t);
  const size_t length = framed.size() - kRoom;
  if (length <= kMaxOutgoing) {
    const uint32_t value = static_cast<uint32_t>(length);
    std::memcpy(&framed[0], &value, kRoom);  // native byte order, as the browsers use
    return framed;
  }
  const std::string_view text(framed.data() + kRoom, length);
  std::string out;
  out.reserve(length + length / 8 + 64);
  for (size_t start = 0; start < length;) {
    const size_t piece = utf8CutPoint(framed, kRoom + start, pieceBytes);
    const size_t at = out.size();
    out.append(kRoom, '\0');
    out += "{\"chunk\":\"";
    appendJsonString(out, text.substr(start, piece));
    start += piece;
    out += start == length ? "\",\"last\":true}" : "\",\"last\":false}";
    const uint32_t value = static_cast<uint32_t>(out.size() - at - kRoom);
    std::memcpy(&out[at], &value, kRoom);
  }
  return out;
}

size_t utf8CutPoint(const std::string& text, size_t start, size_t limit) {
  const size_t remaining = text.size() - start;
  if (remaining <= limit) {
    return remaining;
  }
  // With limit 5 and the 6 bytes of "abcdé", text[5] is the second byte of é, so cut drops to 4
  // and é opens the next piece whole.
  size_t cut = limit;
  // Back up over continuation bytes so that the piece ends on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[start + cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return cut == 0 ? limit : cut;
}

std::vector<std::string> splitMessage(const std::string& text, size_t pieceBytes) {
  std::vector<std::string> out;
  if (text.size() <= kMaxOutgoing) {
    out.push_back(text);
    return out;
  }
  for (size_t start = 0; start < text.size();) {
    const size_t length = utf8CutPoint(text, start, pieceBytes);
    nlohmann::json chunk = {{"chunk", text.substr(start, length)},
                            {"last", start + length == text.size()}};
    // By default dump() throws on invalid UTF-8; with replace, a broken sequence becomes U+FFFD
    // and the split goes on.
    out.push_back(chunk.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    start += length;
  }
  return out;
}

void FrameReader::feed(const char* data, size_t length) {
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  buffer_.append(data, length);
}

bool FrameReader::next(std::string& body) {
  if (failed_ || buffer_.size() - consumed_ < sizeof(uint32_t)) {
    return false;
  }
  uint32_t length = 0;
  std::memcpy(&length, buffer_.data() + consumed_, sizeof length);
  if (length > maxMessage_) {
    failed_ = true;
    return false;
  }
  if (buffer_.size() - consumed_ - sizeof length < length) {
    return false;
  }
  body.assign(buffer_, consumed_ + sizeof length, length);
  consumed_ += sizeof length + length;
  // Erasing moves the unread tail, so it waits until over 1 MiB is consumed and the tail is
  // shorter than the consumed part. Each move then costs less than the bytes already read.
  if (consumed_ > 1024 * 1024 && consumed_ * 2 > buffer_.size()) {
    buffer_.erase(0, consumed_);  // keep the buffer from growing with the stream
    consumed_ = 0;
  }
  return true;
}

ChunkJoiner::Result ChunkJoiner::add(nlohmann::json&& incoming, nlohmann::json& message) {
  if (!incoming.is_object()) {
    return Result::bad;
  }
  const auto chunk = incoming.find("chunk");
  if (chunk == incoming.end()) {
    if (!pieces_.empty()) {
      return Result::bad;  // a plain message inside a series
    }
    message = std::move(incoming);
    return Result::message;
  }
  const auto last = incoming.find("last");
  if (!chunk->is_string() || last == incoming.end() || !last->is_boolean()) {
    return Result::bad;
  }
  std::string& piece = chunk->get_ref<std::string&>();
  if (joinedBytes_ + piece.size() > maxJoined_) {
    pieces_.clear();
    joinedBytes_ = 0;
    return Result::bad;
  }
  const bool whole = last->get<bool>();
  if (!piece.empty()) {
    joinedBytes_ += piece.size();
    // Kept apart (joining would hold the text twice), each at its own size: the parser's
    // buffer may have room for twice as much.
    piece.shrink_to_fit();
    pieces_.push_back(std::move(piece));
  }
  if (!whole) {
    return Result::pending;
  }
  std::vector<std::string> pieces;
  pieces.swap(pieces_);
  joinedBytes_ = 0;
  switch (parseMessage(pieces, message, maxJoined_)) {
    case ParseResult::message:
      return Result::message;
    case ParseResult::refused:
      return Result::refused;
    case ParseResult::broken:
      break;
  }
  return Result::bad;
}

namespace {

// The most the string of a field may hold.
size_t fieldLimit(std::string_view key, size_t maxText) {
  if (key == "json" || key == "jsonBytes") return maxText;
  if (key == "chunk") return kMaxIncoming;
  constexpr std::string_view kSuffix = "Bytes";
  const bool base64 = key.size() > kSuffix.size() &&
                      key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  return base64 ? kMaxFieldBase64 : kMaxFieldBytes;
}

constexpr size_t kMaxKeyBytes = 64;

// Builds the one flat object of a message from the parser's events, refusing the first thing
// that does not fit. Strings are moved out of the parser, never copied.
class FlatMessage {
 public:
  FlatMessage(nlohmann::json& out, size_t maxText) : out_(out), maxText_(maxText) {
    out_ = nlohmann::json();
  }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(int64_t value) { return put(value); }
  bool number_unsigned(uint64_t value) { return put(value); }
  bool number_float(double value, const std::string&) { return put(value); }
  bool string(std::string& value) {
    if (value.size() > fieldLimit(key_, maxText_)) return refuse();
    return put(std::move(value));
  }
  bool binary(nlohmann::json::binary_t&) { return refuse(); }
  bool start_object(size_t) {
    if (started_) return refuse();  // a nested object
    started_ = true;
    out_ = nlohmann::json::object();
    return true;
  }
  bool key(std::string& name) {
    if (out_.size() >= kMaxFields || name.size() > kMaxKeyBytes) return refuse();
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return true; }
  bool start_array(size_t) { return refuse(); }
  bool end_array() { return refuse(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool refused() const { return refused_; }

 private:
  template <typename T>
  bool put(T&& value) {
    if (!started_) return refuse();  // a bare string, number, ...
    out_[key_] = std::forward<T>(value);
    return true;
  }
  bool refuse() {
    refused_ = true;
    return false;
  }
  nlohmann::json& out_;
  size_t maxText_;
  std::string key_;
  bool started_ = false;
  bool refused_ = false;
};

// The characters of a series of pieces, in order, for the parser (an input iterator, read
// once): each piece is freed as soon as it has been read, so the text is not held in full
// beside what the parser builds of it.
class PiecesIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PiecesIterator(std::vector<std::string>& pieces, size_t piece)
      : pieces_(&pieces), piece_(piece) {}
  reference operator*() const { return (*pieces_)[piece_][offset_]; }
  PiecesIterator& operator++() {
    if (++offset_ == (*pieces_)[piece_].size()) {
      std::string().swap((*pieces_)[piece_]);
      ++piece_;  // pieces are never empty
      offset_ = 0;
    }
    return *this;
  }
  bool operator==(const PiecesIterator& other) const {
    return piece_ == other.piece_ && offset_ == other.offset_;
  }
  bool operator!=(const PiecesIterator& other) const { return !(*this == other); }

 private:
  std::vector<std::string>* pieces_;
  size_t piece_;
  size_t offset_ = 0;
};

// Bytes that end a plain run inside a string: the quote, the backslash, control characters.
struct StringStops {
  bool stop[256] = {};
  StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
const StringStops kStops;

// parseCommonMessage's reader: gives up (false) at the first thing it does not read itself.
class CommonReader {
 public:
  CommonReader(std::string_view text, size_t maxText)
      : at_(text.data()), end_(text.data() + text.size()), maxText_(maxText) {}

  bool read(nlohmann::json& out) {
    nlohmann::json object = nlohmann::json::object();
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    if (!take('}')) {
      do {
        skipSpace();
        std::string key;
        if (object.size() >= kMaxFields || !readString(key, kMaxKeyBytes)) return false;
        skipSpace();
        if (!take(':')) return false;
        skipSpace();
        nlohmann::json& field = object[key];
        if (!readValue(fieldLimit(key, maxText_), field)) return false;
        skipSpace();
      } while (take(','));
      if (!take('}')) return false;
    }
    skipSpace();
    if (at_ != end_) return false;
    out = std::move(object);
    return true;
  }

 private:
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool readValue(size_t limit, nlohmann::json& value) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': {
        std::string text;
        if (!readString(text, limit)) return false;
        value = std::move(text);
        return true;
      }
      case 't':
        return literal("true", value, true);
      case 'f':
        return literal("false", value, false);
      case 'n':
        return literal("null", value, nullptr);
      default:
        return readInteger(value);
    }
  }
  template <typename T>
  bool literal(std::string_view word, nlohmann::json& value, T v) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    value = v;
    return true;
  }
  // -?(0|[1-9][0-9]*) of at most 18 digits, not followed by a fraction or an exponent: as the
  // general parser stores it (unsigned when not negative).
  bool readInteger(nlohmann::json& value) {
    const bool negative = take('-');
    const char* digits = at_;
    uint64_t n = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') n = n * 10 + static_cast<uint64_t>(*at_++ - '0');
    const size_t count = static_cast<size_t>(at_ - digits);
    if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    if (negative) {
      value = -static_cast<int64_t>(n);
    } else {
      value = n;
    }
    return true;
  }
  // A string of plain runs and the short escapes, strict UTF-8, at most limit bytes.
  bool readString(std::string& out, size_t limit) {
    if (!take('"')) return false;
    unsigned char high = 0;  // the OR of every byte: whether any is above ASCII
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && !kStops.stop[static_cast<unsigned char>(*at_)]) {
        high |= static_cast<unsigned char>(*at_++);
      }
      out.append(run, static_cast<size_t>(at_ - run));
      if (out.size() > limit || at_ == end_) return false;
      const char c = *at_++;
      if (c == '"') break;
      if (c != '\\' || at_ == end_) return false;  // a control character, or the end
      switch (*at_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // \u and anything else
      }
    }
    return out.size() <= limit && ((high & 0x80) == 0 || byte_text::isValidUtf8(out));
  }
  const char* at_;
  const char* const end_;
  const size_t maxText_;
};

ParseResult resultOf(bool parsed, const FlatMessage& builder, nlohmann::json& out) {
  if (parsed) return ParseResult::message;
  out = nlohmann::json();
  return builder.refused() ? ParseResult::refused : ParseResult::broken;
}

}  // namespace

bool parseCommonMessage(std::string_view text, nlohmann::json& out, size_t maxText) {
  return CommonReader(text, maxText).read(out);
}

ParseResult parseMessage(const std::string& text, nlohmann::json& out, size_t maxText) {
  if (parseCommonMessage(text, out, maxText)) return ParseResult::message;
  FlatMessage builder(out, maxText);
  return resultOf(nlohmann::json::sax_parse(text, &builder), builder, out);
}

ParseResult parseMessage(std::vector<std::string>& pieces, nlohmann::json& out,
                         size_t maxText) {
  FlatMessage builder(out, maxText);
  return resultOf(nlohmann::json::sax_parse(PiecesIterator(pieces, 0),
                                            PiecesIterator(pieces, pieces.size()), &builder),
                  builder, out);
}

}  // namespace native_messaging
