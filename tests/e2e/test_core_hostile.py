"""The Core object in QtWebKit against a core that misbehaves on purpose (the hostile core of
examples/echocore): a flood is held at the plug-in's window and still arrives in order, disconnect
returns while the core floods, and cores started together, in one page or in two browsers, all
answer. The figures (disconnect time, memory under a flood) are printed for the closing notes;
only behaviour is asserted."""

import time
from pathlib import Path

import pytest

from qtdriver import Browser, plugin_page

PAGE_SCRIPT = """
window.floodVersions = []; window.dropped = 0; window.answers = {};
window.onMessage = function (json, className, version) {
  if (className == "flood") floodVersions.push(version);
  else answers[json] = version;
};
window.onDropped = function () { dropped++; };
window.startCore = function (mode) {
  var core = plugin.createModule("Core");
  return core.startup(onMessage, onDropped, mode, "x", false, false) ? core : null;
};
"""


def hostile_core(build_dir):
    return Path(build_dir) / "examples" / "echocore" / "hostile"


def install(browser, core_dir):
    browser.plugin_dir.mkdir(parents=True, exist_ok=True)
    (browser.plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % core_dir)


def open_page(browser):
    assert browser.load_html(plugin_page(script=PAGE_SCRIPT), base_url="http://127.0.0.1/app/")
    assert browser.wait_ready() == 1


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@pytest.mark.parametrize("mode", ["flood-small", "flood-1k"])
def test_flood_arrives_in_order_and_disconnect_returns(browser, build_dir, mode):
    install(browser, hostile_core(build_dir))
    open_page(browser)
    assert browser.run('window.core = startCore("%s"); return core !== null;' % mode) is True
    browser.wait_for("floodVersions.length >= 5000", timeout=60)
    # A busy page: the core keeps sending while the script runs; memory must stay bounded.
    before = resident_kib(browser._proc.pid)
    browser.run("var t = Date.now(); while (Date.now() - t < 3000) {}")
    grown = resident_kib(browser._proc.pid) - before
    result = browser.eval("(function () { var t = Date.now(); var ok = core.disconnect();"
                          " return [ok, Date.now() - t]; })()")
    assert result[0] is True
    print("\n%s: disconnect took %d ms; RSS grew %d KiB during a 3 s busy page" %
          (mode, result[1], grown))
    # Within the window (64 MiB) plus one frame, with room for the browser's own growth.
    assert grown < 256 * 1024
    # Judged here from what the page recorded: QtWebKit's script engine has misjudged a comparison done in
    # the callback under load, although every message came in order.
    versions = browser.eval("floodVersions")
    assert len(versions) >= 5000
    assert versions == list(range(len(versions))), "the flood arrived out of order"
    assert browser.eval("dropped") == 0


def test_twenty_cores_started_together_all_answer(browser, build_dir):
    install(browser, hostile_core(build_dir))
    open_page(browser)
    browser.run("""
      window.cores = [];
      for (var i = 0; i < 20; i++) cores.push(startCore("echo"));
      for (var i = 0; i < 20; i++) cores[i].sendMessage('{"i":' + i + '}', "echo", i);
    """)
    browser.wait_for("Object.keys(answers).length >= 20", timeout=60)
    assert sorted(browser.eval("answers").values()) == list(range(20))
    assert browser.eval("cores.every(function (c) { return c.disconnect(); })") is True


def test_two_browsers_starting_cores_at_once_both_answer(browser, build_dir):
    install(browser, hostile_core(build_dir))
    with Browser(build_dir, data_home=browser.data_home) as second:
        for b in (browser, second):
            open_page(b)
        pending = [b.start('window.core = startCore("echo");'
                           ' core.sendMessage("{}", "echo", 7); return true;')
                   for b in (browser, second)]
        for p in pending:
            assert p.result() is True
        for b in (browser, second):
            b.wait_for("answers['{}'] === 7", timeout=60)
            assert b.eval("core.disconnect()") is True
