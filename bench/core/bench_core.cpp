// Time per message page -> core -> page through the real plug-in in the test browser (copying
// strings as engines do, and copying none), against two programs measured in the same run on
// the same echo loop (the native echo core's, in a child process on a socket pair):
// - the bare pair (baseline below), the best simple program for the job: one thread, each
//   frame sent with one non-blocking sendmsg (small frames sent in a row together, in one
//   send), the replies read ahead and taken as whole frames;
// - the floor design (floorDesign below): the least work any plug-in must do, with the page's
//   thread sending and one receive thread posting the replies back to it.
// The plug-in's core is the native echo core (so the figure measures the plug-in, not an
// interpreter); the Python sample core is measured separately.
//
//   bench_core [--quick] [--cases <i,j,...>]
//              [--only <case> [--shared | --side base|floor [--in-runs]] [--count <messages>]]
// --cases: only those cases (indexes into the table below), every side, no peaks or Python.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestBrowser.h"
#include "bench_data_home.h"
#include "echo_loop.h"

using testbrowser::Browser;
using testbrowser::ObjectRef;
using testbrowser::Value;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  size_t size;      // bytes of the JSON text
  int inFlight;
  int count;        // messages measured
};

struct Figure {
  double seconds = 0;
  int count = 0;
  size_t size = 0;
  double perSecond() const { return count / seconds; }
  double megabytesPerSecond() const { return count * static_cast<double>(size) / seconds / 1e6; }
  double microsPerMessage() const { return seconds * 1e6 / count; }
};

// Messages sent before the clock starts, so that start-up costs stay out of the figures.
int warmupOf(const Case& c) { return std::min(c.count / 10 + 1, 100); }

// count messages of the given size, timed from start to now.
Figure timedSince(Clock::time_point start, int count, size_t size) {
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.count = count;
  f.size = size;
  return f;
}

// Made in one allocation: a grown and freed big string would move glibc's mmap threshold
// before a peak is measured, and the figure would then show the allocator's caching.
std::string jsonText(size_t size) {
  std::string text;
  text.reserve(std::max<size_t>(size, 8));
  text = "{\"p\":\"";
  text.append(size > 8 ? size - 8 : 0, 'x');
  text += "\"}";
  return text;
}

std::string frameOf(const std::string& json, const std::string& className, uint32_t version) {
  std::string body = json;
  body.push_back('\0');
  body += className;
  body.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) {
    body.push_back(static_cast<char>((version >> shift) & 0xff));
  }
  std::string frame;
  const uint32_t length = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return frame + body;
}

// One end of a connected socket pair whose other end the echo loop serves in a child process.
int startEchoChild(pid_t& child) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  child = fork();
  if (child == 0) {
    close(ends[0]);
    _exit(echoFrames(ends[1]));
  }
  close(ends[1]);
  return ends[0];
}

// Closes our end (the echo loop then ends on end-of-file) and reaps the child.
void stopEchoChild(int fd, pid_t child) {
  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
}

// Reads ahead into one buffer and takes whole frames from it, as the best simple reader does;
// a frame bigger than the buffer grows it to the frame's size.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buffer_(new char[capacity_]) {}

  // One read (blocking, or not with MSG_DONTWAIT), then the number of whole frames it
  // completed; -1 on end-of-file or an error, 0 when a non-blocking read found nothing.
  int readAndTake(int flags) {
    makeRoom();
    const ssize_t n = recv(fd_, buffer_.get() + end_, capacity_ - end_, flags);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) return -1;
    end_ += static_cast<size_t>(n);
    int frames = 0;
    while (end_ - begin_ >= 4 && end_ - begin_ - 4 >= lengthAt(begin_)) {
      begin_ += 4 + lengthAt(begin_);
      ++frames;
    }
    return frames;
  }

 private:
  size_t lengthAt(size_t at) const {
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.get() + at);
    return (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
  }
  // Room after end_ for at least the rest of the frame being read (or a header).
  void makeRoom() {
    const size_t kept = end_ - begin_;
    const size_t needed = kept >= 4 ? 4 + lengthAt(begin_) : 4;
    if (kept == 0) {
      begin_ = end_ = 0;
    }
    if (needed <= capacity_ - begin_) return;
    if (needed > capacity_) {
      std::unique_ptr<char[]> bigger(new char[needed]);
      memcpy(bigger.get(), buffer_.get() + begin_, kept);
      buffer_ = std::move(bigger);
      capacity_ = needed;
    } else {
      memmove(buffer_.get(), buffer_.get() + begin_, kept);
    }
    begin_ = 0;
    end_ = kept;
  }

  const int fd_;
  size_t capacity_ = 64 * 1024;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Sends one frame, header and body, with non-blocking sendmsg calls; a frame the socket does
// not take whole stays pending until the socket has room.
class FrameSender {
 public:
  FrameSender(int fd, const std::string& body) : fd_(fd), body_(body) {
    const uint32_t length = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) header_[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  }

  // Sends the frame (or the rest of the pending one); true when it went out whole.
  bool sendFrame() {
    const size_t total = 4 + body_.size();
    while (sent_ < total) {
      iovec parts[2];
      int count = 0;
      if (sent_ < 4) parts[count++] = {header_ + sent_, 4 - sent_};
      const size_t bodySent = sent_ < 4 ? 0 : sent_ - 4;
      parts[count++] = {const_cast<char*>(body_.data()) + bodySent, body_.size() - bodySent};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      const ssize_t n = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n < 0) {
        std::perror("baseline: sendmsg");
        std::exit(1);
      }
      sent_ += static_cast<size_t>(n);
      if (sent_ < total) return false;
    }
    sent_ = 0;
    return true;
  }

 private:
  const int fd_;
  const std::string& body_;
  char header_[4];
  size_t sent_ = 0;  // bytes of the frame being sent that went out
};

// Frames sent in a row go out together, as one program that sends many small ones would write
// them (and as the plug-in gathers them): a run of up to most copies of one small frame in one
// buffer, sent with non-blocking sends; a run the socket does not take whole stays pending.
constexpr size_t kRunFrameMost = size_t{64} << 10;
constexpr size_t kRunMost = size_t{256} << 10;

int runLength(const Case& c, size_t frameBytes) {
  if (frameBytes > kRunFrameMost) return 1;
  return static_cast<int>(std::max<size_t>(
      1, std::min<size_t>(static_cast<size_t>(c.inFlight), kRunMost / frameBytes)));
}

class RunSender {
 public:
  RunSender(int fd, const std::string& frame, int most) : fd_(fd), frameBytes_(frame.size()) {
    for (int i = 0; i < most; ++i) run_ += frame;
  }

  // Sends a run of frames frames (or the rest of the pending run, whatever frames says); the
  // frames that went out whole. stuck: the socket did not take the whole run.
  int send(int frames, bool& stuck) {
    if (left_ == 0) {
      offset_ = 0;
      left_ = static_cast<size_t>(frames) * frameBytes_;
    }
    const size_t before = offset_;
    while (left_ > 0) {
      const ssize_t n = ::send(fd_, run_.data() + offset_, left_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) {
        std::perror("baseline: send");
        std::exit(1);
      }
      offset_ += static_cast<size_t>(n);
      left_ -= static_cast<size_t>(n);
    }
    stuck = left_ > 0;
    return static_cast<int>(offset_ / frameBytes_ - before / frameBytes_);
  }

 private:
  const int fd_;
  const size_t frameBytes_;
  std::string run_;
  size_t offset_ = 0;  // bytes of the pending run that went out
  size_t left_ = 0;    // bytes of it still to go
};

// The baseline, the best simple program: one thread on each side of a socket pair (the echo
// loop in a child process on the other end), each frame sent with one non-blocking sendmsg of
// header and body (small frames sent in a row as one run, see RunSender), the replies read
// ahead into one buffer and taken as whole frames; at most inFlight frames outstanding. With nothing left to send it blocks in its read; with a frame
// the socket did not take whole it waits for either direction.
Figure baseline(const Case& c, bool inRuns) {
  pid_t child;
  const int fd = startEchoChild(child);
  const std::string frame = frameOf(jsonText(c.size), "echo", 1);
  const std::string body = frame.substr(4);
  FrameSender sender(fd, body);
  const int most = inRuns ? runLength(c, frame.size()) : 1;
  RunSender runs(fd, frame, most > 1 ? most : 0);
  FrameReader reader(fd);
  const int warmup = warmupOf(c);
  const int total = warmup + c.count;
  int sent = 0;
  int received = 0;
  Clock::time_point start;
  int timedFrom = -1;
  while (received < total) {
    bool stuck = false;  // a frame is waiting for room in the socket
    while (sent < total && sent - received < c.inFlight) {
      if (most > 1) {
        const int frames = std::min({total - sent, c.inFlight - (sent - received), most});
        sent += runs.send(frames, stuck);
        if (stuck) break;
        continue;
      }
      if (!sender.sendFrame()) {
        stuck = true;
        break;
      }
      ++sent;
    }
    int flags = 0;
    if (stuck) {
      pollfd ready = {fd, POLLIN | POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) std::exit(1);
      if ((ready.revents & POLLIN) == 0) continue;
      flags = MSG_DONTWAIT;
    }
    const int frames = reader.readAndTake(flags);
    if (frames < 0) {
      std::fprintf(stderr, "baseline: read failed\n");
      std::exit(1);
    }
    received += frames;
    if (timedFrom < 0 && received >= warmup) {
      timedFrom = received;
      start = Clock::now();
    }
  }
  const Figure f = timedSince(start, total - timedFrom, c.size);
  stopEchoChild(fd, child);
  return f;
}

// The floor design: what a plug-in needs at the least. The caller's thread sends each frame
// itself (nothing is queued, so no hand-off; small frames sent in a row in one write), one receive thread reads the replies (reading
// ahead, as many whole frames as one read brings) and posts them to the caller through a queue
// with a condition variable; the caller takes every posted reply in one turn, like one posted
// call running a batch. At most inFlight frames outstanding.
Figure floorDesign(const Case& c, bool inRuns) {
  pid_t child;
  const int fd = startEchoChild(child);
  const std::string frame = frameOf(jsonText(c.size), "echo", 1);
  const int most = inRuns ? runLength(c, frame.size()) : 1;  // frames in a row in one write
  std::string run;
  for (int i = 0; i < most; ++i) run += frame;
  const int warmup = warmupOf(c);
  const int total = warmup + c.count;
  std::mutex lock;
  std::condition_variable posted;
  std::vector<std::unique_ptr<char[]>> replies;  // posted, not yet taken
  std::thread reader([&] {
    std::vector<char> ahead(64 * 1024);
    size_t start = 0;
    size_t end = 0;
    auto take = [&](char* at, size_t n) {
      while (n > 0) {
        if (start == end) {
          const ssize_t got = n >= ahead.size() ? read(fd, at, n) : read(fd, ahead.data(), ahead.size());
          if (got <= 0) std::exit(1);
          if (n >= ahead.size()) {
            at += got;
            n -= static_cast<size_t>(got);
            continue;
          }
          start = 0;
          end = static_cast<size_t>(got);
        }
        const size_t k = std::min(n, end - start);
        memcpy(at, ahead.data() + start, k);
        start += k;
        at += k;
        n -= k;
      }
    };
    for (int i = 0; i < total; ++i) {
      unsigned char header[4];
      take(reinterpret_cast<char*>(header), 4);
      const size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) |
                            (size_t{header[2]} << 8) | size_t{header[3]};
      // Each reply its own block, as a plug-in hands it on (not zero-filled).
      std::unique_ptr<char[]> body(new char[length]);
      take(body.get(), length);
      std::lock_guard<std::mutex> guard(lock);
      replies.push_back(std::move(body));
      posted.notify_one();
    }
  });
  int sent = 0;
  int received = 0;
  Clock::time_point start;
  int timedFrom = -1;  // replies taken before the clock started (as Page::run counts)
  std::vector<std::unique_ptr<char[]>> batch;
  while (received < total) {
    while (sent < total && sent - received < c.inFlight) {
      const int frames = std::min({total - sent, c.inFlight - (sent - received), most});
      if (!writeAll(fd, run.data(), static_cast<size_t>(frames) * frame.size())) std::exit(1);
      sent += frames;
    }
    {
      std::unique_lock<std::mutex> guard(lock);
      posted.wait(guard, [&] { return !replies.empty(); });
      batch.swap(replies);
    }
    received += static_cast<int>(batch.size());
    batch.clear();
    if (timedFrom < 0 && received >= warmup) {
      timedFrom = received;
      start = Clock::now();
    }
  }
  const Figure f = timedSince(start, total - timedFrom, c.size);
  reader.join();
  stopEchoChild(fd, child);
  return f;
}

// This process's peak resident memory in kB (VmHWM), -1 when unknown.
long peakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

// Starts the peak over from the memory resident now, which it returns.
long resetPeakKb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peakKb();
}

// sendMessage's arguments, the text moved in (a list initialiser would copy it).
std::vector<Value> messageArgs(size_t size) {
  std::vector<Value> args;
  args.reserve(3);
  args.emplace_back(jsonText(size));
  args.emplace_back("echo");
  args.emplace_back(1);
  return args;
}

testbrowser::Options browserOptions(bool shareStrings) {
  testbrowser::Options options;
  options.shareStrings = shareStrings;
  return options;
}

// A page with the plug-in and a started Core whose core directory is coreDirectory. The test
// browser copies every string between page and plug-in, as real engines do; with shareStrings
// it copies none (the page's texts are handed over where they are, the replies read where the
// plug-in keeps them), which leaves the plug-in's own cost.
class Page {
 public:
  explicit Page(const std::string& coreDirectory, bool shareStrings = false)
      : browser_(browserOptions(shareStrings)),
        instance_(browser_.createInstance()),
        onReceive_(shareStrings ? browser_.newRawFunction([this](const NPVariant*, uint32_t) {
          ++received_;
        })
                                : browser_.newFunction([this](const std::vector<Value>&) {
                                    ++received_;
                                    // The test browser records every call's arguments; a
                                    // benchmark must not pile up a copy of every reply.
                                    const_cast<std::vector<std::vector<Value>>&>(
                                        browser_.callsOf(onReceive_))
                                        .clear();
                                    return Value();
                                  })),
        onDropped_(browser_.newFunction()) {
    const std::string pluginDirectory = std::string(std::getenv("XDG_DATA_HOME")) + "/Tarsel/Plugin";
    std::filesystem::create_directories(pluginDirectory);
    std::ofstream(pluginDirectory + "/core.ini") << "[install]\nlocation=" << coreDirectory << "\n";
    ObjectRef plugin = instance_.scriptableObject();
    core_ = browser_.invoke(plugin, "createModule", {"Core"}).value.asObject();
    const auto started = browser_.invoke(
        core_, "startup", {onReceive_, onDropped_, "bench", "bench", false, false});
    if (started.value != Value(true)) {
      std::fprintf(stderr, "Core.startup failed: %s\n", started.exception().c_str());
      std::exit(1);
    }
  }
  ~Page() {
    (void)browser_.invoke(core_, "disconnect");
    core_ = ObjectRef();
    onReceive_ = ObjectRef();
    onDropped_ = ObjectRef();
  }

  Figure run(const Case& c) {
    // Built once: each invoke then copies the text only where a browser would.
    const std::vector<Value> args = messageArgs(c.size);
    const int warmup = warmupOf(c);
    const int total = warmup + c.count;
    int sent = 0;
    received_ = 0;
    Clock::time_point start;
    int timedFrom = -1;  // replies counted before the clock started
    while (received_ < total) {
      while (sent < total && sent - received_ < c.inFlight) {
        if (browser_.invoke(core_, "sendMessage", args).value != Value(true)) {
          std::fprintf(stderr, "Core.sendMessage failed\n");
          std::exit(1);
        }
        ++sent;
      }
      const int before = received_;
      if (!browser_.pumpUntil([&] { return received_ > before; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "no reply from the core\n");
        std::exit(1);
      }
      if (timedFrom < 0 && received_ >= warmup) {
        timedFrom = received_;
        start = Clock::now();
      }
    }
    return timedSince(start, total - timedFrom, c.size);
  }

  // The peak resident memory one round trip of a size-byte message adds, as a multiple of
  // the message; the first message that big in this process, so that no freed buffer is reused.
  double peakAdded(size_t size) {
    const Case small = {"", 100, 1, 1};
    (void)run(small);
    const std::vector<Value> args = messageArgs(size);
    received_ = 0;
    const long before = resetPeakKb();
    if (browser_.invoke(core_, "sendMessage", args).value != Value(true) ||
        !browser_.pumpUntil([&] { return received_ > 0; }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "no reply from the core\n");
      std::exit(1);
    }
    return static_cast<double>(peakKb() - before) * 1024 / static_cast<double>(size);
  }

 private:
  Browser browser_;
  testbrowser::Instance& instance_;
  ObjectRef onReceive_;
  ObjectRef onDropped_;
  ObjectRef core_;
  int received_ = 0;
};

// The same against the baselines that send small frames in a row together (as the plug-in
// gathers those of one turn): what a program that needs no call per message can do.
void printRunsRow(const Figure& copied, const Figure& shared, const Figure& base,
                  const Figure& floor) {
  std::printf("%-22s %9s %9s %9.1f %9.1f | %6.2f %6.2f | %6.2f %6.2f\n", "  in runs", "", "",
              base.microsPerMessage(), floor.microsPerMessage(),
              base.microsPerMessage() / copied.microsPerMessage(),
              base.microsPerMessage() / shared.microsPerMessage(),
              copied.microsPerMessage() / floor.microsPerMessage(),
              shared.microsPerMessage() / floor.microsPerMessage());
}

// Microseconds per message of each; ratios of throughput to the bare pair and of time to the floor.
void printRow(const Case& c, const Figure& copied, const Figure& shared, const Figure& base,
              const Figure& floor) {
  std::printf("%-22s %9.1f %9.1f %9.1f %9.1f | %6.2f %6.2f | %6.2f %6.2f\n", c.name,
              copied.microsPerMessage(), shared.microsPerMessage(), base.microsPerMessage(),
              floor.microsPerMessage(), base.microsPerMessage() / copied.microsPerMessage(),
              base.microsPerMessage() / shared.microsPerMessage(),
              copied.microsPerMessage() / floor.microsPerMessage(),
              shared.microsPerMessage() / floor.microsPerMessage());
}

// The peak added by one round trip of a message of megabytes MB, measured in a child process
// of its own so that no buffer freed by an earlier measurement is reused. Forked before any
// thread runs.
void printPeak(size_t megabytes, bool shareStrings, const char* browser) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    Page page(TARSEL_ECHOCORE_DIR, shareStrings);
    std::printf("%-22s peak memory added by one %zu MB round trip, %s: %.2fx the message\n", "",
                megabytes, browser, page.peakAdded(megabytes * 1024 * 1024));
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

// The median of the figures offered: rounds interleave the sides, so that a busy moment of
// the machine hits every side alike, and the median keeps one such moment out.
class Median {
 public:
  void offer(const Figure& f) { figures_.push_back(f); }
  Figure figure() {
    std::sort(figures_.begin(), figures_.end(), [](const Figure& a, const Figure& b) {
      return a.microsPerMessage() < b.microsPerMessage();
    });
    return figures_[figures_.size() / 2];
  }

 private:
  std::vector<Figure> figures_;
};

int main(int argc, char** argv) {
  bool quick = false;
  int only = -1;  // one case's index, plug-in only (for profiling)
  int count = 0;  // with --only: messages measured, instead of the case's own figure
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    }
  }
  const int scale = quick ? 10 : 1;
  const int runs = quick ? 1 : 5;
  const benchsupport::BenchDataHome home;

  const Case cases[] = {
      {"100 B, 1 in flight", 100, 1, std::max(20000 / scale, 3)},
      {"100 B, 100 in flight", 100, 100, std::max(100000 / scale, 300)},
      {"10 KB, 1 in flight", 10 * 1024, 1, std::max(10000 / scale, 3)},
      {"10 KB, 100 in flight", 10 * 1024, 100, std::max(40000 / scale, 300)},
      {"1 MB, 1 in flight", 1024 * 1024, 1, std::max(300 / scale, 3)},
      {"1 MB, 100 in flight", 1024 * 1024, 100, std::max(600 / scale, 300)},
      {"10 MB, 1 in flight", 10 * 1024 * 1024, 1, std::max(30 / scale, 3)},
      {"100 MB, 1 in flight", 100 * 1024 * 1024, 1, quick ? 1 : 5},
  };
  bool sharedOnly = false;
  std::vector<bool> chosen(std::size(cases), true);  // --cases: the cases to run
  bool someCases = false;
  for (int i = 1; i < argc; ++i) {
    sharedOnly = sharedOnly || std::strcmp(argv[i], "--shared") == 0;
    if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc) {
      someCases = true;
      std::fill(chosen.begin(), chosen.end(), false);
      for (const char* at = argv[i + 1]; *at != '\0';) {
        char* end = nullptr;
        const long index = std::strtol(at, &end, 10);
        if (end == at || index < 0 || index >= static_cast<long>(chosen.size())) {
          std::fprintf(stderr, "--cases: indexes 0 to %zu, comma-separated\n", chosen.size() - 1);
          return 2;
        }
        chosen[static_cast<size_t>(index)] = true;
        at = *end == ',' ? end + 1 : end;
      }
    }
  }
  const char* side = "plugin";  // with --only: plugin, base or floor
  bool inRuns = false;          // with --only: the baseline sends small frames in a row together
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--side") == 0) side = argv[i + 1];
  }
  for (int i = 1; i < argc; ++i) {
    inRuns = inRuns || std::strcmp(argv[i], "--in-runs") == 0;
  }
  if (only >= 0) {
    Case c = cases[only];
    if (count > 0) c.count = count;
    Figure f;
    if (std::strcmp(side, "base") == 0) {
      f = baseline(c, inRuns);
    } else if (std::strcmp(side, "floor") == 0) {
      f = floorDesign(c, inRuns);
    } else {
      f = Page(TARSEL_ECHOCORE_DIR, sharedOnly).run(c);
    }
    std::printf("%s: %.0f/s, %.1f MB/s, %.1f us/msg\n", c.name, f.perSecond(),
                f.megabytesPerSecond(), f.microsPerMessage());
    return 0;
  }
  std::printf("%-22s %9s %9s %9s %9s | %13s | %13s\n", "", "copied", "shared", "base", "floor",
              "ratio", "xfloor");
  std::printf("%-22s %s\n", "", "(us per message, median of each. copied: page -> native echo core ->");
  std::printf("%-22s %s\n", "", " page through the test browser, which copies strings as engines");
  std::printf("%-22s %s\n", "", " do; shared: the same browser copying none; base: bare socket");
  std::printf("%-22s %s\n", "", " pair; floor: the least a plug-in needs (caller sends, one receive");
  std::printf("%-22s %s\n", "", " thread posts back). ratio = base / plug-in time (throughput");
  std::printf("%-22s %s\n", "", " ratio), copied and shared; xfloor = plug-in / floor time;");
  std::printf("%-22s %s\n", "", " \"in runs\": both baselines again, small frames sent in a row");
  std::printf("%-22s %s\n", "", " going out in one send, as the plug-in gathers a turn's)");
  for (const size_t megabytes : {10, 100}) {
    if (someCases) break;
    printPeak(megabytes, false, "copying browser");
    printPeak(megabytes, true, "sharing browser");
  }
  for (size_t index = 0; index < std::size(cases); ++index) {
    if (!chosen[index]) continue;
    const Case& c = cases[index];
    // Round by round, each side once a round, so that a busy moment of the machine hits every
    // side alike. The test browser runs one at a time: each round starts its own, with its core.
    Median base, copied, shared, floor, baseRuns, floorRuns;
    for (int round = 0; round < runs; ++round) {
      base.offer(baseline(c, false));
      copied.offer(Page(TARSEL_ECHOCORE_DIR).run(c));
      shared.offer(Page(TARSEL_ECHOCORE_DIR, true).run(c));
      floor.offer(floorDesign(c, false));
      baseRuns.offer(baseline(c, true));
      floorRuns.offer(floorDesign(c, true));
    }
    printRow(c, copied.figure(), shared.figure(), base.figure(), floor.figure());
    printRunsRow(copied.figure(), shared.figure(), baseRuns.figure(), floorRuns.figure());
  }
  if (someCases) return 0;
  std::printf("\nPython sample core (echo), through the plug-in:\n");
  {
    Page page(TARSEL_SAMPLE_CORE_DIR);
    for (const Case& c : cases) {
      if (c.size > 10 * 1024 * 1024) continue;  // an interpreter's copies, not the plug-in's
      Case small = c;
      small.count = std::max(c.count / 20, c.inFlight * 2);
      const Figure plugin = page.run(small);
      std::printf("%-22s %10.0f %9.1f %9.1f\n", c.name, plugin.perSecond(),
                  plugin.megabytesPerSecond(), plugin.microsPerMessage());
    }
  }
  return 0;
}
