"""The in-kernel suites, run by the test image on each board's tree."""
import qemu_harness as h


def _run(board):
    r = h.boot(board=board, mem_mb=128, timeout=60)
    h.check(r)
    return h.ktest_results(r)


def test_suites_firebox_t10():
    return _run("firebox-t10")


def test_suites_red_15w():
    return _run("red-15w")


def test_suites_de_voz4900():
    return _run("de-voz4900")
