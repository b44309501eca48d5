#!/usr/bin/python3
"""Checks the page API's one table (docs/page-api.json) against both of its implementations,
the plug-in's scripted objects (C++) and the extension's shim (JavaScript): each side has the
table's methods and no others, each method checks the table's parameter count, and it throws
exactly the texts the table lists for that side. Prints each difference and exits 1 when the
two have drifted from the table.

    tools/page_api_check.py [--table T] [--shim S] [--plugin-source F ...]
"""

import argparse
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TABLE = ROOT / "docs" / "page-api.json"
SHIM = ROOT / "extension" / "src" / "shim.js"
PLUGIN_SOURCES = [ROOT / "src" / "plugin" / "frame" / "Plugin.cpp",
                  ROOT / "src" / "plugin" / "corelink" / "Core.cpp",
                  ROOT / "src" / "plugin" / "desktop" / "Desktop.cpp"]
PLUGIN_CLASSES = {"CPlugin": "Plugin", "CCore": "Core", "CDesktop": "Desktop"}
SHIM_TARGETS = {"element": "Plugin", "core": "Core", "desktop": "Desktop"}

_LITERAL = r'"(?:[^"\\]|\\.)*"'
# throw JsException("text") (adjacent literals are one string), and fail("text") in the shim;
# fail("prefix" + value) is the text "prefix%s", as the C++ format has it.
_CPP_THROW = re.compile(r'throw\s+Js(?:Value)?Exception\(\s*((?:%s\s*)+)' % _LITERAL)
_JS_FAIL = re.compile(r'fail\(\s*(%s)\s*(\+)?' % _LITERAL)
# A member function's definition, to its closing brace at the start of a line (or on its line).
_CPP_FUNCTION = re.compile(r'^\S[^\n(]*\b(C\w+)::(\w+)\(([^)]*)\)[^{;\n]*\{([^\n]*\}$|\n.*?^\}$)', re.M | re.S)
_JS_METHOD = re.compile(r'method\((\w+), "(\w+)", function')
# The first count check of a body: exactly N, N or M, from N to M, or at most N.
_COUNT_RULES = [
    (re.compile(r'(?:getParamCount\(\)|arguments\.length) !==? (\d+)\)'), lambda a: [a[0], a[0]]),
    (re.compile(r'(\w+) != (\d+) && \1 != (\d+)'), lambda a: [a[0], a[1]]),
    (re.compile(r'(?:count|n|arguments\.length) < (\d+) \|\| (?:count|n|arguments\.length) > (\d+)'),
     lambda a: [a[0], a[1]]),
    (re.compile(r'count > (\d+)\)'), lambda a: [0, a[0]]),
]


def _unquote(literal):
    return json.loads(literal)


def count_rule(body):
    """[fewest, most] of the body's first parameter count check, or None without one."""
    best = None
    for pattern, rule in _COUNT_RULES:
        match = pattern.search(body)
        if match and (best is None or match.start() < best[0]):
            numbers = [int(g) for g in match.groups() if g.isdigit()]
            best = (match.start(), rule(numbers))
    return best[1] if best else None


def _cpp_texts(body):
    texts = set()
    for throw in _CPP_THROW.finditer(body):
        text = "".join(_unquote(lit) for lit in re.findall(_LITERAL, throw.group(1)))
        if text != "%s":  # a failure text handed on as it is, made elsewhere
            texts.add(text)
    return texts


def plugin_methods(sources):
    """{(object, method): (count rule, texts)} of the C++ scripted methods (those taking the
    call); a text thrown by a helper of the class counts for each method that calls it."""
    found = {}
    for source in sources:
        functions = list(_CPP_FUNCTION.finditer(Path(source).read_text()))
        helpers = {m.group(2): _cpp_texts(m.group(4)) for m in functions
                   if m.group(3).strip() not in ("JsCallInfo& call", "JsCallInfo&")}
        for match in functions:
            if match.group(3).strip() not in ("JsCallInfo& call", "JsCallInfo&"):
                continue
            body = match.group(4)
            texts = _cpp_texts(body)
            for helper, helper_texts in helpers.items():
                if re.search(r'\b%s\(' % helper, body):
                    texts |= helper_texts
            key = (PLUGIN_CLASSES.get(match.group(1), match.group(1)), match.group(2))
            found[key] = (count_rule(body), texts)
    return found


def shim_methods(shim):
    text = Path(shim).read_text()
    starts = list(_JS_METHOD.finditer(text))
    found = {}
    for i, match in enumerate(starts):
        body = text[match.end():starts[i + 1].start() if i + 1 < len(starts) else len(text)]
        texts = set()
        for fail in _JS_FAIL.finditer(body):
            texts.add(_unquote(fail.group(1)) + ("%s" if fail.group(2) else ""))
        key = (SHIM_TARGETS.get(match.group(1), match.group(1)), match.group(2))
        found[key] = (count_rule(body), texts)
    return found


def differences(table=TABLE, shim=SHIM, sources=PLUGIN_SOURCES):
    """One line per way an implementation differs from the table."""
    entries = {(e["object"], e["method"]): e for e in json.loads(Path(table).read_text())["methods"]}
    found = []
    for side, methods in (("plugin", plugin_methods(sources)), ("extension", shim_methods(shim))):
        for key in sorted(set(methods) - set(entries)):
            found.append("%s has a method the table does not list: %s.%s" % ((side,) + key))
        for key, entry in sorted(entries.items()):
            name = "%s.%s" % key
            if key not in methods:
                found.append("%s lacks %s" % (side, name))
                continue
            rule, texts = methods[key]
            listed = {t for t, sides in entry["texts"].items() if side in sides}
            counted = any(t.startswith("Wrong number") or "wrong number" in t for t in listed)
            if counted and rule != entry["parameters"]:
                found.append("%s checks %s for %s parameters, the table says %s" %
                             (side, name, rule, entry["parameters"]))
            found += ["%s throws from %s a text the table does not list: %r" % (side, name, t)
                      for t in sorted(texts - listed)]
            found += ["the table lists for %s a text %s never throws there: %r" % (name, side, t)
                      for t in sorted(listed - texts)]
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default=TABLE)
    parser.add_argument("--shim", default=SHIM)
    parser.add_argument("--plugin-source", action="append", dest="sources")
    args = parser.parse_args()
    found = differences(args.table, args.shim, args.sources or PLUGIN_SOURCES)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
