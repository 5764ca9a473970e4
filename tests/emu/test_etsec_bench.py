"""The eTSEC bench case on the patched emulator with its wire peer, without
instruction counting: every burst the peer sent reaches the handler intact
and every frame the guest sent reaches the peer intact, so the figures
`make bench` reads from the same case measure real traffic. The same boot
runs netpoll through eth0 (a case that needs wall time, which the counted
boot of `make bench` leaves out): its set-up opens eth0, its frames leave
with interrupts masked, in bursts while the peer streams frames in, over
IPv6 too, and one waits in the retry queue while the queue is stopped."""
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
                   bootargs="console=ttyS0,115200 ktest_skip=boot_head "
                   + h.suites_args("etsec_bench", "netpoll_wire", manual=True))
    finally:
        peer.close()
    cases = [c for c in h.ktest_results(r) if c[0].startswith(("etsec_bench.", "netpoll_wire."))]
    h.check(r, cases=cases)
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())
    # Six bursts of 64 for the whole path; the case's own checks passed.
    assert peer.bursts == [(64, 1000 + 64 * k) for k in range(6)], peer.bursts
    assert (peer.tx_good, peer.tx_bad) == (80, 0), (peer.tx_good, peer.tx_bad)
    rx = [l for l in r.lines if l.startswith("bench: etsec 64-byte frame")]
    tx = [l for l in r.lines if l.startswith("bench: etsec transmit 80 frames sent")]
    assert len(rx) == 1 and len(tx) == 1, r.tail()
    assert re.search(r"\(6 batches, 384 frames checked;", rx[0]), rx[0]

    # Netpoll: set-up found eth0 down and its carrier too quick to trust.
    for text in ("netpoll: ktest-wire: device eth0 not up yet, forcing it",
                 "netpoll: ktest-wire: carrier detect appears untrustworthy, waiting 4 seconds"):
        assert any(text in line for line in r.lines), text + "\n" + r.tail()
    assert peer.netpoll_bad == 0, peer.netpoll_bad
    v4 = [n for family, n in peer.netpoll if family == 4 and n < 20000]
    v6 = [n for family, n in peer.netpoll if family == 6]
    # 600 masked throughout, 400 in bursts, then the one parked while the
    # queue was stopped; all in order.
    assert v4 == list(range(1000)) + [9000], (len(v4), sorted(set(range(1000)) - set(v4))[:40])
    assert v6 == list(range(7000, 7008)), v6
    assert peer.streamed == 1000, peer.streamed
    masked = [l for l in r.lines if l.startswith("netpoll_wire: 600 frames with interrupts masked")]
    assert masked, r.tail()
    # The bench case's own netpoll frames arrived too.
    np_line = [l for l in r.lines if l.startswith("bench: etsec netpoll")]
    m = re.search(r"netpoll (\d+) frames sent", np_line[0]) if np_line else None
    bench = [n for family, n in peer.netpoll if family == 4 and n >= 20000]
    assert m and bench == list(range(20000, 20000 + int(m.group(1)))), (np_line, len(bench))
