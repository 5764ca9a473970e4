"""busybox's own programs on the test image, each run from a script of
tests/emu/busybox as process 1: mount's propagation flags, binds, moves and
remounts, umount's busy, lazy and refused cases (mounts.sh), as an
initramfs's init and a system manager run them; switch_root from the
initramfs onto a squashfs root on a test disk, then pivot_root from that
root onto a tmpfs (switch_root.sh, then pivot_root.sh from the squashfs);
inotifyd and flock on a tmpfs (events.sh); mkswap, swapon and swapoff on
a test disk (swap.sh)."""
import calendar
import os
import re
import shutil
import subprocess
import tempfile
import time

import qemu_harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "busybox")


def archive(tmp, scripts):
    """The user space's initramfs with the scripts under /bbtest."""
    return h.userland_with(tmp, {"bbtest/" + s: os.path.join(SCRIPTS, s) for s in scripts})


def squashfs_root(tmp, scripts):
    """The user space's root tree as a squashfs image, with the scripts under
    /bbtest and the mount points the scripts use."""
    tree = os.path.join(tmp, "root")
    shutil.copytree(os.path.join(os.path.dirname(h.userland("initramfs.list")), "root"), tree, symlinks=True)
    os.makedirs(os.path.join(tree, "bbtest"))
    os.makedirs(os.path.join(tree, "mnt"), exist_ok=True)
    for s in scripts:
        shutil.copy(os.path.join(SCRIPTS, s), os.path.join(tree, "bbtest", s))
    out = os.path.join(tmp, "root.sqfs")
    subprocess.run(["mksquashfs", tree, out, "-comp", "xz", "-all-root", "-noappend", "-quiet", "-no-progress",
                    "-p", "dev/console c 600 0 0 5 1"], check=True, capture_output=True)
    return out


def mountinfo(text):
    """Mount point -> (fields before the separator, fields after) of the
    mountinfo lines in text."""
    out = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 10 and "-" in words[6:] and re.fullmatch(r"\d+", words[0]):
            sep = words.index("-", 6)
            out[words[4]] = (words[:sep], words[sep + 1:])
    return out


def tag(fields, kind):
    """The peer-group or master id of a mountinfo line, or None."""
    found = [f.split(":")[1] for f in fields[6:] if f.startswith(kind + ":")]
    return found[0] if found else None


def mounts(text):
    """Mount point -> line of the /proc/mounts lines in text."""
    out = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 6 and words[4:] == ["0", "0"]:
            out[words[1]] = words
    return out


def boot_script(script, **args):
    return h.boot(elf=h.image(), bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/bbtest/" + script,
                  timeout=120, **args)


def test_busybox_mount_and_umount_propagate_bind_move_and_refuse():
    with tempfile.TemporaryDirectory() as tmp:
        r = boot_script("mounts.sh", initrd=archive(tmp, ["mounts.sh"]))
    h.check(r, expect=["== shared\n", "== end\n"])
    s = h.sections(r.console)

    # A tmpfs mounted under a shared mount appears under its bind, both
    # copies in one new peer group; unmounting one copy removes both.
    info = mountinfo(s["shared"])
    assert "seen-through-b\n" in s["shared"], s["shared"]
    a, b = tag(info["/mnt/a"][0], "shared"), tag(info["/mnt/b"][0], "shared")
    assert a is not None and a == b, (info["/mnt/a"], info["/mnt/b"])
    xa, xb = tag(info["/mnt/a/x"][0], "shared"), tag(info["/mnt/b/x"][0], "shared")
    assert xa is not None and xa == xb and xa != a, (info["/mnt/a/x"], info["/mnt/b/x"])
    assert info["/mnt/a/x"][1][:2] == ["tmpfs", "x"], info["/mnt/a/x"]
    assert "rc=0" in s["umount peer"], s["umount peer"]
    m = mounts(s["umount peer"])
    assert "/mnt/a" in m and "/mnt/b" in m and "/mnt/a/x" not in m and "/mnt/b/x" not in m, m

    # A slave receives its master's mounts and sends none back.
    info = mountinfo(s["slave"])
    assert tag(info["/mnt/b"][0], "master") == a and tag(info["/mnt/b"][0], "shared") is None, info["/mnt/b"]
    assert "/mnt/b/y" in info and "/mnt/a/y" not in info, sorted(info)
    assert "/mnt/a/z" in info and "/mnt/b/z" in info, sorted(info)

    # An unbindable mount refuses a bind, and says so.
    assert "Invalid argument" in s["unbindable"] and "rc=255" in s["unbindable"], s["unbindable"]
    info = mountinfo(s["unbindable"])
    assert "unbindable" in info["/mnt/a"][0][6:] and "/mnt/c" not in info, info

    # --make-rshared reaches the whole subtree, --make-rprivate undoes it.
    blocks = re.split(r"(?m)^(?=\d+ \d+ \d+:\d+ / / )", s["rshared"])
    tables = [mountinfo(b) for b in blocks if b.strip()]
    assert len(tables) == 2, s["rshared"]
    shared_t, private_t = tables
    assert tag(shared_t["/mnt/c"][0], "shared") and tag(shared_t["/mnt/c/1"][0], "shared"), shared_t
    assert tag(shared_t["/mnt/c"][0], "shared") != tag(shared_t["/mnt/c/1"][0], "shared"), shared_t
    assert not tag(private_t["/mnt/c"][0], "shared") and not tag(private_t["/mnt/c/1"][0], "shared"), private_t

    # A mount with a working directory in it is busy; a lazy unmount
    # detaches it at once and leaves the directory usable.
    busy = s["busy"]
    assert "Resource busy" in busy, busy
    assert busy.index("rc=1") < busy.index("rc=0") and "still-here\n" in busy, busy
    assert "/mnt/t" not in mounts(busy), busy

    assert "Invalid argument" in s["not a mount"] and "rc=1" in s["not a mount"], s["not a mount"]

    # A read-only remount refuses a new file; the read-write one takes it.
    ro = s["remount ro"]
    assert "Read-only file system" in ro and ro.index("rc=1") < ro.index("rc=0"), ro
    assert mounts(ro)["/mnt/u"][3].split(",")[0] == "rw", ro

    mv = s["move"]
    assert "rc=0" in mv and re.search(r"(?m)^f\r?$", mv), mv
    m = mounts(mv)
    assert "/mnt/v" in m and "/mnt/u" not in m and m["/mnt/v"][0] == "u", m


def test_busybox_switch_root_onto_a_squashfs_disk_then_pivot_root_onto_a_tmpfs():
    with tempfile.TemporaryDirectory() as tmp:
        r = boot_script("switch_root.sh", initrd=archive(tmp, ["switch_root.sh"]),
                        disks=[squashfs_root(tmp, ["pivot_root.sh"])])
    h.check(r, expect=["== before switch\n", "== after switch\n", "pid=1 arg=from-switch_root\n", "== end\n"])
    s = h.sections(r.console)
    assert "rc=0" in r.console.split("== before switch")[0], r.tail()

    # The squashfs is the root, process 1 is the new init, /proc and /sys
    # moved with it, and the initramfs kept its directories only.
    after = s["after switch"]
    m = mounts(after)
    assert m["/"][:4] == ["/dev/ktd0", "/", "squashfs", "ro,relatime"], after
    assert m["/proc"][2] == "proc" and m["/sys"][2] == "sysfs" and len(m) == 3, after
    old = re.search(r"(?m)^old root: (.*?)\r?$", after).group(1).split()
    assert "newroot" in old and "bbtest" in old and "init" not in old, old
    assert re.search(r"(?m)^old bin: \. \.\.\r?$", after), after

    # pivot_root refuses a new root that is no mount point, the current
    # root, and a new root whose parent is shared.
    ref = s["refusals"]
    for case, error in [("not a mount", "Invalid argument"), ("same root", "Resource busy"),
                        ("shared parent", "Invalid argument")]:
        assert re.search(r"pivot_root: .*%s\r?\n%s rc=1" % (error, case), ref), (case, ref)

    # The pivot puts the tmpfs at / and the squashfs at /old with its
    # mounts under it; the lazy unmount takes them all, and the bind of the
    # old /bin stays.
    piv = s["pivot"]
    blocks = re.split(r"(?m)^rc=0\r?$", piv)
    assert len(blocks) == 3, piv
    before, after = mountinfo(blocks[1]), mountinfo(blocks[2])
    assert before["/"][1][:2] == ["tmpfs", "newer"] and before["/old"][1][:2] == ["squashfs", "/dev/ktd0"], before
    assert before["/old/proc"][0][1] == before["/old"][0][0], before
    assert before["/bin"][0][3] == "/bin" and before["/bin"][1][0] == "squashfs", before
    assert sorted(after) == ["/", "/bin", "/proc"], after
    assert re.search(r"(?m)^top: bin old proc sub\r?$", piv), piv


def test_busybox_inotifyd_and_flock_on_tmpfs():
    with tempfile.TemporaryDirectory() as tmp:
        r = boot_script("events.sh", initrd=archive(tmp, ["events.sh", "agent.sh"]))
    h.check(r, expect=["== inotifyd\n", "== flock fd\n", "== end\n"])
    s = h.sections(r.console)

    # inotifyd prints each record of a directory and a file watch, in the
    # order they happened, and ends once both watches are gone (the last
    # record of each, IN_IGNORED, is its "x").
    ev = [line.split("\t") for line in s["inotifyd"].splitlines() if "\t" in line]
    assert ev == [["n", "/tmp/w", "f"], ["c", "/tmp/w", "f"], ["w", "/tmp/w", "f"], ["d", "/tmp/w", "f"],
                  ["D", "/tmp/g"], ["x", "/tmp/g"], ["x", "/tmp/w"]], s["inotifyd"]
    assert "rc=0" in s["inotifyd"], s["inotifyd"]
    agent = [line.rstrip() for line in s["inotifyd agent"].splitlines() if line.startswith("agent:")]
    assert agent == ["agent: n /tmp/w h", "agent: x /tmp/w"], s["inotifyd agent"]
    ev = [line.split("\t") for line in s["inotifyd exits"].splitlines() if "\t" in line]
    assert ev == [["D", "/tmp/v"], ["x", "/tmp/v"]] and "rc=0" in s["inotifyd exits"], s["inotifyd exits"]

    # A held exclusive flock: -n fails at once, /proc/locks names the
    # holder and the file, and a blocking flock goes on once it is dropped.
    fl = s["flock"]
    ino = re.search(r"(?m)^\s*(\d+) /tmp/lk\r?$", fl).group(1)
    holder = re.search(r"(?m)^holder=(\d+)\r?$", fl).group(1)
    dev = mountinfo(r.console.split("== inotifyd")[0])["/tmp"][0][2].split(":")
    line = "1: FLOCK  ADVISORY  WRITE %s 00:%02x:%s 0 EOF" % (holder, int(dev[1]), ino)
    assert line in fl, (line, fl)
    order = [fl.find(t) for t in ("holder-in", "nb rc=1", line, "holder-out", "waiter-in", "rc=0")]
    assert -1 not in order and order == sorted(order), (order, fl)
    assert "not-run" not in fl, fl

    # Shared locks share; an exclusive one waits for them.
    sh = s["flock shared"]
    assert "second-shared" in sh and "sh rc=0" in sh and "ex rc=1" in sh and "not-run" not in sh, sh
    # Once waited for, a holder's lock is gone: its files were released
    # before its parent could reap it.
    assert "free-after-wait" in sh and "after wait rc=0" in sh, sh

    # A lock through an inherited descriptor outlives the flock process
    # that took it and goes with -u.
    fd = s["flock fd"]
    tables = fd.split("rc=0")
    assert len(tables) == 3, fd
    assert re.search(r"(?m)^1: FLOCK  ADVISORY  WRITE \d+ 00:%02x:\d+ 0 EOF\r?$" % int(dev[1]), tables[1]), fd
    assert tables[1].count("FLOCK") == 1, fd
    assert "FLOCK" not in tables[2], fd


def test_busybox_mkswap_swapon_and_swapoff_on_a_disk():
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "swap.img")
        with open(disk, "wb") as f:
            f.truncate(8 << 20)
        r = boot_script("swap.sh", initrd=archive(tmp, ["swap.sh"]), disks=[disk])
    h.check(r, expect=["== unformatted\n", "== mkswap\n", "== swapon\n", "== again\n", "== swapoff\n", "== end\n"])
    s = h.sections(r.console)
    # Without a signature the area is refused; busybox's header is taken
    # whole: 2048 pages less the header's, at the priority asked for.
    assert re.search(r"(?m)^rc=[1-9]", s["unformatted"]), s["unformatted"]
    assert re.search(r"(?m)^rc=0\r?$", s["mkswap"]), s["mkswap"]
    on = s["swapon"]
    assert re.search(r"(?m)^rc=0\r?$", on), on
    assert re.search(r"(?m)^Filename\s+Type\s+Size\s+Used\s+Priority\r?$", on), on
    assert re.search(r"(?m)^/dev/ktd0\s+partition\s+8188\s+0\s+5\r?$", on), on
    # A second swapon of an active area is refused (busy); swapoff empties
    # the table and a second swapoff is refused.
    assert re.search(r"(?m)^swapon: /dev/ktd0: .*Resource busy\r?$", s["again"]), s["again"]
    assert re.search(r"(?m)^rc=[1-9]", s["again"]), s["again"]
    off = [line.strip() for line in s["swapoff"].splitlines() if line.strip()]
    assert off[0] == "rc=0", off
    assert [l for l in off if l.startswith("/dev/ktd0")] == [], off
    assert re.search(r"(?m)^swapoff: /dev/ktd0: .*Invalid argument\r?$", s["swapoff"]), s["swapoff"]
    assert re.search(r"(?m)^rc=[1-9]", s["swapoff"]), s["swapoff"]


def test_busybox_hwclock_reads_the_clock_through_its_device_node():
    with tempfile.TemporaryDirectory() as tmp:
        r = boot_script("hwclock.sh", initrd=archive(tmp, ["hwclock.sh"]))
    h.check(r, expect=["== hwclock\n", "== end\n"])
    s = h.sections(r.console)["hwclock"]
    assert re.search(r"(?m)^rc=0\r?$", s), s
    before = int(re.search(r"(?m)^before=(\d+)", s).group(1))
    after = int(re.search(r"(?m)^after=(\d+)", s).group(1))
    # busybox prints the clock's time as the C library's date text.
    m = re.search(r"(?m)^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})", s)
    assert m, s
    read = calendar.timegm(time.strptime(m.group(1), "%a %b %d %H:%M:%S %Y"))
    assert before <= read <= after, (before, read, after, s)
