import pytest

import reference
import skimhdr

CASES = [
    # (text, expected pieces)
    (b"plain text only", [(b"plain text only", None)]),
    (b"", []),
    (b"Hi =?UTF-8?Q?J=C3=B6rg?= !", [(b"Hi ", None), (b"J\xc3\xb6rg", b"utf-8"), (b"!", None)]),
    (b"=?a?q?x?= =?b?q?y?=", [(b"x", b"a"), (b"y", b"b")]),              # one blank: skipped
    (b"=?a?q?x?=  =?b?q?y?=", [(b"x", b"a"), (b" ", None), (b"y", b"b")]),
    (b"=?a?q?x?=\t\t=?b?q?y?=", [(b"x", b"a"), (b"\t", None), (b"y", b"b")]),
    (b"=?a?q?x?=\r\n =?b?q?y?=", [(b"x", b"a"), (b"\n ", None), (b"y", b"b")]),
    (b"=?a?q?x?=\v=?b?q?y?=", [(b"x", b"a"), (b"y", b"b")]),    # any whitespace of the locale
    (b"=?a?q?a_b?=", [(b"a b", b"a")]),
    (b"=?a?q?=41?=", [(b"A", b"a")]),
    (b"=?a?q?=4a=4A?=", [(b"JJ", b"a")]),
    (b"=?a?q?=G1?=", [(b"=G1", b"a")]),
    (b"=?a?q?=1G?=", [(b"=1G", b"a")]),
    (b"=?a?q?x=4?=", [(b"x=4", b"a")]),                  # '=' with one byte after it
    (b"=?a?q?x=?=", [(b"x=", b"a")]),
    (b"=?a?q?==41?=", [(b"=A", b"a")]),
    (b"=?a?Q?_=5F?=", [(b" _", b"a")]),                  # a decoded '_' stays a '_'
    (b"=?a?b?Yw==?=", [(b"c", b"a")]),
    (b"=?a?B?YWI=?=", [(b"ab", b"a")]),
    (b"=?a?b?YWJj?=", [(b"abc", b"a")]),
    (b"=?a?b?Yw==Yw==?=", [(b"c\x060", b"a")]),         # one stream across the pads
    # The end of a longer word: its last group with one pad, two, none, a pad inside it, a
    # byte outside the alphabet before the pad.
    (b"=?a?b?YWJjZA==?=", [(b"abcd", b"a")]),
    (b"=?a?b?YWJjYWI=?= x", [(b"abcab", b"a"), (b"x", None)]),
    (b"=?a?b?YWJjZGVmZ2hpamtsbW5vcA==?=", [(b"abcdefghijklmnop", b"a")]),
    (b"=?a?b?YWJjZGVm?=", [(b"abcdef", b"a")]),
    (b"=?a?b?YWJjY=Q=?=", [(b"abca", b"a")]),
    (b"=?a?b?YWJjYW!=?=", [(b"abca", b"a")]),
    (b"=?a?b?Y w\r\n=*=?=", [(b"c", b"a")]),             # bytes outside the alphabet ignored
    (b"=?a?b?Y?=", [(b"", b"a")]),                       # a single value gives nothing
    (b"=?a?b?====?=", [(b"", b"a")]),
    (b"=?a?x?abc?=", [(b"abc", b"a")]),                  # unknown encoding: unchanged
    (b"=?a?qq?a_b?=", [(b"a_b", b"a")]),
    (b"=?a??a_b?=", [(b"a_b", b"a")]),
    (b"=?a???x?=", [(b"?x", b"a")]),                    # empty encoding, text from the third ?
    (b"=??q?a_b?=", [(b"a b", None)]),                   # empty charset -> None
    (b"=?UTF-8?q??=", []),                               # empty encoded text: no pair
    (b"a=?UTF-8?q??=b", [(b"a", None), (b"b", None)]),
    (b"=?ISO-8859-1?Q?x?=", [(b"x", b"iso-8859-1")]),    # charset lowercased
    (b"abc=?a?q?x?=def", [(b"abc", None), (b"x", b"a"), (b"def", None)]),
    (b"=?a?q?unterminated", [(b"unterminated", b"a")]),   # decoded as if closed
    (b"x =?a?b?YWJj", [(b"x ", None), (b"abc", b"a")]),
    (b"x =?a?q?", [(b"x ", None)]),
    (b"x =?cs", [(b"x ", None)]),                        # ends in the charset: dropped
    (b"x =?cs?q", [(b"x ", None)]),                      # ends in the encoding: dropped
    (b"x =?", [(b"x ", None)]),
    (b"=?", []),
    (b"?= plain ?=", [(b"?= plain ?=", None)]),
    (b"a = ? b", [(b"a = ? b", None)]),
    (b"==?a?q?x?=", [(b"=", None), (b"x", b"a")]),
    (b"=?a?q?x??=", [(b"x?", b"a")]),
    (b"=?a?q?x?=?=", [(b"x", b"a"), (b"?=", None)]),
    (b"=?a=?q?x?=", [(b"x", b"a=")]),                   # nothing inside a word is checked
    (b"=?a?q?\xff\x80?=", [(b"\xff\x80", b"a")]),
    (b"=?\xc9A?q?x?=", [(b"x", b"\xc9a")]),             # only ASCII letters are lowered
]


@pytest.mark.parametrize("text,expected", CASES)
def test_decode_header(text, expected):
    assert skimhdr.decode_header(text) == expected


def test_none_is_the_none_object():
    [(_, charset)] = skimhdr.decode_header(b"x")
    assert charset is None


def test_many_openers_in_a_row():
    openers = b"=?" * 100000
    assert skimhdr.decode_header(openers) == reference.decode_header(openers)
    assert skimhdr.decode_header(openers + b"x") == reference.decode_header(openers + b"x")
    result = skimhdr.decode_header(b"x" + b"=?a?q?y?=" * 50000)
    assert len(result) == 50001
    assert result[-1] == (b"y", b"a")


def test_long_word_and_charset_grow_their_buffers():
    word = b"=?" + b"c" * 5000 + b"?b?" + b"YWJj" * 100000 + b"?="
    assert skimhdr.decode_header(word) == [(b"abc" * 100000, b"c" * 5000)]
