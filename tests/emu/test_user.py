"""The user-space test tier: the kernel boots with the tier's archive, the
test init runs as process 1 and starts every program under /test, and each
program's result becomes one case of the emulator summary."""
import os
import re
import struct
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
PROGRAM_LINE = re.compile(r"^user: (PASS|FAIL) (/test/\S+)")
SUMMARY = re.compile(r"^user: (\d+) passed, (\d+) failed$")


def _entries(path):
    """The newc archive's entries as {name: (mode, rdev major, rdev minor, size)}."""
    data = open(path, "rb").read()
    out = {}
    pos = 0
    while True:
        assert data[pos:pos + 6] == b"070701", "bad magic at %d" % pos
        f = [int(data[pos + 6 + 8 * i:pos + 14 + 8 * i], 16) for i in range(13)]
        mode, size, rmaj, rmin, namesize = f[1], f[6], f[9], f[10], f[11]
        name = data[pos + 110:pos + 110 + namesize - 1].decode()
        pos += 110 + namesize
        pos += -pos % 4
        if name == "TRAILER!!!":
            return out
        out[name] = (mode, rmaj, rmin, size, data[pos:pos + size])
        pos += size + (-size % 4)


def test_the_archive_holds_init_the_programs_and_the_nodes():
    entries = _entries(ARCHIVE)
    nodes = {"dev/null": (1, 3), "dev/zero": (1, 5), "dev/full": (1, 7), "dev/random": (1, 8),
             "dev/urandom": (1, 9), "dev/kmsg": (1, 11), "dev/tty": (5, 0)}
    for name, (major, minor) in nodes.items():
        mode, rmaj, rmin, _, _ = entries[name]
        assert mode & 0o170000 == 0o020000 and (rmaj, rmin) == (major, minor), name
    assert entries["proc"][0] & 0o170000 == 0o040000
    programs = [n for n in entries if n == "init" or (n.startswith("test/") and n != "test/fixture")]
    assert "init" in programs and len(programs) > 1, programs
    for name in programs:
        mode, _, _, size, body = entries[name]
        assert mode == 0o100755, (name, oct(mode))
        # Static, big-endian 32-bit PowerPC executables linked at 0x10000000.
        assert body[:6] == b"\x7fELF\x01\x02", name
        etype, machine = struct.unpack(">HH", body[16:20])
        entry = struct.unpack(">I", body[24:28])[0]
        assert (etype, machine) == (2, 20) and 0x10000000 <= entry < 0x10100000, name
    fixture = entries["test/fixture"][4]
    assert fixture[8192] == ord("C") and len(fixture) == 4 * 4096


# What /test/procinfo prints of /proc/cpuinfo and /proc/interrupts on this board.
CPUINFO = ["cpu\t\t: e500v2", "clock\t\t: 1000.000000MHz", "revision\t: 3.0 (pvr 8021 0030)",
           "bogomips\t: 800.00", "timebase\t: 400000000", "platform\t: P1010 RDB",
           "model\t\t: WatchGuard Firebox T10"]


def _printed_file(lines, path):
    """The lines /test/procinfo printed after "file: <path>", up to the next file."""
    out, inside = [], False
    for line in lines:
        if line.startswith("file: "):
            inside = line == "file: " + path
        elif inside:
            out.append(line)
    return out


def _check_procinfo(lines):
    if not any(line == "user: RUN /test/procinfo" for line in lines):
        return
    cpuinfo = _printed_file(lines, "/proc/cpuinfo")
    for want in CPUINFO:
        assert want in cpuinfo, (want, cpuinfo)
    loc = [line for line in _printed_file(lines, "/proc/interrupts") if line.startswith("LOC: ")]
    assert any(line.endswith("  Local timer interrupts for timer event device") for line in loc), loc


# The tier runs in the smallest memory it passes in. Below it the memory
# mapping keeps 24 MB (mem=24M to 31M), where the tmpfs root gets half of
# what memory has left when it is mounted, while the archive itself still
# holds 5.2 MB, and the unpacked archive fills it: every write there ends
# with -ENOSPC (file_calls's first write, io_uring_net's splice into a
# file). At 32M the largest user is the verifier's walk of bpf_progs's loop
# bounded by the packet alone: a million instructions, 9,525 states
# recorded and each still open (an ancestor of the walk), about 12 MB of
# slab at its end, with 1.7 MB of memory free.
TIER_MEM = "32M"


def test_the_programs_run_under_the_test_init():
    return run_tier("mem=" + TIER_MEM)[1]


# Rings of the largest sizes.
BIG_RINGS = ("entries 32769 clamped", "cq 70000 clamped")


def test_the_largest_io_uring_rings_in_a_boot_of_their_own():
    """A CQ of 65,536 entries or an SQE array of 32,768 is one block of 2 MB
    of contiguous pages (zeroed pages of one power-of-two order, mapped by
    their physical range), and what other programs leave in memory can
    break up every such block; /test/io_uring makes those rings only when
    it is its boot's one program. Here it is, at the tier's memory size."""
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 mem=%s user_only=io_uring" % TIER_MEM,
               initrd=ARCHIVE, timeout=60, serial2="null")
    cases = [(m.group(2), m.group(1) == "PASS") for m in map(PROGRAM_LINE.match, r.lines) if m]
    assert cases == [("/test/io_uring", True)], (cases, r.tail(40))
    for what in BIG_RINGS:
        assert "  ok " + what in r.lines, (what, r.tail(40))
    h.check(r, cases=cases, expect=["Run /init as init process\n", "user: 1 passed, 0 failed\n"])
    return cases


def run_tier(bootargs=""):
    """Boots the tier with these words added to the command line: the boot
    and its (program, passed) cases, once the kernel's lines all came."""
    # A second UART nobody listens to: ttyS1 for the loop-back programs.
    r = h.boot(elf=h.image("morvu"), bootargs=("console=ttyS0,115200 " + bootargs).strip(), initrd=ARCHIVE,
               timeout=240, serial2="null")
    cases = []
    summary = None
    running = None
    for line in r.lines:
        m = PROGRAM_LINE.match(line)
        if m:
            cases.append((m.group(2), m.group(1) == "PASS"))
        m = SUMMARY.match(line)
        if m:
            summary = (int(m.group(1)), int(m.group(2)))
        if line.startswith("user: RUN "):
            running = line[len("user: RUN "):]
    if summary is None:
        raise h.CasesError("the test init printed no summary: " + h.ended_early(
            r, "while %s ran" % running if running else "before the first program",
            cases[-1][0] if cases else None), cases)
    # The faults and sigframes programs' kernel lines, in program order.
    h.check(r, cases=cases, expect=["Unpacking initramfs...\n", "Run /init as init process\n",
                       "]: User access of kernel address (c0000000) - exploit attempt?", "]: segfault (11) at 0 nip ",
                       "sigframes[", "]: bad frame in handle_rt_signal32: ", "sigframes[",
                       "]: bad frame in sys_rt_sigreturn: ",
                       "timers calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n"],
            allow=["User access of kernel address (c0000000) - exploit attempt?", "segfault (11)"])
    # The timers program passes a null new value twice; the note comes once.
    assert r.console.count("with new_value NULL pointer") == 1, r.tail()
    # The loader's once-only notices, each provoked by exactly one program.
    for notice, count in (("process 'exec_calls' launched '/test/exec_calls' with NULL argv: empty string added", 1),
                          ("process '/test/execstack' started with executable stack", 1),
                          ("warning: `/fcaps/showcaps' has both setuid-root and effective capabilities. Therefore not "
                           "raising all capabilities.", 1)):
        seen = sum(1 for line in r.lines if line.rstrip().endswith(notice))
        if seen != count:
            raise AssertionError("%r printed %d times, not %d" % (notice, seen, count))
    _check_procinfo(r.lines)
    if summary != (sum(ok for _, ok in cases), sum(not ok for _, ok in cases)):
        raise h.CasesError("summary %r does not match the program lines" % (summary,), cases)
    if not all(ok for _, ok in cases):
        # The failed checks, which a program's FAIL line does not name.
        print("\n".join(line for line in r.lines if line.startswith(("user: FAIL ", "  FAIL "))))
    return r, cases
