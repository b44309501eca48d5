"""The page API's one table (docs/page-api.json) against the plug-in's C++ objects and the
extension's shim: the real tree agrees with it, and a text, a count or a method changed on
one side alone is caught, naming what differs."""

import shutil
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import page_api_check as check  # noqa: E402


def test_both_implementations_agree_with_the_table():
    assert check.differences() == []


def test_every_scripted_method_is_in_the_table_with_its_count():
    methods = check.plugin_methods(check.PLUGIN_SOURCES)
    assert ("Core", "startup") in methods and methods[("Core", "startup")][0] == [6, 6]
    assert ("Desktop", "saveDialogAsync") in methods
    assert methods[("Desktop", "saveDialogAsync")][0] == [1, 4]
    shim = check.shim_methods(check.SHIM)
    assert set(shim) == set(methods)


@pytest.fixture
def tree(tmp_path):
    """Copies of the table, the shim and the C++ sources, to change one of them."""
    copies = {"table": tmp_path / "page-api.json", "shim": tmp_path / "shim.js"}
    shutil.copy(check.TABLE, copies["table"])
    shutil.copy(check.SHIM, copies["shim"])
    sources = []
    for source in check.PLUGIN_SOURCES:
        sources.append(tmp_path / source.name)
        shutil.copy(source, sources[-1])
    copies["sources"] = sources

    def run():
        return check.differences(copies["table"], copies["shim"], copies["sources"])

    def edit(path, old, new):
        text = path.read_text()
        assert old in text
        path.write_text(text.replace(old, new, 1))

    assert run() == []
    return copies, run, edit


CHANGES = [
    ("shim", "Third parameter to Core.sendMessage is not an unsigned integer as expected.",
     "Third parameter to Core.sendMessage is not an unsigned number.",
     "extension throws from Core.sendMessage a text the table does not list"),
    ("Core.cpp", "Fourth parameter to Core.startup is not a string.",
     "Fourth parameter to Core.startup is not text.",
     "plugin throws from Core.startup a text the table does not list"),
    ("table", "Bad component number in Plugin.getVersion.",
     "Bad component in Plugin.getVersion.",
     "the table lists for Plugin.getVersion a text plugin never throws there"),
    ("shim", "if (arguments.length !== 6) fail(", "if (arguments.length !== 5) fail(",
     "extension checks Core.startup for [5, 5] parameters"),
    ("Desktop.cpp", "if (count < 1 || count > 4) {", "if (count < 1 || count > 3) {",
     "plugin checks Desktop.saveDialogAsync for [1, 3] parameters"),
    ("shim", 'method(desktop, "getDragDropData"', 'method(desktop, "getDragData"',
     "extension has a method the table does not list: Desktop.getDragData"),
]


@pytest.mark.parametrize("where, old, new, expected", CHANGES, ids=[c[3] for c in CHANGES])
def test_a_change_on_one_side_is_caught(tree, where, old, new, expected):
    copies, run, edit = tree
    if where in ("shim", "table"):
        path = copies[where]
    else:
        path = next(p for p in copies["sources"] if p.name == where)
    edit(path, old, new)
    found = run()
    assert any(line.startswith(expected) for line in found), found
