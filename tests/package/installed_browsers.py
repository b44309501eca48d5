"""Headless Chromium and Firefox as a user's browser runs with the packages installed: no host
manifest or extension of the build's is handed to them. Chromium starts through Debian's
wrapper, which loads every extension in /usr/share/chromium/extensions, and reads the manifest
in /etc/chromium; Firefox finds the add-on in /usr/share/mozilla/extensions and the manifest in
/usr/lib/mozilla, with a profile left as a new one is. Page scripting is the bridge driver's.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bridge"))
import bridgedriver  # noqa: E402
from bridgedriver import running_as_root  # noqa: E402


class InstalledChromium(bridgedriver.ChromiumBrowser):
    def __init__(self, build_dir, **kw):
        bridgedriver._Base.__init__(self, build_dir, **kw)
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.proc = None
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless=new", "--user-data-dir=%s" % (self.scratch / "profile"),
                    "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                    "--window-size=1000,800"] + (["--no-sandbox"] if running_as_root() else []):
            options.add_argument(arg)
        service = Service(executable_path="/usr/bin/chromedriver", env=self.env)
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_script_timeout(self.timeout + 30)


class InstalledFirefox(bridgedriver.FirefoxBrowser):
    def __init__(self, build_dir, **kw):
        bridgedriver._Base.__init__(self, build_dir, **kw)
        self._start_firefox()
        self.context = self._command("browsingContext.getTree", {})["contexts"][0]["context"]


def open_installed(name, build_dir, **kw):
    return {"chromium": InstalledChromium, "firefox": InstalledFirefox}[name](build_dir, **kw)
