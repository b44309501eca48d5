// The frame both ways, over a real socket pair: the exact bytes written, and what the reader
// makes of good and bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Event_posix.h"
#include "JsonMessage.h"
#include "ProcessStream_posix.h"
#include "conn_support.h"

using conntest::be32;
using conntest::SocketPair;
using conntest::TempPluginHome;

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// Everything the peer end receives until the writer's end is closed.
std::string drain(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      return all;
    }
    all.append(buf, static_cast<size_t>(n));
  }
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() : shutdown(true, false), stream(shutdown) {
    stream.adoptSocketForTesting(pair.release(0));
  }
  // The bytes the stream writes for message, as the core sees them.
  std::string written(const JsonMessage& m) {
    EXPECT_TRUE(jsonframe::writeFrame(stream, m));
    (void)stream.close();
    return drain(pair.fds[1]);
  }
  TempPluginHome home;
  SocketPair pair;
  MultiWaitableEvent_posix shutdown;
  ProcessStream_posix stream;
};

TEST_F(FrameTest, WritesTheWorkedExampleAndTheEmptyFrame) {
  EXPECT_EQ(written(JsonMessage("{}", "Abc", 1)),
            bytes({0, 0, 0, 0x0B, 0x7B, 0x7D, 0, 0x41, 0x62, 0x63, 0, 0, 0, 0, 1}));
  EXPECT_EQ(jsonframe::encode(JsonMessage()), bytes({0, 0, 0, 6, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FrameTest, ReadsWhatItWritesWithAnyVersion) {
  const JsonMessage cases[] = {
      {"{\"a\":\"\xc3\xa9\"}", "echo", 0xFFFFFFFFu},
      {"", "", 0},
      {std::string(70000, 'x'), "big", 0x80000000u},
  };
  for (const JsonMessage& c : cases) {
    SCOPED_TRACE(c.className);
    pair.writeAll(1, jsonframe::encode(c));
    JsonMessage got;
    ASSERT_TRUE(jsonframe::readFrame(stream, got));
    EXPECT_EQ(got.json, c.json);
    EXPECT_EQ(got.className, c.className);
    EXPECT_EQ(got.version, c.version);
  }
}

TEST_F(FrameTest, BadFramesGetTheirLine) {
  struct Case {
    const char* name;
    std::string input;  // written by the core, which then closes its end
    const char* line;
  };
  const Case cases[] = {
      {"L = 0", be32(0), "Bad message format, unable to retrieve JSON."},
      {"no zero at all", be32(3) + "abc", "Bad message format, unable to retrieve JSON."},
      {"L = 4 without a second zero", be32(4) + bytes({0x61, 0x62, 0x63, 0}),
       "Bad message format, unable to retrieve class name."},
      {"one version byte short", be32(7) + bytes({0x61, 0, 0x62, 0, 0, 0, 0}),
       "Bad message format, unable to retrieve version."},
      {"cut in the data", be32(11) + bytes({0x7B, 0x7D, 0}), "Failed reading message data."},
      {"cut in the header", bytes({0, 0}), "Failed receiving header."},
      {"huge announced length", be32(0xFFFFFFF0u) + "{}", "Failed reading message data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    MultiWaitableEvent_posix event(true, false);
    ProcessStream_posix s(event);
    s.adoptSocketForTesting(p.release(0));
    p.writeAll(1, c.input);
    p.closeEnd(1);
    // Only this row's lines count: an earlier row's line must not pass a later row.
    const size_t before = home.log().size();
    JsonMessage got;
    EXPECT_FALSE(jsonframe::readFrame(s, got));
    EXPECT_NE(home.log().substr(before).find(c.line), std::string::npos) << home.log().substr(before);
  }
}

TEST_F(FrameTest, FrameOfManyMegabytesArrivesWhole) {
  std::string json(9 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < json.size(); ++i) {
    json[i] = static_cast<char>('A' + i % 23);
  }
  const JsonMessage sent(json, "big", 77);
  std::thread core([&] { pair.writeAll(1, jsonframe::encode(sent)); });
  JsonMessage got;
  const bool ok = jsonframe::readFrame(stream, got);
  core.join();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(got.json == sent.json);
  EXPECT_EQ(got.className, "big");
  EXPECT_EQ(got.version, 77u);
}

// A big frame's block goes back to the link once its message is gone, and the next big frame
// is read into it, the bytes of the new frame only; after the link closes, blocks are freed
// (a leak here fails under the leak checker).
TEST_F(FrameTest, BigFramesReuseTheBlockOfTheLastOne) {
  const size_t big = BlockCache::kSpareFrom + 5000;
  auto frameOf = [](size_t size, char fill, const char* className) {
    return jsonframe::encode(JsonMessage(std::string(size, fill), className, 3));
  };
  auto readOne = [&](const std::string& frame, JsonMessage& got) {
    std::thread core([&] { pair.writeAll(1, frame); });
    const bool ok = jsonframe::readFrame(stream, got);
    core.join();
    return ok;
  };
  const char* firstBlock = nullptr;
  {
    JsonMessage first;
    ASSERT_TRUE(readOne(frameOf(big, 'a', "one"), first));
    firstBlock = first.json.data();
  }
  JsonMessage second;
  ASSERT_TRUE(readOne(frameOf(big - 1000, 'b', "two"), second));
  EXPECT_EQ(second.json.data(), firstBlock);
  EXPECT_TRUE(second.json == std::string(big - 1000, 'b'));
  EXPECT_EQ(second.className, "two");
  EXPECT_EQ(second.json.data()[second.json.size()], '\0');
  // A frame bigger than the spare gets a block of its own.
  {
    JsonMessage third;
    ASSERT_TRUE(readOne(frameOf(big + 1000, 'c', "three"), third));
    EXPECT_TRUE(third.json == std::string(big + 1000, 'c'));
    EXPECT_NE(third.json.data(), firstBlock);
  }
  // Small frames never take the spare.
  JsonMessage small;
  ASSERT_TRUE(readOne(frameOf(100, 'd', "four"), small));
  EXPECT_TRUE(small.json == std::string(100, 'd'));
  (void)stream.close();
  second = JsonMessage();  // given back after the close: freed
}

TEST(BlockCacheTest, KeepsTheBiggestBlockGivenUntilDropped) {
  BlockCache cache;
  size_t capacity = 0;
  EXPECT_EQ(cache.take(1, capacity), nullptr);
  char* small = static_cast<char*>(std::malloc(100));
  char* large = static_cast<char*>(std::malloc(300));
  cache.give(small, 100);
  cache.give(large, 300);  // the smaller one is freed
  EXPECT_EQ(cache.take(301, capacity), nullptr);
  EXPECT_EQ(cache.take(300, capacity), large);
  EXPECT_EQ(capacity, 300u);
  EXPECT_EQ(cache.take(1, capacity), nullptr);  // taken: the cache is empty again
  cache.give(large, 300);
  cache.give(static_cast<char*>(std::malloc(200)), 200);  // smaller than the spare: freed
  EXPECT_EQ(cache.take(250, capacity), large);
  cache.give(large, 300);
  cache.drop();
  EXPECT_EQ(cache.take(1, capacity), nullptr);
  cache.give(static_cast<char*>(std::malloc(400)), 400);  // after the drop: freed
  EXPECT_EQ(cache.take(1, capacity), nullptr);
}

TEST_F(FrameTest, LongerFrameIsAcceptedAndZeroInJsonEndsIt) {
  // L one byte beyond the version: accepted, the extra byte dropped.
  pair.writeAll(1, be32(9) + bytes({0x61, 0, 0x62, 0, 0, 0, 0, 5, 0x7A}));
  JsonMessage got;
  ASSERT_TRUE(jsonframe::readFrame(stream, got));
  EXPECT_EQ(got.json, "a");
  EXPECT_EQ(got.className, "b");
  EXPECT_EQ(got.version, 5u);
  // A zero inside the JSON text: the rest of it is taken as the class name.
  pair.writeAll(1, jsonframe::encode(JsonMessage(std::string("ab\0cd", 5), "k", 2)));
  ASSERT_TRUE(jsonframe::readFrame(stream, got));
  EXPECT_EQ(got.json, "ab");
  EXPECT_EQ(got.className, "cd");
  EXPECT_EQ(got.version, 0x6B000000u);  // "k", its zero and the version's first two bytes
}

TEST_F(FrameTest, LastFrameBeforeTheCoreEndsIsStillRead) {
  pair.writeAll(1, jsonframe::encode(JsonMessage("{\"bye\":1}", "last", 9)));
  pair.closeEnd(1);
  JsonMessage got;
  ASSERT_TRUE(jsonframe::readFrame(stream, got));
  EXPECT_EQ(got.json, "{\"bye\":1}");
  EXPECT_FALSE(jsonframe::readFrame(stream, got));
}

TEST_F(FrameTest, NoSocketMeansFalseWithoutALine) {
  MultiWaitableEvent_posix event(true, false);
  ProcessStream_posix idle(event);
  JsonMessage m;
  EXPECT_FALSE(jsonframe::writeFrame(idle, m));
  EXPECT_FALSE(jsonframe::readFrame(idle, m));
  EXPECT_FALSE(home.logged("Failed"));
}

TEST_F(FrameTest, ReadsOfNothingAndReadsAfterShutdown) {
  char c;
  EXPECT_TRUE(stream.readBytes(&c, 0));
  shutdown.set();
  EXPECT_FALSE(stream.readBytes(&c, 1));
  EXPECT_FALSE(home.logged("Read EOF."));
}

// A core that keeps its socket readable (a flood) must not keep a shutdown from being seen.
TEST_F(FrameTest, ShutdownWinsOverASocketWithBytesWaiting) {
  pair.writeAll(1, conntest::be32(2) + "{}");
  shutdown.set();
  char c;
  EXPECT_FALSE(stream.readBytes(&c, 1));
  JsonMessage got;
  EXPECT_FALSE(jsonframe::readFrame(stream, got));
}

TEST_F(FrameTest, ShutdownWakesAPendingRead) {
  std::thread stopper([this] { shutdown.set(); });
  JsonMessage got;
  EXPECT_FALSE(jsonframe::readFrame(stream, got));
  stopper.join();
  EXPECT_TRUE(home.logged("Failed receiving header."));
}

TEST_F(FrameTest, BigWriteArrivesWholeAndInOrder) {
  std::string big(8 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7919) % 26);
  }
  std::string received;
  const int peer = pair.fds[1];
  std::thread reader([&] { received = drain(peer); });
  EXPECT_TRUE(stream.writeBytes(big.data(), static_cast<int>(big.size())));
  (void)stream.close();
  reader.join();
  EXPECT_EQ(received.size(), big.size());
  EXPECT_TRUE(received == big);
}

// A core that reads what is there gets a small frame whole: one wake-up per message, not one per
// part.
TEST_F(FrameTest, SmallFrameArrivesInOneRead) {
  ASSERT_TRUE(jsonframe::writeFrame(stream, JsonMessage("{\"a\":1}", "echo", 7)));
  char buf[256];
  const ssize_t n = read(pair.fds[1], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            be32(17) + "{\"a\":1}" + bytes({0}) + "echo" + bytes({0}) + be32(7));
}

// The socket takes a big frame in many pieces that end inside any of its parts.
TEST_F(FrameTest, BigFrameResumesInTheRightPartAfterEveryPartialSend) {
  std::string json(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < json.size(); ++i) {
    json[i] = static_cast<char>('a' + (i * 31) % 26);
  }
  const std::string className(200000, 'K');
  std::string received;
  const int peer = pair.fds[1];
  std::thread reader([&] { received = drain(peer); });
  EXPECT_TRUE(jsonframe::writeFrame(stream, JsonMessage(json, className, 0x01020304)));
  (void)stream.close();
  reader.join();
  EXPECT_TRUE(received == be32(static_cast<uint32_t>(json.size() + className.size() + 6)) + json +
                              bytes({0}) + className + bytes({0}) + bytes({1, 2, 3, 4}));
}

// The main thread's bounded write of a big frame: while the core reads, all of it goes out
// (the budget here is far beyond what the write takes); when the core does not read, the call
// comes back once its time is up, with what is left in the parts, and the rest still follows
// in order.
TEST_F(FrameTest, BoundedWriteSendsAllToAReaderAndGivesUpOnACoreThatDoesNotRead) {
  std::string big(8 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 131) % 26);
  }
  const int peer = pair.fds[1];
  {
    std::string received;
    std::thread reader([&] {
      while (received.size() < big.size()) {
        char buf[65536];
        const ssize_t n = read(peer, buf, sizeof buf);
        if (n <= 0) return;
        received.append(buf, static_cast<size_t>(n));
      }
    });
    struct iovec part = {big.data(), big.size()};
    EXPECT_EQ(stream.writePartsWithin(&part, 1, 60 * 1000), 1);
    reader.join();
    EXPECT_TRUE(received == big);
  }
  struct iovec part = {big.data(), big.size()};
  EXPECT_EQ(stream.writePartsWithin(&part, 1, 20), 0);
  ASSERT_GT(part.iov_len, 0u);
  ASSERT_LT(part.iov_len, big.size());
  const size_t taken = big.size() - part.iov_len;
  std::string received;
  std::thread reader([&] { received = drain(peer); });
  EXPECT_TRUE(stream.writeBytes(part.iov_base, static_cast<int>(part.iov_len)));
  (void)stream.close();
  reader.join();
  EXPECT_TRUE(received == big) << taken << " bytes went out before the rest";
}

TEST_F(FrameTest, WritingToAGoneCoreFailsWithoutASignal) {
  struct sigaction old;
  struct sigaction dflt = {};
  dflt.sa_handler = SIG_DFL;  // a SIGPIPE would end this test process
  ASSERT_EQ(sigaction(SIGPIPE, &dflt, &old), 0);
  pair.closeEnd(1);
  EXPECT_FALSE(jsonframe::writeFrame(stream, JsonMessage("{}", "x", 1)));
  EXPECT_TRUE(home.logged("Write failed, broken pipe."));
  EXPECT_TRUE(home.logged("Failed writing message header."));
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(FrameTest, WriteToACoreThatStoppedReadingGivesUpAtShutdown) {
  const std::string big(16 * 1024 * 1024, 'z');  // far more than the socket buffers hold
  std::atomic<bool> result{true};
  std::thread writer([&] { result = jsonframe::writeFrame(stream, JsonMessage(big, "x", 1)); });
  // The writer is stuck once the socket's buffers are full.
  ASSERT_TRUE(conntest::eventually([&] {
    int pending = 0;
    return ioctl(pair.fds[1], FIONREAD, &pending) == 0 && pending > 100000;
  }));
  shutdown.set();
  writer.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(home.logged("Write given up because the connection is shutting down."));
  EXPECT_TRUE(home.logged("Failed writing JSON."));
}

}  // namespace
