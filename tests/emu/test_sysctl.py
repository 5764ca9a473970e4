"""The "sysctl." boot arguments: a known entry is set, an unknown one and one
without a value are reported, and the boot carries on."""
import os
import subprocess
import sys
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ARGS = ("console=ttyS0,115200 sysctl.kernel.panic=7 sysctl.kernel.nonexistent=1 "
        "sysctl.kernel.panic_on_warn sysctl/vm/swappiness=abc")


def _archive_with_an_init():
    """An archive whose /init exists but cannot run: the root stays the
    initial RAM file system (no root device is looked for), the boot gets
    as far as the sysctl arguments and ends in the no-init panic."""
    tmp = tempfile.mkdtemp(prefix="sysctl-")
    body = os.path.join(tmp, "init")
    with open(body, "w") as f:
        f.write("#!/missing-interpreter\n")
    listing = os.path.join(tmp, "list")
    with open(listing, "w") as f:
        f.write("file /init %s 0755 0 0\n" % body)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_initramfs.py"), "-o", out, listing],
                   check=True)
    return out


def test_sysctl_boot_arguments():
    r = h.boot(elf=h.image("morvu"), bootargs=ARGS, initrd=_archive_with_an_init(), timeout=30)
    h.check(r)
    assert ("Failed to set sysctl parameter 'kernel.nonexistent=1': parameter not found"
            in r.console), r.console
    assert ("Setting sysctl args: `' invalid for parameter `sysctl.kernel.panic_on_warn'"
            in r.console), r.console
    assert ("Failed to set sysctl parameter 'vm/swappiness=abc': invalid value"
            in r.console), r.console
    assert "sysctl table check failed" not in r.console
    assert "sysctl duplicate entry" not in r.console
    assert "failed when register_sysctl" not in r.console
