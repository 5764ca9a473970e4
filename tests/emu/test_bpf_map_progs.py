"""Programs built for the BPF target using hash, queue and ring-buffer maps
through their helpers, loaded with their map descriptors and run through
bpf(2) test runs; their effects read back through the map commands."""
import os
import qemu_harness as h


def test_the_map_programs_pass():
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=bpf_map_progs",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/bpf_map_progs" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])


def test_the_map_bench_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_map_bench"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_map_bench.")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
    assert any(line.startswith("bench: bpf_map queue push+pop ") for line in (l.split("] ", 1)[-1] for l in r.lines)), r.tail()
