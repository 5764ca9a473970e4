"""Process ids and credentials at start-up: the pid limits are reported on
every board, and the first threads take the first numbers."""
import qemu_harness as h


def test_every_board_reports_the_pid_limits():
    for board in h.BOARDS:
        # An empty RAM-file-system root lets process 1 reach the programs.
        r = h.boot(elf=h.image("morvu"), board=board, bootargs="rdinit=/missing root=/dev/ram rootfstype=ramfs",
                   timeout=30)
        h.check(r, expect=["pid_max: default: 32768 minimum: 301", "Run /sbin/init as init process"])
        assert not h.fatal_lines(r), "%s: %r" % (board, h.fatal_lines(r))
