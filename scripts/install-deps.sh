#!/usr/bin/env bash
# Installs what the helper's two builds and their tests need, on Debian 12.
# Idempotent: what is already there is kept.
#   scripts/install-deps.sh            Linux build and tests only
#   scripts/install-deps.sh --windows  also the mingw-w64 build and Wine
set -euo pipefail

want_windows=0
for a in "$@"; do
  case "$a" in
    --windows) want_windows=1 ;;
    *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
  esac
done

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

linux_packages=(build-essential cmake ninja-build pkg-config libboost1.81-dev libssl-dev
  libnghttp2-dev googletest curl nghttp2-client python3 python3-h2 clang)
windows_packages=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev)

packages=("${linux_packages[@]}")
[ "$want_windows" -eq 1 ] && packages+=("${windows_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_ apt-get update -qq
  apt_updated=1
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "$want_windows" -eq 1 ] || exit 0

# nghttp2 for mingw: Debian's source package, built as a static library.
prefix=/opt/nimbrel-deps/x86_64-w64-mingw32
recipe=2  # bump when the build below changes, so that older builds are redone
if [ "$(cat "$prefix/.recipe" 2>/dev/null)" != "$recipe" ]; then
  # A deb-src entry derived from the machine's own Debian sources.
  src_list=/etc/apt/sources.list.d/nimbrel-deb-src.sources
  if [ ! -f "$src_list" ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | sudo_ tee "$src_list" >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        sudo_ tee /etc/apt/sources.list.d/nimbrel-deb-src.list >/dev/null
    fi
    apt_updated=0
  fi
  [ "$apt_updated" -eq 1 ] || sudo_ apt-get update -qq
  work=$(mktemp -d)
  chmod 755 "$work"  # apt fetches as its own user
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source -qq --download-only nghttp2 >/dev/null && dpkg-source -x --no-check nghttp2_*.dsc src >/dev/null)
  cmake -S "$work/src" -B "$work/build" -G Ninja \
    --toolchain "$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=0 >/dev/null
  cmake --build "$work/build" >/dev/null
  sudo_ cmake --install "$work/build" >/dev/null
  echo "$recipe" | sudo_ tee "$prefix/.recipe" >/dev/null
  echo "Built nghttp2 for mingw into $prefix"
fi
