"""The memory controller from user space: the swap files, memory.high,
memory.oom.group and the version-1 files with a group that must not kill."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def boot(extra=""):
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=memcg " + extra,
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/memcg" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    return r


def test_the_memcg_program_passes():
    r = boot()
    # The group kill: the writer, then the two quiet members; then the
    # version-1 task once its group may kill again.
    assert "Tasks in /g/k are going to be killed due to memory.oom.group set" in r.lines, r.tail()
    killed = [line for line in r.lines if line.startswith("Memory cgroup out of memory: Killed process ")]
    assert len(killed) == 4, killed
    assert any(line.startswith("memory: usage ") and "limit 2048kB, failcnt " in line for line in r.lines), r.tail()
    assert any(line.startswith("swap: usage 0kB, limit ") for line in r.lines), r.tail()
    assert any(line.startswith("memory+swap: usage ") for line in r.lines), r.tail()
    assert any(",oom_memcg=/g/k,task_memcg=/g/k,task=" in line for line in r.lines), r.tail()
    assert any(line.startswith("Memory cgroup stats for /g/k:") for line in r.lines), r.tail()
    assert r.lines.count("Cgroup memory moving (move_charge_at_immigrate) is deprecated. Please report your "
                         "usecase to the memory-management mailing list if you depend on this functionality.") == 1
    h.check(r, expect=["Run /init as init process\n"])


def test_swap_accounting_off_leaves_out_the_swap_files():
    # The program checks that the files are absent on both versions.
    r = boot("swapaccount=0")
    h.check(r, expect=["Run /init as init process\n"])
