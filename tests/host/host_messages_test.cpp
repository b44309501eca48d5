// The host's side of the native-messaging stream: frames, chunks, and bytes that are not UTF-8.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ByteText.h"
#include "HostSession.h"
#include "NativeMessaging.h"

namespace {

using native_messaging::ChunkJoiner;

// Feeds every body to one joiner, in order, because a series keeps its state between calls. Only
// the result of the final add is reported, so earlier ones are not checked here. With no bodies
// `last` keeps the caller's value, which is why the caller starts it at `bad`. The joined message
// is dumped again so that it can be compared as text.
std::string joinAll(const std::vector<std::string>& bodies, ChunkJoiner::Result& last) {
  ChunkJoiner joiner;
  nlohmann::json message;
  for (const std::string& body : bodies) {
    last = joiner.add(nlohmann::json::parse(body), message);
  }
  return last == ChunkJoiner::Result::message ? message.dump() : std::string();
}

TEST(NativeFrameTest, LengthIsFourBytesInThisMachinesOrder) {
  // Four length bytes and the two of the body make six.
  const std::string frame = native_messaging::encodeFrame("{}");
  ASSERT_EQ(frame.size(), 6u);
  uint32_t length = 0;
  // The bytes are copied into an integer because a string's buffer promises no alignment for a
  // `uint32_t`. Reading them in native order is the point of the check: on a little-endian machine
  // they are 02 00 00 00.
  std::memcpy(&length, frame.data(), 4);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(frame.substr(4), "{}");
}

TEST(NativeFrameTest, ReaderWaitsForWholeMessagesFedByteByByte) {
  // The bodies are 7, 0 and 3 bytes long, so the stream is 11 + 4 + 7 = 22 bytes. The empty one is
  // a frame of nothing but its length, and must come out as an empty message, not be skipped or
  // taken for missing data.
  const std::string stream = native_messaging::encodeFrame("{\"a\":1}") +
                             native_messaging::encodeFrame("") +
                             native_messaging::encodeFrame("[2]");
  native_messaging::FrameReader reader;
  std::vector<std::string> got;
  for (char c : stream) {
    // After each byte the reader is drained, so a body handed out before its last byte, or held
    // back after it, shows as a wrong list or a leftover.
    reader.feed(&c, 1);
    std::string body;
    while (reader.next(body)) got.push_back(body);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "", "[2]"}));
  EXPECT_FALSE(reader.hasPartial());
  EXPECT_FALSE(reader.failed());
}

TEST(NativeFrameTest, LengthAboveTheLimitFailsTheStream) {
  // The limit is 100 and the frame announces 101 bytes.
  native_messaging::FrameReader reader(100);
  const std::string frame = native_messaging::encodeFrame(std::string(101, 'x'));
  reader.feed(frame.data(), frame.size());
  std::string body;
  EXPECT_FALSE(reader.next(body));
  // `next` gives false for a message still incomplete as well as for a broken stream; `failed` is
  // what tells the two apart.
  EXPECT_TRUE(reader.failed());
}

struct SplitCase {
  size_t length;
  const char* unit;  // repeated to that length
};

TEST(ChunkTest, LongTextsSplitUnderOneMiBAtCharacterBoundariesAndJoinBack) {
  const SplitCase cases[] = {
      {native_messaging::kMaxOutgoing, "a"},           // fits: one message
      {native_messaging::kMaxOutgoing + 1, "a"},       // one byte more: chunks
      {3 * 1024 * 1024, "\"\\"},                       // every byte escaped again
      {3 * 1024 * 1024 + 5, "\xe2\x82\xac\xf0\x9f\x98\x80"},  // 3- and 4-byte sequences
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    // Whole units are appended until the length is reached, so the payload may overshoot but never
    // ends inside a character. For 3 MiB + 5 = 3145733 bytes, the 7-byte unit is added 449391
    // times, giving 3145737.
    std::string payload;
    while (payload.size() < cases[i].length) payload += cases[i].unit;
    // Only the message text may be long.
    const std::string text = nlohmann::json({{"json", payload}}).dump();
    const auto bodies = native_messaging::splitMessage(text);
    for (const std::string& body : bodies) {
      EXPECT_LE(body.size(), native_messaging::kMaxOutgoing);
      // Each body must be valid by itself: a cut inside a 3- or 4-byte sequence would leave half a
      // character in both neighbours, even though joining them would restore the text.
      EXPECT_TRUE(byte_text::isValidUtf8(body));
    }
    // The expected count comes from the dumped text, not the payload, since the wrapper
    // {"json":""} adds 11 bytes and escapes add more.
    EXPECT_EQ(bodies.size() == 1, text.size() <= native_messaging::kMaxOutgoing);
    ChunkJoiner::Result last = ChunkJoiner::Result::bad;
    EXPECT_EQ(joinAll(bodies, last), text);
  }
}

TEST(ChunkTest, JoinerRefusesWrongShapesAndOverlongSeries) {
  const char* const bad[] = {
      R"({"chunk": 1, "last": true})",
      R"({"chunk": "x", "last": "yes"})",
      R"({"chunk": "x"})",
      R"({"chunk": "{\"a\":", "last": true})",  // joins to something that is not JSON
      R"([1, 2])",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    // A new joiner for each body keeps one refused shape from affecting the verdict on the next.
    ChunkJoiner joiner;
    nlohmann::json message;
    EXPECT_EQ(joiner.add(nlohmann::json::parse(body), message), ChunkJoiner::Result::bad);
  }
  // Joined JSON that is no message ends the series, not the stream.
  for (const char* body : {R"({"chunk": "[1]", "last": true})", R"({"chunk": "\"s\"", "last": true})",
                           R"({"chunk": "{\"a\": {}}", "last": true})"}) {
    SCOPED_TRACE(body);
    ChunkJoiner joiner;
    nlohmann::json message;
    // These join to valid JSON that is an array, a string, or an object with a nested object. They
    // get `refused`, where a joined text that is not JSON at all gets `bad`.
    EXPECT_EQ(joiner.add(nlohmann::json::parse(body), message), ChunkJoiner::Result::refused);
  }
  ChunkJoiner small(10);
  nlohmann::json message;
  EXPECT_EQ(small.add(nlohmann::json::parse(R"({"chunk": "{\"a\":", "last": false})"), message),
            ChunkJoiner::Result::pending);
  EXPECT_EQ(small.add(nlohmann::json::parse(R"({"chunk": "123456789", "last": true})"), message),
            ChunkJoiner::Result::bad);
  // A plain message in the middle of a series is refused too.
  ChunkJoiner joiner;
  EXPECT_EQ(joiner.add(nlohmann::json::parse(R"({"chunk": "{", "last": false})"), message),
            ChunkJoiner::Result::pending);
  // A fresh joiner takes a body without a chunk as a complete message, as the unsplit texts above
  // rely on. Here the series left open by the first add makes it bad.
  EXPECT_EQ(joiner.add(nlohmann::json::parse(R"({"op": "x"})"), message), ChunkJoiner::Result::bad);
}

// The text is a std::string because several rows are concatenated from the limits at run time.
struct ParseCase {
  std::string text;
  native_messaging::ParseResult result;
};

// `broken` is for text that is not JSON, `refused` for JSON that is not an acceptable message. The
// long array of zeros is never closed and still counts as refused, so that verdict does not depend
// on the text being complete.
TEST(ParseMessageTest, OnlyFlatObjectsWithShortFieldsAreMessages) {
  using native_messaging::ParseResult;
  const std::string small(native_messaging::kMaxFieldBytes, 'x');
  const std::string base64(native_messaging::kMaxFieldBase64, 'Q');
  std::string manyFields = "{";
  // The `<=` makes one field more than the limit. Each key is a different number, so no field
  // replaces another and the count is really exceeded.
  for (size_t i = 0; i <= native_messaging::kMaxFields; ++i) {
    manyFields += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  }
  manyFields += "}";
  const ParseCase cases[] = {
      {R"({"op":"send","link":1,"json":"{}","version":2,"flag":true,"x":null,"f":1.5})",
       ParseResult::message},
      {"{}", ParseResult::message},
      {"{\"className\":\"" + small + "\"}", ParseResult::message},
      {"{\"className\":\"" + small + "x\"}", ParseResult::refused},
      {"{\"titleBytes\":\"" + base64 + "\"}", ParseResult::message},
      {"{\"titleBytes\":\"" + base64 + "QQQQ\"}", ParseResult::refused},
      {"{\"json\":\"" + small + small + "\"}", ParseResult::message},  // the text may be long
      {"{\"jsonBytes\":\"" + small + small + "\"}", ParseResult::message},
      {manyFields, ParseResult::refused},
      {R"([1,2])", ParseResult::refused},
      {R"("text")", ParseResult::refused},
      {"7", ParseResult::refused},
      {"null", ParseResult::refused},
      {R"({"op":"x","deep":{"a":1}})", ParseResult::refused},
      {R"({"op":"x","list":[]})", ParseResult::refused},
      {"[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", ParseResult::refused},
      {"", ParseResult::broken},
      {"not json", ParseResult::broken},
      {R"({"op":)", ParseResult::broken},
      {R"({"op":"x"} trailing)", ParseResult::broken},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    nlohmann::json out;
    EXPECT_EQ(native_messaging::parseMessage(cases[i].text, out), cases[i].result);
    // `out` starts as null for each row, so this also checks that a refused or broken text leaves
    // no object behind.
    EXPECT_EQ(out.is_object(), cases[i].result == ParseResult::message);
  }
  nlohmann::json out;
  // This uses the first row by its index; it must stay a row that parses to a message.
  ASSERT_EQ(native_messaging::parseMessage(cases[0].text, out), ParseResult::message);
  EXPECT_EQ(out, nlohmann::json::parse(cases[0].text));
  // The text's own limit.
  EXPECT_EQ(native_messaging::parseMessage(R"({"json":"12345"})", out, 4), ParseResult::refused);
}

// The bytes are a std::string so that a row can hold a NUL, at which a C string would end.
struct Utf8Case {
  std::string bytes;
  bool valid;
};

TEST(ByteTextTest, StrictUtf8) {
  // Two of the rows worked out: C0 AF carries the bits of 0x2F, which has a one-byte form, and F4
  // 90 80 80 carries 0x110000, one past the last code point.
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},                 // cut short
      {"\xc0\xaf", false},             // overlong '/'
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"a\x80", false},                // stray continuation
      {std::string("\0", 1), true},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(byte_text::isValidUtf8(cases[i].bytes), cases[i].valid);
  }
}

TEST(ByteTextTest, FieldsAreTextWhenValidAndBase64Otherwise) {
  // The second value is given its length because it has a NUL inside; without it the string would
  // end after the first byte.
  for (const std::string& bytes : {std::string("caf\xc3\xa9"), std::string("\xff\x00\x80z", 4),
                                  std::string("ab"), std::string("abc"), std::string("\xfe")}) {
    SCOPED_TRACE(bytes);
    nlohmann::json object = nlohmann::json::object();
    byte_text::put(object, "json", bytes);
    const bool valid = byte_text::isValidUtf8(bytes);
    EXPECT_EQ(object.contains("json"), valid);
    EXPECT_EQ(object.contains("jsonBytes"), !valid);
    std::string back;
    // The object goes through its text form, as it would on the stream. `dump` throws on invalid
    // UTF-8 by default, so bytes stored as plain text by mistake would not get past this line.
    ASSERT_TRUE(byte_text::get(nlohmann::json::parse(object.dump()), "json", back));
    EXPECT_EQ(back, bytes);
  }
}

TEST(ByteTextTest, Base64RefusesWhatIsNotStandardBase64) {
  // In turn: a length that is no multiple of four, padding before data, a single character (6
  // bits, less than a byte), characters outside the alphabet, a line break, and leading padding.
  for (const char* text : {"abc", "ab=c", "a===", "****", "ab\ncd", "=abc"}) {
    SCOPED_TRACE(text);
    std::string bytes;
    EXPECT_FALSE(byte_text::base64Decode(text, bytes));
  }
  std::string bytes;
  EXPECT_TRUE(byte_text::base64Decode("", bytes));
  // Three characters carry 18 bits, of which 16 make the two bytes of "ab".
  EXPECT_TRUE(byte_text::base64Decode("YWI=", bytes));
  EXPECT_EQ(bytes, "ab");
}

// What the common reader takes, the general parser reads the same, to the number types: a
// table of requests it must read itself, one it must leave to the general parser, and each of
// them cut and changed byte by byte.
void expectSameAsTheGeneralParser(const std::string& text, bool& common) {
  nlohmann::json fast;
  common = native_messaging::parseCommonMessage(text, fast);
  // Leaving a text to the general parser is always allowed here; the callers with a fixed
  // expectation check `common` themselves.
  if (!common) return;
  // With exceptions off, bad text gives a discarded value, which the next check reports together
  // with the text.
  const nlohmann::json dom = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(dom.is_discarded()) << text;
  ASSERT_TRUE(dom.is_object()) << text;
  EXPECT_EQ(dom, fast) << text;
  // Comparing values is not enough: nlohmann::json holds a signed 1, an unsigned 1 and 1.0 equal,
  // so the types are compared field by field.
  for (auto it = dom.begin(); it != dom.end(); ++it) {
    EXPECT_EQ(it.value().type(), fast[it.key()].type()) << text << " " << it.key();
  }
  nlohmann::json viaParse;
  EXPECT_EQ(native_messaging::parseMessage(text, viaParse), native_messaging::ParseResult::message);
  EXPECT_EQ(viaParse, dom);
}

TEST(ParseMessageTest, CommonReaderAgreesWithTheGeneralParser) {
  const std::string small(native_messaging::kMaxFieldBytes, 'x');
  // The closing brace is left off so that one table can end the object at sixteen fields and the
  // other can add a seventeenth.
  std::string sixteen = "{";
  for (int i = 0; i < 16; ++i) sixteen += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  const std::vector<std::string> common = {
      R"({"op":"send","link":1,"json":"{\"s\":\"x\"}","className":"echo","version":1,"url":"http://127.0.0.1:8000/"})",
      R"({"op":"startup","link":2,"text1":"","text2":"a\/b","flag1":true,"flag2":false,"url":"u"})",
      R"({"op":"taken","link":3,"count":64})",
      " \t\r\n{ \"a\" : -12 , \"b\":null ,\"c\":0,\"d\":-0 } \n",
      "{}",
      R"({"a":1,"a":"again"})",
      R"({"e":"\"\\\/\b\f\n\r\t"})",
      "{\"t\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      "{\"className\":\"" + small + "\"}",
      R"({"n":999999999999999999})",
      sixteen + "}",
  };
  // Many of these are good JSON, and some are good messages, such as the one with 1.5. The number
  // of 19 digits would fit in 64 bits, yet is left to the general parser, while the one of 18
  // digits above is read directly.
  const std::vector<std::string> general = {
      R"({"u":"\u00e9"})",
      R"({"f":1.5})",
      R"({"f":1e3})",
      R"({"n":1234567890123456789})",
      R"({"n":01})",
      R"({"d":{"a":1}})",
      R"({"l":[]})",
      "[1]",
      "\"text\"",
      "{\"bad\":\"\xff\"}",
      "{\"surrogate\":\"\xed\xa0\x80\"}",
      "{\"overlong\":\"\xc0\xaf\"}",
      "{\"control\":\"a\x01\"}",
      "\xef\xbb\xbf{}",
      "{\"className\":\"" + small + "x\"}",
      std::string("{\"") + std::string(65, 'k') + "\":1}",
      sixteen + ",\"16\":0}",
      R"({"a":1} x)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":tru})",
      "",
  };
  bool read = false;
  for (const std::string& text : common) {
    SCOPED_TRACE(text);
    expectSameAsTheGeneralParser(text, read);
    EXPECT_TRUE(read);
  }
  for (const std::string& text : general) {
    SCOPED_TRACE(text);
    expectSameAsTheGeneralParser(text, read);
    EXPECT_FALSE(read);
  }
  // Quotes, brackets, separators, parts of numbers and literals, a control byte, DEL, and bytes
  // that break UTF-8 when alone: 21 in all.
  const std::string changes = "\"\\{}[],:0-.eEu tn\x01\x7f\x80\xc3";
  for (const auto* table : {&common, &general}) {
    for (const std::string& text : *table) {
      // Every position yields 23 variants, each parsed at full length, so the work grows with the
      // square of the length.
      if (text.size() > 1000) continue;
      for (size_t at = 0; at < text.size(); ++at) {
        // Only agreement matters for the variants: a change may make a text common or stop it
        // being so, and `read` is ignored.
        expectSameAsTheGeneralParser(text.substr(0, at), read);
        expectSameAsTheGeneralParser(text.substr(0, at) + text.substr(at + 1), read);
        for (char c : changes) {
          std::string changed = text;
          changed[at] = c;
          expectSameAsTheGeneralParser(changed, read);
        }
      }
    }
  }
}

// The host's messages are written without a JSON tree: byte for byte what nlohmann::json's dump
// of the same object gives, in one frame or in the same chunks.
std::string framesThroughATree(int link, const std::string& json, const std::string& className,
                               uint32_t version) {
  // The version is written as a signed number, so 0xFFFFFFFF appears as -1. The order of insertion
  // does not matter, since nlohmann::json keeps object keys sorted; the direct encoder has to
  // write them in that order.
  nlohmann::json out = {{"op", "message"}, {"link", link},
                        {"version", static_cast<int32_t>(version)}};
  // Bytes that are not UTF-8 go under "jsonBytes" in base64, so the field names differ between the
  // cases below.
  byte_text::put(out, "json", json);
  byte_text::put(out, "className", className);
  std::string frames;
  for (const std::string& body : native_messaging::splitMessage(
           out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    frames += native_messaging::encodeFrame(body);
  }
  return frames;
}

TEST(MessageFramesTest, DirectEncodingIsTheTreesDump) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  std::string everyByte;
  // The counter is an int because 256 does not fit in a byte. The result is not valid UTF-8 and so
  // travels as base64, while `controls` is valid and tests the escapes.
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  // Long texts: quotes (escaped twice in chunks), a character across the piece's cut, and a
  // text that fits in one message only before its escapes.
  std::string quotes(1200 * 1000, '"');
  // The three-byte character begins at offset 499991, between two quotes that need escaping, and
  // the b's make the text long enough to be split.
  std::string acrossCut = std::string(499990, 'a') + "\"\xe2\x82\xac\"" + std::string(600000, 'b');
  std::string justOver(native_messaging::kMaxOutgoing - 80, 'x');
  justOver += "\\\\\\\\\\\\";
  const struct {
    const char* name;
    std::string json;
    std::string className;
    uint32_t version;
  } cases[] = {
      {"plain", "{\"s\":\"xx\"}", "echo", 1},
      {"empty", "", "", 0},
      {"escapes", "a\"b\\c\b\f\n\r\t/\x7f", "k\"", 7},
      {"controls", controls, "echo", 2},
      {"utf-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9", 3},
      {"not utf-8", "\xff\xfe", "\x80", 4},
      {"every byte", everyByte, "echo", 5},
      {"top version", "{}", "echo", 0xFFFFFFFFu},
      {"quotes", quotes, "echo", 6},
      {"across cut", acrossCut, "echo", 8},
      {"just over", justOver, "echo", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison covers the length prefixes and chunk boundaries too, so a different but
    // equally valid split would fail.
    EXPECT_EQ(HostSession::messageFrames(12, c.json, c.className, c.version),
              framesThroughATree(12, c.json, c.className, c.version));
  }
}

}  // namespace
