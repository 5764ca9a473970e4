"""Ping sockets, the net.ipv4 settings and the IPv4 statistics files: the
user program on a boot of its own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_ping_socket_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=ping_sock",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/ping_sock" in r.lines, r.tail()
    parity = "ip_local_port_range: prefer different parity for start/end values."
    assert sum(parity in line for line in r.lines) == 1, r.tail()
    h.check(r, expect=["Run /init as init process\n",
                       "ip_local_port_range: prefer different parity for start/end values.\n"])
