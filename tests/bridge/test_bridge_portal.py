"""The page's dialogs through the extension, plumo-host and the desktop portal: a stand-in
FileChooser portal on a private session bus answers as a user would, and the page gets what it
gets from zenity."""

import os

import pytest

from bridgedriver import open_browser
from conftest import BROWSERS
from portal import Portal


@pytest.fixture(scope="module")
def portal(tmp_path_factory):
    p = Portal(tmp_path_factory.mktemp("portal"))
    yield p
    p.close()


@pytest.fixture(scope="module", params=BROWSERS)
def browser(request, build_dir, portal, tmp_path_factory):
    # No dialog program to fall back to: every answer must come from the portal.
    empty = tmp_path_factory.mktemp("no-dialog-program")
    (empty / "zenity").write_text("#!/bin/sh\nexit 7\n")
    (empty / "zenity").chmod(0o755)
    env = {"DBUS_SESSION_BUS_ADDRESS": portal.address, "TARSEL_DIALOG_PROGRAM": "",
           "PATH": "%s:%s" % (empty, os.environ.get("PATH", "/usr/bin:/bin"))}
    b = open_browser(request.param, build_dir, env=env)
    yield b
    b.close()


def test_open_dialog_gives_the_chosen_files(page, portal):
    portal.answer(response=0, uris=["file:///home/ann/one.eml", "file:///home/ann/it%27s%20two.eml"])
    got = page.run_async("plugin.createModule('Desktop').openDialogAsync(done, 'Choose');")
    assert got == ["/home/ann/one.eml", "/home/ann/it's two.eml"]
    request = portal.last_request()
    assert request["method"] == "OpenFile" and request["title"] == "Choose"
    assert request["options"]["multiple"] is True


def test_a_cancelled_portal_dialog_gives_null(page, portal):
    portal.answer(response=1)
    assert page.run_async("plugin.createModule('Desktop').saveDialogAsync(done, false, 'Save', 'a.eml');") is None
    request = portal.last_request()
    assert request["method"] == "SaveFile" and request["options"]["current_name"] == "a.eml"


def test_save_all_through_the_portal(page, portal):
    portal.answer(response=0, uris=["file:///home/ann/out"])
    assert page.run_async("plugin.createModule('Integration').saveDialogAsync(done, 1);") == "/home/ann/out"
    request = portal.last_request()
    assert request["title"] == "Save All" and request["options"]["directory"] is True
