"""Kernel objects and reference counts on each board: a boot of the test
image prints none of their misuse reports, and its final restart runs the
system-core callbacks after the suites, naming them under "initcall_debug"."""
import qemu_harness as h

BOARDS = ["firebox-t10", "red-15w", "de-voz4900"]
MISUSE = ["refcount_t:", "kobject_add_internal failed", "does not have a release() function",
          "Unmatched sync_state"]


def test_no_misuse_reports_on_any_board():
    for board, r in zip(BOARDS, h.boot_all([h.plain_args(board) for board in BOARDS], shared=True)):
        h.check(r)
        bad = [l for l in r.lines if any(m in l for m in MISUSE)]
        assert not bad, "%s: %r" % (board, bad)


# "initcall_debug" times and names each start-up call, driver probe and
# shutdown callback: the device model's cases (probes, and the devices that
# stay for the restart), the kernel objects' (the system-core callbacks),
# the platform bus's probes, and the start-up calls'.
INITCALL_SUITES = ("device_model", "kobject", "platform", "boot_calls")


def _initcall_debug():
    # Both restart tests read the one boot.
    return h.shared_boot(board="firebox-t10", mem_mb=128, timeout=90,
                         bootargs="console=ttyS0,115200 initcall_debug " + h.suites_args(*INITCALL_SUITES, smoke=True))


def test_final_restart_calls_system_core_shutdown_last():
    r = _initcall_debug()
    h.check(r, expect=["ktest: ", "PM: Calling ", "ktest: syscore shutdown ran", "reboot: Restarting system"])
    summary = max(i for i, l in enumerate(r.lines) if " passed, " in l and "ktest:" in l)
    calling = [i for i, l in enumerate(r.lines) if "PM: Calling " in l]
    assert calling and min(calling) > summary, r.tail()


def test_final_restart_shuts_devices_down_before_system_core():
    r = _initcall_debug()
    h.check(r, expect=["ktest: class shutdown_pre ran", "ktest: device shutdown ran", "ktest: syscore shutdown ran"])
    idx = {t: max(i for i, l in enumerate(r.lines) if t in l)
           for t in ["ktest: class shutdown_pre ran", "ktest: device shutdown ran", "ktest: syscore shutdown ran"]}
    assert idx["ktest: class shutdown_pre ran"] < idx["ktest: device shutdown ran"] < \
        idx["ktest: syscore shutdown ran"], r.tail()
    assert any("ktstay0: shutdown" in l for l in r.lines), r.tail()


def test_device_model_boot_options_report_bad_values():
    names = ",".join(["drv%03d" % i for i in range(43)])  # 300 characters
    assert len(names) == 300
    # The options are read before any suite would run.
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=60,
               bootargs="console=ttyS0,115200 %s fw_devlink driver_async_probe=%s" % (h.suites_args(), names))
    h.check(r, expect=["Malformed early option 'fw_devlink'",
                       "Too long list of driver names for 'driver_async_probe'!"])
