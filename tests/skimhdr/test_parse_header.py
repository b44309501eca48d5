import sys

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


def _key_object(name):
    """The key object parse_header gives for name now."""
    return next(iter(skimhdr.parse_header(name + b": x\r\n\r\n")))


def _evicting_pair():
    """Two names of which the second takes the first's place among the names the module keeps,
    found by the first coming back as a new object."""
    first = b"Kept-Name"
    for i in range(20000):
        other = b"Other-%d" % i
        before = _key_object(first)
        _key_object(other)
        if _key_object(first) is not before:
            return first, other
    pytest.skip("no name found that takes the place of another")


def test_a_name_met_again_after_another_took_its_place():
    a, b = _evicting_pair()
    text = b"".join(b"%s: %d\r\n" % (name, i) for i, name in enumerate([a, b, a, a, b, a])) + b"\r\n"
    assert skimhdr.parse_header(text) == {a: [b"0", b"2", b"3", b"5"], b: [b"1", b"4"]}


@pytest.mark.parametrize("lowercase", [False, True])
def test_many_names_each_met_again(lowercase):
    # More names than the call keeps track of, and than the module keeps: the second round
    # finds each of them again.
    names = [b"X-Name-%d" % i for i in range(3000)]
    text = b"".join(b"%s: a%d\r\n" % (n, i) for i, n in enumerate(names))
    text += b"".join(b"%s: b%d\r\n" % (n.upper(), i) for i, n in enumerate(names)) + b"\r\n"
    result = skimhdr.parse_header(text, lowercase)
    if lowercase:
        assert result == dict((n.lower(), [b"a%d" % i, b"b%d" % i]) for i, n in enumerate(names))
    else:
        expected = dict((n, [b"a%d" % i]) for i, n in enumerate(names))
        expected.update((n.upper(), [b"b%d" % i]) for i, n in enumerate(names))
        assert result == expected


def test_a_finalizer_that_parses_meanwhile():
    # A collection inside the call may run Python code that uses the module, and with it the
    # names the module keeps: a name of the call coming back as another object is still found.
    # Each finalizer leaves new garbage behind, so that with a threshold of 1 the collections
    # that the call's own allocations start run one again.
    import gc
    a, b = _evicting_pair()
    state = {"on": True, "runs": 0}

    class Parses(object):
        def __init__(self):
            self.me = self

        def __del__(self):
            if state["on"]:
                state["runs"] += 1
                skimhdr.parse_header(b"%s: 1\r\n%s: 2\r\n\r\n" % (b, a))
                skimhdr.decode_header(b"=?%s?q?x?=" % b)
                Parses()

    # A name of its own after each a: each makes a list, and so a collection every second
    # one, whose finalizer puts b in a's place and then a again, as another object.
    names = []
    for i in range(40):
        names += [a, b"Filler-%d" % i]
    text = b"".join(b"%s: %d\r\n" % (name, i) for i, name in enumerate(names)) + b"\r\n"
    expected = {}
    for i, name in enumerate(names):
        expected.setdefault(name, []).append(b"%d" % i)
    thresholds = gc.get_threshold()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        Parses()
        gc.set_threshold(1)
        gc.enable()
        result = skimhdr.parse_header(text)
    finally:
        state["on"] = False
        gc.set_threshold(*thresholds)
        if not was_enabled:
            gc.disable()
        gc.collect()
    assert result == expected
    if sys.version_info[0] >= 3:    # 2.7 leaves cycles with a finalizer uncollected
        assert state["runs"] > 3
