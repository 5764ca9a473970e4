"""tools/trace-calls.py's parser on recorded windows (no boot).

tests/data/trace-calls holds three windows cut from one trace of kfree in
the slab suite (the exec log's blocks and the symbols they touch): kfree
alone (a leaf: no frame of its own), the same with the tick that opened
the window moved after kfree's first block (an interrupt inside the call),
and the tick alone (the function absent).
"""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(ROOT, "tests", "data", "trace-calls")


def parse(log, func="kfree"):
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "trace-calls.py"), "--syms",
                        os.path.join(DATA, "syms.txt"), "--func", func, "--parse", os.path.join(DATA, log)],
                       capture_output=True, text=True, timeout=120)
    m = re.search(r"^window (\d+) instructions, (\d+) in interrupts and exceptions", r.stdout, re.M)
    paths = {}
    for line in r.stdout.split("== inclusive, by call path", 1)[-1].splitlines():
        m2 = re.match(r"^(\s*)(\d+)  (\S.*)$", line)
        if m2 and not m2.group(1).strip():
            paths.setdefault((len(m2.group(1)) - (8 - len(m2.group(2)))) // 2, []).append(
                (m2.group(3), int(m2.group(2))))
    return r.returncode, (int(m.group(1)), int(m.group(2))) if m else None, paths, r.stdout + r.stderr


def test_leaf_window_counts_the_function():
    rc, counts, paths, out = parse("leaf.log")
    assert rc == 0, out
    assert counts == (42, 0), out
    assert ("kfree(void const*)", 42) in paths.get(0, []), out


def test_interrupt_inside_is_a_path_of_its_own():
    rc, counts, paths, out = parse("irq-inside.log")
    assert rc == 0, out
    # The call's own count leaves the tick out; the tick stands at the top
    # level with the handler below its entry.
    assert counts == (42, 2076), out
    top = dict(paths.get(0, []))
    assert top.get("kfree(void const*)") == 42 and top.get("<exception>") == 2076, out
    assert "timer_interrupt" in out.split("<exception>", 1)[1], out


def test_window_without_the_function_fails():
    rc, counts, _, out = parse("no-func.log")
    assert rc != 0 and "kfree has no instruction in the window" in out, out
    assert counts == (0, 2076), out
