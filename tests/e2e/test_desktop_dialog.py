"""The Desktop object's panels in a real browser with the real zenity dialogs: the page asks
for a panel, the test plays the user with xdotool, and the page receives what the user chose."""

import shutil
import subprocess
import time

import pytest

from qtdriver import grab_screen, plugin_page

PAGE_SCRIPT = "window.desktop = null;"


def xdotool(*args, timeout=20):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL).stdout


def wait_for_dialog(timeout=30):
    """The zenity window, once it is mapped, with the keyboard focus."""
    windows = xdotool("search", "--sync", "--onlyvisible", "--class", "zenity",
                      timeout=timeout).split()
    assert windows, "no zenity window appeared"
    xdotool("windowfocus", "--sync", windows[0])
    return windows[0]


def dialog_open():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "zenity"],
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=20).returncode == 0


def confirm(attempts=5, wait=2.0):
    """Presses Return until the dialog has gone, as a user would when the first press is lost.

    GTK's chooser drops a Return that arrives while it still completes the typed location
    (its folder is read asynchronously), so one press right after typing may do nothing."""
    for _ in range(attempts):
        xdotool("key", "Return")
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if not dialog_open():
                return
            time.sleep(0.05)
    raise AssertionError("the dialog stayed open after %d presses of Return" % attempts)


@pytest.fixture
def page(browser):
    assert shutil.which("zenity") and shutil.which("xdotool"), "run scripts/setup.sh"
    assert browser.load_html(plugin_page(script=PAGE_SCRIPT))
    browser.wait_ready()
    browser.run("window.desktop = plugin.createModule('Desktop');")
    return browser


def test_open_dialog_returns_the_path_the_user_typed(page, artifacts_dir):
    chosen = page.data_home / "picked dir" / "a chosen file.txt"
    chosen.parent.mkdir()
    chosen.write_text("mail\n")
    pending = page.start("return desktop.openDialog();")
    wait_for_dialog()
    # Ctrl+L opens the location field; GTK handles the keys in order, so the path lands there.
    xdotool("key", "--clearmodifiers", "ctrl+l")
    xdotool("type", "--delay", "15", str(chosen))
    grab_screen(artifacts_dir / "desktop_open_dialog.png")
    confirm()
    assert pending.result(timeout=30) == [str(chosen)]


def test_cancelled_open_dialog_gives_null(page):
    pending = page.start("return desktop.openDialog('Choose mail to import');")
    window = wait_for_dialog()
    assert xdotool("getwindowname", window).strip() == "Choose mail to import"
    xdotool("key", "Escape")
    assert pending.result(timeout=30) is None


def test_save_dialog_returns_the_typed_path(page):
    target = page.data_home / "saved here.eml"
    pending = page.start("return desktop.saveDialog(false, 'Save message', 'message.eml');")
    wait_for_dialog()
    # The name field has the focus and holds the suggested name; replace it with a full path.
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", "15", str(target))
    confirm()
    assert pending.result(timeout=30) == str(target)
    assert not target.exists(), "the panel only chooses; nothing is written"
