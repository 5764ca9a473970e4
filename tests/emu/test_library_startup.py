"""The library's start-up on the plain image: the dynamic-debug set-up
line, and the "ddebug_query=" boot option's length limit."""
import qemu_harness as h

EMPTY_TABLE = "dyndbg: Ignore empty _ddebug table in a CONFIG_DYNAMIC_DEBUG_CORE build"
TOO_LARGE = "dyndbg: ddebug boot param string too large"


def _boot(bootargs=None):
    r = h.boot(elf=h.image("morvu"), board="firebox-t10", mem_mb=128, bootargs=bootargs, timeout=60)
    h.check(r)
    return r


def test_plain_image_reports_the_empty_debug_table():
    r = _boot()
    assert EMPTY_TABLE in r.lines, r.tail()
    # The early start-up level runs before the other levels' output.
    assert r.console.count(EMPTY_TABLE) == 1


def test_ddebug_query_of_1024_characters_is_refused():
    r = _boot("console=ttyS0,115200 ddebug_query=" + "a" * 1024)
    assert TOO_LARGE in r.lines, r.tail()


def test_ddebug_query_of_1023_characters_is_taken():
    r = _boot("console=ttyS0,115200 ddebug_query=" + "a" * 1023)
    assert TOO_LARGE not in r.console, r.tail()
    assert EMPTY_TABLE in r.lines
