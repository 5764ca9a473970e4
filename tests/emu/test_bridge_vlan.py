"""A VLAN-filtering bridge on the machine: iproute2's `ip` switching
filtering, protocol and counters options, `bridge vlan add/del/set/show/
tunnelshow` changing and listing memberships, PVIDs, per-VLAN states and
tunnel maps, `bridge monitor vlan` seeing the announcements; and the
in-kernel suite that sends frames over two crossed ktnet pairs and checks
admission, learning and forwarding per VLAN."""
import re

import qemu_harness as h

SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link add br0 type bridge vlan_filtering 1
echo "add rc=$?"
ip link set ktnet0 master br0
ip link set ktnet0 up
ip link set br0 up
echo "== default"
bridge vlan show
echo "== add"
bridge monitor vlan > /monitor.txt &
sleep 1
bridge vlan add dev ktnet0 vid 10 pvid untagged
echo "rc=$?"
bridge vlan add dev ktnet0 vid 20-23
echo "rc=$?"
bridge vlan add dev br0 vid 20 self
echo "rc=$?"
bridge vlan show dev ktnet0
bridge -compressvlans vlan show dev ktnet0
bridge vlan show dev br0
echo "== bad"
bridge vlan add dev ktnet0 vid 4095
echo "rc=$?"
bridge vlan add dev ktnet1 vid 5
echo "rc=$?"
echo "== state"
bridge vlan set dev ktnet0 vid 21 state blocking
echo "rc=$?"
bridge vlan set dev ktnet0 vid 21 state 7
echo "rc=$?"
bridge -d vlan show dev ktnet0
echo "== del"
bridge vlan del dev ktnet0 vid 20-23
echo "rc=$?"
bridge vlan del dev ktnet0 vid 99
echo "rc=$?"
bridge vlan show dev ktnet0
echo "== tunnel"
bridge link set dev ktnet0 vlan_tunnel on
echo "rc=$?"
bridge vlan add dev ktnet0 vid 100-102
bridge vlan add dev ktnet0 vid 100-102 tunnel_info id 5000-5002
echo "rc=$?"
bridge vlan add dev ktnet0 vid 100 tunnel_info id 6000
echo "rc=$?"
bridge vlan tunnelshow dev ktnet0
echo "== bind"
ip link add link br0 name br0.10 type vlan id 10 bridge_binding on
echo "rc=$?"
# Shows br0.10 once its carrier is as expected (on: "yes"), or after 10 s.
show_when() {
    for i in 1 2 3 4 5 6 7 8 9 10; do
        if ip link show br0.10 | grep -q NO-CARRIER; then [ "$1" = no ] && break; else [ "$1" = yes ] && break; fi
        sleep 1
    done
    ip link show br0.10
}
ip link set br0.10 up
show_when yes
bridge vlan del dev ktnet0 vid 10
show_when no
bridge vlan add dev ktnet0 vid 10 pvid untagged
show_when yes
ip link set ktnet0 down
show_when no
ip link set ktnet0 up
sleep 1
ip link del br0.10
echo "== options"
ip link set br0 type bridge vlan_stats_per_port 1
echo "per-port rc=$?"
ip link set br0 type bridge vlan_protocol 802.1ad
echo "proto rc=$?"
ip link set br0 type bridge vlan_protocol 802.1Q
ip link set br0 type bridge vlan_default_pvid 4095
echo "pvid rc=$?"
ip link set br0 type bridge vlan_filtering 0
ip link set br0 type bridge vlan_default_pvid 2
echo "pvid2 rc=$?"
bridge vlan show dev ktnet0
echo "== monitor"
sleep 1
cat /monitor.txt
echo "== end"
reboot -f
"""


def _run():
    import os
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "brvlan.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/brvlan.sh",
                   initrd=h.userland_with(tmp, {"brvlan.sh": script}), timeout=120)
    h.check(r, expect=["== end\n"])
    return r, h.sections(r.console)


def _vids(text, dev):
    """The (vid, rest) rows `bridge vlan show` lists for dev."""
    rows, cur = [], None
    for line in text.splitlines():
        m = re.match(r"^(\S+)\s+(\d+)(.*)$", line)
        if m:
            cur = m.group(1)
            if cur == dev:
                rows.append((int(m.group(2)), m.group(3).strip()))
            continue
        m = re.match(r"^\s+(\d+)(.*)$", line)
        if m and cur == dev:
            rows.append((int(m.group(1)), m.group(2).strip()))
    return rows


def test_bridge_vlan_over_iproute2():
    r, s = _run()
    assert "add rc=0" in r.console, r.tail()
    assert not [l for l in r.lines if "RTNL: assertion failed" in l], r.tail()
    default = _vids(s["default"], "ktnet0")
    assert default == [(1, "PVID Egress Untagged")], s["default"]
    assert _vids(s["default"], "br0") == [(1, "PVID Egress Untagged")], s["default"]

    add = s["add"]
    assert add.count("rc=0") == 3, add
    rows = _vids(add, "ktnet0")
    # The new untagged PVID 10 takes the PVID from 1; the range adds four.
    assert (10, "PVID Egress Untagged") in rows and (1, "Egress Untagged") in rows, add
    assert [v for v, _ in rows].count(20) >= 1 and (23, "") in rows, add
    assert re.search(r"(?m)^\s+20-23\s*$", add), add  # the compressed listing
    assert (20, "") in _vids(add, "br0"), add

    bad = s["bad"]
    # Id 4095 is refused by the bridge; a device that is no port has no master.
    assert "Invalid argument" in bad and "Not supported" in bad and bad.count("rc=255") == 2, bad

    state = s["state"]
    assert state.count("rc=0") == 1 and "Invalid argument" in state, state
    assert re.search(r"(?m)^\s+21\s*\n\s+state blocking", state), state
    assert re.search(r"(?m)^\s+22-23\s*\n\s+state forwarding", state), state

    gone = s["del"]
    # Deleting an id the port lacks is no error.
    assert gone.count("rc=0") == 2, gone
    assert [v for v, _ in _vids(gone, "ktnet0")] == [1, 10], gone

    tun = s["tunnel"]
    assert tun.count("rc=0") == 2 and "File exists" in tun and "rc=255" in tun, tun
    assert re.search(r"ktnet0\s+100-102\s+5000-5002", tun), tun

    # A bound VLAN device has carrier while an up port is a member.
    shows = re.findall(r"br0\.10@br0: <([^>]*)>", s["bind"])
    assert "rc=0" in s["bind"] and len(shows) == 4, s["bind"]
    carrier = ["LOWER_UP" in f and "NO-CARRIER" not in f for f in shows]
    assert carrier == [True, False, True, False], s["bind"]

    opts = s["options"]
    assert "per-port rc=2" in opts, opts  # ports hold VLANs
    assert "proto rc=0" in opts, opts
    assert "pvid rc=2" in opts and "pvid2 rc=0" in opts, opts
    assert "Please disable vlan filtering to change default_pvid" not in r.console, r.tail()
    rows = _vids(opts, "ktnet0")
    # The port's PVID was 10 (user-chosen): default 1 -> 2 leaves it alone.
    assert (10, "PVID Egress Untagged") in rows, opts

    mon = s["monitor"]
    assert re.search(r"ktnet0\s+10 PVID Egress Untagged", mon), mon


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("brvlan"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("brvlan")]
    h.check(r, expect=["ktbrv0: port ", ") entered blocking state", ") entered forwarding state"], cases=cases)
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())
