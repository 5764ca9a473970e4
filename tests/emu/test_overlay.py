"""The overlay's in-kernel suites on the emulator: the stored vocabulary
read back from tmpfs layers with planted values, the work-directory and
lookup primitives over real directories, the module parameters, and
mounted overlays read through their layers and changed through them."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200"


def test_overlay_suites_pass():
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " " + h.suites_args("overlay_attrs", "overlay_params", "overlay_mount", "overlay_write"))
    r = h.boot(dtb=dtb, timeout=90)
    h.check(r)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("overlay_")]
    assert len(cases) == 52 and all(ok for _, ok in cases), (cases, r.tail())
