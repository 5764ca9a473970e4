"""A bulk UDP transfer over eTSEC on the patched emulator: the guest's
/test/udp_bulk sends 1,000 datagrams of 1,000 bytes to the peer of
netpeer.py and takes 1,000 back, both ways paced by acknowledgements every
32 datagrams. The peer sees the guest's datagrams complete, in order and
with checksums that hold; the guest checks the other direction."""
import os
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
ENABLE = '&etsec_bus { status = "okay"; };\n'


def test_a_megabyte_each_way_arrives_complete_and_in_order():
    emulator = h.etsec_emulator()
    peer = netpeer.Peer()
    bulk = peer.add(9000, netpeer.UdpBulk(1000))
    peer.start()
    try:
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=udp_bulk",
                   initrd=ARCHIVE, timeout=240, serial2="null", emulator=emulator, extra_dts=ENABLE,
                   extra_args=peer.netdev_args())
    finally:
        peer.stop = True
        peer.join(10)
    failed = [l for l in r.lines if l.startswith("  FAIL ")]
    assert not failed, "\n".join(failed) + "\n" + r.tail()
    assert "user: PASS /test/udp_bulk" in r.lines, r.tail()
    assert "udp_bulk: 1000 datagrams sent, 1000 received, of 1000 bytes" in r.lines, r.tail()
    assert not peer.errors, peer.errors
    assert peer.bad_checksums == 0 and bulk.corrupt == 0, (peer.bad_checksums, bulk.corrupt)
    assert bulk.received == list(range(1000)), bulk.received[:40]
    assert bulk.sent == 1000 and bulk.acks[-1] == 1000, (bulk.sent, bulk.acks[-3:])
    h.check(r, expect=["Run /init as init process\n"])
