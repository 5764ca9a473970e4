"""liburing's own test programs (the Debian source the user space is built
from, see tools/userland/build.sh) against the kernel's rings, in one boot:
every one must pass or skip within 60 s, with no kernel complaint. Most run
in a directory on tmpfs; io_uring_register in one on ramfs, whose
file-backed mappings are no shared memory; read-write and iopoll (a
busy-poll ring) on a test disk, the one place here that takes direct I/O.

Left out: accept, connect, shutdown and send_recv make TCP sockets over
IPv4, which this kernel does not have; cq-overflow and sq-poll-share need
direct I/O on a file (no file system here offers it, and sq-poll-share's
128 MiB is more than the test disks hold); file-register's first case
registers 100 descriptors from a 10-entry allocation and expects the
garbage past it to be refused, but this C library's heap is zero there,
which names descriptor 0, a valid file."""
import glob
import os
import re
import tempfile

import qemu_harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
RAMFS = {"io_uring_register"}
DISK = {"read-write", "iopoll"}


def test_the_liburing_suite_passes_or_skips():
    built = h.userland(os.path.join("liburing", "run"))
    progs = sorted(glob.glob(os.path.join(os.path.dirname(built), "*.t")))
    names = [os.path.basename(p)[:-2] for p in progs]
    assert len(names) >= 40, names
    files = {"bbtest/liburing.sh": os.path.join(HERE, "busybox", "liburing.sh"), "liburing/run": built}
    for n, p in zip(names, progs):
        sub = "ramfs/" if n in RAMFS else "disk/" if n in DISK else ""
        files["liburing/%s%s.t" % (sub, n)] = p
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(8 << 20)
        r = h.boot(elf=h.image(), mem_mb=256, bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/bbtest/liburing.sh",
                   initrd=h.userland_with(tmp, files), disks=[disk], timeout=400)
    h.check(r, expect=["== end\n"])
    results = dict(re.findall(r"(?m)^== (\S+) (\S+)\r?$", r.console))
    missing = [n for n in names if n not in results]
    assert not missing, (missing, r.tail())
    bad = ["%s %s" % (n, results[n]) for n in names if results[n] not in ("rc=0", "rc=77")]
    assert not bad, "\n".join(bad) + "\n" + r.console[-6000:]
