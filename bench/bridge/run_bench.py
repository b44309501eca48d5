#!/usr/bin/python3
"""Page -> core -> page through the bridge (extension, plumo-host, the native echo core) against
the least a bridge can be in the same browser, on the same page, in the same run:

  anchor      a minimal extension (minimal/: an isolated-world relay and a background that only
              forward) with a host that writes every native-messaging frame back unchanged
              (frame_echo_host.cpp): the browser's own messaging and nothing else;
  anchor + core
              the same extension with a host that passes each frame through the echo core's
              loop and back (core_relay_host.cpp): the least a bridge with a core behind it
              can be, for comparison (no JSON, one thread);
  echo host   the Plumo extension with the project's echo host (echo_host.cpp), which decodes
              each request and encodes its answer (JSON), but has no core, no link threads;
  bridge      the Plumo extension with plumo-host and the native echo core.

Both extensions are loaded in one browser and every row runs on the same page; rows alternate
round by round, so drift of the machine hits all of them, and the median of each is reported
with its ratio to the anchor. The plug-in in QtWebKit on the same page is printed for
comparison.

  xvfb-run -a /usr/bin/python3 bench/bridge/run_bench.py [build/release] [--quick]

Three loads, each timed inside the page with performance.now():
  latency     100-byte messages, one in flight (ms per round trip)
  throughput  10 KB messages, 100 in flight (messages per second)
  large       1 MB messages, one in flight (ms per round trip)
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "bridge"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from bridgedriver import open_browser, write_host_manifest  # noqa: E402
from qtdriver import HttpServer  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<embed id="plugin" type="application/x-tarsel" width="1" height="1"></body></html>"""

MINIMAL_HOST = "org.tarsel.minimal_echo"
MINIMAL_FIREFOX_ID = "minimal-bridge@tarsel.org"

# The body of an async page function (it gets done): runs the three loads. %(setup)s makes
# replies reach onReply(text); %(send)s sends `payload`; %(end)s ends the link.
SCRIPT = r"""
var onReply = null;
%(setup)s
function text(size) { return JSON.stringify({s: new Array(size - 7).join('x')}); }
function send(payload) { %(send)s; }
function rounds(n, payload, then) {
  var left = n, t0 = performance.now();
  onReply = function () {
    if (--left === 0) { then((performance.now() - t0) / n); return; }
    send(payload);
  };
  send(payload);
}
function flood(total, inflight, payload, then) {
  var sent = 0, got = 0, t0 = performance.now();
  onReply = function () {
    if (++got === total) { then(total / ((performance.now() - t0) / 1000)); return; }
    if (sent < total) { sent++; send(payload); }
  };
  for (; sent < inflight; sent++) send(payload);
}
var small = text(100), medium = text(10000), large = text(1000000);
rounds(50, small, function () {                       // warm-up: the core's start, the JIT
  rounds(%(latency_n)d, small, function (latency) {
    flood(200, 100, medium, function () {           // warm-up
      flood(%(flood_n)d, 100, medium, function (throughput) {
        rounds(2, large, function () {
          rounds(%(large_n)d, large, function (largeMs) {
            %(end)s
            done({latency: latency, throughput: throughput, large: largeMs});
          });
        });
      });
    });
  });
});
"""

PLUMO = {
    "setup": "var core = plugin.createModule('Core');\n"
             "core.startup(function (j, c, v) { onReply(j); },"
             " function () { done({dropped: true}); }, '', '', false, false);",
    "send": "core.sendMessage(payload, 'echo', 1)",
    "end": "core.disconnect();",
}
MINIMAL = {
    "setup": "window.addEventListener('message', function (e) {"
             " if (e.source === window && e.data && e.data.__tarsel_minimal === 'to-page')"
             " onReply(e.data.message.json); });",
    "send": "window.postMessage({__tarsel_minimal: 'to-host',"
            " message: {json: payload, className: 'echo', version: 1}}, location.origin)",
    "end": "",
}

FULL = {"latency_n": 500, "flood_n": 2000, "large_n": 10}
QUICK = {"latency_n": 20, "flood_n": 200, "large_n": 2}
KEYS = ("latency", "throughput", "large")


def echo_core_dir(build):
    return build / "examples" / "echocore" / "core"


def chromium_id(der):
    digest = hashlib.sha256(der).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def write_minimal_extension(directory):
    """The minimal extension for both browsers in directory; returns its paths and IDs."""
    der = subprocess.run(
        "openssl genrsa 2048 2>/dev/null | openssl rsa -pubout -outform DER 2>/dev/null",
        shell=True, check=True, stdout=subprocess.PIPE).stdout
    key = base64.b64encode(der).decode()
    source = Path(__file__).resolve().parent / "minimal"
    base = {"manifest_version": 3, "name": "Minimal bridge", "version": "1.0",
            "permissions": ["nativeMessaging"],
            "content_scripts": [{"matches": ["http://127.0.0.1/*"], "js": ["relay.js"],
                                 "run_at": "document_start"}]}
    paths = {}
    for browser in ("chromium", "firefox"):
        target = Path(directory) / browser
        target.mkdir(parents=True)
        for script in ("relay.js", "background.js"):
            shutil.copyfile(source / script, target / script)
        manifest = dict(base)
        if browser == "chromium":
            manifest["key"] = key
            manifest["background"] = {"service_worker": "background.js"}
        else:
            manifest["background"] = {"scripts": ["background.js"]}
            manifest["browser_specific_settings"] = {"gecko": {"id": MINIMAL_FIREFOX_ID}}
        (target / "manifest.json").write_text(json.dumps(manifest, indent=2))
        paths[browser] = target
    return paths, {"chromium": chromium_id(der), "firefox": MINIMAL_FIREFOX_ID}


def host_directory(browser):
    if browser.name == "chromium":
        return browser.scratch / "profile" / "NativeMessagingHosts"
    return browser.home / ".mozilla" / "native-messaging-hosts"


def use_host(browser, host):
    """Points this browser's Plumo host manifest at another program (read at each connect)."""
    if browser.name == "chromium":
        allowed = (browser.extension_root / "extension-id.txt").read_text().strip()
    else:
        allowed = (browser.extension_root / "firefox-id.txt").read_text().strip()
    write_host_manifest(host_directory(browser), host, browser.name, allowed)


def use_minimal_host(browser, build, minimal_id, program="bench_bridge_frame_echo_host"):
    """Points the minimal extension's host manifest at a program; the Plumo host's stays."""
    directory = host_directory(browser)
    with tempfile.TemporaryDirectory() as scratch:
        # write_host_manifest names the Plumo host; this one has its own name.
        written = write_host_manifest(scratch, build / "bench" / "bridge" / program, browser.name,
                                      minimal_id)
        manifest = json.loads(written.read_text())
    manifest["name"] = MINIMAL_HOST
    directory.mkdir(parents=True, exist_ok=True)
    (directory / (MINIMAL_HOST + ".json")).write_text(json.dumps(manifest, indent=2))


def measure(browser, url, parts, counts):
    browser.load(url)
    # Every row once the Plumo extension's host is up (and then idle for the anchor), so that
    # no row shares its time with a host starting.
    browser.wait_ready()
    values = dict(parts)
    values.update(counts)
    return browser.run_async(SCRIPT % values, timeout=300)


def median(runs, key):
    values = sorted(r[key] for r in runs)
    return values[len(values) // 2]


def bench_browser(name, build, url, counts, rounds, minimal):
    paths, ids = minimal
    results = {"anchor": [], "anchor + core": [], "echo host": [], "bridge": []}
    with open_browser(name, build, timeout=300, extensions=[paths]) as b:
        b.use_core(echo_core_dir(build))
        use_host(b, build / "bench" / "bridge" / "bench_bridge_echo_host")
        use_minimal_host(b, build, ids[name])
        for _ in range(rounds):
            use_host(b, build / "bench" / "bridge" / "bench_bridge_echo_host")
            use_minimal_host(b, build, ids[name])
            results["anchor"].append(measure(b, url, MINIMAL, counts))
            use_minimal_host(b, build, ids[name], "bench_bridge_core_relay_host")
            results["anchor + core"].append(measure(b, url, MINIMAL, counts))
            results["echo host"].append(measure(b, url, PLUMO, counts))
            use_host(b, build / "host" / "plumo-host")
            results["bridge"].append(measure(b, url, PLUMO, counts))
    return {row: {k: median(runs, k) for k in KEYS} for row, runs in results.items()}


def bench_qtwebkit(build, url, counts):
    from qtdriver import Browser
    values = dict(PLUMO)
    values.update(counts)
    with Browser(build, timeout=300) as b:
        b.plugin_dir.mkdir(parents=True, exist_ok=True)
        (b.plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % echo_core_dir(build))
        assert b.load_url(url)
        b.wait_ready()
        b.run("window.__r = undefined; (function (done) {" +
              (SCRIPT % values).replace("var onReply = null;",
                                        "var plugin = document.getElementById('plugin'); var onReply = null;")
              + "})(function (v) { window.__r = v; });")
        return b.wait_for("window.__r", timeout=300)


def report(name, rows, rounds):
    anchor = rows["anchor"]
    print("%s (medians of %d interleaved rounds; x = time against the anchor, throughput as "
          "its share of the anchor's)" % (name, rounds))
    for row in ("anchor", "anchor + core", "echo host", "bridge"):
        r = rows[row]
        print("  %-13s 100 B %.3f ms (x%.2f)   10 KB x 100 %.0f/s (%.2f)   1 MB %.1f ms (x%.2f)"
              % (row, r["latency"], r["latency"] / anchor["latency"], r["throughput"],
                 r["throughput"] / anchor["throughput"], r["large"], r["large"] / anchor["large"]))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv[1:]
    build = Path(args[0] if args else ROOT / "build" / "release").resolve()
    counts, rounds = (QUICK, 1) if quick else (FULL, 5)
    for needed in (build / "host" / "plumo-host",
                   build / "bench" / "bridge" / "bench_bridge_echo_host",
                   build / "bench" / "bridge" / "bench_bridge_frame_echo_host",
                   build / "bench" / "bridge" / "bench_bridge_core_relay_host",
                   echo_core_dir(build) / "Python" / "bin" / "plumocore"):
        if not needed.exists():
            sys.exit("run_bench.py: %s is missing; build %s first" % (needed, build))
    server = HttpServer()
    server.add("/bench/page.html", PAGE)
    url = server.url("/bench/page.html")
    scratch = Path(tempfile.mkdtemp(prefix="tarsel-bridge-bench-"))
    try:
        minimal = write_minimal_extension(scratch)
        results = {}
        for name in ("chromium", "firefox"):
            results[name] = bench_browser(name, build, url, counts, rounds, minimal)
            report(name, results[name], rounds)
        if os.environ.get("DISPLAY"):
            qt = bench_qtwebkit(build, url, counts)
            print("QtWebKit, the plug-in on the same page (for comparison)")
            print("  100 B %.3f ms   10 KB x 100 in flight %.0f/s   1 MB %.1f ms"
                  % (qt["latency"], qt["throughput"], qt["large"]))
        else:
            print("(no X display: the QtWebKit comparison needs xvfb-run -a)")
        print(json.dumps(results))
    finally:
        server.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
