"""Flash partitions on the test image: the NOR-like test flash of 16 MiB with
tree partitions "u-boot" and "firmware" (a version-1 firmware image made by
tools/mkfw.py around a squashfs image from mksquashfs) is cut by the
firmware and squashfs splitters; the NAND-like one is a whole device (in a
third boot holding a bare squashfs image, the root "root=/dev/mtdblock0"
names). The log names the partitions and the root device, which the kernel
mounts from mtdblock3; /proc/mtd lists them, and process 1
(tests/user/mtd_calls.cpp) drives the character devices and the mtdblock
disks."""
import os
import struct
import subprocess
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
BLOCK = 0x10000
CHIP = 16 << 20
FIRMWARE = 0x40000

PARTITIONS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "u-boot"; reg = <0x0 0x40000>; read-only; };
    partition@40000 { label = "firmware"; reg = <0x40000 0x0>; compatible = "tplink,firmware"; };
"""


def _squashfs(tmp):
    src = os.path.join(tmp, "root")
    os.makedirs(os.path.join(src, "etc"))
    with open(os.path.join(src, "etc", "hostname"), "w") as f:
        f.write("router\n")
    # Incompressible data, so the image ends part-way into a block.
    with open(os.path.join(src, "blob"), "wb") as f:
        f.write(os.urandom(150000))
    out = os.path.join(tmp, "root.squashfs")
    subprocess.run(["mksquashfs", src, out, "-noappend", "-quiet", "-no-progress", "-comp", "xz"],
                   check=True, capture_output=True)
    return out


def _flash_image(tmp):
    """The chip's contents and the squashfs image's length."""
    root = _squashfs(tmp)
    kernel = os.path.join(tmp, "kernel.bin")
    with open(kernel, "wb") as f:
        f.write(bytes((i * 7) & 0xff for i in range(70000)))
    fw = os.path.join(tmp, "fw.bin")
    subprocess.run(["python3", os.path.join(ROOT, "tools", "mkfw.py"), "--kernel", kernel, "--rootfs", root,
                    "--out", fw], check=True)
    with open(fw, "rb") as f:
        firmware = f.read()
    with open(root, "rb") as f:
        squash = f.read()
    bytes_used = struct.unpack_from("<Q", squash, 40)[0]
    assert bytes_used % BLOCK, "the squashfs image should end part-way into a block"
    img = bytearray(b"\xff" * CHIP)
    img[0:FIRMWARE] = (b"UBOT" + bytes(range(252))) * (FIRMWARE // 256)
    img[FIRMWARE:FIRMWARE + len(firmware)] = firmware
    path = os.path.join(tmp, "flash.bin")
    with open(path, "wb") as f:
        f.write(img)
    return path, bytes_used


def test_firmware_split_root_device_proc_mtd_and_character_devices():
    with tempfile.TemporaryDirectory() as tmp:
        img, bytes_used = _flash_image(tmp)
        shared = os.path.join(tmp, "shared.bin")
        with open(img, "rb") as f, open(shared, "wb") as g:
            g.write(f.read())
        # Without an archive the root is the flash's; with one, process 1
        # of the archive drives the devices, on a chip that is a host file
        # (the ivshmem device's memory) so that its writes can be read here.
        # The NAND-like chip holds the bare squashfs image; no partition
        # is named rootfs, so the root is named by its mtdblock node.
        root, calls, named = h.boot_all([
            dict(elf=h.image(), timeout=60, bootargs="console=ttyS0,115200 ktest_skip=all",
                 flash=[h.Flash(node="ktflash0", image=img, partitions=PARTITIONS)]),
            dict(elf=h.image(), initrd=ARCHIVE, timeout=120,
                 bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/bin/mtd_calls",
                 flash=[h.Flash(node="ktflash0", ivshmem=shared, partitions=PARTITIONS),
                        h.Flash(node="ktflash1", erased=True)]),
            dict(elf=h.image(), timeout=60,
                 bootargs="console=ttyS0,115200 ktest_skip=all root=/dev/mtdblock0 rootfstype=squashfs",
                 flash=[h.Flash(node="ktflash1", image=os.path.join(tmp, "root.squashfs"))]),
        ])
        with open(img, "rb") as f:
            before = f.read()
        with open(shared, "rb") as f:
            after = f.read()
    # The kernel partition ends where mkfw.py aligned the root: header and
    # kernel rounded up to a block. rootfs_data starts at the first block
    # after the squashfs image; split partitions are the firmware's.
    kernel_size = (512 + 70000 + BLOCK - 1) // BLOCK * BLOCK
    rootfs = FIRMWARE + kernel_size
    data = (rootfs + bytes_used + BLOCK - 1) // BLOCK * BLOCK
    split = [
        'Creating 2 MTD partitions on "ktflash0":\n',
        '0x000000000000-0x000000040000 : "u-boot"\n',
        '0x000000040000-0x000001000000 : "firmware"\n',
        "2 tplink-fw partitions found on MTD device firmware\n",
        '0x000000000000-0x%012x : "kernel"\n' % kernel_size,
        '0x%012x-0x%012x : "rootfs"\n' % (kernel_size, CHIP - FIRMWARE),
    ]
    rest = [
        "1 squashfs-split partitions found on MTD device rootfs\n",
        '0x%012x-0x%012x : "rootfs_data"\n' % (data - FIRMWARE, CHIP - FIRMWARE),
    ]
    # The root is the squashfs image, read through mtdblock3; it holds no
    # init program.
    h.check(root, expect=split + ["mtd: setting mtd3 (rootfs) as root device\n"] + rest + [
        "VFS: Mounted root (squashfs filesystem) readonly on device 31:3.\n",
        "Kernel panic - not syncing: No working init found."])
    h.check(named, expect=["VFS: Mounted root (squashfs filesystem) readonly on device 31:0.\n",
                           "Kernel panic - not syncing: No working init found."])
    assert "as root device" not in named.console, named.tail()
    proc = [
        "dev:    size   erasesize  name",
        'mtd0: 00040000 00010000 "u-boot"',
        'mtd1: %08x 00010000 "firmware"' % (CHIP - FIRMWARE),
        'mtd2: %08x 00010000 "kernel"' % kernel_size,
        'mtd3: %08x 00010000 "rootfs"' % (CHIP - rootfs),
        'mtd4: %08x 00010000 "rootfs_data"' % (CHIP - data),
        'mtd5: 00400000 00020000 "ktflash1"',
    ]
    # The archive's RAM disk is the root already: no flash partition takes it.
    h.check(calls, expect=split + rest + ["Run /bin/mtd_calls as init process\n"] +
            ["mtd_calls: proc: %s\n" % l for l in proc] + ["mtd_calls: PASS\n", "reboot: Restarting system\n"])
    assert "as root device" not in calls.console, calls.tail()
    assert "  FAIL " not in calls.console, calls.tail()
    printed = [l[len("mtd_calls: proc: "):] for l in calls.lines if l.startswith("mtd_calls: proc: ")]
    assert printed == proc, (printed, calls.tail())
    # The program's writes went to rootfs_data's second block and no further.
    marker = b"mtd_calls was here\0"
    at = data + BLOCK
    assert after[at:at + len(marker)] == marker, after[at:at + 32]
    assert after[:at] == before[:at] and after[at + len(marker):] == before[at + len(marker):]


def test_the_test_tree_reserves_the_harness_ranges():
    """The flash and fixture nodes' ranges in tests/dts/ktest-nodes.dtsi are the
    harness table's, and no two entries of the table overlap."""
    import re
    with open(os.path.join(h.DTS_DIR, "ktest-nodes.dtsi")) as f:
        text = f.read()
    found = {m.group(1): (int(m.group(3), 16), int(m.group(4), 16)) for m in re.finditer(
        r"(kt-flash\d|kt-fixture)@([0-9a-f]+) \{\s*reg = <0x([0-9a-f]+) 0x([0-9a-f]+)>", text)}
    assert found, "no flash ranges in the test tree"
    for node, (start, size) in found.items():
        assert h.reserved_range(node.replace("-", "")) == (start, size), node
    spans = sorted((start, start + size) for _, start, size in h.RESERVED_RANGES)
    assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:]))


def test_the_archive_holds_the_flash_nodes():
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_user.py")
    found = importlib.util.spec_from_file_location("test_user", path)
    user = importlib.util.module_from_spec(found)
    found.loader.exec_module(user)
    entries = user._entries(ARCHIVE)
    for n in range(8):
        for name, kind, major, minor in (("dev/mtd%d" % n, 0o020000, 90, 2 * n),
                                         ("dev/mtd%dro" % n, 0o020000, 90, 2 * n + 1),
                                         ("dev/mtdblock%d" % n, 0o060000, 31, n)):
            mode, rmaj, rmin, _, _ = entries[name]
            assert mode & 0o170000 == kind and (rmaj, rmin) == (major, minor), name
