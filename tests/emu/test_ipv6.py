"""IPv6 on the machine: the stack starts with the boot, `ip -6 addr`
shows ::1 on lo and the link-local address from ktnet0's MAC, a global
address is added (once only), listed and deleted, an ordinary user is
refused; and the in-kernel suite over a ktnet pair: echo reply after
neighbour resolution, advertisements for solicitations, duplicate-address
detection, the routes an address brings and the parameter problem for an
unknown next header, their costs; the "disable_ipv6" and "autoconf" parameters as
the default interface settings; and a start-up failing at the routes
step, undone."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
ip link set ktnet0 up
sleep 2
echo "== show"
ip -6 addr show
echo "== add"
ip -6 addr add 2001:db8:1::1/64 dev ktnet0
echo "rc=$?"
ip -6 addr add 2001:db8:1::1/64 dev ktnet0
echo "rc=$?"
chpst -u 1000:1000 ip -6 addr add 2001:db8:1::2/64 dev ktnet0
echo "rc=$?"
ip -6 addr show dev ktnet0
echo "== del"
ip -6 addr del 2001:db8:1::1/64 dev ktnet0
echo "rc=$?"
ip -6 addr del 2001:db8:1::1/64 dev ktnet0
echo "rc=$?"
ip -6 addr show dev ktnet0
echo "== down"
ip link set ktnet0 down
ip -6 addr show dev ktnet0
echo "rc=$?"
echo "== param"
cat /sys/module/ipv6/parameters/disable /sys/module/ipv6/parameters/disable_ipv6 /sys/module/ipv6/parameters/autoconf
echo "== end"
reboot -f
"""


def archive(tmp):
    script = os.path.join(tmp, "ip6test.sh")
    with open(script, "w") as f:
        f.write(SCRIPT)
    return h.userland_with(tmp, {"ip6test.sh": script})


def test_ipv6_addresses_with_iproute2():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/ip6test.sh", initrd=archive(tmp),
                   timeout=120)
    h.check(r, expect=["== end\n"])
    assert "NET: Registered protocol family 10" in r.console, r.tail()
    assert "Segment Routing with IPv6" in r.console, r.tail()
    s = h.sections(r.console)

    show = s["show"]
    assert re.search(r"inet6 ::1/128 scope host", show), show
    # ktnet0's MAC 02:6b:74:00:00:01, the universal bit inverted.
    assert re.search(r"inet6 fe80::6b:74ff:fe00:1/64 scope link\s", show), show
    assert "tentative" not in show, show

    add = s["add"]
    assert add.count("rc=0") == 1, add
    assert "RTNETLINK answers: File exists" in add, add
    assert "RTNETLINK answers: Operation not permitted" in add, add
    assert "inet6 2001:db8:1::1/64 scope global" in add, add
    assert "2001:db8:1::2" not in add.split("rc=", 3)[-1], add

    gone = s["del"]
    assert gone.count("rc=0") == 1 and "RTNETLINK answers: Address not available" in gone, gone
    assert "2001:db8:1::1" not in gone and "fe80::6b:74ff:fe00:1/64" in gone, gone

    # Down takes every address away.
    assert "inet6" not in s["down"], s["down"]
    assert s["param"].split() == ["0", "0", "1"], s["param"]


def test_ipv6_disabled_by_parameter():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ipv6.disable=1 rdinit=/ip6test.sh",
                   initrd=archive(tmp), timeout=120)
    h.check(r, expect=["== end\n"])
    assert r.console.count("IPv6: Loaded, but administratively disabled, reboot required to enable") == 1, r.tail()
    assert "NET: Registered protocol family 10" not in r.console, r.tail()
    s = h.sections(r.console)
    assert "inet6" not in s["show"], s["show"]
    assert s["param"].split() == ["1", "0", "1"], s["param"]


PARAMS_SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "== conf"
cat /proc/sys/net/ipv6/conf/default/disable_ipv6 /proc/sys/net/ipv6/conf/default/autoconf
cat /sys/module/ipv6/parameters/disable_ipv6 /sys/module/ipv6/parameters/autoconf
echo "== end"
reboot -f
"""


def test_parameters_set_the_default_interface_settings():
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "ip6params.sh")
        with open(script, "w") as f:
            f.write(PARAMS_SCRIPT)
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ipv6.disable_ipv6=1 ipv6.autoconf=0 "
                   "rdinit=/ip6params.sh", initrd=h.userland_with(tmp, {"ip6params.sh": script}), timeout=120)
    h.check(r, expect=["== end\n"])
    assert h.sections(r.console)["conf"].split() == ["1", "0", "1", "0"], r.tail()


def test_the_ipv6_nd_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("ipv6_nd"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("ipv6_nd")]
    h.check(r, cases=cases)
    assert len(cases) == 8 and all(ok for _, ok in cases), (cases, r.tail())
    return cases


def test_the_source_route_bench_reaches_the_route_input():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("srcroute_bench"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("srcroute_bench")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
    m = re.search(r"bench: srcroute Segment Routing receive of 3 segments to the route's input (\d+) instructions "
                  r"\(re-route (\d+)\), RPL receive of 4 addresses (\d+)", r.console)
    assert m and all(int(x) > 0 for x in m.groups()), r.tail()


def test_the_forwarding_lookup_bench_takes_the_learned_mtus():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("fib_lookup_bench"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("fib_lookup_bench")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
    m = re.search(r"bench: fib_lookup bpf_fib_lookup from XDP over 1000 routes with an exception, "
                  r"IPv4 (\d+) instructions, IPv6 (\d+)", r.console)
    assert m and all(int(x) > 0 for x in m.groups()), r.tail()


def test_a_start_up_failing_at_the_routes_step_unwinds():
    r = h.boot(bootargs="console=ttyS0,115200 ipv6_fail_step=14 " + h.suites_args("ipv6_failed_start", manual=True),
               timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("ipv6_failed_start")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
    assert "IPv6: start-up failed: -12" in r.console, r.tail()
    # The family came and went; nothing of the later steps ran.
    assert r.console.index("NET: Registered protocol family 10") < r.console.index(
        "NET: Unregistered protocol family 10") < r.console.index("IPv6: start-up failed: -12"), r.tail()
    assert "Segment Routing with IPv6" not in r.console, r.tail()
