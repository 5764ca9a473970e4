"""The BPF start-up calls in a boot with "initcall_debug": the
compiled-code limits at the pure level, then the device-map notifier, the
CPU-map flush list and the per-name-space operations in that order at the
subsystem level, each returning 0."""
import re
import subprocess
import qemu_harness as h

CALLS = ["bpf_jit_limits_init", "devmap_init", "cpumap_init", "netns_bpf_init"]


def _addresses(elf):
    out = subprocess.run(["powerpc-linux-gnu-nm", "-C", elf], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in "Tt":
            name = parts[2].split("(")[0]
            if name in CALLS:
                found[int(parts[0], 16)] = name
    return found


def test_bpf_start_up_calls_run_once_in_order():
    r = h.boot(bootargs="console=ttyS0,115200 initcall_debug loglevel=8 ktest_skip=all", timeout=90)
    h.check(r)
    names = _addresses(h.image())
    assert sorted(names.values()) == sorted(CALLS), names
    ran = []
    for line in r.lines:
        m = re.search(r"initcall 0x([0-9a-f]+) returned (-?\d+)", line)
        if m and int(m.group(1), 16) in names:
            ran.append((names[int(m.group(1), 16)], int(m.group(2))))
    assert ran == [(c, 0) for c in CALLS], ran
