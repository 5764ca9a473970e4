"""Boot a Morvu image on QEMU's mpc8544ds machine and read its console.

Used by the emulator tests under tests/emu and by `make run`'s tree builder.
The command line and the initrd range are written into the device tree,
since QEMU passes a -dtb file through unchanged.

Boots are cheap to add and dear to run, so the harness helps a test spend
as few as it needs:
- shared_boot(**args): every test asking for the same boot (same image,
  board, memory, command line, tree, archive, devices) gets one run's
  result. Use it where the boot is not what the test varies, e.g. a plain
  boot of a board that several tests read different lines from.
- "ktest_only=SUITE,SUITE" on the command line runs just those in-kernel
  suites: for a boot that tests an option, a tree or a trap and reads the
  cases of one suite (or none), not for a boot whose cases it reports whole.
  suites_args(...) builds such a command line and refuses a suite the test
  image does not have.
- A variant boot (an option, a tree, a memory size, an entry path) runs the
  suites its variant can change, named in the test with the reason, plus
  the short smoke set (suites_args(..., smoke=True)); MEMORY_SUITES are
  those a memory size or limit can change. The whole set runs once per
  board, in the plain boot.
- boot_all([args, ...]): several boots of one test side by side.
At most set_parallel_boots(n) emulators run at once (a test that starts
one itself holds emulator_slot() meanwhile); the emulator-test runner sets
n to the CPUs it may use.
A new in-kernel suite or user program needs no line here: the plain boot
runs every suite (the main part of plain_boot, or a part of PLAIN_PARTS
where the suite is named), and the tier's boot runs every program built
from tests/user/test_*.cpp. A test that reads a plain boot takes
plain_boot(board); one that needs its own command line but one suite adds
suites_args("suite").
A boot's time limit counts the emulator's own time (EmulatorClock): wall
time less what the host kept it waiting for a processor, so that a loaded
machine slows a boot down without failing it.
A boot with disks=[image, ...] gets one test RAM disk per image (ktd0, ...;
see disk_layout): the test image's driver registers them. With
"ktest_skip=all" the test image skips every suite and boots on to its
archive's programs, so the user programs can use the disks.
Every in-kernel case that fails in any boot fails the test that booted,
whether or not the test reads the cases: a test that makes a case fail on
purpose claims it with ktest_failures_expected(result, "suite.case").
With MORVU_KTEST_REVERSE=1 in the environment every tree built here asks
the test image to run its suites last to first, which shows a case whose
outcome depends on what an earlier suite left behind.
"""
import fcntl
import hashlib
import itertools
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("MORVU_BUILD", os.path.join(ROOT, "build"))
DTS_DIR = os.path.join(ROOT, "tests", "dts")
BOARDS = {
    "firebox-t10": "watchguard,firebox-t10",
    "red-15w": "sophos,red-15w-rev1",
    "de-voz4900": "tplink,de-voz4900-v1",
}
# Archives are loaded here, below the 64 MB the boot mapping covers and above
# where QEMU puts the tree (24 MB past the image's end, rounded up to 1 MB).
# A kernel given less than 64 MB (the "mem" option) gets its archive right
# after the image instead (initrd_address): 48 MB lies outside its memory.
INITRD_ADDR = 0x03000000
# Every physical range above the initrd address that a test image finds in
# its tree: (name, start, size). tests/dts/ktest-nodes.dtsi describes the
# same ranges (tests/emu/test_mtd.py checks both); none may overlap another.
RESERVED_RANGES = [
    ("initrd", INITRD_ADDR, 0x00c00000),
    # The in-kernel suites' big fixtures, on where it lies outside the
    # kernel's memory (fixture_dts).
    ("ktfixture", 0x03c00000, 0x00400000),
    ("ktflash0", 0x04000000, 0x01000000),  # the NOR-like test flash, 16 MiB
    ("ktflash1", 0x05000000, 0x00400000),  # the NAND-like test flash, 4 MiB
    # The test disks (disks= of boot), one after another; the harness
    # adds their nodes to the tree.
    ("test disks", 0x05400000, 0x02800000),
]


def reserved_range(name):
    for n, start, size in RESERVED_RANGES:
        if n == name:
            return start, size
    raise HarnessError("no reserved range %r" % name)


def _check_ranges():
    spans = sorted((start, start + size, name) for name, start, size in RESERVED_RANGES)
    for (s0, e0, n0), (s1, e1, n1) in zip(spans, spans[1:]):
        if s1 < e0:
            raise HarnessError("reserved ranges %s and %s overlap" % (n0, n1))


_check_ranges()
# Lines that fail any test that does not expect them.
FATAL_PATTERNS = ["Kernel panic", "Oops", "BUG:", "kernel BUG at", "Kernel BUG at", "WARNING:",
                  "trap at", "Fixing recursive fault",
                  # The test image cut a suite list: suites named after the
                  # cut would silently not run.
                  "ktest: suite list too long"]
# An in-kernel case announces each report it provokes on purpose with
# "ktest: expect TEXT" before it; a line holding TEXT is then accepted once,
# inside that case only.
KTEST_EXPECT = re.compile(r"^ktest: expect (.+)$")
# With no program to run, every boot of the plain image ends in this panic:
# it is the normal end of a boot, not a failure.
INIT_PANIC = "Kernel panic - not syncing: No working init found."
# Without an archive holding /init and without a root device, the boot ends
# earlier, when no file system can mount the root: just as normal.
ROOT_PANIC = "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block("
KTEST_CASE_END = re.compile(r"^ktest: (ok|FAIL|skip) \S+$")


# Console lines carry the log's timestamp; lines are matched without it.
LOG_TIME_PREFIX = re.compile(r"^\[ *\d+\.\d{6}\] ")


class HarnessError(Exception):
    pass


class CasesError(AssertionError):
    """A failed check that still carries the cases its boot reported, as
    [(name, ok)]: the runner prints them before the failure, so a boot that
    ended early shows what ran and where it stopped."""

    def __init__(self, message, cases):
        super().__init__(message)
        self.cases = list(cases)


# Emulators that may run at once (None: no limit).
_slots = None
# Every boot's (test, seconds, time limit, how it ended, in-kernel suites
# it ran), for the runner's log of how close boots come to their limits and
# of which boots run every suite; the test is the running thread's "test"
# attribute.
boots_run = []
_who = threading.local()


def set_test_name(name):
    _who.test = name
    _who.waited = 0.0


def test_name():
    return getattr(_who, "test", "?")


def waited():
    """Seconds the running test spent waiting for what is not its own: a
    build it did not start, a shared boot another test runs, a free
    emulator slot."""
    return getattr(_who, "waited", 0.0)


def _add_wait(seconds):
    _who.waited = waited() + seconds


class build_lock:
    """Held around every cmake and ninja run in build/NAME: make test
    builds the host tests beside the emulator tier, and two ninja runs in
    one directory at once would spoil it."""

    def __init__(self, name):
        self.path = os.path.join(BUILD, name + ".lock")

    def __enter__(self):
        import fcntl
        os.makedirs(BUILD, exist_ok=True)
        self.file = open(self.path, "w")
        start = time.monotonic()
        fcntl.flock(self.file, fcntl.LOCK_EX)
        _add_wait(time.monotonic() - start)
        return self

    def __exit__(self, *exc):
        self.file.close()


# The x86-64 host tree's compilers, wherever it is configured first.
# Guest-side UDP ports of the socket network devices. A port a probe socket
# found free and closed could be taken by any bind to port 0 before the
# emulator binds it; these come from below the ephemeral range and each is
# held by a lock file for this process's life, so neither another boot of
# this run nor of a run beside it picks the same one.
GUEST_PORTS = (20000, 32000)
_held_ports = []
_ports_lock = threading.Lock()


def guest_udp_port():
    d = os.path.join(tempfile.gettempdir(), "morvu-ports")
    os.makedirs(d, exist_ok=True)
    lo, hi = GUEST_PORTS
    start = random.randrange(lo, hi)
    with _ports_lock:
        for i in range(hi - lo):
            port = lo + (start - lo + i) % (hi - lo)
            f = open(os.path.join(d, str(port)), "a")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                f.close()
                continue
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                f.close()
                continue
            finally:
                probe.close()
            _held_ports.append(f)
            return port
    raise RuntimeError("no free guest UDP port in %d-%d" % GUEST_PORTS)


HOST_COMPILERS = ["-DCMAKE_C_COMPILER=clang-14", "-DCMAKE_CXX_COMPILER=clang++-14"]


def host_tool(target):
    """A program of the host build (build/host), built if it is not: the
    path to it."""
    build = os.path.join(BUILD, "host")
    with build_lock("host"):
        if not os.path.exists(os.path.join(build, "build.ninja")):
            subprocess.run(["cmake", "-G", "Ninja", "-B", build, "-S", os.path.join(ROOT, "tests", "host")]
                           + HOST_COMPILERS, check=True, capture_output=True)
        subprocess.run(["ninja", "-C", build, target], check=True, capture_output=True)
    return os.path.join(build, target)


def set_parallel_boots(n):
    global _slots
    _slots = threading.BoundedSemaphore(max(1, n))


class _Slot:
    def __enter__(self):
        if _slots is not None:
            start = time.monotonic()
            _slots.acquire()
            _add_wait(time.monotonic() - start)

    def __exit__(self, *exc):
        if _slots is not None:
            _slots.release()


def emulator_slot():
    """Held around an emulator a test starts itself: it counts against the
    same limit as boot's."""
    return _Slot()


def image(name="morvu-test"):
    return os.path.join(BUILD, "image", name + ".elf")


def dts_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


# The suites run last to first in every boot whose tree is built here.
KTEST_REVERSE = os.environ.get("MORVU_KTEST_REVERSE", "") not in ("", "0")

# QEMU seeds only trees it makes itself, so every tree built here gets its
# own boot-loader seed; benchmarks fix the bytes so runs compare.
FIXED_RNG_SEED = bytes(range(64))
# The seed of every tree built without one of its own: None draws a fresh
# one per tree; make bench sets FIXED_RNG_SEED, so that tables hashed with
# seeded keys place their entries alike in every run.
DEFAULT_RNG_SEED = None


def memory_limit_mb(mem_mb, bootargs):
    """The memory the kernel keeps: the tree's mem_mb, or less when the
    command line's "mem" option says so (its last one counts)."""
    limit = mem_mb << 20
    for m in re.finditer(r"(?:^|\s)mem=(\d+)([KkMmGg]?)(?=\s|$)", bootargs or ""):
        n = int(m.group(1)) << {"": 0, "k": 10, "m": 20, "g": 30}[m.group(2).lower()]
        limit = min(mem_mb << 20, n)
    return limit >> 20


def initrd_address(elf, mem_mb, bootargs):
    """Where the archive goes: INITRD_ADDR, or, for a kernel that keeps less
    than 64 MB, the first megabyte boundary after the image."""
    if memory_limit_mb(mem_mb, bootargs) >= 64:
        return INITRD_ADDR
    return (image_end(elf) + 0xfffff) & ~0xfffff


def fixture_dts(mem_mb, bootargs):
    """The tree text that turns the suites' fixture range on when the
    kernel's memory ends below it: a suite in a small memory then keeps its
    megabytes of fixtures outside it. In a larger memory the range would
    only take memory away; fixtures come from the kernel's memory there.
    A memory that ends at or below the archive's range has its archive
    after the image (initrd_address), so the range grows over that one."""
    start, size = reserved_range("ktfixture")
    limit = memory_limit_mb(mem_mb, bootargs) << 20
    if limit > start:
        return ""
    if limit <= INITRD_ADDR:
        size += start - INITRD_ADDR
        start = INITRD_ADDR
    return ('&ktfixture_mem { reg = <0x%x 0x%x>; status = "okay"; };\n&ktfixture { status = "okay"; };\n'
            % (start, size))


def build_dtb(board="firebox-t10", mem_mb=128, bootargs=None, initrd_size=None,
              extra="", out_dir=None, base_dts=None, rng_seed=None, initrd_addr=INITRD_ADDR):
    """Compile a board's test tree with memory size, command line, initrd and seed."""
    if shutil.which("dtc") is None:
        raise HarnessError("dtc (device-tree-compiler) is not installed")
    out_dir = out_dir or tempfile.mkdtemp(prefix="morvu-dt-")
    src = base_dts or os.path.join(DTS_DIR, board + ".dts")
    seed = rng_seed if rng_seed is not None else DEFAULT_RNG_SEED if DEFAULT_RNG_SEED is not None else os.urandom(64)
    chosen = ["rng-seed = [%s];" % seed.hex()] if seed else []
    if bootargs is not None:
        chosen.append("bootargs = %s;" % dts_string(bootargs))
    if initrd_size is not None:
        chosen.append("morvu,initrd-start = <0x%x>;" % initrd_addr)
        chosen.append("morvu,initrd-end = <0x%x>;" % (initrd_addr + initrd_size))
    # In the tree, not on the command line, which tests compare whole.
    if KTEST_REVERSE:
        chosen.append("morvu,ktest-reverse;")
    # The boards' own trees also carry the nodes the in-kernel suites use.
    tests_nodes = '/include/ "ktest-nodes.dtsi"\n' if base_dts is None else ""
    if base_dts is None:
        extra = fixture_dts(mem_mb, bootargs) + extra
    text = '/include/ "%s"\n%s/ {\n\tmemory@0 { reg = <0x0 0x%x>; };\n\tchosen { %s };\n};\n%s\n' % (
        src, tests_nodes, mem_mb << 20, " ".join(chosen), extra)
    dts = os.path.join(out_dir, board + ".dts")
    dtb = os.path.join(out_dir, board + ".dtb")
    with open(dts, "w") as f:
        f.write(text)
    r = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-i", DTS_DIR, "-o", dtb, dts],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise HarnessError("dtc failed: " + r.stderr.strip())
    _dtb_bootargs[dtb] = bootargs
    return dtb


@dataclass
class BootResult:
    console: str
    reason: str          # "reset", "timeout", "exit"
    returncode: int
    elapsed: float
    lines: list = field(default_factory=list)
    # What a guest that went silent was doing when its time ran out.
    hang_report: str = ""
    # Of elapsed, the time the host kept the emulator waiting for a processor.
    held: float = 0.0

    def tail(self, n=40):
        text = "\n".join(self.console.splitlines()[-n:])
        if self.hang_report:
            text += "\n--- guest state at the timeout ---\n" + "\n".join(self.hang_report.splitlines()[-80:])
        return text


def image_end(elf):
    """Highest physical address the ELF's loadable segments occupy."""
    import struct
    with open(elf, "rb") as f:
        hdr = f.read(52)
        phoff, = struct.unpack(">I", hdr[28:32])
        phentsize, phnum = struct.unpack(">HH", hdr[42:46])
        end = 0
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            p_type, _, _, p_paddr, _, p_memsz = struct.unpack(">IIIIII", f.read(24))
            if p_type == 1:
                end = max(end, p_paddr + p_memsz)
    return end


def dtb_base(elf):
    """Where QEMU's e500 machines place the -dtb blob for this image."""
    return (image_end(elf) + 0x1800000 + 0xfffff) & ~0xfffff


_etsec_qemu = []


def etsec_emulator():
    """The emulator whose mpc8544ds takes -device eTSEC (tools/qemu-etsec.sh
    builds it once into the user's cache). A failed build raises with the
    script's "qemu-etsec build failed: ..." line."""
    if _etsec_qemu:
        return _etsec_qemu[0]
    start = time.monotonic()
    r = subprocess.run([os.path.join(ROOT, "tools", "qemu-etsec.sh")], capture_output=True, text=True)
    took = time.monotonic() - start
    if r.returncode != 0:
        lines = [l for l in r.stderr.splitlines() if l.startswith("qemu-etsec build failed")]
        raise HarnessError(lines[-1] if lines else "qemu-etsec build failed: " + r.stderr.strip()[-300:])
    if "built in" in r.stderr:
        print("qemu-etsec: emulator built in %.0f s" % took, file=sys.stderr)
    _etsec_qemu.append(r.stdout.strip())
    return _etsec_qemu[0]


def qemu_command(elf, dtb, mem_mb=128, initrd=None, extra_args=(), disks=(), emulator=None, reboot=False,
                 initrd_addr=INITRD_ADDR):
    cmd = [emulator or "qemu-system-ppc", "-M", "mpc8544ds", "-m", str(mem_mb), "-nographic"]
    # Without reboot a guest reset ends the run.
    cmd += ([] if reboot else ["-no-reboot"]) + ["-kernel", elf, "-dtb", dtb]
    if initrd:
        cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (initrd, initrd_addr)]
    for path, addr, _ in disk_layout(disks):
        cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, addr)]
    return cmd + list(extra_args)


def _disk_entry(d):
    return (d, {}) if isinstance(d, str) else (d[0], dict(d[1]))


def disk_layout(disks):
    """Where each test disk's image goes: (path, address, properties), one
    after another in the "test disks" range, each on a 1 MiB boundary. A disk is
    an image path or (path, properties): "logical-block-size", "read-only",
    "label", "scsi" (SCSI pass-through mode), "discard" (takes discards,
    which zero the sectors), "nonrotational", "poll-queues" (a poll queue,
    for busy-poll rings), "again-at" ([sector, count, ...]: reads starting
    at each sector answered "try again" that many times, each logged),
    "completion-delay-us" (each request is copied at once but ends from a
    timer, one after another, that many microseconds per 4 KiB: 1000 is a
    disk of about 4 MB/s).
    The test image gives each disk /sys/kernel/debug/ktd/NAME/ with
    "slot_frees" (swap slots the disk was told are free; the disk zeroes
    each) and "fail" ("START END" sectors whose requests fail, "0 0"
    clears)."""
    out = []
    base, size = reserved_range("test disks")
    addr = base
    for d in disks:
        path, props = _disk_entry(d)
        size = os.path.getsize(path)
        if size % 512 or not size:
            raise HarnessError("disk image %s is not a whole number of sectors" % path)
        if addr + size > base + reserved_range("test disks")[1]:
            raise HarnessError("test disks do not fit in their reserved range")
        out.append((path, addr, props))
        addr = (addr + size + 0xfffff) & ~0xfffff
    return out


def disk_nodes(disks):
    """Tree nodes for the test disks: a reserved range and a
    "morvu,test-ramdisk" node naming it, for each; named ktd0, ktd1, ...
    unless a label is given."""
    ranges, nodes = [], []
    for i, (path, addr, props) in enumerate(disk_layout(disks)):
        size = os.path.getsize(path)
        # Reserved but mapped: a no-map hole would end lowmem at the first
        # disk, and the PCI windows would no longer cover the memory.
        ranges.append("\t\tktdisk%d: kt-disk@%x { reg = <0x%x 0x%x>; };" % (i, addr, addr, size))
        body = ["compatible = \"morvu,test-ramdisk\";", "memory-region = <&ktdisk%d>;" % i,
                "label = %s;" % dts_string(props.get("label", "ktd%d" % i))]
        if "logical-block-size" in props:
            body.append("logical-block-size = <%d>;" % props["logical-block-size"])
        if props.get("read-only"):
            body.append("read-only;")
        if props.get("scsi"):
            body.append("scsi-passthrough;")
        if props.get("discard"):
            body.append("discard;")
        if props.get("nonrotational"):
            body.append("nonrotational;")
        if props.get("completion-delay-us"):
            body.append("completion-delay-us = <%d>;" % props["completion-delay-us"])
        if props.get("poll-queues"):
            body.append("poll-queues;")
        if props.get("again-at"):
            body.append("again-at = <%s>;" % " ".join(str(v) for v in props["again-at"]))
        nodes.append("\tkt-ramdisk@%d { %s };" % (i, " ".join(body)))
    if not nodes:
        return ""
    return "/ {\n\treserved-memory {\n%s\n\t};\n%s\n};\n" % ("\n".join(ranges), "\n".join(nodes))


@dataclass
class Flash:
    """A test flash of the test image (tests/kernel/test_ram_flash.cpp).

    node: "ktflash0" (NOR-like) or "ktflash1" (NAND-like), each over its
    reserved range; image: a file the loader places at the range's start;
    props: more properties of the node (dts text); partitions: the body of
    the node's "partitions" child, or None for a chip without one; ivshmem:
    a host file that becomes the flash through the ivshmem device instead
    of the range (its contents survive a restart of the emulator); erased:
    the driver fills the chip with 0xff first.
    """
    node: str = "ktflash0"
    image: str = None
    props: str = ""
    partitions: str = None
    ivshmem: str = None
    erased: bool = False


def flash_dts(flashes):
    """The tree text that turns the flashes' nodes (and ranges) on."""
    out = []
    for f in flashes:
        reserved_range(f.node)
        body = ['status = "okay";', f.props]
        if f.erased:
            body.append("morvu,erased;")
        if f.ivshmem:
            body.append("/delete-property/ memory-region; morvu,ivshmem;")
        else:
            out.append('&%s_mem { status = "okay"; };' % f.node)
        if f.partitions is not None:
            body.append("partitions { %s };" % f.partitions)
        out.append("&%s { %s };" % (f.node, " ".join(b for b in body if b)))
    return "\n".join(out)


def flash_args(flashes):
    """The emulator options that fill the flashes."""
    args = []
    for i, f in enumerate(flashes):
        start, size = reserved_range(f.node)
        if f.ivshmem:
            size = os.path.getsize(f.ivshmem)
            args += ["-object", "memory-backend-file,id=ktfl%d,mem-path=%s,share=on,size=%d" % (i, f.ivshmem, size),
                     "-device", "ivshmem-plain,memdev=ktfl%d" % i]
        elif f.image:
            if os.path.getsize(f.image) > size:
                raise HarnessError("flash image %s is larger than %s" % (f.image, f.node))
            args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (f.image, start)]
    return args


# Typed into the console, this is a break on the line (the emulator's escape
# key, then 'b'); it is the only escape sequence a test may type.
BREAK = b"\x01b"
# Before each string of a typed tuple: long enough for the guest to finish
# what it was sending and take the string in an interrupt of its own.
PAUSE = 0.5


def serial_args(second):
    """The emulator's serial options for a second UART at CCSR+0x4600.

    second: None (one UART), "null" (a line nobody listens to, for the
    loop-back) or a chardev such as "unix:PATH,server=on,wait=off".
    """
    if second is None:
        return []
    return ["-serial", "mon:stdio", "-serial", second]


def check_initrd_place(elf, mem_mb, bootargs, initrd_size, initrd_addr):
    """Refuses an archive that would overlap the tree QEMU loads or run
    past the kernel's memory."""
    if initrd_size is None:
        return
    if initrd_addr == INITRD_ADDR:
        if dtb_base(elf) + (64 << 10) > INITRD_ADDR:
            raise HarnessError("the image has grown into the initrd address: move INITRD_ADDR")
    elif initrd_addr + initrd_size > memory_limit_mb(mem_mb, bootargs) << 20:
        raise HarnessError("initrd of %d bytes after the image does not fit in %d MB"
                           % (initrd_size, memory_limit_mb(mem_mb, bootargs)))
    elif initrd_addr + initrd_size > dtb_base(elf):
        raise HarnessError("the archive placed after the image reaches the tree")


def boot(elf=None, board="firebox-t10", mem_mb=128, bootargs=None, initrd=None,
         timeout=30, extra_args=(), dtb=None, stop_on=None, send=(), serial2=None, flash=(), disks=(),
         emulator=None, extra_dts="", reboot=False):
    """Boot and collect the console until the machine resets or time runs out.

    stop_on: a regular expression; the run ends as soon as the console's
    complete lines match it (the machine is then killed and the reason is
    "matched").
    send: (regular expression, bytes) pairs, in order: once the console
    matches the expression, the bytes go to the guest's serial input;
    BREAK among them sends a break. A tuple of byte strings is typed one
    string at a time, each after a pause of PAUSE seconds.
    serial2: the second UART's chardev (see serial_args).
    flash: Flash records for the test image's flash chips.
    disks: test disk images (see disk_layout), loaded into their reserved
    range and described by tree nodes; the kernel's copy is the emulator's
    memory, so the files never change.
    emulator: another qemu-system-ppc (etsec_emulator() for network tests).
    extra_dts: more tree text for the tree the harness builds.
    reboot: a guest reset restarts the machine in the same run (the
    emulator places its loader's files again) instead of ending it.
    """
    # Any other 0x01 is the emulator's escape key, not data.
    send = [(p, data if isinstance(data, tuple) else (data,)) for p, data in send]
    for _, strings in send:
        if any(b"\x01" in data.replace(BREAK, b"") for data in strings):
            raise HarnessError("0x01 would reach the emulator's monitor, not the guest")
    elf = elf or image()
    if runs_every_suite(elf, bootargs, dtb, stop_on):
        timeout = max(timeout, ALL_SUITES_LIMIT)
    if shutil.which("qemu-system-ppc") is None:
        raise HarnessError("qemu-system-ppc is not installed")
    if not os.path.exists(elf):
        raise HarnessError("image %s does not exist (build it first)" % elf)
    initrd_size = os.path.getsize(initrd) if initrd else None
    if initrd_size is not None and initrd_size > reserved_range("initrd")[1]:
        raise HarnessError("initrd does not fit its reserved range")
    initrd_addr = initrd_address(elf, mem_mb, bootargs) if initrd_size is not None else INITRD_ADDR
    check_initrd_place(elf, mem_mb, bootargs, initrd_size, initrd_addr)
    if disks and dtb:
        raise HarnessError("test disks need the tree the harness builds")
    dtb = dtb or build_dtb(board, mem_mb, bootargs, initrd_size,
                           extra=flash_dts(flash) + "\n" + disk_nodes(disks) + "\n" + extra_dts,
                           initrd_addr=initrd_addr)
    cmd = qemu_command(elf, dtb, mem_mb, initrd,
                       list(serial_args(serial2)) + flash_args(flash) + list(extra_args), disks, emulator,
                       reboot, initrd_addr=initrd_addr)
    with _Slot():
        r = _run(cmd, send, stop_on, timeout, elf)
    _record(r, timeout)
    return r


def boot_command(cmd, timeout=30, stop_on=None, send=()):
    """boot for an emulator command line made elsewhere (`make run`'s, from
    tools/run.py): the same console, typed input and stop line."""
    send = [(p, data if isinstance(data, tuple) else (data,)) for p, data in send]
    for _, strings in send:
        if any(b"\x01" in data.replace(BREAK, b"") for data in strings):
            raise HarnessError("0x01 would reach the emulator's monitor, not the guest")
    elf = cmd[cmd.index("-kernel") + 1] if "-kernel" in cmd else None
    with _Slot():
        r = _run(list(cmd), send, stop_on, timeout, elf)
    _record(r, timeout)
    return r


def boot_commands(runs):
    """boot_all for boot_command: the results of several runs (each a dict
    of its arguments) side by side within the emulator limit, in order."""
    results = [None] * len(runs)
    errors = []
    test = getattr(_who, "test", "?")

    def one(i):
        set_test_name(test)
        try:
            results[i] = boot_command(**runs[i])
        except BaseException as e:  # noqa: B036 - re-raised below
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(runs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


_kept = itertools.count()


def _record(r, timeout):
    """Every boot's bookkeeping: its time for the run's summary (the
    emulator's own, less its waits for a host processor), its console when
    a case failed, and the in-kernel failures no test has claimed yet."""
    boots_run.append((getattr(_who, "test", "?"), r.elapsed - r.held, timeout, r.reason, suites_run(r)))
    _keep_failed_console(r)
    _note_ktest_failures(r)


def _keep_failed_console(r):
    """A boot with a failed in-kernel case leaves its console in
    build/test-logs/failed-consoles: the case's own report lines are only
    there, and a rare failure may not come back on a rerun. A boot that
    died of a fault keeps its console too; the file names carry the
    process, as runs side by side share the directory."""
    if "ktest: FAIL " not in r.console and not any(p in r.console for p in FATAL_PATTERNS if p != "WARNING:"):
        return
    where = os.path.join(BUILD, "test-logs", "failed-consoles")
    os.makedirs(where, exist_ok=True)
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", getattr(_who, "test", "boot"))
    with open(os.path.join(where, "%s-%d-%d.txt" % (name, os.getpid(), next(_kept))), "w") as f:
        f.write(r.console)


def held_back(pid):
    """Seconds the process pid has waited for a host processor: the longest
    run-queue wait of any of its threads, as /proc keeps it (0 where it
    does not). An emulator's guest makes no progress meanwhile while its
    clock runs on, so a boot's time limit leaves that wait out."""
    worst = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    worst = max(worst, int(f.read().split()[1]))
            except (OSError, ValueError, IndexError):
                continue
    except OSError:
        pass
    return worst / 1e9


# However long the host keeps an emulator waiting, a boot ends by this many
# of its limits in wall time.
HELD_LIMITS = 3


class EmulatorClock:
    """The time an emulator process has had since it started: wall time
    less the time the host kept it waiting for a processor (held_back). A
    limit on it fails a guest that hangs, busy or idle, and not one that a
    loaded host slowed down."""

    def __init__(self, proc):
        self.pid = proc.pid
        self.start = time.monotonic()
        self.held = 0.0

    def wall(self):
        return time.monotonic() - self.start

    def left(self, limit):
        """Seconds left of limit; the wait is read only when it matters."""
        wall = self.wall()
        if wall - self.held >= limit:
            self.held = max(self.held, held_back(self.pid))
        return min(limit - (wall - self.held), HELD_LIMITS * limit - wall)


def _run(cmd, send, stop_on, timeout, elf=None):
    start = time.monotonic()
    # Standard input stays open: a boot that times out is asked for its state.
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    clock = EmulatorClock(proc)
    pending = [(re.compile(p), data) for p, data in send]
    sent_upto = 0
    out = bytearray()
    reason = None
    pat = re.compile(stop_on) if stop_on else None
    while True:
        left = clock.left(timeout)
        if left <= 0:
            reason = "timeout"
            break
        r, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
        if r:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            if not pending and not pat:
                continue
            # Only whole lines count: a pattern must not match a line the
            # emulator has sent only part of.
            text = out.decode("utf-8", "replace")
            text = text[:text.rfind("\n") + 1]
            while pending:
                m = pending[0][0].search(text, sent_upto)
                if not m:
                    break
                slow = len(pending[0][1]) > 1
                for data in pending[0][1]:
                    if slow:
                        time.sleep(PAUSE)
                    proc.stdin.write(data)
                    proc.stdin.flush()
                sent_upto = m.end()
                pending.pop(0)
            if pat and pat.search(text):
                reason = "matched"
                break
        elif proc.poll() is not None:
            break
    report = ""
    if reason == "timeout" and proc.poll() is None:
        report = _hang_report(proc, elf)
    held = max(clock.held, held_back(proc.pid)) if proc.poll() is None else clock.held
    if proc.poll() is None:
        proc.kill()
    rc = proc.wait()
    # Drain what is left in the pipe.
    try:
        rest = proc.stdout.read()
        if rest:
            out += rest
    except Exception:
        pass
    if reason is None:
        reason = "reset" if rc == 0 else "exit"
    console = out.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "")
    return BootResult(console, reason, rc, time.monotonic() - start,
                      [LOG_TIME_PREFIX.sub("", l) for l in console.splitlines()],
                      report.replace("\r\n", "\n").replace("\r", ""), held)


def _hang_report(proc, elf):
    """The processor's registers and the top of its stack from the
    emulator's monitor, with the image's function names for the code
    addresses among them: kept apart from the console, so a boot that went
    silent shows where it stopped."""
    got = bytearray()

    def feed(data, wait):
        try:
            proc.stdin.write(data)
            proc.stdin.flush()
        except OSError:
            return
        end = time.monotonic() + wait
        while time.monotonic() < end:
            r, _, _ = select.select([proc.stdout], [], [], 0.2)
            if r:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    return
                got.extend(chunk)

    feed(b"\x01c", 0.3)
    feed(b"info registers\n", 1.0)
    text = got.decode("utf-8", "replace")
    sp = re.search(r"GPR00 [0-9a-f]{16} ([0-9a-f]{16})", text)
    if sp:
        feed(b"x/64wx 0x%x\n" % (int(sp.group(1), 16) & 0xffffffff), 1.0)
    feed(b"\x01c", 0.3)
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", got.decode("utf-8", "replace"))
    return text + _code_names(elf, text)


def _text_range(elf):
    """The image's code addresses, from its start and end symbols."""
    ends = {}
    try:
        out = subprocess.run(["powerpc-linux-gnu-nm", elf], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return 0, 1 << 32
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[2] in ("_stext", "_etext"):
            ends[f[2]] = int(f[0], 16)
    return ends.get("_stext", 0), ends.get("_etext", 1 << 32)


def _code_names(elf, text):
    """Function names of the kernel addresses found in a monitor dump."""
    tool = shutil.which("powerpc-linux-gnu-addr2line")
    if not tool or not elf or not os.path.exists(elf):
        return ""
    words = []
    m = re.search(r"NIP ([0-9a-f]{8})\s+LR ([0-9a-f]{8})", text)
    if m:
        words += [m.group(1), m.group(2)]
    for line in text.splitlines():
        if re.match(r"^[0-9a-f]{8}:", line):
            words += re.findall(r"0x(c0[0-9a-f]{6})", line)
    lo, hi = _text_range(elf)
    seen = []
    for w in words:
        if w not in seen and lo <= int(w, 16) < hi:
            seen.append(w)
    if not seen:
        return ""
    try:
        out = subprocess.run([tool, "-f", "-s", "-C", "-e", elf] + ["0x" + w for w in seen],
                             capture_output=True, text=True, timeout=30).stdout.splitlines()
    except (OSError, subprocess.SubprocessError):
        return ""
    names = ["%s %s" % (w, out[2 * i]) for i, w in enumerate(seen)
             if 2 * i < len(out) and out[2 * i] != "??"]
    return "\ncode addresses: " + ", ".join(names) + "\n"



def _file_digest(path):
    if path is None:
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


_shared = {}
_shared_lock = threading.Lock()


class _waiting_for:
    """Holds a shared boot's lock; the time until it is free is another
    test's boot, not the waiting test's own."""

    def __init__(self, lock):
        self.lock = lock

    def __enter__(self):
        start = time.monotonic()
        self.lock.acquire()
        _add_wait(time.monotonic() - start)

    def __exit__(self, *exc):
        self.lock.release()


def shared_boot(**args):
    """boot(**args), run once for every caller that asks for the same boot.

    The tree, archive and image count by their contents; the first caller
    boots, the others wait for its result. The result is shared: read it,
    do not change it.
    """
    files = {"dtb": lambda v: _file_digest(v), "initrd": lambda v: _file_digest(v),
             "elf": lambda v: _file_digest(v or image()),
             "disks": lambda v: [(_file_digest(_disk_entry(d)[0]), sorted(_disk_entry(d)[1].items())) for d in v]}
    key = repr(sorted((k, files[k](v) if k in files else v) for k, v in args.items()))
    with _shared_lock:
        entry = _shared.setdefault(key, [threading.Lock(), None])
    with _waiting_for(entry[0]):
        if entry[1] is None:
            entry[1] = boot(**args)
    # Each test that reads the boot answers for its failed cases.
    _note_ktest_failures(entry[1])
    return entry[1]


# A boot of the test image that runs every suite: a part of the plain boot
# is about 90 s on a loaded machine, every suite at once several times
# that. The host's load (builds beside it) counts only as far as it slows
# the emulator without keeping it waiting.
ALL_SUITES_LIMIT = 420


# The command line each tree build_dtb made carries.
_dtb_bootargs = {}


def runs_every_suite(elf, bootargs, dtb, stop_on):
    """A boot of the test image that runs all its suites to the end (for a
    tree not made by build_dtb the command line is unknown: not counted)."""
    if dtb is not None:
        if dtb not in _dtb_bootargs:
            return False
        bootargs = _dtb_bootargs[dtb]
    return (os.path.abspath(elf) == os.path.abspath(image()) and stop_on is None
            and not any(w in (bootargs or "") for w in ("ktest_only=", "ktest_skip=all")))


# The plain boot's memory size: the boards' own.
PLAIN_MB = 128
# The plain boot of the test image runs every suite once per board, in
# parts side by side: the suites that wait out network timers (bridge
# forwarding and flooding, neighbour resolution, multicast reports) take
# long in guest time however fast the host is, so they run in parts of
# their own and the main part runs every other suite (a new one too).
PLAIN_PARTS = {
    "bridge": ("bridge", "brvlan", "bridge_stp", "brproxy", "arp", "neigh", "route_exception"),
    "inet": ("mld", "ipv6_nd", "igmp", "ipmr", "xfrm_wire", "ipv4_rx"),
}
PLAIN_ARGS = "console=ttyS0,115200"


def plain_args(board="firebox-t10", mem_mb=PLAIN_MB, elf=None, part=None):
    """The plain boot of an image on a board, which every test that reads
    it shares. The test image runs every suite, with the second UART the
    serial suite loops back through: the main part (part None) the suites
    no part of PLAIN_PARTS names, a part its own. At another memory size
    it runs the suites a memory size can change (MEMORY_SUITES)."""
    if elf is not None and elf != image():
        if part is not None:
            raise HarnessError("only the test image's plain boot has parts")
        return dict(elf=elf, board=board, mem_mb=mem_mb, timeout=30)
    if mem_mb != PLAIN_MB:
        if part is not None:
            raise HarnessError("the plain boot at %d MB has no parts" % mem_mb)
        words, timeout = suites_args(*MEMORY_SUITES, smoke=True), 180
    elif part is None:
        parted = [name for suites in PLAIN_PARTS.values() for name in suites]
        _check_suites(parted)
        words, timeout = "ktest_skip=" + ",".join(parted), ALL_SUITES_LIMIT
    else:
        words, timeout = suites_args(*PLAIN_PARTS[part]), ALL_SUITES_LIMIT
    return dict(board=board, mem_mb=mem_mb, bootargs=PLAIN_ARGS + " " + words, timeout=timeout,
                serial2="null")


def plain_boot(board="firebox-t10", mem_mb=PLAIN_MB, elf=None, part=None):
    return shared_boot(**plain_args(board, mem_mb, elf, part))


def boot_all(boots, shared=False):
    """The results of several boots (each a dict of boot's arguments, or of
    shared_boot's when shared), run side by side within the emulator limit,
    in the order given."""
    results = [None] * len(boots)
    own = [0.0] * len(boots)
    errors = []
    test = getattr(_who, "test", "?")

    def one(i):
        set_test_name(test)
        start = time.monotonic()
        try:
            results[i] = (shared_boot if shared else boot)(**boots[i])
        except BaseException as e:  # noqa: B036 - re-raised below
            errors.append(e)
        own[i] = time.monotonic() - start - waited()

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(boots))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # The boots ran side by side: the test's own time is its longest own
    # boot, the rest it waited for slots or for other tests' boots.
    _add_wait(max(0.0, time.monotonic() - start - max(own, default=0.0)))
    if errors:
        raise errors[0]
    return results


# Every variant boot runs these beside the suites its variant can change:
# a short look that under the variant the kernel still starts, allocates
# pages and objects, takes interrupts and timers, runs threads, forks,
# executes and signals processes, and opens files and pipes.
SMOKE_SUITES = ("startup", "page_alloc", "slab", "irq", "time", "kthread", "fork", "exec", "signal",
                "files", "pipes")

# The suites whose cases a memory size or a memory limit can change.
MEMORY_SUITES = (
    # The memory map, its mapping (the boot head's entries and their
    # refill, the CAM blocks) and the addresses probed past its end.
    "devtree", "boot_head", "mmu", "traps", "usercopy", "lib_bug", "resource", "debugfs_files",
    "setup", "memory", "memremap",
    # The allocators, sized and placed by the amount of memory, and DMA
    # against the inbound window that must cover it.
    "page_alloc", "percpu", "slab", "vmalloc", "pools", "vmstat", "dma", "dma_direct", "pci",
    # Reclaim, swap, the page cache and writeback, whose thresholds and
    # limits follow memory.
    "reclaim", "migrate", "swap", "shmem", "memfd", "filemap", "filemap_rw", "writeback",
    "writeback_lists", "writeback_flusher", "writeback_laptop", "memcg", "memcg_kmem",
    "memcg_limits", "memcg_soft", "memcg_swap", "memcg_vmpressure",
    # User memory.
    "mm_calls", "mmap_calls", "gup", "vma",
    # What is sized by memory: the thread and file limits, the memory
    # counts, the route table the bench fills, the UDP memory limits and
    # the buffer-head limit.
    "sched", "fork", "files", "proc_info", "fib_bench", "udp", "udp6", "buffers",
)


# Case flags as include/morvu/ktest.h defines them.
def _case_flag(name):
    with open(os.path.join(ROOT, "include", "morvu", "ktest.h")) as f:
        m = re.search(r"^#define %s (\d+)u$" % name, f.read(), re.M)
    if not m:
        raise HarnessError("include/morvu/ktest.h defines no %s" % name)
    return int(m.group(1))


_catalogues = {}
_catalogue_lock = threading.Lock()


def ktest_catalogue(elf=None):
    """The in-kernel cases of a test image in the order its runner takes
    them, read from the image's case records (between __start_ktest_cases
    and __stop_ktest_cases): [(suite, case, flags)]."""
    import mmap
    import struct
    elf = elf or image()
    st = os.stat(elf)
    key = (os.path.abspath(elf), st.st_size, st.st_mtime_ns)
    with _catalogue_lock:
        if key in _catalogues:
            return _catalogues[key]
        out = subprocess.run(["powerpc-linux-gnu-nm", elf], capture_output=True, text=True, check=True).stdout
        syms = {}
        for line in out.splitlines():
            f = line.split()
            if len(f) == 3 and f[2] in ("__start_ktest_cases", "__stop_ktest_cases"):
                syms[f[2]] = int(f[0], 16)
        if len(syms) != 2:
            raise HarnessError("%s has no in-kernel cases" % elf)
        with open(elf, "rb") as f:
            data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        phoff, = struct.unpack(">I", data[28:32])
        phentsize, phnum = struct.unpack(">HH", data[42:46])
        segments = []
        for i in range(phnum):
            p_type, p_offset, p_vaddr, _, p_filesz, _ = struct.unpack(
                ">IIIIII", data[phoff + i * phentsize:phoff + i * phentsize + 24])
            if p_type == 1:
                segments.append((p_vaddr, p_offset, p_filesz))

        def offset(va, n=1):
            for vaddr, off, size in segments:
                if vaddr <= va and va + n <= vaddr + size:
                    return off + va - vaddr
            raise HarnessError("address 0x%x is in no loaded segment of %s" % (va, elf))

        def string(va):
            start = offset(va)
            return data[start:data.find(b"\0", start)].decode()

        start, stop = syms["__start_ktest_cases"], syms["__stop_ktest_cases"]
        at = offset(start, stop - start)
        # Each record: suite, name, function, flags (include/morvu/ktest.h).
        cases = [(string(suite), string(name), flags)
                 for suite, name, _, flags in struct.iter_unpack(">IIII", data[at:at + stop - start])]
        data.close()
        _catalogues[key] = cases
        return cases



def suite_cases(suite, elf=None):
    """Every case of a suite that a boot running it takes (the opt-in ones,
    manual or reporting, left out), as sorted "suite.case" names."""
    opt_in = _case_flag("KTEST_CASE_MANUAL") | _case_flag("KTEST_CASE_REPORTS")
    return sorted(suite + "." + name for s, name, flags in ktest_catalogue(elf) if s == suite and not flags & opt_in)

def ktest_suites(elf=None, flag=None):
    """The test image's suites in run order, each once; with flag
    ("KTEST_CASE_REPORTS", "KTEST_CASE_MANUAL"), only those holding a case
    with that flag."""
    bit = _case_flag(flag) if flag else 0
    names = []
    for suite, _, flags in ktest_catalogue(elf):
        if suite not in names and (not bit or flags & bit):
            names.append(suite)
    return names


def _check_suites(suites):
    """Refuses a suite the test image does not have: a list naming it
    would quietly run nothing for it. Without an image nothing is known."""
    if not os.path.exists(image()):
        return
    known = set(ktest_suites())
    missing = [s for s in suites if s not in known]
    if missing:
        raise HarnessError("the test image has no in-kernel suite %s" % ", ".join(missing))


def suites_args(*suites, manual=False, smoke=False):
    """Command-line words that run only these in-kernel suites (none at all
    when none are named: no suite is called "none"), with their opt-in
    cases too when manual is true, and with SMOKE_SUITES when smoke is."""
    names = []
    for name in suites + (SMOKE_SUITES if smoke else ()):
        if name not in names:
            names.append(name)
    _check_suites(names)
    words = "ktest_only=" + (",".join(names) or "none")
    return words + (" ktest_manual=" + ",".join(suites) if manual else "")


def suites_run(result):
    """The in-kernel suites of which a boot ran a case, each once, in order."""
    names = []
    for line in result.lines:
        m = KTEST_LINE.match(line)
        if m and m.group(2).split(".")[0] not in names:
            names.append(m.group(2).split(".")[0])
    return names


def _line_expected(line, expect):
    return any(e.strip("\n") in line or line in e for e in expect if e.strip("\n"))


def check(result, expect=(), allow=(), require_reset=True, cases=None):
    """Expected lines must appear in order; unexpected fatal lines fail.

    A fatal line passes when it is one of the expected lines, holds an
    allowed text, or was announced by the in-kernel case printing it.
    With cases (what the boot reported), a failure still reports them.
    """
    problems = []
    if not result.console.strip():
        problems.append("no console output")
    if require_reset and result.reason != "reset":
        problems.append("machine did not reset (%s after %s)" % (result.reason, _took(result)))
    pos = 0
    text = result.console
    for e in expect:
        i = text.find(e, pos)
        if i < 0:
            problems.append("missing expected line: %r" % e)
        else:
            pos = i + len(e)
    announced = []
    for line in result.lines:
        m = KTEST_EXPECT.match(line)
        if m:
            announced.append(m.group(1))
            continue
        if KTEST_CASE_END.match(line):
            for a in announced:
                problems.append("announced report did not appear before %r: %r" % (line, a))
            announced = []
            continue
        if not any(p in line for p in FATAL_PATTERNS) or INIT_PANIC in line or ROOT_PANIC in line:
            continue
        if any(a in line for a in allow) or _line_expected(line, expect):
            continue
        match = next((a for a in announced if a in line), None)
        if match is not None:
            announced.remove(match)
            continue
        problems.append("unexpected line: %r" % line)
    if problems:
        message = "; ".join(problems) + "\n--- console tail ---\n" + result.tail()
        if cases is not None:
            raise CasesError(message, cases)
        raise AssertionError(message)


def fatal_lines(result):
    """Every line holding a fatal pattern, announced or not."""
    return [l for l in result.lines
            if any(p in l for p in FATAL_PATTERNS) and INIT_PANIC not in l and ROOT_PANIC not in l]


# What sysfs, kernfs, debugfs and the slab start-up say only when something
# went wrong: a clean boot prints none of these.
SYSFS_COMPLAINTS = ["sysfs: cannot create duplicate filename", "kernfs: ", "kernfs_put: ",
                    "missing sysfs attribute operations", "SLUB: Unable to add boot slab", "debugfs: "]


def sysfs_complaints(result):
    return [l for l in result.lines if any(p in l for p in SYSFS_COMPLAINTS)]


KTEST_LINE = re.compile(r"^ktest: (ok|FAIL) (\S+)$")
KTEST_SUMMARY = re.compile(r"^ktest: (\d+) passed, (\d+) failed$")
KTEST_SUITE = re.compile(r"^ktest: suite (\S+)$")
# Found anywhere in a line: another message printed into the same line
# must not hide a failure.
KTEST_FAILED = re.compile(r"ktest: FAIL (\S+)")
KTEST_FAILED_COUNT = re.compile(r"ktest: \d+ passed, (\d+) failed")


def ktest_failures(result):
    """The in-kernel failures a boot printed: each failed case's name, and
    a note for every summary that counts more failures than lines named."""
    found = []
    named = 0
    for line in result.lines:
        m = KTEST_FAILED.search(line)
        if m:
            found.append(m.group(1))
            named += 1
            continue
        m = KTEST_FAILED_COUNT.search(line)
        if m:
            if int(m.group(1)) > named:
                found.append("summary %r (%d failures named)" % (m.group(0), named))
            named = 0
    return found


# Test name -> {id(result): [result, failures not claimed]}: the runner
# fails a test that leaves any. The result is kept so that its id stays
# its own.
_ktest_noted = {}
_ktest_noted_lock = threading.Lock()


def _note_ktest_failures(result):
    found = ktest_failures(result)
    if not found:
        return
    with _ktest_noted_lock:
        _ktest_noted.setdefault(test_name(), {}).setdefault(id(result), [result, found])


def ktest_failures_expected(result, *names):
    """Claims cases that the running test made fail on purpose: each must
    have failed in this boot, and the runner then does not count it."""
    failed = ktest_failures(result)
    missing = [n for n in names if n not in failed]
    if missing:
        raise AssertionError("in-kernel cases expected to fail did not: %s\n--- console tail ---\n%s"
                             % (", ".join(missing), result.tail()))
    with _ktest_noted_lock:
        entry = _ktest_noted.get(test_name(), {}).get(id(result))
        if entry:
            entry[1] = [n for n in entry[1] if n not in names]


def unclaimed_ktest_failures(test):
    """The failures the boots of a test printed that it did not claim,
    forgotten once read."""
    with _ktest_noted_lock:
        entries = _ktest_noted.pop(test, {})
    return [n for _, found in entries.values() for n in found]


def _took(result):
    if result.held < 0.05:
        return "%.1fs" % result.elapsed
    return "%.1fs, %.1fs of it waiting for the host" % (result.elapsed, result.held)


def ended_early(result, where, after):
    """Where a boot that did not finish its run stopped, and why."""
    fatal = fatal_lines(result)
    return "the boot ended (%s after %s) %s, after %s%s\n--- console tail ---\n%s" % (
        result.reason, _took(result), where, after or "no case",
        ": " + fatal[0] if fatal else "", result.tail())


def ktest_results(result, prefix=""):
    """The in-kernel cases as [(prefix + name, ok)], checking the image's
    own summary. A boot that ended before the summary fails with the cases
    that ran and the suite it ended in."""
    cases = []
    summary = None
    suite = None
    for line in result.lines:
        m = KTEST_LINE.match(line)
        if m:
            cases.append((prefix + m.group(2), m.group(1) == "ok"))
        m = KTEST_SUITE.match(line)
        if m:
            suite = m.group(1)
        m = KTEST_SUMMARY.match(line)
        if m:
            summary = (int(m.group(1)), int(m.group(2)))
    if summary is None:
        where = "inside suite %s" % suite if suite else "before the in-kernel suites"
        raise CasesError("test image printed no summary: " +
                         ended_early(result, where, cases[-1][0] if cases else None), cases)
    if summary != (sum(ok for _, ok in cases), sum(not ok for _, ok in cases)):
        raise CasesError("summary %r does not match the case lines" % (summary,), cases)
    return cases


_userland_lock = threading.Lock()
_userland_done = False


def userland(name="initramfs.cpio"):
    """A file of the user space (build/userland), brought up to date once
    per run by tools/userland/build.sh."""
    global _userland_done
    with _userland_lock:
        if not _userland_done:
            r = subprocess.run([os.path.join(ROOT, "tools", "userland", "build.sh")],
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise HarnessError("the user space does not build: " + (r.stderr or r.stdout)[-2000:])
            _userland_done = True
    return os.path.join(BUILD, "userland", name)


def userland_with(tmp, files):
    """The user space's initramfs with extra programs: files maps a path in
    the archive (its directories made) to a host file, each mode 755."""
    with open(userland("initramfs.list")) as f:
        listing = f.read()
    made = set()
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in made and "\ndir %s " % d not in "\n" + listing:
                made.add(d)
                listing += "dir %s 755 0 0\n" % d
    listing += "".join("file %s %s 755 0 0\n" % (name, path) for name, path in files.items())
    lst = os.path.join(tmp, "initramfs.list")
    with open(lst, "w") as f:
        f.write(listing)
    out = os.path.join(tmp, "initramfs.cpio")
    subprocess.run(["python3", os.path.join(ROOT, "tools", "gen_initramfs.py"), "-o", out, lst], check=True)
    return out


def sections(console):
    """The "== NAME" sections a script printed: name -> text."""
    parts = re.split(r"(?m)^== (.+?)\r?$", console)
    return dict(zip(parts[1::2], parts[2::2]))
