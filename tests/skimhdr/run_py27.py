"""Runs the skimhdr table files under Python 2.7, which has no pytest here.

    python2.7 run_py27.py test_parse_header.py [more files]

Gives the test files the part of pytest they use (mark.parametrize, mark.skipif, raises,
importorskip, skip) as a module named pytest, then calls every test_ function of each file
with each combination of its parameters, in the order of the file. A test that wants a
fixture is reported as skipped. Exits non-zero when any test failed or none ran."""
from __future__ import print_function

import imp
import itertools
import os
import re
import sys
import traceback


class Skipped(Exception):
    pass


class _Mark(object):
    @staticmethod
    def parametrize(names, values, ids=None):
        names = [n.strip() for n in names.split(",")] if isinstance(names, str) else list(names)

        def mark(func):
            func.__dict__.setdefault("_params", []).insert(0, (names, list(values), ids))
            return func
        return mark

    @staticmethod
    def skipif(condition, reason=""):
        return _SkipIf(condition, reason)


class _SkipIf(object):
    """On a function as a decorator, or on a whole file as its pytestmark."""
    def __init__(self, condition, reason):
        self.condition, self.reason = condition, reason

    def __call__(self, func):
        if self.condition:
            func._skip = self.reason
        return func


class _Raises(object):
    def __init__(self, expected, match=None):
        self.expected, self.match = expected, match

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            raise AssertionError("did not raise %s" % self.expected)
        if not issubclass(kind, self.expected):
            return False
        if self.match is not None and not re.search(self.match, str(value)):
            raise AssertionError("%r does not match %r" % (str(value), self.match))
        return True


def _importorskip(name):
    try:
        __import__(name)
    except ImportError:
        raise Skipped("no module %s" % name)
    return sys.modules[name]


def _skip(reason=""):
    raise Skipped(reason)


def install_pytest_stand_in():
    module = imp.new_module("pytest")
    module.mark = _Mark()
    module.raises = _Raises
    module.importorskip = _importorskip
    module.skip = _skip
    sys.modules["pytest"] = module


def cases(func):
    """(label, kwargs) for every combination of the function's parameter tables."""
    tables = getattr(func, "_params", [])
    rows = []
    for names, values, ids in tables:
        table = []
        for i, value in enumerate(values):
            value = value if len(names) > 1 else (value,)
            label = ids[i] if ids else str(i)
            table.append((label, dict(zip(names, value))))
        rows.append(table)
    for combination in itertools.product(*rows):
        kwargs = {}
        for _, part in combination:
            kwargs.update(part)
        yield "-".join(label for label, _ in combination), kwargs


def wanted_arguments(func):
    code = func.__code__
    return set(code.co_varnames[:code.co_argcount])


def run_file(path, counts):
    name = os.path.splitext(os.path.basename(path))[0]
    try:
        module = imp.load_source(name, path)
    except Skipped as e:
        print("%s: skipped (%s)" % (name, e))
        counts["skipped"] += 1
        return
    mark = getattr(module, "pytestmark", None)
    if isinstance(mark, _SkipIf) and mark.condition:
        print("%s: skipped (%s)" % (name, mark.reason))
        counts["skipped"] += 1
        return
    tests = [f for n, f in vars(module).items() if n.startswith("test_") and callable(f)]
    tests.sort(key=lambda f: f.__code__.co_firstlineno)
    for func in tests:
        for label, kwargs in cases(func):
            title = "%s::%s[%s]" % (name, func.__name__, label)
            missing = wanted_arguments(func) - set(kwargs)
            if getattr(func, "_skip", None) or missing:
                counts["skipped"] += 1
                continue
            try:
                func(**kwargs)
                counts["passed"] += 1
            except Skipped:
                counts["skipped"] += 1
            except Exception:
                counts["failed"] += 1
                print("FAILED %s" % title)
                traceback.print_exc()


def main(paths):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    install_pytest_stand_in()
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for path in paths:
        run_file(path, counts)
    print("%(passed)d passed, %(failed)d failed, %(skipped)d skipped" % counts)
    return 1 if counts["failed"] or not counts["passed"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
