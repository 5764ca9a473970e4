"""Power management of a function on the emulator's bus: the i82559er's PM
capability reported at set-up, a D3hot request that its read-only
Control/Status register does not take, and a function reset through the
D3hot power cycle."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200"


def test_i82559er_power_states_and_reset():
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " " + h.suites_args("pci_pm", manual=True))
    r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=128, timeout=90,
               extra_args=["-nic", "none", "-device", "i82559er,addr=0x13"])
    h.check(r)
    assert "pci 0000:00:13.0: supports D1 D2" in r.console, r.tail()
    assert "pci 0000:00:13.0: PME# supported from D0 D1 D2 D3hot" in r.console, r.tail()
    assert "pci 0000:00:13.0: refused to change power state from D0 to D3hot" in r.console, r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith("pci_pm.")]
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())


def test_e1000e_state_round_trip_and_express_reads():
    """A function with PM and Express capabilities keeps its command word
    across save and restore, and its Device Control reads the same through
    the Express accessor as directly (the case the benches time)."""
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " " + h.suites_args("pci_state_bench", manual=True))
    r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=128, timeout=90,
               extra_args=["-nic", "none", "-device", "e1000e,addr=0x13"])
    h.check(r)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("pci_state_bench.")]
    assert cases == [("pci_state_bench.save_restore_and_an_express_read", True)], (cases, r.tail())
