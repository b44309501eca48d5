"""The per-user `cmake --install <build>` as a user without any privilege: it succeeds, writes
only into that user's home, lists every file it wrote in install_manifest.txt (the host
manifests too), and removing what that list names leaves no file of ours in the home.

Run as root, the install runs as `nobody` (root may write anywhere, which hides an install
that writes outside the home): in a private mount namespace the build directory is overlaid
so that nobody may write install_manifest.txt into it, as into a build of one's own, and the
real build directory is never changed. Run as another user, it runs as that user.
"""
import json
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

BUILD = os.environ.get("TARSEL_BUILD_DIR")
pytestmark = pytest.mark.skipif(not BUILD, reason="TARSEL_BUILD_DIR unset")

INNER = r"""
set -e
build=$1 home=$2 scratch=$3 user=$4
mkdir -p "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=$build,upperdir=$scratch/upper,workdir=$scratch/work" "$build"
chown "$user" "$build"
rm -f "$build/install_manifest.txt"
exec setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
  env -i HOME="$home" PATH=/usr/bin:/bin sh -c '
    cmake --install "$1" > "$2/../install.out" 2>&1 || { cat "$2/../install.out"; exit 1; }
    cp "$1/install_manifest.txt" "$2/../install_manifest.txt"' sh "$build" "$home"
"""


def files_under(root):
    return sorted(str(p) for p in Path(root).rglob("*") if p.is_file() or p.is_symlink())


@pytest.fixture
def base():
    """A directory the user can reach (pytest's own temporary tree is root's alone)."""
    path = Path(tempfile.mkdtemp(prefix="tarsel-user-install-"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def install_as_user(base):
    """Installs into <base>/user/o'neil as its home; the list lands in <base>/user."""
    top = base / "user"
    home = top / "o'neil"
    home.mkdir(parents=True)
    if os.geteuid() != 0:
        env = {"HOME": str(home), "PATH": "/usr/bin:/bin"}
        result = subprocess.run(["cmake", "--install", BUILD], env=env, capture_output=True,
                                text=True)
        if result.returncode == 0:
            shutil.copyfile(os.path.join(BUILD, "install_manifest.txt"), top / "install_manifest.txt")
        return home, result
    user = pwd.getpwnam("nobody")
    for d in (top, home):
        os.chown(d, user.pw_uid, user.pw_gid)
    scratch = base / "overlay"
    scratch.mkdir()
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", INNER, "sh",
         os.path.realpath(BUILD), str(home), str(scratch), "nobody"],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return home, result


def test_per_user_install_as_an_unprivileged_user_writes_only_the_home_and_lists_it(base):
    home, result = install_as_user(base)
    assert result.returncode == 0, result.stdout + result.stderr
    listed = sorted((home.parent / "install_manifest.txt").read_text().split("\n"))
    listed = [p for p in listed if p]
    assert listed, "nothing listed"
    for path in listed:
        assert path.startswith(str(home) + "/"), path
    assert files_under(home) == listed

    expected = [
        ".mozilla/plugins/plumo-plugin.so",
        ".local/lib/tarsel/plumo-host",
        ".config/chromium/NativeMessagingHosts/org.tarsel.plumo.json",
        ".config/google-chrome/NativeMessagingHosts/org.tarsel.plumo.json",
        ".mozilla/native-messaging-hosts/org.tarsel.plumo.json",
        ".local/share/tarsel/extension/chromium/manifest.json",
        ".local/share/tarsel/extension/firefox/manifest.json",
    ]
    for rel in expected:
        assert str(home / rel) in listed, rel
    # The home's quote does not break the manifests: each is JSON naming the host.
    for rel in expected[2:5]:
        manifest = json.loads((home / rel).read_text())
        assert manifest["path"] == str(home / ".local/lib/tarsel/plumo-host")

    # The documented uninstall: remove what the list names.
    for path in listed:
        os.unlink(path)
    assert files_under(home) == []
