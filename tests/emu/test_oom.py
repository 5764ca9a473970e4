"""The out-of-memory killer on the board's 64 MB without swap: the oom
program's runaway child is killed with the killer's report, SysRq 'f'
kills by score and spares a protected child; and with panic_on_oom
set, running out of memory panics."""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def _boot(extra):
    return h.boot(elf=h.image("morvu"), mem_mb=64, bootargs="console=ttyS0,115200 user_only=oom " + extra,
                  initrd=ARCHIVE, timeout=240, serial2="null")


def _check_report_figures(r):
    """The first report, the runaway child's: its counters are the
    kernel's own and agree with each other and with /proc/meminfo read
    just before; the unreclaimable slab list runs largest first and adds
    up to the counter."""
    m = re.search(r"^oom: meminfo MemTotal (\d+) SUnreclaim (\d+)$", r.console, re.M)
    assert m, r.tail()
    mem_total, sunreclaim = int(m.group(1)), int(m.group(2))
    start = r.console.find(" invoked oom-killer: ")
    report = r.console[start:r.console.find("Tasks state (memory values in pages):", start)]
    counts = {k: int(v) for k, v in re.findall(r"\b(\w+):(\d+)\b", report[:report.find("Node 0 ")])}
    anon = counts["active_anon"] + counts["inactive_anon"]
    # The child touched anonymous memory until nothing was left: most of
    # memory is its, little is free, and start-up's slab is still there.
    assert anon * 4 > mem_total // 2, (anon, mem_total)
    assert 0 < counts["free"] * 4 < mem_total // 8, counts
    assert counts["slab_unreclaimable"] > 0 and counts["slab_reclaimable"] > 0, counts
    managed = int(re.search(r" managed:(\d+)kB ", report).group(1))
    assert managed == mem_total, (managed, mem_total)
    slab_kb = counts["slab_unreclaimable"] * 4
    assert sunreclaim // 2 <= slab_kb <= sunreclaim * 2 + 1024, (slab_kb, sunreclaim)
    head = re.search(r"Unreclaimable slab by cache \(largest first\), (\d+)kB in caches of (\d+)kB:", report)
    assert head, report[-2000:]
    in_caches, total = int(head.group(1)), int(head.group(2))
    assert total == slab_kb and in_caches > 0, (in_caches, total, slab_kb)
    body = report[head.end():]
    caches = [(name, int(pages), int(kb)) for name, pages, kb in
              re.findall(r"\] (\S+) +(\d+) +(\d+)kB +\d+\n", body)]
    assert caches and all(kb == pages * 4 for _, pages, kb in caches), body
    sizes = [pages for _, pages, _ in caches]
    assert sizes == sorted(sizes, reverse=True), caches
    other = sum(int(kb) for kb in re.findall(r"\] \(other caches\) +\d+ +(\d+)kB\n", body))
    large = sum(int(kb) for kb in re.findall(r"\] \(large kmalloc blocks\) +\d+ +(\d+)kB\n", body))
    assert sum(kb for _, _, kb in caches) + other == in_caches, (body, in_caches)
    # The walk and the counter are read a moment apart: interrupts may
    # free a few slab pages between them.
    assert abs(in_caches + large - total) <= 64, (body, total)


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
    _check_report_figures(r)
    # Neither the program nor init is ever the one killed.
    killed = [line for line in r.lines if "Out of memory: Killed process" in line]
    assert len(killed) == 3, killed
    assert all("oom_score_adj:-1000" not in line for line in killed), killed


def test_panic_on_oom_panics_on_a_system_wide_shortage():
    r = _boot("oom_panic=1")
    panic = "Kernel panic - not syncing: Out of memory: system-wide panic_on_oom is enabled"
    assert any(panic in line for line in r.lines), r.tail()
    h.check(r, expect=[" invoked oom-killer: gfp_mask=0x", panic], allow=[panic])
