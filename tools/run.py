#!/usr/bin/env python3
"""The emulator command line of `make run` (tools/run.sh builds what it
boots first), and the files it names: the board's tree and the flash.

The router as it ships: its root is the user space's squashfs image in the
"rootfs" partition of a flash kept in a host file (build/run/flash.img,
through the ivshmem device, so it lasts across runs), the init script
stacks the writable overlay from "rootfs_data" on it, and eth0 (the eTSEC
of the patched emulator, tools/qemu-etsec.sh) sits on the emulator's user
network, where DHCP gives it 10.0.2.15.

Options come from the environment, as `make run` passes them:
  BOARD    firebox-t10 (default), red-15w or de-voz4900
  MEM      memory in MB (a multiple of 64; 128 by default)
  BOOTARGS the kernel command line (empty by default)
  ROOT     flash (default) or initramfs: the user space's archive as the
           initrd and no flash, as the boot was before the flash root
  NET      user (default) or none: no network device
  FRESH    1: make the flash file anew from the image (its changes are lost)
  PRINT    1: print the command line instead of running it
The tests import command() to boot what `make run` boots.
"""
import fcntl
import os
import shlex
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import qemu_harness as h  # noqa: E402

RUN_DIR = os.path.join(h.BUILD, "run")
FLASH_FILE = os.path.join(RUN_DIR, "flash.img")
# The flash: a 16 MiB NOR-like chip, the boot loader's 256 KiB first and the
# root partition behind it, which the kernel splits after the squashfs image
# into "rootfs" and "rootfs_data".
CHIP = 16 << 20
ROOTFS_AT = 0x40000
PARTITIONS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "u-boot"; reg = <0x0 0x40000>; read-only; };
    partition@40000 { label = "rootfs"; reg = <0x40000 0xfc0000>; };
"""
ETSEC_ON = '&etsec_bus { status = "okay"; };\n'
ROOTS = ("flash", "initramfs")
NETS = ("user", "none")


class RunError(Exception):
    """A reason not to boot, in one line."""


def mkflash():
    import importlib.util
    spec = importlib.util.spec_from_file_location("mkflash", os.path.join(HERE, "userland", "mkflash.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _image_bytes(sqfs):
    """The squashfs image's bytes as they lie on the flash (bytes_used of
    them)."""
    with open(sqfs, "rb") as f:
        image = f.read()
    used = struct.unpack_from("<Q", image, 40)[0]
    return image[:used]


def prepare_flash(path, sqfs, fresh=False):
    """Makes the flash file when it is missing or fresh is set; otherwise
    keeps it, padding a file cut short with zeros (the lost end reads as
    programmed flash, which JFFS2 does not take for free space). Returns
    the lines to show."""
    shown = os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path
    if fresh or not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        chip = mkflash().build(sqfs, ROOTFS_AT, CHIP)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(chip)
        os.replace(tmp, path)
        return ["run: a new flash in %s (the overlay starts empty)" % shown]
    notes = []
    image = _image_bytes(sqfs)
    size = os.path.getsize(path)
    if size > CHIP:
        raise RunError("%s is larger than the %d MiB flash; FRESH=1 makes it anew" % (shown, CHIP >> 20))
    if size < ROOTFS_AT + len(image):
        raise RunError("%s is cut short inside its root image; FRESH=1 makes it anew" % shown)
    if size < CHIP:
        with open(path, "r+b") as f:
            f.truncate(CHIP)
        notes.append("run: %s was cut short at %d bytes: its end now reads as zeros" % (shown, size))
    with open(path, "rb") as f:
        f.seek(ROOTFS_AT)
        if f.read(len(image)) != image:
            notes.append("run: %s holds another root image than %s; FRESH=1 puts this one on a new flash"
                         % (shown, os.path.relpath(sqfs, ROOT) if sqfs.startswith(ROOT + os.sep) else sqfs))
    return notes


def etsec_built():
    """The patched emulator when tools/qemu-etsec.sh has built it (nothing
    is built here: `make run`'s set-up tries once), else None."""
    r = subprocess.run([os.path.join(HERE, "qemu-etsec.sh"), "--built"], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else None


def command(board="firebox-t10", mem=128, bootargs="", root="flash", net="user", fresh=False,
            flash=FLASH_FILE, out_dir=RUN_DIR, elf=None, etsec=etsec_built):
    """The emulator command of `make run` as a list, and the lines to show
    before it runs. etsec: what finds the patched emulator (net "user"
    only), its path or None."""
    if board not in h.BOARDS:
        raise RunError("BOARD=%s: the boards are %s" % (board, ", ".join(h.BOARDS)))
    if root not in ROOTS:
        raise RunError("ROOT=%s: flash or initramfs" % root)
    if net not in NETS:
        raise RunError("NET=%s: user or none" % net)
    if mem <= 0 or mem % 64:
        raise RunError("MEM=%d: the emulator takes memory in multiples of 64 MB" % mem)
    elf = elf or h.image("morvu")
    notes = []
    extra_dts = ""
    args = []
    initrd = None
    if root == "flash":
        notes += prepare_flash(flash, os.path.join(h.BUILD, "userland", "root.sqfs"), fresh)
        chip = h.Flash(node="ktflash0", ivshmem=flash, partitions=PARTITIONS)
        extra_dts += h.flash_dts([chip]) + "\n"
        args += h.flash_args([chip])
    else:
        initrd = os.path.join(h.BUILD, "userland", "initramfs.cpio")
    qemu = None
    if net == "user":
        qemu = etsec()
        if qemu:
            extra_dts += ETSEC_ON
            args += ["-netdev", "user,id=n0", "-device", "eTSEC,netdev=n0"]
        else:
            log = os.path.join(h.BUILD, "qemu-etsec.log")
            why = ", see %s" % os.path.relpath(log, ROOT) if os.path.exists(log) else ""
            notes.append("run: no eTSEC-patched emulator (tools/qemu-etsec.sh builds it%s): "
                         "booting without a network" % why)
    os.makedirs(out_dir, exist_ok=True)
    initrd_size = os.path.getsize(initrd) if initrd else None
    initrd_addr = h.initrd_address(elf, mem, bootargs) if initrd else h.INITRD_ADDR
    try:
        h.check_initrd_place(elf, mem, bootargs, initrd_size, initrd_addr)
    except h.HarnessError as e:
        raise RunError(str(e))
    dtb = h.build_dtb(board, mem, bootargs, initrd_size, extra=extra_dts, out_dir=out_dir, initrd_addr=initrd_addr)
    return h.qemu_command(elf, dtb, mem, initrd, args, emulator=qemu, initrd_addr=initrd_addr), notes


def _lock(path):
    """Holds the flash file for the emulator about to run on it: two
    emulators on one file would each overwrite the other's writes."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise RunError("%s is in use by another emulator" % path) from None
    # The emulator inherits the descriptor, and the lock with it.
    os.set_inheritable(fd, True)


def main():
    env = os.environ
    try:
        try:
            mem = int(env.get("MEM") or 128)
        except ValueError:
            raise RunError("MEM=%s: a number of MB" % env.get("MEM")) from None
        root = env.get("ROOT") or "flash"
        cmd, notes = command(board=env.get("BOARD") or "firebox-t10", mem=mem, bootargs=env.get("BOOTARGS", ""),
                             root=root, net=env.get("NET") or "user", fresh=env.get("FRESH") == "1")
        for n in notes:
            print(n, file=sys.stderr)
        if env.get("PRINT") == "1":
            print(shlex.join(cmd))
            return 0
        if root == "flash":
            _lock(FLASH_FILE)
    except (RunError, h.HarnessError, OSError) as e:
        print("run: %s" % e, file=sys.stderr)
        return 1
    # A restart (reboot) ends the run: the command carries -no-reboot.
    os.execvp(cmd[0], cmd)


if __name__ == "__main__":
    sys.exit(main())
