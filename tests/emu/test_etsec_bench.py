"""The eTSEC bench case on the patched emulator with its wire peer, without
instruction counting: every burst the peer sent reaches the handler intact
and every frame the guest sent reaches the peer intact, so the figures
`make bench` reads from the same case measure real traffic."""
import os
import re
import sys

import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from etsec_bench_peer import BenchPeer, ENABLE  # noqa: E402


def test_etsec_bench_case_receives_and_sends_real_frames():
    peer = BenchPeer()
    peer.start()
    try:
        r = h.boot(elf=h.image("morvu-test"), timeout=180, serial2="null", emulator=h.etsec_emulator(),
                   extra_dts=ENABLE, extra_args=peer.args(),
                   bootargs="console=ttyS0,115200 ktest_skip=boot_head " + h.suites_args("etsec_bench", manual=True))
    finally:
        peer.close()
    cases = [c for c in h.ktest_results(r) if c[0].startswith("etsec_bench.")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
    # Six bursts of 64 for the whole path; the case's own checks passed.
    assert peer.bursts == [(64, 1000 + 64 * k) for k in range(6)], peer.bursts
    assert (peer.tx_good, peer.tx_bad) == (80, 0), (peer.tx_good, peer.tx_bad)
    rx = [l for l in r.lines if l.startswith("bench: etsec 64-byte frame")]
    tx = [l for l in r.lines if l.startswith("bench: etsec transmit 80 frames sent")]
    assert len(rx) == 1 and len(tx) == 1, r.tail()
    assert re.search(r"\(6 batches, 384 frames checked;", rx[0]), rx[0]
