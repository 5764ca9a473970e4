"""The user tier run from a UBIFS root: the tier's archive unpacked into a
tree (its device nodes through mkfs.ubifs's table), made into volume
"rootfs" of a ubinize image on the NAND-like test flash, and booted with
no initial RAM disk: the kernel mounts "ubi0:rootfs" and runs /init, the
tier's init, which runs every program under /test from the flash (in two
boots, each every other program)."""
import os
import stat
import subprocess
import tempfile

import qemu_harness as h
import test_user

FLASH = 32 << 20
PARTITIONS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "ubi"; reg = <0x0 0x2000000>; };
"""
INI = """[rootfs]
mode=ubi
image=%s
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_flags=autoresize
"""
ENV = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
# Checks of the tier that hold only on its usual root, by program: the
# initial RAM disk's tmpfs ("rootfs" as its source, access times kept),
# and on the product image rather than the test image (sysfs not yet
# mounted, no network device).
NOT_THIS_ROOT = {
    "/test/file_calls": ["stx_mask has the basic bits"],
    "/test/memory_files": ["the root is tmpfs"],
    "/test/mounts": ["the root is tmpfs"],
    "/test/mountinfo": ["then the type, rootfs as source", "escaping, tags and poll", "a chrooted reader"],
    "/test/pci_sysfs": ["sysfs mounts on /sys"],
    "/test/socket_calls": ["is empty: no device yet"],
}


def _unpack(archive, tree):
    """The archive's files, directories and links under tree; its device
    nodes and FIFOs as lines of a mkfs.ubifs device table."""
    table = []
    for name, (mode, rmaj, rmin, _, body) in test_user._entries(archive).items():
        if name == ".":
            continue
        path = os.path.join(tree, name)
        kind = stat.S_IFMT(mode)
        if kind == stat.S_IFDIR:
            os.makedirs(path, exist_ok=True)
            os.chmod(path, stat.S_IMODE(mode))
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == stat.S_IFLNK:
            os.symlink(body.decode(), path)
        elif kind == stat.S_IFREG:
            with open(path, "wb") as f:
                f.write(body)
            os.chmod(path, stat.S_IMODE(mode))
        elif kind in (stat.S_IFCHR, stat.S_IFBLK, stat.S_IFIFO):
            letter = {stat.S_IFCHR: "c", stat.S_IFBLK: "b", stat.S_IFIFO: "p"}[kind]
            table.append("/%s %s %o 0 0 %d %d 0 0 -" % (name, letter, stat.S_IMODE(mode), rmaj, rmin))
    # The archive's unpacker makes the console node itself.
    table.append("/dev/console c 600 0 0 5 1 0 0 -")
    return table


def _failed_checks(lines):
    """{program: [its failed checks]} from the tier's lines."""
    out, running = {}, None
    for line in lines:
        if line.startswith("user: RUN "):
            running = line[len("user: RUN "):]
        elif line.startswith("  FAIL ") and running:
            out.setdefault(running, []).append(line[len("  FAIL "):])
    return out


def _flash_image(tmp):
    """The tier's archive as volume "rootfs" of a ubinize image, padded to
    the chip's size: the flash file's path."""
    tree = os.path.join(tmp, "tree")
    os.makedirs(tree)
    table = os.path.join(tmp, "devtable")
    with open(table, "w") as f:
        f.write("\n".join(_unpack(test_user.ARCHIVE, tree)) + "\n")
    vol = os.path.join(tmp, "rootfs.img")
    subprocess.run(["mkfs.ubifs", "-q", "-r", tree, "-D", table, "-m", "2048", "-e", "126976", "-c", "180",
                    "-x", "lzo", "-o", vol], check=True, capture_output=True, env=ENV)
    ini = os.path.join(tmp, "ubi.ini")
    with open(ini, "w") as f:
        f.write(INI % vol)
    img = os.path.join(tmp, "ubi.img")
    subprocess.run(["ubinize", "-o", img, "-p", "128KiB", "-m", "2048", "-O", "2048", ini], check=True,
                   capture_output=True, env=ENV)
    flash = os.path.join(tmp, "flash.bin")
    with open(img, "rb") as f:
        data = f.read()
    assert len(data) < FLASH, len(data)
    with open(flash, "wb") as f:
        f.write(data + b"\xff" * (FLASH - len(data)))
    return flash


def _programs():
    return sorted("/" + n for n in test_user._entries(test_user.ARCHIVE) if n.startswith("test/") and n != "test/fixture")


def _tier_from_ubifs(half):
    """Every other program of the tier (half 0 or 1), run from the flash:
    the whole tier in one boot would outlast one test's share of the run.
    The programs run in the tier's order either way."""
    programs = _programs()[half::2]
    with tempfile.TemporaryDirectory() as tmp:
        flash = _flash_image(tmp)
        r = h.boot(elf=h.image(), timeout=300, initrd=None, serial2="null",
                   bootargs="console=ttyS0,115200 ktest_skip=all ubi.mtd=ubi init=/init user_only="
                   + ",".join(p.split("/")[-1] for p in programs),
                   flash=[h.Flash(node="ktflash1", ivshmem=flash, partitions=PARTITIONS,
                                  props="morvu,subpage-shift = <0>; /delete-property/ morvu,bad-blocks;")])
    c = r.console
    cases = [(m.group(2), m.group(1) == "PASS") for m in map(test_user.PROGRAM_LINE.match, r.lines) if m]
    summary = [m for m in map(test_user.SUMMARY.match, r.lines) if m]
    assert summary, r.tail(80)
    assert "UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\"" in c, r.tail(80)
    assert "VFS: Mounted root (ubifs filesystem) on device 0:" in c, r.tail(80)
    assert "Run /init as init process" in c, r.tail(80)
    failed = [name for name, ok in cases if not ok]
    passed, nfailed = int(summary[0].group(1)), int(summary[0].group(2))
    assert passed == len(cases) - len(failed) and nfailed == len(failed), (summary[0].group(0), len(cases))
    assert sorted(name for name, _ in cases) == programs, sorted(set(programs) - {n for n, _ in cases})
    checks = _failed_checks(r.lines)
    for name in failed:
        allowed = NOT_THIS_ROOT.get(name, [])
        wrong = [c for c in checks.get(name, ["(no check named)"]) if not any(c.startswith(a) for a in allowed)]
        assert not wrong, (name, wrong)
    # The programs whose checks hold here, as cases.
    return [(name, ok) for name, ok in cases if ok or name not in NOT_THIS_ROOT]


def test_the_user_tier_runs_from_a_ubifs_root_first_half():
    return _tier_from_ubifs(0)


def test_the_user_tier_runs_from_a_ubifs_root_second_half():
    return _tier_from_ubifs(1)
