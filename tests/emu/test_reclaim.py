"""Reclaim on the 256 MB boot, where shadow entries drop two clock bits:
the start-up line shows the bucket order, and the in-kernel reclaim cases
(far refaults among them) pass with it."""
import qemu_harness as h


def test_reclaim_cases_pass_with_bucketed_shadows_on_256_mb():
    r = h.plain_boot("firebox-t10", mem_mb=256)
    assert any(line.startswith("workingset: timestamp_bits=14 max_order=16 bucket_order=2") for line in r.lines), \
        [line for line in r.lines if line.startswith("workingset:")]
    cases = [(name, ok) for name, ok in h.ktest_results(r) if name.startswith("reclaim.")]
    assert len(cases) >= 8, cases
    bad = [name for name, ok in cases if not ok]
    assert not bad, bad
    return cases
