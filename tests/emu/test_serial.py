"""The serial console: the log moves from the boot debug console to ttyS0,
process 1 holds /dev/console on the UART, and a line typed into the
emulator's serial input reaches it through the line discipline, echoed and
edited."""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_log_continues_on_ttyS0_after_the_boot_console():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/missing root=/dev/ram rootfstype=ramfs",
               timeout=30)
    h.check(r, expect=["Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled",
                       "serial8250.0: ttyS0 at MMIO 0xe0004500 (irq = 42, base_baud = 115200) is a 16550A",
                       "printk: console [ttyS0] enabled",
                       "printk: bootconsole [udbg0] disabled",
                       "Run /sbin/init as init process"])
    lines = r.lines
    handover = max(n for n, l in enumerate(lines) if "bootconsole [udbg0] disabled" in l)
    # Written by ttyS0 alone from here on: no line twice in a row.
    after = lines[handover + 1:]
    assert after and not [a for a, b in zip(after, after[1:]) if a == b and a.strip()], after[:10]


def test_typed_input_reaches_process_one_through_the_line_discipline():
    # One prompt per case: an erase, a line kill, end of file after text and
    # alone, a kill then a word erase and an erase on one line, then raw
    # mode's ^C as data, and VTIME ending a read with nothing typed.
    typed = [b"ab\x7fc\n", b"hello\x15x\n", b"abc\x04", b"\x04",
             b"garbage\x15hellp\x7fo wrong\x17world\n", b"\x03"]
    send = [(r"console: ready %d" % (n + 1), data) for n, data in enumerate(typed)]
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/console_line", initrd=ARCHIVE,
               timeout=60, send=send)
    h.check(r, expect=["Run /bin/console_line as init process",
                       "console: serial 0 line 0 type 4 irq 42",
                       "serinfo:1.0 driver revision:",
                       "console: read 1: 3 [ 61 63 0a ]",
                       "console: read 2: 2 [ 78 0a ]",
                       "console: read 3: 3 [ 61 62 63 ]",
                       "console: read 4: 0 [ ]",
                       "console: read 5: 12 [ 68 65 6c 6c 6f 20 77 6f 72 6c 64 0a ]",
                       "console: read 6: 1 [ 03 ]",
                       "console: read 7: 0 [ ]",
                       "console: done"])
    text = r.console
    m = re.search(r"^0: uart:16550A mmio:0xE0004500 irq:42 tx:(\d+) rx:(\d+)(.*)$", text, re.M)
    assert m and int(m.group(1)) > 0 and "RTS" in m.group(3) and "DTR" in m.group(3), text[-2000:]
    # The echo: an erase is backspace-space-backspace.
    assert "ab\b \bc" in text and "hellp\b \bo " in text, repr(text[-800:])
    assert "^C" not in text.split("console: ready 6")[1], "raw mode does not echo"


def test_earlycon_without_a_value_takes_the_stdout_path_uart():
    r = h.boot(elf=h.image("morvu"),
               bootargs="earlycon console=ttyS0,115200 rdinit=/missing root=/dev/ram rootfstype=ramfs", timeout=30)
    h.check(r, expect=["earlycon: ns16550 at MMIO 0xe0004500 (options '')",
                       "printk: bootconsole [ns16550] enabled",
                       "printk: console [ttyS0] enabled",
                       "printk: bootconsole [ns16550] disabled",
                       "Run /sbin/init as init process"])
