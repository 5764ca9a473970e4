"""The tier on a 256 MB machine: sysinfo still counts memory in single bytes
there (the limits program checks the unit), and nothing else changes."""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
SUMMARY = re.compile(r"^user: (\d+) passed, (\d+) failed$")


def test_sysinfo_keeps_unit_1_at_256_mb():
    if not os.path.exists(ARCHIVE):
        return
    r = h.boot(elf=h.image("morvu"), mem_mb=256, bootargs="console=ttyS0,115200", initrd=ARCHIVE, timeout=240,
               serial2="null")
    h.check(r, expect=["Memory: ", "user: PASS /test/limits_names\n"],
            allow=["User access of kernel address (c0000000) - exploit attempt?", "segfault (11)"])
    summary = [m.groups() for m in map(SUMMARY.match, r.lines) if m]
    # The tail holds only the last program: name the failed checks.
    failed = [line for line in r.lines if line.startswith(("user: FAIL ", "  FAIL "))]
    assert summary and summary[-1][1] == "0", "\n".join(failed) + "\n--- console tail ---\n" + r.tail()
