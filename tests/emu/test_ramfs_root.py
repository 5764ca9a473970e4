"""The tier on a ramfs root: with "rootfstype=ramfs" the archive is unpacked
into ramfs instead of tmpfs, /init runs from it and starts every program,
and every program passes as on the default boot; the two that look at the
root see ramfs's magic from statfs of "/"."""
import importlib.util
import os
import qemu_harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("user_tier", os.path.join(HERE, "test_user.py"))
user_tier = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(user_tier)


def test_the_tier_runs_the_same_on_a_ramfs_root():
    r, cases = user_tier.run_tier("rootfstype=ramfs")
    programs = sorted("/" + n for n in user_tier._entries(user_tier.ARCHIVE) if n.startswith("test/") and n != "test/fixture")
    assert sorted(p for p, _ in cases) == programs, cases
    # memory_files and mounts each check statfs of "/" against the root
    # the command line chose.
    assert r.console.count("  ok the root is ramfs\n") == 2, r.tail()
    assert "the root is tmpfs" not in r.console, r.tail()
    cases = [("ramfs:" + p, ok) for p, ok in cases]
    if not all(ok for _, ok in cases):
        # Each program prints its failed checks: name them with the cases.
        checks = [line for line in r.lines if line.startswith(("user: FAIL ", "  FAIL "))]
        raise h.CasesError("programs failed on a ramfs root:\n" + "\n".join(checks), cases)
    return cases
