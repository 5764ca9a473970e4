"""Control groups driven by busybox: cgroup2 on /sys/fs/cgroup with a
group, a limit and a move, then a named v1 hierarchy whose release agent,
a shell script, runs when its group empties."""
import os
import re
import sys
import tempfile
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_busybox as bb  # noqa: E402


def test_busybox_drives_cgroup2_and_a_v1_hierarchy():
    with tempfile.TemporaryDirectory() as tmp:
        r = bb.boot_script("cgroup.sh", initrd=bb.archive(tmp, ["cgroup.sh", "cgagent.sh"]))
    h.check(r, expect=["== cgroup2\n", "== v1\n", "== end\n"])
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
