"""The module object, its method table and its argument handling. Runs under pytest on Python 3
and under run_py27.py on 2.7, where a str argument is a byte string and the argument parser's
"s" format has its own answers for unicode and NUL."""
import importlib
import sys

import pytest

import skimhdr

PY2 = sys.version_info[0] == 2
# Under Python 3 skimhdr is a package around the extension skimhdr._skimhdr; under 2.7 the
# extension is skimhdr itself.
EXTENSION = skimhdr if PY2 else importlib.import_module("skimhdr._skimhdr")

DOCS = {
    "parse_header": "parse_header(header_string, lowercase_keys=False) -> \nParse an RFC822-format"
                    " header. Returns a dict where the keys are header names and the values are"
                    " lists of strings.\n",
    "parse_addresses": "parse_addresses(header_string) -> \nParse an RFC822-format header line"
                       " and return a list of addresses\n",
    "decode_header": "decode_header(header_string) -> \nParse an RFC822-format header line and"
                     " return a list of (decoded_string, charset) pairs. This is just like"
                     " email.utils.decode_header, only faster.\n",
}


def test_module_docstring():
    assert skimhdr.__doc__ == "C accelerators for rfc822 parsing."
    assert EXTENSION.__doc__ == "C accelerators for rfc822 parsing."


@pytest.mark.parametrize("name", list(DOCS))
def test_function_docstrings(name):
    assert getattr(skimhdr, name).__doc__ == DOCS[name]


def test_method_table_order():
    names = [n for n in vars(EXTENSION) if not n.startswith("__") and n != "Error"]
    if PY2:
        # 2.7's module dict keeps no order to see the table's in.
        names.sort(key=["parse_header", "parse_addresses", "decode_header"].index)
    assert names == ["parse_header", "parse_addresses", "decode_header"]


def test_error_object():
    assert skimhdr.Error.__bases__ == (Exception,)
    assert skimhdr.Error.__name__ == "Error"
    assert skimhdr.Error.__module__ == "skimhdr"


@pytest.mark.skipif(PY2, reason="the package is Python 3's")
def test_package_names_are_the_extensions_objects():
    for name in ["parse_header", "parse_addresses", "decode_header", "Error"]:
        assert getattr(skimhdr, name) is getattr(EXTENSION, name), name
    assert EXTENSION.__name__ == "skimhdr._skimhdr"
    assert sorted(skimhdr.__all__) == sorted(
        ["parse_header", "parse_addresses", "decode_header", "Error", "__version__"])


def _load_again(package):
    """The library loaded once more as <package>.<its name>, which runs its initialisation
    again."""
    if PY2:
        import imp
        return imp.load_dynamic(package + ".skimhdr", EXTENSION.__file__)
    import importlib.machinery
    import importlib.util
    name = package + "._skimhdr"
    loader = importlib.machinery.ExtensionFileLoader(name, EXTENSION.__file__)
    return importlib.util.module_from_spec(
        importlib.util.spec_from_file_location(name, EXTENSION.__file__, loader=loader))


def test_second_initialisation_shares_the_error_object():
    again = _load_again("again")
    assert again is not EXTENSION
    assert again.Error is skimhdr.Error
    assert again.parse_header(b"A: 1\r\n\r\n") == {b"A": [b"1"]}


FUNCTIONS = [skimhdr.parse_header, skimhdr.parse_addresses, skimhdr.decode_header]


# On 2.7 a str is the byte string itself; unicode has tests of its own below.
NON_BYTES = [bytearray(b"To: x"), memoryview(b"To: x"), 5, None]
if not PY2:
    NON_BYTES.insert(0, "To: text")


@pytest.mark.parametrize("func", FUNCTIONS)
@pytest.mark.parametrize("arg", NON_BYTES)
def test_non_bytes_argument_raises_type_error(func, arg):
    with pytest.raises(TypeError):
        func(arg)


# Python 3 refuses a NUL with ValueError, 2.7's "s" format with TypeError.
NUL_ERROR = (TypeError, "without null bytes") if PY2 else (ValueError, "null")


@pytest.mark.parametrize("func", FUNCTIONS)
@pytest.mark.parametrize("text", [b"To: a\0b\r\n\r\n", u"To: a\0b\r\n\r\n"],
                         ids=["bytes", "unicode"])
def test_embedded_nul_raises_the_interpreters_error(func, text):
    if not PY2 and not isinstance(text, bytes):
        pytest.skip("a str is refused before its NUL is looked at")
    with pytest.raises(NUL_ERROR[0], match=NUL_ERROR[1]):
        func(text)


# Wherever the NUL stands: parse_header stops reading at the empty line, and a NUL after it,
# in the body or far past it, is refused all the same.
NUL_PLACES = [b"\0A: 1\r\n\r\n", b"A\0: 1\r\n\r\n", b"A: \0 1\r\n\r\n", b"A: 1\0\r\n\r\n",
              b"A: 1\r\n\0\r\n", b"A: 1\r\n\t2\0\r\n\r\n", b"A: 1\r\n\r\n\0",
              b"A: 1\r\n\r\nbody " + b"x" * 300 + b"\0", b"A: " + b"v" * 40 + b"\0" + b"v" * 40,
              b"\0",
              # decode_header notes a NUL while it scans: in each part of an encoded word, in
              # the short rest of a text, after the last word.
              b"=?utf-8?q?a\0b?=", b"=?utf\0-8?q?x?=", b"=?utf-8?\0?x?=", b"=?utf-8?qq\0?x?=",
              b"=?utf-8?b?YW\0Jj?=", b"=?utf-8?x?ab\0c?=", b"=?utf-8?q?" + b"=C3=A9" * 8 + b"\0?=",
              b"=?utf-8?b?" + b"YWJj" * 8 + b"\0", b"a =?x?q?y?= \0", b"w" * 37 + b"\0" + b"ww",
              b"=?utf-8?q?" + b"x" * 30 + b"?= " + b"\0" * 3]


@pytest.mark.parametrize("func", FUNCTIONS + [lambda t: skimhdr.parse_header(t, True)],
                         ids=["parse_header", "parse_addresses", "decode_header", "lowercase"])
@pytest.mark.parametrize("text", NUL_PLACES)
def test_nul_anywhere_raises_the_interpreters_error(func, text):
    with pytest.raises(NUL_ERROR[0], match=NUL_ERROR[1]):
        func(text)


@pytest.mark.skipif(not PY2, reason="unicode arguments are Python 2's")
@pytest.mark.parametrize("func", FUNCTIONS)
def test_ascii_unicode_is_taken_in_its_default_encoding(func):
    text = b'To: "A B" <a@x>, =?utf-8?q?caf=C3=A9?= <c@x>\r\n\r\n'
    assert func(text.decode("ascii")) == func(text)


@pytest.mark.skipif(not PY2, reason="unicode arguments are Python 2's")
@pytest.mark.parametrize("func", FUNCTIONS)
def test_non_ascii_unicode_raises_the_encoding_error(func):
    with pytest.raises(UnicodeEncodeError):
        func(u"To: J\xfcrgen <j@x>\r\n\r\n")


@pytest.mark.parametrize("func", FUNCTIONS)
def test_argument_count_errors(func):
    with pytest.raises(TypeError):
        func()
    with pytest.raises(TypeError):
        func(b"a", b"b", b"c")


def test_keyword_arguments():
    text = b"To: a\r\n\r\n"
    assert skimhdr.parse_header(header=text) == {b"To": [b"a"]}
    with pytest.raises(TypeError):
        skimhdr.parse_header(text=text)
    with pytest.raises(TypeError):
        skimhdr.parse_addresses(header_string=b"To: a")
    with pytest.raises(TypeError):
        skimhdr.decode_header(header_string=b"x")
