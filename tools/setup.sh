#!/usr/bin/env bash
# Installs what building and testing need, then unpacks the dependency sources
# and builds the user space. As root it installs missing packages itself;
# otherwise it prints the line. --without-userland leaves the user space to
# tools/test-all.py, which builds it beside the image.
set -euo pipefail
cd "$(dirname "$0")/.."
userland=yes
[ "${1:-}" = --without-userland ] && userland=no

packages=(
    g++-12-powerpc-linux-gnu libc6-dev-powerpc-cross libstdc++-12-dev-powerpc-cross
    qemu-system-ppc qemu-user-static device-tree-compiler
    cmake ninja-build libgtest-dev python3 gdb-multiarch
    clang-14 libclang-rt-14-dev dpkg-dev
    libgmp-dev liblzo2-dev libssl-dev openssl python3-cryptography python3-scapy cpio zstd pigz
    fdisk gdisk parted dosfstools
    make gcc bison flex bzip2 xz-utils squashfs-tools squashfs-tools-ng mtd-utils
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "setup: installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "setup: missing packages; run:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
fi

tools/fetch-deps.sh
# The emulator the network tests and `make run` boot: Debian's QEMU with
# the eTSEC patch, built once into the user's cache (tools/qemu-etsec.sh
# installs its build dependencies as root). A failed build fails only the
# network tests, which report it, and `make run` boots without a network;
# the build's messages stay in build/qemu-etsec.log.
if ! tools/qemu-etsec.sh --built >/dev/null; then
    echo "setup: building the eTSEC-patched emulator (tools/qemu-etsec.sh), once"
    mkdir -p build
    tools/qemu-etsec.sh >/dev/null 2>build/qemu-etsec.log || true
fi
# The user space of `make run` and of the emulator tests; the build redoes
# only what a changed source or configuration needs.
[ "$userland" = yes ] || exit 0
exec tools/userland/build.sh
