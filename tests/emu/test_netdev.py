"""Network devices seen from a program: the test image registers the
crossed ktnet pair, and /test/netdev drives it through interface requests
on a socket of the test family, /proc/net and /sys/class/net."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_ktnet_pair_from_user_space():
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=netdev", initrd=ARCHIVE, timeout=120)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    h.check(r, expect=["Run /init as init process\n", "netdev: the ktnet pair answered\n",
                       "user: PASS /test/netdev\n", "user: 1 passed, 0 failed\n"])
    assert not failed, failed
