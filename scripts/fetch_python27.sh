#!/usr/bin/env bash
# Fetches Debian 11's Python 2.7 (the interpreter, its headers and its debug build) into
# build/python2.7/ without touching the system: apt-get runs on a private sources list, state
# and cache under build/python2.7-apt/, and the packages are unpacked with dpkg -x, never
# installed. The Debian mirror is the one this machine's apt already uses, read from its own
# configuration. Does nothing when the tree is complete already.
#
#   scripts/fetch_python27.sh        then, for example:
#   LD_LIBRARY_PATH=build/python2.7/usr/lib/x86_64-linux-gnu PYTHONHOME=build/python2.7/usr \
#       build/python2.7/usr/bin/python2.7
set -euo pipefail
cd "$(dirname "$0")/.."

ROOT=$PWD/build/python2.7
APT=$PWD/build/python2.7-apt
SUITE=bullseye
PACKAGES=(
  python2.7 python2.7-minimal libpython2.7-minimal libpython2.7-stdlib libpython2.7
  libpython2.7-dev python2.7-dev libffi7 libssl1.1
  # The debug interpreter, for its total reference count.
  python2.7-dbg libpython2.7-dbg
)
STAMP=$ROOT/.fetched

# One fetch at a time: a second run (the test command and the benchmark started together) waits
# here and then finds the tree complete, instead of deleting it under the first.
mkdir -p "$PWD/build"
exec 9> "$PWD/build/python2.7.lock"
flock 9

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "${PACKAGES[*]}" ]; then
  exit 0
fi

# The first "deb" source serving this release's main suite with its main component, from
# /etc/apt/sources.list and sources.list.d (one-line .list and deb822 .sources files alike).
# Prints the URI and the keyring it is signed with (or "-").
mirror_of_system() {
  /usr/bin/python3 - <<'EOF'
import glob, re, sys

def codename():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""

def one_line(path):
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            m = re.match(r"deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
            if m:
                opts = dict(o.split("=", 1) for o in (m.group(1) or "").split() if "=" in o)
                yield m.group(2), [m.group(3)], m.group(4).split(), opts.get("signed-by", "-")

def deb822(path):
    with open(path) as f:
        stanzas = re.split(r"\n\s*\n", f.read())
    for stanza in stanzas:
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.split()
        if fields.get("enabled", ["yes"])[0].lower() == "no":
            continue
        if "deb" not in fields.get("types", []):
            continue
        for uri in fields.get("uris", []):
            yield uri, fields.get("suites", []), fields.get("components", []), \
                (fields.get("signed-by") or ["-"])[0]

sources = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        sources += list(one_line(path))
    except OSError:
        pass
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    sources += list(deb822(path))
release = codename()
for uri, suites, components, keyring in sources:
    if release in suites and "main" in components:
        print(uri, keyring)
        sys.exit(0)
sys.exit("no apt source serves %s main" % release)
EOF
}

read -r MIRROR KEYRING < <(mirror_of_system)
if [ "$KEYRING" = "-" ]; then
  KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
fi
echo "fetch_python27: Debian 11 packages from $MIRROR"

rm -rf "$APT" "$ROOT"
mkdir -p "$APT/etc" "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/debs" "$ROOT"
echo "deb [signed-by=$KEYRING] $MIRROR $SUITE main" > "$APT/etc/sources.list"
: > "$APT/status"
APT_OPTS=(
  -o "Dir::Etc::sourcelist=$APT/etc/sources.list" -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache"
  -o "Dir::State::status=$APT/status" -o "Debug::NoLocking=1"
  # Unpacked, never installed: the system's pins and installed set play no part.
  -o "Dir::Etc::preferencesparts=-" -o "Dir::Etc::preferences=$APT/etc/preferences"
)
if [ "$(id -u)" -eq 0 ]; then
  # apt drops to its own user for downloads, which can't write in a build tree owned by root.
  APT_OPTS+=(-o "APT::Sandbox::User=root")
fi
apt-get "${APT_OPTS[@]}" -q update > "$APT/update.log" 2>&1 || { cat "$APT/update.log"; exit 1; }
(cd "$APT/debs" && apt-get "${APT_OPTS[@]}" -q download "${PACKAGES[@]}" > "$APT/download.log" 2>&1) \
  || { cat "$APT/download.log"; exit 1; }
for deb in "$APT"/debs/*.deb; do
  dpkg -x "$deb" "$ROOT"
done

# The interpreter must run from the tree before the tree counts as fetched.
LD_LIBRARY_PATH=$ROOT/usr/lib/x86_64-linux-gnu PYTHONHOME=$ROOT/usr \
  "$ROOT/usr/bin/python2.7" -c 'import sys, email.parser; assert sys.version_info[:2] == (2, 7)'
echo "${PACKAGES[*]}" > "$STAMP"
echo "fetch_python27: $(du -sh "$ROOT" | cut -f1) in $ROOT"
