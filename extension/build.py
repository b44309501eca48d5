#!/usr/bin/env python3
"""Writes the unpacked Plumo extension for Chromium and for Firefox from this source tree.

  build.py --out DIR --version 1.0.177 --origins "http://127.0.0.1:*,http://localhost:*,file://"

DIR/chromium and DIR/firefox each get the scripts, the icons and a manifest.json;
DIR/extension-id.txt gets the Chromium ID fixed by the public key in key.txt, and
DIR/firefox-id.txt the Firefox ID. The content scripts match only the allowed origins, written
as match patterns. For the stores, DIR/store gets plumo-chrome-<version>.zip (the Chromium
extension without `key`: the Chrome Web Store assigns the ID) and plumo-firefox-<version>.xpi.
"""
import argparse
import base64
import hashlib
import json
import shutil
import struct
import zipfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPTS = ["shim.js", "relay.js", "background.js"]
FIREFOX_ID = "plumo@tarsel.org"
NAME = "Plumo"
ICON_SIZES = [16, 32, 48, 96, 128]
# The add-on collects and sends no data of the user's anywhere.
DATA_COLLECTION = {"required": ["none"]}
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
        "icons": {str(size): "icons/plumo-%d.png" % size for size in ICON_SIZES},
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
        m["browser_specific_settings"] = {"gecko": {
            "id": FIREFOX_ID, "strict_min_version": "142.0",
            "data_collection_permissions": DATA_COLLECTION}}
    return m


def png(size):
    """The icon: a white envelope on a blue disc, as an RGBA PNG of size x size."""
    rows = []
    c = (size - 1) / 2.0
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            dx, dy = (x - c) / c, (y - c) / c
            if dx * dx + dy * dy > 1.0:
                row += bytes([0, 0, 0, 0])
                continue
            inside = abs(dx) < 0.55 and abs(dy) < 0.38
            # The flap: the two lines from the top corners to the middle.
            on_flap = inside and abs((dy + 0.38) - 0.5 * (1 - abs(dx) / 0.55)) < 0.08
            if inside and not on_flap:
                row += bytes([255, 255, 255, 255])
            else:
                row += bytes([0x2b, 0x6c, 0xb0, 255])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def write_zip(path, directory, manifest_text):
    """The store archive: directory's files at the top, this manifest, fixed times and modes."""
    part = path.with_name(path.name + ".part")
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED) as z:
        files = sorted(p for p in directory.rglob("*") if p.is_file())
        for f in files:
            rel = f.relative_to(directory).as_posix()
            info = zipfile.ZipInfo(rel, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, manifest_text if rel == "manifest.json" else f.read_bytes())
    part.replace(path)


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
    store = out / "store"
    store.mkdir(parents=True, exist_ok=True)
    for browser in ("chromium", "firefox"):
        target = out / browser
        (target / "icons").mkdir(parents=True, exist_ok=True)
        for script in SCRIPTS:
            shutil.copyfile(HERE / "src" / script, target / script)
        for size in ICON_SIZES:
            (target / "icons" / ("plumo-%d.png" % size)).write_bytes(png(size))
        m = manifest(browser, args.version, matches, key)
        (target / "manifest.json").write_text(json.dumps(m, indent=2) + "\n")
        if browser == "chromium":
            # The store refuses a manifest with `key`, and gives the extension its own ID.
            del m["key"]
            write_zip(store / ("plumo-chrome-%s.zip" % args.version), target,
                      json.dumps(m, indent=2) + "\n")
        else:
            write_zip(store / ("plumo-firefox-%s.xpi" % args.version), target,
                      json.dumps(m, indent=2) + "\n")
    (out / "extension-id.txt").write_text(chromium_id(key) + "\n")
    (out / "firefox-id.txt").write_text(FIREFOX_ID + "\n")


if __name__ == "__main__":
    main()
