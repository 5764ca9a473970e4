"""SPI-NOR flash end to end: a squashfs image made by mksquashfs, with a
1 MiB file, in the "rootfs" partition of a W25Q32 behind the eSPI register
model (tests/kernel/test_spi_nor_espi.cpp). The spi_nor suite makes the
controller; the "spi-nor" driver identifies the chip and registers its
tree partitions; the suite reads the file through mtdblock and squashfs
and prints its SHA-256, which must be the host's."""
import hashlib
import os
import random
import re
import subprocess
import tempfile
import qemu_harness as h

CHIP = 4 << 20
ROOTFS = 0x10000


def _image(tmp):
    src = os.path.join(tmp, "root")
    os.makedirs(os.path.join(src, "etc"))
    with open(os.path.join(src, "etc", "hostname"), "w") as f:
        f.write("router\n")
    r = random.Random(67)
    big = bytes(r.getrandbits(8) for _ in range(1 << 20))
    with open(os.path.join(src, "big"), "wb") as f:
        f.write(big)
    sq = os.path.join(tmp, "root.sqfs")
    subprocess.run(["mksquashfs", src, sq, "-comp", "xz", "-all-root", "-noappend", "-quiet", "-no-progress"],
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    with open(sq, "rb") as f:
        squash = f.read()
    assert ROOTFS + len(squash) <= CHIP
    img = bytearray(b"\xff" * CHIP)
    img[0:ROOTFS] = (b"UBOT" + bytes(range(252))) * (ROOTFS // 256)
    img[ROOTFS:ROOTFS + len(squash)] = squash
    path = os.path.join(tmp, "flash.bin")
    with open(path, "wb") as f:
        f.write(img)
    return path, hashlib.sha256(big).hexdigest()


def test_squashfs_on_the_spi_flash_reads_back_through_mtdblock():
    with tempfile.TemporaryDirectory() as tmp:
        img, digest = _image(tmp)
        bootargs = "console=ttyS0,115200 " + h.suites_args("spi_nor", manual=True)
        start, _ = h.reserved_range("ktflash0")
        dtb = h.build_dtb(bootargs=bootargs, extra='&ktflash0_mem { status = "okay"; };', out_dir=tmp)
        r = h.boot(dtb=dtb, timeout=180,
                   extra_args=["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (img, start)])
    m = re.search(r"spi-nor (spi\d+\.0): w25q32 \(4096 Kbytes\)", r.console)
    assert m, r.tail()
    h.check(r, expect=[
        "spi-nor %s: w25q32 (4096 Kbytes)\n" % m.group(1),
        'Creating 2 MTD partitions on "%s":\n' % m.group(1),
        '0x000000000000-0x000000010000 : "u-boot"\n',
        '0x000000010000-0x000000400000 : "rootfs"\n',
        "spi_nor: /big 1048576 bytes sha256 %s\n" % digest,
        "ktest: ok spi_nor.squashfs_in_the_rootfs_partition_reads_through_the_espi_flash\n",
    ])
    assert "mtd: setting mtd" in r.console and "(rootfs) as root device" in r.console, r.tail()
    assert "ktest: 3 passed, 0 failed" in r.console, r.tail()
