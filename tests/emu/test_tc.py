"""iproute2's `tc` from the user space against the test image's ktnet0:
adding a root qdisc with an automatic handle, changing, replacing and
deleting it back to the default, the refusals a user sees, the class list
of the root, the statistics lines, an action request for a kind that no
module provides, /proc/net/psched, and the default kind as root and as a
user sets it."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set ktnet0 up
echo "== version"
tc -V
echo "== default"
tc qdisc show dev ktnet0
echo "rc=$?"
ip link show dev ktnet0
echo "== add"
tc qdisc add dev ktnet0 root fq_codel
echo "rc=$?"
tc qdisc show dev ktnet0
ip link show dev ktnet0
echo "== again"
tc qdisc add dev ktnet0 root handle 8001: fq_codel
echo "rc=$?"
echo "== change"
tc qdisc change dev ktnet0 root fq_codel limit 100 ecn
echo "rc=$?"
tc qdisc show dev ktnet0
echo "== stats"
tc -s qdisc show dev ktnet0
echo "rc=$?"
echo "== classes"
tc class show dev ktnet0
echo "rc=$?"
echo "== replace"
tc qdisc replace dev ktnet0 root pfifo limit 5
echo "rc=$?"
tc qdisc show dev ktnet0
ip link show dev ktnet0
echo "== unknown"
tc qdisc replace dev ktnet0 root nosuchkind
echo "rc=$?"
echo "== user"
chpst -u 1000:1000 tc qdisc del dev ktnet0 root
echo "rc=$?"
echo "== del"
tc qdisc del dev ktnet0 root
echo "rc=$?"
tc qdisc show dev ktnet0
ip link show dev ktnet0
echo "== del again"
tc qdisc del dev ktnet0 root
echo "rc=$?"
echo "== gact"
tc actions add action gact drop
echo "rc=$?"
echo "== gact ls"
tc actions ls action gact
echo "rc=$?"
echo "== psched"
cat /proc/net/psched
echo "== default kind"
cat /proc/sys/net/core/default_qdisc
echo pfifo > /proc/sys/net/core/default_qdisc
echo "rc=$?"
ip link set ktnet1 up
tc qdisc show dev ktnet1
ip link show dev ktnet1
echo "== default nosuch"
echo nosuch > /proc/sys/net/core/default_qdisc
echo "rc=$?"
cat /proc/sys/net/core/default_qdisc
echo "== default user"
chpst -u 1000:1000 sh -c 'echo pfifo_fast > /proc/sys/net/core/default_qdisc'
echo "rc=$?"
cat /proc/sys/net/core/default_qdisc
echo "== end"
reboot -f
"""

FQ_OPTS = ("limit 10240p flows 1024 quantum 1514 target 5ms interval 100ms memory_limit 4Mb ecn drop_batch 64")


def _boot():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "tctest.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/tctest.sh",
                   initrd=h.userland_with(tmp, {"tctest.sh": script}), timeout=120)
    h.check(r, expect=["== end\n"])
    return r, h.sections(r.console)


def _link_qdisc(text, dev="ktnet0"):
    """The kind `ip link show` names for the device."""
    m = re.search(r"(?m)^\d+: %s: <[^>]*> mtu \d+ qdisc (\S+) " % dev, text)
    return m.group(1) if m else None


def test_tc_qdisc_add_change_replace_delete():
    r, s = _boot()
    # `ip link` names the root's kind as `tc` shows it, after every change.
    for section, kind in (("default", "fq_codel"), ("add", "fq_codel"), ("replace", "pfifo"), ("del", "fq_codel")):
        assert _link_qdisc(s[section]) == kind, (section, s[section])
    assert _link_qdisc(s["default kind"], "ktnet1") == "pfifo", s["default kind"]
    assert not [l for l in r.lines if "RTNL: assertion failed" in l], r.tail()
    assert "tc utility, iproute2-6.1" in s["version"], s["version"]

    # The default qdisc has handle 0 and counts the root's reference.
    assert re.search(r"(?m)^qdisc fq_codel 0: root refcnt 2 ", s["default"]), s["default"]

    # The first automatic handle after boot.
    add = s["add"]
    assert add.startswith("\nrc=0\n"), add
    assert "qdisc fq_codel 8001: root refcnt 2 " + FQ_OPTS in add, add
    # This client is built without the library that reads extended
    # acknowledgements: it prints the error number only (the texts are the
    # host tests' business).
    assert "RTNETLINK answers: File exists" in s["again"] and "rc=0" not in s["again"], s["again"]

    change = s["change"]
    assert "rc=0" in change and re.search(r"qdisc fq_codel 8001: root refcnt 2 limit 100p .* ecn ", change), change

    stats = s["stats"]
    assert re.search(r"(?m)^ Sent \d+ bytes \d+ pkt \(dropped \d+, overlimits 0 requeues \d+\)", stats), stats
    assert re.search(r"(?m)^ backlog \d+b \d+p requeues \d+", stats), stats
    assert re.search(r"maxpacket \d+ drop_overlimit \d+ new_flow_count \d+ ecn_mark \d+", stats), stats
    assert re.search(r"new_flows_len \d+ old_flows_len \d+", stats), stats
    assert "rc=0" in stats, stats
    assert s["classes"].split() == ["rc=0"], "no flow is active: " + s["classes"]

    rep = s["replace"]
    assert "rc=0" in rep and re.search(r"(?m)^qdisc pfifo 8002: root refcnt 2 limit 5p", rep), rep

    assert "RTNETLINK answers: No such file or directory" in s["unknown"], s["unknown"]
    assert "Operation not permitted" in s["user"] and "rc=0" not in s["user"], s["user"]

    # No action kind is built in: the client's request loads nothing.
    assert "RTNETLINK answers: No such file or directory" in s["gact"] and "rc=0" not in s["gact"], s["gact"]
    assert s["gact ls"].split() == ["rc=0"], s["gact ls"]

    # Timer figures with high-resolution timers on.
    assert s["psched"].split("\n")[1] == "000003e8 00000040 000f4240 3b9aca00", s["psched"]
    dflt = s["default kind"]
    assert dflt.split("\n")[1] == "fq_codel" and "rc=0" in dflt, dflt
    assert re.search(r"(?m)^qdisc pfifo 0: root refcnt 2 limit \d+p", dflt), dflt
    nosuch = s["default nosuch"]
    assert "rc=0" not in nosuch and nosuch.rstrip().endswith("\npfifo"), nosuch
    # A user cannot open the setting for writing (the shell's own status
    # here does not tell).
    user = s["default user"]
    assert "Permission denied" in user and user.rstrip().endswith("\npfifo"), user

    gone = s["del"]
    assert "rc=0" in gone and re.search(r"(?m)^qdisc fq_codel 0: root refcnt 2 ", gone), gone
    again = s["del again"]
    assert "RTNETLINK answers: No such file or directory" in again and "rc=0" not in again, again


def test_action_requests_replayed_in_the_kernel():
    # The client refuses a kind it has no parser for before sending
    # anything, so the test kind's requests are replayed by the suite.
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("tc_act"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("tc_act")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
