"""Writes the fixed synthetic header corpus of the skimhdr benchmark.

    gen_corpus.py OUT_DIR [MEGABYTES]

Same seed, same bytes: headers.bin holds whole header sections (folded lines, To/Cc lists with
quoted names and comments, Q and B encoded words in several charsets), addresses.bin their
To and Cc lines, words.bin their encoded-word-rich values (Subject, From). Records are
separated by NUL bytes, which no record contains."""
import base64
import os
import random
import sys

SEED = 20240611

WORDS = ["meeting", "report", "invoice", "Re:", "Fwd:", "quarterly", "numbers", "lunch",
         "update", "project", "Tarsel", "release", "notes", "review", "budget", "draft",
         "café", "naïve", "Grüße", "Ärger", "überall", "façade", "smörgåsbord", "jalapeño",
         "Привет", "мир", "日本語", "テスト", "Ελληνικά", "ça va", "fiancée", "Zürich"]
CHARSETS = [("utf-8", "UTF-8"), ("iso-8859-1", "ISO-8859-1"), ("windows-1252", "windows-1252"),
            ("koi8-r", "KOI8-R"), ("iso-8859-15", "iso-8859-15"), ("shift_jis", "Shift_JIS")]
FIRST = ["Ann", "Bob", "Carol", "Dave", "Eve", "Frank", "Grace", "Heidi", "Ivan", "Judy",
         "Mallory", "Oscar", "Peggy", "Trent", "Victor", "Walter", "Zoë", "José", "Łukasz"]
LAST = ["Smith", "Jones", "Müller", "García", "O'Brien", "Nakamura", "Dubois", "Rossi",
        "Kowalski", "Johansson", "Ivanov", "Lee", "Brown", "Schmidt", "Novák"]
DOMAINS = ["example.com", "mail.example.org", "corp.example.net", "lists.example.edu"]


def q_encode(data):
    out = []
    for b in data:
        if b == 0x20:
            out.append("_")
        elif 0x21 <= b <= 0x7E and b not in b"=?_\"":
            out.append(chr(b))
        else:
            out.append("=%02X" % b)
    return "".join(out)


def encoded_word(rng, text):
    for _ in range(len(CHARSETS)):
        codec, label = rng.choice(CHARSETS)
        try:
            data = text.encode(codec)
            break
        except UnicodeEncodeError:
            continue
    else:
        codec, label = CHARSETS[0]
        data = text.encode("utf-8")
    if rng.random() < 0.5:
        return "=?%s?Q?%s?=" % (label, q_encode(data))
    return "=?%s?B?%s?=" % (label, base64.b64encode(data).decode("ascii"))


def phrase(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def subject(rng):
    parts = []
    for _ in range(rng.randint(2, 6)):
        if rng.random() < 0.6:
            parts.append(encoded_word(rng, phrase(rng, rng.randint(1, 4))))
        else:
            parts.append(phrase(rng, rng.randint(1, 3)).encode("ascii", "ignore").decode()
                         or "re")
    return " ".join(parts)


def mailbox(rng):
    first, last = rng.choice(FIRST), rng.choice(LAST)
    local = "%s.%s%d" % (first.lower(), last.lower(), rng.randint(1, 999))
    local = local.encode("ascii", "ignore").decode().replace("'", "")
    addr = "%s@%s" % (local, rng.choice(DOMAINS))
    kind = rng.random()
    name = "%s %s" % (first, last)
    if not name.isascii() or kind < 0.1:
        return "%s <%s>" % (encoded_word(rng, name), addr)
    if kind < 0.35:
        return '"%s, %s" <%s>' % (last, first, addr)
    if kind < 0.6:
        return '"%s" <%s>' % (name, addr)
    if kind < 0.75:
        return "%s (%s)" % (addr, name)
    if kind < 0.85:
        return "<%s> (%s, team %d)" % (addr, name, rng.randint(1, 9))
    return addr


def address_field(rng, name, count):
    line = name + ": "
    out = []
    for i in range(count):
        box = mailbox(rng)
        sep = "," if i + 1 < count else ""
        if len(line) + len(box) > 76 and line.strip() != name + ":":
            out.append(line.rstrip())
            line = rng.choice(["\t", " ", "    "])
        line += box + sep + " "
    out.append(line.rstrip())
    return "\r\n".join(out)


def received(rng):
    host = "mx%d.%s" % (rng.randint(1, 40), rng.choice(DOMAINS))
    return ("Received: from %s (%s [10.%d.%d.%d])\r\n\tby smtp.%s with ESMTPS id %08x\r\n"
            "\tfor <user@example.com>; Tue, %d Jun 2024 %02d:%02d:%02d +0000"
            % (host, host, rng.randint(0, 255), rng.randint(0, 255), rng.randint(0, 255),
               rng.choice(DOMAINS), rng.getrandbits(32), rng.randint(1, 28), rng.randint(0, 23),
               rng.randint(0, 59), rng.randint(0, 59)))


def message(rng):
    """Returns the header section and its To/Cc lines and encoded-word-rich values."""
    fields = [received(rng) for _ in range(rng.randint(1, 3))]
    fields.append("Message-ID: <%016x@%s>" % (rng.getrandbits(64), rng.choice(DOMAINS)))
    fields.append("Date: Tue, %d Jun 2024 %02d:%02d:00 +0200" % (
        rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59)))
    sender = mailbox(rng)
    fields.append("From: " + sender)
    to = address_field(rng, "To", rng.randint(1, 8))
    cc = address_field(rng, "Cc", rng.randint(1, 6))
    fields += [to, cc]
    subj = subject(rng)
    fields.append("Subject: " + subj)
    fields.append("MIME-Version: 1.0")
    fields.append('Content-Type: text/plain;\r\n charset="utf-8"')
    fields.append("X-Mailer: Plumo %d.%d" % (rng.randint(1, 9), rng.randint(0, 99)))
    header = ("\r\n".join(fields) + "\r\n\r\n").encode("ascii")
    values = [v.encode("ascii") for v in (subj, sender) if "=?" in v]
    return header, [to.encode("ascii"), cc.encode("ascii")], values


def main():
    out_dir = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 50.0
    rng = random.Random(SEED)
    os.makedirs(out_dir, exist_ok=True)
    limit = int(megabytes * 1024 * 1024)
    total = 0
    names = ("headers.bin", "addresses.bin", "words.bin")
    files = [open(os.path.join(out_dir, n + ".tmp"), "wb") for n in names]
    try:
        while total < limit:
            header, lines, values = message(rng)
            files[0].write(header + b"\0")
            for line in lines:
                files[1].write(line + b"\0")
            for value in values:
                files[2].write(value + b"\0")
            total += len(header)
    finally:
        for f in files:
            f.close()
    for n in names:
        os.replace(os.path.join(out_dir, n + ".tmp"), os.path.join(out_dir, n))


if __name__ == "__main__":
    main()
