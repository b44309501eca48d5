#!/usr/bin/python3
"""Page -> core -> page through the bridge (extension, plumo-host, the native echo core) against
the same browser's floor: the same extension with a minimal echo host that answers at once
(echo_host.cpp). Both in the same browser in the same run; the figures are what plumo-host and
its core link add over the browser's own native messaging. The plug-in in QtWebKit on the same
page is printed for comparison.

  xvfb-run -a /usr/bin/python3 bench/bridge/run_bench.py [build/release]

Three loads, each timed inside the page with performance.now():
  latency     100-byte messages, one in flight (ms per round trip)
  throughput  10 KB messages, 100 in flight (messages per second)
  large       1 MB messages, one in flight (ms per round trip)
"""
import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "bridge"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from bridgedriver import HOST_NAME, open_browser, write_host_manifest  # noqa: E402
from qtdriver import HttpServer  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<embed id="plugin" type="application/x-tarsel" width="1" height="1"></body></html>"""

# The body of an async page function (it gets done): runs the three loads on one Core.
SCRIPT = r"""
var core = plugin.createModule('Core');
var onReply = null;
core.startup(function (j, c, v) { onReply(j); }, function () { done({dropped: true}); },
             '', '', false, false);
function text(size) { return JSON.stringify({s: new Array(size - 7).join('x')}); }
function rounds(n, payload, then) {
  var left = n, t0 = performance.now();
  onReply = function () {
    if (--left === 0) { then((performance.now() - t0) / n); return; }
    core.sendMessage(payload, 'echo', 1);
  };
  core.sendMessage(payload, 'echo', 1);
}
function flood(total, inflight, payload, then) {
  var sent = 0, got = 0, t0 = performance.now();
  onReply = function () {
    if (++got === total) { then(total / ((performance.now() - t0) / 1000)); return; }
    if (sent < total) { sent++; core.sendMessage(payload, 'echo', 1); }
  };
  for (; sent < inflight; sent++) core.sendMessage(payload, 'echo', 1);
}
var small = text(100), medium = text(10000), large = text(1000000);
rounds(50, small, function () {                       // warm-up: the core's start, the JIT
  rounds(%(latency_n)d, small, function (latency) {
    flood(200, 100, medium, function () {           // warm-up
      flood(%(flood_n)d, 100, medium, function (throughput) {
        rounds(2, large, function () {
          rounds(%(large_n)d, large, function (largeMs) {
            core.disconnect();
            done({latency: latency, throughput: throughput, large: largeMs});
          });
        });
      });
    });
  });
});
"""

COUNTS = {"latency_n": 500, "flood_n": 2000, "large_n": 10}


def echo_core_dir(build):
    return build / "examples" / "echocore" / "core"


def measure(browser, url):
    browser.load(url)
    browser.wait_ready()
    return browser.run_async(SCRIPT % COUNTS, timeout=300)


def use_host(browser, host):
    """Points this browser's host manifest at another program (read at each connect)."""
    if browser.name == "chromium":
        directory = browser.scratch / "profile" / "NativeMessagingHosts"
        allowed = (browser.extension_root / "extension-id.txt").read_text().strip()
    else:
        directory = browser.home / ".mozilla" / "native-messaging-hosts"
        allowed = (browser.extension_root / "firefox-id.txt").read_text().strip()
    write_host_manifest(directory, host, browser.name, allowed)


ROUNDS = 3


def median(runs, key):
    values = sorted(r[key] for r in runs)
    return values[len(values) // 2]


def bench_browser(name, build, url):
    """Floor and bridge alternate, ROUNDS times each, so drift of the machine hits both; the
    median of each is reported."""
    floors, bridges = [], []
    with open_browser(name, build, timeout=300) as b:
        b.use_core(echo_core_dir(build))
        for _ in range(ROUNDS):
            use_host(b, build / "bench" / "bridge" / "bench_bridge_echo_host")
            floors.append(measure(b, url))
            use_host(b, build / "host" / "plumo-host")
            bridges.append(measure(b, url))
    floor = {k: median(floors, k) for k in ("latency", "throughput", "large")}
    bridge = {k: median(bridges, k) for k in ("latency", "throughput", "large")}
    return floor, bridge


def bench_qtwebkit(build, url):
    from qtdriver import Browser
    with Browser(build, timeout=300) as b:
        b.plugin_dir.mkdir(parents=True, exist_ok=True)
        (b.plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % echo_core_dir(build))
        assert b.load_url(url)
        b.wait_ready()
        b.run("window.__r = undefined; (function (done) {" +
              (SCRIPT % COUNTS).replace("var core", "var plugin = document.getElementById('plugin'); var core")
              + "})(function (v) { window.__r = v; });")
        return b.wait_for("window.__r", timeout=300)


def report(name, floor, bridge):
    best_latency, best_throughput, best_large = floor["latency"], floor["throughput"], floor["large"]
    print("%s (floor: echo host; bridge: plumo-host + native echo core; medians of %d)" % (name, ROUNDS))
    print("  100 B, one in flight:   floor %.3f ms  bridge %.3f ms  -> bridge adds %+.1f %%"
          % (best_latency, bridge["latency"], 100 * (bridge["latency"] / best_latency - 1)))
    print("  10 KB, 100 in flight:   floor %.0f/s  bridge %.0f/s  -> bridge keeps %.2f of the floor"
          % (best_throughput, bridge["throughput"], bridge["throughput"] / best_throughput))
    print("  1 MB, one in flight:    floor %.1f ms  bridge %.1f ms  -> bridge adds %+.1f %%"
          % (best_large, bridge["large"], 100 * (bridge["large"] / best_large - 1)))


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release").resolve()
    for needed in (build / "host" / "plumo-host", build / "bench" / "bridge" / "bench_bridge_echo_host",
                   echo_core_dir(build) / "Python" / "bin" / "plumocore"):
        if not needed.exists():
            sys.exit("run_bench.py: %s is missing; build %s first" % (needed, build))
    server = HttpServer()
    server.add("/bench/page.html", PAGE)
    url = server.url("/bench/page.html")
    try:
        results = {}
        for name in ("chromium", "firefox"):
            results[name] = bench_browser(name, build, url)
            report(name, *results[name])
        if os.environ.get("DISPLAY"):
            qt = bench_qtwebkit(build, url)
            print("QtWebKit, the plug-in on the same page (for comparison)")
            print("  100 B %.3f ms   10 KB x 100 in flight %.0f/s   1 MB %.1f ms"
                  % (qt["latency"], qt["throughput"], qt["large"]))
            for name in ("chromium", "firefox"):
                bridge = results[name][1]
                print("  %s bridge / plug-in: 100 B x%.1f, throughput x%.2f, 1 MB x%.1f"
                      % (name, bridge["latency"] / qt["latency"], bridge["throughput"] / qt["throughput"],
                         bridge["large"] / qt["large"]))
        else:
            print("(no X display: the QtWebKit comparison needs xvfb-run -a)")
        print(json.dumps(results))
    finally:
        server.close()


if __name__ == "__main__":
    main()
