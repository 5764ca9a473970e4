"""Architecture set-up on each board tree: the low-memory mapping, the board
probe, the memory banner, the board's own set-up and the context maps; and
the hang on a board no description accepts."""
import os
import re
import socket
import subprocess
import tempfile
import time

import qemu_harness as h

BANNERS = {
    "firebox-t10": ("P1010 RDB", "firebox_t10_setup_arch()", "Firebox T10 from Watchguard"),
    "red-15w": ("P1010 RDB", "red_15w_rev1_setup_arch()", "RED 15w Rev.1 from Sophos"),
    "de-voz4900": ("Freescale P1014", "tl_duz4900_v1_setup_arch()",
                   "DE-VOZ4900 v1 board from TP-Link"),
}

# Memory size -> the CAM report: a version-1 MMU maps powers of four, and
# at most 768 MB is considered.
CAM_LINES = {
    128: "Memory CAM mapping: 64/64 Mb, residual: 0Mb",
    256: "Memory CAM mapping: 256 Mb, residual: 0Mb",
    1024: "Memory CAM mapping: 256/256/256 Mb, residual: 256Mb",
}


def _boot_lines(board, mem_mb):
    name, progress, banner = BANNERS[board]
    # The boards' plain boots: every suite at 128 MB, at another size the
    # suites the memory size can change (at 1024 MB, here only).
    r = h.plain_boot(board, mem_mb)
    h.check(r, expect=[
        CAM_LINES[mem_mb],
        "Using %s machine description" % name,
        "-----------------------------------------------------",
        "phys_mem_size     = 0x%x" % (min(mem_mb, 768) << 20),
        "dcache_bsize      = 0x20",
        "icache_bsize      = 0x20",
        "cpu_features      = 0x0000000010010128",
        "  possible        = 0x0000000010010128",
        "  always          = 0x0000000010010128",
        "cpu_user_features = 0x84e08000 0x08000000",
        "mmu_features      = 0x00020010",
        "-----------------------------------------------------",
        progress,
        banner,
        "MMU: Allocated 1088 bytes of context maps for 255 contexts",
    ])
    # The boot console shows what came before it, once.
    assert r.console.count("Using %s machine description" % name) == 1, r.tail()
    assert "ucache_bsize" not in r.console
    return r


def test_firebox_t10_at_128_mb():
    _boot_lines("firebox-t10", 128)


def test_red_15w_at_256_mb():
    _boot_lines("red-15w", 256)


def test_de_voz4900_at_1024_mb():
    r = _boot_lines("de-voz4900", 1024)
    # The banner shows what the CAM blocks kept, not what the tree gave.
    assert "phys_mem_size     = 0x30000000" in r.console


def test_initrd_is_found_and_an_empty_one_dropped():
    fd, path = tempfile.mkstemp(prefix="morvu-initrd-")
    with os.fdopen(fd, "wb") as f:
        f.write(bytes(8192))
    # What is looked for comes before the suites: they need not run.
    args = "console=ttyS0,115200 " + h.suites_args()
    try:
        r = h.boot(board="firebox-t10", mem_mb=128, bootargs=args, initrd=path, timeout=60)
    finally:
        os.unlink(path)
    start = 0xc0000000 + h.INITRD_ADDR
    h.check(r, expect=["Found initrd at 0x%x:0x%x" % (start, start + 8192),
                       "Using P1010 RDB machine description"])
    dtb = h.build_dtb("firebox-t10", 128, args, 0)
    r = h.boot(board="firebox-t10", mem_mb=128, dtb=dtb, timeout=60)
    h.check(r, expect=["Using P1010 RDB machine description"])
    assert "Found initrd" not in r.console, r.tail()


def test_udbg_immortal_keeps_the_boot_console():
    r = h.boot(board="red-15w", bootargs="console=ttyS0,115200 udbg-immortal " + h.suites_args(), timeout=60)
    h.check(r, expect=["early console immortal !", "printk: console [udbg0] enabled"])


def _symbol_range(elf, name):
    out = subprocess.run(["powerpc-linux-gnu-nm", "-C", "-S", elf], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[3] == name:
            start = int(parts[0], 16)
            return start, start + int(parts[1], 16)
    raise AssertionError("no symbol %s" % name)


def _monitor(sock_path, command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(sock_path)
    data = b""
    deadline = time.monotonic() + 5
    while b"(qemu)" not in data and time.monotonic() < deadline:
        data += s.recv(4096)
    s.sendall(command.encode() + b"\n")
    data = b""
    while data.count(b"(qemu)") < 1 and time.monotonic() < deadline:
        try:
            data += s.recv(65536)
        except socket.timeout:
            break
    s.close()
    return data.decode("utf-8", "replace")


def _pc(sock_path):
    regs = _monitor(sock_path, "info registers")
    m = re.search(r"NIP\s+([0-9a-fA-F]+)", regs)
    assert m, regs
    return int(m.group(1), 16)


def test_emulator_stock_tree_hangs_in_the_probe_silently():
    elf = h.image()
    with tempfile.TemporaryDirectory() as d:
        dtb = os.path.join(d, "stock.dtb")
        subprocess.run(["qemu-system-ppc", "-M", "mpc8544ds", "-m", "128", "-kernel", elf,
                        "-machine", "dumpdtb=" + dtb, "-nographic"],
                       check=True, capture_output=True)
        sock = os.path.join(d, "mon.sock")
        cmd = h.qemu_command(elf, dtb, 128, extra_args=[
            "-monitor", "unix:%s,server,nowait" % sock, "-serial", "stdio"])
        cmd = [c for c in cmd if c != "-nographic"] + ["-display", "none"]
        lo, hi = _symbol_range(elf, "machine_probe()")
        with h.emulator_slot():
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            try:
                # Until the boot reaches the probe, then three looks more.
                pcs = []
                clock = h.EmulatorClock(proc)
                while clock.left(30) > 0 and proc.poll() is None:
                    try:
                        pc = _pc(sock)
                    except OSError:
                        time.sleep(0.1)
                        continue
                    if lo <= pc < hi or pcs:
                        pcs.append(pc)
                    if len(pcs) == 4:
                        break
                    # Spread over a second: the probe is still where it stays.
                    time.sleep(0.3 if pcs else 0.05)
                assert proc.poll() is None, "the machine stopped instead of hanging"
                assert pcs, "the boot did not reach machine_probe in 30 s"
            finally:
                proc.kill()
                out = proc.communicate()[0].decode("utf-8", "replace")
    for pc in pcs:
        assert lo <= pc < hi, "pc %x outside machine_probe %x-%x" % (pc, lo, hi)
    # No console was registered: nothing reaches the port, not even the
    # message that says why.
    assert out.strip() == "", out
