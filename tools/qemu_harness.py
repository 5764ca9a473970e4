"""Boot a Morvu image on QEMU's mpc8544ds machine and read its console.

Used by the emulator tests under tests/emu and by `make run`'s tree builder.
The command line and the initrd range are written into the device tree,
since QEMU passes a -dtb file through unchanged.
"""
import os
import re
import select
import shutil
import subprocess
import tempfile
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
INITRD_ADDR = 0x03000000
# Lines that fail any test that does not expect them.
FATAL_PATTERNS = ["Kernel panic", "Oops", "BUG:", "kernel BUG at", "Kernel BUG at", "WARNING:",
                  "trap at", "Fixing recursive fault"]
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


def image(name="morvu-test"):
    return os.path.join(BUILD, "image", name + ".elf")


def dts_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


# QEMU seeds only trees it makes itself, so every tree built here gets its
# own boot-loader seed; benchmarks fix the bytes so runs compare.
FIXED_RNG_SEED = bytes(range(64))


def build_dtb(board="firebox-t10", mem_mb=128, bootargs=None, initrd_size=None,
              extra="", out_dir=None, base_dts=None, rng_seed=None):
    """Compile a board's test tree with memory size, command line, initrd and seed."""
    if shutil.which("dtc") is None:
        raise HarnessError("dtc (device-tree-compiler) is not installed")
    out_dir = out_dir or tempfile.mkdtemp(prefix="morvu-dt-")
    src = base_dts or os.path.join(DTS_DIR, board + ".dts")
    seed = rng_seed if rng_seed is not None else os.urandom(64)
    chosen = ["rng-seed = [%s];" % seed.hex()] if seed else []
    if bootargs is not None:
        chosen.append("bootargs = %s;" % dts_string(bootargs))
    if initrd_size is not None:
        chosen.append("morvu,initrd-start = <0x%x>;" % INITRD_ADDR)
        chosen.append("morvu,initrd-end = <0x%x>;" % (INITRD_ADDR + initrd_size))
    # The boards' own trees also carry the nodes the in-kernel suites use.
    tests_nodes = '/include/ "ktest-nodes.dtsi"\n' if base_dts is None else ""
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
    return dtb


@dataclass
class BootResult:
    console: str
    reason: str          # "reset", "timeout", "exit"
    returncode: int
    elapsed: float
    lines: list = field(default_factory=list)

    def tail(self, n=40):
        return "\n".join(self.console.splitlines()[-n:])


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


def qemu_command(elf, dtb, mem_mb=128, initrd=None, extra_args=()):
    cmd = ["qemu-system-ppc", "-M", "mpc8544ds", "-m", str(mem_mb), "-nographic",
           "-no-reboot", "-kernel", elf, "-dtb", dtb]
    if initrd:
        cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (initrd, INITRD_ADDR)]
    return cmd + list(extra_args)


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


def boot(elf=None, board="firebox-t10", mem_mb=128, bootargs=None, initrd=None,
         timeout=30, extra_args=(), dtb=None, stop_on=None, send=(), serial2=None):
    """Boot and collect the console until the machine resets or time runs out.

    stop_on: a regular expression; the run ends as soon as the console's
    complete lines match it (the machine is then killed and the reason is
    "matched").
    send: (regular expression, bytes) pairs, in order: once the console
    matches the expression, the bytes go to the guest's serial input;
    BREAK among them sends a break. A tuple of byte strings is typed one
    string at a time, each after a pause of PAUSE seconds.
    serial2: the second UART's chardev (see serial_args).
    """
    # Any other 0x01 is the emulator's escape key, not data.
    send = [(p, data if isinstance(data, tuple) else (data,)) for p, data in send]
    for _, strings in send:
        if any(b"\x01" in data.replace(BREAK, b"") for data in strings):
            raise HarnessError("0x01 would reach the emulator's monitor, not the guest")
    elf = elf or image()
    if shutil.which("qemu-system-ppc") is None:
        raise HarnessError("qemu-system-ppc is not installed")
    if not os.path.exists(elf):
        raise HarnessError("image %s does not exist (build it first)" % elf)
    initrd_size = os.path.getsize(initrd) if initrd else None
    if initrd_size is not None and INITRD_ADDR + initrd_size > 64 << 20:
        raise HarnessError("initrd does not fit below 64 MB")
    if initrd_size is not None and dtb_base(elf) + (64 << 10) > INITRD_ADDR:
        raise HarnessError("the image has grown into the initrd address: move INITRD_ADDR")
    dtb = dtb or build_dtb(board, mem_mb, bootargs, initrd_size)
    cmd = qemu_command(elf, dtb, mem_mb, initrd, list(serial_args(serial2)) + list(extra_args))
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if send else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    pending = [(re.compile(p), data) for p, data in send]
    sent_upto = 0
    out = bytearray()
    reason = None
    pat = re.compile(stop_on) if stop_on else None
    while True:
        left = timeout - (time.monotonic() - start)
        if left <= 0:
            reason = "timeout"
            break
        r, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
        if r:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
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
                      [LOG_TIME_PREFIX.sub("", l) for l in console.splitlines()])


def _line_expected(line, expect):
    return any(e.strip("\n") in line or line in e for e in expect if e.strip("\n"))


def check(result, expect=(), allow=(), require_reset=True):
    """Expected lines must appear in order; unexpected fatal lines fail.

    A fatal line passes when it is one of the expected lines, holds an
    allowed text, or was announced by the in-kernel case printing it.
    """
    problems = []
    if not result.console.strip():
        problems.append("no console output")
    if require_reset and result.reason != "reset":
        problems.append("machine did not reset (%s after %.1fs)" % (result.reason, result.elapsed))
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
        raise AssertionError("; ".join(problems) + "\n--- console tail ---\n" + result.tail())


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


def ktest_results(result):
    """The in-kernel cases as [(name, ok)], checking the image's own summary."""
    cases = []
    summary = None
    for line in result.lines:
        m = KTEST_LINE.match(line)
        if m:
            cases.append((m.group(2), m.group(1) == "ok"))
        m = KTEST_SUMMARY.match(line)
        if m:
            summary = (int(m.group(1)), int(m.group(2)))
    if summary is None:
        raise AssertionError("test image printed no summary (%s)\n--- console tail ---\n%s"
                             % (result.reason, result.tail()))
    if summary != (sum(ok for _, ok in cases), sum(not ok for _, ok in cases)):
        raise AssertionError("summary %r does not match the case lines" % (summary,))
    return cases
