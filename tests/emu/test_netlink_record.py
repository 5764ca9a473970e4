"""The recorded requests of iproute2's ip (the host replay fixture and the
fuzz seeds of tools/record-netlink.py) are still what the client sends and
what the kernel answers: the scenario recorded again matches the committed
fixture line for line, sequence numbers and port ids aside."""
import importlib.util
import os

import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def recorder():
    spec = importlib.util.spec_from_file_location("record_netlink", os.path.join(ROOT, "tools", "record-netlink.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_the_recorded_requests_are_what_ip_sends_and_the_kernel_answers():
    rec = recorder()
    fixtures, _ = rec.record()
    for name, lines in fixtures.items():
        with open(rec.fixture(name)) as f:
            kept = f.read().splitlines()
        now = [rec.without_sequence(line) for line in lines]
        old = [rec.without_sequence(line) for line in kept]
        changed = [(a, b) for a, b in zip(old, now) if a != b]
        assert len(now) == len(old) and not changed, \
            "%s: run tools/record-netlink.py again; first differences:\n" % name + \
            "\n".join("kept %s\nnow  %s" % (a[:200], b[:200]) for a, b in changed[:4])
