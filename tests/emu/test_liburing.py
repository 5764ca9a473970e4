"""liburing's own test programs (the Debian source the user space is built
from, see tools/userland/build.sh) against the kernel's rings, in one boot:
every one must pass or skip within 60 s, with no kernel complaint. Most run
in a directory on tmpfs; io_uring_register in one on ramfs, whose
file-backed mappings are no shared memory; read-write and iopoll (a
busy-poll ring) on a test disk with a poll queue, the one place here that
takes direct I/O. In the same boot /liburing/again reads a second disk
whose driver answers "try again" at sectors 8 (once), 16 (twice) and 24
(once) through a busy-poll ring: a read answered so is issued once more
from its task, unless it asked not to wait, and posts one completion.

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


# The again disk's image: byte o is ((o >> 9) * 31 + o) & 0xff, as the
# program checks.
AGAIN_SECTORS = 64
AGAIN_AT = [8, 1, 16, 2, 24, 1]


def again_image(path):
    with open(path, "wb") as f:
        f.write(bytes((((o >> 9) * 31 + o) & 0xff) for o in range(AGAIN_SECTORS * 512)))


def test_the_liburing_suite_passes_or_skips():
    built = h.userland(os.path.join("liburing", "run"))
    progs = sorted(glob.glob(os.path.join(os.path.dirname(built), "*.t")))
    names = [os.path.basename(p)[:-2] for p in progs]
    assert len(names) >= 40, names
    files = {"bbtest/liburing.sh": os.path.join(HERE, "busybox", "liburing.sh"), "liburing/run": built,
             "liburing/again": os.path.join(os.path.dirname(built), "again")}
    for n, p in zip(names, progs):
        sub = "ramfs/" if n in RAMFS else "disk/" if n in DISK else ""
        files["liburing/%s%s.t" % (sub, n)] = p
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(8 << 20)
        again = os.path.join(tmp, "again.img")
        again_image(again)
        r = h.boot(elf=h.image(), mem_mb=256, bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/bbtest/liburing.sh",
                   initrd=h.userland_with(tmp, files),
                   disks=[(disk, {"poll-queues": True}), (again, {"again-at": AGAIN_AT})], timeout=400)
    h.check(r, expect=["again: done\n", "== end\n"])
    results = dict(re.findall(r"(?m)^== (\S+) (\S+)\r?$", r.console))
    missing = [n for n in names if n not in results]
    assert not missing, (missing, r.tail())
    bad = ["%s %s" % (n, results[n]) for n in names if results[n] not in ("rc=0", "rc=77")]
    assert not bad, "\n".join(bad) + "\n" + r.console[-6000:]

    # The polled re-issue: the image's bytes after one re-issue; no second
    # issue for RWF_NOWAIT (8); the second "try again" is the result (Mend:
    # a device that always answers so does not keep a busy-poll ring going).
    reads = re.findall(r"(?m)^again: sector (\d+) flags (\d+) res (-?\d+) cqes (\d+) data (\S+)\r?$", r.console)
    assert reads == [("8", "0", "4096", "1", "ok"), ("24", "8", "-11", "1", "-"), ("16", "0", "-11", "1", "-")], \
        (reads, r.tail())
    answered = re.findall(r"ktd1: read at sector (\d+) answered again", r.console)
    assert answered == ["8", "24", "16", "16"], answered
