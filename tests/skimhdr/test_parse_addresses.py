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
    # Quoted whitespace: kept inside names and addresses, never split on, never trimmed.
    (b'To: " a " <x@y>', [(b" a ", b"x@y")]),
    (b'To: "a\tb" <x@y>', [(b"a\tb", b"x@y")]),
    (b'To: "a\r\n b" <x@y>', [(b"a\r\n b", b"x@y")]),
    (b'To: " " <x@y>', [(b" ", b"x@y")]),
    (b'To: "x" " y " <a@b>', [(b"x y ", b"a@b")]),
    (b'To: "a "  <x>', [(b"a ", b"x")]),
    (b'To: "  "@x', [(b"", b"  @x")]),
    (b'To: "a "\n', [(b"", b"a ")]),                     # not trimmed at the line end either
    # 8-bit bytes come back unchanged, in names and addresses.
    (b"To: \xe9@x", [(b"", b"\xe9@x")]),
    (b'To: "\xe9" <a@x>', [(b"\xe9", b"a@x")]),
    (b'To: J\xc3\xbcrgen Smith <j@x.org>, "Zo\xc3\xab \xc3\xa0" <z@y.org>',
     [(b"J\xc3\xbcrgen Smith", b"j@x.org"), (b"Zo\xc3\xab \xc3\xa0", b"z@y.org")]),  # UTF-8
    (b'To: "M\xfcller, J\xf6rg" <jm@x.de>', [(b"M\xfcller, J\xf6rg", b"jm@x.de")]),  # Latin-1
    (b"To: Fran\xe7ois L\xe9v\xeaque <f@x.fr>", [(b"Fran\xe7ois L\xe9v\xeaque", b"f@x.fr")]),
    (b"To: =?utf-8?q?J=C3=BCrgen?= M\xfcller <j@x>",
     [(b"=?utf-8?q?J=C3=BCrgen?= M\xfcller", b"j@x")]),
    (b"To: j\xc3\xbcrgen@b\xfccher.de", [(b"", b"j\xc3\xbcrgen@b\xfccher.de")]),
    (b"To: <j\xc3\xbc@x>", [(b"", b"j\xc3\xbc@x")]),
    # Continuation bytes 0x80-0xBF (0x20 | 0x80 is "\xa0", 0x09 | 0x80 "\x89") next to blanks:
    # they are never whitespace and never turn into any.
    (b'To: "\xa0 \x89\t\x8a" <a@x>', [(b"\xa0 \x89\t\x8a", b"a@x")]),
    (b'To: "\xc3\xa0" <a@x>', [(b"\xc3\xa0", b"a@x")]),
    (b'To: " \xa0 " <a@x>', [(b" \xa0 ", b"a@x")]),
    (b"To: \xa0 a\x85 <a@x>", [(b"\xa0 a\x85", b"a@x")]),   # trimmed of plain blanks only
    (b"To: \x80 \xbf <a@x>", [(b"\x80 \xbf", b"a@x")]),
    (b"To: a\xa0 \x80@x", [(b"", b"a\xa0\x80@x")]),          # only the plain blank goes
    (b'To: "\xc3\xa0 b"@x', [(b"", b"\xc3\xa0 b@x")]),
    (b"To: \xa0\x89\x8a\x8b\x8c\x8d", [(b"", b"\xa0\x89\x8a\x8b\x8c\x8d")]),
    (b"To: a@x \xa0\n", [(b"", b"a@x\xa0")]),                  # not trimmed at the line end
    (b"To: \xbf= =?a?q?b?= <x>", [(b"\xbf= =?a?q?b?=", b"x")]),    # 0xBF is not '?'
    (b"To: ?\xbd a", [(b"", b"?\xbda")]),                         # nor 0xBD '='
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
