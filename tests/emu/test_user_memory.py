"""The tier on a 256 MB machine: sysinfo still counts memory in single bytes
there (the limits program checks the unit), and the programs whose results
a memory size can change pass as on the default boot."""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
SUMMARY = re.compile(r"^user: (\d+) passed, (\d+) failed$")
PROGRAM_LINE = re.compile(r"^user: (PASS|FAIL) /test/(\S+)")
# The limits and counts that follow memory (sysinfo, the resource limits,
# usage, /proc's memory files), mappings and faults, shared and tmpfs
# memory sized from it, swap, the memory controller and the killer; every
# other program runs as in the default tier.
MEMORY_PROGRAMS = ("limits_names", "rusage", "procinfo", "memory_files", "mm", "mm_maps", "remap", "faults",
                   "memfd", "sysv_shm", "tmpfs_file", "swap", "swapfile", "memcg", "memcg_move", "oom",
                   "fork_family", "thread_exec")


def test_sysinfo_keeps_unit_1_at_256_mb():
    if not os.path.exists(ARCHIVE):
        return
    r = h.boot(elf=h.image("morvu"), mem_mb=256, initrd=ARCHIVE, timeout=240, serial2="null",
               bootargs="console=ttyS0,115200 user_only=" + ",".join(MEMORY_PROGRAMS))
    h.check(r, expect=["Memory: ", "user: PASS /test/limits_names\n"],
            allow=["User access of kernel address (c0000000) - exploit attempt?", "segfault (11)"])
    summary = [m.groups() for m in map(SUMMARY.match, r.lines) if m]
    # The tail holds only the last program: name the failed checks.
    failed = [line for line in r.lines if line.startswith(("user: FAIL ", "  FAIL "))]
    assert summary and summary[-1][1] == "0", "\n".join(failed) + "\n--- console tail ---\n" + r.tail()
    # A name the archive does not hold would run nothing.
    ran = [m.group(2) for m in map(PROGRAM_LINE.match, r.lines) if m]
    assert sorted(ran) == sorted(MEMORY_PROGRAMS), sorted(set(MEMORY_PROGRAMS) - set(ran))
