"""The IPsec framework's net.core settings and the IPv4 glue's
net.ipv4.xfrm4_gc_thresh exist in the initial name space once IPv4 routing
has started: the "sysctl." boot arguments reach them and bad values are
refused."""
import qemu_harness as h

ARGS = ("console=ttyS0,115200 sysctl.kernel.panic=1 sysctl.net.core.xfrm_aevent_etime=12 "
        "sysctl.net.core.xfrm_aevent_rseqth=abc sysctl.net.core.xfrm_larval_drop=0 "
        "sysctl.net.core.xfrm_acq_expires=45 sysctl.net.core.xfrm_acq_expires=x7 "
        "sysctl.net.ipv4.xfrm4_gc_thresh=1000 sysctl.net.ipv4.xfrm4_gc_thresh=z fb_tunnels=none "
        "rdinit=/missing root=/dev/ram rootfstype=ramfs")


def test_xfrm_settings_from_the_command_line():
    r = h.boot(elf=h.image("morvu"), bootargs=ARGS, timeout=60)
    h.check(r)
    c = r.console
    bad = "Failed to set sysctl parameter 'net.core.%s': invalid value"
    assert bad % "xfrm_aevent_rseqth=abc" in c, c
    assert bad % "xfrm_acq_expires=x7" in c, c
    assert "Failed to set sysctl parameter 'net.ipv4.xfrm4_gc_thresh=z': invalid value" in c, c
    for ok in ("xfrm_aevent_etime=12", "xfrm_larval_drop=0", "xfrm_acq_expires=45"):
        assert "'net.core.%s'" % ok not in c, c
    assert "'net.ipv4.xfrm4_gc_thresh=1000'" not in c, c
    assert "parameter not found" not in c, c
