"""Attachments that need generated code refused in one boot: a tracing
program and an extension on a trampoline end with -ENOTSUPP and give
every image page back; a struct_ops map cannot be created without the
kernel's own types."""
import qemu_harness as h


def test_attachments_without_code_generation():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_trampoline"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_trampoline.")]
    h.check(r, cases=cases)
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())
