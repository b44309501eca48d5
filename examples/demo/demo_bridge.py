#!/usr/bin/python3
"""Opens the unchanged demo page in headless Chromium or Firefox with the Plumo extension and
this build's plumo-host, waits until the page says it is done, prints its transcript and saves
a screenshot. The page comes from a local HTTP server on 127.0.0.1 (an allowed origin).

  demo_bridge.py --browser chromium --build build/release --core examples/core --screenshot x.png
Exit status: 0 when the page got every reply, 1 when it reported a failure or timed out.
"""
import argparse
import functools
import http.server
import os
import shutil
import socketserver
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "bridge"))
from bridgedriver import DriverTimeout, open_browser  # noqa: E402

MAX_LINE = 150


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    handler = functools.partial(QuietHandler, directory=str(directory))
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--core", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--logs", help="directory for the host's plugin.log and python-debug.log")
    parser.add_argument("--timeout", type=float, default=40.0)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    server = serve(HERE)
    url = "http://127.0.0.1:%d/demo.html" % server.server_address[1]
    env = {"TARSEL_SKIMHDR_DIR": str(build / "python")}
    ok = False
    with open_browser(args.browser, build, env=env, timeout=args.timeout) as b:
        b.use_core(Path(args.core).resolve())
        b.load(url)
        try:
            b.wait_for("window.demo && window.demo.done")
        except DriverTimeout:
            print("  (the page did not finish in %.0f s)" % args.timeout)
        demo = b.eval("window.demo") or {"lines": [], "ok": False}
        for line in demo["lines"]:
            print("  page: " + (line if len(line) <= MAX_LINE else line[:MAX_LINE] + "..."))
        b.screenshot(args.screenshot)
        ok = bool(demo.get("ok"))
        if args.logs:
            for name in ("plugin.log", "python-debug.log"):
                source = b.plugin_dir / name
                if source.exists():
                    shutil.copyfile(source, Path(args.logs) / ("%s-%s" % (args.browser, name)))
    server.shutdown()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
