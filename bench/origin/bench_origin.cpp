// Prints the time of one scripted call through the real plug-in (its origin check included)
// beside the time of the browser calls that check makes and the time of one address parse.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestBrowser.h"
#include "bench_timing.h"
#include "WebOrigin.h"

using benchsupport::bestNsPerRun;

int main() {
  char dir[] = "/tmp/bench-origin-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("XDG_DATA_HOME", dir, 1);
  const std::string url = "http://127.0.0.1:8080/app/index.html";
  double callNs = 0, readNs = 0, parseNs = 0;
  {
    testbrowser::Browser browser;
    testbrowser::InstanceOptions options;
    options.pageUrl = url;
    testbrowser::Instance& inst = browser.createInstance(options);
    testbrowser::ObjectRef plugin = inst.scriptableObject();
    NPObject* obj = plugin.get();
    NPNetscapeFuncs* funcs = browser.browserFuncs();
    // checkInstall reads no parameters: the cost is the dispatch and the origin check.
    NPIdentifier method = funcs->getstringidentifier("checkInstall");
    auto call = [&] {
      NPVariant result;
      result.type = NPVariantType_Void;
      obj->_class->invoke(obj, method, nullptr, 0, &result);
      funcs->releasevariantvalue(&result);
    };
    // What the check asks the browser, done here by hand: window, location, href, one compare.
    NPIdentifier location = funcs->getstringidentifier("location");
    NPIdentifier href = funcs->getstringidentifier("href");
    auto read = [&] {
      NPObject* window = nullptr;
      funcs->getvalue(inst.npp(), NPNVWindowNPObject, &window);
      NPVariant loc, text;
      funcs->getproperty(inst.npp(), window, location, &loc);
      funcs->getproperty(inst.npp(), loc.value.objectValue, href, &text);
      const std::string got(text.value.stringValue.UTF8Characters, text.value.stringValue.UTF8Length);
      if (got != url) std::abort();
      funcs->releasevariantvalue(&text);
      funcs->releasevariantvalue(&loc);
      funcs->releaseobject(window);
    };
    const int n = 50000;
    bestNsPerRun(n, call);  // warm-up
    callNs = bestNsPerRun(n, call);
    readNs = bestNsPerRun(n, read);
    parseNs = bestNsPerRun(n / 10, [&] {
      weborigin::Origin origin;
      if (!weborigin::parseUrl(url, origin)) std::abort();
    });
  }
  std::filesystem::remove_all(dir);
  printf("scripted call, origin check included:     %8.1f ns\n", callNs);
  printf("the check's browser reads and compare:    %8.1f ns\n", readNs);
  printf("one address parse (curl + idn2):          %8.1f ns\n", parseNs);
  printf("ratio check reads / whole call:  %.2f\n", readNs / callNs);
  printf("ratio one parse / whole call:    %.2f (paid only when the address changed)\n",
         parseNs / callNs);
  return 0;
}
