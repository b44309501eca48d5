"""The type stub says what the extension has: the same functions with the same parameters, and
Error. (The package skimhdr re-exports them; test_typecheck.py runs the type checkers on it.)"""
import os
import sys

import pytest

import skimhdr
import skimhdr._skimhdr

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                    "../../python/module-source/tarsel/skimhdr/skimhdr/_skimhdr.pyi")
# The stub's syntax (positional-only parameters) is Python 3.8's.
pytestmark = pytest.mark.skipif(sys.version_info < (3, 8), reason="stub syntax needs 3.8")

# The module's signatures as its argument parsing makes them: keywords for parse_header only.
SIGNATURES = {
    "parse_header": ([], ["header", "lowercase_keys"]),
    "parse_addresses": (["header_string"], []),
    "decode_header": (["header_string"], []),
}


def stub_tree():
    import ast
    with open(STUB) as f:
        return ast.parse(f.read())


def test_stub_names_what_the_module_has():
    import ast
    tree = stub_tree()
    functions = [n.name for n in tree.body if isinstance(n, ast.FunctionDef)]
    classes = [n.name for n in tree.body if isinstance(n, ast.ClassDef)]
    public = sorted(n for n in vars(skimhdr._skimhdr) if not n.startswith("__"))
    assert sorted(functions + classes) == public
    assert classes == ["Error"]


def test_stub_signatures_match_the_argument_parsing():
    import ast
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            positional_only = [a.arg for a in node.args.posonlyargs]
            either = [a.arg for a in node.args.args]
            assert (positional_only, either) == SIGNATURES[node.name], node.name
    with pytest.raises(TypeError):
        skimhdr.parse_addresses(header_string=b"To: a")
    assert skimhdr.parse_header(header=b"A: 1\r\n\r\n", lowercase_keys=True) == {b"a": [b"1"]}


def test_stub_parameters_are_the_ones_the_module_takes():
    # Probed on the module itself rather than on a table: a positional-only name given as a
    # keyword is refused, and the names the stub lets a caller use, with its defaults, work.
    import ast
    sample = b"To: a@b\r\n\r\n"
    for node in stub_tree().body:
        if not isinstance(node, ast.FunctionDef):
            continue
        func = getattr(skimhdr, node.name)
        for arg in node.args.posonlyargs:
            with pytest.raises(TypeError):
                func(**{arg.arg: sample})
        named = [a.arg for a in node.args.args]
        if named:
            defaults = [ast.literal_eval(d) for d in node.args.defaults]
            values = [sample] * (len(named) - len(defaults)) + defaults
            assert func(**dict(zip(named, values))) == func(sample), node.name
