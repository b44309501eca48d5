"""The browser driver itself: a page that never answers cannot hang the test run."""

import pytest

from qtdriver import Browser, DriverTimeout, PageError, WaitTimeout


def test_hung_page_is_killed_at_the_time_limit(build_dir):
    b = Browser(build_dir)
    try:
        b.load_html("<html><body></body></html>")
        host = b._proc
        with pytest.raises(DriverTimeout):
            b.run("for (;;) {}", timeout=2)
        assert host.poll() is not None, "the hung browser must be gone"
    finally:
        b.close()


def test_wait_for_gives_up_but_keeps_the_browser(browser):
    browser.load_html("<html><body><script>setTimeout(function(){window.late=3},50)</script>"
                      "</body></html>")
    with pytest.raises(WaitTimeout):
        browser.wait_for("window.never", timeout=0.3)
    assert browser.wait_for("window.late") == 3
    with pytest.raises(PageError):
        browser.run("throw new Error('page fault')")
    assert browser.eval("1 + 1") == 2
