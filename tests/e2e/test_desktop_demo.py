"""The demo page's file chooser button, with the stand-in dialog program in place of zenity:
the page's Desktop object shows the panel and lists what the user chose."""

from pathlib import Path

from qtdriver import Browser

DEMO_PAGE = Path(__file__).resolve().parents[2] / "examples" / "demo" / "demo.html"


def test_choose_files_button_lists_the_chosen_paths(build_dir, tmp_path):
    fake = build_dir / "tests" / "desktop" / "fake_dialog"
    assert fake.exists(), "build the fake_dialog target"
    answers = tmp_path / "dialog"
    answers.mkdir()
    chosen = ["/home/ann/mail one.eml", "/home/ann/it's \"two\".eml"]
    (answers / "reply").write_text("//".join(chosen) + "\n")
    env = {"TARSEL_DIALOG_PROGRAM": str(fake), "FAKE_DIALOG_DIR": str(answers)}
    with Browser(build_dir, env=env) as b:
        assert b.load_url(DEMO_PAGE.as_uri())
        b.wait_ready()
        b.run("document.getElementById('choose-files').click();")
        # The chooser's answer comes through the callback, after the click has returned.
        b.wait_for("document.querySelectorAll('#chosen-files li').length > 0")
        items = b.eval("[].map.call(document.querySelectorAll('#chosen-files li'), "
                       "function (li) { return li.textContent; })")
        assert items == chosen
        assert "chose 2 file(s)" in b.eval("demo.lines")
    args = (answers / "call-1").read_bytes().split(b"\0")[1:-1]
    assert b"--file-selection" in args and b"--title=Choose files" in args
