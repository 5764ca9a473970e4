"""The user bench program's key and System V figures measure their own
loops: no window lends the processor to other tasks for long (the program
notes any that does), and two boots whose command lines differ agree. Work
left to other tasks (the key collector freeing a cleared keyring, the
uevent helpers of module loads, the frees of closed files) once ran in
whichever loop a tick reached and moved its figure by up to a third."""
import re
import bench

FIGURES = [
    ("semop", r"user semop of one operation (\d+),"),
    ("msgsnd+msgrcv", r"msgsnd\+msgrcv of 64 bytes (\d+),"),
    ("mq send+receive", r"mq_timedsend\+mq_timedreceive of 64 bytes (\d+),"),
    ("shmat+shmdt", r"shmat\+shmdt of one page (\d+) "),
    ("add_key", r"user add_key of a 16-byte user key into a keyring of up to 1000 (\d+),"),
    ("keyctl search", r"keyctl search of it (\d+) instructions"),
]


def figures(lines):
    text = "\n".join(lines)
    notes = [line for line in lines if line.startswith("bench: user note: ")]
    assert not notes, "\n".join(notes)
    found = {}
    for name, pattern in FIGURES:
        m = re.search(pattern, text)
        assert m, "no %s figure in:\n%s" % (name, text)
        found[name] = int(m.group(1))
    return found


def test_the_figures_do_not_move_with_the_ticks():
    # A tick itself costs a loop a few instructions a pass; another task's
    # work costs hundreds.
    a = figures(bench.user_lines())
    b = figures(bench.user_lines("loglevel=4"))
    moved = ["%s %d and %d" % (name, a[name], b[name]) for name, _ in FIGURES
             if abs(a[name] - b[name]) > a[name] // 50 + 10]
    assert not moved, ", ".join(moved)
