"""Real power cuts under UBIFS: the NAND-like test flash (2048-byte writes,
128 KiB blocks) over an ivshmem file holds a UBI image with an empty
volume "pc". tests/user/ubifs_cut.cpp runs a fixed workload over 20 inodes
with an fsync of its file and directory after every step and a sync
(a commit) after every fifth; a first boot counts the flash programs it
makes, then for each of 40 cut points spread over them a boot cuts the
power at that program (the flash tears the program and drops every later
change) and a restart of the emulator on the same file mounts the volume
with every self-check on and finds each file as the workload left it
before or after the step the cut fell in. After that boot's clean
unmount the host splits the flash file into the volume's LEBs
(tests/host/fs/ubifs/ubi_extract.py) and its UBIFS build lists every file
with its checksum: the list is the guest's last one.
MORVU_UBIFS_EVERY_CUT=1 cuts at every program instead. A second run does
the same on a volume of 24 LEBs made to fill, where the collector runs,
with most cuts in steps in which it moved its reserved LEB."""
import copy
import importlib.util
import os
import re
import shutil
import subprocess
import tempfile

import qemu_harness as h

_spec = importlib.util.spec_from_file_location(
    "ubi_extract", os.path.join(h.ROOT, "tests", "host", "fs", "ubifs", "ubi_extract.py"))
ubi_extract = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ubi_extract)

ARCHIVE = os.path.join(h.ROOT, "build", "image", "user", "initramfs.cpio")
FLASH = 8 << 20
CUTS = 40
PARTITIONS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "ubi"; reg = <0x0 0x800000>; };
"""
INI = """[pc]
mode=ubi
vol_id=0
vol_type=dynamic
vol_name=pc
vol_size=4MiB
"""
ENV = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
# Lines of the UBIFS self-checks and of a recovery that gave up.
COMPLAINT = re.compile(r"check failed|missing orphan|failed, error|corruption|scanning failed|"
                       r"bad |cannot |validation failed|switched to read-only")


def _base(tmp, vol_size="4MiB"):
    ini = os.path.join(tmp, "ubi.ini")
    with open(ini, "w") as f:
        f.write(INI.replace("vol_size=4MiB", "vol_size=%s" % vol_size))
    img = os.path.join(tmp, "ubi.img")
    subprocess.run(["ubinize", "-o", img, "-p", "128KiB", "-m", "2048", "-O", "2048", ini], check=True,
                   capture_output=True, env=ENV)
    with open(img, "rb") as f:
        data = f.read()
    base = os.path.join(tmp, "base.bin")
    with open(base, "wb") as f:
        f.write(data + b"\xff" * (FLASH - len(data)))
    return base


def _boot(flash, phase, timeout=240):
    return dict(elf=h.image(), timeout=timeout, initrd=ARCHIVE,
                bootargs="console=ttyS0,115200 ktest_skip=all ubi.mtd=ubi rdinit=/bin/ubifs_cut " + phase,
                flash=[h.Flash(node="ktflash1", ivshmem=flash, partitions=PARTITIONS,
                               props="morvu,subpage-shift = <0>; /delete-property/ morvu,bad-blocks;")])


def _points(total):
    """CUTS cut points spread over programs 1 .. total, the first few
    programs each (the format's first journal writes) among them."""
    first = list(range(1, 5))
    rest = [round(5 + i * (total - 5) / (CUTS - len(first) - 1)) for i in range(CUTS - len(first))]
    return sorted(set(first + rest))


def _files(lines, tag):
    return {m[0]: (int(m[1]), m[2]) for m in re.findall(r"(?m)^%s (\S+) (\d+) ([0-9a-f]{8})\r?$" % tag, lines)}


def _host_reread(flash, tmp):
    """The files of volume "pc" as the host build's UBIFS reads them from
    the flash file: path -> (size, checksum)."""
    image = os.path.join(tmp, os.path.basename(flash) + ".pc")
    with open(flash, "rb") as f:
        lebs = ubi_extract.extract(f.read(), "pc")
    with open(image, "wb") as f:
        f.write(lebs)
    out = subprocess.run([h.host_tool("morvu_host_ubifs_tests"),
                          "--gtest_filter=UbifsCrypto.a_reread_volume_lists_its_files_with_their_checksums"],
                         capture_output=True, text=True, env=dict(os.environ, MORVU_UBIFS_REREAD=image))
    assert out.returncode == 0 and "[  PASSED  ] 1 test" in out.stdout, out.stdout[-4000:]
    return _files(out.stdout, "reread")


CUT_LINE = "kt_ram_flash: ktflash1: power cut during a program"


def _before_cut(r):
    """The boot as far as its power cut (the boot itself when none fell)."""
    at = next((i for i, line in enumerate(r.lines) if CUT_LINE in line), None)
    if at is None:
        return r
    view = copy.copy(r)
    view.lines = r.lines[:at + 1]
    view.console = "\n".join(view.lines) + "\n"
    return view


def _quiet(r, where):
    h.check(r, require_reset=False)
    ubifs = [line for line in r.lines if "UBIFS" in line and COMPLAINT.search(line)]
    assert not ubifs, (where, ubifs)


def _count(tmp, base, phase="count"):
    """The counting boot: the workload's programs, and where each step's
    programs end; and the boot."""
    count = os.path.join(tmp, "count.bin")
    shutil.copy(base, count)
    counted, = h.boot_all([_boot(count, phase)])
    assert "ubifs_cut count: PASS" in counted.console, counted.tail(60)
    _quiet(counted, "count")
    m = re.search(r"ubifs_cut: (\d+) steps, (\d+) programs, (\d+) erases", counted.console)
    assert m, counted.tail()
    total = int(m.group(2))
    ends = [int(e) for e in re.findall(r"(?m)^ubifs_cut: step \d+ \w+ \d+ ends at program (\d+)\r?$",
                                       counted.console)]
    assert len(ends) == int(m.group(1)) and ends[-1] == total, (len(ends), ends[-3:], total)
    return total, ends, m.group(3), counted


def _cut_and_check(tmp, base, points, ends, cut_phase="cut %d", steps_run=None, drift=3):
    """A boot cutting the power at each point, then a restart that checks
    every file and the host's re-read of the flash; the steps the cuts
    fell in and how the step's file read."""
    files = []
    for k in points:
        path = os.path.join(tmp, "cut%d.bin" % k)
        shutil.copy(base, path)
        files.append(path)
    cut = h.boot_all([_boot(path, cut_phase % k) for k, path in zip(points, files)])
    steps = []
    for k, r in zip(points, cut):
        where = "cut at program %d" % k
        s = re.search(r"ubifs_cut: cut in step (\d+)", r.console)
        assert s, (where, r.tail())
        steps.append(int(s.group(1)))
        # Past the cut the flash keeps nothing, yet the guest runs on to
        # the end of its step: a read of what it wrote since finds erased
        # flash. What it reports from then on is no fault; the restart
        # below checks what the cut left.
        before = _before_cut(r)
        assert "ubifs_cut cut: PASS" in r.console or (
            before is not r and "ubifs_cut cut: FAIL" in r.console and
            not any(line.startswith("  FAIL ") for line in before.lines)), (where, r.tail(60))
        # The write-buffer timer and the commit thread can move a
        # program or two between steps, and the last points past the
        # workload's end.
        want = next((j for j, e in enumerate(ends) if e >= k), len(ends))
        assert drift is None or abs(steps[-1] - want) <= drift, (where, steps[-1], want, ends)
        cut_seen = CUT_LINE in r.console
        assert cut_seen == (steps[-1] < len(ends)), (where, r.tail())
        _quiet(before, where)
    told = " %d" % steps_run if steps_run else ""
    after = h.boot_all([_boot(path, "check %d%s" % (s, told)) for s, path in zip(steps, files)])
    states = {}
    for k, s, r, path in zip(points, steps, after, files):
        where = "cut at program %d, in step %d" % (k, s)
        c = r.console
        assert "ubifs_cut check: PASS" in c, (where, r.tail(80))
        h.check(r, expect=["UBIFS (ubi0:0): recovery needed", "UBIFS (ubi0:0): recovery completed",
                           "UBIFS (ubi0:0): un-mount UBI device 0"], require_reset=False)
        # The clean unmount leaves nothing to recover at the next mount.
        assert c.count("recovery needed") == 1, (where, r.tail(80))
        assert "default file-system created" not in c, where
        _quiet(r, where)
        # What the guest read last, the host reads from the flash file.
        guest = _files(c, "file")
        assert "pc/after" in guest, (where, r.tail(40))
        host = _host_reread(path, tmp)
        assert host == guest, (where, {n: (host.get(n), guest.get(n)) for n in set(host) | set(guest)
                                       if host.get(n) != guest.get(n)})
        got = re.search(r"step \d+'s file reads as (new|old|between)", c)
        assert got or s == len(ends), (where, r.tail())
        if got:
            states[got.group(1)] = states.get(got.group(1), 0) + 1
    return steps, states, cut


def test_ubifs_power_cut_at_40_programs_leaves_every_file_old_or_new():
    with tempfile.TemporaryDirectory() as tmp:
        base = _base(tmp)
        total, ends, erases, _ = _count(tmp, base)
        assert total > 400, total
        points = _points(total)
        assert len(points) == CUTS, points
        if os.environ.get("MORVU_UBIFS_EVERY_CUT"):
            points = list(range(1, total + 1))
        steps, states, _ = _cut_and_check(tmp, base, points, ends)
    print("programs %d, erases %s, cut steps %s, the step's file: %s" % (total, erases, steps, states))
    # A spread over the workload finds both sides of some step.
    assert states.get("old") and states.get("new"), states


# The same workload on a volume of 24 LEBs, three times as long, behind
# FILL KiB of small files of which every other one is removed again: LEBs
# half full of data that no commit frees, so that the collector must run
# as the workload goes on. The counting boot dumps the budget after every
# step; most cuts fall in the steps in which the collector's reserved LEB
# (gc_lnum) moved, spread over each such step's programs.
LEB = 126976
FILL = 832
GC_WINDOW = 48
GC_SPREAD = 4


def _gc_per_step(console):
    """gc_lnum after each step, from the dumps."""
    gc, per_step = None, []
    for line in console.splitlines():
        m = re.search(r"\bgc_lnum (-?\d+), ihead_lnum", line)
        if m:
            gc = int(m.group(1))
        elif re.search(r"^  ok budget dump\r?$", line):
            per_step.append(gc)
    return per_step


def _gc_steps(console):
    """The steps in whose course gc_lnum changed."""
    g = _gc_per_step(console)
    return [j for j in range(1, len(g)) if g[j] != g[j - 1]]


def test_ubifs_power_cuts_while_the_collector_runs_on_24_lebs():
    with tempfile.TemporaryDirectory() as tmp:
        base = _base(tmp, str(24 * LEB))
        total, ends, erases, counted = _count(tmp, base, "count-gc %d" % FILL)
        moved = _gc_steps(counted.console)
        assert moved, counted.tail(40)
        # Which programs fall in a moving step differs by a step or so
        # from boot to boot (the commit thread's timing): every program of
        # the step and of its neighbours is cut, so that each cut boot's
        # own moving step is covered whichever way it drifted.
        points = set()
        for j in moved:
            first, last = (ends[j - 2] if j >= 2 else 0) + 1, ends[min(j + 1, len(ends) - 1)]
            step = max(1, -(-(last - first + 1) // GC_WINDOW))
            points |= set(range(first, last + 1, step))
        points |= {1 + i * (total - 1) // (GC_SPREAD - 1) for i in range(GC_SPREAD)}
        points = sorted(points)
        # The collector and the commits it makes move programs between
        # steps from one run to the next by more than a few steps: the cut
        # boot's own count of its steps is the one that counts.
        steps, states, cut = _cut_and_check(tmp, base, points, ends, "cut-gc %%d %d" % FILL, len(ends), drift=None)
    # Whether the collector moved in the step a cut fell in, as that boot
    # saw it (its dumps go on after the cut: the memory still works).
    in_gc = [k for k, s, r in zip(points, steps, cut) if s in _gc_steps(r.console)]
    print("programs %d, erases %s, gc_lnum moved in steps %s; cuts at %s in steps %s, %d in such a step" %
          (total, erases, moved, points, steps, len(in_gc)))
    assert len(in_gc) >= 8, (steps, moved)
