"""Version-1 charge moving from user space: the charges follow a process
into a group as its move_charge_at_immigrate says, and a destination that
cannot take them refuses the move."""
import os
import subprocess
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
FIXTURES = os.path.join(h.BUILD, "fixtures", "swap")


def swap_area():
    # The plain area the swap test uses.
    with h.build_lock("fixtures"):
        if not os.path.exists(os.path.join(FIXTURES, "old.img")):
            subprocess.run([os.path.join(ROOT, "tests", "fixtures", "swap", "make-fixtures.sh"), FIXTURES],
                           check=True, capture_output=True)
    return os.path.join(FIXTURES, "swap.img")


def test_charges_move_with_the_process():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=memcg_move",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/memcg_move" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])


def test_swap_entries_move_with_the_process():
    # The test image carries the test disk driver.
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=memcg_move",
               initrd=ARCHIVE, disks=[swap_area()], timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "  ok the swap entries' owner moves with the pages" in r.lines, r.tail()
    assert "user: PASS /test/memcg_move" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])
