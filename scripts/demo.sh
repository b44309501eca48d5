#!/usr/bin/env bash
# The main job: builds the project, then opens the demo page in a headless QtWebKit browser with
# the plug-in, and in headless Chromium and Firefox through the extension and plumo-host. The
# page creates a Core, starts the sample core, sends it a few messages, shows the replies and
# disconnects; in QtWebKit it first installs the sample core, packaged and signed here and served
# by the demo's own server on 127.0.0.1, with a progress bar. The page's transcripts are printed
# here; a screenshot of each browser and the logs are kept in build/demo/. The plug-in directory
# is a fresh temporary one each time: the real home is untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# The plain build the test command also makes; TARSEL_DEMO_BUILD names another one.
build=${TARSEL_DEMO_BUILD:-build/release}
scripts/setup.sh
mkdir -p build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
build=$(cd "$build" && pwd)

plugin_path=$build/plugins
core_dir=$build/examples/sample-core
out=$root/build/demo
mkdir -p "$out"
rm -f "$out"/*.png "$out"/*.log

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
export XDG_RUNTIME_DIR=$scratch/runtime
plugin_dir=$XDG_DATA_HOME/Tarsel/Plugin
mkdir -p "$plugin_dir" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$scratch/home-chromium" "$scratch/home-firefox"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# The sample core as a signed package, for the page to install. A build with a product key has
# no secret key here: the plug-in's record then names the sample core in place.
key=$build/corepkg-dev-key/corepkg.key
site=$scratch/site
install_args=()
if [ -f "$key" ]; then
  version=$(head -n 1 "$core_dir/version.txt")
  /usr/bin/python3 tools/corepkg/corepkg.py build "$core_dir" "$site" --secret-key "$key" \
    > "$scratch/corepkg.log" 2>&1 || { cat "$scratch/corepkg.log"; exit 1; }
  install_args=(--install "$version" --package-dir "$site")
else
  printf '[install]\nlocation=%s\n' "$core_dir" > "$plugin_dir/core.ini"
fi
# The sample core imports skimhdr from the plain build.
export TARSEL_SKIMHDR_DIR=$build/python

echo "== Demo: page -> plug-in -> core -> page"
echo "  plug-in:   $plugin_path/plumo-plugin.so"
if [ -f "$key" ]; then
  echo "  core:      $core_dir, packaged into $site; the page installs version $version"
else
  echo "  core:      $core_dir"
fi
echo "  plug-in directory (temporary): $plugin_dir"
status=0
timeout 60 xvfb-run -a -s "-screen 0 1024x800x24" \
  /usr/bin/python3 examples/demo/demo.py --plugin-path "$plugin_path" \
    --screenshot "$out/demo.png" --timeout 40 "${install_args[@]}" || status=$?

cp -f "$plugin_dir/plugin.log" "$out/plugin.log" 2>/dev/null || true
cp -f "$plugin_dir/python-debug.log" "$out/python-debug.log" 2>/dev/null || true
cp -f "$plugin_dir/install-core.log" "$out/install-core.log" 2>/dev/null || true
if [ -s "$out/demo.png" ]; then echo "  screenshot: $out/demo.png"; fi
echo "  logs:       $out/plugin.log, $out/python-debug.log, $out/install-core.log"
if [ "$status" -ne 0 ]; then
  echo "== Demo FAILED (status $status); the end of plugin.log:"
  tail -n 30 "$out/plugin.log" 2>/dev/null || true
  exit 1
fi

# The same page, unchanged, through the extension: each browser gets fresh profiles and its own
# plug-in directory (made by the driver), pointed at the same sample core.
for browser in chromium firefox; do
  echo "== Demo in headless $browser: page -> extension -> plumo-host -> core -> page"
  status=0
  HOME=$scratch/home-$browser timeout 90 /usr/bin/python3 examples/demo/demo_bridge.py \
    --browser "$browser" --build "$build" --core "$core_dir" \
    --screenshot "$out/demo-$browser.png" --logs "$out" --timeout 40 || status=$?
  if [ -s "$out/demo-$browser.png" ]; then echo "  screenshot: $out/demo-$browser.png"; fi
  if [ "$status" -ne 0 ]; then
    echo "== Demo FAILED in $browser (status $status); the end of its plugin.log:"
    tail -n 30 "$out/$browser-plugin.log" 2>/dev/null || true
    exit 1
  fi
done
echo "== Demo finished: the page showed the core's replies in QtWebKit, Chromium and Firefox"
