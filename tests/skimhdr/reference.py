"""Byte-at-a-time models of the three scanners, written from their rules and nothing else.

The module finds its runs with memchr-style scans; these models step one byte at a time, so
comparing the two on many inputs shows that the fast paths give the same results.

Runs on Python 3 and 2.7 alike: texts are indexed through bytearray, which gives ints in both,
and results are made with _bytes."""

WHITESPACE = frozenset(bytearray(b" \t\n\v\f\r"))
BLANK = frozenset(bytearray(b" \t"))
LINE_END = frozenset(bytearray(b"\r\n"))
ADDRESS_MAX = 8191


def _bytes(data):
    """bytes (str on 2.7) of a bytearray or a list of ints."""
    return bytes(bytearray(data))


def lower(data):
    return _bytes(c + 32 if 65 <= c <= 90 else c for c in bytearray(data))


def parse_header(text, lowercase_keys=False):
    text = bytearray(text)
    fields = {}
    name, value = bytearray(), bytearray()
    state, i, count, n = "start", 0, 0, len(text)

    def store():
        if name:
            key = lower(name) if lowercase_keys is True else _bytes(name)
            fields.setdefault(key, []).append(_bytes(value))
        del name[:]
        del value[:]

    while i < n:
        c = text[i]
        if state == "start":
            state = "line_end" if c in LINE_END else "name"
        elif state == "name":
            if 33 <= c <= 126 and c != 58:
                if name and name[-1] in BLANK:
                    break
                name.append(c)
                i, count = i + 1, count + 1
            elif c in BLANK:
                name.append(c)
                i, count = i + 1, count + 1
            elif c == 58 and not name:
                state = "skip_line"
            elif c == 58:
                while name and name[-1] in BLANK:
                    name.pop()
                i, count, state = i + 1, count + 1, "before_value"
            else:
                break
        elif state == "skip_line":
            if c in LINE_END:
                state = "line_end"
            else:
                i, count = i + 1, count + 1
        elif state == "before_value":
            if c in BLANK:
                i, count = i + 1, count + 1
            else:
                state = "value"
        elif state == "value":
            if c in LINE_END:
                state = "line_end"
            else:
                value.append(c)
                i, count = i + 1, count + 1
        elif state == "line_end":
            if count < 1 or i + 1 == n:
                break
            partner = 10 if c == 13 else 13
            i += 1
            if i < n and text[i] == partner:
                i += 1
            count, state = 0, "next_line"
        elif state == "next_line":
            if c in BLANK:
                state = "continuation"
            else:
                store()
                state = "line_end" if c in LINE_END else "name"
        elif state == "continuation":
            if c in BLANK:
                i, count = i + 1, count + 1
            else:
                value.append(32)
                state = "value"
    return fields


def _plain_space(buf, quoted, i):
    return buf[i] in WHITESPACE and not quoted[i]


def trim_whitespace_and_strip_quotes(buf, quoted):
    """buf's bytes, quoted a mark per byte: true for whitespace that stood inside quotes."""
    start, stop = 0, len(buf)
    while start < stop and _plain_space(buf, quoted, start):
        start += 1
    if start < stop and buf[start] == 34:
        start += 1
    if start < stop:
        while stop - start > 1 and _plain_space(buf, quoted, stop - 1):
            stop -= 1
        if buf[stop - 1] == 34:
            stop -= 1
    return _bytes(buf[start:stop])


def remove_whitespace(buf, quoted):
    buf = bytearray(buf)
    out = bytearray()
    for i, c in enumerate(buf):
        keep = not _plain_space(buf, quoted, i)
        keep = keep or (i >= 2 and buf[i - 2:i] == b"?=")
        keep = keep or buf[i + 1:i + 3] == b"=?"
        if keep:
            out.append(c)
    return _bytes(out)


def parse_addresses(text):
    text = bytearray(text)
    result = []
    address, name = bytearray(), bytearray()
    address_marks, name_marks = [], []
    state, ret, depth, i, n = "header_name", "between", 0, 0, len(text)

    def append(c, quoted=False):
        if len(address) < ADDRESS_MAX:
            address.append(c)
            address_marks.append(quoted)

    def clear_address():
        del address[:]
        del address_marks[:]

    def emit():
        shown = trim_whitespace_and_strip_quotes(name, name_marks) if name else b""
        result.append((shown, remove_whitespace(address, address_marks)))
        clear_address()
        del name[:]
        del name_marks[:]

    def open_angle():
        if address:
            name[:] = address
            name_marks[:] = address_marks
        clear_address()

    while True:
        at_end = i >= n
        c = None if at_end else text[i]
        if c == 92:
            if i + 1 == n:
                at_end, c = True, None
            else:
                if state != "comment":
                    append(text[i + 1])
                i += 2
                continue
        if c == 10 and not (i + 1 < n and text[i + 1] in BLANK):
            if address:
                while address and address[-1] in WHITESPACE and not address_marks[-1]:
                    address.pop()
                    address_marks.pop()
                emit()
            return result
        if state == "header_name":
            if c == 58:
                state = "between"
        elif state == "between":
            if c == 34:
                ret, state = "between", "quoted"
            elif c == 60:
                open_angle()
                state = "angle"
            elif c == 40:
                ret, depth, state = "between", 1, "comment"
            elif c is not None and (c == 44 or c in WHITESPACE):
                pass
            else:
                state = "address"
                continue            # the same byte, looked at again
        elif state == "address":
            if at_end:
                if address:
                    emit()
            elif c == 44:
                if address:
                    emit()
                state = "between"
            elif c == 60:
                open_angle()
                state = "angle"
            elif c == 40:
                ret, depth, state = "address", 1, "comment"
            elif c == 34:
                append(c)
                ret, state = "address", "quoted"
            else:
                append(c)
        elif state == "quoted":
            if c == 34:
                state = ret
            elif c is not None:
                append(c, c in WHITESPACE)
        elif state == "comment":
            if c == 40:
                depth += 1
            elif c == 41:
                depth -= 1
                if depth == 0:
                    state = ret
        elif state == "angle":
            if c == 62:
                emit()
                state = "between"
            elif c == 40:
                ret, depth, state = "angle", 1, "comment"
            elif c == 60:
                clear_address()
            elif c == 34:
                append(c)
                ret, state = "angle", "quoted"
            elif c is not None:
                append(c)
        if at_end:
            return result
        i += 1


HEX = dict((c, int(chr(c), 16)) for c in bytearray(b"0123456789abcdefABCDEF"))
B64 = dict((c, i) for i, c in enumerate(bytearray(
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")))


def q_decode(data):
    data = bytearray(data)
    out, i = bytearray(), 0
    while i < len(data):
        c = data[i]
        if c == 61 and i + 2 < len(data) and data[i + 1] in HEX and data[i + 2] in HEX:
            out.append(HEX[data[i + 1]] * 16 + HEX[data[i + 2]])
            i += 3
            continue
        out.append(32 if c == 95 else c)
        i += 1
    return _bytes(out)


def b_decode(data):
    values = [B64[c] for c in bytearray(data) if c in B64]
    out = bytearray()
    for g in range(0, len(values), 4):
        group = values[g:g + 4] + [0] * (4 - len(values[g:g + 4]))
        w, x, y, z = group
        made = [(w * 4 + x // 16) % 256, (x * 16 + y // 4) % 256, (y * 64 + z) % 256]
        out += bytearray(made[:max(0, len(values[g:g + 4]) - 1)])
    return _bytes(out)


def _clear(*buffers):
    for b in buffers:
        del b[:]


def decode_header(text):
    text = bytearray(text)
    result = []
    buf, charset, encoding = bytearray(), bytearray(), bytearray()
    state, i, n = "plain", 0, len(text)

    def emit():
        cs = lower(charset) if charset else None
        if _bytes(encoding) in (b"b", b"B"):
            result.append((b_decode(buf), cs))
        elif _bytes(encoding) in (b"q", b"Q"):
            result.append((q_decode(buf), cs))
        else:
            result.append((_bytes(buf), cs))

    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else None
        if state == "plain":
            if c == 61 and nxt == 63:
                if buf:
                    emit()
                _clear(buf, charset, encoding)
                i += 2
                state = "charset"
                continue
            buf.append(c)
        elif state == "charset":
            if c == 63:
                state = "encoding"
            else:
                charset.append(c)
        elif state == "encoding":
            if c == 63:
                state = "text"
            else:
                encoding.append(c)
        elif state == "text":
            if c == 63 and nxt == 61:
                if buf:
                    emit()
                _clear(buf, charset, encoding)
                i += 2
                if i < n and text[i] in WHITESPACE:
                    i += 1
                state = "plain"
                continue
            buf.append(c)
        i += 1
    if buf:
        emit()
    return result
