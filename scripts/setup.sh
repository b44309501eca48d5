#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Does nothing when they
# are all present already, so both README commands can call it every time.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libboost-dev libboost-regex-dev zlib1g-dev libminizip-dev libcurl4-openssl-dev libidn2-dev
  libsodium-dev libdeflate-dev minisign libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev python3-pytest python3-pip
  python3-pyqt5 python3-pyqt5.qtwebkit xvfb xauth x11-utils
  zenity xdotool xdg-utils libsystemd-dev dbus-daemon dbus-bin python3-gi gir1.2-glib-2.0
  zip unzip libarchive-tools curl procps
  lintian python3-venv python3-setuptools python3-wheel python3-build mypy dpkg-dev
  nlohmann-json3-dev chromium chromium-driver firefox-esr python3-selenium python3-websocket
)

# From npm, by name: the type checker the skimhdr package tests run beside mypy, and web-ext,
# Mozilla's tool that lints the Firefox add-on as addons.mozilla.org does.
PYRIGHT_VERSION=1.1.414
WEB_EXT_VERSION=10.9.0

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Another install may hold the package lock (two checkouts set up at once): wait for it.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

npm_install() {
  if ! command -v npm > /dev/null; then
    $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends npm
  fi
  echo "setup: installing $1 from npm"
  $SUDO npm install -g --no-fund --no-audit "$1"
}
if ! pyright --version 2>/dev/null | grep -qx "pyright $PYRIGHT_VERSION"; then
  npm_install "pyright@$PYRIGHT_VERSION"
fi
if [ "$(web-ext --version 2>/dev/null)" != "$WEB_EXT_VERSION" ]; then
  npm_install "web-ext@$WEB_EXT_VERSION"
fi
