// Time from Core.startup to the first reply of the Python sample core, through the real plug-in
// in the test browser: the core as the build makes it (what it imports compiled for -OO) against
// the same core as it stands in the source tree, with nothing compiled, which is what every
// start cost before the build compiled it. Runs alternate, so a busy moment hits both alike.
//
//   bench_first_reply [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestBrowser.h"
#include "bench_data_home.h"

using testbrowser::Browser;
using testbrowser::ObjectRef;
using testbrowser::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from Core.startup to the echo reply of a message sent right after it.
double firstReplyMs(const std::string& pluginDirectory, const std::string& coreDirectory) {
  std::ofstream(pluginDirectory + "/core.ini") << "[install]\nlocation=" << coreDirectory << "\n";
  Browser browser;
  testbrowser::Instance& instance = browser.createInstance();
  int received = 0;
  ObjectRef onReceive = browser.newFunction([&](const std::vector<Value>&) {
    ++received;
    return Value();
  });
  ObjectRef onDropped = browser.newFunction();
  ObjectRef plugin = instance.scriptableObject();
  ObjectRef core = browser.invoke(plugin, "createModule", {"Core"}).value.asObject();
  const Clock::time_point start = Clock::now();
  if (browser.invoke(core, "startup", {onReceive, onDropped, "bench", "bench", false, false})
          .value != Value(true) ||
      browser.invoke(core, "sendMessage", {"{}", "echo", 1}).value != Value(true)) {
    std::fprintf(stderr, "Core.startup or sendMessage failed\n");
    std::exit(1);
  }
  if (!browser.pumpUntil([&] { return received > 0; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "no reply from the core in %s\n", coreDirectory.c_str());
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  (void)browser.invoke(core, "disconnect");
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const benchsupport::BenchDataHome home;
  const std::string pluginDirectory = home.pluginDirectory();
  std::filesystem::create_directories(pluginDirectory);

  std::vector<double> built;
  std::vector<double> source;
  (void)firstReplyMs(pluginDirectory, TARSEL_SAMPLE_CORE_DIR);  // warms the file cache
  for (int i = 0; i < runs; ++i) {
    source.push_back(firstReplyMs(pluginDirectory, TARSEL_SOURCE_CORE_DIR));
    built.push_back(firstReplyMs(pluginDirectory, TARSEL_SAMPLE_CORE_DIR));
  }
  const double b = median(built);
  const double s = median(source);
  std::printf("Sample core, Core.startup to first reply (median of %d):\n", runs);
  std::printf("  nothing compiled (source tree): %7.1f ms\n", s);
  std::printf("  as built (-OO compiled):        %7.1f ms\n", b);
  std::printf("  ratio built / nothing compiled: %7.2f\n", b / s);
  return 0;
}
