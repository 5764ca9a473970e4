"""Programs built for the BPF target attached from user space: XDP on "lo"
in generic mode through a link (drop, pass, a redirect through a device
map, the link updated and detached), the forwarding lookup's programs (a
lookup on "lo" with forwarding off, the forwarder loaded) and cgroup packet
programs linked for egress and ingress, each counting what it judged in a
map read back by the test."""
import os
import qemu_harness as h


def test_the_attached_programs_pass():
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=bpf_xdp,bpf_fib,bpf_cg_skb",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/bpf_xdp" in r.lines, r.tail()
    assert "user: PASS /test/bpf_fib" in r.lines, r.tail()
    assert "user: PASS /test/bpf_cg_skb" in r.lines, r.tail()
    assert "user: 3 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
