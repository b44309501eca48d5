"""Builds of skimhdr against each other, in one process, on the generated corpus.

    bench_builds.py CORPUS_DIR NAME=EXTENSION [NAME=EXTENSION ...] [--rounds N] [--share F]

Each EXTENSION is a built extension file of the module (the package's _skimhdr*.so, or an
older top-level skimhdr*.so); the first is the baseline. All are loaded side by side under
names of their own, and every round runs each function of every build once over the same
records, the builds in a new order each round, so a busy moment of the machine falls on all
of them alike. Reported per function: the median time of each build over the rounds, and its
speed as a ratio to the baseline's (above 1: faster). The results of every build are checked
to be equal to the baseline's, so a faster build that answers differently fails the run."""
import argparse
import importlib.machinery
import importlib.util
import os
import random
import statistics
import sys
import time

FUNCTIONS = [("parse_header", "headers.bin"), ("parse_addresses", "addresses.bin"),
             ("decode_header", "words.bin")]


def records(corpus_dir, name, share):
    with open(os.path.join(corpus_dir, name), "rb") as f:
        data = f.read()
    items = [r for r in data.split(b"\0") if r]
    return items[:max(1, int(len(items) * share))]


def load(alias, path):
    """The extension at path as module <alias>.<its init name>."""
    base = os.path.basename(path).split(".", 1)[0]
    name = "bench_%s.%s" % (alias, base)
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    found = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def run_once(func, inputs):
    start = time.perf_counter()
    for item in inputs:
        func(item)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("builds", nargs="+", help="NAME=EXTENSION, the baseline first")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--share", type=float, default=1.0)
    args = parser.parse_args()

    builds = []
    for given in args.builds:
        alias, _, path = given.partition("=")
        if not path or not os.path.isfile(path):
            parser.error("%s: give NAME=EXTENSION with an existing file" % given)
        builds.append((alias, load(alias, path)))

    ok = True
    shuffle = random.Random(1)
    for function, corpus_file in FUNCTIONS:
        inputs = records(args.corpus, corpus_file, args.share)
        funcs = [(alias, getattr(module, function)) for alias, module in builds]
        expected = [funcs[0][1](item) for item in inputs]
        for alias, func in funcs[1:]:
            if [func(item) for item in inputs] != expected:
                print("%s: %s answers differently from %s" % (function, alias, funcs[0][0]))
                ok = False
        times = {alias: [] for alias, _ in funcs}
        for _ in range(args.rounds):
            order = list(funcs)
            shuffle.shuffle(order)
            for alias, func in order:
                times[alias].append(run_once(func, inputs))
        nbytes = sum(map(len, inputs))
        base = statistics.median(times[funcs[0][0]])
        print("%s: %d records, %.1f MB, median of %d interleaved rounds"
              % (function, len(inputs), nbytes / 1e6, args.rounds))
        for alias, _ in funcs:
            median = statistics.median(times[alias])
            print("  %-12s %8.1f ms %8.1f MB/s  %5.2fx" % (alias, median * 1e3,
                                                          nbytes / median / 1e6, base / median))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
