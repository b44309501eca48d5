"""The Core object in a real browser: a page starts a real core process through the plug-in,
messages flow both ways, and the link's end reaches the page the way a user's page sees it."""

import json
import os
import py_compile
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from qtdriver import Browser, HttpServer, PageError, plugin_page

SOURCE_DIR = Path(__file__).resolve().parents[2]
TEST_CORE = SOURCE_DIR / "tests" / "corepage" / "cores"
SAMPLE_CORE = Path(os.environ["TARSEL_BUILD_DIR"]) / "examples" / "sample-core"

# Page side of every test: replies collected in `got`, drops counted in `dropped`.
PAGE_SCRIPT = """
window.got = []; window.dropped = 0;
window.onMessage = function (json, className, version) { got.push([json, className, version]); };
window.onDropped = function () { dropped++; };
window.startCore = function () {
  var core = plugin.createModule("Core");
  var ok = core.startup(onMessage, onDropped, "e2e", "second", true, false);
  return ok ? core : null;
};
"""


def make_core(root, script_name="startup.py"):
    """A core directory running the test core (see tests/corepage/cores)."""
    core = Path(root) / "core"
    (core / "Python" / "bin").mkdir(parents=True)
    (core / "Code" / "tarsel").mkdir(parents=True)
    shutil.copy(TEST_CORE / "plumocore", core / "Python" / "bin" / "plumocore")
    os.chmod(core / "Python" / "bin" / "plumocore", 0o755)
    shutil.copy(TEST_CORE / "testcore.py", core / "Code" / "tarsel" / script_name)
    (core / "version.txt").write_text("1.0.0\n")
    return core


def install(browser, core_dir):
    plugin_dir = Path(browser.data_home) / "Tarsel" / "Plugin"
    plugin_dir.mkdir(parents=True, exist_ok=True)
    (plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % core_dir)
    return plugin_dir


def open_page(browser, page_name="app/index.html"):
    assert browser.load_html(plugin_page(script=PAGE_SCRIPT),
                             base_url="http://127.0.0.1/%s" % page_name)
    assert browser.wait_ready() == 1


def pids_of(plugin_dir):
    path = plugin_dir / "testcore.pids"
    return [int(p) for p in path.read_text().split()] if path.exists() else []


def alive(pid):
    # A child the browser has not reaped yet is a zombie (Z), and one being reaped is dead (X)
    # for a moment before it goes: both count as ended.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X", "x")
    except OSError:
        return False


def wait_ended(b, pid, seconds=20):
    """Lets the page's event loop run until the process has ended, for at most a time: a
    number of quick rounds can pass before a busy machine has ended an interpreter."""
    deadline = time.monotonic() + seconds
    while alive(pid) and time.monotonic() < deadline:
        b.wait_for("true", interval=0.01)


def echoed_core_pid(b, plugin_dir):
    """One round trip with the running core, then its pid."""
    b.run('core.sendMessage("{}", "echo", 1);')
    b.wait_for("got.length >= 1")
    [pid] = pids_of(plugin_dir)
    return pid


@pytest.fixture
def core_page(browser, tmp_path):
    plugin_dir = install(browser, make_core(tmp_path))
    open_page(browser)
    assert browser.run("window.core = startCore(); return core !== null;") is True
    return browser, plugin_dir


def test_messages_flow_both_ways_in_order(core_page):
    b, plugin_dir = core_page
    b.run("""
      core.sendMessage('{"n":1}', "echo", 1);
      core.sendMessage('{"n":2,"text":"\\u00e9t\\u00e9"}', "echo", 2);
      core.sendMessage('{"n":3}', "echo", 2147483647);
    """)
    b.wait_for("got.length >= 3")
    assert b.eval("got") == [['{"n":1}', "echo", 1],
                             ['{"n":2,"text":"\u00e9t\u00e9"}', "echo", 2],
                             ['{"n":3}', "echo", 2147483647]]
    # The core got the page's strings, flags and base address.
    b.run('core.sendMessage("{}", "info", 9);')
    b.wait_for("got.length >= 4")
    info = json.loads(b.eval("got[3][0]"))
    assert info["argv"][1:] == [str(plugin_dir), "e2e", "second", "http://127.0.0.1/app", "d", "n"]
    assert b.eval("core.disconnect()") is True
    assert b.eval("dropped") == 0


def test_three_quick_replies_arrive_once_each_in_order(core_page):
    b, _ = core_page
    b.run("""core.sendMessage('{"count":3}', "burst", 0);""")
    b.wait_for("got.length >= 3")
    # One more round trip: any duplicate posted call would have run before its reply.
    b.run('core.sendMessage("{}", "echo", 7);')
    b.wait_for("got.length >= 4")
    assert b.eval("got") == [['{"i": 0}', "burst", 0], ['{"i": 1}', "burst", 1],
                             ['{"i": 2}', "burst", 2], ["{}", "echo", 7]]


def test_version_above_signed_range_arrives_negative(core_page):
    b, _ = core_page
    b.run("""core.sendMessage('{"version":2147483648}', "version", 0);""")
    b.run("""core.sendMessage('{"version":4294967295}', "version", 0);""")
    b.wait_for("got.length >= 2")
    assert [m[2] for m in b.eval("got")] == [-2147483648, -1]


def test_core_exit_calls_dropped_once(core_page):
    b, plugin_dir = core_page
    b.run('core.sendMessage("{}", "echo", 1); core.sendMessage("{}", "exit", 0);')
    b.wait_for("dropped >= 1")
    assert b.eval("got.length") == 1  # the reply read before the end came first
    # A second core's round trip lets any further posted call run first.
    b.run("window.other = startCore(); other.sendMessage('{}', 'echo', 2);")
    b.wait_for("got.length >= 2")
    assert b.eval("dropped") == 1
    # The page may start the dropped link again.
    b.run("core = startCore(); core.sendMessage('{}', 'echo', 3);")
    b.wait_for("got.length >= 3")
    assert b.eval("got[2][2]") == 3


def test_disconnect_ends_core_without_dropped_callback(core_page):
    b, plugin_dir = core_page
    pid = echoed_core_pid(b, plugin_dir)
    assert b.eval("core.disconnect()") is True
    b.wait_for("true")
    # The core ends on end-of-file; wait for that, then let the page's event loop run.
    wait_ended(b, pid)
    assert not alive(pid)
    b.run("window.other = startCore(); other.sendMessage('{}', 'echo', 2);")
    b.wait_for("got.length >= 2")
    assert b.eval("dropped") == 0
    assert b.eval("core.disconnect()") is True  # again: nothing left to close


def test_startup_again_replaces_the_running_core(core_page):
    b, plugin_dir = core_page
    first = echoed_core_pid(b, plugin_dir)
    assert b.eval('core.startup(onMessage, onDropped, "e2e", "second", true, false)') is True
    b.run('core.sendMessage("{}", "info", 2);')
    b.wait_for("got.length >= 2")
    second = json.loads(b.eval("got[1][0]"))["pid"]
    assert second != first
    wait_ended(b, first)
    assert not alive(first)
    assert b.eval("dropped") == 0


def test_bad_page_input_raises(core_page):
    # QtWebKit does not hand the plug-in's texts to the page; the texts are tested through the
    # test browser. Here: each bad call raises and leaves the link working.
    b, _ = core_page
    for call in ('core.startup(onMessage, onDropped, "a", "b", true)',
                 'core.sendMessage("{}", "echo", -1)',
                 'core.sendMessage("{}", {}, 1)',
                 'core.disconnect(1)',
                 'plugin.createModule("core")',
                 'plugin.createModule({})'):
        with pytest.raises(PageError):
            b.run(call + ";")
    b.run('core.sendMessage("{}", "echo", 5);')
    b.wait_for("got.length >= 1")
    assert b.eval("got[0][2]") == 5


def test_no_core_installed_startup_returns_false(browser):
    open_page(browser)
    assert browser.eval('plugin.createModule("Core").startup(onMessage, onDropped, "", "", '
                        'false, false)') is False


def test_leaving_the_page_ends_its_core(core_page):
    b, plugin_dir = core_page
    pid = echoed_core_pid(b, plugin_dir)
    # A new page destroys the plug-in instance; its link closes and the core gets end-of-file.
    open_page(b, "other.html")
    wait_ended(b, pid)
    assert not alive(pid)
    assert b.eval("dropped") == 0


def test_sample_core_answers_the_demo_messages(build_dir, artifacts_dir):
    with Browser(build_dir, env={"TARSEL_SKIMHDR_DIR": str(build_dir / "python")}) as browser:
        install(browser, SAMPLE_CORE)
        demo = (SOURCE_DIR / "examples" / "demo" / "demo.html").read_text()
        assert browser.load_html(demo, base_url="http://127.0.0.1/demo/demo.html")
        browser.wait_for("window.demo && window.demo.done", timeout=30)
        state = browser.eval("window.demo")
        browser.screenshot(artifacts_dir / "core_demo_page.png")
    assert state["ok"], state["lines"]
    assert [r["className"] for r in state["replies"]] == ["echo", "stat", "headers"]
    assert [r["version"] for r in state["replies"]] == [1, 2, 3]
    assert json.loads(state["replies"][0]["json"]) == {"text": "Hello from the page", "n": 42}
    stat = json.loads(state["replies"][1]["json"])
    assert stat["argv"][2:] == ["demo", "", "http://127.0.0.1/demo", "p", "n"]
    headers = json.loads(state["replies"][2]["json"])
    assert "error" not in headers, headers


def test_demo_page_installs_the_sample_core_with_a_progress_bar(build_dir, artifacts_dir,
                                                                tmp_path):
    """demo.html?install=<version> from a site serving the signed sample core: the page installs
    it with its progress bar, then talks to the installed core."""
    key = build_dir / "corepkg-dev-key" / "corepkg.key"
    if not key.exists():
        pytest.skip("built with a product key: no development key to sign with")
    site = tmp_path / "site"
    subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "tools" / "corepkg" / "corepkg.py"),
                    "build", str(SAMPLE_CORE), str(site), "--secret-key", str(key)],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    version = (SAMPLE_CORE / "version.txt").read_text().split("\n")[0].strip()
    package_size = (site / "corepkg-osx.zip").stat().st_size
    (site / "demo.html").write_bytes((SOURCE_DIR / "examples" / "demo" / "demo.html").read_bytes())
    with HttpServer(root=site) as server, \
            Browser(build_dir, env={"TARSEL_SKIMHDR_DIR": str(build_dir / "python")}) as browser:
        assert browser.load_url(server.url("demo.html?install=" + version))
        browser.wait_for("window.demo && window.demo.done", timeout=60)
        state = browser.eval("window.demo")
        bar = browser.eval("document.getElementById('install-bar').value")
        shown = browser.eval("!document.getElementById('install-demo').hidden")
        browser.screenshot(artifacts_dir / "core_demo_install_page.png")
        installed = (browser.plugin_dir / ("Core-" + version) / "version.txt").exists()
    assert state["ok"], state["lines"]
    assert state["lines"][:6] == [
        "Plugin.installCore(%s) returned true" % version,
        "install: download", "install: verify", "install: unpack", "install: switch",
        "installed core " + version]
    assert state["lines"][6].startswith("plug-in ready; version ")
    assert [r["className"] for r in state["replies"]] == ["echo", "stat", "headers"]
    downloads = [p for p in state["progress"] if p[0] == "download"]
    assert downloads[-1] == ["download", package_size, package_size]
    assert shown and bar == 1
    assert installed
    stat = json.loads(state["replies"][1]["json"])
    assert stat["argv"][2:4] == ["demo", ""]


def plugin_log(plugin_dir):
    path = plugin_dir / "plugin.log"
    return path.read_text(errors="replace") if path.exists() else ""


def wait_for_log(b, plugin_dir, line, tries=1000):
    for _ in range(tries):
        if line in plugin_log(plugin_dir):
            return True
        b.wait_for("true", interval=0.01)
    return False


def test_missing_program_drops_the_link(browser, tmp_path):
    core = make_core(tmp_path)
    (core / "Python" / "bin" / "plumocore").unlink()
    plugin_dir = install(browser, core)
    open_page(browser)
    assert browser.run("window.core = startCore(); return core !== null;") is True
    browser.wait_for("dropped >= 1")
    assert browser.eval("got.length") == 0
    assert "execv failed, errno 2" in plugin_log(plugin_dir)


def test_core_that_cannot_be_started_calls_nothing(browser, tmp_path):
    plugin_dir = install(browser, make_core(tmp_path))
    (plugin_dir / "core-instance.json").mkdir()
    open_page(browser)
    assert browser.run("window.core = startCore(); core.sendMessage('{}', 'echo', 1); "
                       "return core !== null;") is True
    assert wait_for_log(browser, plugin_dir, "ReceiveThread exiting.")
    assert "Unable to start Core process." in plugin_log(plugin_dir)
    assert browser.eval("core.disconnect()") is True
    browser.wait_for("true")
    assert browser.eval("[got.length, dropped]") == [0, 0]
    assert pids_of(plugin_dir) == []


def test_only_startup_pyo_is_found(browser, tmp_path):
    core = make_core(tmp_path, script_name="startup.py")
    script = core / "Code" / "tarsel" / "startup.py"
    compiled = core / "Code" / "tarsel" / "startup.pyo"
    py_compile.compile(str(script), cfile=str(compiled), doraise=True)
    script.unlink()
    plugin_dir = install(browser, core)
    open_page(browser)
    assert browser.run("window.core = startCore(); core.sendMessage('{}', 'echo', 4); "
                       "return core !== null;") is True
    browser.wait_for("got.length >= 1")
    log = plugin_log(plugin_dir)
    assert log.count("Haven't found startup script yet, looked for: ") == 2
    assert "Found startup script: %s\n" % compiled in log


def test_receive_callback_that_is_not_a_function(browser, tmp_path):
    plugin_dir = install(browser, make_core(tmp_path))
    open_page(browser)
    browser.run("""
      window.core = plugin.createModule("Core");
      core.startup(5, onDropped, "", "", false, false);
      core.sendMessage("{}", "echo", 1); core.sendMessage("{}", "echo", 2);
      core.sendMessage("{}", "exit", 0);
    """)
    browser.wait_for("dropped >= 1")
    assert plugin_log(plugin_dir).count("Got JsValueException when calling receive callback.") == 2
