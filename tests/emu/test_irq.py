"""Interrupts on the emulator: the controller's start-up lines on every
board, the UART's receive interrupt fed through the console, the messages
of the in-kernel interrupt cases, misuse that warns, a stuck line and a
firmware-protected source."""
import qemu_harness as h

BOARDS = ["firebox-t10", "red-15w", "de-voz4900"]
START_LINES = [
    "NR_IRQS: 512, nr_irqs: 512, preallocated irqs: 16",
    'mpic: Setting up MPIC " OpenPIC  " version 1.2 at e0040000, max 1 CPUs',
    "mpic: ISU size: 256, shift: 8, mask: ff",
    "mpic: Initializing for 256 sources",
]
CONSOLE = "console=ttyS0,115200"

# The test trees with two-cell MPIC specifiers, as boot loaders write them.
TWO_CELL = """
&mpic { #interrupt-cells = <2>; };
&serial0 { interrupts = <42 2>; };
&serial1 { interrupts = <42 2>; };
"""


def _manual(suite, board="firebox-t10", extra="", send=(), expect=(), allow=(), timeout=60):
    dtb = h.build_dtb(board, 128, CONSOLE + " " + h.suites_args(suite, manual=True), extra=extra)
    r = h.boot(board=board, dtb=dtb, timeout=timeout, send=send)
    h.check(r, expect=expect, allow=allow)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    assert cases and all(ok for _, ok in cases), (cases, r.tail())
    return r


def test_controller_start_up_lines_on_every_board():
    cases = []
    plain = h.boot_all([h.plain_args(board, elf=h.image("morvu")) for board in BOARDS], shared=True)
    for board, r in zip(BOARDS, plain):
        h.check(r, expect=START_LINES)
        cases.append((board, True))
    return cases


def test_in_kernel_cases_print_their_error_lines():
    r = h.plain_boot()
    h.check(r, expect=[
        "genirq: Flags mismatch irq 224. 00000082 (falling) vs. 00000081 (rising)",
        "irq: type mismatch, failed to map hwirq-42 for /soc@e0000000/pic@40000!",
    ])
    assert any(l.startswith("softirq: huh, entered softirq 6 TASKLET ")
               and l.endswith(" with preempt_count 00000100, exited with 00000300?") for l in r.lines), r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith("irq.")]
    assert len(cases) >= 9 and all(ok for _, ok in cases), cases


def test_uart_receive_interrupt():
    _manual("irq_uart", send=[(r"irq_uart: send ping", b"ping\n")],
            expect=["irq_uart: send ping", "ktest: ok irq_uart.receive_bytes_arrive_by_interrupt"])


def test_uart_receive_interrupt_with_two_cell_specifiers():
    _manual("irq_uart", extra=TWO_CELL, send=[(r"irq_uart: send ping", b"ping\n")],
            expect=["irq_uart: send ping", "ktest: ok irq_uart.receive_bytes_arrive_by_interrupt"])


def test_misuse_warns():
    _manual("irq_warn", expect=["Unbalanced enable for IRQ 224", "Trying to free already-free IRQ 224"])


def test_stuck_line_is_reported_and_disabled():
    _manual("irq_spurious", expect=[
        'irq 224: nobody cared (try booting with the "irqpoll" option)',
        "handlers:",
        "Disabling IRQ #224",
    ], timeout=120)


def test_protected_source():
    _manual("irq_protected", extra="&mpic { protected-sources = <43>; };",
            expect=["mpic: Mapping of source 0x2b failed, source protected by firmware !"])
