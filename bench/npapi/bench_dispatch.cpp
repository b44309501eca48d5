// Prints the time of one scripted call with a large string parameter relative to the same call
// with a small one, and relative to copying the large string once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestBrowser.h"
#include "bench_timing.h"

namespace {

using benchsupport::bestNsPerRun;

NPVariant stringArg(const std::string& s) {
  NPVariant v;
  v.type = NPVariantType_String;
  v.value.stringValue.UTF8Characters = s.data();
  v.value.stringValue.UTF8Length = static_cast<uint32_t>(s.size());
  return v;
}

}  // namespace

int main() {
  char dir[] = "/tmp/bench-dispatch-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("XDG_DATA_HOME", dir, 1);
  double ratioSmall = 0, ratioCopy = 0, smallNs = 0, largeNs = 0, copyNs = 0;
  {
    testbrowser::Browser browser;
    testbrowser::Instance& inst = browser.createInstance();
    testbrowser::ObjectRef plugin = inst.scriptableObject();
    NPObject* obj = plugin.get();
    // checkInstall takes any parameters and reads none: the cost is the dispatch itself.
    NPIdentifier method = browser.browserFuncs()->getstringidentifier("checkInstall");
    const std::string small(8, 's'), large(1 << 20, 'L');
    const NPVariant smallArgs[1] = {stringArg(small)};
    const NPVariant largeArgs[1] = {stringArg(large)};
    auto call = [&](const NPVariant* args) {
      NPVariant result;
      result.type = NPVariantType_Void;
      obj->_class->invoke(obj, method, args, 1, &result);
      browser.browserFuncs()->releasevariantvalue(&result);
    };
    std::vector<char> target(large.size());
    const int n = 20000;
    bestNsPerRun(n, [&] { call(smallArgs); });  // warm-up
    smallNs = bestNsPerRun(n, [&] { call(smallArgs); });
    largeNs = bestNsPerRun(n, [&] { call(largeArgs); });
    copyNs = bestNsPerRun(200, [&] {
      memcpy(target.data(), large.data(), large.size());
      asm volatile("" : : "r"(target.data()) : "memory");
    });
    ratioSmall = largeNs / smallNs;
    ratioCopy = largeNs / copyNs;
  }
  std::filesystem::remove_all(dir);
  printf("call with an 8-byte string:  %10.1f ns\n", smallNs);
  printf("call with a 1 MiB string:    %10.1f ns\n", largeNs);
  printf("one 1 MiB copy (baseline):   %10.1f ns\n", copyNs);
  printf("ratio 1 MiB call / 8-byte call: %.2f (1.0: the parameter is not copied)\n", ratioSmall);
  printf("ratio 1 MiB call / one copy:    %.4f\n", ratioCopy);
  return 0;
}
