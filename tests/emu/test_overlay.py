"""The overlay's in-kernel suites on the emulator: attribute readers over
tmpfs layers with planted values."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200"


def test_overlay_suites_pass():
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " " + h.suites_args("overlay_attrs"))
    r = h.boot(dtb=dtb, timeout=90)
    h.check(r)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("overlay_attrs.")]
    assert len(cases) == 14 and all(ok for _, ok in cases), (cases, r.tail())
