#!/usr/bin/env python3
"""Puts the Plumo extension and this build's plumo-host into a Chromium or Firefox profile, for
a person trying the bridge without installing anything system-wide.

  tools/load_extension.py chromium --profile ~/plumo-chromium [--build build/release] [--launch URL]
  tools/load_extension.py firefox  --profile ~/plumo-firefox  [--build build/release] [--launch URL]

Chromium: the host manifest goes into <profile>/NativeMessagingHosts and the browser must be
started with --user-data-dir=<profile> --load-extension=<build>/extension/chromium (printed,
or run with --launch). Firefox: the extension is packed into <profile>/extensions/<id>.xpi,
the profile is told to accept it unsigned (Firefox ESR honours that), and the host manifest
goes into ~/.mozilla/native-messaging-hosts (Firefox reads no per-profile one), where it takes
the place of an installed one for every profile of that user.

A manifest that is already there and was not written by this script (an installed one) is kept
as <manifest>.before-load-extension, and the script prints how to put it back.
"""
import argparse
import json
import os
import shlex
import sys
import zipfile
from pathlib import Path

HOST_NAME = "org.tarsel.plumo"


# Marks the manifests this script writes, so that a later run tells them from an installed one.
WRITTEN_BY = "Plumo native-messaging host (written by tools/load_extension.py)"


def host_manifest(host, key, allowed):
    return json.dumps({"name": HOST_NAME, "description": WRITTEN_BY,
                       "path": str(host), "type": "stdio", key: [allowed]}, indent=2) + "\n"


def written_here(path):
    try:
        return json.loads(path.read_text()).get("description") == WRITTEN_BY
    except (ValueError, AttributeError):
        return False


def replace_manifest(path, text):
    """Writes the host manifest at path. One that is there and was not written by this script
    (an installed one) is kept as the backup; returns the lines that tell the user what changed
    and how to undo it."""
    backup = path.with_name(path.name + ".before-load-extension")
    if not path.exists():
        told = ["%s is new" % path]
    elif written_here(path):
        told = ["%s now names this build's plumo-host" % path]
    else:
        os.replace(path, backup)
        told = ["%s is replaced; the previous one is kept in %s" % (path, backup)]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    if backup.exists():
        told.append("To undo: mv %s %s" % (shlex.quote(str(backup)), shlex.quote(str(path))))
    else:
        told.append("To undo: rm %s" % shlex.quote(str(path)))
    return told


def chromium(build, profile, launch):
    ext = build / "extension" / "chromium"
    ext_id = (build / "extension" / "extension-id.txt").read_text().strip()
    told = replace_manifest(profile / "NativeMessagingHosts" / (HOST_NAME + ".json"),
        host_manifest(build / "host" / "plumo-host", "allowed_origins", "chrome-extension://%s/" % ext_id))
    command = ["chromium", "--user-data-dir=%s" % profile, "--load-extension=%s" % ext]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command + ([launch] if launch else []), told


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
    # Firefox reads host manifests for the user, not per profile: this one serves every profile.
    told = replace_manifest(Path.home() / ".mozilla" / "native-messaging-hosts" / (HOST_NAME + ".json"),
                            host_manifest(build / "host" / "plumo-host", "allowed_extensions", ext_id))
    told[0] += " (for every Firefox profile of yours: it names this build's plumo-host)"
    command = ["firefox-esr", "--no-remote", "--profile", str(profile)]
    return command + ([launch] if launch else []), told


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
    command, told = (chromium if args.browser == "chromium" else firefox)(build, profile, args.launch)
    for line in told:
        print("load_extension.py: " + line, flush=True)
    if args.launch:
        os.execvp(command[0], command)
    print("Start the browser with:\n  " + " ".join(shlex.quote(c) for c in command))


if __name__ == "__main__":
    main()
