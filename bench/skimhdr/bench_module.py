"""skimhdr against the standard library, side by side on the generated corpus.

    PYTHONPATH=<build>/python bench_module.py CORPUS_DIR [--stdlib-share FRACTION]
        [--python27 ROOT --module27 DIR]

Each pair runs over the same records in the same run: parse_header against
email.parser.BytesHeaderParser (compat32), parse_addresses against email.utils.getaddresses,
decode_header against email.header.decode_header. The standard library gets its input in the
form it takes (str, without the field name for getaddresses), made before the clock starts.
With --stdlib-share below 1, both sides of every pair run on the same leading share of the
records.

With --python27, the same pairs run again under the Python 2.7 of that unpacked tree (the
module from DIR, against 2.7's email.parser.HeaderParser, email.utils.getaddresses and
email.header.decode_header), and the report gets a 2.7 column. The targets apply to the Python 3
column. The script runs under both interpreters; --json is how the two talk."""
from __future__ import division, print_function

import argparse
import email.header
import email.parser
import email.utils
try:
    import email.policy
except ImportError:     # 2.7: its parsers are compat32 already
    pass
import json
import os
import subprocess
import sys
import time

import skimhdr

PY2 = sys.version_info[0] == 2
timer = getattr(time, "perf_counter", time.time)

PAIRS = [
    # (key, label, target ratio)
    ("header", "parse_header vs HeaderParser", 10),
    ("addresses", "parse_addresses vs getaddresses", 30),
    ("words", "decode_header vs email.header.decode_header", 10),
]


def records(corpus_dir, name):
    with open(os.path.join(corpus_dir, name), "rb") as f:
        data = f.read()
    return [r for r in data.split(b"\0") if r]


def timed(func, inputs, size=len):
    """Best of two runs: (seconds, items), items being the sizes of the results summed."""
    best, items = None, 0
    for _ in range(2):
        start = timer()
        count = 0
        for item in inputs:
            count += size(func(item))
        elapsed = timer() - start
        if best is None or elapsed < best:
            best, items = elapsed, count
    return best, items


def count_fields(result):
    return sum(len(v) for v in result.values())


def stdlib_header_parser():
    if PY2:
        return email.parser.HeaderParser().parsestr
    return email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes


def text_of(data):
    """The standard library's text type: bytes are 2.7's str already."""
    return data if PY2 else data.decode("ascii")


def measure(corpus, share):
    """{key: [bytes, (seconds, items) ours, (seconds, items) stdlib]} for the three pairs."""
    def part(items):
        return items[:max(1, int(len(items) * share))]

    results = {}
    headers = part(records(corpus, "headers.bin"))
    parse = stdlib_header_parser()
    results["header"] = [sum(map(len, headers)), timed(skimhdr.parse_header, headers, count_fields),
                         timed(lambda h: parse(h).items(), headers)]

    lines = part(records(corpus, "addresses.bin"))
    values = [text_of(line.split(b":", 1)[1]) for line in lines]
    results["addresses"] = [sum(map(len, lines)), timed(skimhdr.parse_addresses, lines),
                            timed(lambda v: email.utils.getaddresses([v]), values)]

    words = part(records(corpus, "words.bin"))
    texts = [text_of(w) for w in words]
    results["words"] = [sum(map(len, words)), timed(skimhdr.decode_header, words),
                        timed(email.header.decode_header, texts)]
    return results


def run_python27(args):
    root = args.python27
    env = dict(os.environ,
               LD_LIBRARY_PATH=os.path.join(root, "usr/lib/x86_64-linux-gnu"),
               PYTHONHOME=os.path.join(root, "usr"), PYTHONPATH=args.module27)
    out = subprocess.check_output(
        [os.path.join(root, "usr/bin/python2.7"), os.path.abspath(__file__), args.corpus,
         "--stdlib-share", str(args.stdlib_share), "--json"], env=env)
    return json.loads(out.decode("ascii"))


def rates(entry):
    nbytes, (t_ours, n_ours), (t_theirs, n_theirs) = entry
    return (nbytes / t_ours / 1e6, n_ours / t_ours, nbytes / t_theirs / 1e6, n_theirs / t_theirs,
            t_theirs / t_ours)


def report(label, target, py3, py27):
    columns = [("Python 3", py3)] + ([("Python 2.7", py27)] if py27 is not None else [])
    print("%s: %.1f MB" % (label, py3[0] / 1e6))
    print("  %-9s" % "" + "".join("%31s" % name for name, _ in columns))
    figures = [rates(entry) for _, entry in columns]
    print("  skimhdr  " + "".join("%11.1f MB/s %9.0f it/s" % (f[0], f[1]) for f in figures))
    print("  stdlib   " + "".join("%11.1f MB/s %9.0f it/s" % (f[2], f[3]) for f in figures))
    print("  ratio    " + "".join("%29.1fx " % f[4] for f in figures))
    ratio = figures[0][4]
    print("  Python 3 target %dx: %s" % (target, "meets" if ratio >= target else "BELOW"))
    return ratio >= target


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--stdlib-share", type=float, default=1.0)
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--python27", help="root of the unpacked Python 2.7 packages")
    parser.add_argument("--module27", help="directory of skimhdr built for 2.7")
    parser.add_argument("--report-only", action="store_true",
                        help="exit 0 whatever the ratios (the test command's short run)")
    args = parser.parse_args()

    results = measure(args.corpus, args.stdlib_share)
    if args.json:
        print(json.dumps(results))
        return 0
    py27 = run_python27(args) if args.python27 else None
    ok = True
    for key, label, target in PAIRS:
        ok &= report(label, target, results[key], py27[key] if py27 else None)
    return 0 if ok or args.report_only else 1


if __name__ == "__main__":
    sys.exit(main())
