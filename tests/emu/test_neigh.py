"""Neighbour resolution on the machine over the ktnet pair with the
test-only table: a solicit answered by the far end confirms the entry and
releases its queue; an unanswered one probes three times a second apart
and fails, reporting its queued packet. Then /test/neigh on the test image:
"ip neigh"-shaped requests on the ARP table of the ktnet pair, the
neighbour parameter files, other name spaces and an unprivileged sender."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("neigh"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("neigh")]
    h.check(r, cases=cases)
    assert len(cases) == 4 and all(ok for _, ok in cases), (cases, r.tail())


def test_neighbour_requests_from_a_program():
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=neigh", initrd=ARCHIVE, timeout=120)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    h.check(r, expect=["Run /init as init process\n", "neigh: the ktnet pair answered\n",
                       "user: PASS /test/neigh\n", "user: 1 passed, 0 failed\n"])
    assert not failed, failed


IP_NEIGH = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link add br9 type bridge
ip link set br9 up
echo "== add"
ip neigh add 10.7.0.2 lladdr 02:00:00:00:00:02 dev br9 nud permanent
echo "rc=$?"
ip neigh add 10.7.0.5 lladdr 02:00:00:00:00:05 dev br9 nud stale
echo "rc=$?"
ip neigh show dev br9
echo "== replace"
ip neigh add 10.7.0.5 lladdr 02:00:00:00:00:06 dev br9
echo "rc=$?"
ip neigh show 10.7.0.5 dev br9
ip neigh replace 10.7.0.5 lladdr 02:00:00:00:00:07 dev br9 nud stale
echo "rc=$?"
ip neigh show 10.7.0.5 dev br9
echo "== proxy"
ip neigh add proxy 10.7.0.9 dev br9
echo "rc=$?"
ip neigh show proxy
ip neigh del proxy 10.7.0.9 dev br9
echo "rc=$?"
ip neigh show proxy
echo "== flush"
ip neigh flush dev br9
echo "rc=$?"
ip neigh show dev br9
echo "== refuse"
ip neigh del 10.7.0.99 dev br9
echo "rc=$?"
ip neigh add 10.7.0.3 lladdr 02:00:00:00:00:03 dev nosuch0
echo "rc=$?"
ip neigh add 10.7.0.3 lladdr 02:00:00:03 dev br9
echo "rc=$?"
ip neigh show dev br9
echo "== end"
reboot -f
"""


def test_ip_neigh_over_iproute2():
    """iproute2's ip on a bridge's ARP entries: add and show, a plain add
    that cannot change an existing entry and a replace that does, proxy
    entries, flush keeping the permanent entry, and refusals that change
    nothing."""
    import re
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "neigh.sh")
        with open(script, "w") as f:
            f.write(IP_NEIGH)
        archive = h.userland_with(tmp, {"neigh.sh": script})
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/neigh.sh", initrd=archive, timeout=120)
    h.check(r, expect=["== end\n"])
    s = h.sections(r.console)
    add = s["add"]
    assert add.count("rc=0") == 2, add
    assert re.search(r"(?m)^10\.7\.0\.2 lladdr 02:00:00:00:00:02 PERMANENT", add), add
    assert re.search(r"(?m)^10\.7\.0\.5 lladdr 02:00:00:00:00:05 STALE", add), add
    rep = s["replace"]
    assert "File exists" in rep and "rc=2" in rep, rep
    assert "02:00:00:00:00:06" not in rep, rep
    assert re.search(r"(?m)^10\.7\.0\.5 lladdr 02:00:00:00:00:05 STALE", rep), rep
    assert re.search(r"(?m)^10\.7\.0\.5 lladdr 02:00:00:00:00:07 STALE", rep), rep
    assert rep.count("rc=0") == 1, rep
    proxy = s["proxy"]
    shown = re.findall(r"(?m)^10\.7\.0\.9 dev br9 +proxy", proxy)
    assert proxy.count("rc=0") == 2 and len(shown) == 1, proxy
    flush = s["flush"]
    assert "rc=0" in flush, flush
    assert re.search(r"(?m)^10\.7\.0\.2 lladdr 02:00:00:00:00:02 PERMANENT", flush), flush
    assert "10.7.0.5" not in flush, flush
    refuse = s["refuse"]
    assert "No such file or directory" in refuse, refuse
    assert 'Cannot find device "nosuch0"' in refuse, refuse
    assert refuse.count("rc=2") == 2 and "rc=1" in refuse and "rc=0" not in refuse, refuse
    assert re.search(r"(?m)^10\.7\.0\.2 lladdr 02:00:00:00:00:02 PERMANENT *\r?$", refuse), refuse
    assert "10.7.0.3" not in refuse.split("rc=")[-1], refuse
