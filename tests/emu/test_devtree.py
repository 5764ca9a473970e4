"""The early device-tree scan on each board's test tree: memory size, command
line and RAM disk as the harness wrote them into the tree."""
import os
import tempfile

import qemu_harness as h

BOARDS = ("firebox-t10", "red-15w", "de-voz4900")
# What an initrd and a root device on the command line can change: the
# scan and the reservations it makes (the tree's own suite, the set-up's
# early blocks, the memory block and resource lists, the page counts once
# the initrd is freed), the archive unpacked into the root, and the command
# line as the start-up and /proc keep it.
INITRD_SUITES = ("devtree", "initramfs", "ramfs", "mounts", "startup", "proc", "setup", "debugfs_files",
                 "resource", "page_alloc")


def _suites(mem_mb, initrd):
    """The suites a boot of this memory size, with or without an initrd,
    can change beside the plain boot (at the plain boot's own size only an
    initrd differs)."""
    suites = INITRD_SUITES if initrd else ()
    if mem_mb != h.PLAIN_MB:
        suites = h.MEMORY_SUITES + suites
    return h.suites_args(*suites, smoke=True)


def _initrd(size):
    fd, path = tempfile.mkstemp(prefix="morvu-initrd-")
    with os.fdopen(fd, "wb") as f:
        f.write(bytes((i * 7) & 0xff for i in range(size)))
    return path


def _runs(runs):
    """Each (board, mem_mb, bootargs, initrd_size, expect_mb) booted, the
    boots side by side, with the suites the boot's memory size and initrd
    can change; every case of each, named after its boot."""
    initrds = [_initrd(size) for _, _, _, size, _ in runs]
    try:
        results = h.boot_all([dict(board=board, mem_mb=mem_mb, bootargs=bootargs + " " + _suites(mem_mb, True),
                                   initrd=initrd, timeout=180)
                              for (board, mem_mb, bootargs, _, _), initrd in zip(runs, initrds)])
    finally:
        for initrd in initrds:
            os.unlink(initrd)
    cases = []
    for (board, mem_mb, bootargs, initrd_size, expect_mb), r in zip(runs, results):
        cases += h.ktest_results(r, prefix="%s-%dM/" % (board, mem_mb))
        end = h.INITRD_ADDR + initrd_size
        # The in-kernel cases print what the scan found; their order is the
        # link order, so each line is looked for on its own.
        for line in ("devtree: memory %d MB" % expect_mb,
                     "devtree: cmdline %s %s" % (bootargs, _suites(mem_mb, True)),
                     "devtree: initrd 0x%x-0x%x" % (h.INITRD_ADDR, end)):
            h.check(r, expect=[line], cases=cases)
    return cases


def _run(board, mem_mb, bootargs, initrd_size, expect_mb):
    return _runs([(board, mem_mb, bootargs, initrd_size, expect_mb)])


def _board(board):
    args = "console=ttyS0,115200 root=/dev/ram0 board=%s" % board
    return _runs([(board, mem_mb, args, 4096 + mem_mb, mem_mb) for mem_mb in (128, 256)])


def test_scan_firebox_t10():
    return _board("firebox-t10")


def test_scan_red_15w():
    return _board("red-15w")


def test_scan_de_voz4900():
    return _board("de-voz4900")


def test_mem_option_limits_memory():
    return _run("firebox-t10", 256, "console=ttyS0,115200 mem=64M", 1000, 64)


# The smallest memory the in-kernel suites run in beside the test image
# (14.3 MB of it): a boot at 20 MB runs every suite, each starting with 770
# to 940 pages free once the empty slabs and deferred frees of the suites
# before it are given back.
SMALL_MB = 20
# Cases that load memory take a load the machine has room for where what
# they prove does not depend on its size: page_alloc's random sequence holds
# at most half the free pages above the high watermark (344 to 401 pages
# here; 758 at 64 and 128 MB, where the bound is 5,290 and 13,400), and
# overlay_write's sparse copy-up copies one file with one data chunk at a
# time (a chunk with data is copied whole and a tmpfs read for a stacked
# file system fills the lower file's holes in it: about 512 pages a chunk;
# two at once took 1,019 and the boot stopped out of memory). Two cases need
# more than this machine has whatever ran before them; they run in the 64 MB
# boot of test_mem_option_limits_memory and in the plain boot:
SMALL_SKIPPED = (
    # A page array of more than a page needs more than 1,024 pages: 1,027 in
    # all, against at most about 940 free.
    "vmalloc.a_page_array_of_more_than_a_page_is_vmalloc_memory_and_goes_with_the_area",
    # Its cache pages must lie below the zone's last block (of five), where
    # the migration scanner stops. The test image fills the first three and
    # a fifth of the fourth, and start-up's unmovable pages the rest of it
    # (about 200 slab and 590 other pages, none on an LRU list): 8 to 48
    # pages lay there in free runs of 8 or more, the case needs over 103.
    "migrate.compaction_migrates_movable_pages_between_scanners",
)
# The default 256 legacy pty pairs do not fit either. Each pair's two devices
# send an event that starts the helper program, and start-up queues all 512
# before one runs: at 20 MB their 4 KB environments took 608 of the 1,784
# pages the machine manages and 249 helper threads' stacks 498 more, and the
# start-up stopped out of memory (the pairs keep about 138 pages once the
# helpers end, measured at 24 MB). The 20 MB boots ask for 8 pairs (7 pages)
# or none. The suites of big fixtures (test disks, flashes) keep them in the
# reserved range the harness describes below 64 MB.


def test_tree_moves_below_memory_limit():
    """The loader puts the tree at 24 MB; with mem=20M it lies past the end
    of memory and must be copied. The archive lies right after the image:
    48 MB is outside this memory. In these 20 MB every suite runs beside
    the test image, all but SMALL_SKIPPED of their cases; reclaim's case
    finds kswapd0 running, and no boot may stop out of memory, hang or
    report a slab fault (each a fatal line). With only 8 legacy pty pairs
    (whose events each start a helper program) the boot keeps its margin."""
    # The suites that wait out network timers run beside the rest, in a
    # second boot of the same size, as the plain boot's parts do (bridge
    # waits out 75 s of them).
    timers = h.PLAIN_PARTS["inet"] + ("bridge",)
    args = "console=ttyS0,115200 mem=%dM pty.legacy_count=8 ktest_skip=%s" % (
        SMALL_MB, ",".join(timers + SMALL_SKIPPED))
    timer_args = "console=ttyS0,115200 mem=%dM pty.legacy_count=0 %s" % (SMALL_MB, h.suites_args(*timers))
    size = 4096 + SMALL_MB
    start = h.initrd_address(h.image(), 128, args)
    assert h.image_end(h.image()) <= start < (SMALL_MB << 20) - size, "archive not placed after the image"
    catalogue = set("%s.%s" % (suite, name) for suite, name, _ in h.ktest_catalogue())
    assert not set(SMALL_SKIPPED) - catalogue, "no such cases: %s" % sorted(set(SMALL_SKIPPED) - catalogue)
    initrd = _initrd(size)
    try:
        small, timed = h.boot_all([
            dict(board="firebox-t10", mem_mb=128, bootargs=args, initrd=initrd, timeout=600),
            dict(board="firebox-t10", mem_mb=128, bootargs=timer_args, timeout=300)])
    finally:
        os.unlink(initrd)
    cases = h.ktest_results(small, prefix="mem%dM/" % SMALL_MB)
    cases += h.ktest_results(timed, prefix="mem%dM/" % SMALL_MB)
    for line in ("devtree: memory %d MB" % SMALL_MB, "devtree: initrd 0x%x-0x%x" % (start, start + size),
                 "devtree: cmdline " + args):
        h.check(small, expect=[line], cases=cases)
    h.check(timed, cases=cases)
    assert "devtree: blob at 0x1800000" not in small.console, "tree was not moved"
    # Left out by name, and only those.
    skipped = [line.split()[-1] for line in small.lines if line.startswith("ktest: skip ")]
    assert not set(SMALL_SKIPPED) - set(skipped), "not skipped: %s" % sorted(set(SMALL_SKIPPED) - set(skipped))
    ran = set(h.suites_run(small)) | set(h.suites_run(timed))
    # Suites of opt-in cases only (a tree or a boot word of their own) run
    # nowhere here.
    opt_in = h._case_flag("KTEST_CASE_MANUAL") | h._case_flag("KTEST_CASE_REPORTS")
    every = set(suite for suite, _, flags in h.ktest_catalogue() if not flags & opt_in)
    assert not every - ran, "suites that ran in no boot: %s" % sorted(every - ran)
    kswapd = "mem%dM/reclaim.kswapd_runs_and_sleeps_while_the_node_is_balanced" % SMALL_MB
    assert (kswapd, True) in cases, "kswapd0 was not found running"
    return cases


def test_tree_stays_inside_the_mapped_part_of_memory():
    """At 22 MB three linear-mapping entries reach 21 MB (16 + 4 + 1) and
    the last megabyte is dropped when the MMU starts; the tree moved out of
    the loader's place must land below it, or the boot goes silent."""
    # The test image fills half of this memory: the legacy ptys (and the
    # helper thread of each of their events) would not fit beside it.
    args = "console=ttyS0,115200 mem=22M pty.legacy_count=0 ktest_only=devtree"
    r = h.boot(board="firebox-t10", mem_mb=128, bootargs=args, timeout=60)
    cases = h.ktest_results(r, prefix="mem22M/")
    # 21 MB is no power of two: the PCI inbound window cannot match it.
    h.check(r, expect=["Memory CAM mapping: 16/4/1 Mb, residual: 1Mb", "devtree: cmdline " + args,
                       "devtree: memory 21 MB"], allow=["Outbound window cfg leaves gaps"], cases=cases)
    assert "devtree: blob at 0x1800000" not in r.console, "tree was not moved"
    return cases


def test_chosen_memory_limit():
    """/chosen "morvu,memory-limit" caps memory like the "mem" option."""
    # The suites a memory size changes run at 20 MB: here only the scan.
    args = "console=ttyS0,115200 " + h.suites_args("devtree")
    dtb = h.build_dtb("red-15w", 256, args, None,
                      extra="/ { chosen { morvu,memory-limit = <0x3000000>; }; };")
    r = h.boot(board="red-15w", mem_mb=256, dtb=dtb, timeout=60)
    cases = h.ktest_results(r, prefix="limit48M/")
    for line in ("devtree: memory 48 MB", "devtree: cmdline %s" % args):
        h.check(r, expect=[line], cases=cases)
    return cases
