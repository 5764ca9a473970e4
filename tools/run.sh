#!/usr/bin/env bash
# Builds the image and boots it on the emulator with the default board's tree.
# Quit with Ctrl-A x.
set -euo pipefail
cd "$(dirname "$0")/.."
board=${BOARD:-firebox-t10}
mem=${MEM:-128}
[ -f build/image/build.ninja ] || cmake -G Ninja -S . -B build/image \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/powerpc-toolchain.cmake" >/dev/null
ninja -C build/image
dtb=$(python3 -c "import sys; sys.path.insert(0, 'tools'); import qemu_harness as h; print(h.build_dtb('$board', $mem, '${BOOTARGS:-}', out_dir='build'))")
# Start-up ends in a restart for now; -no-reboot makes that the end of the run.
exec qemu-system-ppc -M mpc8544ds -m "$mem" -nographic -no-reboot -kernel build/image/${IMAGE:-morvu}.elf -dtb "$dtb"
