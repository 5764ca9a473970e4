"""The scheduler's start-up facts and boot options as the console shows
them: the thread limit follows the memory the tree describes, and the
scheduler and idle options take effect from the command line."""
import qemu_harness as h


# The sched suite prints and checks what these tests read: it runs alone.
def _args(mem_mb, bootargs="console=ttyS0,115200", stop=r"ktest: ok sched\.powersave_option_decides_the_board_hook",
          board="firebox-t10"):
    return dict(board=board, mem_mb=mem_mb, bootargs=bootargs + " " + h.suites_args("sched"), timeout=90,
                stop_on=stop)


def _boot(mem_mb, bootargs="console=ttyS0,115200"):
    r = h.boot(**_args(mem_mb, bootargs))
    h.check(r, require_reset=False)
    return r


def test_thread_limit_follows_the_memory_size():
    runs = [(board, mem, want) for board in sorted(h.BOARDS) for mem, want in ((128, 2048), (256, 4096))]
    results = h.boot_all([_args(mem, stop=r"ktest: max_threads=\d+", board=board) for board, mem, _ in runs])
    cases = []
    for (board, mem, want), r in zip(runs, results):
        h.check(r, require_reset=False)
        cases.append(("%s_m%d" % (board, mem), "ktest: max_threads=%d" % want in r.lines))
    return cases


def test_scheduler_and_idle_options_from_the_command_line():
    r = _boot(128, "console=ttyS0,115200 sched_thermal_decay_shift=abc ppc_strict_facility_enable powersave=off")
    assert "Unable to set scheduler thermal pressure decay shift parameter" in r.lines, r.tail()
    assert "Enabling strict facility control" in r.lines, r.tail()
    # The in-kernel case reads the command line: without the hook the
    # idle loop spins, and the suites still pass.
    assert "ktest: ok sched.powersave_option_decides_the_board_hook" in r.lines, r.tail()


def test_plain_boot_keeps_the_power_save_hook_and_a_valid_shift():
    r = _boot(128, "console=ttyS0,115200 sched_thermal_decay_shift=3")
    assert "Unable to set scheduler thermal pressure decay shift parameter" not in r.console
    assert "Enabling strict facility control" not in r.console
    assert "ktest: ok sched.powersave_option_decides_the_board_hook" in r.lines, r.tail()
