"""tools/trace-calls.py's stack, rebuilt from exec logs (no boot): a made-up
one, where a tail branch replaces its caller's frame and a call taken just
before an interrupt keeps its frame once the interrupt returns; a log
recorded on the test image (tests/data/trace-calls), where an interrupt at
the window's entry is a path of its own, its prologue's rfi into the
handler stays inside it, and tail branches out of the traced function stay
inside its call; and the parser on small recorded windows: a leaf, an
interrupt inside, none of the function; calls picked from a longer log;
and windows across a task switch, the other task's code inside the call."""
import argparse
import importlib.util
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load():
    spec = importlib.util.spec_from_file_location("trace_calls", os.path.join(ROOT, "tools", "trace-calls.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


SYMS = [(0x100, "ppc_vectors_start"), (0x400, "ppc_vectors_end"), (0x500, "irq_handler"), (0x600, "exc_common"),
        (0x1000, "f_top"), (0x2000, "g"), (0x3000, "h"), (0x4000, "k")]

# Translated blocks: f_top calls g, g branches on to h (a tail call), h
# calls k and the interrupt comes as k is entered; the vector branches to
# the common entry, which calls the handler and returns to k; k returns to
# h, h to f_top.
BLOCKS = {
    0x1000: ["addi r1,r1,-16", "bl 0x2000"],
    0x2000: ["li r3,1", "b 0x3000"],
    0x3000: ["stwu r1,-16(r1)", "mflr r0", "bl 0x4000"],
    0x100: ["mtsprg0 r3", "b 0x600"],
    0x600: ["stw r3,0(r1)", "bl 0x500"],
    0x500: ["li r3,0", "blr"],
    0x608: ["rfi"],
    0x4000: ["li r4,2", "blr"],
    0x300c: ["mtlr r0", "addi r1,r1,16", "blr"],
    0x1008: ["nop", "blr"],
}
ORDER = [0x1000, 0x2000, 0x3000, 0x100, 0x600, 0x500, 0x608, 0x4000, 0x300c, 0x1008]


def exec_log():
    out = []
    for pc, insns in BLOCKS.items():
        out.append("IN: block")
        out += ["0x%08x:  00000000  %s" % (pc + 4 * i, insn) for i, insn in enumerate(insns)]
        out.append("")
    for n, pc in enumerate(ORDER):
        out.append("Trace %d: 0x7f0000 [00000000/%08x/00000000/%08x] " % (n, pc, len(BLOCKS[pc])))
    return "\n".join(out) + "\n"


def test_a_tail_call_and_an_interrupt_keep_the_call_paths():
    tc = load()
    tc.a = argparse.Namespace(depth=6, min=0, annotate=[], elf=None)
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(exec_log())
    try:
        total, selfc, incl, _, _ = tc.count(f.name, SYMS)
    finally:
        os.unlink(f.name)
    assert total == 21, total
    assert selfc["k"] == 2 and selfc["h"] == 6 and selfc["irq_handler"] == 2, selfc
    want = {
        ("f_top",): 21,
        ("f_top", "g"): 2,
        ("f_top", "h"): 15,
        ("f_top", "h", "k"): 2,
        ("f_top", "h", "<exception>"): 7,
        ("f_top", "h", "<exception>", "ppc_vectors_start"): 2,
        ("f_top", "h", "<exception>", "exc_common"): 5,
        ("f_top", "h", "<exception>", "exc_common", "irq_handler"): 2,
    }
    assert dict(incl) == want, sorted(incl.items())


# A caller calls f three times; f calls g. The log opens at f's first
# entry with the tick pending: the interrupt, then its rfi back to f's entry.
LOOP_SYMS = [(0x100, "ppc_vectors_start"), (0x400, "ppc_vectors_end"), (0x500, "irq_handler"),
             (0x600, "exc_common"), (0x1000, "caller"), (0x1800, "adapter"), (0x2000, "f"), (0x3000, "g")]
LOOP_BLOCKS = {
    0x100: ["mtsprg0 r3", "b 0x600"],
    0x600: ["stw r3,0(r1)", "bl 0x500"],
    0x500: ["li r3,0", "blr"],
    0x608: ["rfi"],
    0x2000: ["li r3,1", "bl 0x3000"],
    0x3000: ["blr"],
    0x2008: ["addi r1,r1,16", "blr"],
    0x1000: ["bl 0x2000"],
    0x1004: ["addi r31,r31,1", "b 0x1000"],
    # A second caller reaches f through an adapter's tail branch.
    0x1100: ["bl 0x1800"],
    0x1104: ["addi r31,r31,1", "b 0x1100"],
    0x1800: ["b 0x2000"],
}
LOOP_ORDER = [0x100, 0x600, 0x500, 0x608, 0x2000, 0x3000, 0x2008, 0x1004] + \
    [0x1000, 0x2000, 0x3000, 0x2008, 0x1004] * 3
LOOP_TAIL_ORDER = LOOP_ORDER[:8] + [0x1100, 0x1800, 0x2000, 0x3000, 0x2008, 0x1104] * 2


def test_calls_after_the_first_of_a_log():
    tc = load()
    tc.a = argparse.Namespace(depth=6, min=0, annotate=[], elf=None)
    out = []
    for pc, insns in LOOP_BLOCKS.items():
        out.append("IN: block")
        out += ["0x%08x:  00000000  %s" % (pc + 4 * i, insn) for i, insn in enumerate(insns)]
        out.append("")
    blocks = list(out)
    for n, pc in enumerate(LOOP_ORDER):
        out.append("Trace %d: 0x7f0000 [00000000/%08x/00000000/%08x] " % (n, pc, len(LOOP_BLOCKS[pc])))
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write("\n".join(out) + "\n")
    tail = blocks + ["Trace %d: 0x7f0000 [00000000/%08x/00000000/%08x] " % (n, pc, len(LOOP_BLOCKS[pc]))
                     for n, pc in enumerate(LOOP_TAIL_ORDER)]
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as g:
        g.write("\n".join(tail) + "\n")
    try:
        # Entered by the adapter's tail branch, each call ends where the
        # adapter's caller resumes.
        got_total, _, incl, _, (_, got_closed) = tc.count(g.name, LOOP_SYMS, 0x2000, 1, 2)
        assert (got_total, got_closed) == (10, 2) and dict(incl) == {("f",): 10, ("f", "g"): 2}, incl
        # (later, windows, total, f's inclusive count, windows closed)
        for later, windows, total, inclusive, closed in [(1, 1, 5, 5, 1), (1, 2, 10, 10, 2), (3, 1, 5, 5, 1),
                                                         (1, 3, 15, 15, 3), (2, 3, 10, 10, 2)]:
            got_total, selfc, incl, _, (_, got_closed) = tc.count(f.name, LOOP_SYMS, 0x2000, later, windows)
            assert (got_total, incl[("f",)], got_closed) == (total, inclusive, closed), (later, windows, incl)
            # Only f's calls count: no caller block, no interrupt.
            assert set(incl) == {("f",), ("f", "g")}, incl
            assert incl[("f", "g")] == closed, incl
    finally:
        os.unlink(f.name)
        os.unlink(g.name)


DATA = os.path.join(ROOT, "tests", "data", "trace-calls")


def recorded(log, syms):
    tc = load()
    tc.a = argparse.Namespace(depth=6, min=0, annotate=[], elf=None)
    table = []
    for line in open(os.path.join(DATA, syms)):
        addr, _, name = line.rstrip("\n").split(" ", 2)
        table.append((int(addr, 16), name))
    return tc.count(os.path.join(DATA, log), table)


def test_recorded_flood_keeps_its_fourth_transmit_and_its_interrupt():
    # br_flood_frame's window on the bridge suite (--hit 6): a timer
    # interrupt pending at the entry, three ports through maybe_deliver and
    # the fourth by a tail branch to forward_to_port, whose own tail branch
    # reaches dev_queue_xmit and xmit_entry.
    total, _, incl, _, _ = recorded("flood.log", "flood-syms.txt")
    top = {k[0]: c for k, c in incl.items() if len(k) == 1}
    flood = "br_flood_frame(bridge_priv*, skbuff*, br_pkt_type, bool, bool)"
    assert total == 7421, total
    assert top == {flood: 4807, "<exception>": 2614}, top
    deliver = [k for k in incl if len(k) == 2 and k[0] == flood and "maybe_deliver" in k[1]]
    assert len(deliver) == 1, deliver
    assert incl[deliver[0] + ("xmit_entry(skbuff*, net_device*)",)] == 2396
    assert incl[(flood, "xmit_entry(skbuff*, net_device*)")] == 791
    assert incl[(flood, "dev_queue_xmit(skbuff*)")] == 4
    # The handler and the prologue's frames sit under the interrupt; its
    # exit code too, and nothing of it lands under the flood.
    assert incl[("<exception>", "timer_interrupt")] == 2505
    assert not [k for k in incl if k[0] == flood and "<exception>" in k]

def trace(log, *more):
    """The parser on a recorded window of kfree (nm's symbols beside it)."""
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "trace-calls.py"), "--elf", "unused",
                        "--syms", os.path.join(DATA, "syms.txt"), "--parse", os.path.join(DATA, log),
                        "--func", "kfree", "--depth", "3", "--min", "1"] + list(more), capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


def test_recorded_windows():
    # (log, exit code, total, the window's own count, kfree's paths)
    cases = [
        # A leaf: the window is kfree's blocks alone, nothing else.
        ("leaf.log", 0, 42, 42, {"kfree(void const*)": 42}),
        # The tick lands after kfree's first block: the handler, entered by
        # the entry code's rfi, stays inside the interrupt's frame and the
        # window's count leaves it out.
        ("irq-inside.log", 0, 2118, 42, {"kfree(void const*)": 2118, "<exception>": 2076, "timer_interrupt": 1967}),
        # The same with the interrupts left out of the paths.
        ("irq-inside.log --no-interrupts", 0, 2118, 42, {"kfree(void const*)": 42, "<exception>": None,
                                                         "timer_interrupt": None}),
        # The window holds the tick alone, taken as it opened: no
        # instruction of kfree, none of the window's own.
        ("no-func.log", 1, 2076, 0, {"<exception>": 2076}),
    ]
    for log, rc, total, own, paths in cases:
        code, out, err = trace(*log.split())
        assert code == rc, (log, code, err)
        assert ("total %d instructions" % total) in out, (log, out[:200])
        assert ("window %d instructions, interrupts %d" % (own, total - own)) in out, (log, out[:200])
        got = dict((m.group(2), int(m.group(1))) for m in re.finditer(r"^\s+(\d+)  (.+)$", out.split("== inclusive")[1], re.M))
        for name, c in paths.items():
            assert got.get(name) == c, (log, name, got)
        if rc:
            assert "kfree has no instruction in the window" in err, err
        else:
            assert "no instruction" not in err, err


# Two tasks take turns through f: f calls s, s calls the switch, which
# branches on to the stack switch; its return resumes the other task in
# its own s. Task a calls f from caller_a, task b from caller_b.
SW_SYMS = [(0x100, "ppc_vectors_start"), (0x400, "ppc_vectors_end"), (0x1000, "caller_a"), (0x1100, "caller_b"),
           (0x2000, "f"), (0x3000, "s"), (0x4000, "ppc_switch_to"), (0x4800, "ppc_switch_stack")]
SW_BLOCKS = {
    0x1000: ["bl 0x2000"],
    0x1004: ["addi r31,r31,1", "b 0x1000"],
    0x1100: ["bl 0x2000"],
    0x1104: ["addi r30,r30,1", "b 0x1100"],
    0x2000: ["li r3,0", "bl 0x3000"],
    0x2008: ["blr"],
    0x3000: ["mflr r0", "bl 0x4000"],
    0x3008: ["mtlr r0", "blr"],
    0x4000: ["wrteei 0", "b 0x4800"],
    0x4800: ["stw r1,0(r3)", "lwz r1,0(r4)", "blr"],
}
SW_OUT = [0x2000, 0x3000, 0x4000, 0x4800]  # into f and out of the task
SW_BACK = [0x3008, 0x2008]  # resumed, back out of f


def test_a_window_across_a_task_switch():
    tc = load()
    tc.a = argparse.Namespace(depth=6, min=0, annotate=[], elf=None)
    a_turn = SW_BACK + [0x1004, 0x1000] + SW_OUT
    b_turn = SW_BACK + [0x1104, 0x1100] + SW_OUT
    # The log opens at a's call; b runs a turn; then a's next call, b's
    # turn inside it, and a resumed returns to caller_a.
    order = SW_OUT + b_turn + a_turn + b_turn + SW_BACK + [0x1004, 0x1000]
    single = SW_OUT + b_turn + SW_BACK  # the same from a breakpoint at the entry to one at the return
    def log(order):
        out = []
        for pc, insns in SW_BLOCKS.items():
            out.append("IN: block")
            out += ["0x%08x:  00000000  %s" % (pc + 4 * i, insn) for i, insn in enumerate(insns)]
            out.append("")
        out += ["Trace %d: 0x7f0000 [00000000/%08x/00000000/%08x] " % (n, pc, len(SW_BLOCKS[pc]))
                for n, pc in enumerate(order)]
        f = tempfile.NamedTemporaryFile("w", suffix=".log", delete=False)
        f.write("\n".join(out) + "\n")
        f.close()
        return f.name

    def paths(other):
        # The other task's code counts inside the window's call: its end of
        # s, its return past f and its own call of f.
        return {("f",): 27, ("f", "s"): 9, ("f", "s", "ppc_switch_to"): 2, ("f", "s", "ppc_switch_stack"): 3,
                ("f", other): 15, ("f", other, "f"): 12, ("f", other, "f", "s"): 9,
                ("f", other, "f", "s", "ppc_switch_to"): 2, ("f", other, "f", "s", "ppc_switch_stack"): 3}
    logs = [log(order), log(single), log(order + [0x2000])]
    try:
        # (log, caller, the other task's caller): without a caller the
        # entry after the log's first is b's; from caller_a, a's.
        for name, caller, other in [(logs[0], None, "caller_a"), (logs[0], 0x1000, "caller_b")]:
            total, _, incl, _, (_, closed) = tc.count(name, SW_SYMS, 0x2000, 1, 1, caller)
            assert (total, closed) == (27, 1), (caller, total, closed)
            assert dict(incl) == paths(other), (caller, sorted(incl.items()))
        total, _, incl, _, _ = tc.count(logs[1], SW_SYMS)
        assert total == 27 and dict(incl) == paths("caller_b"), sorted(incl.items())
        # One turn of a's loop, from a call's entry to the next: a's call,
        # b's turn and a's loop under a root of their own.
        total, _, incl, _, (_, closed) = tc.count(logs[2], SW_SYMS, 0x2000, 1, 1, 0x1000, True)
        call = {(): 12, ("s",): 9, ("s", "ppc_switch_to"): 2, ("s", "ppc_switch_stack"): 3}
        turn = {("<cycle>",): 30, ("<cycle>", "caller_a"): 3, ("<cycle>", "caller_b"): 15}
        turn.update({("<cycle>", "f") + k: c for k, c in call.items()})
        turn.update({("<cycle>", "caller_b", "f") + k: c for k, c in call.items()})
        assert (total, closed) == (30, 1) and dict(incl) == turn, sorted(incl.items())
        # From a's call to the next call of f, b's: a's switch out, b's
        # return and its loop.
        total, _, incl, _, (_, closed) = tc.count(logs[2], SW_SYMS, 0x2000, 1, 1, 0x1000, False, 0x2000)
        half = {("<cycle>",): 15, ("<cycle>", "caller_b"): 3}
        half.update({("<cycle>", "f") + k: c for k, c in call.items()})
        assert (total, closed) == (15, 1) and dict(incl) == half, sorted(incl.items())
    finally:
        for name in logs:
            os.unlink(name)


def test_bench_stage_sums_stop_at_a_note():
    """make bench's check of a traced row: the stages are the figures before
    a note (after a semicolon), and one stage short is a fault."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    spec = importlib.util.spec_from_file_location("bench", os.path.join(ROOT, "tools", "bench.py"))
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    row = "bpf_fib_lookup from XDP, IPv6, 1,000 routes, an exception"
    line = ("bench: trace bpf_fib_lookup IPv6 1702 instructions: table lookups 512, MTU and exception 712, "
            "neighbour 123, rest of the lookup 266, record copy and loop 89; of the exception the bucket's hash 587 "
            "(SipHash 539)")
    assert bench.trace_sum_faults([line], {row: 1711}) == []
    short = line.replace("loop 89", "loop 9")
    assert bench.trace_sum_faults([short], {row: 1711}) == ["trace bpf_fib_lookup IPv6: stages sum to 1622 of 1702"]
    far = bench.trace_sum_faults([line], {row: 1900})
    assert far == ["trace bpf_fib_lookup IPv6: 1702 traced against the row's 1900"], far
    # A leaf's row holds its call's own few instructions beyond 5 %; more is
    # another call.
    leaf = "bio_associate_blkg, a fresh bio in the root blkcg"
    trace = "bench: trace bio_associate_blkg in the root blkcg 37 instructions: task bundle look-up and root group reference 37"
    assert bench.trace_sum_faults([trace], {leaf: 39}) == []
    assert bench.trace_sum_faults([trace], {leaf: 41}) == [
        "trace bio_associate_blkg in the root blkcg: 37 traced against the row's 41"]
