// Lines per second that Log::writeln writes to a file, against raw write(2) calls of the same
// line bytes to a file in the same run, with 1 and 4 threads. Prints writeln/raw ratios.
//
//   build/release/bench/log/log_bench [--benchmark_min_time=1]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "Log.h"
#include "osutil.h"

namespace {

const std::string kMessage =
    "plugin/CoreConnection.cpp, startup (214): Starting core process with 6 arguments.";

std::string g_dir;
Log g_log;
int g_rawFd = -1;
std::string g_line;  // the bytes one writeln puts in the file

std::string logPath() { return g_dir + "/bench.log"; }
std::string rawPath() { return g_dir + "/raw.log"; }

// Both files start empty for each benchmark, so neither pays for the other's growth.
void truncateFiles(const benchmark::State&) {
  if (ftruncate(g_rawFd, 0) != 0) {
    perror("ftruncate raw");
  }
  (void)g_log.close();
  if (truncate(logPath().c_str(), 0) != 0) {
    perror("truncate log");
  }
  if (!g_log.open(logPath())) {
    perror("open log");
  }
}

void BM_LogWriteln(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_log.writeln(kMessage));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWrite(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(g_rawFd, g_line.data(), g_line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawWrite)->Threads(1)->Setup(truncateFiles)->UseRealTime();
BENCHMARK(BM_LogWriteln)->Threads(1)->Setup(truncateFiles)->UseRealTime();
BENCHMARK(BM_RawWrite)->Threads(4)->Setup(truncateFiles)->UseRealTime();
BENCHMARK(BM_LogWriteln)->Threads(4)->Setup(truncateFiles)->UseRealTime();

// Keeps the lines/s of each run beside the normal console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        rates[run.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

bool setUp() {
  char pattern[] = "/tmp/tarsel-log-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    perror("mkdtemp");
    return false;
  }
  g_dir = pattern;
  // One real line, so the baseline writes exactly the bytes writeln writes.
  if (!g_log.open(logPath()) || !g_log.writeln(kMessage)) {
    perror("log");
    return false;
  }
  std::ifstream in(logPath(), std::ios::binary);
  std::getline(in, g_line);
  g_line += '\n';
  g_rawFd = open(rawPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (g_rawFd == -1) {
    perror("open raw");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (!setUp()) {
    return 1;
  }
  std::printf("line: %zu bytes, e.g. %s", g_line.size(), g_line.c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  int status = 0;
  for (const char* threads : {"1", "4"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    const auto log = reporter.rates.find("BM_LogWriteln" + suffix);
    const auto raw = reporter.rates.find("BM_RawWrite" + suffix);
    if (log == reporter.rates.end() || raw == reporter.rates.end() || raw->second <= 0) {
      continue;  // filtered out
    }
    std::printf("%s thread(s): Log::writeln %.0f lines/s, raw write(2) %.0f lines/s, ratio %.3f\n",
                threads, log->second, raw->second, log->second / raw->second);
  }
  (void)g_log.close();
  close(g_rawFd);
  if (!osutil::deleteTree(g_dir)) {
    std::fprintf(stderr, "could not remove %s: %s\n", g_dir.c_str(), osutil::getLastError().c_str());
    status = 1;
  }
  return status;
}
