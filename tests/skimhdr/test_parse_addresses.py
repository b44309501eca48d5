import pytest

import skimhdr

CASES = [
    # (text, expected pairs)
    (b'To: "John Smith" <john@example.com>', [(b"John Smith", b"john@example.com")]),
    (b"To: John Smith <john@example.com>", [(b"John Smith", b"john@example.com")]),
    (b'To: "Smith, John" <john@example.com>, b@example.com',
     [(b"Smith, John", b"john@example.com"), (b"", b"b@example.com")]),
    (b"To: a@example.com (Alice, the boss)", [(b"", b"a@example.com")]),
    (b"To: <a@example.com> (comment, with comma)", [(b"", b"a@example.com")]),
    (b"To: a @ exam ple.com", [(b"", b"a@example.com")]),
    (b"To: a@example.com,\r\n b@example.com\r\nCc: c@example.com",
     [(b"", b"a@example.com"), (b"", b"b@example.com")]),
    (b"To: a@x,\n\tb@y\nCc: c@z", [(b"", b"a@x"), (b"", b"b@y")]),
    (b"", []),
    (b"no colon at all", []),
    (b"To:", []),
    (b"To: ,, ,", []),
    (b"To: =?utf-8?q?J=C3=B6rg?= <j@x>", [(b"=?utf-8?q?J=C3=B6rg?=", b"j@x")]),
    (b"To: =?utf-8?q?a?= =?utf-8?q?b?= <j@x>", [(b"=?utf-8?q?a?= =?utf-8?q?b?=", b"j@x")]),
    (b"To: a =?x?q?y?= b", [(b"", b"a =?x?q?y?= b")]),          # spaces at word bounds stay
    (b'To: "quoted" rest <a@x>', [(b"quotedrest", b"a@x")]),   # blank after a quote dropped
    (b'To: "a  b"@x', [(b"", b"a  b@x")]),                      # quoted blanks kept
    (b'To: x"a b"@y', [(b"", b'x"a b@y')]),                     # quote inside is stored
    (b'To: <"a b"@y>', [(b"", b'"a b@y')]),
    (b"To: Name <>", [(b"Name", b"")]),
    (b"To: a <b <c>", [(b"a", b"c")]),                          # '<' in brackets restarts
    (b"To: group: a@x, b@y;", [(b"", b"group:a@x"), (b"", b"b@y;")]),
    (b"To: a@x (nested (comment) here) , b@y", [(b"", b"a@x"), (b"", b"b@y")]),
    (b'To: "unterminated', []),                                 # open at the end: dropped
    (b"To: a (unterminated", []),
    (b"To: <a@x", []),
    (b'To: "open\r\nCc: x', [(b"", b"open\r")]),   # line end emits it, quoted CR and all
    (b"To: <a@x\nCc: y", [(b"", b"a@x")]),
    (b"To: a@x (open\r\nCc: y", [(b"", b"a@x")]),               # an open comment as well
    (b'To: "John"', [(b"", b"John")]),                           # a quote alone is an address
    (b'To: "a,b", c@d', [(b"", b"a,bc@d")]),          # after a quote, ',' is between: ignored
    (b'To: "a\\ b"@x', [(b"", b"ab@x")]),                        # an escaped blank is plain
    (b"To: a\\,b@x", [(b"", b"a,b@x")]),                        # backslash escapes
    (b"To: a (x\\) y) b@x", [(b"", b"ab@x")]),
    (b"To: a\\", [(b"", b"a")]),                                # backslash ends the text
    (b"To: a\\\\", [(b"", b"a\\")]),
    (b"To: (a\\", []),
    (b'To: "a\\', []),
    (b"To\\x: a", [(b"", b"xa")]),                              # even in the name
    (b"To: a\\\nb", [(b"", b"ab")]),                        # an escaped LF doesn't end the line
    (b"To: a@x\n", [(b"", b"a@x")]),
    (b"To: a@x \t\n", [(b"", b"a@x")]),
    (b"To: \xe9@x", [(b"", b"i@x")]),                           # 7-bit results
    (b'To: "\xe9" <a@x>', [(b"i", b"a@x")]),
    (b"To: <  a@x>", [(b"", b"a@x")]),                          # leading blank in brackets
    (b"To: ?= a", [(b"", b"?= a")]),
    (b"To: a =?", [(b"", b"a =?")]),
    (b'To: " <a@x>', []),
]


@pytest.mark.parametrize("text,expected", CASES)
def test_parse_addresses(text, expected):
    assert skimhdr.parse_addresses(text) == expected


def test_address_is_cut_at_8191_bytes():
    local = b"a" * 10000
    [(name, address)] = skimhdr.parse_addresses(b"To: " + local + b"@x")
    assert (name, address) == (b"", b"a" * 8191)


def test_display_name_is_cut_with_its_address_buffer():
    [(name, address)] = skimhdr.parse_addresses(b"To: " + b"n" * 9000 + b" <a@x>")
    assert (name, address) == (b"n" * 8191, b"a@x")


def test_long_text_with_many_addresses():
    text = b"To: " + b", ".join(b'"N %d" <u%d@x>' % (i, i) for i in range(5000))
    result = skimhdr.parse_addresses(text)
    assert len(result) == 5000
    assert result[4999] == (b"N 4999", b"u4999@x")


@pytest.mark.parametrize("text", [
    b"To: " + b"(" * 100000,
    b"To: " + b'"' * 100001,
    b"To: " + b"<" * 100000,
    b"To: " + b"\\" * 100001,
    b"To: " + b"a" * 100000,
])
def test_pathological_inputs_return(text):
    assert isinstance(skimhdr.parse_addresses(text), list)
