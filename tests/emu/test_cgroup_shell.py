"""Control groups driven by busybox: cgroup2 on /sys/fs/cgroup with a
group, a limit and a move, then a named v1 hierarchy whose release agent,
a shell script, runs when its group empties; then memory groups on two
test disks (memcg.sh): a group at its limit reclaims only its own pages,
memory.low and memory.min protect a neighbour's cache, a group's writer is
held to its own dirty limit, a failing slice of the disk fails dd's fsync,
and a group dirtying another's inode flushes that group's context."""
import os
import re
import sys
import tempfile
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_busybox as bb  # noqa: E402

MB = 1 << 20


def pattern_disk(path, size):
    """A disk whose every 4 KiB page names its number."""
    with open(path, "wb") as f:
        for page in range(size // 4096):
            f.write((b"%08d " % page) * 455 + b"\n" * 1)


def figures(text):
    """The "name value" lines of a section, as name -> [values]."""
    out = {}
    for name, value in re.findall(r"(?m)^([a-z0-9_]+) (-?\d+)\r?$", text):
        out.setdefault(name, []).append(int(value))
    return out


def test_busybox_drives_cgroup2_and_a_v1_hierarchy():
    with tempfile.TemporaryDirectory() as tmp:
        blank = os.path.join(tmp, "blank.img")
        with open(blank, "wb") as f:
            f.truncate(32 * MB)
        pat = os.path.join(tmp, "pattern.img")
        pattern_disk(pat, 8 * MB)
        r = h.boot(elf=h.image(), bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/bbtest/cgroup.sh",
                   initrd=bb.archive(tmp, ["cgroup.sh", "cgagent.sh", "memcg.sh"]), timeout=400,
                   disks=[(blank, {"completion-delay-us": 1000}), pat])
    h.check(r, expect=["== cgroup2\n", "== v1\n", "== memcg isolation\n", "== memcg protection\n",
                       "== memcg dirty\n", "== memcg foreign\n", "== end\n"])
    s = h.sections(r.console)
    v2 = s["cgroup2"]
    assert "mount rc=0" in v2 and "rmdir rc=0" in v2, v2
    assert "cpu io memory pids rdma" in v2, v2
    assert re.search(r"(?m)^0::/sh\r?$", v2), v2
    assert "max=5" in v2, v2
    v1 = s["v1"]
    assert "mount rc=0" in v1 and "rmdir rc=0" in v1 and "umount rc=0" in v1, v1
    self_pid = re.search(r"(?m)^self=(\d+)\r?$", v1).group(1)
    assert re.search(r"(?m)^%s\r?$" % self_pid, v1), v1
    assert re.search(r"(?m)^\d+:name=sh:/g\r?$", v1), v1
    assert re.search(r"(?m)^0\r?$", v1), v1
    assert re.search(r"(?m)^agent: /g\r?$", v1), v1
    assert "#subsys_name\thierarchy\tnum_cgroups\tenabled" in v1, v1

    # A at 16 MB reads all of ktd0 and reclaims its own pages; B's cache
    # and its scan and steal counts do not move.
    iso = figures(s["memcg isolation"])
    one = lambda name: iso[name][0]  # noqa: E731
    assert one("b_file_before") >= 7.5 * MB, iso
    assert abs(one("b_file_after") - one("b_file_before")) <= 256 * 1024, iso
    assert one("b_pgscan_after") == one("b_pgscan_before"), iso
    assert one("b_pgsteal_after") == one("b_pgsteal_before"), iso
    assert one("a_rc") == 0 and one("a_max_events") > 0 and one("a_pgsteal") > 0, iso
    assert one("a_current") <= 16 * MB, iso

    # Within its low B keeps its cache and is not told; above a lower low
    # it gives down to about that much; with only A's anonymous memory
    # left to take, its low is broken and counted; within its min never:
    # A is killed instead.
    prot = figures(s["memcg protection"])
    assert prot["low10_b_file"][0] >= 7.5 * MB and prot["low10_b_low"][0] == 0, prot
    assert 3 * MB <= prot["low4_b_file"][-1] <= 6 * MB, prot
    assert prot["low4_b_low"][0] == 0, prot
    assert prot["anon_rc"][0] == 0, prot
    assert prot["anon_b_low"][0] >= 1, prot
    assert prot["anon_b_file_after"][0] < prot["anon_b_file_before"][0], prot
    assert prot["min_rc"][0] != 0 and prot["min_g_oom_kill"][0] == 1, prot
    assert prot["min_b_file_after"][0] >= prot["min_b_file_before"][0] - 256 * 1024, prot

    # The group's dirty and writeback pages stay within its own limit; the
    # same copy from the root group goes past that, held by the global
    # limits only. Every slice reads back the pattern; a failing slice
    # fails the fsync and leaves the others as they were.
    dirty = figures(s["memcg dirty"])
    assert dirty["group_copy_rc"] == [0] * 4, dirty
    assert dirty["group_over"] == [0] * 4 and min(dirty["group_samples"]) > 0, s["memcg dirty"]
    assert dirty["root_copy_rc"][0] == 0, dirty
    assert dirty["root_worst_kb"][0] * 1024 > 16 * MB // 5 + MB, dirty
    assert max(dirty["group_worst"]) < dirty["root_worst_kb"][0] * 1024, dirty
    for i in range(4):
        assert dirty["slice_%d_cmp" % i] == [0], dirty
    assert dirty["failing_copy_rc"][0] != 0, dirty
    for i in (0, 2, 3):
        assert dirty["after_fail_slice_%d_cmp" % i] == [0], dirty

    # B dirtied ktd1 and sleeps; A's throttling on more of that inode
    # flushes B's context: the disk's writes rise while B still sleeps.
    frn = figures(s["memcg foreign"])
    assert frn["b_dirty"][0] >= MB, frn
    assert frn["a_rc"][0] == 0 and frn["b_still_asleep"] == [1], frn
    assert frn["writes_after"][0] > frn["writes_before"][0], frn
