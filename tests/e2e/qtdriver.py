"""Drives a real browser (QtWebKit 5.212 from Debian, through PyQt5) with the built plug-in.

The browser runs in a child process of its own ("the host"), so a crash or a hang inside the
plug-in cannot take the test process with it: every command has a time-out, and when one
expires the host's process group is killed (by its pid) and the test gets DriverTimeout.
QtWebKit needs a real X server: run the tests under `xvfb-run -a`.

API (import from tests/e2e; conftest.py there provides the fixtures `build_dir`, `browser`,
`http_server` and `artifacts_dir`):

    from qtdriver import Browser, HttpServer, PageError, plugin_page, grab_screen

    with Browser(build_dir) as b:            # fresh XDG_DATA_HOME, QTWEBKIT_PLUGIN_PATH=<build>/plugins
        b.load_html(plugin_page())           # <embed id="plugin" type="application/x-tarsel">
        assert b.wait_ready() == 1           # waits for window._plumo_plugin_ready
        v = b.run("return plugin.getVersion(1);")      # body of a function; result via JSON
        x = b.eval("plugin.checkVersion(1, '1.0')")    # an expression
        with pytest.raises(PageError): b.run("plugin.getVersion(3);")
        p = b.start("return desktop.openDialog();")    # for calls that block (modal dialogs)
        ...                                            # drive the dialog meanwhile
        paths = p.result(timeout=30)
        b.wait_for("window.got !== undefined")         # polls while the event loop runs
        b.screenshot(path)                   # the page as rendered (host must be idle)
        grab_screen(path)                    # the whole X screen, works while the host blocks
        b.console(), b.alerts()              # console messages and alert() texts so far
        b.plugin_dir, b.data_home, b.host_log()

Browser(build_dir, data_home=None, timeout=30, env=None, width=800, height=600, plugins=None,
        file_size_limit=None)
    build_dir: the CMake build (plug-in at <build_dir>/plugins/plumo-plugin.so; `plugins`
    names another directory of the build holding a plumo-plugin.so instead). data_home:
    the XDG_DATA_HOME to use (default: a new temporary directory, removed by close()). env:
    extra environment for the host. file_size_limit: RLIMIT_FSIZE of the host in bytes (a
    write past it fails with EFBIG, as on a full disk). XDG_CACHE_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR are
    also temporary, so nothing touches the real home.
load_html(html, base_url="http://127.0.0.1/", timeout=None) / load_url(url, timeout=None)
    Loads the page and waits for its load event; returns whether the load succeeded. The base
    URL is the page's location (what the plug-in sees as the page's site).
wait_ready(timeout=None)
    Waits until window._plumo_plugin_ready is defined and returns its value (the plug-in
    instance is created shortly after the load event). DriverTimeout if it never appears.
run(body, timeout=None) -> value
    Runs `body` as the body of a page function; its return value comes back through
    JSON.stringify (undefined -> None; NaN/Infinity -> None; plug-in objects are not
    serialisable, return plain values). A script exception raises PageError(text).
    QtWebKit does not pass the plug-in's exception text to the page: test only that it raised.
eval(expr, timeout=None) -> value
    run("return (expr);").
start(body) -> Pending; Pending.result(timeout=None) -> value (or PageError)
    Sends the script without waiting; use for calls that block the page (modal dialogs).
    No other command may be sent until result() has returned.
wait_for(expr, timeout=None, interval=0.02) -> value
    Evaluates expr repeatedly, with the browser's event loop running in between (posted
    plug-in calls, timers, network), until it is truthy; returns it. WaitTimeout if not.
screenshot(path) -> path
    Saves the page as rendered by the view, as PNG.
close()
    Ends the host (and its process group) and removes the temporary directories.

plugin_page(body="", script="", embed_id="plugin") -> html
    A page with the plug-in element and `script` run at load.
grab_screen(path, timeout=20) -> path
    Screenshot of the whole X screen (root window) as PNG, taken from a separate process.
HttpServer(root=None, routes=None) (context manager; .url(path) -> "http://127.0.0.1:PORT/path")
    Threaded HTTP server on 127.0.0.1: `routes` maps a path to bytes, or to (status, headers,
    bytes); otherwise files under `root` are served. .requests lists (method, path) received.
    .add(path, body, status=200, headers=None) adds a route; .add_handler(path, fn) has
    fn(request) answer that path itself (a stream, a stall, a gate).

Exceptions: DriverError (base), DriverTimeout (host killed), BrowserCrashed (host died),
PageError (script exception), WaitTimeout (wait_for gave up; the host is still alive).

Debugging: TARSEL_E2E_VERBOSE=1 copies the host's output to the test's stderr as it ends.
"""

import http.server
import json
import os
import select
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

DEFAULT_TIMEOUT = 30.0
MIME_TYPE = "application/x-tarsel"
PLUGIN_FILE = "plumo-plugin.so"


class DriverError(Exception):
    """Something went wrong with the browser host itself."""


class DriverTimeout(DriverError):
    """A command did not finish in time; the host was killed."""


class BrowserCrashed(DriverError):
    """The host ended (or crashed) while a command was running."""


class PageError(Exception):
    """Page script raised; the text is what the page saw."""


class WaitTimeout(AssertionError):
    """wait_for gave up; the host is still running."""


def plugin_page(body="", script="", embed_id="plugin"):
    """A page with one plug-in element and an optional script run at load."""
    return (
        "<!DOCTYPE html><html><head><meta charset='utf-8'><title>tarsel e2e</title></head>"
        "<body>%s<embed id='%s' type='%s' width='8' height='8'>"
        "<script>var %s = document.getElementById('%s');%s</script></body></html>"
        % (body, embed_id, MIME_TYPE, embed_id, embed_id, script)
    )


# --------------------------------------------------------------------------------------------
# Client side (the test process)


class Pending:
    """A script sent with Browser.start(); result() collects its outcome."""

    def __init__(self, browser, req_id):
        self._browser = browser
        self._id = req_id

    def result(self, timeout=None):
        return self._browser._finish(self._id, timeout)


class Browser:
    """One QtWebKit host process with its own temporary directories.

    Owned by one test thread; commands are sent one at a time.
    """

    def __init__(self, build_dir, data_home=None, timeout=DEFAULT_TIMEOUT, env=None,
                 width=800, height=600, plugins=None, file_size_limit=None):
        self.build_dir = Path(build_dir).resolve()
        self._plugins = self.build_dir / (plugins or "plugins")
        self.timeout = timeout
        self._scratch = Path(tempfile.mkdtemp(prefix="tarsel-e2e-"))
        self.data_home = Path(data_home) if data_home else self._scratch / "data"
        self.data_home.mkdir(parents=True, exist_ok=True)
        self.plugin_dir = self.data_home / "Tarsel" / "Plugin"
        self._env_extra = dict(env or {})
        self._size = (width, height)
        # RLIMIT_FSIZE for the browser process: a full disk without a file system of its own.
        self._file_size_limit = file_size_limit
        self._proc = None
        self._reply = None
        self._cmd = None
        self._buf = b""
        self._next_id = 0
        self._pending = None
        self._log_path = self._scratch / "host.log"
        self._start()

    # -- life cycle

    def _host_env(self):
        if not os.environ.get("DISPLAY"):
            raise DriverError("no X display: run the tests under `xvfb-run -a`")
        plugins = self._plugins
        if not (plugins / PLUGIN_FILE).exists():
            raise DriverError("plug-in not built: %s" % (plugins / PLUGIN_FILE))
        env = dict(os.environ)
        runtime = self._scratch / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        env.update({
            "QTWEBKIT_PLUGIN_PATH": str(plugins),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CACHE_HOME": str(self._scratch / "cache"),
            "XDG_CONFIG_HOME": str(self._scratch / "config"),
            "XDG_RUNTIME_DIR": str(runtime),
            "QT_QPA_PLATFORM": "xcb",
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        # Browsers on Linux also look in these; keep whatever the user installed out of the test.
        env.pop("MOZ_PLUGIN_PATH", None)
        env.update(self._env_extra)
        return env

    def _start(self):
        env = self._host_env()
        cmd_r, cmd_w = os.pipe()
        rep_r, rep_w = os.pipe()
        log = open(self._log_path, "wb")
        try:
            self._proc = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--host", str(cmd_r), str(rep_w),
                 str(self._size[0]), str(self._size[1])],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                pass_fds=(cmd_r, rep_w), start_new_session=True, cwd=str(self._scratch),
                preexec_fn=self._limit_file_size if self._file_size_limit else None)
        finally:
            log.close()
            os.close(cmd_r)
            os.close(rep_w)
        self._cmd = os.fdopen(cmd_w, "wb", buffering=0)
        self._reply = rep_r
        self._call("hello", {}, self.timeout)

    def _limit_file_size(self):
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails (EFBIG)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self._file_size_limit, resource.RLIM_INFINITY))

    def close(self):
        """Unloads the page (destroying the plug-in instances) and ends the host.

        Raises BrowserCrashed when the host dies while unloading: a fault in the plug-in's
        teardown must not pass unnoticed.
        """
        failure = None
        try:
            if self._proc is not None and self._pending is None and self._proc.poll() is None:
                self._call("quit", {}, 20)
                rc = self._proc.wait(timeout=20)
                if rc != 0:
                    failure = BrowserCrashed("browser host ended with status %s at close; its "
                                             "output:\n%s" % (rc, self.host_log()[-4000:]))
        except BrowserCrashed as e:
            failure = e
        except (DriverError, subprocess.TimeoutExpired, OSError):
            pass
        self._kill()
        if os.environ.get("TARSEL_E2E_VERBOSE"):
            sys.stderr.write(self.host_log())
        shutil.rmtree(self._scratch, ignore_errors=True)
        if failure is not None:
            raise failure

    def _kill(self):
        if self._proc is None:
            return
        # The host and whatever it started that is left in its group, even once the host is gone.
        try:
            os.killpg(self._proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self._proc.wait()
        try:
            self._cmd.close()
        except OSError:
            pass
        try:
            os.close(self._reply)
        except OSError:
            pass
        self._proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def host_log(self):
        try:
            return self._log_path.read_text(errors="replace")
        except OSError:
            return ""

    # -- protocol

    def _send(self, cmd, args):
        if self._proc is None:
            raise DriverError("browser is closed")
        if self._pending is not None:
            raise DriverError("a started script has not been collected with result()")
        self._next_id += 1
        msg = dict(args, id=self._next_id, cmd=cmd)
        try:
            self._cmd.write((json.dumps(msg) + "\n").encode())
        except BrokenPipeError:
            raise self._crashed("sending %s" % cmd)
        return self._next_id

    def _crashed(self, what):
        try:
            rc = self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = "unknown (closed its pipe)"
        log = self.host_log()
        self._kill()
        return BrowserCrashed("browser host ended (status %s) while %s; its output:\n%s"
                              % (rc, what, log[-4000:]))

    def _read_reply(self, req_id, timeout, what):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._reply], [], [], max(left, 0))
            if not ready:
                log = self.host_log()
                self._kill()
                raise DriverTimeout("no answer to %s within %.0f s; browser killed; its output:\n%s"
                                    % (what, timeout, log[-4000:]))
            chunk = os.read(self._reply, 65536)
            if not chunk:
                raise self._crashed(what)
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        reply = json.loads(line)
        if reply.get("id") != req_id:
            raise DriverError("answer out of order: %r" % reply)
        return reply

    def _call(self, cmd, args, timeout):
        req_id = self._send(cmd, args)
        return self._unpack(self._read_reply(req_id, timeout, cmd))

    def _unpack(self, reply):
        if reply["ok"]:
            return reply.get("value")
        kind = reply.get("kind")
        if kind == "page":
            raise PageError(reply.get("error"))
        if kind == "wait":
            raise WaitTimeout(reply.get("error"))
        raise DriverError(reply.get("error"))

    def _t(self, timeout):
        return self.timeout if timeout is None else timeout

    # -- commands

    def load_html(self, html, base_url="http://127.0.0.1/", timeout=None):
        t = self._t(timeout)
        return self._call("load_html", {"html": html, "base": base_url, "timeout": t}, t + 5)

    def load_url(self, url, timeout=None):
        t = self._t(timeout)
        return self._call("load_url", {"url": url, "timeout": t}, t + 5)

    def wait_ready(self, timeout=None):
        t = self._t(timeout)
        try:
            return self.wait_for("window._plumo_plugin_ready", timeout=t)
        except WaitTimeout:
            raise DriverTimeout("window._plumo_plugin_ready never appeared within %.0f s; "
                                "browser output:\n%s" % (t, self.host_log()[-4000:]))

    def run(self, body, timeout=None):
        return self.start(body).result(timeout)

    def eval(self, expr, timeout=None):
        return self.run("return (%s);" % expr, timeout)

    def start(self, body):
        req_id = self._send("run", {"body": body})
        self._pending = req_id
        return Pending(self, req_id)

    def _finish(self, req_id, timeout):
        if self._pending != req_id:
            raise DriverError("result() of a script that is not pending")
        try:
            reply = self._read_reply(req_id, self._t(timeout), "page script")
        finally:
            self._pending = None
        return self._unpack(reply)

    def wait_for(self, expr, timeout=None, interval=0.02):
        t = self._t(timeout)
        return self._call("wait_for", {"expr": expr, "timeout": t, "interval": interval}, t + 10)

    def screenshot(self, path):
        self._call("screenshot", {"path": str(path)}, self.timeout)
        return Path(path)

    def console(self):
        return self._call("console", {}, self.timeout)

    def alerts(self):
        return self._call("alerts", {}, self.timeout)


def grab_screen(path, timeout=20):
    """Saves the whole X screen as PNG, from a separate process (the host may be blocked)."""
    with tempfile.TemporaryDirectory(prefix="tarsel-grab-") as runtime:
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--grab-screen", str(path)],
                       check=True, timeout=timeout, stdin=subprocess.DEVNULL, env=env)
    return Path(path)


class HttpServer:
    """HTTP server on 127.0.0.1 (ephemeral port) in a thread; records the requests it got."""

    def __init__(self, root=None, routes=None):
        self.root = Path(root) if root else None
        self.routes = {}
        self.requests = []
        for path, route in (routes or {}).items():
            if isinstance(route, (bytes, str)):
                self.add(path, route)
            else:
                self.add(path, route[2], status=route[0], headers=route[1])
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server._serve(self)

            def log_message(self, *args):
                pass

        self._httpd = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def add_handler(self, path, handler):
        """handler(request) answers GETs of path itself (BaseHTTPRequestHandler API)."""
        self.routes[path] = handler

    def add(self, path, body, status=200, headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.routes[path] = (status, dict(headers or {}), body)

    def url(self, path="/"):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def _serve(self, req):
        path = req.path.split("?", 1)[0]
        self.requests.append((req.command, req.path))
        found = self.routes.get(path)
        if callable(found):
            try:
                found(req)
            except OSError:
                pass
            return
        if found is None and self.root is not None:
            f = (self.root / path.lstrip("/")).resolve()
            if f.is_file() and self.root.resolve() in f.parents:
                ctype = "text/html" if f.suffix in (".html", ".htm") else "application/octet-stream"
                found = (200, {"Content-Type": ctype}, f.read_bytes())
        if found is None:
            found = (404, {"Content-Type": "text/plain"}, b"not found")
        status, headers, body = found
        req.send_response(status)
        if "Content-Type" not in headers:
            headers["Content-Type"] = "text/html" if path.endswith(".html") else "application/octet-stream"
        for k, v in headers.items():
            req.send_header(k, v)
        req.send_header("Content-Length", str(len(body)))
        req.end_headers()
        req.wfile.write(body)

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --------------------------------------------------------------------------------------------
# Host side (the browser process): `qtdriver.py --host CMD_FD REPLY_FD WIDTH HEIGHT`

_WRAP = """(function(){try{var __r=(function(){%s
})();return JSON.stringify({ok:true,value:(__r===undefined?null:__r)});}
catch(e){var t;try{t=String(e);}catch(e2){t='(exception not convertible)';}
return JSON.stringify({ok:false,error:t});}})()"""


def _host_main(cmd_fd, reply_fd, width, height):
    from PyQt5.QtCore import QEventLoop, QSocketNotifier, QTimer, QUrl, pyqtSlot
    from PyQt5.QtWebKit import QWebSettings
    from PyQt5.QtWebKitWidgets import QWebPage, QWebView
    from PyQt5.QtWidgets import QApplication

    app = QApplication([sys.argv[0]])
    settings = QWebSettings.globalSettings()
    settings.setAttribute(QWebSettings.PluginsEnabled, True)
    settings.setAttribute(QWebSettings.JavascriptEnabled, True)
    settings.setAttribute(QWebSettings.JavascriptCanOpenWindows, False)

    console, alerts = [], []

    class Page(QWebPage):
        def javaScriptConsoleMessage(self, msg, line, source):
            console.append({"message": msg, "line": line, "source": source})

        def javaScriptAlert(self, frame, msg):
            alerts.append(msg)

        def javaScriptConfirm(self, frame, msg):
            alerts.append(msg)
            return True

        def javaScriptPrompt(self, frame, msg, default):
            alerts.append(msg)
            return False, ""

        @pyqtSlot(result=bool)
        def shouldInterruptJavaScript(self):
            # The default asks the user with a modal box; a modal dialog of the plug-in is
            # long-running by design.
            return False

    view = QWebView()
    page = Page(view)
    view.setPage(page)
    view.resize(width, height)
    view.show()
    frame = page.mainFrame()
    out = os.fdopen(reply_fd, "wb", buffering=0)
    state = {"buf": b"", "busy": False, "load": None}

    def reply(req, ok, value=None, error=None, kind=None):
        msg = {"id": req["id"], "ok": ok}
        if ok:
            msg["value"] = value
        else:
            msg["error"] = error
            msg["kind"] = kind
        out.write((json.dumps(msg) + "\n").encode())

    def on_load(ok):
        state["load"] = bool(ok)

    page.loadFinished.connect(on_load)

    def spin(until, timeout, interval=0.02):
        """Runs the event loop until until() is true or the time is up."""
        deadline = time.monotonic() + timeout
        loop = QEventLoop()
        while not until():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            QTimer.singleShot(int(min(interval, left) * 1000) or 1, loop.quit)
            loop.exec_()
        return True

    def evaluate(body):
        raw = frame.evaluateJavaScript(_WRAP % body)
        if not isinstance(raw, str):
            return False, "script gave no result (%r)" % (raw,)
        res = json.loads(raw)
        if res["ok"]:
            return True, res.get("value")
        return False, res["error"]

    def load(req, start):
        state["load"] = None
        start()
        if not spin(lambda: state["load"] is not None, req["timeout"]):
            return reply(req, False, error="page did not finish loading", kind="driver")
        reply(req, True, state["load"])

    def handle(req):
        cmd = req["cmd"]
        if cmd == "hello":
            return reply(req, True, {"pid": os.getpid()})
        if cmd == "quit":
            # Unloading the page destroys the plug-in instances, so their teardown runs in
            # every test; Qt's own teardown at exit is skipped (os._exit below).
            frame.setHtml("<html></html>", QUrl("about:blank"))
            spin(lambda: False, 0.05)
            reply(req, True)
            app.quit()
            return None
        if cmd == "load_html":
            return load(req, lambda: frame.setHtml(req["html"], QUrl(req["base"])))
        if cmd == "load_url":
            return load(req, lambda: frame.load(QUrl(req["url"])))
        if cmd == "run":
            ok, value = evaluate(req["body"])
            return reply(req, True, value) if ok else reply(req, False, error=value, kind="page")
        if cmd == "wait_for":
            got = {}

            def check():
                ok, value = evaluate("return (%s);" % req["expr"])
                if ok and value:
                    got["value"] = value
                    return True
                return False

            if spin(check, req["timeout"], req["interval"]):
                return reply(req, True, got["value"])
            return reply(req, False, error="timed out after %.1f s waiting for: %s"
                         % (req["timeout"], req["expr"]), kind="wait")
        if cmd == "screenshot":
            ok = view.grab().save(req["path"], "PNG")
            return reply(req, ok, error=None if ok else "could not save " + req["path"],
                         kind="driver")
        if cmd == "console":
            return reply(req, True, console)
        if cmd == "alerts":
            return reply(req, True, alerts)
        return reply(req, False, error="unknown command " + cmd, kind="driver")

    def on_readable():
        if state["busy"]:
            return
        chunk = os.read(cmd_fd, 65536)
        if not chunk:
            app.quit()
            return
        state["buf"] += chunk
        state["busy"] = True
        notifier.setEnabled(False)
        try:
            while b"\n" in state["buf"]:
                line, state["buf"] = state["buf"].split(b"\n", 1)
                handle(json.loads(line))
        finally:
            state["busy"] = False
            notifier.setEnabled(True)

    notifier = QSocketNotifier(cmd_fd, QSocketNotifier.Read)
    notifier.activated.connect(on_readable)
    app.exec_()
    out.close()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def _grab_screen_main(path):
    from PyQt5.QtGui import QGuiApplication
    app = QGuiApplication([sys.argv[0]])
    ok = app.primaryScreen().grabWindow(0).save(path, "PNG")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--host":
        sys.exit(_host_main(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    if len(sys.argv) == 3 and sys.argv[1] == "--grab-screen":
        sys.exit(_grab_screen_main(sys.argv[2]))
    sys.stderr.write(__doc__)
    sys.exit(2)
