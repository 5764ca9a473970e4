"""The SPE first-use program's expectations, checked on a plain e500v2
model: under qemu-ppc-static -cpu e500v2 the unit is always on and no
kernel of ours is involved, so what the program expects of the registers
is what the processor does. The user tier runs the same program on this
kernel, where each case's first SPE instruction traps."""
import os
import subprocess
import qemu_harness as h

PROGRAM = os.path.join(h.BUILD, "image", "user", "user_spe_first_use")


def test_the_first_use_cases_hold_on_the_reference_processor():
    r = subprocess.run(["qemu-ppc-static", "-cpu", "e500v2", PROGRAM, "reference"],
                       capture_output=True, text=True, timeout=60)
    out = r.stdout.splitlines()
    failed = [line for line in out if line.startswith("  FAIL ")]
    assert r.returncode == 0 and not failed, "exit %d\n%s%s" % (r.returncode, "\n".join(failed or out[-20:]),
                                                               r.stderr)
    assert "spe: r0=0x1234 r14=0x0888" in out, out[:5]
    # The 32 operands, both fork sides, the handler and both setjmp cases ran.
    oks = [line for line in out if line.startswith("  ok first SPE instruction of a process (r")]
    assert len(oks) == 32, len(oks)
    for case in ("first SPE use in a forked child", "first SPE use inside a signal handler",
                 "longjmp brings back r14-r31 when setjmp's evstdd was the first SPE use",
                 "longjmp brings back both halves of r14-r31"):
        assert any(line.startswith("  ok " + case) for line in out), case
