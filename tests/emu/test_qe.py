"""The QUICC Engine suite: the emulator has no engine, so the suite's own
tree fragment puts one over the ivshmem device's memory and brings it up
through its start-up calls."""
import os
import tempfile

import qemu_harness as h

WINDOW = 4 << 20  # two megabytes for the engine's block, whatever the BAR's alignment


def test_qe_suite():
    with tempfile.TemporaryDirectory() as tmp:
        mem = os.path.join(tmp, "qe.mem")
        with open(mem, "wb") as f:
            f.truncate(WINDOW)
        r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("qe", manual=True), timeout=90,
                   extra_args=["-object", "memory-backend-file,id=ktqe,mem-path=%s,share=on,size=%d" % (mem, WINDOW),
                               "-device", "ivshmem-plain,memdev=ktqe"])
    cases = [c for c in h.ktest_results(r) if c[0].split(".")[0] == "qe"]
    h.check(r, cases=cases)
    assert len(cases) == 8 and all(ok for _, ok in cases), (cases, r.tail())
