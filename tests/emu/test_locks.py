"""Sleeping locks on the emulator: a completion signalled by the UART's
receive interrupt wakes the task that sleeps on it (the line it waits for
comes through the console), and a tasks-trace reader held past a short stall
time-out given on the command line is reported."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200"


def test_uart_receive_interrupt_completes_a_sleeper():
    # The sleeping-lock suites alone, the receive case among them.
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " ktest_only=locks,locks_uart ktest_manual=locks_uart")
    r = h.boot(dtb=dtb, timeout=60, send=[(r"locks_uart: send ping", b"ping\n")])
    h.check(r, expect=["locks_uart: send ping",
                       "ktest: ok locks_uart.receive_interrupt_completes_a_sleeper"])
    cases = [c for c in h.ktest_results(r) if c[0].startswith("locks")]
    assert cases and all(ok for _, ok in cases), (cases, r.tail())


def test_tasks_trace_stuck_reader_is_reported_after_the_stall_time_out():
    # 20 ticks: the reader is held for 60, so the report comes more than once.
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " rcupdate.rcu_task_stall_timeout=20 " +
                      h.suites_args("rcu_stall", manual=True))
    r = h.boot(dtb=dtb, timeout=60)
    h.check(r, expect=["INFO: rcu_tasks_trace detected stalls on tasks:",
                       ": ... nesting: 3N cpu: 0",
                       "\t1 holdouts",
                       "ktest: ok rcu_stall.tasks_trace_stuck_reader_is_reported"])
    cases = [c for c in h.ktest_results(r) if c[0].startswith("rcu_stall")]
    assert cases and all(ok for _, ok in cases), (cases, r.tail())
