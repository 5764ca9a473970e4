#!/usr/bin/env bash
# Builds the image and boots it on the emulator with the default board's tree,
# the user space's archive (tools/userland/build.sh) as its initrd: the boot
# ends at a busybox shell on the console. Quit with Ctrl-A x.
set -euo pipefail
cd "$(dirname "$0")/.."
board=${BOARD:-firebox-t10}
mem=${MEM:-128}
[ -f build/image/build.ninja ] || cmake -G Ninja -S . -B build/image \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/powerpc-toolchain.cmake" >/dev/null
ninja -C build/image
initrd=build/userland/initramfs.cpio
[ -f "$initrd" ] || tools/userland/build.sh
elf=build/image/${IMAGE:-morvu}.elf
# The harness's initrd address, and the initrd range written into the tree.
read -r dtb cmd < <(python3 -c "
import os, sys
sys.path.insert(0, 'tools')
import qemu_harness as h
dtb = h.build_dtb('$board', $mem, '${BOOTARGS:-}', os.path.getsize('$initrd'), out_dir='build')
print(dtb, ' '.join(h.qemu_command('$elf', dtb, $mem, '$initrd')))")
# A restart (reboot) ends the run: the command carries -no-reboot.
# shellcheck disable=SC2086
exec $cmd
