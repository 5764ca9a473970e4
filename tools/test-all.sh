#!/usr/bin/env bash
# Every tier of tests: host unit tests (x86-64 with sanitizers, and big-endian
# PowerPC under qemu-ppc-static), short fuzzing runs, and the emulator tests
# with the in-kernel suites. Ends with 'N passed, N failed'.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
total_pass=0
total_fail=0
log_dir=build/test-logs
mkdir -p "$log_dir"

tally() { # stage passed failed
    echo "== $1: $2 passed, $3 failed"
    total_pass=$((total_pass + $2))
    total_fail=$((total_fail + $3))
}

stage_failed() { # stage reason
    echo "== $1: $2"
    total_fail=$((total_fail + 1))
}

gtest_counts() { # log -> "passed failed"
    local p f
    p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$1" | tail -n 1)
    f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$1" | tail -n 1)
    echo "${p:-0} ${f:-0}"
}

run_gtest() { # stage binary [runner...]
    local stage=$1 bin=$2
    shift 2
    local log=$log_dir/$stage.log
    "$@" "$bin" --gtest_brief=1 >"$log" 2>&1
    local rc=$?
    read -r p f < <(gtest_counts "$log")
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
        tail -n 30 "$log"
        stage_failed "$stage" "test binary exited with $rc"
    else
        grep -E '^\[  FAILED  \]' "$log" | head -n 20
        tally "$stage" "$p" "$f"
    fi
}

build() { # stage dir args...
    local stage=$1 dir=$2
    shift 2
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -G Ninja -B "$dir" "$@" >"$log_dir/$stage-configure.log" 2>&1 || {
            tail -n 30 "$log_dir/$stage-configure.log"; return 1; }
    fi
    ninja -C "$dir" -j "$jobs" >"$log_dir/$stage-build.log" 2>&1 || {
        grep -E 'error|FAILED' "$log_dir/$stage-build.log" | head -n 30; return 1; }
}

if build image build/image -S . -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/powerpc-toolchain.cmake"; then
    image_ok=1
else
    image_ok=0
    stage_failed image "build failed"
fi

if build host build/host -S tests/host; then
    run_gtest host-x86_64 build/host/morvu_host_tests
else
    stage_failed host-x86_64 "build failed"
fi

if build host-ppc build/host-ppc -S tests/host -DMORVU_HOST_PPC=ON \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/powerpc-host-toolchain.cmake"; then
    run_gtest host-ppc build/host-ppc/morvu_host_tests qemu-ppc-static -cpu e500mc
else
    stage_failed host-ppc "build failed"
fi

if build fuzz build/fuzz -S tests/host -DMORVU_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14; then
    fp=0
    ff=0
    for f in build/fuzz/fuzz_*; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        mkdir -p "build/fuzz-corpus/$name"
        if "$f" -max_total_time="${MORVU_FUZZ_SECONDS:-5}" -rss_limit_mb=2048 \
                "build/fuzz-corpus/$name" >"$log_dir/$name.log" 2>&1; then
            fp=$((fp + 1))
        else
            tail -n 30 "$log_dir/$name.log"
            echo "FAIL $name"
            ff=$((ff + 1))
        fi
    done
    tally fuzz "$fp" "$ff"
else
    stage_failed fuzz "build failed"
fi

if [ "$image_ok" -eq 1 ]; then
    python3 tools/emu-tests.py >"$log_dir/emulator.log" 2>&1
    grep -v '^PASS ' "$log_dir/emulator.log" | grep -v '^emulator: ' | head -n 200
    read -r p f < <(sed -n 's/^emulator: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log_dir/emulator.log")
    if [ -z "${p:-}" ]; then
        tail -n 30 "$log_dir/emulator.log"
        stage_failed emulator "runner did not finish"
    else
        tally emulator "$p" "$f"
    fi
fi

echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
