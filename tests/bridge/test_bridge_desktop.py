"""The Desktop object through the extension: the asynchronous dialog forms and Desktop.open
with its callback, with the stand-in dialog program in place of zenity and xdg-open."""

import pytest

from bridgedriver import PageError, open_browser
from conftest import BROWSERS


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    return tmp_path_factory.mktemp("dialog")


@pytest.fixture(scope="module", params=BROWSERS)
def browser(request, build_dir, answers):
    fake = build_dir / "tests" / "desktop" / "fake_dialog"
    env = {"TARSEL_DIALOG_PROGRAM": str(fake), "TARSEL_OPEN_PROGRAM": str(fake),
           "FAKE_DIALOG_DIR": str(answers)}
    b = open_browser(request.param, build_dir, env=env)
    yield b
    b.close()


def answer(answers, reply, status=0):
    for old in answers.glob("call-*"):
        old.unlink()
    (answers / "reply").write_text(reply)
    (answers / "status").write_text(str(status))


def last_args(answers):
    calls = sorted(answers.glob("call-*"), key=lambda p: int(p.name.split("-")[1]))
    return calls[-1].read_bytes().split(b"\0")[1:-1]


def test_open_dialog_async_gives_the_paths(page, answers):
    answer(answers, "/home/ann/one.eml///home/ann/it's \"two\".eml\n")
    got = page.run_async("var d = plugin.createModule('Desktop'); var sync = true;"
                         " d.openDialogAsync(function (paths) { done([sync, paths]); }, 'Choose');"
                         " sync = false;")
    assert got == [False, ["/home/ann/one.eml", "/home/ann/it's \"two\".eml"]]
    assert b"--title=Choose" in last_args(answers)


def test_cancelled_dialogs_give_null(page, answers):
    answer(answers, "", status=1)
    assert page.run_async("plugin.createModule('Desktop').openDialogAsync(done);") is None
    assert page.run_async("plugin.createModule('Desktop').saveDialogAsync(done, false, 'Save', 'a.eml');") is None
    assert last_args(answers) == [b"--file-selection", b"--save", b"--confirm-overwrite",
                                  b"--title=Save", b"--filename=a.eml"]


def test_save_all_chooser(page, answers):
    answer(answers, "/home/ann/out\n")
    assert page.run_async("plugin.createModule('Integration').saveDialogAsync(done, 1);") == "/home/ann/out"
    assert last_args(answers) == [b"--file-selection", b"--directory", b"--title=Save All"]


def test_open_reports_its_outcome_to_the_callback(page, answers):
    answer(answers, "")
    (page.plugin_dir / "doc.txt").write_text("x")
    got = page.run_async("var d = plugin.createModule('Desktop'); var r = [];"
                         " r.push(d.open(plugin.getWritableDirectory() + '/doc.txt', function (ok, text) {"
                         "   r.push([ok, text]);"
                         "   d.open('/etc/passwd', function (ok2, text2) { r.push([ok2, text2]); done(r); }); }));")
    assert got == [True, [True, None],
                   [False, "File path given to Desktop.open is not under the plugin directory."]]
    assert last_args(answers) == [str(page.plugin_dir / "doc.txt").encode()]


@pytest.mark.parametrize("second", ["{}", "1", "'f'", "null", "undefined"])
def test_open_with_a_second_parameter_that_is_not_a_function_throws_and_opens_nothing(page, answers, second):
    answer(answers, "")
    (page.plugin_dir / "doc.txt").write_text("x")
    with pytest.raises(PageError) as error:
        page.run("plugin.createModule('Desktop').open(plugin.getWritableDirectory() + '/doc.txt', %s);" % second)
    assert str(error.value) == "Second parameter to Desktop.open is not a function."
    assert not list(answers.glob("call-*"))
