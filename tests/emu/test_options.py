"""Boot options and parameters from the tree's command line: each boot shows
one option's effect on the console, or a malformed value being reported or
ignored while the boot goes on."""
import qemu_harness as h

BASE = "console=ttyS0,115200 "
DEBUG_LINE = "Found legacy serial port 0 for /soc@e0000000/serial@4500"
MEMORY = "Memory: "


def _raw_lines(r):
    return r.console.splitlines()


def _has_raw_prefix(r, prefix, text):
    return any(l.startswith(prefix + text) for l in _raw_lines(r))


def _with_suites(args, suites):
    """A boot with the options and the suites they can change (and the
    smoke set): every other case runs as in the plain boot."""
    r = h.boot(bootargs=BASE + args + " " + h.suites_args(*suites, smoke=True), timeout=90)
    h.check(r)
    cases = h.ktest_results(r)
    bad = [n for n, ok in cases if not ok]
    return r, bad


# What the log and console options change: the log ring and its records,
# the print paths, the console list and its flags, the option cases.
LOG_SUITES = ("klog", "print", "options")
# A console named on the command line also moves the preferred console
# (the board set-up, the serial driver, the terminals), lists in
# /proc/consoles; nospectre_v1/v2 change the vulnerability texts (set-up,
# CPU devices, debugfs), debug_boot_weak_hash the pointer hashing.
CONSOLE_SUITES = LOG_SUITES + ("setup", "serial", "tty", "proc_info", "cpu_devices", "debugfs_files",
                               "lib_format")
# The dynamic debug sites and their control file, and the parameter parser
# that refuses a bad value.
DYNDBG_SUITES = ("print", "debugfs_files", "params")


def _defaults(r):
    # Debug lines stay off the console; lines carry a timestamp and no level.
    return (DEBUG_LINE not in r.console and _has_raw_prefix(r, "[", "")
            and not any(l.startswith("<") for l in _raw_lines(r)))


# (name, arguments, check of the console)
PLAIN_CASES = [
    ("defaults", "", _defaults),
    ("ignore_loglevel", "ignore_loglevel",
     lambda r: "printk: debug: ignoring loglevel setting." in r.console and DEBUG_LINE in r.console),
    ("console_msg_format_syslog", "console_msg_format=syslog",
     lambda r: any(l.startswith("<6>[") and "] " + MEMORY in l for l in _raw_lines(r))),
    ("console_msg_format_unknown_is_ignored", "console_msg_format=bogus", _defaults),
    ("printk_time_off", "printk.time=0",
     lambda r: any(l.startswith(MEMORY) for l in _raw_lines(r))),
    ("printk_time_malformed", "printk.time=zz",
     lambda r: "Booting kernel: `zz' invalid for parameter `printk.time'" in r.console
     and any(l.startswith("[") and MEMORY in l for l in _raw_lines(r))),
    ("keep_bootcon", "keep_bootcon",
     lambda r: "printk: debug: skip boot console de-registration." in r.console),
    ("log_buf_len_without_value", "log_buf_len",
     lambda r: "Malformed early option 'log_buf_len'" in r.console
     and "printk: log_buf_len: " not in r.console),
    ("log_buf_len_not_above_the_static_ring", "log_buf_len=100k",
     lambda r: "printk: log_buf_len: " not in r.console),
    ("reboot_cpu_is_ignored", "reboot=s1",
     lambda r: "reboot: Ignoring the CPU number in reboot= option. "
               "CPU 1 exceeds possible cpu number 1" in r.console),
    ("reboot_unknown_letter_is_ignored", "reboot=q,panic_z",
     lambda r: "reboot=" in r.console and "Ignoring" not in r.console),
    ("debug_boot_weak_hash", "debug_boot_weak_hash",
     lambda r: "debug_boot_weak_hash enabled" in r.console),
    ("mitigations_unknown_value_is_reported", "mitigations=on",
     lambda r: "Unsupported mitigations=on, system may still be vulnerable" in r.console),
]


def test_options_on_the_plain_image():
    results = []
    boots = h.boot_all([dict(elf=h.image("morvu"), bootargs=BASE + args, timeout=30) for _, args, _ in PLAIN_CASES])
    for (name, args, ok), r in zip(PLAIN_CASES, boots):
        try:
            h.check(r)
            good = ok(r)
        except AssertionError as e:
            print(e)
            good = False
        if not good:
            print("--- %s ---\n%s" % (name, r.tail()))
        results.append((name, good))
    return results


def test_larger_log_ring_keeps_every_record():
    r, bad = _with_suites("log_buf_len=1M", LOG_SUITES)
    assert not bad, bad
    h.check(r, expect=["Kernel command line: ", "printk: log_buf_len: 1048576 bytes",
                       "printk: early log buf free: ", "ktest: ok klog.records_reach_the_ring_with_timestamps"])
    assert "printk messages dropped" not in r.console, r.tail()


def test_console_entry_and_settings_read_by_the_suites():
    r, bad = _with_suites("console=ktcon3,opts no_console_suspend nospectre_v1 nospectre_v2 "
                          "debug_boot_weak_hash", CONSOLE_SUITES)
    assert not bad, bad
    h.check(r, expect=["printk: bootconsole [ktcon3] enabled", "ktest: through ktcon",
                       "printk: bootconsole [ktcon3] disabled",
                       "ktest: ok options.console_entry_selects_the_console_it_names"])
    # The line went to the probe console and to the debug console once each.
    assert r.console.count("ktest: through ktcon") == 1, r.tail()


def test_printk_parameters_set_the_console_flags():
    r, bad = _with_suites("printk.ignore_loglevel=1 printk.console_suspend=0 printk.time=0", LOG_SUITES)
    assert not bad, bad
    assert "ktest: ok options.console_settings_follow_options_and_parameters" in r.console, r.tail()
    assert "printk: debug: ignoring loglevel setting." not in r.console, r.tail()


def test_dynamic_debug_verbose_logs_queries():
    r, bad = _with_suites("dynamic_debug.verbose=2", DYNDBG_SUITES)
    assert not bad, bad
    h.check(r, expect=["dyndbg:   2 debug prints in module ktmod",
                       'dyndbg: query 0: "module ktmod line 50- +pf"',
                       "dyndbg: changed kt.c:90 [ktmod]kt_irq =pf",
                       'dyndbg: removing module "ktmod"'])
    r, bad = _with_suites("dynamic_debug.verbose=x", DYNDBG_SUITES)
    assert not bad, bad
    assert "Booting kernel: `x' invalid for parameter `dynamic_debug.verbose'" in r.console, r.tail()
    assert "dyndbg: query" not in r.console, r.tail()


def test_early_ioremap_debug_traces_every_mapping():
    # The trace is a warning per mapping: the suites announce each one they
    # make, and the slot case runs only with the deliberate reports. Only
    # the boot and the MMU suite's slot cases map early.
    r, bad = _with_suites("early_ioremap_debug ktest_reports", ("mmu",))
    assert not bad, bad
    h.check(r, expect=["__early_ioremap(0xe0004ffe, 00000004) [0] => 00000ffe + ffbe0000",
                       "early_iounmap(", ") [0]",
                       "ktest: ok mmu.early_ioremap_slots"])
    plain = h.plain_boot()
    assert "__early_ioremap(0xe0004ffe" not in plain.console, plain.tail()
