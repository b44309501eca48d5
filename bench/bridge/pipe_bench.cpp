// The bridge's hosts driven over their pipes, with no browser: what the host itself adds to a
// round trip, measured against the least a native-messaging host can be in the same run.
//
//   bench_bridge_pipes <build> [--quick] [--rounds N] [--only ROW] [--latency-only]
//                      [--strace DIR]
//
// Rows (each round starts every host afresh, rows alternate round by round):
//   anchor      frame_echo_host: writes every frame back unchanged
//   echo host   echo_host: decodes each "send" and encodes its answer, no core
//   core relay  core_relay_host: passes each frame through an echo core and back, no JSON:
//               the floor of a host with a core behind it
//   plumo-host  plumo-host with one link to the native echo core
// The driver writes the requests the extension's background writes (with "url", and "taken"
// every 64 messages as the page's shim does, except to the anchor) and reads the answers with
// one poll loop, never blocking on a full pipe. Loads:
//   latency     100-byte messages, one in flight (µs per round trip)
//   throughput  10 KB messages, 100 in flight (messages per second)
//   large       1 MB messages, one in flight (ms per round trip)
// For each host it also counts the host's wake-ups (voluntary context switches of all its
// threads) per 100 B round trip. --strace DIR runs each host under strace -f -ff (a file per
// thread, the core's among them) and --latency-only runs the first load alone.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char kUrl[] = "http://127.0.0.1:8000/bench/page.html";

struct Counts {
  int latency;
  int flood;
  int large;
};
constexpr Counts kFull{2000, 4000, 20};
constexpr Counts kQuick{50, 300, 2};
constexpr int kInFlight = 100;
constexpr int kTakenEvery = 64;  // the shim's batch

double nowUs() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// The page's text of a given size: JSON.stringify({s: 'xxx...'}).
std::string pageText(size_t size) { return "{\"s\":\"" + std::string(size - 8, 'x') + "\"}"; }

// The text as a JSON string (only quotes and backslashes occur in these texts).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string frame(const std::string& body) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(&out[0], &length, 4);
  return out + body;
}

std::string sendRequest(const std::string& text) {
  return frame("{\"op\":\"send\",\"link\":1,\"json\":" + quoted(text) +
               ",\"className\":\"echo\",\"version\":1,\"url\":\"" + kUrl + "\"}");
}

class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& argv, const std::string& home) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_HOME=" + home);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      fail("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
    fcntl(toHost_, F_SETFL, O_NONBLOCK);
    fcntl(fromHost_, F_SETFL, O_NONBLOCK);
  }
  ~HostProcess() {
    if (toHost_ >= 0) close(toHost_);
    close(fromHost_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  void queue(const std::string& bytes) { outgoing_ += bytes; }

  // Writes what is queued and reads until at least one frame has come (or, without wait,
  // until what is queued is written); returns how many answers were read. Frames that
  // are not answers, such as the snapshot, are kept for waitFor.
  int pump(bool wait) {
    int answers = 0;
    const size_t others = others_.size();
    for (;;) {
      answers += takeFrames();
      if (answers > 0 || others_.size() > others || (!wait && outgoing_.size() == sent_)) {
        return answers;
      }
      struct pollfd fds[2] = {{fromHost_, POLLIN, 0},
                              {outgoing_.size() > sent_ ? toHost_ : -1, POLLOUT, 0}};
      if (poll(fds, 2, 60000) <= 0) fail("poll (a host that hangs)");
      if (fds[1].revents != 0) writeSome();
      if (fds[0].revents != 0) readSome();
    }
  }
  // Waits for a frame whose body holds `text`.
  void waitFor(const char* text) {
    for (;;) {
      for (auto it = others_.begin(); it != others_.end(); ++it) {
        if (it->find(text) != std::string::npos) {
          others_.erase(it);
          return;
        }
      }
      (void)pump(true);
    }
  }
  void endInput() {
    close(toHost_);
    toHost_ = -1;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "bench_bridge_pipes: %s failed: %s\n", what, std::strerror(errno));
    std::exit(1);
  }
  void writeSome() {
    const ssize_t n = write(toHost_, outgoing_.data() + sent_, outgoing_.size() - sent_);
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write to the host");
    if (n > 0) sent_ += static_cast<size_t>(n);
    if (sent_ == outgoing_.size()) {
      outgoing_.clear();
      sent_ = 0;
    }
  }
  void readSome() {
    char buffer[256 * 1024];
    const ssize_t n = read(fromHost_, buffer, sizeof buffer);
    if (n == 0) {
      errno = EPIPE;
      fail("read from the host (it ended)");
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail("read from the host");
    if (n > 0) incoming_.append(buffer, static_cast<size_t>(n));
  }
  int takeFrames() {
    int answers = 0;
    size_t at = 0;
    while (incoming_.size() - at >= 4) {
      uint32_t length;
      std::memcpy(&length, incoming_.data() + at, 4);
      if (incoming_.size() - at - 4 < length) break;
      const char* body = incoming_.data() + at + 4;
      // Answers are the host's messages ("op":"message") or, from the anchor, the requests
      // themselves; the operation is the first or the last but one key.
      const size_t edge = std::min<size_t>(length, 64);
      const std::string ends = std::string(body, edge) + std::string(body + length - edge, edge);
      if (ends.find("\"op\":\"message\"") != std::string::npos ||
          ends.find("\"op\":\"send\"") != std::string::npos) {
        ++answers;
      } else {
        others_.emplace_back(body, length);
      }
      at += 4 + length;
    }
    incoming_.erase(0, at);
    return answers;
  }

  pid_t pid_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
  std::string outgoing_;
  size_t sent_ = 0;
  std::string incoming_;
  std::vector<std::string> others_;
};

// Voluntary context switches of every thread of the process: each is a sleep and a wake-up.
long wakeUps(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return -1;
  long total = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  closedir(tasks);
  return total;
}

struct Row {
  std::string name;
  std::vector<std::string> argv;
  bool plumo;  // answers a snapshot, needs a link and hears "taken"
  bool shim;   // the page's shim talks to it: "taken" batches
};

struct Figures {
  double latencyUs;
  double throughput;
  double largeMs;
  double wakeUpsPerTrip;
};

class Session {
 public:
  Session(HostProcess& host, const Row& row) : host_(host), row_(row) {}

  void tookOne() {
    if (!row_.shim || ++untold_ < kTakenEvery) return;
    host_.queue(frame(std::string("{\"op\":\"taken\",\"link\":1,\"count\":") +
                      std::to_string(untold_) + ",\"url\":\"" + kUrl + "\"}"));
    untold_ = 0;
  }
  // Mean time of one round trip, one in flight, in µs.
  double rounds(int n, const std::string& request) {
    const double t0 = nowUs();
    for (int i = 0; i < n; ++i) {
      host_.queue(request);
      int got = 0;
      while (got == 0) got = host_.pump(true);
      tookOne();
    }
    return (nowUs() - t0) / n;
  }
  // Messages per second, inFlight at a time.
  double flood(int total, const std::string& request) {
    const double t0 = nowUs();
    int sent = 0;
    int got = 0;
    for (; sent < kInFlight && sent < total; ++sent) host_.queue(request);
    while (got < total) {
      const int now = host_.pump(true);
      for (int i = 0; i < now; ++i) {
        tookOne();
        if (sent < total) {
          host_.queue(request);
          ++sent;
        }
      }
      got += now;
    }
    return total / ((nowUs() - t0) / 1e6);
  }

 private:
  HostProcess& host_;
  const Row& row_;
  int untold_ = 0;
};

Figures measure(const Row& row, const std::string& home, const Counts& counts,
                const std::string& straceDir, bool latencyOnly) {
  std::vector<std::string> argv = row.argv;
  if (!straceDir.empty()) {
    std::string name = row.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    argv.insert(argv.begin(), {"/usr/bin/strace", "-f", "-ff", "-o", straceDir + "/" + name});
  }
  HostProcess host(argv, home);
  Session session(host, row);
  const std::string small = sendRequest(pageText(100));
  const std::string medium = sendRequest(pageText(10000));
  const std::string large = sendRequest(pageText(1000000));
  if (row.plumo) {
    host.queue(frame(std::string("{\"op\":\"snapshot\",\"url\":\"") + kUrl + "\"}"));
    host.waitFor("\"op\":\"snapshot\"");
    host.queue(frame(std::string("{\"op\":\"startup\",\"link\":1,\"text1\":\"\",\"text2\":\"\","
                                 "\"flag1\":false,\"flag2\":false,\"url\":\"") + kUrl + "\"}"));
  }
  Figures f{};
  (void)session.rounds(100, small);  // warm-up: the core's start
  const long wakeBefore = straceDir.empty() ? wakeUps(host.pid()) : -1;
  f.latencyUs = session.rounds(counts.latency, small);
  const long wakeAfter = straceDir.empty() ? wakeUps(host.pid()) : -1;
  f.wakeUpsPerTrip = wakeBefore < 0 ? -1 : double(wakeAfter - wakeBefore) / counts.latency;
  if (latencyOnly) {
    host.endInput();
    return f;
  }
  (void)session.flood(200, medium);  // warm-up
  f.throughput = session.flood(counts.flood, medium);
  (void)session.rounds(1, large);
  f.largeMs = session.rounds(counts.large, large) / 1000;
  host.endInput();
  return f;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string makeHome(const std::string& build) {
  char pattern[] = "/tmp/tarsel-pipe-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string home = pattern;
  const std::string pluginDir = home + "/Tarsel/Plugin";
  (void)!system(("mkdir -p '" + pluginDir + "'").c_str());
  std::ofstream(pluginDir + "/core.ini")
      << "[install]\nlocation=" << build << "/examples/echocore/core\n";
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string build;
  char resolved[PATH_MAX];
  Counts counts = kFull;
  int roundsWanted = 7;
  std::string only;
  std::string straceDir;
  bool latencyOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      counts = kQuick;
      roundsWanted = 1;
    } else if (a == "--rounds" && i + 1 < argc) {
      roundsWanted = std::atoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--latency-only") {
      latencyOnly = true;
    } else if (a == "--strace" && i + 1 < argc) {
      straceDir = argv[++i];
    } else {
      build = a;
    }
  }
  if (!build.empty() && realpath(build.c_str(), resolved) != nullptr) build = resolved;
  if (build.empty() || roundsWanted < 1) {
    std::fprintf(stderr, "usage: bench_bridge_pipes <build> [--quick] [--rounds N] [--only ROW]"
                         " [--strace DIR]\n");
    return 2;
  }
  const std::vector<Row> rows = {
      {"anchor", {build + "/bench/bridge/bench_bridge_frame_echo_host"}, false, false},
      {"echo host", {build + "/bench/bridge/bench_bridge_echo_host"}, false, true},
      {"core relay", {build + "/bench/bridge/bench_bridge_core_relay_host"}, false, false},
      {"plumo-host", {build + "/host/plumo-host", "chrome-extension://bench/"}, true, true},
  };
  const std::string home = makeHome(build);
  std::map<std::string, std::vector<Figures>> results;
  for (int round = 0; round < roundsWanted; ++round) {
    for (const Row& row : rows) {
      if (!only.empty() && row.name != only) continue;
      results[row.name].push_back(measure(row, home, counts, straceDir, latencyOnly));
    }
  }
  (void)!system(("rm -rf '" + home + "'").c_str());
  std::printf("over the pipes (medians of %d interleaved rounds; x = time against the base, "
              "throughput as its share of the base's)\n", roundsWanted);
  const auto pick = [](const std::vector<Figures>& runs, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(f.*field);
    return median(values);
  };
  // Every row against the anchor; plumo-host also against the core relay, which makes the
  // same two hops.
  const auto line = [&](const char* label, const std::vector<Figures>& runs,
                        const std::vector<Figures>* base) {
    const double latency = pick(runs, &Figures::latencyUs);
    const double throughput = pick(runs, &Figures::throughput);
    const double large = pick(runs, &Figures::largeMs);
    if (base == nullptr) {
      std::printf("  %-24s 100 B %.1f us   10 KB x 100 %.0f/s   1 MB %.2f ms   wake-ups per "
                  "100 B trip %.2f\n", label, latency, throughput, large,
                  pick(runs, &Figures::wakeUpsPerTrip));
      return;
    }
    std::printf("  %-24s 100 B %.1f us (x%.2f)   10 KB x 100 %.0f/s (%.2f)   1 MB %.2f ms "
                "(x%.2f)   wake-ups per 100 B trip %.2f\n",
                label, latency, latency / pick(*base, &Figures::latencyUs), throughput,
                throughput / pick(*base, &Figures::throughput), large,
                large / pick(*base, &Figures::largeMs), pick(runs, &Figures::wakeUpsPerTrip));
  };
  const auto baseOf = [&](const char* name) {
    return results.count(name) > 0 ? &results[name] : nullptr;
  };
  for (const Row& row : rows) {
    if (results.count(row.name) == 0) continue;
    line(row.name.c_str(), results[row.name], baseOf("anchor"));
  }
  if (results.count("plumo-host") > 0 && baseOf("core relay") != nullptr) {
    line("plumo-host / core relay", results["plumo-host"], baseOf("core relay"));
  }
  return 0;
}
