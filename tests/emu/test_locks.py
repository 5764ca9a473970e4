"""Sleeping locks on the emulator: a completion signalled by the UART's
receive interrupt wakes the task that sleeps on it (the line it waits for
comes through the console)."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200"


def test_uart_receive_interrupt_completes_a_sleeper():
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " ktest_manual=locks_uart")
    r = h.boot(dtb=dtb, timeout=60, send=[(r"locks_uart: send ping", b"ping\n")])
    h.check(r, expect=["locks_uart: send ping",
                       "ktest: ok locks_uart.receive_interrupt_completes_a_sleeper"])
    cases = [c for c in h.ktest_results(r) if c[0].startswith("locks")]
    assert cases and all(ok for _, ok in cases), (cases, r.tail())
