"""skimhdr against the standard library, side by side on the generated corpus.

    PYTHONPATH=<build>/python bench_module.py CORPUS_DIR [--stdlib-share FRACTION]

Each pair runs over the same records in the same run: parse_header against
email.parser.BytesHeaderParser (compat32), parse_addresses against email.utils.getaddresses,
decode_header against email.header.decode_header. The standard library gets its input in the
form it takes (str, without the field name for getaddresses), made before the clock starts.
With --stdlib-share below 1, both sides of every pair run on the same leading share of the
records."""
import argparse
import email.header
import email.parser
import email.policy
import email.utils
import os
import sys
import time

import skimhdr


def records(corpus_dir, name):
    with open(os.path.join(corpus_dir, name), "rb") as f:
        data = f.read()
    return [r for r in data.split(b"\0") if r]


def timed(func, inputs, size=len):
    """Best of two runs: (seconds, items), items being the sizes of the results summed."""
    best, items = None, 0
    for _ in range(2):
        start = time.perf_counter()
        count = 0
        for item in inputs:
            count += size(func(item))
        elapsed = time.perf_counter() - start
        if best is None or elapsed < best:
            best, items = elapsed, count
    return best, items


def count_fields(result):
    return sum(len(v) for v in result.values())


def report(label, nbytes, ours, theirs, target):
    (t_ours, n_ours), (t_theirs, n_theirs) = ours, theirs
    ratio = t_theirs / t_ours
    print(f"{label}: {nbytes / 1e6:.1f} MB")
    print(f"  skimhdr   {nbytes / t_ours / 1e6:9.1f} MB/s {n_ours / t_ours:12.0f} items/s")
    print(f"  stdlib    {nbytes / t_theirs / 1e6:9.1f} MB/s {n_theirs / t_theirs:12.0f} items/s")
    verdict = "meets" if ratio >= target else "BELOW"
    print(f"  ratio     {ratio:9.1f}x   (target {target}x: {verdict})")
    return ratio >= target


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--stdlib-share", type=float, default=1.0)
    args = parser.parse_args()

    def share(items):
        return items[:max(1, int(len(items) * args.stdlib_share))]

    ok = True
    headers = share(records(args.corpus, "headers.bin"))
    parse = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes
    ours = timed(skimhdr.parse_header, headers, count_fields)
    theirs = timed(lambda h: parse(h).items(), headers)
    ok &= report("parse_header vs BytesHeaderParser", sum(map(len, headers)), ours, theirs, 10)

    lines = share(records(args.corpus, "addresses.bin"))
    values = [line.split(b":", 1)[1].decode("ascii") for line in lines]
    ours = timed(skimhdr.parse_addresses, lines)
    theirs = timed(lambda v: email.utils.getaddresses([v]), values)
    ok &= report("parse_addresses vs getaddresses", sum(map(len, lines)), ours, theirs, 30)

    words = share(records(args.corpus, "words.bin"))
    texts = [w.decode("ascii") for w in words]
    ours = timed(skimhdr.decode_header, words)
    theirs = timed(email.header.decode_header, texts)
    ok &= report("decode_header vs email.header.decode_header", sum(map(len, words)), ours,
                 theirs, 10)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
