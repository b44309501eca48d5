"""Drives headless Chromium and Firefox with the Plumo extension and this build's plumo-host.

Chromium runs through chromedriver (Debian's python3-selenium); Firefox through WebDriver BiDi
over a websocket (Debian's python3-websocket), since Debian has no geckodriver. Each browser
gets a fresh profile with the host manifest in it, and a fresh XDG_DATA_HOME (the plug-in
directory the host uses), so nothing touches the real home.

    from bridgedriver import open_browser
    with open_browser("chromium", build_dir) as b:     # or "firefox"
        b.load(url)                                    # waits for the load event
        b.wait_ready()                                 # window._plumo_plugin_ready === 1
        v = b.run("return plugin.getVersion(1);")      # function body; result via JSON
        got = b.run_async("core.startup(...); ... done(value);")  # body gets `done`
        b.wait_for("window.demo.done")                 # waits inside the page
        b.screenshot(path)
        b.plugin_dir, b.data_home

run() and run_async() raise PageError(text) for a script exception; in page scripts the
objects are reached as `plugin` (the embed with id "plugin") once ready.
"""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HOST_NAME = "org.tarsel.plumo"
# A host name both browsers resolve to 127.0.0.1: a page from an origin that is not allowed.
OTHER_HOST = "other-origin.test"
ROOT = Path(__file__).resolve().parents[2]


class PageError(Exception):
    pass


class DriverTimeout(Exception):
    pass


def running_as_root():
    return os.geteuid() == 0


def write_host_manifest(directory, host_path, browser, extension_id):
    """The host manifest for one browser, naming only this extension; returns its path."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    manifest = {"name": HOST_NAME, "description": "Plumo native-messaging host",
                "path": str(host_path), "type": "stdio"}
    if browser == "chromium":
        manifest["allowed_origins"] = ["chrome-extension://%s/" % extension_id]
    else:
        manifest["allowed_extensions"] = [extension_id]
    path = directory / (HOST_NAME + ".json")
    path.write_text(json.dumps(manifest, indent=2))
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The page-side helpers every script gets: `plugin` and a JSON-safe wrapper.
_PRELUDE = "var plugin = document.getElementById('plugin');\n"


class _Base:
    # extensions: more unpacked extensions to load beside Plumo's, each {"chromium": dir,
    # "firefox": dir} (benchmarks load a minimal one for comparison).
    def __init__(self, build_dir, data_home=None, env=None, timeout=30, extensions=()):
        self.build_dir = Path(build_dir).resolve()
        self.timeout = timeout
        self.scratch = Path(tempfile.mkdtemp(prefix="tarsel-bridge-"))
        self._own_data_home = data_home is None
        self.data_home = Path(data_home) if data_home else self.scratch / "data"
        self.plugin_dir = self.data_home / "Tarsel" / "Plugin"
        self.plugin_dir.mkdir(parents=True, exist_ok=True)
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.scratch / "config"),
            "XDG_CACHE_HOME": str(self.scratch / "cache"),
        })
        self.env.update(env or {})
        self.host = self.build_dir / "host" / "plumo-host"
        self.extension_root = self.build_dir / "extension"
        self.extensions = list(extensions)

    def write_manifest(self, host_path=None, extension_id=None):
        """Rewrites the host manifest (the browser reads it at every connect)."""
        write_host_manifest(self.manifest_path.parent, host_path or self.host, self.name,
                            extension_id or self.extension_id)

    def remove_manifest(self):
        self.manifest_path.unlink()

    def use_core(self, core_dir):
        """Points core.ini at a core directory in place."""
        (self.plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % core_dir)

    def run(self, body, timeout=None):
        script = ("try { var __r = (function () {\n" + _PRELUDE + body + "\n})();"
                  " return JSON.stringify({ok: true, value: __r === undefined ? null : __r}); }"
                  " catch (e) { return JSON.stringify({ok: false, error: String(e && e.message !== undefined ? e.message : e)}); }")
        return self._unwrap(self._evaluate_function(script, False, timeout))

    def run_async(self, body, timeout=None):
        """`body` gets `done(value)`; the result is what it passes."""
        script = ("return new Promise(function (resolve) {"
                  " function done(v) { resolve(JSON.stringify({ok: true, value: v === undefined ? null : v})); }"
                  " try { (function () {\n" + _PRELUDE + body + "\n})(); }"
                  " catch (e) { resolve(JSON.stringify({ok: false, error: String(e && e.message !== undefined ? e.message : e)})); } });")
        return self._unwrap(self._evaluate_function(script, True, timeout))

    def eval(self, expression, timeout=None):
        return self.run("return (" + expression + ");", timeout)

    def wait_for(self, expression, timeout=None):
        """Waits in the page (on its own timers) until expression is truthy; returns it."""
        limit = int((timeout or self.timeout) * 1000)
        body = ("var start = Date.now(); (function poll() {"
                " var v; try { v = (" + expression + "); } catch (e) { v = undefined; }"
                " if (v) { done(v); return; }"
                " if (Date.now() - start > " + str(limit) + ") { done(null); return; }"
                " setTimeout(poll, 10); })();")
        value = self.run_async(body, timeout=(timeout or self.timeout) + 10)
        if not value:
            raise DriverTimeout("page never had " + expression)
        return value

    def wait_ready(self, timeout=None):
        return self.wait_for("window._plumo_plugin_ready === 1 && 1", timeout)

    @staticmethod
    def _unwrap(text):
        result = json.loads(text)
        if not result["ok"]:
            raise PageError(result["error"])
        return result["value"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


class ChromiumBrowser(_Base):
    name = "chromium"

    def __init__(self, build_dir, start_url=None, **kw):
        """start_url: the browser is started with this page as its start page, as a user's
        browser opens the product's page, and the driver then attaches to that tab."""
        super().__init__(build_dir, **kw)
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        profile = self.scratch / "profile"
        ext = ",".join([str(self.extension_root / "chromium")] +
                       [str(e["chromium"]) for e in self.extensions])
        self.extension_id = (self.extension_root / "extension-id.txt").read_text().strip()
        self.manifest_path = write_host_manifest(profile / "NativeMessagingHosts", self.host,
                                                 "chromium", self.extension_id)
        args = ["--headless=new", "--user-data-dir=%s" % profile,
                "--load-extension=%s" % ext, "--disable-extensions-except=%s" % ext,
                "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                "--window-size=1000,800",
                "--host-resolver-rules=MAP %s 127.0.0.1" % OTHER_HOST]
        if running_as_root():
            args.append("--no-sandbox")
        if os.environ.get("TARSEL_BRIDGE_CHROME_LOG"):
            args += ["--enable-logging=stderr", "--v=0"]
        options = webdriver.ChromeOptions()
        self.proc = None
        if start_url is None:
            options.binary_location = "/usr/bin/chromium"
            for arg in args:
                options.add_argument(arg)
        else:
            # chromedriver opens a page of its own first; the browser must start on ours.
            port = free_port()
            self.proc = subprocess.Popen(
                ["/usr/bin/chromium"] + args + ["--remote-debugging-port=%d" % port, start_url],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=self.env, start_new_session=True)
            self._wait_listening(port)
            options.debugger_address = "127.0.0.1:%d" % port
        service = Service(executable_path="/usr/bin/chromedriver", env=self.env,
                          log_path=os.environ.get("TARSEL_BRIDGE_CHROME_LOG", os.devnull))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_script_timeout(self.timeout + 30)
        if start_url is not None:
            self._switch_to_tab(start_url)

    def _wait_listening(self, port):
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise DriverTimeout("Chromium opened no debugging port")
                time.sleep(0.05)

    def _switch_to_tab(self, url):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                if self.driver.current_url == url:
                    return
            time.sleep(0.05)
        self.close()
        raise DriverTimeout("Chromium has no tab showing " + url)

    def load(self, url):
        self.driver.get(url)

    def _evaluate_function(self, script, is_async, timeout):
        if is_async:
            wrapped = ("var __done = arguments[arguments.length - 1];"
                       " (function () {" + script + "})().then(__done);")
            return self.driver.execute_async_script(wrapped)
        return self.driver.execute_script(script)

    def screenshot(self, path):
        self.driver.save_screenshot(str(path))
        return path

    def close(self):
        try:
            if getattr(self, "driver", None) is not None:
                self.driver.quit()
        finally:
            if self.proc is not None and self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, 9)
                    self.proc.wait()
            super().close()


class FirefoxBrowser(_Base):
    name = "firefox"

    def __init__(self, build_dir, start_url=None, **kw):
        super().__init__(build_dir, **kw)
        self.extension_id = (self.extension_root / "firefox-id.txt").read_text().strip()
        self.manifest_path = write_host_manifest(self.home / ".mozilla" / "native-messaging-hosts",
                                                 self.host, "firefox", self.extension_id)
        # Add-ons installed over the session are not disabled for their scope.
        self._start_firefox('user_pref("extensions.autoDisableScopes", 0);\n')
        if start_url is not None:
            # The page is there before the extension, as a start page is.
            self.context = self._command("browsingContext.getTree", {})["contexts"][0]["context"]
            self.load(start_url)
        for path in [self.extension_root / "firefox"] + [e["firefox"] for e in self.extensions]:
            self._command("webExtension.install",
                          {"extensionData": {"type": "path", "path": str(path)}})
        tree = self._command("browsingContext.getTree", {})
        self.context = tree["contexts"][0]["context"]

    def _start_firefox(self, extra_prefs=""):
        """Firefox headless on a new profile, with a BiDi session open on it."""
        import websocket

        profile = self.scratch / "profile"
        profile.mkdir()
        (profile / "user.js").write_text(
            'user_pref("browser.shell.checkDefaultBrowser", false);\n'
            'user_pref("datareporting.policy.dataSubmissionEnabled", false);\n'
            'user_pref("browser.aboutwelcome.enabled", false);\n'
            + extra_prefs +
            'user_pref("network.dns.localDomains", "%s");\n' % OTHER_HOST)
        self.proc = subprocess.Popen(
            ["/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile", str(profile),
             "--remote-debugging-port=0", "--width=1000", "--height=800"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=self.env, start_new_session=True)
        address = self._read_address()
        # Firefox refuses a handshake that carries an Origin header.
        self.ws = websocket.create_connection(address + "/session", timeout=self.timeout + 30,
                                              suppress_origin=True)
        self._next = 0
        self._command("session.new", {"capabilities": {}})

    def _read_address(self):
        found = {}

        def reader():
            for raw in self.proc.stderr:
                line = raw.decode("utf-8", "replace")
                m = re.search(r"(ws://[0-9.:\[\]a-z]+)", line)
                if m and "address" not in found:
                    found["address"] = m.group(1)
                    ready.set()
            ready.set()

        ready = threading.Event()
        threading.Thread(target=reader, daemon=True).start()
        if not ready.wait(self.timeout) or "address" not in found:
            self.close()
            raise DriverTimeout("Firefox printed no WebDriver BiDi address")
        return found["address"]

    def _command(self, method, params):
        self._next += 1
        ident = self._next
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") != ident:
                continue  # an event
            if reply.get("type") == "error" or "error" in reply and reply.get("type") != "success":
                raise RuntimeError("%s: %s %s" % (method, reply.get("error"), reply.get("message")))
            return reply["result"]

    def load(self, url):
        self._command("browsingContext.navigate",
                      {"context": self.context, "url": url, "wait": "complete"})

    def _evaluate_function(self, script, is_async, timeout):
        result = self._command("script.callFunction", {
            "functionDeclaration": "function () {" + script + "}",
            "target": {"context": self.context}, "awaitPromise": True})
        if result.get("type") == "exception":
            raise PageError(result["exceptionDetails"].get("text"))
        return result["result"]["value"]

    def screenshot(self, path):
        data = self._command("browsingContext.captureScreenshot", {"context": self.context})
        Path(path).write_bytes(base64.b64decode(data["data"]))
        return path

    def close(self):
        try:
            if getattr(self, "ws", None) is not None:
                try:
                    self._command("browser.close", {})
                except Exception:
                    pass
                try:
                    self.ws.close()
                except Exception:
                    pass
            if self.proc.poll() is None:
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, 9)
                    self.proc.wait()
        finally:
            super().close()


def open_browser(name, build_dir, **kw):
    if name == "chromium":
        return ChromiumBrowser(build_dir, **kw)
    if name == "firefox":
        return FirefoxBrowser(build_dir, **kw)
    raise ValueError(name)
