#!/usr/bin/python3
"""Opens the demo page in a headless QtWebKit view with the Plumo plug-in, waits until the
page says it is done, prints the page's transcript and saves a screenshot.

Run under an X server (xvfb-run); scripts/demo.sh sets up the plug-in and the core first.
With --install, the page comes from a local HTTP server on 127.0.0.1 that also serves the signed
core package of --package-dir, and the page installs that version before it starts the core.
Exit status: 0 when the page got every reply, 1 when it reported a failure, 2 on time-out.
"""
import argparse
import functools
import http.server
import json
import os
import socketserver
import sys
import threading

MAX_LINE = 150  # the terminal transcript is short; the page and the screenshot show all


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plugin-path", required=True,
                        help="directory holding plumo-plugin.so")
    parser.add_argument("--page", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "demo.html"))
    parser.add_argument("--screenshot", required=True, help="PNG file to write")
    parser.add_argument("--timeout", type=float, default=40.0, help="seconds")
    parser.add_argument("--install", metavar="VERSION",
                        help="install this core version from --package-dir first")
    parser.add_argument("--package-dir",
                        help="directory holding corepkg-osx.zip and corepkg-osx.zip.minisig")
    args = parser.parse_args()
    if bool(args.install) != bool(args.package_dir):
        parser.error("--install and --package-dir go together")
    return args


PACKAGE_FILES = ("corepkg-osx.zip", "corepkg-osx.zip.minisig")


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    """The page by its name and the package's two files, nothing else."""

    def __init__(self, *args, page=None, package_dir=None, **kwargs):
        self.files = {"/" + os.path.basename(page): page}
        for name in PACKAGE_FILES:
            self.files["/" + name] = os.path.join(package_dir, name)
        super().__init__(*args, **kwargs)

    def translate_path(self, path):
        path = path.split("?", 1)[0].split("#", 1)[0]
        return self.files.get(path, os.path.join(os.sep, "nonexistent", "tarsel-demo"))

    def log_message(self, *args):
        pass


def serve_site(page, package_dir):
    """The demo's own site on 127.0.0.1: its address, and the server to shut down."""
    handler = functools.partial(SiteHandler, page=os.path.abspath(page),
                                package_dir=os.path.abspath(package_dir))
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    args = parse_args()
    # QtWebKit reads its plug-in search path once, when the first page needs plug-ins.
    os.environ["QTWEBKIT_PLUGIN_PATH"] = os.path.abspath(args.plugin_path)

    from PyQt5.QtCore import QSize, Qt, QTimer, QUrl
    from PyQt5.QtGui import QImage, QPainter
    from PyQt5.QtWidgets import QApplication
    from PyQt5.QtWebKit import QWebSettings
    from PyQt5.QtWebKitWidgets import QWebView

    app = QApplication([sys.argv[0]])
    settings = QWebSettings.globalSettings()
    settings.setAttribute(QWebSettings.PluginsEnabled, True)
    settings.setAttribute(QWebSettings.JavascriptEnabled, True)

    view = QWebView()
    view.resize(QSize(900, 760))
    outcome = {"status": 2, "lines": []}
    printed = [0]

    def page_state():
        raw = view.page().mainFrame().evaluateJavaScript(
            "window.demo ? JSON.stringify(window.demo) : null")
        return json.loads(raw) if raw else None

    def flush_lines(state):
        lines = state.get("lines", [])
        for line in lines[printed[0]:]:
            if len(line) > MAX_LINE:
                line = line[:MAX_LINE - 3] + "..."
            print("  page: " + line, flush=True)
        printed[0] = len(lines)

    def save_screenshot():
        # The whole page, not only the part the window shows.
        frame = view.page().mainFrame()
        size = frame.contentsSize().expandedTo(view.size())
        image = QImage(size, QImage.Format_ARGB32)
        image.fill(Qt.white)
        painter = QPainter(image)
        view.page().setViewportSize(size)
        frame.render(painter)
        painter.end()
        image.save(args.screenshot, "PNG")

    def poll():
        state = page_state()
        if state is None:
            return
        flush_lines(state)
        if state.get("done"):
            outcome["status"] = 0 if state.get("ok") else 1
            finish()

    def finish():
        if outcome.get("finished"):
            return
        outcome["finished"] = True
        timer.stop()
        save_screenshot()
        # Dropping the page destroys the plug-in instance while the application still runs.
        view.setHtml("<html><body></body></html>")
        QTimer.singleShot(200, app.quit)

    def on_timeout():
        if outcome.get("finished"):
            return
        state = page_state()
        if state is not None:
            flush_lines(state)
        print("  page did not finish within %.0f s" % args.timeout, flush=True)
        outcome["status"] = 2
        finish()

    timer = QTimer()
    timer.timeout.connect(poll)
    timer.start(100)
    QTimer.singleShot(int(args.timeout * 1000), on_timeout)

    server = None
    if args.install:
        server = serve_site(args.page, args.package_dir)
        url = QUrl("http://127.0.0.1:%d/%s?install=%s" % (
            server.server_address[1], os.path.basename(args.page), args.install))
        print("  site:      %s (the page and the core package)" % url.toString(), flush=True)
    else:
        url = QUrl.fromLocalFile(os.path.abspath(args.page))
    view.show()
    view.load(url)
    app.exec_()
    del view
    if server is not None:
        server.shutdown()
    return outcome["status"]


if __name__ == "__main__":
    sys.exit(main())
