#!/usr/bin/env python3
"""Writes the unpacked Plumo extension for Chromium and for Firefox from this source tree.

  build.py --out DIR --version 1.0.177 --origins "http://127.0.0.1:*,http://localhost:*,file://"

DIR/chromium and DIR/firefox each get the scripts and a manifest.json; DIR/extension-id.txt
gets the Chromium ID fixed by the public key in key.txt, and DIR/firefox-id.txt the Firefox ID.
The content scripts match only the allowed origins, written as match patterns.
"""
import argparse
import base64
import hashlib
import json
import shutil
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPTS = ["shim.js", "relay.js", "background.js"]
FIREFOX_ID = "plumo@tarsel.org"
NAME = "Plumo"
DESCRIPTION = "Runs the Plumo mail engine for the Plumo web page."


def chromium_id(key_b64):
    digest = hashlib.sha256(base64.b64decode(key_b64)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def match_pattern(origin):
    """An allowed origin ("scheme://host[:port]", "scheme://host:*", or "file://") as a match
    pattern."""
    origin = origin.strip()
    scheme, sep, rest = origin.partition("://")
    rest = rest.rstrip("/")
    if not sep or scheme not in ("http", "https", "file"):
        raise SystemExit("build.py: not an origin: %r" % origin)
    if scheme == "file":
        return "file:///*"
    # Match patterns take no port (a host matches on every port), so a port is dropped; the
    # host checks it.
    host = rest
    if host.startswith("["):
        host = host[:host.index("]") + 1]
    elif ":" in host:
        host = host[:host.index(":")]
    return "%s://%s/*" % (scheme, host)


def manifest(browser, version, matches, key):
    content_scripts = [
        {"matches": matches, "js": ["shim.js"], "run_at": "document_start", "world": "MAIN"},
        {"matches": matches, "js": ["relay.js"], "run_at": "document_start"},
    ]
    m = {
        "manifest_version": 3,
        "name": NAME,
        "description": DESCRIPTION,
        "version": version,
        # scripting and the pages' hosts: the background injects the content scripts into
        # tabs that were open before the extension started.
        "permissions": ["nativeMessaging", "scripting"],
        "host_permissions": matches,
        "content_scripts": content_scripts,
    }
    if browser == "chromium":
        m["key"] = key
        m["background"] = {"service_worker": "background.js"}
    else:
        m["background"] = {"scripts": ["background.js"]}
        m["browser_specific_settings"] = {"gecko": {"id": FIREFOX_ID, "strict_min_version": "128.0"}}
    return m


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--origins", required=True, help="comma- or semicolon-separated")
    args = parser.parse_args()
    key = (HERE / "key.txt").read_text().strip()
    origins = [o for o in args.origins.replace(";", ",").split(",") if o.strip()]
    matches = sorted(set(match_pattern(o) for o in origins))
    out = Path(args.out)
    for browser in ("chromium", "firefox"):
        target = out / browser
        target.mkdir(parents=True, exist_ok=True)
        for script in SCRIPTS:
            shutil.copyfile(HERE / "src" / script, target / script)
        text = json.dumps(manifest(browser, args.version, matches, key), indent=2) + "\n"
        (target / "manifest.json").write_text(text)
    (out / "extension-id.txt").write_text(chromium_id(key) + "\n")
    (out / "firefox-id.txt").write_text(FIREFOX_ID + "\n")


if __name__ == "__main__":
    main()
