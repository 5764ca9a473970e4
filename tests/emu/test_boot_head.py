"""The boot head's end state, read from outside through QEMU's gdb stub.

Each run stops at the MMU start step and checks the TLB, the vector
registers and the boot task registers; the edge cases start the kernel
through a small pre-loader that leaves an unusual MMU state behind.
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import qemu_harness as h

TLBRE = 0x7c000764
IVORS = {0: 0x3e0, 1: 0x4e0, 2: 0x5e0, 3: 0x6e0, 4: 0x7c0, 5: 0x8a0, 6: 0x980, 7: 0xa60,
         8: 0xb40, 9: 0xc40, 10: 0xd20, 11: 0xe00, 12: 0xee0, 13: 0xfe0, 14: 0x10a0,
         15: 0x1840, 32: 0x1160, 33: 0x1240, 34: 0x1320, 35: 0x1400}
HERE = os.path.dirname(os.path.abspath(__file__))


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _symbols(elf):
    out = subprocess.run(["powerpc-linux-gnu-nm", elf], capture_output=True, text=True,
                         check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def _asm_offset(name):
    path = os.path.join(h.BUILD, "image", "generated", "generated", "asm-offsets.h")
    with open(path) as f:
        m = re.search(r"#define %s (\d+)" % name, f.read())
    return int(m.group(1))


def _raw_kernel(tmp, elf):
    raw = os.path.join(tmp, "kernel.bin")
    subprocess.run(["powerpc-linux-gnu-objcopy", "-O", "binary", elf, raw], check=True)
    return raw


def _shim(tmp, variant):
    out = os.path.join(tmp, "shim-%s.elf" % variant)
    subprocess.run(["powerpc-linux-gnu-gcc-12", "-nostdlib", "-static", "-Wa,-me500",
                    "-D%s=1" % variant, "-Wl,-Ttext=0x01000000", "-Wl,--build-id=none",
                    "-o", out, os.path.join(HERE, "boot", "shim.S")], check=True)
    return out


def _kernel_args(tmp, elf, shim):
    if shim is None:
        return ["-kernel", elf]
    return ["-kernel", _shim(tmp, shim),
            "-device", "loader,file=%s,addr=0x0,force-raw=on" % _raw_kernel(tmp, elf)]


def _inspect(board, shim=None):
    """Stop at ppc_mmu_start and read the state: a dict of values."""
    if shutil.which("gdb-multiarch") is None:
        raise h.HarnessError("gdb-multiarch is not installed")
    elf = h.image()
    syms = _symbols(elf)
    tmp = tempfile.mkdtemp(prefix="morvu-head-")
    dtb = h.build_dtb(board, 128, out_dir=tmp)
    port = _free_port()
    stop = syms["ppc_mmu_start"]
    script = ["set endian big", "set architecture powerpc:e500", "set pagination off",
              "set confirm off", "target remote 127.0.0.1:%d" % port,
              'printf "V entry_r3 %x\\n", $r3',
              "break *0x%x" % stop, "continue",
              'printf "V pc %x\\n", $pc', 'printf "V r2 %x\\n", $r2',
              'printf "V r31 %x\\n", $r31', 'printf "V msr %x\\n", $msr',
              'printf "V sprg3 %x\\n", $sprg3', 'printf "V ivpr %x\\n", $ivpr',
              'printf "V mas4 %x\\n", $mas4', 'printf "V tlb1cfg %x\\n", $tlb1cfg']
    script += ['printf "V ivor%d %%x\\n", $ivor%d' % (n, n) for n in IVORS]
    script += ["monitor info tlb"]
    # Read every TLB1 entry with tlbre, run in place of the stop address.
    script += ["set $orig = *(unsigned int *)0x%x" % stop,
               "set *(unsigned int *)0x%x = 0x%x" % (stop, TLBRE)]
    for i in range(16):
        script += ["set $mas0 = 0x%x" % (0x10000000 | (i << 16)), "set $pc = 0x%x" % stop,
                   "stepi",
                   'printf "T %d %%x %%x %%x\\n", $mas1, $mas2, $mas3' % i]
    # Put the routine back and run on to the start routine.
    script += ["set *(unsigned int *)0x%x = $orig" % stop, "set $pc = 0x%x" % stop,
               "delete", "break *0x%x" % syms["start_kernel"], "continue",
               'printf "V start_pc %x\\n", $pc', 'printf "V start_r3 %x\\n", $r3',
               'printf "V start_msr %x\\n", $msr', "kill"]
    gdbfile = os.path.join(tmp, "cmds.gdb")
    with open(gdbfile, "w") as f:
        f.write("\n".join(script) + "\n")
    cmd = ["qemu-system-ppc", "-M", "mpc8544ds", "-m", "128", "-nographic", "-no-reboot",
           *_kernel_args(tmp, elf, shim), "-dtb", dtb, "-gdb", "tcp:127.0.0.1:%d" % port,
           "-S", "-monitor", "none", "-serial", "null"]
    with h.emulator_slot():
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            # Until the emulator listens, at most 20 seconds of its own.
            out = ""
            clock = h.EmulatorClock(qemu)
            while True:
                r = subprocess.run(["gdb-multiarch", "-q", "-batch", "-x", gdbfile],
                                   capture_output=True, text=True, timeout=60)
                out = r.stdout + r.stderr
                if "Connection refused" not in out or clock.left(20) <= 0 or qemu.poll() is not None:
                    break
                time.sleep(0.1)
        finally:
            qemu.kill()
            qemu.wait()
    vals = {m.group(1): int(m.group(2), 16)
            for m in re.finditer(r"^V (\w+) ([0-9a-f]+)$", out, re.M)}
    tlb1 = {int(m.group(1)): tuple(int(x, 16) for x in m.group(2, 3, 4))
            for m in re.finditer(r"^T (\d+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)$", out, re.M)}
    tlb0 = out.split("TLB0:")[1].split("TLB1:")[0] if "TLB0:" in out else None
    if "pc" not in vals or len(tlb1) != 16 or tlb0 is None:
        raise AssertionError("gdb session incomplete:\n" + out[-3000:])
    return vals, tlb1, tlb0, syms


def _check_state(board, shim=None):
    vals, tlb1, tlb0, syms = _inspect(board, shim)
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s: 0x%x, expected 0x%x" % (what, got, want))

    expect("stop address", vals["pc"], syms["ppc_mmu_start"])
    mas1, mas2, mas3 = tlb1[0]
    expect("entry 0 valid+protected", mas1 & 0xc0000000, 0xc0000000)
    expect("entry 0 size code (64 MB)", (mas1 >> 7) & 0x1f, 16)
    expect("entry 0 address space", mas1 & 0x1000, 0)
    expect("entry 0 effective page", mas2 & 0xfffff000, 0xc0000000)
    expect("entry 0 WIMGE", mas2 & 0x1f, 0)
    expect("entry 0 physical page", mas3 & 0xfffff000, 0)
    expect("entry 0 permissions", mas3 & 0x3f, 0x15)
    for i in range(1, 16):
        if tlb1[i][0] & 0x80000000:
            problems.append("TLB1 entry %d still valid: %r" % (i, [hex(x) for x in tlb1[i]]))
    if re.search(r"0x[0-9a-f]{16}", tlb0):
        problems.append("TLB0 not empty:" + tlb0)
    expect("IVPR", vals["ivpr"], 0xc0000000)
    for n, off in IVORS.items():
        expect("IVOR%d" % n, vals["ivor%d" % n], off)
    expect("MAS4", vals["mas4"], 0x100)
    expect("r2", vals["r2"], syms["init_task"])
    expect("SPRG3", vals["sprg3"], syms["init_task"] + _asm_offset("TASK_THREAD"))
    expect("MSR address spaces", vals["msr"] & 0x30, 0)
    expect("MSR", vals["msr"] & ~0x2, 0x00021000)
    # The device tree's physical address survives in r31 for the start
    # routine; the loader passed it at effective = physical.
    expect("device-tree physical address", vals["r31"], vals["entry_r3"])
    # The start routine gets the tree's virtual address, in address space 0.
    expect("start routine", vals.get("start_pc", 0), syms["start_kernel"])
    expect("start routine argument", vals.get("start_r3", 0), vals["entry_r3"] + 0xc0000000)
    expect("start routine MSR", vals.get("start_msr", 0) & ~0x2, 0x00021000)
    if problems:
        raise AssertionError("; ".join(problems))


# What an unusual entry can change beyond the end state read above: the
# boot head's and the MMU's cases (entries, their refill, the CAM blocks),
# the traps and user copies that a stale entry would catch, and the user
# address space the pre-loaders' entries overlap (0x08000000 and
# 0x10000000, where programs and mappings go).
ENTRY_SUITES = ("boot_head", "mmu", "traps", "usercopy", "memory", "mm_calls", "mmap_calls", "gup", "vma")


def _boots_through(shim):
    tmp = tempfile.mkdtemp(prefix="morvu-head-")
    elf = h.image()
    r = h.boot(elf=_shim(tmp, shim), board="firebox-t10", timeout=120,
               bootargs="console=ttyS0,115200 " + h.suites_args(*ENTRY_SUITES, smoke=True),
               extra_args=["-device", "loader,file=%s,addr=0x0,force-raw=on"
                           % _raw_kernel(tmp, elf)])
    h.check(r, expect=["ktest: "])
    failed = [name for name, ok in h.ktest_results(r) if not ok]
    assert not failed, "in-kernel cases failed after entry through %s: %s" % (shim, failed)


# Test name: (board, pre-loader or None). A pre-loader case also boots the
# test image through it to the in-kernel suites.
CASES = {
    "boot_state_firebox_t10": ("firebox-t10", None),
    "boot_state_red_15w": ("red-15w", None),
    "boot_state_de_voz4900": ("de-voz4900", None),
    "entry_from_address_space_1": ("firebox-t10", "SHIM_AS1"),
    "entry_from_tlb1_index_1_in_a_large_page": ("firebox-t10", "SHIM_INDEX1"),
    "entry_with_a_second_protected_entry": ("firebox-t10", "SHIM_EXTRA"),
}


def _case(board, shim):
    def run():
        _check_state(board, shim)
        if shim:
            _boots_through(shim)
    return run


# One test per case, so that the runner spreads them over its workers.
for _name, (_board, _shim_name) in CASES.items():
    globals()["test_" + _name] = _case(_board, _shim_name)
