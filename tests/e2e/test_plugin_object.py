"""The Plugin object in a real browser: QtWebKit loads the built plug-in from
QTWEBKIT_PLUGIN_PATH, creates an instance for the page's element, and page script calls it."""

from pathlib import Path

import pytest

from qtdriver import PageError, plugin_page

DASHES = "-" * 80


@pytest.fixture
def page(browser):
    assert browser.load_html(plugin_page())
    return browser


def test_instance_marks_the_window_with_the_number_one(page):
    assert page.wait_ready() == 1
    assert page.eval("typeof window._plumo_plugin_ready") == "number"


def test_version_calls(page):
    page.wait_ready()
    assert page.eval("plugin.getVersion(1)") == "1.0.177"
    assert page.eval("plugin.checkVersion(1, '1.0')") is True
    # No core is installed in this fresh data directory.
    assert page.eval("plugin.checkVersion(2, '1.0')") is False


@pytest.mark.parametrize("call", [
    "plugin.getVersion(3)",
    "plugin.getVersion()",
    "plugin.checkVersion(1)",
    "plugin.getMemoryInfo(1)",
])
def test_bad_calls_raise(page, call):
    page.wait_ready()
    with pytest.raises(PageError):
        page.run(call + ";")
    # The instance survives the exception.
    assert page.eval("plugin.getVersion(1)") == "1.0.177"


def test_memory_info_is_a_positive_number_of_kib(page):
    page.wait_ready()
    kib = page.eval("plugin.getMemoryInfo()")
    assert isinstance(kib, (int, float)) and kib > 0
    # The browser process holds Qt and WebKit: far more than a MiB, far less than a TiB.
    assert 1024 < kib < 1 << 30


def test_writable_directory_is_the_plugin_directory_and_holds_the_log(page):
    page.wait_ready()
    directory = page.eval("plugin.getWritableDirectory()")
    assert Path(directory) == page.plugin_dir
    assert page.plugin_dir.is_dir()
    lines = (page.plugin_dir / "plugin.log").read_text().splitlines()
    marks = [i for i, line in enumerate(lines) if line.endswith("] " + DASHES)]
    assert len(marks) == 1, lines
    assert lines[marks[0] + 1].endswith("Creating Plugin object."), lines


def test_two_elements_share_the_log_and_mark_it_twice(browser):
    assert browser.load_html(plugin_page(body="<embed id='second' type='application/x-tarsel' "
                                              "width='8' height='8'>"))
    browser.wait_ready()
    assert browser.wait_for("document.getElementById('second').getVersion(1) == "
                            "plugin.getVersion(1)")
    lines = (browser.plugin_dir / "plugin.log").read_text().splitlines()
    assert sum(line.endswith("] " + DASHES) for line in lines) == 2
    assert sum(line.endswith("Creating Plugin object.") for line in lines) == 2
