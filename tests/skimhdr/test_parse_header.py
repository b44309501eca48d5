import pytest

import skimhdr

CASES = [
    # (text, expected)
    (b"Subject: hi\r\n\r\n", {b"Subject": [b"hi"]}),
    (b"Subject: hi\r\n", {}),                                   # no line after the field
    (b"Subject: hi", {}),
    (b"To: a\r\n\tb\r\nTo: c\r\n\r\n", {b"To": [b"a b", b"c"]}),   # folded with a tab
    (b"To: a\r\n  \t b\r\n\r\n", {b"To": [b"a b"]}),            # leading blanks -> one space
    (b"X:\r\n\r\n", {b"X": [b""]}),                             # empty value
    (b"X:   \r\n\r\n", {b"X": [b""]}),
    (b"X: v  \r\n\r\n", {b"X": [b"v  "]}),                      # trailing blanks stay
    (b"Name  \t: v\r\n\r\n", {b"Name": [b"v"]}),                # blanks before the colon go
    (b"A: 1\r\nBad Name: 2\r\nC: 3\r\n\r\n", {b"A": [b"1"]}),    # inner blank ends the scan
    (b"A: 1\r\nno colon here\r\nC: 3\r\n\r\n", {b"A": [b"1"]}),
    (b"A: 1\r\nnocolon\r\n\r\n", {b"A": [b"1"]}),
    (b": x\r\n cont\r\nB: 2\r\n\r\n", {b"B": [b"2"]}),          # ':' line and its folds ignored
    (b"A: 1\r\n: x\r\n y\r\nB: 2\r\n\r\n", {b"A": [b"1"], b"B": [b"2"]}),
    (b"  : x\r\nB: 2\r\n\r\n", {b"B": [b"2"]}),                 # a name of blanks only
    (b"A: 1\r\n:\r\nB: 2\r\n\r\n", {b"A": [b"1"], b"B": [b"2"]}),   # a line of ':' alone
    (b" A: 1\r\nB: 2\r\n\r\n", {}),                             # a blank first: not a fold
    (b"A: 1\n\rB: 2\n\r\n\r", {b"A": [b"1"], b"B": [b"2"]}),    # LF CR is one line end
    (b"A: 1\rB: 2\r\r", {b"A": [b"1"], b"B": [b"2"]}),          # CR alone
    (b"A: 1\nB: 2\n\n", {b"A": [b"1"], b"B": [b"2"]}),
    (b"A: 1\r\rB: 2\r\n\r\n", {b"A": [b"1"]}),                  # CR CR is an empty line
    (b"A: 1\n\nB: 2\n\n", {b"A": [b"1"]}),
    (b"\r\nA: 1\r\n\r\n", {}),                                  # begins with a line end
    (b"\nA: 1\r\n\r\n", {}),
    (b"", {}),
    (b"A: 1\r\nA: 2\r\nB: 3\r\nA: 4\r\n\r\nBody: no\r\n\r\n",
     {b"A": [b"1", b"2", b"4"], b"B": [b"3"]}),                 # body after the blank line
    (b"A: 1\r\n\t\r\n\r\n", {b"A": [b"1 "]}),                   # a fold of blanks only
    (b"A: x\x01y\r\n\r\n", {b"A": [b"x\x01y"]}),                # values take any byte
    (b"A: \xe9\r\n\r\n", {b"A": [b"\xe9"]}),
    (b"A\x01: 1\r\n\r\n", {}),                                  # control byte in a name
    (b"\xe9: 1\r\n\r\n", {}),
    (b"A: 1\r\nB\r\n\r\n", {b"A": [b"1"]}),                     # line end inside a name
    (b"A: 1\r\n\r", {b"A": [b"1"]}),
    (b"A: 1\r\n\t", {}),                                        # text ends in a fold
]


@pytest.mark.parametrize("text,expected", CASES)
def test_parse_header(text, expected):
    assert skimhdr.parse_header(text) == expected


@pytest.mark.parametrize("flag,expected", [
    (True, {b"to": [b"a", b"b"], b"x-mixed": [b"c"]}),
    (1, {b"To": [b"a"], b"to": [b"b"], b"X-MiXed": [b"c"]}),
    ("yes", {b"To": [b"a"], b"to": [b"b"], b"X-MiXed": [b"c"]}),
    (False, {b"To": [b"a"], b"to": [b"b"], b"X-MiXed": [b"c"]}),
])
def test_lowercase_keys_only_for_true_itself(flag, expected):
    text = b"To: a\r\nto: b\r\nX-MiXed: c\r\n\r\n"
    assert skimhdr.parse_header(text, flag) == expected
    assert skimhdr.parse_header(header=text, lowercase_keys=flag) == expected


def test_lowercase_keys_leaves_values_alone():
    assert skimhdr.parse_header(b"SUBJ: HeLLo\r\n\r\n", True) == {b"subj": [b"HeLLo"]}


def test_results_are_plain_bytes_lists_and_dict():
    result = skimhdr.parse_header(b"A: 1\r\n\r\n")
    assert type(result) is dict
    assert type(result[b"A"]) is list
    assert type(result[b"A"][0]) is bytes


def test_big_header_value_and_many_fields():
    value = b"v" * (10 * 1024 * 1024)
    assert skimhdr.parse_header(b"Big: " + value + b"\r\n\r\n") == {b"Big": [value]}
    many = b"".join(b"F%d: %d\r\n" % (i % 7, i) for i in range(20000)) + b"\r\n"
    result = skimhdr.parse_header(many)
    assert sum(len(v) for v in result.values()) == 20000
    assert result[b"F3"][:2] == [b"3", b"10"]


def test_long_name_grows_its_buffer():
    name = b"N" * 5000
    assert skimhdr.parse_header(name + b": 1\r\n\r\n") == {name: [b"1"]}
