"""The start routine on each board: memory set-up lines in order, the
command line from /chosen, the memory limit, and a clean restart."""
import re

import qemu_harness as h

BOARDS = ["firebox-t10", "red-15w", "de-voz4900"]
ORDER = ["Zone ranges:", "Built 1 zonelists, mobility grouping on.  Total pages: ",
         "Kernel command line: ", "Memory: "]


def _memory_line(r):
    for line in r.lines:
        m = re.match(r"Memory: (\d+)K/(\d+)K available \(", line)
        if m:
            return int(m.group(1)), int(m.group(2))
    raise AssertionError("no Memory: line\n" + r.tail())


# A test that reads only the start-up lines boots the plain image (elf):
# the command line it checks leaves no room for words that pick suites.
def _boot(board, mem_mb, bootargs=None, dtb=None, extra_args=(), timeout=60, elf=None):
    r = h.boot(elf=elf, board=board, mem_mb=mem_mb, bootargs=bootargs, dtb=dtb, timeout=timeout,
               extra_args=extra_args)
    h.check(r, expect=ORDER)
    return r


def _plain(board, mem_mb):
    r = h.plain_boot(board, mem_mb)
    h.check(r, expect=ORDER)
    return r


def test_boards_start_up_with_128_and_256_mb():
    cases = []
    runs = [(board, mb) for board in BOARDS for mb in (128, 256)]
    for (board, mb), r in zip(runs, h.boot_all([h.plain_args(board, mb) for board, mb in runs], shared=True)):
        h.check(r, expect=ORDER)
        free, total = _memory_line(r)
        ok = total == mb * 1024 and 0 < free < total
        ok = ok and "Kernel command line: console=ttyS0,115200" in r.console
        ok = ok and re.search(r"Total pages: (\d+)", r.console) is not None
        cases.append(("%s_%dmb" % (board, mb), ok))
    return cases


def test_mem_option_limits_memory():
    r = _boot("firebox-t10", 256, bootargs="console=ttyS0,115200 mem=64M", elf=h.image("morvu"))
    free, total = _memory_line(r)
    assert total == 65536, total
    assert "Kernel command line: console=ttyS0,115200 mem=64M" in r.console


def test_garbage_mem_option_keeps_all_memory():
    r = _boot("firebox-t10", 128, bootargs="mem=garbage", elf=h.image("morvu"))
    free, total = _memory_line(r)
    assert total == 131072, total


def test_bootargs_append_is_joined_without_separator():
    dtb = h.build_dtb("red-15w", 128, "console=ttyS0,115200",
                      extra='/ { chosen { bootargs-append = " quiet_not=1"; }; };')
    r = _boot("red-15w", 128, dtb=dtb, elf=h.image("morvu"))
    assert "Kernel command line: console=ttyS0,115200 quiet_not=1" in r.console, r.tail()


def test_bootargs_override_wins():
    dtb = h.build_dtb("de-voz4900", 128, "a=1",
                      extra='/ { chosen { bootargs-append = " b=2"; bootargs-override = "c=3"; }; };')
    r = _boot("de-voz4900", 128, dtb=dtb, elf=h.image("morvu"))
    assert "Kernel command line: c=3\n" in r.console, r.tail()


def test_kernelcore_without_value_is_malformed():
    r = _boot("de-voz4900", 128, bootargs="console=ttyS0,115200 debug kernelcore", elf=h.image("morvu"))
    assert "Malformed early option 'kernelcore'" in r.console
    assert "Movable zone: " not in r.console


def test_kernelcore_creates_a_movable_zone():
    r = _boot("firebox-t10", 256, bootargs="console=ttyS0,115200 debug kernelcore=64M", elf=h.image("morvu"))
    assert "Movable zone start for each node" in r.console
    assert "  Movable zone: " in r.console, r.tail()


def test_bench_order0_pair_is_deterministic():
    """Instructions per order-0 allocate+free pair under -icount shift=0."""
    results = []
    # The allocator's suite alone: after every other suite the free lists
    # differ from boot to boot, and the buddy figure with them (697 and 694
    # in two such boots). The two runs go side by side.
    args = dict(board="firebox-t10", mem_mb=128, bootargs="console=ttyS0,115200 ktest_only=page_alloc",
                extra_args=["-icount", "shift=0"], timeout=180)
    for r in h.boot_all([args, args]):
        h.check(r, expect=ORDER)
        m = re.search(r"bench: page_alloc order-0 pair: pcp (\d+) buddy (\d+) instructions", r.console)
        assert m, r.tail()
        results.append((int(m.group(1)), int(m.group(2))))
    assert results[0] == results[1], results
    print("bench: pcp %d buddy %d instructions per pair" % results[0])


def test_2047_character_command_line_is_kept_whole():
    # The option parser sees the last word; the printed line is cut where a
    # log record's text ends.
    line = "console=ttyS0,115200 " + "x" * (2047 - 21 - 11) + " kernelcore"
    assert len(line) == 2047
    r = _boot("firebox-t10", 128, bootargs=line, elf=h.image("morvu"))
    assert "Malformed early option 'kernelcore'" in r.console, r.tail()
    printed = next(l for l in r.lines if l.startswith("Kernel command line: "))
    full = "Kernel command line: " + line
    assert len(printed) >= 900 and full.startswith(printed), len(printed)


def test_too_many_init_arguments_panic_after_the_consoles():
    words = " ".join("w%d" % i for i in range(33))
    r = h.boot(board="red-15w", mem_mb=128, bootargs=words, timeout=60, stop_on=r"Too many boot init vars at `w32'")
    h.check(r, expect=["Kernel command line: ", "Too many boot init vars at `w32'"], allow=["Kernel panic"],
            require_reset=False)


def test_dynamic_memory_description_is_read_late():
    r = _plain("firebox-t10", 128)
    assert "drmem: No dynamic reconfiguration memory found" in r.console
    # The description names memory the tree's node does not: the suites
    # of the memory map and what is sized by it would see it taken in.
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args(*h.MEMORY_SUITES, smoke=True),
                      extra=('/ { ibm,dynamic-reconfiguration-memory { ibm,lmb-size = <0x1000000>;'
                             ' ibm,dynamic-memory-v2 = <2  2 0x10000000 0x80 1 0  1 0x20000000 0x90 2 8>; }; };'))
    r = _boot("firebox-t10", 128, dtb=dtb, timeout=180)
    assert "drmem: No dynamic reconfiguration memory found" not in r.console
    cases = h.ktest_results(r)
    bad = [n for n, ok in cases if not ok]
    assert not bad and ("startup.dynamic_memory_description", True) in cases, bad


def test_memory_clearing_options():
    # A memory size and the clearing of every allocation: what the
    # allocators hand out and what a memory size can change.
    r = _boot("red-15w", 64, bootargs="console=ttyS0,115200 init_on_alloc=1 init_on_free=1 "
              + h.suites_args(*h.MEMORY_SUITES, smoke=True), timeout=180)
    assert "mem auto-init: stack:off, heap alloc:on, heap free:on" in r.console
    assert "mem auto-init: clearing system memory may take some time..." in r.console
    cases = h.ktest_results(r)
    bad = [n for n, ok in cases if not ok]
    assert cases and not bad, bad
