"""The busybox user space from a squashfs root: the tree tools/userland/
makes, packed as it packs root.sqfs (xz, 128 KiB blocks, the console and
null nodes), in the "rootfs" partition of the test flash (read through
mtdblock) and on a test RAM disk, mounts read-only as "/", init runs from
it, and the shell sees the mount, the files and a refused write; the same
tree with the PowerPC branch filter, 256 KiB blocks and a 192 KiB
dictionary reaches the prompt too."""
import os
import re
import subprocess
import tempfile
import qemu_harness as h

BOOTARGS = "console=ttyS0,115200 ktest_skip=all"
COMMANDS = (b"mount\n", b"cat /proc/mounts\n", b"ls /bin\n", b"cat /etc/hostname\n", b"touch /x\n",
            b"ls -l /bin/busybox\n", b"cat /bin/busybox > /dev/null; echo $?\n", b"echo done-$((1+1))\n")
MOUNTED = re.compile(r"VFS: Mounted root \(squashfs filesystem\) readonly on device (\d+):(\d+)\.")
ROOTFS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "rootfs"; reg = <0x0 0x0>; read-only; };
"""


def _output(r, command):
    """What the shell printed for one typed command."""
    text = r.console.replace("\r", "")
    after = text.split("/ # " + command + "\n", 1)
    assert len(after) == 2, (command, r.tail())
    return after[1].split("/ # ", 1)[0].splitlines()


def _tree():
    return os.path.join(os.path.dirname(h.userland("root.sqfs")), "root")


def _image(tmp, *flags):
    """The tree packed as tools/userland/build.sh packs it, with more flags."""
    image = os.path.join(tmp, "root.sqfs")
    subprocess.run(["mksquashfs", _tree(), image, "-comp", "xz", "-all-root", "-noappend", "-quiet",
                    "-p", "dev/console c 600 0 0 5 1", "-p", "dev/null c 666 0 0 1 3"] + list(flags),
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    # A whole number of sectors for the disk.
    with open(image, "ab") as f:
        f.write(b"\0" * (-os.path.getsize(image) % 4096))
    return image


def _on_flash(image, send):
    return dict(bootargs=BOOTARGS, flash=[h.Flash(node="ktflash0", image=image, partitions=ROOTFS)], timeout=120,
                send=send, stop_on=r"(?m)^done-2\r?$")


def _on_disk(image, send):
    return dict(bootargs=BOOTARGS + " root=/dev/ktd0", disks=[image], timeout=120, send=send,
                stop_on=r"(?m)^done-2\r?$")


def _check_session(r, device):
    tree = _tree()
    assert r.reason == "matched", r.tail()
    h.check(r, expect=["squashfs: version 4.0 (2009/01/31)\n", "init: ready\n"], require_reset=False)
    m = MOUNTED.search(r.console)
    assert m and (int(m.group(1)), int(m.group(2))) == device, r.tail()
    assert "Kernel panic" not in r.console and "Read-only file system" not in r.console.split("init: ready")[0], \
        r.tail()
    mounts = _output(r, "cat /proc/mounts")
    root = [line for line in mounts if line.startswith("/dev/root / ")]
    assert len(root) == 1 and root[0].startswith("/dev/root / squashfs ro,"), mounts
    assert any(line.startswith("devpts /dev/pts devpts ") for line in mounts), mounts
    assert any(line.startswith("/dev/root on / type squashfs (ro,") for line in _output(r, "mount")), r.tail()
    assert sorted(" ".join(_output(r, "ls /bin")).split()) == sorted(os.listdir(os.path.join(tree, "bin")))
    with open(os.path.join(tree, "etc", "hostname")) as f:
        assert _output(r, "cat /etc/hostname") == [f.read().strip()]
    assert _output(r, "touch /x") == ["touch: /x: Read-only file system"]
    size = os.path.getsize(os.path.join(tree, "bin", "busybox"))
    listing = _output(r, "ls -l /bin/busybox")
    assert len(listing) == 1 and listing[0].split()[4] == str(size), listing
    assert _output(r, "cat /bin/busybox > /dev/null; echo $?") == ["0"]


def test_busybox_runs_from_a_squashfs_root_in_flash_and_on_a_disk():
    send = [(r"built-in shell \(ash\)", COMMANDS)]
    with tempfile.TemporaryDirectory() as tmp:
        image = _image(tmp, "-b", "131072")
        flash, disk = h.boot_all([_on_flash(image, send), _on_disk(image, send)])
    # The "rootfs" partition is the root device, read through mtdblock0.
    h.check(flash, expect=["mtd: setting mtd0 (rootfs) as root device\n"], require_reset=False)
    _check_session(flash, (31, 0))
    _check_session(disk, (254, 0))


def test_a_branch_filtered_image_with_large_blocks_reaches_the_prompt():
    send = [(r"built-in shell \(ash\)", (b"cat /bin/busybox > /dev/null; echo $?\n", b"echo done-$((1+1))\n"))]
    with tempfile.TemporaryDirectory() as tmp:
        image = _image(tmp, "-Xbcj", "powerpc", "-b", "262144", "-Xdict-size", "196608")
        r, = h.boot_all([_on_flash(image, send)])
    assert r.reason == "matched", r.tail()
    assert MOUNTED.search(r.console), r.tail()
    h.check(r, expect=["init: ready\n"], require_reset=False)
    assert _output(r, "cat /bin/busybox > /dev/null; echo $?") == ["0"]
