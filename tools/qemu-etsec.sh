#!/usr/bin/env bash
# Prints the path of a qemu-system-ppc whose mpc8544ds accepts
# `-device eTSEC`, building it first when the cache has none for this
# version of tools/qemu-etsec.patch. The build lives outside the tree so a
# clean, a fresh clone or another work tree reuse it; a changed patch gets
# a directory of its own. Messages go to stderr, the path alone to stdout.
# With --built it only looks: the path when the cache has the emulator, else
# nothing and status 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
patch=$here/qemu-etsec.patch
sum=$(sha256sum "$patch" | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/morvu
dir=$cache/qemu-etsec-$sum
bin=$dir/qemu-system-ppc

fail() {
    echo "qemu-etsec build failed: $*" >&2
    exit 1
}

if [ -x "$bin" ]; then
    echo "$bin"
    exit 0
fi
[ "${1:-}" != --built ] || exit 1

mkdir -p "$cache"
# One build at a time: parallel test runners wait for the first.
exec 9>"$cache/qemu-etsec.lock"
flock 9
if [ -x "$bin" ]; then
    echo "$bin"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    need=()
    for p in libglib2.0-dev libpixman-1-dev libslirp-dev libfdt-dev meson ninja-build dpkg-dev python3; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
    done
    if [ ${#need[@]} -gt 0 ]; then
        echo "qemu-etsec: installing ${need[*]}" >&2
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"; } >&2 \
            || fail "could not install ${need[*]}"
    fi
    # Source entries in a file of their own, as fetch-deps.sh adds them.
    if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        src=/etc/apt/sources.list.d/debian.sources
        if [ -f "$src" ]; then
            sed -n '/^Types: deb$/,/^$/p' "$src" | sed 's/^Types: deb$/Types: deb-src/' \
                > /etc/apt/sources.list.d/morvu-src.sources
        else
            grep '^deb ' /etc/apt/sources.list | grep debian | sed 's/^deb /deb-src /' \
                > /etc/apt/sources.list.d/morvu-src.list
        fi
        apt-get update -qq >&2 || fail "apt-get update for the source entries"
    fi
fi

start=$(date +%s)
work=$(mktemp -d "$cache/qemu-etsec-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log
(
    set -e
    cd "$work"
    apt-get source --download-only qemu
    dsc=$(ls qemu_7.2*.dsc 2>/dev/null | head -1)
    [ -n "$dsc" ] || { echo "no QEMU 7.2 source package" >&2; exit 1; }
    dpkg-source -x "$dsc" src
    cd src
    patch -p1 < "$patch"
    mkdir build && cd build
    ../configure --target-list=ppc-softmmu --disable-tools --disable-docs \
        --disable-werror \
        --disable-gtk --disable-sdl \
        --disable-opengl --disable-vnc --disable-xen --disable-kvm \
        --enable-slirp --enable-fdt=system
    nice make -j"$(nproc)" qemu-system-ppc
) >"$log" 2>&1 || {
    tail -20 "$log" >&2
    fail "see the lines above (source, patch, configure or make)"
}
mkdir -p "$dir"
cp "$work/src/build/qemu-system-ppc" "$dir/qemu-system-ppc.tmp"
# Firmware and keymaps come from Debian's own package through -L.
mv "$dir/qemu-system-ppc.tmp" "$bin"
echo "qemu-etsec: built in $(( $(date +%s) - start )) s" >&2
echo "$bin"
