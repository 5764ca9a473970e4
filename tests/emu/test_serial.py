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


def test_a_typed_line_reaches_process_one_through_the_line_discipline():
    typed = b"garbage\x15hellp\x7fo wrong\x17world\n"
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/console_line", initrd=ARCHIVE,
               timeout=60, send=[(r"console: ready", typed)])
    h.check(r, expect=["Run /bin/console_line as init process",
                       "console: serial 0 line 0 type 4 irq 42",
                       "serinfo:1.0 driver revision:",
                       "console: got 12 [hello world]"])


def test_earlycon_without_a_value_takes_the_stdout_path_uart():
    r = h.boot(elf=h.image("morvu"),
               bootargs="earlycon console=ttyS0,115200 rdinit=/missing root=/dev/ram rootfstype=ramfs", timeout=30)
    h.check(r, expect=["earlycon: ns16550 at MMIO 0xe0004500 (options '')",
                       "printk: bootconsole [ns16550] enabled",
                       "printk: console [ttyS0] enabled",
                       "printk: bootconsole [ns16550] disabled",
                       "Run /sbin/init as init process"])
