"""The Plumo objects in headless Chromium and Firefox through the extension and plumo-host: the
demo page unchanged, the Plugin object's answers and exception texts, the Core link with bytes
that are not UTF-8, a dropped link, and a page from an origin that is not allowed."""

import json
import os
import time
from pathlib import Path

import pytest

from bridgedriver import OTHER_HOST, PageError
from conftest import PLUGIN_PAGE, ROOT

CORE = ROOT / "examples" / "core"
MIB = 1024 * 1024
VERSION = "1.0.177"


@pytest.fixture
def core_page(browser, page):
    """The allowed page, loaded again once core.ini points at the echo core: the host reads it
    when the page connects."""
    browser.use_core(CORE)
    browser.load(browser.run("return location.href;"))
    browser.wait_ready()
    return page


def test_demo_page_runs_unchanged(browser, http_server, artifacts_dir):
    browser.use_core(CORE)
    http_server.add("/demo/demo.html", (ROOT / "examples" / "demo" / "demo.html").read_bytes())
    browser.load(http_server.url("/demo/demo.html"))
    browser.wait_for("window.demo && window.demo.done")
    browser.screenshot(artifacts_dir / ("demo-%s.png" % browser.name))
    demo = browser.eval("window.demo")
    assert demo["ok"], demo["lines"]
    replies = {r["className"]: r for r in demo["replies"]}
    assert json.loads(replies["echo"]["json"]) == {"text": "Hello from the page", "n": 42}
    headers = json.loads(replies["headers"]["json"])
    assert "Café tonight" in json.dumps(headers["decoded"], ensure_ascii=False), headers


def test_plugin_answers_come_from_the_snapshot(browser, core_page):
    assert browser.eval("window._plumo_plugin_ready") == 1
    assert browser.eval("plugin.getVersion(1)") == VERSION
    assert browser.eval("plugin.getVersion('2')") == (CORE / "version.txt").read_text().split()[0]
    assert Path(browser.eval("plugin.getWritableDirectory()")) == browser.plugin_dir
    assert browser.eval("plugin.getMemoryInfo()") > 0
    assert browser.eval("[plugin.checkVersion(1, '1.0'), plugin.checkVersion(1, '2'),"
                        " plugin.checkVersion(3, '1'), plugin.checkVersion(4, 'x'),"
                        " plugin.checkVersion(1, 'x'), plugin.checkInstall(1, 2)]") == \
        [True, False, True, True, False, False]


@pytest.mark.parametrize("call,text", [
    ("plugin.createModule()", "Wrong number of parameters to Plugin.createModule()."),
    ("plugin.createModule({})", "First parameter to Plugin.CreateModule is not a string."),
    ("plugin.createModule('core')", "No such module: core"),
    ("plugin.createModule(null)", "No such module: null"),
    ("plugin.createModule(1.5)", "No such module: 1.5"),
    ("plugin.getVersion(3)", "Bad component number in Plugin.getVersion."),
    ("plugin.getVersion()", "Wrong number of parameters to Plugin.getVersion (takes one parameter)."),
    ("plugin.getVersion({})", "First parameter to Plugin.getVersion is not a number."),
    ("plugin.getVersion('x')", "First parameter to Plugin.getVersion is not a number."),
    ("plugin.checkVersion(1)", "Wrong number of parameters to Plugin.checkVersion."),
    ("plugin.checkVersion(undefined, '1')", "First parameter to Plugin.checkVersion is not a number."),
    ("plugin.checkVersion(1, [])", "Second parameter to Plugin.checkVersion is not a string."),
    ("plugin.getMemoryInfo(1)", "Wrong number of parameters to Plugin.getMemoryInfo (takes no parameters)."),
    ("plugin.getWritableDirectory(1)", "Wrong number of parameters to Plugin.getWritableDirectory."),
    ("plugin.installCore()", "Wrong number of parameters to Plugin.installCore (takes one to two parameters)."),
    ("plugin.installCore(null, {})", "Second parameter to Plugin.installCore is not a string."),
    ("plugin.installCore(null, '1.x')", "Second parameter to Plugin.installCore is not a valid version number."),
    ("core.startup(1, 2, 3, 4, 5)", "Wrong number of parameters to Core.startup."),
    ("core.startup(f, f, {}, '', true, true)", "Third parameter to Core.startup is not a string."),
    ("core.startup(f, f, '', {}, true, true)", "Fourth parameter to Core.startup is not a string."),
    ("core.startup(f, f, '', '', undefined, true)", "Fifth parameter to Core.startup is not a boolean."),
    ("core.startup(f, f, '', '', true, undefined)", "Sixth parameter to Core.startup is not a boolean."),
    ("core.connect(f)", "Wrong number of parameters to Core.connect."),
    ("core.disconnect(1)", "Core.disconnect called with wrong number of parameters (0 expected)."),
    ("core.sendMessage('a', 'b')", "Wrong number of parameters to Core.sendMessage."),
    ("core.sendMessage({}, 'b', 1)", "First parameter to Core.sendMessage is not a string as expected."),
    ("core.sendMessage('a', f, 1)", "Second parameter to Core.sendMessage is not a string as expected."),
    ("core.sendMessage('a', 'b', -1)", "Third parameter to Core.sendMessage is not an unsigned integer as expected."),
    ("core.sendMessage('a', 'b', 'x')", "Third parameter to Core.sendMessage is not an unsigned integer as expected."),
    ("core.sendMessage('a', 'b', 2147483648)", "Third parameter to Core.sendMessage is not an unsigned integer as expected."),
    ("desktop.open()", "Wrong number of parameters in Desktop.open."),
    ("desktop.open({})", "Parameter to Desktop.open is not a string."),
    ("desktop.openDialog()", "Desktop.openDialog is not available in this browser; use openDialogAsync."),
    ("desktop.saveDialog(true)", "Desktop.saveDialog is not available in this browser; use saveDialogAsync."),
    ("desktop.openDialogAsync()", "Wrong number of parameters to Desktop.openDialogAsync (takes one to two parameters)."),
    ("desktop.openDialogAsync(f, {})", "Second parameter to Desktop.openDialogAsync is not a string."),
    ("desktop.saveDialogAsync(f, undefined)", "Second parameter to Desktop.saveDialogAsync is not a boolean."),
    ("desktop.saveDialogAsync(f, true, {})", "Third parameter to Desktop.saveDialogAsync is not a string."),
    ("desktop.saveDialogAsync(f, true, '', {})", "Fourth parameter to Desktop.saveDialogAsync is not a string."),
    ("desktop.saveDialogAsync(f, 1, 2, 3, 4)", "Wrong number of parameters to Desktop.saveDialogAsync (takes one to four parameters)."),
    ("desktop.getDragDropData(1, 2, 3)", "Desktop.getDragDropData is unsupported on this platform."),
    ("desktop.doDragAndDrop()", "Desktop.doDragAndDrop is unsupported on this platform."),
])
def test_parameter_errors_have_the_plugin_texts(page, call, text):
    with pytest.raises(PageError) as raised:
        page.run("var f = function () {}; var core = plugin.createModule('Core');"
                 " var desktop = plugin.createModule('Integration'); " + call + ";")
    assert str(raised.value) == text


def test_values_convert_as_the_plugin_converts_them(browser, core_page):
    # The core echoes the pass-through strings and flags back through "stat".
    argv = browser.run_async(
        "var core = plugin.createModule('Core');"
        " core.startup(function (j) { done(JSON.parse(j).argv); core.disconnect(); },"
        " function () { done('dropped'); }, 2.5, null, '', {});"
        " core.sendMessage('{}', 'stat', '7 apples');")
    assert argv[2:4] == ["2.5", "null"]
    assert argv[5:] == ["p", "c"]


def test_core_link_round_trip_keeps_bytes_that_are_not_utf8(browser, core_page):
    raw = b'{"t": "\xff\xe2\x82"}'
    body = raw + b"\0" + b"raw\xc0" + b"\0" + (3).to_bytes(4, "big")
    hex_frame = (len(body).to_bytes(4, "big") + body).hex()
    got = browser.run_async(
        "var core = plugin.createModule('Core'); var seen = [];"
        " core.startup(function (j, c, v) {"
        "   seen.push([Array.from(j).map(function (ch) { return ch.charCodeAt(0); }), c.length, v]);"
        "   if (seen.length === 1) core.sendMessage(j, 'echo', 9);"
        "   else { seen.push(seen[0][0].join() === seen[1][0].join()); core.disconnect(); done(seen); }"
        " }, function () { done('dropped'); }, '', '', false, false);"
        " core.sendMessage(JSON.stringify({hex: '%s'}), 'raw', 1);" % hex_frame)
    codes, class_length, version = got[0]
    # 0xFF and the cut-off sequence E2 82 become U+DCFF, U+DCE2, U+DC82.
    assert codes == [ord(c) for c in '{"t": "'] + [0xDCFF, 0xDCE2, 0xDC82] + [ord('"'), ord("}")]
    assert class_length == 4 and version == 3
    # Sent back, the same bytes reached the core: its echo decodes to the same string.
    assert got[1][2] == 9 and got[2] is True


def test_a_core_that_exits_calls_the_dropped_callback_once(browser, core_page):
    got = browser.run_async(
        "var core = plugin.createModule('Core'); var events = [];"
        " core.startup(function (j, c, v) { events.push(c + v); },"
        " function () { events.push('dropped'); setTimeout(function () { done(events); }, 200); },"
        " '', '', false, false);"
        " core.sendMessage(JSON.stringify({count: 2}), 'burst', 1);"
        " core.sendMessage(JSON.stringify({status: 3}), 'exit', 1);")
    assert got == ["burst1", "burst2", "dropped"]


def test_without_a_core_startup_returns_false(browser, http_server):
    (browser.plugin_dir / "core.ini").unlink(missing_ok=True)
    http_server.add("/app/nocore.html", PLUGIN_PAGE)
    browser.load(http_server.url("/app/nocore.html"))
    browser.wait_ready()
    assert browser.eval("plugin.createModule('Core').startup(function(){}, function(){}, '', '', false, false)") is False
    assert browser.eval("plugin.getVersion(2)") == ""


def test_page_from_an_origin_not_allowed_gets_no_api(browser, http_server):
    http_server.add("/app/page.html", PLUGIN_PAGE)
    url = http_server.url("/app/page.html").replace("127.0.0.1", OTHER_HOST)
    browser.load(url)
    assert browser.eval("location.hostname") == OTHER_HOST
    # Nothing answers the page: no shim, no relay. An allowed page answers such a request at
    # once; here the wait ends by its bound.
    answer = browser.run_async(
        "window.addEventListener('message', function (e) {"
        "  if (e.data && e.data.__tarsel_bridge === 'to-page') done('answered'); });"
        " window.postMessage({__tarsel_bridge: 'to-host', message: {op: 'snapshot'}}, '*');"
        " setTimeout(function () { done('silent'); }, 3000);")
    assert answer == "silent"
    assert browser.eval("[typeof window._plumo_plugin_ready, typeof plugin.createModule]") == \
        ["undefined", "undefined"]


def test_an_allowed_page_answers_the_same_probe(page):
    answer = page.run_async(
        "window.addEventListener('message', function (e) {"
        "  if (e.data && e.data.__tarsel_bridge === 'to-page') done('answered'); });"
        " window.postMessage({__tarsel_bridge: 'to-host', message: {op: 'snapshot'}}, '*');"
        " setTimeout(function () { done('silent'); }, 3000);")
    assert answer == "answered"


def test_a_page_cannot_name_another_address_in_a_chunk_of_its_own(browser, core_page):
    """Only the background cuts chunks: the host reads the address from the joined text, so a
    chunk a page cut itself must not reach it. Here such a chunk would restart the page's link
    with a core for another address."""
    base = browser.run_async(
        "function toHost(m) { window.postMessage({__tarsel_bridge: 'to-host', message: m}, '*'); }"
        " var start = {op: 'startup', link: 900, text1: '', text2: '', flag1: false, flag2: false};"
        " window.addEventListener('message', function (e) {"
        "   var m = e.data && e.data.__tarsel_bridge === 'to-page' ? e.data.message : null;"
        "   if (!m || m.op !== 'message' || m.link !== 900) return;"
        "   toHost({op: 'disconnect', link: 900}); done(JSON.parse(m.json).argv[4]); });"
        " toHost(start);"
        " start.url = location.origin + '/forged/page.html';"
        " toHost({chunk: JSON.stringify(start), last: true});"
        " toHost({op: 'send', link: 900, json: '{}', className: 'stat', version: 1});")
    assert base == browser.run("return location.href;").rsplit("/", 1)[0]


def _wait_gone(pid):
    import select
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], 30)[0])
    finally:
        os.close(fd)


def test_messages_above_one_mib_cross_both_ways(browser, core_page):
    got = browser.run_async(
        "var core = plugin.createModule('Core');"
        " var text = JSON.stringify({s: new Array(3 * 1024 * 1024).join('\\u00e9\"')});"
        " core.startup(function (j) { done([j.length, j === text]); core.disconnect(); },"
        " function () { done('dropped'); }, '', '', false, false);"
        " core.sendMessage(text, 'echo', 1);")
    assert got[1] is True and got[0] > 6 * 1024 * 1024


def test_leaving_the_page_ends_its_core(browser, core_page, http_server):
    pid = browser.run_async(
        "var core = plugin.createModule('Core');"
        " core.startup(function (j) { done(JSON.parse(j).pid); }, function () {}, '', '', false, false);"
        " core.sendMessage('{}', 'stat', 1);")
    http_server.add("/app/other.html", "<html><body>elsewhere</body></html>")
    browser.load(http_server.url("/app/other.html"))
    # The page's port closes (Firefox: on pagehide, even with the page in its back-forward
    # cache), the host sees its input end and closes the core's socket; the core ends.
    assert _wait_gone(pid)


def test_hostile_posts_leave_the_links_up_and_long_fields_fail(browser, core_page):
    """Whatever a page posts into the bridge itself, only requests of the page API reach the
    host, so an array or a string ends none of its links; a field longer than the host takes
    fails the call at once."""
    got = browser.run_async(
        "function toHost(m) { window.postMessage({__tarsel_bridge: 'to-host', message: m}, '*'); }"
        " var core = plugin.createModule('Core'); var seen = [];"
        " var long = new Array(70 * 1024).join('c');"
        " core.startup(function (j) {"
        "   seen.push(JSON.parse(j).pid);"
        "   if (seen.length === 1) {"
        "     toHost([1, 2]); toHost('a string'); toHost({op: 'snapshot', deep: {a: [1]}});"
        "     toHost({op: 'send', link: 1, json: [1], className: 'stat', version: 1});"
        "     seen.push(core.sendMessage('{}', long, 1));"
        "     core.sendMessage('{}', 'stat', 2);"
        "   } else {"
        "     var other = plugin.createModule('Core');"
        "     seen.push(other.startup(function () {}, function () {}, long, '', false, false));"
        "     core.disconnect(); done(seen);"
        "   }"
        " }, function () { done('dropped'); }, '', '', false, false);"
        " core.sendMessage('{}', 'stat', 1);")
    assert got != "dropped", "the host ended"
    first, long_class, second, long_start = got
    assert (long_class, long_start) == (False, False)
    assert first == second, "the same core answered"


def test_a_flooding_core_leaves_the_tab_answering(browser, page, http_server, build_dir):
    """A core that sends small frames without pause: the host hands the page a delivery window
    (1024 messages) at a time, so the tab keeps answering (without the window Chromium's tab
    filled until its renderer died), the flood arrives whole and in order, and the page can
    leave at once. The page's own timing is printed for the notes."""
    browser.use_core(build_dir / "examples" / "echocore" / "hostile")
    browser.load(browser.run("return location.href;"))
    browser.wait_ready()
    browser.run("window.count = 0; window.ordered = true; window.dropped = false;"
                " window.core = plugin.createModule('Core');"
                " core.startup(function (j, c, v) { if (v !== count) ordered = false; count++; },"
                " function () { dropped = true; }, 'flood-small', 'x', false, false);")
    browser.wait_for("count >= 3000")
    # The longest the page's timers were held up while it took the flood for a second.
    lag, taken = browser.run_async(
        "var worst = 0, last = performance.now(), end = last + 1000, from = count;"
        " (function tick() { var now = performance.now(); worst = Math.max(worst, now - last);"
        "   last = now; if (now < end) setTimeout(tick, 0); else done([worst, count - from]); })();")
    assert taken > 0
    assert browser.eval("[ordered, dropped]") == [True, False]
    start = time.monotonic()
    http_server.add("/app/elsewhere.html", "<html><body>elsewhere</body></html>")
    browser.load(http_server.url("/app/elsewhere.html"))
    left = time.monotonic() - start
    print("\n%s: under a flood of small frames the page took %d messages in 1 s, its timers"
          " lagged at most %.0f ms; leaving the page took %.0f ms" %
          (browser.name, taken, lag, left * 1000))
