"""The module against the byte-at-a-time models, on many random texts built from the tokens
that steer the scanners."""
import random

import pytest

import reference
import skimhdr

HEADER_TOKENS = [b"A", b"To", b"x", b":", b": ", b" ", b"\t", b"\r", b"\n", b"\r\n", b"\n\r",
                 b"a b", b"\x01", b"\xe9", b"~", b"=?"]
ADDRESS_TOKENS = [b"To:", b"a@x", b" ", b"\t", b",", b"<", b">", b"(", b")", b'"', b"\\",
                  b"\n", b"\r\n ", b"\n\t", b"=?", b"?=", b"\xa0", b"\xe9", b"\v", b"Name", b":",
                  b"\x89", b"\x8a", b"\xc3", b"\xbf", b"\xbd", b"\x80"]
WORD_TOKENS = [b"=?", b"?=", b"?", b"=", b"q", b"Q", b"b", b"B", b"UTF-8", b"_", b"=41", b"=4a",
               b"=G", b"Yw", b"==", b"YWJj", b" ", b"  ", b"\t", b"\n", b"x", b"\xff", b"+/"]


def texts(tokens, seed, count=3000, longest=40):
    rng = random.Random(seed)
    for _ in range(count):
        yield b"".join(rng.choice(tokens) for _ in range(rng.randrange(longest)))


@pytest.mark.parametrize("lowercase", [False, True])
def test_parse_header_matches_model(lowercase):
    for text in texts(HEADER_TOKENS, 1 + lowercase):
        assert skimhdr.parse_header(text, lowercase) == \
            reference.parse_header(text, lowercase), text


def test_parse_addresses_matches_model():
    for text in texts(ADDRESS_TOKENS, 3):
        assert skimhdr.parse_addresses(text) == reference.parse_addresses(text), text


def test_decode_header_matches_model():
    for text in texts(WORD_TOKENS, 4):
        assert skimhdr.decode_header(text) == reference.decode_header(text), text


def test_long_runs_match_model():
    # Long plain runs and values cross the 16-byte blocks of the line-end search.
    rng = random.Random(5)
    for _ in range(300):
        run = bytes(rng.choice(b"ab \t=?\r\n") for _ in range(rng.randrange(100)))
        header = b"Field: " + run + b"\r\nB: 2\r\n\r\n"
        assert skimhdr.parse_header(header) == reference.parse_header(header), header
        assert skimhdr.decode_header(run) == reference.decode_header(run), run


def test_long_encoded_words_match_model():
    # Encoded texts long enough for the 16-byte steps of the decoders, with the bytes that
    # stop them ('=', '?', '_') anywhere, closed or not.
    rng = random.Random(6)
    for _ in range(3000):
        body = bytes(rng.choice(b"=?_4aAGYw+/ \t") for _ in range(rng.randrange(80)))
        encoding = rng.choice([b"q", b"Q", b"b", b"B", b"x"])
        closing = rng.choice([b"?=", b"", b"?= tail", b"?=?="])
        word = b"=?" + rng.choice([b"UTF-8", b"", b"x"]) + b"?" + encoding + b"?" + body + closing
        assert skimhdr.decode_header(word) == reference.decode_header(word), word
