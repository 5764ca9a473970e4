"""The serial console: the log moves from the boot debug console to ttyS0,
process 1 holds /dev/console on the UART, and a line typed into the
emulator's serial input reaches it through the line discipline, echoed and
edited; early consoles, the driver's options, and ttyS1 with a host peer."""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


NO_INIT = " rdinit=/missing root=/dev/ram rootfstype=ramfs"


def test_the_log_continues_on_ttyS0_after_the_boot_console():
    for board in h.BOARDS:
        _log_moves_to_ttyS0(board)


def _log_moves_to_ttyS0(board):
    r = h.boot(elf=h.image("morvu"), board=board, bootargs="console=ttyS0,115200" + NO_INIT, timeout=30)
    # The legacy port is detected; the tree's node then takes its slot with
    # the fixed type its match gives, the console off meanwhile.
    h.check(r, expect=["Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled",
                       "serial8250.0: ttyS0 at MMIO 0xe0004500 (irq = 42, base_baud = 25000000) is a 16550A",
                       "printk: console [ttyS0] enabled",
                       "printk: bootconsole [udbg0] disabled",
                       "printk: console [ttyS0] disabled",
                       "printk: console [ttyS0] enabled",
                       "e0004600.serial: ttyS1 at MMIO 0xe0004600 (irq = 42, base_baud = 25000000) is a 16550",
                       "Run /sbin/init as init process"])
    assert "serial8250.0: ttyS1" not in r.console, "without a second UART only the tree registers ttyS1"
    assert "probe of e0004500.serial failed" not in r.console
    lines = r.lines
    handover = max(n for n, l in enumerate(lines) if "bootconsole [udbg0] disabled" in l)
    # Written by ttyS0 alone from here on: no line twice in a row.
    after = lines[handover + 1:]
    assert after and not [a for a, b in zip(after, after[1:]) if a == b and a.strip()], after[:10]


def test_typed_input_reaches_process_one_through_the_line_discipline():
    # One prompt per case: an erase, a line kill, end of file after text and
    # alone, a kill then a word erase and an erase on one line, then raw
    # mode's ^C as data, and VTIME ending a read with nothing typed.
    # Then, with ttyS0 as controlling terminal, ^C after "xy", the next
    # line, and a break then "xy\n", typed after pauses so each comes in an
    # interrupt of its own.
    typed = [b"ab\x7fc\n", b"hello\x15x\n", b"abc\x04", b"\x04",
             b"garbage\x15hellp\x7fo wrong\x17world\n", b"\x03", None, b"xy\x03", b"z\n",
             (h.BREAK, b"xy\n")]
    send = [(r"console: ready %d" % (n + 1), data) for n, data in enumerate(typed) if data]
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/console_line", initrd=ARCHIVE,
               timeout=60, send=send)
    h.check(r, expect=["Run /bin/console_line as init process",
                       "console: serial 0 line 0 type 3 irq 42",
                       "serinfo:1.0 driver revision:",
                       "console: read 1: 3 [ 61 63 0a ]",
                       "console: read 2: 2 [ 78 0a ]",
                       "console: read 3: 3 [ 61 62 63 ]",
                       "console: read 4: 0 [ ]",
                       "console: read 5: 12 [ 68 65 6c 6c 6f 20 77 6f 72 6c 64 0a ]",
                       "console: read 6: 1 [ 03 ]",
                       "console: read 7: 0 [ ]",
                       "console: setsid 1 ttyS0 3 sid 1",
                       "console: read 8: -4 [ ]",
                       "console: sigint 1",
                       "console: read 9: 2 [ 7a 0a ]",
                       "console: read 10: 3 [ 00 79 0a ]",
                       "console: done"])
    text = r.console
    m = re.search(r"^0: uart:16550 mmio:0xE0004500 irq:42 tx:(\d+) rx:(\d+)(.*)$", text, re.M)
    assert m and int(m.group(1)) > 0 and "RTS" in m.group(3) and "DTR" in m.group(3), text[-2000:]
    assert " brk:" not in m.group(3), "no break before the break case"
    after = text.split("console: read 10")[1]
    assert re.search(r"^0: uart:16550 mmio:0xE0004500 irq:42 tx:\d+ rx:\d+ brk:1 ", after, re.M), after
    assert "console: as a user: 0: uart:16550 mmio:0xE0004500 irq:42\n" in after, after
    # VTIME 5 is half a second at least.
    assert int(re.search(r"console: waited (\d+) ms", text).group(1)) >= 500
    # ^C echoes and throws "xy" away: the next line is "z" alone.
    assert "^C" in text.split("console: ready 8")[1].split("console: ready 9")[0]
    # The echo: an erase is backspace-space-backspace.
    assert "ab\b \bc" in text and "hellp\b \bo " in text, repr(text[-800:])
    assert "^C" not in text.split("console: ready 6")[1].split("console: ready 7")[0], "raw mode does not echo"


def test_earlycon_without_a_value_takes_the_stdout_path_uart():
    r = h.boot(elf=h.image("morvu"),
               bootargs="earlycon console=ttyS0,115200 rdinit=/missing root=/dev/ram rootfstype=ramfs", timeout=30)
    h.check(r, expect=["earlycon: ns16550 at MMIO 0xe0004500 (options '')",
                       "printk: bootconsole [ns16550] enabled",
                       "printk: console [ttyS0] enabled",
                       "printk: bootconsole [ns16550] disabled",
                       "Run /sbin/init as init process"])


def test_the_replacement_of_the_console_line_is_logged_while_ttyS0_is_off():
    # The boot console kept on shows what ttyS0 cannot print about itself.
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 keep_bootcon" + NO_INIT, timeout=30)
    h.check(r, expect=["printk: console [ttyS0] disabled",
                       "e0004500.serial: ttyS0 at MMIO 0xe0004500 (irq = 42, base_baud = 25000000) is a 16550\n",
                       "printk: console [ttyS0] enabled"])


def test_a_second_uart_is_detected_before_the_tree_takes_its_line():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200" + NO_INIT, timeout=30, serial2="null")
    h.check(r, expect=["serial8250.0: ttyS0 at MMIO 0xe0004500 (irq = 42, base_baud = 25000000) is a 16550A",
                       "serial8250.0: ttyS1 at MMIO 0xe0004600 (irq = 42, base_baud = 25000000) is a 16550A",
                       "e0004600.serial: ttyS1 at MMIO 0xe0004600 (irq = 42, base_baud = 25000000) is a 16550",
                       "Run /sbin/init as init process"])


def test_the_driver_options():
    # No lines at all: the log stays on the boot console and process 1 has
    # no console to open.
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 8250.nr_uarts=0" + NO_INIT, timeout=30)
    h.check(r, expect=["Warning: unable to open an initial console.", "Run /sbin/init as init process"])
    assert "Serial: 8250/16550 driver" not in r.console and "ttyS0 at MMIO" not in r.console
    assert "bootconsole [udbg0] disabled" not in r.console
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 8250.share_irqs=0" + NO_INIT, timeout=30)
    h.check(r, expect=["Serial: 8250/16550 driver, 16 ports, IRQ sharing disabled",
                       "printk: console [ttyS0] enabled", "Run /sbin/init as init process"])


def _tree(extra, bootargs):
    return h.build_dtb("firebox-t10", 128, bootargs + NO_INIT, extra=extra)


def test_early_consoles_named_from_the_tree_and_the_command_line():
    args = "earlycon console=ttyS0,115200"
    r = h.boot(elf=h.image("morvu"), dtb=_tree('/ { chosen { stdout-path = "serial0:115200"; }; };', args))
    h.check(r, expect=["earlycon: ns16550 at MMIO 0xe0004500 (options '115200')",
                       "printk: bootconsole [ns16550] enabled",
                       "printk: bootconsole [ns16550] disabled", "Run /sbin/init as init process"])
    # The console option after it names a terminal, not an early console.
    r = h.boot(elf=h.image("morvu"), bootargs="earlycon=uart8250,mmio,0xe0004500,115200 console=ttyS0,115200" + NO_INIT)
    h.check(r, expect=["earlycon: uart8250 at MMIO 0xe0004500 (options '115200')",
                       "printk: console [ttyS0] enabled", "Run /sbin/init as init process"])


def test_a_register_width_of_three_bytes_is_refused_by_both_early_console_and_probe():
    r = h.boot(elf=h.image("morvu"), dtb=_tree("&serial0 { reg-io-width = <3>; };", "earlycon console=ttyS0,115200"))
    h.check(r, expect=["earlycon: [ns16550] unsupported reg-io-width",
                       "of_serial e0004500.serial: unsupported reg-io-width (3)",
                       "Run /sbin/init as init process"])
    # The detected legacy port keeps the line and the console.
    assert "e0004500.serial: ttyS0" not in r.console
    assert "printk: bootconsole [ns16550] enabled" not in r.console


def test_an_early_console_on_a_missing_uart_costs_one_wait():
    plain = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200" + NO_INIT)
    r = h.boot(elf=h.image("morvu"), bootargs="earlycon=uart8250,mmio,0xe0004700,115200 console=ttyS0,115200" + NO_INIT)
    # Its own lines went nowhere; ttyS0 shows it retired.
    h.check(r, expect=["printk: bootconsole [uart8250] disabled", "Run /sbin/init as init process"])
    # A wait per character would add seconds over a boot's few thousand.
    assert r.elapsed < plain.elapsed + 5, (r.elapsed, plain.elapsed)


def test_ttyS1_talks_to_a_peer_on_the_host():
    import socket
    import tempfile
    import threading
    path = os.path.join(tempfile.mkdtemp(prefix="morvu-peer-"), "ttyS1")
    heard = bytearray()
    ended = threading.Event()

    def peer():
        # The emulator makes the socket when it starts, which may wait for
        # a free emulator slot: try until the boot is over.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                s.connect(path)
                break
            except OSError:
                if ended.wait(0.05):
                    return
        s.settimeout(30)
        try:
            while b"ready\n" not in heard:
                heard.extend(s.recv(64))
            s.sendall(b"ping\n")
            while b"pong\n" not in heard:
                heard.extend(s.recv(64))
        except OSError:
            pass
        s.close()

    t = threading.Thread(target=peer, daemon=True)
    t.start()
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/serial_peer", initrd=ARCHIVE,
               timeout=60, serial2="unix:%s,server=on,wait=off" % path)
    ended.set()
    t.join(5)
    h.check(r, expect=["Run /bin/serial_peer as init process", "peer: read 5: ping\n", "peer: done"])
    assert heard.endswith(b"ready\npong\n"), heard


def test_sysrq_keys_from_proc_that_end_the_machine():
    boot = "console=ttyS0,115200 rdinit=/bin/sysrq_key sysrq_key="
    r = h.boot(elf=h.image("morvu"), bootargs=boot + "b", initrd=ARCHIVE, timeout=30)
    h.check(r, expect=["Run /bin/sysrq_key as init process", "sysrq: Resetting"])
    assert "still running" not in r.console
    r = h.boot(elf=h.image("morvu"), bootargs=boot + "c", initrd=ARCHIVE, timeout=30)
    h.check(r, expect=["Run /bin/sysrq_key as init process", "sysrq: Trigger a crash",
                       "Kernel panic - not syncing: sysrq triggered crash"])
    assert "still running" not in r.console
