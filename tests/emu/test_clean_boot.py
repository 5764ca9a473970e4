"""The plain image boots on every board without a warning, a bug report or
a trap line."""
import qemu_harness as h


def test_plain_image_boots_clean_on_every_board():
    for board in h.BOARDS:
        r = h.boot(elf=h.image("morvu"), board=board, timeout=30)
        h.check(r, expect=["Kernel command line: "])
        assert not h.fatal_lines(r), "%s: %r" % (board, h.fatal_lines(r))
