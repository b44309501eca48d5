#!/usr/bin/env python3
"""Puts the Plumo extension and this build's plumo-host into a Chromium or Firefox profile, for
a person trying the bridge without installing anything system-wide.

  tools/load_extension.py chromium --profile ~/plumo-chromium [--build build/release] [--launch URL]
  tools/load_extension.py firefox  --profile ~/plumo-firefox  [--build build/release] [--launch URL]

Chromium: the host manifest goes into <profile>/NativeMessagingHosts and the browser must be
started with --user-data-dir=<profile> --load-extension=<build>/extension/chromium (printed,
or run with --launch). Firefox: the extension is packed into <profile>/extensions/<id>.xpi,
the profile is told to accept it unsigned (Firefox ESR honours that), and the host manifest
goes into ~/.mozilla/native-messaging-hosts (Firefox reads no per-profile one).
"""
import argparse
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

HOST_NAME = "org.tarsel.plumo"


def host_manifest(host, key, allowed):
    return json.dumps({"name": HOST_NAME, "description": "Plumo native-messaging host",
                       "path": str(host), "type": "stdio", key: [allowed]}, indent=2) + "\n"


def chromium(build, profile, launch):
    ext = build / "extension" / "chromium"
    ext_id = (build / "extension" / "extension-id.txt").read_text().strip()
    hosts = profile / "NativeMessagingHosts"
    hosts.mkdir(parents=True, exist_ok=True)
    (hosts / (HOST_NAME + ".json")).write_text(
        host_manifest(build / "host" / "plumo-host", "allowed_origins", "chrome-extension://%s/" % ext_id))
    command = ["chromium", "--user-data-dir=%s" % profile, "--load-extension=%s" % ext]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command + ([launch] if launch else [])


def firefox(build, profile, launch):
    ext = build / "extension" / "firefox"
    ext_id = (build / "extension" / "firefox-id.txt").read_text().strip()
    (profile / "extensions").mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(profile / "extensions" / (ext_id + ".xpi"), "w") as xpi:
        for f in sorted(ext.iterdir()):
            xpi.write(f, f.name)
    prefs = profile / "user.js"
    lines = prefs.read_text().splitlines() if prefs.exists() else []
    for pref in ('user_pref("xpinstall.signatures.required", false);',
                 'user_pref("extensions.autoDisableScopes", 0);'):
        if pref not in lines:
            lines.append(pref)
    prefs.write_text("\n".join(lines) + "\n")
    hosts = Path.home() / ".mozilla" / "native-messaging-hosts"
    hosts.mkdir(parents=True, exist_ok=True)
    (hosts / (HOST_NAME + ".json")).write_text(
        host_manifest(build / "host" / "plumo-host", "allowed_extensions", ext_id))
    return ["firefox-esr", "--no-remote", "--profile", str(profile)] + ([launch] if launch else [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("browser", choices=["chromium", "firefox"])
    parser.add_argument("--profile", required=True, type=Path)
    parser.add_argument("--build", default=Path(__file__).resolve().parents[1] / "build" / "release", type=Path)
    parser.add_argument("--launch", metavar="URL", help="start the browser on this page")
    args = parser.parse_args()
    build = args.build.resolve()
    if not (build / "host" / "plumo-host").exists() or not (build / "extension").is_dir():
        sys.exit("load_extension.py: build %s first (plumo-host and the extension)" % build)
    profile = args.profile.expanduser().resolve()
    command = (chromium if args.browser == "chromium" else firefox)(build, profile, args.launch)
    if args.launch:
        os.execvp(command[0], command)
    print("Start the browser with:\n  " + " ".join(command))


if __name__ == "__main__":
    main()
