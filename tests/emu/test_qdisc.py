"""Queueing disciplines in the running kernel: the in-kernel suite on the
ktnet pair (fq_codel on a device that comes up, frames held by a stopped
queue, a busy driver's frame sent again first, the transmit watchdog, mq on
a multi-queue device, frames held when the device goes freed once) and the
default kind set from the boot line."""
import qemu_harness as h


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("qdisc_sched"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("qdisc_sched")]
    h.check(r, cases=cases)
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())


def test_unknown_default_kind_is_refused_from_the_boot_line():
    r = h.boot(elf=h.image("morvu"),
               bootargs="console=ttyS0,115200 sysctl.net.core.default_qdisc=nosuch rdinit=/missing "
                        "root=/dev/ram rootfstype=ramfs", timeout=60)
    h.check(r)
    assert "net.core.default_qdisc=nosuch" in r.console and "ENOENT" in r.console, r.tail()
