"""Type information in the image: loads from a user page with their ids
and descriptors, opening by id, release, a full log, values printed in the
machine's byte order, and maps created with key and value types; and from
user space, the compiler's own type information for a socket filter."""
import os
import qemu_harness as h


def test_the_btf_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("btf"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("btf.")]
    h.check(r, cases=cases)
    assert len(cases) == 4 and all(ok for _, ok in cases), (cases, r.tail())


def test_compiled_type_information_loads_from_user_space():
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=btf",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/btf" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
