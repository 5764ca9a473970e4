"""The VFS start-up lines on every board: the dentry and inode hashes early,
the mount hashes with the initial tree later, and the boot options that
size them."""
import qemu_harness as h

EARLY = ["Kernel command line: ",
         "Dentry cache hash table entries: 16384 (order: 4, 65536 bytes, linear)",
         "Inode-cache hash table entries: 8192 (order: 3, 32768 bytes, linear)",
         "mem auto-init: "]
MOUNTS = ["Mount-cache hash table entries: 1024 (order: 0, 4096 bytes, linear)",
          "Mountpoint-cache hash table entries: 1024 (order: 0, 4096 bytes, linear)"]


def _boot(board, bootargs=None):
    return h.boot(elf=h.image("morvu"), board=board, mem_mb=128, bootargs=bootargs, timeout=30)


def test_cache_lines_come_in_order_on_every_board():
    plain = h.boot_all([h.plain_args(board, elf=h.image("morvu")) for board in h.BOARDS], shared=True)
    for board, r in zip(h.BOARDS, plain):
        h.check(r, expect=EARLY + MOUNTS, require_reset=False)
        assert "Can't create rootfs" not in r.console, board
        assert "BUG: Dentry" not in r.console, board


def test_hash_options_round_up_to_a_power_of_two():
    r = _boot("firebox-t10", "console=ttyS0,115200 dhash_entries=1000 mhash_entries=0x800")
    h.check(r, expect=["Dentry cache hash table entries: 1024 (order: 0, 4096 bytes, linear)",
                       "Mount-cache hash table entries: 2048 (order: 1, 8192 bytes, linear)",
                       "Mountpoint-cache hash table entries: 1024 (order: 0, 4096 bytes, linear)"],
            require_reset=False)
