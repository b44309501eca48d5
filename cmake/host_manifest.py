#!/usr/bin/env python3
"""Writes one native-messaging host manifest as JSON, so that any host path (a home with a quote,
a backslash or a newline in its name) gives a manifest the browser can read.

  host_manifest.py --out FILE --path HOST --browser chromium|firefox --allow ID [--allow ID ...]

Chromium and Chrome take extension origins ("chrome-extension://<id>/"), Firefox add-on IDs.
The file is written beside its final name and renamed over it, mode 0644.
"""
import argparse
import json
import os
import sys

NAME = "org.tarsel.plumo"
DESCRIPTION = "Plumo native-messaging host"


def manifest(path, browser, allowed):
    m = {"name": NAME, "description": DESCRIPTION, "path": path, "type": "stdio"}
    if browser == "firefox":
        m["allowed_extensions"] = list(allowed)
    else:
        m["allowed_origins"] = ["chrome-extension://%s/" % a for a in allowed]
    return json.dumps(m, indent=2) + "\n"


def write(out, text):
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    part = out + ".part"
    with open(part, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(part, 0o644)
    os.replace(part, out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--browser", required=True, choices=["chromium", "firefox"])
    parser.add_argument("--allow", required=True, action="append")
    args = parser.parse_args()
    if not os.path.isabs(args.path):
        sys.exit("host_manifest.py: the host path must be absolute: %r" % args.path)
    try:
        write(args.out, manifest(args.path, args.browser, [a for a in args.allow if a]))
    except OSError as e:
        sys.exit("host_manifest.py: writing %s: %s" % (args.out, e.strerror))


if __name__ == "__main__":
    main()
