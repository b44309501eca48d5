"""Big and hostile texts: every function returns, with the result its rules give."""
import binascii
import random

import pytest

import reference
import skimhdr

FUNCTIONS = [skimhdr.parse_header, skimhdr.parse_addresses, skimhdr.decode_header]


def arbitrary(size, seed):
    rng = random.Random(seed)
    if hasattr(rng, "randbytes"):
        data = rng.randbytes(size)
    else:   # 2.7: the same little-endian bytes randbytes would give
        data = binascii.unhexlify("%0*x" % (size * 2, rng.getrandbits(size * 8)))[::-1]
    return data.replace(b"\0", b"\x01")     # NUL is refused before any scanning


@pytest.mark.parametrize("func", FUNCTIONS)
def test_ten_megabytes_of_arbitrary_bytes(func):
    func(arbitrary(10 * 1024 * 1024, 7))


@pytest.mark.parametrize("func", FUNCTIONS)
@pytest.mark.parametrize("text", [
    b"=?" * 50000,
    b"?=" * 50000,
    b"\\" * 50001,
    b"(" * 50000 + b")" * 49999,
    b'"' * 50001,
    b"<" * 50000,
    b"\r\n\t" * 50000,
    b"To:" + b" " * 100000,
], ids=["openers", "closers", "backslashes", "comments", "quotes", "angles", "folds", "blanks"])
def test_repeated_structure(func, text):
    assert func(text) == getattr(reference, func.__name__)(text)


def test_ten_megabytes_of_folded_header():
    text = b"To: " + b"a@x,\r\n\t" * (10 * 1024 * 1024 // 7) + b"b@y\r\n\r\n"
    [value] = skimhdr.parse_header(text)[b"To"]
    assert value.startswith(b"a@x, a@x,") and value.endswith(b"b@y")
    assert len(skimhdr.parse_addresses(text)) == 10 * 1024 * 1024 // 7 + 1
