"""Which pages may use the plug-in, in a real browser. The plain plug-in is a development build
(http://127.0.0.1:*, http://localhost:*, file://); a second plug-in of the same build allows
http://127.0.0.1:* only (plugins-e2e-origins), so the same page served from http://localhost is
a local origin that is not on its list."""

import json
import os
import shutil
from pathlib import Path

import pytest

from qtdriver import Browser, HttpServer, PageError, plugin_page

SOURCE_DIR = Path(__file__).resolve().parents[2]
TEST_CORE = SOURCE_DIR / "tests" / "corepage" / "cores"
NARROW_PLUGINS = "plugins-e2e-origins"

# Every method of the Plugin object, with arguments that would act if the call ran.
PLUGIN_CALLS = [
    "plugin.createModule('Core')",
    "plugin.createModule('Desktop')",
    "plugin.createModule('Integration')",
    "plugin.getWritableDirectory()",
    "plugin.checkVersion(1, '1.0')",
    "plugin.checkInstall()",
    "plugin.installCore(function (ok) { window.installed = ok; }, '1.0')",
    "plugin.getMemoryInfo()",
    "plugin.getVersion(1)",
    "plugin.getVersion(2)",
]

# Runs each call and gives, per call, "threw" or the JSON text of its result.
PROBE = """
var out = [];
var calls = %s;
for (var i = 0; i < calls.length; i++) {
  try { out.push(JSON.stringify(eval(calls[i])) || 'undefined'); } catch (e) { out.push('threw'); }
}
return out;
"""


def probe(b, calls=PLUGIN_CALLS):
    return b.run(PROBE % json.dumps(calls))


def make_core(root):
    """A core directory running the test core, which records its pid in testcore.pids."""
    core = Path(root) / "core"
    (core / "Python" / "bin").mkdir(parents=True)
    (core / "Code" / "tarsel").mkdir(parents=True)
    shutil.copy(TEST_CORE / "plumocore", core / "Python" / "bin" / "plumocore")
    os.chmod(core / "Python" / "bin" / "plumocore", 0o755)
    shutil.copy(TEST_CORE / "testcore.py", core / "Code" / "tarsel" / "startup.py")
    (core / "version.txt").write_text("1.0.0\n")
    return core


def install_core(b, tmp_path):
    b.plugin_dir.mkdir(parents=True, exist_ok=True)
    (b.plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % make_core(tmp_path))


def snapshot(plugin_dir):
    """Every file in the plug-in directory but plugin.log, with its size and time."""
    files = {}
    for path in sorted(Path(plugin_dir).rglob("*")):
        if path.name != "plugin.log":
            st = path.stat()
            files[str(path.relative_to(plugin_dir))] = (st.st_size, st.st_mtime_ns)
    return files


def log_of(b):
    path = b.plugin_dir / "plugin.log"
    return path.read_text(errors="replace") if path.exists() else ""


def refused_line(origin):
    return "Page origin %s is not allowed to use the plug-in; its calls are refused." % origin


@pytest.fixture
def server():
    s = HttpServer(routes={"/app/index.html": plugin_page(),
                           "/corepkg-osx.zip": b"not a package"})
    yield s
    s.close()


@pytest.fixture
def narrow(build_dir):
    b = Browser(build_dir, plugins=NARROW_PLUGINS)
    yield b
    b.close()


def test_the_page_from_an_allowed_origin_works(narrow, server, tmp_path):
    install_core(narrow, tmp_path)
    assert narrow.load_url(server.url("app/index.html"))
    assert narrow.wait_ready() == 1
    assert narrow.eval("plugin.getVersion(1)") == "1.0.177"
    assert narrow.eval("plugin.createModule('Desktop') != null") is True
    assert narrow.eval("plugin.getWritableDirectory()") == str(narrow.plugin_dir)
    assert narrow.run("window.core = plugin.createModule('Core');"
                      "return core.startup(function () {}, function () {}, 'a', 'b', false, false);")
    narrow.wait_for("true")
    assert "is not allowed" not in log_of(narrow)
    narrow.run("core.disconnect();")


def test_a_local_origin_not_on_the_list_is_refused_everything(narrow, server, tmp_path):
    install_core(narrow, tmp_path)
    narrow.load_url(server.url("app/index.html"))  # opens the log; the verdict is not in question
    narrow.wait_ready()
    before = snapshot(narrow.plugin_dir)
    other = "http://localhost:%d" % server.port
    assert narrow.load_url(other + "/app/index.html")
    assert narrow.eval("location.href") == other + "/app/index.html"
    assert narrow.wait_ready() == 1, "the page must not wait for ever"
    assert probe(narrow) == ["threw"] * len(PLUGIN_CALLS)
    # Neither its own address, nor a spoofed one, nor another path changes the verdict.
    narrow.run("try { Object.defineProperty(Location.prototype, 'href', "
               "{get: function () { return 'http://127.0.0.1:%d/'; }}); } catch (e) {}"
               "history.pushState({}, '', '/elsewhere/page.html');" % server.port)
    assert narrow.eval("location.pathname") == "/elsewhere/page.html"
    assert probe(narrow) == ["threw"] * len(PLUGIN_CALLS)
    narrow.wait_for("true")
    assert narrow.eval("window.installed === undefined")
    assert not (narrow.plugin_dir / "testcore.pids").exists(), "a core process started"
    assert snapshot(narrow.plugin_dir) == before, "the plug-in directory changed"
    assert ("GET", "/corepkg-osx.zip") not in server.requests
    assert log_of(narrow).count(refused_line(other)) == 1


# Frames inside an allowed page, each with its own plug-in element: their script tries the
# plug-in and tells the top page what happened.
FRAME_INNER = ("<embed id='p' type='application/x-tarsel' width='8' height='8'><script>"
               "var r; try { r = String(document.getElementById('p').getVersion(1)); }"
               " catch (e) { r = 'threw'; }"
               "parent.postMessage(NAME + ' ' + r + ' ' + window._plumo_plugin_ready, '*');"
               "</script>")

FRAMES_PAGE_SCRIPT = """
window.msgs = [];
window.addEventListener('message', function (e) { msgs.push(e.data); });
function inner(name) { return "<script>var NAME = '" + name + "';<\\/script>" + %s; }
function frame(id) {
  var f = document.createElement('iframe'); f.id = id; document.body.appendChild(f); return f;
}
frame('data').src = 'data:text/html,' + encodeURIComponent(inner('data'));
frame('srcdoc').srcdoc = inner('srcdoc');
var written = frame('blank').contentDocument;
written.open(); written.write(inner('blank')); written.close();
window.jsInner = inner('javascript');
frame('javascript').src = 'javascript:parent.jsInner';
frame('same').src = '/app/framed.html';
""" % json.dumps(FRAME_INNER).replace("</", "<\\/")


def test_frames_without_content_from_the_allowed_origin_are_refused(browser, server):
    server.add("/app/frames.html", plugin_page(script=FRAMES_PAGE_SCRIPT))
    server.add("/app/framed.html",
               "<script>var NAME = 'same';</script>" + FRAME_INNER)
    assert browser.load_url(server.url("app/frames.html"))
    assert browser.wait_ready() == 1
    browser.wait_for("msgs.length >= 5")
    got = sorted(browser.eval("msgs"))
    assert got == sorted(["data threw 1", "srcdoc threw 1", "blank threw 1", "javascript threw 1",
                          "same 1.0.177 1"])
    # The top page itself is not affected.
    assert browser.eval("plugin.getVersion(1)") == "1.0.177"
    log = log_of(browser)
    assert refused_line("data:") in log
    assert refused_line("about:") in log
    assert refused_line("http://127.0.0.1:%d (a frame whose content was not loaded from it)"
                        % server.port) in log


def test_push_state_does_not_change_the_verdict_of_an_allowed_page(browser, server):
    assert browser.load_url(server.url("app/index.html"))
    assert browser.wait_ready() == 1
    browser.run("history.pushState({}, '', '/somewhere/else.html?x=1#y');")
    assert browser.eval("location.pathname") == "/somewhere/else.html"
    assert browser.eval("plugin.getVersion(1)") == "1.0.177"
    assert browser.eval("plugin.createModule('Core') != null") is True
    # Another origin cannot be pushed at all.
    with pytest.raises(PageError):
        browser.run("history.pushState({}, '', 'http://localhost:%d/');" % server.port)
    assert browser.eval("plugin.checkInstall()") is False
