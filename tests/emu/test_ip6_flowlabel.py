"""Flow labels and echo-socket errors over IPv6 on "lo": the user program
on a boot of its own, with the reflect refusal it provokes on purpose."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_ip6_flowlabel_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=ip6_flowlabel",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/ip6_flowlabel" in r.lines, r.tail()
    assert any("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable" in line
               for line in r.lines), r.tail()
    h.check(r, expect=["Run /init as init process\n"])
