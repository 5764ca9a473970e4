"""The out-of-memory killer on the board's 64 MB without swap: the oom
program's runaway child is killed with the killer's report, SysRq 'f'
kills by score and spares a protected child; and with panic_on_oom
set, running out of memory panics."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def _boot(extra):
    return h.boot(elf=h.image("morvu"), mem_mb=64, bootargs="console=ttyS0,115200 user_only=oom " + extra,
                  initrd=ARCHIVE, timeout=240, serial2="null")


def test_runaway_child_is_killed_and_reported():
    r = _boot("")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/oom" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n", " invoked oom-killer: gfp_mask=0x",
                       "Tasks state (memory values in pages):\n",
                       "[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n",
                       "oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),global_oom,task_memcg=/,task=oom,pid=",
                       "Out of memory: Killed process ", " (oom) total-vm:",
                       "sysrq: Manual OOM execution\n", "Out of memory: Killed process ",
                       "sysrq: Manual OOM execution\n", "Out of memory: Killed process "])
    # Neither the program nor init is ever the one killed.
    killed = [line for line in r.lines if "Out of memory: Killed process" in line]
    assert len(killed) == 3, killed
    assert all("oom_score_adj:-1000" not in line for line in killed), killed


def test_panic_on_oom_panics_on_a_system_wide_shortage():
    r = _boot("oom_panic=1")
    panic = "Kernel panic - not syncing: Out of memory: system-wide panic_on_oom is enabled"
    assert any(panic in line for line in r.lines), r.tail()
    h.check(r, expect=[" invoked oom-killer: gfp_mask=0x", panic], allow=[panic])
