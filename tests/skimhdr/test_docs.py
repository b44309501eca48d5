"""docs/skimhdr.md runs as written: its Python 3 examples (```pycon blocks) under this
interpreter against the module of this build, its 2.7 examples (```pycon py27) under the build's
Python 2.7 against the 2.7 module, and the signatures it shows are the stub's."""
import ast
import doctest
import os
import re
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "skimhdr.md")
STUB = os.path.join(HERE, "..", "..", "python", "module-source", "tarsel", "skimhdr", "skimhdr",
                    "_skimhdr.pyi")
PY27_ROOT = os.environ.get("TARSEL_PYTHON27_ROOT", "")
PY27_MODULE = os.environ.get("SKIMHDR_PY27_DIR", "")

FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```", re.M | re.S)


def blocks(info):
    """(line number, text) of each fenced block whose info string is exactly info."""
    with open(DOC) as f:
        doc = f.read()
    return [(doc.count("\n", 0, m.start()) + 2, m.group(2))
            for m in FENCE.finditer(doc) if m.group(1).strip() == info]


def test_python3_examples_give_what_the_page_says():
    found = blocks("pycon")
    assert len(found) >= 8, "the page has lost its examples"
    text = "".join(body for _, body in found)
    for name in ["parse_header", "parse_addresses", "decode_header"]:
        assert re.search(r">>> .*skimhdr\.%s\(" % name, text), name
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs = {}
    for lineno, body in found:
        # One namespace for the page, as a reader who types the examples in order has.
        test = parser.get_doctest(body, globs, "docs/skimhdr.md", DOC, lineno - 1)
        runner.run(test, clear_globs=False)
        globs = test.globs
    assert runner.failures == 0, "%d example(s) of docs/skimhdr.md failed, see above" % (
        runner.failures)


# Run by the 2.7 interpreter: the examples on stdin, as one doctest; prints the failure count.
PY27_DRIVER = r"""
import doctest, sys
text = sys.stdin.read()
test = doctest.DocTestParser().get_doctest(text, {}, "docs/skimhdr.md (2.7)", None, 0)
runner = doctest.DocTestRunner()
runner.run(test)
sys.exit(1 if runner.failures or not test.examples else 0)
"""


@pytest.mark.skipif(not (PY27_ROOT and PY27_MODULE), reason="no Python 2.7 build")
def test_python27_examples_give_what_the_page_says():
    found = blocks("pycon py27")
    assert found, "the page has lost its 2.7 examples"
    env = {"LD_LIBRARY_PATH": os.path.join(PY27_ROOT, "usr/lib/x86_64-linux-gnu"),
           "PYTHONHOME": os.path.join(PY27_ROOT, "usr"), "PYTHONPATH": PY27_MODULE,
           "PATH": "/usr/bin:/bin"}
    proc = subprocess.run([os.path.join(PY27_ROOT, "usr/bin/python2.7"), "-c", PY27_DRIVER],
                          input="".join(body for _, body in found), env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def signatures(tree):
    return {node.name: ast.dump(node.args) + ast.dump(node.returns)
            for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_signatures_on_the_page_are_the_stubs():
    [(_, shown)] = blocks("python")
    with open(STUB) as f:
        stub = ast.parse(f.read())
    page = ast.parse(shown)
    assert signatures(page) == signatures(stub)
    assert [n.name for n in page.body if isinstance(n, ast.ClassDef)] == ["Error"]
