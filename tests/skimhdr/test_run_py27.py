"""The Python 2.7 runner of the table files fails when a test fails: otherwise the 2.7 tests
could not fail. Runs it under the 2.7 interpreter of the build's Debian 11 tree."""
import os
import subprocess
import textwrap

import pytest

ROOT = os.environ.get("TARSEL_PYTHON27_ROOT")
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_py27.py")

pytestmark = pytest.mark.skipif(not ROOT, reason="TARSEL_PYTHON27_ROOT not set")


def run_on(tmp_path, source):
    path = tmp_path / "test_sample.py"
    path.write_text(textwrap.dedent(source))
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(ROOT, "usr/lib/x86_64-linux-gnu"),
               PYTHONHOME=os.path.join(ROOT, "usr"))
    env.pop("PYTHONPATH", None)
    return subprocess.run([os.path.join(ROOT, "usr/bin/python2.7"), RUNNER, str(path)],
                          capture_output=True, text=True, env=env)


def test_passing_tables_pass(tmp_path):
    result = run_on(tmp_path, """
        import pytest

        @pytest.mark.parametrize("a", [1, 2])
        @pytest.mark.parametrize("b,c", [(3, 3), (4, 4)], ids=["three", "four"])
        def test_pairs(a, b, c):
            assert b == c and a in (1, 2)

        def test_raises():
            with pytest.raises(ValueError, match="bad"):
                raise ValueError("a bad value")
        """)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "5 passed, 0 failed, 0 skipped" in result.stdout


@pytest.mark.parametrize("body,failed", [
    ("@pytest.mark.parametrize('a', [1, 2])\ndef test_one(a):\n    assert a == 1\n",
     "test_one[1]"),
    ("def test_wrong_error():\n    with pytest.raises(ValueError):\n        raise KeyError(1)\n",
     "test_wrong_error[]"),
    ("def test_no_error():\n    with pytest.raises(ValueError):\n        pass\n",
     "test_no_error[]"),
    ("def test_no_match():\n    with pytest.raises(ValueError, match='x'):\n"
     "        raise ValueError('y')\n", "test_no_match[]"),
], ids=["assertion", "other exception", "no exception", "message"])
def test_a_failing_test_fails_the_run(tmp_path, body, failed):
    result = run_on(tmp_path, "import pytest\n\n" + body)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "FAILED test_sample::" + failed in result.stdout


def test_a_file_where_nothing_ran_fails_the_run(tmp_path):
    result = run_on(tmp_path, """
        import pytest
        pytestmark = pytest.mark.skipif(True, reason="never")

        def test_x():
            pass
        """)
    assert result.returncode == 1
