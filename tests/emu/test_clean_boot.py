"""The plain image boots on every board without a warning, a bug report, a
trap line or a blank line."""
import qemu_harness as h


def test_plain_image_boots_clean_on_every_board():
    for board in h.BOARDS:
        r = h.boot(elf=h.image("morvu"), board=board, timeout=30)
        h.check(r, expect=["Kernel command line: "])
        assert not h.fatal_lines(r), "%s: %r" % (board, h.fatal_lines(r))
        blank = [n for n, line in enumerate(r.console.splitlines()) if line.strip(" \r") == ""]
        assert not blank, "%s: blank console lines at %r" % (board, blank)
