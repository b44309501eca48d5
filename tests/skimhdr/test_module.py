import importlib.machinery
import importlib.util

import pytest

import skimhdr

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


@pytest.mark.parametrize("name", list(DOCS))
def test_function_docstrings(name):
    assert getattr(skimhdr, name).__doc__ == DOCS[name]


def test_method_table_order():
    names = [n for n in vars(skimhdr) if not n.startswith("__") and n != "Error"]
    assert names == ["parse_header", "parse_addresses", "decode_header"]


def test_error_object():
    assert skimhdr.Error.__bases__ == (Exception,)
    assert skimhdr.Error.__name__ == "Error"
    assert skimhdr.Error.__module__ == "skimhdr"


def test_second_initialisation_shares_the_error_object():
    # A second name for the same library runs its initialisation again in this process.
    found = importlib.util.find_spec("skimhdr")
    loader = importlib.machinery.ExtensionFileLoader("again.skimhdr", found.origin)
    again = importlib.util.module_from_spec(
        importlib.util.spec_from_file_location("again.skimhdr", found.origin, loader=loader))
    assert again is not skimhdr
    assert again.Error is skimhdr.Error
    assert again.parse_header(b"A: 1\r\n\r\n") == {b"A": [b"1"]}


FUNCTIONS = [skimhdr.parse_header, skimhdr.parse_addresses, skimhdr.decode_header]


@pytest.mark.parametrize("func", FUNCTIONS)
@pytest.mark.parametrize("arg", ["To: text", bytearray(b"To: x"), memoryview(b"To: x"), 5, None])
def test_non_bytes_argument_raises_type_error(func, arg):
    with pytest.raises(TypeError):
        func(arg)


@pytest.mark.parametrize("func", FUNCTIONS)
def test_embedded_nul_raises_the_interpreters_error(func):
    with pytest.raises(ValueError, match="null"):
        func(b"To: a\0b\r\n\r\n")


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
