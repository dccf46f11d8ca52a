#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test Quorvane.
# Idempotent: a second run checks what is present and returns quickly.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake ninja-build pkg-config clang lld ccache
  libsdl2-dev libx11-dev libfreetype-dev librsvg2-dev libcairo2-dev
  libpng-dev libjpeg62-turbo-dev libjxl-dev libgif-dev
  libvorbis-dev libmpg123-dev
  libcurl4-openssl-dev libboost1.81-dev libsqlite3-dev libicu-dev nlohmann-json3-dev
  libzip-dev zlib1g-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan1 libicu72 libuv1 libc-ares2 libnghttp2-14 libbrotli1
  wabt git sqlite3 unzip zip curl wrk xvfb xauth x11-utils xdotool imagemagick python3-fonttools
  python3 openssl ca-certificates python3-websockets
  nodejs
  xdg-utils desktop-file-utils zenity
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    "${sudo_cmd[@]}" apt-get update -q
    apt_updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian 12's own lavapipe lacks the descriptor-indexing features Dawn requires; the backports
# suite has a Mesa that works. The suite is added with the URI of the Debian source already
# configured on this machine.
backports_file=/etc/apt/sources.list.d/quorvane-backports.sources
if ! grep -qs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null; then
  uri=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1 | awk '{print $2}')
  if [ -z "$uri" ]; then
    uri=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null | grep -v security | head -n1 | awk '{print $2}')
  fi
  [ -n "$uri" ] || { echo "setup: no Debian source configured; cannot add bookworm-backports" >&2; exit 1; }
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | "${sudo_cmd[@]}" tee "$backports_file" >/dev/null
  apt_updated=0
fi
mesa_version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
case "$mesa_version" in
  *bpo*) ;;
  *)
    echo "setup: installing mesa-vulkan-drivers from bookworm-backports"
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
      -t bookworm-backports mesa-vulkan-drivers
    ;;
esac

# V8 comes from Debian's libnode. Installing the package conflicts with the machine's Node.js,
# so it is unpacked into .deps/libnode instead.
libnode_dir="$here/.deps/libnode"
if [ ! -f "$libnode_dir/usr/include/node/v8.h" ] || ! ls "$libnode_dir"/usr/lib/x86_64-linux-gnu/libnode.so* >/dev/null 2>&1; then
  echo "setup: unpacking libnode108 and libnode-dev into .deps/libnode"
  apt_update
  tmp=$(mktemp -d)
  chmod 0755 "$tmp"
  (cd "$tmp" && apt-get download -q libnode108 libnode-dev)
  rm -rf "$libnode_dir"
  mkdir -p "$libnode_dir"
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$libnode_dir"; done
  rm -rf "$tmp"
fi

# npm packages, pinned in package-lock.json: the AssemblyScript compiler, Dawn's webgpu wrapper, the
# fonts, and (as development dependencies, for the tests of the agent's command-line backends) the
# claude, codex and gemini programs. --include=dev installs those even where NODE_ENV=production.
stamp="node_modules/.quorvane-lock.sha256"
want=$(sha256sum package-lock.json | awk '{print $1}')
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: npm ci"
  npm ci --include=dev --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi

echo "setup: ok"
