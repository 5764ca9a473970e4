"""Loadable modules on the emulator: a warning and an oops in a loaded
module's functions name the module, in the module list of the report and
beside the function's symbol. (The load, parameter, export and removal cases run as
/test/modules in the user tier.)"""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_an_oops_in_a_module_names_it():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/modules_oops", initrd=ARCHIVE,
               timeout=120)
    h.check(r, expect=["Run /bin/modules_oops as init process", "modules_oops: load 0",
                       "WARNING: CPU: 0 PID: ", "Modules linked in: mod_oops\n", "modules_oops: warned 0",
                       "BUG: Kernel NULL pointer dereference on write at 0x00000000",
                       "Oops: Kernel access of bad area, sig: 11 [#1]",
                       "Modules linked in: mod_oops\n",
                       "Kernel panic - not syncing: Fatal exception"])
    m = re.search(r"NIP \[[0-9a-f]{8}\] mod_oops_crash\+0x[0-9a-f]+/0x[0-9a-f]+ \[mod_oops\]$", r.console, re.M)
    assert m, r.tail()
    # The warning was found in the module's own bug table.
    m = re.search(r"\] WARNING: CPU: 0 PID: \d+ at \S*mod_oops\.cpp:\d+ mod_oops_warn\+0x[0-9a-f]+/0x[0-9a-f]+ \[mod_oops\]$",
                  r.console, re.M)
    assert m, r.tail()


def test_module_requests_start_the_loader_and_throttle_beyond_the_slots():
    # /test/modules holds 50 loaders in flight; the 51st request is throttled
    # once, waits its five seconds and gives up, on the console at level 4.
    # A second waiter is killed while it waits and gives up at once.
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 user_only=modules", initrd=ARCHIVE,
               timeout=200)
    h.check(r, expect=["request_module: kmod_concurrent_max (0) close to 0 (max_modprobes: 50), "
                       "for module fs-testfs, throttling...",
                       "request_module: modprobe fs-testfs cannot be processed, kmod busy with 50 threads "
                       "for more than 5 seconds now",
                       "user: PASS /test/modules"])
    assert r.console.count("for module fs-testfs, throttling...") == 1, r.tail()
    assert r.console.count("request_module: sigkill sent for modprobe fs-killed, giving up") == 1, r.tail()
