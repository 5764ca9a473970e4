#!/usr/bin/env bash
# Builds the image and the user space, then boots the router on the
# emulator as tools/run.py describes it (root from the flash file
# build/run/flash.img with its overlay, eth0 on the emulator's user
# network): the boot ends at a busybox shell on the console. Quit with
# Ctrl-A x, or poweroff.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/image/build.ninja ] || cmake -G Ninja -S . -B build/image \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/powerpc-toolchain.cmake" >/dev/null
ninja -C build/image
[ -f build/userland/root.sqfs ] && [ -f build/userland/initramfs.cpio ] || tools/userland/build.sh
exec python3 tools/run.py
