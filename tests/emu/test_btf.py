"""Type information in the image: loads from a user page with their ids
and descriptors, opening by id, release, a full log, values printed in the
machine's byte order, and maps created with key and value types."""
import qemu_harness as h


def test_the_btf_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("btf"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("btf.")]
    h.check(r, cases=cases)
    assert len(cases) == 4 and all(ok for _, ok in cases), (cases, r.tail())
