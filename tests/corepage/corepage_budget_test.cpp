// The page's budget, through the test browser and the built plug-in against the hostile core
// (examples/echocore/hostilecore.cpp): a page that opens links without end, queues text for
// cores that never read (started or not), or lets many cores flood it while it is busy, gets
// false or waits, and the memory the plug-in holds for it stays under the documented bound:
// 256 MiB queued + 192 MiB held + a little per link, under 512 MiB above the browser's own.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestBrowser.h"
#include "corepage_support.h"

namespace {

using corepage::DataHome;
using corepage::LogSince;
using corepage::PageCallbacks;
using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;
namespace fs = std::filesystem;

const ::testing::Environment* const dataHome =
    ::testing::AddGlobalTestEnvironment(new DataHome);

constexpr size_t kMiB = size_t{1} << 20;
// The build's figures (src/plugin/corelink/CMakeLists.txt).
constexpr size_t kLinks = TARSEL_PAGE_MAX_LINKS;
constexpr size_t kQueued = TARSEL_PAGE_MAX_QUEUED_BYTES;
constexpr size_t kHeld = TARSEL_PAGE_MAX_HELD_BYTES;
// What the page's links may hold above the browser's own, whatever the page and its cores do.
constexpr size_t kBound = 512 * kMiB;

}  // namespace

// The sanitizers' count, where their allocator runs (freed blocks in quarantine do not count).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// Bytes the process has allocated and not freed; the plug-in is loaded into this process.
size_t allocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Polls for a condition with nothing to wait on (other processes' files).
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PageBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    corepage::resetPluginDir();
    corepage::installCore(fs::path(TARSEL_BINARY_DIR) / "examples" / "echocore" / "hostile");
    plugin = newPage();
  }
  void TearDown() override {
    for (const ObjectRef& core : cores) (void)browser.invoke(core, "disconnect");
    cores.clear();
    pages.clear();
    plugin = {};
    other = {};
  }
  ObjectRef newPage() {
    testbrowser::InstanceOptions options;
    options.pageUrl = "http://127.0.0.1:8080/app/index.html";
    return browser.createInstance(options).scriptableObject();
  }
  // A new Core of the page with its recorder.
  ObjectRef& newCore(const ObjectRef& page = ObjectRef()) {
    cores.push_back(browser.invoke(page ? page : plugin, "createModule", {"Core"}).value.asObject());
    pages.push_back(std::make_unique<PageCallbacks>(browser));
    return cores.back();
  }
  CallResult startLast(const std::string& mode, const std::string& name = "x") {
    return browser.invoke(cores.back(), "startup",
                          {Value(pages.back()->onMessage), Value(pages.back()->onDropped), mode,
                           name, false, false});
  }

  testbrowser::Browser browser;
  ObjectRef plugin;
  ObjectRef other;
  std::vector<ObjectRef> cores;
  std::vector<std::unique_ptr<PageCallbacks>> pages;
};

// A page that starts links without end gets false once it has its figure of live links, with
// a line; one link closed makes room for one more, and another page has links of its own.
TEST_F(PageBudget, APageThatStartsLinksWithoutEndGetsFalseAtItsFigure) {
  const size_t before = allocatedBytes();
  LogSince log;
  size_t started = 0;
  for (size_t i = 0; i < 3 * kLinks; ++i) {
    newCore();
    const CallResult r = startLast("echo");
    ASSERT_FALSE(r.threw()) << r;
    if (r.value != Value(true)) break;
    ++started;
  }
  EXPECT_EQ(started, kLinks);
  EXPECT_TRUE(log.has("The page has 64 links, as many as it may have; start refused."))
      << log.text();
  EXPECT_LT(allocatedBytes() - before, kBound);
  // Every started link works.
  for (size_t i = 0; i < started; ++i) {
    EXPECT_EQ(browser.invoke(cores[i], "sendMessage", {"{}", "echo", 1}).value, Value(true));
  }
  ASSERT_TRUE(browser.pumpUntil([&] {
    for (size_t i = 0; i < started; ++i) {
      if (pages[i]->messages.empty()) return false;
    }
    return true;
  }));
  EXPECT_EQ(browser.invoke(cores[0], "disconnect").value, Value(true));
  EXPECT_EQ(startLast("echo").value, Value(true));
  other = newPage();
  newCore(other);
  EXPECT_EQ(startLast("echo").value, Value(true));
}

// Never-started Core objects and started cores that never read, all of one page: what the page
// may queue is one figure for all of them together, not one per object.
TEST_F(PageBudget, TextQueuedForCoresThatNeverReadIsOneFigureForThePage) {
  for (int i = 0; i < 8; ++i) newCore();  // never started
  for (int i = 0; i < 8; ++i) {
    newCore();
    ASSERT_EQ(startLast("never-read").value, Value(true));
  }
  ASSERT_TRUE(browser.pumpUntil([&] {
    for (size_t i = 8; i < 16; ++i) {
      if (pages[i]->messages.empty()) return false;
    }
    return true;
  }));
  const size_t before = allocatedBytes();
  const std::string text(kMiB, 'x');
  LogSince log;
  size_t accepted = 0;
  std::vector<bool> refused(cores.size(), false);
  size_t refusing = 0;
  while (refusing < cores.size()) {
    for (size_t i = 0; i < cores.size(); ++i) {
      if (refused[i]) continue;
      if (browser.invoke(cores[i], "sendMessage", {text, "echo", 1}).value == Value(true)) {
        accepted += text.size();
        // Without a page figure this would go on to 16 x 256 MiB: stop well before.
        ASSERT_LE(accepted, kBound) << "no figure for the page";
      } else {
        refused[i] = true;
        ++refusing;
      }
    }
  }
  EXPECT_TRUE(log.has("CCore::sendMessage: out of memory.")) << log.text();
  // The figure, plus what the started cores' sockets took before they stopped taking anything.
  EXPECT_GE(accepted, kQueued - kMiB);
  EXPECT_LE(accepted, kQueued + 8 * 8 * kMiB);
  EXPECT_LT(allocatedBytes() - before, kBound);
  // A Core whose link ends gives its share back: the page may queue again.
  EXPECT_EQ(browser.invoke(cores[0], "disconnect").value, Value(true));
  EXPECT_EQ(browser.invoke(cores[8], "disconnect").value, Value(true));
  EXPECT_EQ(browser.invoke(cores[9], "sendMessage", {text, "echo", 1}).value, Value(true));
}

// Eight cores flood the page with 1 MiB frames while the page takes nothing: the plug-in
// stops reading once the page holds its figure (each link's own window would allow 64 MiB),
// and then everything arrives, in order.
TEST_F(PageBudget, FloodsOfManyLinksAreHeldWithinThePageFigure) {
  constexpr size_t kFloods = 8;
  const size_t before = allocatedBytes();
  for (size_t i = 0; i < kFloods; ++i) {
    newCore();
    ASSERT_EQ(startLast("flood-1m", "f" + std::to_string(i)).value, Value(true));
  }
  // Every core has found its socket full for a while: the plug-in has stopped reading.
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < kFloods; ++i) {
      if (!fs::exists(DataHome::pluginDir() / ("stalled-f" + std::to_string(i)))) return false;
    }
    return true;
  }));
  // The figure, a frame being read per link and the links' own buffers.
  EXPECT_LT(allocatedBytes() - before, kHeld + kFloods * 2 * kMiB);
  EXPECT_LT(allocatedBytes() - before, kBound);
  // Then every link goes on (a link left waiting for the page's room would stay short).
  auto counts = [&] {
    std::string out;
    for (size_t i = 0; i < kFloods; ++i) out += " " + std::to_string(pages[i]->messages.size());
    return out;
  };
  ASSERT_TRUE(browser.pumpUntil(
      [&] {
        for (size_t i = 0; i < kFloods; ++i) {
          if (pages[i]->messages.size() < 32) return false;
        }
        return true;
      },
      std::chrono::seconds(120)))
      << "messages per link:" << counts();
  for (size_t i = 0; i < kFloods; ++i) {
    SCOPED_TRACE(i);
    const auto& got = pages[i]->messages;
    for (size_t n = 0; n < got.size(); ++n) {
      ASSERT_EQ(got[n][2], Value(static_cast<int>(n)));
    }
    EXPECT_EQ(pages[i]->dropped(), 0u);
  }
}

long virtualKiB() {
  const std::string status = testsupport::readFile("/proc/self/status");
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 7));
}

// Cores that announce frames of almost 4 GiB and send 256 KiB of each: the plug-in maps no
// gigabytes for them (adjacent blocks of that size made one mapping larger than memory and
// swap, and the kernel then refused every fork), and a core started after them still starts.
TEST_F(PageBudget, AnnouncedHugeFramesTakeNoAddressSpaceAndCoresStillStart) {
  constexpr size_t kHuge = 8;
  const long before = virtualKiB();
  for (size_t i = 0; i < kHuge; ++i) {
    newCore();
    ASSERT_EQ(startLast("huge-start", "h" + std::to_string(i)).value, Value(true));
  }
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < kHuge; ++i) {
      if (!fs::exists(DataHome::pluginDir() / ("taken-h" + std::to_string(i)))) return false;
    }
    return true;
  }));
  // Less than one announced frame for all of them (threads' stacks and allocator arenas of
  // the links count here too: about 70 MiB a thread in a plain build).
  EXPECT_LT(virtualKiB() - before, 4 * 1024 * 1024) << "KiB of address space added";
  newCore();
  ASSERT_EQ(startLast("echo").value, Value(true));
  EXPECT_EQ(browser.invoke(cores.back(), "sendMessage", {"{}", "echo", 1}).value, Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return pages.back()->messages.size() == 1; }))
      << pages.back()->describe();
}

// Big replies of many links, each taken and dropped by the page: the blocks the links keep for
// their next big frame count in the page's figure, so what stays held after the page has taken
// everything is under it, not a block per link.
TEST_F(PageBudget, BlocksKeptForTheNextBigFrameCountInThePageFigure) {
  constexpr size_t kBigLinks = 16;
  const std::string big(20 * kMiB, 'x');
  for (size_t i = 0; i < kBigLinks; ++i) {
    newCore();
    ASSERT_EQ(startLast("echo").value, Value(true));
  }
  const size_t before = allocatedBytes();
  for (size_t i = 0; i < kBigLinks; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(browser.invoke(cores[i], "sendMessage", {big, "echo", 1}).value, Value(true));
    ASSERT_TRUE(browser.pumpUntil([&] { return pages[i]->messages.size() == 1; },
                                  std::chrono::seconds(120)))
        << pages[i]->describe();
    EXPECT_EQ(pages[i]->messages[0][0].asString().size(), big.size());
    pages[i]->messages.clear();  // the page lets the reply go
    pages[i]->events.clear();
  }
  browser.pump();
  // The test browser keeps a copy of every call's arguments: the replies count here too.
  EXPECT_LT(allocatedBytes() - before, kHeld + kBigLinks * (big.size() + 2 * kMiB));
  // The links still take big frames.
  ASSERT_EQ(browser.invoke(cores[0], "sendMessage", {big, "echo", 2}).value, Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return pages[0]->messages.size() == 1; },
                                std::chrono::seconds(120)))
      << pages[0]->describe();
}

// A link whose kept block fills most of the page's figure, then a bigger frame: the block is let
// go for it, instead of the frame waiting for room only that block holds.
TEST_F(PageBudget, ABiggerFrameThanTheKeptBlockIsNotLeftWaitingForIt) {
  newCore();
  ASSERT_EQ(startLast("echo").value, Value(true));
  const size_t sizes[] = {100 * kMiB, 120 * kMiB};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(browser.invoke(cores[0], "sendMessage", {std::string(sizes[i], 'y'), "echo", 1})
                  .value,
              Value(true));
    ASSERT_TRUE(browser.pumpUntil([&] { return pages[0]->messages.size() == 1; },
                                  std::chrono::seconds(120)))
        << "no reply of " << sizes[i] << " bytes";
    EXPECT_EQ(pages[0]->messages[0][0].asString().size(), sizes[i]);
    pages[0]->messages.clear();
    pages[0]->events.clear();
  }
  EXPECT_EQ(pages[0]->dropped(), 0u);
}

// A frame larger than the page may hold at all ends its link (onDropped) once that much has
// come, instead of being taken whole; the page's other links go on.
TEST_F(PageBudget, AFrameLargerThanThePageMayHoldEndsItsLink) {
  newCore();
  ASSERT_EQ(startLast("echo").value, Value(true));
  newCore();
  LogSince log;
  ASSERT_EQ(startLast("huge-whole").value, Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return pages[1]->dropped() == 1; }))
      << pages[1]->describe() << log.text();
  EXPECT_TRUE(log.has("more than the page may hold")) << log.text();
  EXPECT_EQ(browser.invoke(cores[0], "sendMessage", {"{}", "echo", 1}).value, Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return pages[0]->messages.size() == 1; }));
}

}  // namespace
