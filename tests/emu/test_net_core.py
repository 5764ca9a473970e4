"""The net.core settings as the "sysctl." boot arguments reach them: bounds,
the JIT switch's refusal of 2, the JIT memory limit's lower bound, the
read-only receive-hash key, and the listen backlog cap of the initial name
space."""
import qemu_harness as h

ARGS = ("console=ttyS0,115200 sysctl.kernel.panic=1 sysctl.net.core.wmem_max=8000 "
        "sysctl.net.core.max_skb_frags=18 sysctl.net.core.bpf_jit_enable=2 "
        "sysctl.net.core.bpf_jit_enable=3 sysctl.net.core.netdev_rss_key=00 "
        "sysctl.net.core.somaxconn=abc sysctl.net.core.message_cost=2 fb_tunnels=none "
        "sysctl.net.core.bpf_jit_limit=0 sysctl.net.core.bpf_jit_limit=65536 "
        "rdinit=/missing root=/dev/ram rootfstype=ramfs")


def test_net_core_settings_from_the_command_line():
    r = h.boot(elf=h.image("morvu"), bootargs=ARGS, timeout=60)
    h.check(r)
    c = r.console
    bad = "Failed to set sysctl parameter 'net.core.%s': invalid value"
    assert bad % "max_skb_frags=18" in c, c
    assert bad % "bpf_jit_enable=3" in c, c
    assert bad % "somaxconn=abc" in c, c
    assert bad % "bpf_jit_limit=0" in c, c
    assert "sysctl parameter 'net.core.bpf_jit_enable=2'" in c and "EPERM" in c, c
    assert ("Failed to set sysctl parameter 'net.core.netdev_rss_key=00': permission denied (read-only?)"
            in c), c
    for ok in ("wmem_max=8000", "message_cost=2", "bpf_jit_limit=65536"):
        assert "'net.core.%s'" % ok not in c, c
    assert "parameter not found" not in c, c
