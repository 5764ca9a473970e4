"""Process 1 may not end: an init that exits with 3 brings the kernel down
with the exit code in the wait encoding."""
import os
import tempfile
import qemu_harness as h

# A 96-byte static program: exit(3).
EXIT3_ELF = bytes([
    0x7f, 0x45, 0x4c, 0x46, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 2, 0, 20, 0, 0, 0, 1, 0x10, 0, 0, 0x54, 0, 0, 0, 52,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 52, 0, 32, 0, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0,
    0x10, 0, 0, 0, 0, 0, 0, 96, 0, 0, 0, 96, 0, 0, 0, 5,
    0, 0, 0x10, 0, 0x38, 0, 0, 1, 0x38, 0x60, 0, 3, 0x44, 0, 0, 2,
])


def _newc(entries):
    """A newc archive of (name, mode, body) entries."""
    out = bytearray()
    for ino, (name, mode, body) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        fields = [ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        out += b"070701" + b"".join(b"%08x" % f for f in fields) + name.encode() + b"\0"
        out += b"\0" * (-len(out) % 4)
        out += body
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def test_init_exiting_with_3_panics_with_its_exit_code():
    with tempfile.TemporaryDirectory() as d:
        archive = os.path.join(d, "init-exit3.cpio")
        with open(archive, "wb") as f:
            f.write(_newc([("init", 0o100755, EXIT3_ELF)]))
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200", initrd=archive, timeout=60)
    h.check(r, expect=["Run /init as init process\n",
                       "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000300\n"])
