"""The BPF iterator suite: links over the built-in map, task and file
targets and a test target, instances read through their files in whole
and in small pieces, the single final call of an empty walk, program
replacement, the link's information, the map-element target's attach
checks and the element walks of hash and array maps."""
import qemu_harness as h


def test_the_iterator_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_iter"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_iter.")]
    h.check(r, cases=cases)
    assert len(cases) == 7 and all(ok for _, ok in cases), (cases, r.tail())
