"""The root as a router runs it: the busybox tree's squashfs image on the
NOR-like test flash (tools/userland/mkflash.py), the kernel's split cuts the
erased space behind it into "rootfs_data", and the boot script stacks an
overlay with its upper directory on JFFS2 there and pivots into it. Every
change a user types is on flash: it survives a guest reboot and a restart
of the emulator on the same host file (the ivshmem-backed flash), and a
power cut at any flash program of a command leaves the old or the new
state, never a broken one. The loader-placed flash comes back as the
factory image at every reset."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOOTARGS = "console=ttyS0,115200 ktest_skip=all"
PROMPT = "/ # "
READY = r"(?m)^init: overlay ready\r?$"
ROOTFS_AT = 0x40000
CHIP = 16 << 20
BLOCK = 0x10000
PARTITIONS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "u-boot"; reg = <0x0 0x40000>; read-only; };
    partition@40000 { label = "rootfs"; reg = <0x40000 0xfc0000>; };
"""
DEBUG = "/sys/kernel/debug/kt_ram_flash/ktflash0"
# The two version lines come in the image's start-up order.
FIRST_BOOT = [
    "jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n",
    "squashfs: version 4.0 (2009/01/31)\n",
    "1 squashfs-split partitions found on MTD device rootfs\n",
    "VFS: Mounted root (squashfs filesystem) readonly on device 31:1.\n",
    "overlayfs: upper fs does not support tmpfile.\n",
    "init: overlay ready\n",
]
# What the overlay may print at a mount; any other overlayfs line is a
# fall-back nobody expects on JFFS2.
OVERLAY_LINES = ("overlayfs: upper fs does not support tmpfile.",)
# JFFS2's lines about broken space accounting or an unusable medium.
JFFS2_COMPLAINT = re.compile(r"Eep|eeep|Argh|Accounting error|!= total|is screwed|larger then free_size|"
                             r"Cowardly refusing")


def _tree():
    return os.path.join(os.path.dirname(h.userland("root.sqfs")), "root")


def _hostname():
    with open(os.path.join(_tree(), "etc", "hostname")) as f:
        return f.read().strip()


def _factory(path):
    """The factory flash as a host file."""
    subprocess.run(["python3", os.path.join(ROOT, "tools", "userland", "mkflash.py"), "--root",
                    h.userland("root.sqfs"), "--offset", hex(ROOTFS_AT), "--size", str(CHIP), "--out", path],
                   check=True)
    return path


def _load_mkflash():
    import importlib.util
    spec = importlib.util.spec_from_file_location("mkflash", os.path.join(ROOT, "tools", "userland", "mkflash.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


MKFLASH = _load_mkflash()


def _data_start():
    return MKFLASH.data_start(h.userland("root.sqfs"), ROOTFS_AT)


def _flash(path, ivshmem=True):
    if ivshmem:
        return h.Flash(node="ktflash0", ivshmem=path, partitions=PARTITIONS)
    return h.Flash(node="ktflash0", image=path, partitions=PARTITIONS)


def _typed(commands):
    return tuple(c.encode() + b"\n" for c in commands)


def _boot(path, commands, stop, ivshmem=True, timeout=90, **more):
    """A boot that types the commands once the overlay (or its fall-back)
    is up and stops at the line stop."""
    return dict(elf=h.image(), bootargs=BOOTARGS, flash=[_flash(path, ivshmem)], timeout=timeout,
                send=[(r"(?m)^init: (overlay ready|ready)\r?$", _typed(commands))],
                stop_on=r"(?m)^%s\r?$" % re.escape(stop), **more)


# A kernel line, which can land in the middle of a shell line.
KERNEL_LINE = re.compile(r"\[ *\d+\.\d{6}\] [^\n]*\n")


def _output(text, command):
    """What the shell printed for one typed command (the first time)."""
    after = KERNEL_LINE.sub("", text).split(PROMPT + command + "\n", 1)
    assert len(after) == 2, (command, text[-3000:])
    return after[1].split(PROMPT, 1)[0].splitlines()


def _clean(r):
    """No fatal line, no overlay fall-back and no JFFS2 complaint."""
    h.check(r, require_reset=False)
    for line in r.lines:
        assert not line.startswith("overlayfs:") or line in OVERLAY_LINES, line
        assert not JFFS2_COMPLAINT.search(line), line
    assert "init: overlay failed" not in r.console, r.tail()


def _host_check(path, torn=None):
    """The data partition cut out of the host file, read by jffs2dump: no
    CRC complaint, except around the one program a power cut tore (its
    node stays on flash as dirty space until collected)."""
    start = _data_start()
    with open(path, "rb") as f:
        f.seek(start)
        data = f.read(CHIP - start)
    with tempfile.NamedTemporaryFile(suffix=".jffs2") as part:
        part.write(data)
        part.flush()
        r = subprocess.run(["jffs2dump", "-b", "-c", part.name], capture_output=True)
    # The content dump holds the files' bytes.
    text = (r.stdout + r.stderr).decode("utf-8", "replace")
    assert r.returncode == 0 and "node at" in text, text[-2000:]
    for m in re.finditer(r"(?m)^Wrong [a-z_ ]+at\s+0x([0-9a-f]+)", text):
        at = int(m.group(1), 16)
        assert torn is not None and torn - start - 8192 <= at <= torn - start + 8192, \
            (m.group(0), torn, text[max(0, m.start() - 500):m.end() + 500])


SESSION = [
    "cat /proc/mounts",
    "mount",
    "df /overlay",
    "ls /",
    "cat /etc/hostname",
    "echo hello > /etc/note",
    "echo changed > /etc/hostname",
    "rm /usr/bin/head",
    "mkdir /srv; echo x > /srv/f; mv /srv /var-srv",
    "ls /overlay/upper/etc",
    "sync",
    "mount -t debugfs debugfs /sys/kernel/debug",
    "cat %s/erases" % DEBUG,
    "echo session-1",
]
AFTER = [
    "mount -t debugfs debugfs /sys/kernel/debug",
    "cat %s/erases" % DEBUG,
    "cat /etc/note",
    "cat /etc/hostname",
    "ls /usr/bin/head",
    "cat /var-srv/f",
    "cat /rom/etc/hostname",
    "ls -a /etc",
    "echo session-2",
]


def _check_first(text):
    mounts = _output(text, "cat /proc/mounts")
    assert any(re.match(r"/dev/root /rom squashfs ro[,\s]", l) for l in mounts), mounts
    assert any(l.startswith("mtd:rootfs_data /overlay jffs2 rw") for l in mounts), mounts
    ov = [l for l in mounts if l.startswith("overlay / overlay rw")]
    assert len(ov) == 1 and "lowerdir=/" in ov[0] and "upperdir=/overlay/upper" in ov[0] \
        and "workdir=/overlay/work" in ov[0], mounts
    mount = " ".join(_output(text, "mount"))
    for part in ("on /rom type squashfs (ro", "mtd:rootfs_data on /overlay type jffs2 (rw",
                 "overlay on / type overlay (rw"):
        assert part in mount, mount
    df = _output(text, "df /overlay")
    size_kib = (CHIP - _data_start()) // 1024
    assert len(df) == 2 and df[1].split()[1] == str(size_kib), (df, size_kib)
    listing = set(" ".join(_output(text, "ls /")).split())
    assert set(os.listdir(_tree())) <= listing, listing
    assert _output(text, "cat /etc/hostname") == [_hostname()]
    assert _output(text, "echo hello > /etc/note") == []
    assert _output(text, "rm /usr/bin/head") == []
    assert sorted(" ".join(_output(text, "ls /overlay/upper/etc")).split()) == ["hostname", "note"]


def _check_after(text, where=""):
    assert _output(text, "cat /etc/note") == ["hello"], where
    assert _output(text, "cat /etc/hostname") == ["changed"], where
    assert _output(text, "ls /usr/bin/head") == ["ls: /usr/bin/head: No such file or directory"], where
    assert _output(text, "cat /var-srv/f") == ["x"], where
    assert _output(text, "cat /rom/etc/hostname") == [_hostname()], where
    assert not [n for n in " ".join(_output(text, "ls -a /etc")).split() if n.startswith("#")], where


def test_changes_survive_a_reboot_and_a_restart_and_the_loader_flash_does_not():
    with tempfile.TemporaryDirectory() as tmp:
        path = _factory(os.path.join(tmp, "flash.bin"))
        loader = _factory(os.path.join(tmp, "loader.bin"))
        # One emulator runs the first boot, the session and a guest reboot
        # into the second boot; the loader-placed flash reboots too.
        first, loaded = h.boot_all([
            dict(_boot(path, [], "session-2", timeout=150), reboot=True,
                 send=[(READY, _typed(SESSION)), (r"(?m)^session-1\r?$", _typed(["reboot"])),
                       (READY, _typed(AFTER))]),
            dict(_boot(loader, [], "loader-2", ivshmem=False, timeout=150), reboot=True,
                 send=[(READY, _typed(["echo hello > /etc/note", "sync", "echo loader-1"])),
                       (r"(?m)^loader-1\r?$", _typed(["reboot"])),
                       (READY, _typed(["cat /etc/note", "echo loader-2"]))]),
        ])
        _host_check(path)
        restarted, = h.boot_all([_boot(path, AFTER, "session-2")])
        _host_check(path)
    assert first.reason == "matched", first.tail()
    h.check(first, expect=FIRST_BOOT + ["session-1\n"] + FIRST_BOOT[-2:], require_reset=False)
    _clean(first)
    boots = first.console.split("session-1\n", 1)
    _check_first(boots[0])
    # The first boot formatted the erased partition; the second found it
    # formatted and erased nothing.
    assert int(_output(boots[0], "cat %s/erases" % DEBUG)[0]) > 0
    assert _output(boots[1], "cat %s/erases" % DEBUG) == ["0"]
    _check_after(boots[1], "after reboot")
    assert restarted.reason == "matched", restarted.tail()
    _clean(restarted)
    _check_after(restarted.console, "after restart")
    # The loader writes its file into memory again at every reset.
    assert loaded.reason == "matched", loaded.tail()
    _clean(loaded)
    again = loaded.console.split("loader-1\n", 1)[1]
    assert _output(again, "cat /etc/note") == ["cat: can't open '/etc/note': No such file or directory"]


def _programs(text, command):
    """The flash programs one command made, from the debugfs counter read
    before and after it."""
    m = re.search(r"(?m)^programs-before (\d+)\n(?:.*\n)*?programs-after (\d+)$", text)
    assert m, (command, text[-2000:])
    return int(m.group(2)) - int(m.group(1))


def _count(command):
    return [
        "mount -t debugfs debugfs /sys/kernel/debug",
        "echo programs-before $(cat %s/programs)" % DEBUG,
        command,
        "echo programs-after $(cat %s/programs)" % DEBUG,
        "echo counted",
    ]


CUTS = [
    # (command, what the file must be afterwards), base state in comments.
    ("echo hello > /etc/note; sync", "note"),
    ("echo changed > /etc/hostname; sync", "hostname"),
    ("mv /etc/note /etc/note.old; sync", "moved"),
]
CHECK = ["cat /etc/note", "cat /etc/note.old", "cat /etc/hostname", "ls -a /etc", "cat /etc/committed",
         "echo checked"]


def _judge(text, kind, where):
    note = _output(text, "cat /etc/note")
    old = _output(text, "cat /etc/note.old")
    host = _output(text, "cat /etc/hostname")
    missing = "cat: can't open '/etc/%s': No such file or directory"
    # A redirection creates or truncates the file before it writes: the
    # empty file between the two is a state the command passes through.
    if kind == "note":
        assert note in ([missing % "note"], [], ["hello"]), (where, note)
    if kind == "hostname":
        assert host in ([_hostname()], [], ["changed"]), (where, host)
    if kind == "moved":
        # The text under one of its names at least: JFFS2 writes the new
        # name's entry before the old one's removal, so a cut between the
        # two leaves both links to the one file.
        assert note in ([missing % "note"], ["hello"]) and old in ([missing % "note.old"], ["hello"]), \
            (where, note, old)
        assert "hello" in (note + old), (where, note, old)
    # What a command before this round committed is still there.
    assert _output(text, "cat /etc/committed") == ["yes"], where
    assert not [n for n in " ".join(_output(text, "ls -a /etc")).split() if n.startswith("#")], where


def test_a_power_cut_at_any_program_leaves_the_old_or_the_new_state():
    with tempfile.TemporaryDirectory() as tmp:
        base = _factory(os.path.join(tmp, "base.bin"))
        moved = os.path.join(tmp, "moved.bin")
        # The base states: a committed file (and, for the rename, the file
        # to move), made and synced before any cut.
        made = h.boot_all([_boot(base, ["echo yes > /etc/committed", "sync", "echo made"], "made")])
        shutil.copy(base, moved)
        made += h.boot_all([_boot(moved, ["echo hello > /etc/note", "sync", "echo made"], "made")])
        for r in made:
            assert r.reason == "matched", r.tail()
            _clean(r)
        bases = {"note": base, "hostname": base, "moved": moved}
        # First run: how many programs each command makes.
        counting = []
        for i, (command, kind) in enumerate(CUTS):
            copy = os.path.join(tmp, "count%d.bin" % i)
            shutil.copy(bases[kind], copy)
            counting.append(_boot(copy, _count(command), "counted"))
        counts = []
        for (command, kind), r in zip(CUTS, h.boot_all(counting)):
            assert r.reason == "matched", r.tail()
            _clean(r)
            n = _programs(r.console, command)
            assert 0 < n < 2000, (command, n)
            counts.append(n)
        rounds = []
        for (command, kind), n in zip(CUTS, counts):
            for k in range(1, n + 1):
                rounds.append((command, kind, k, os.path.join(tmp, "%s-%d.bin" % (kind, k))))
        for _, kind, _, copy in rounds:
            shutil.copy(bases[kind], copy)
        cut = h.boot_all([
            _boot(copy, ["mount -t debugfs debugfs /sys/kernel/debug", "echo %d > %s/cut_after" % (k, DEBUG),
                         command, "echo cut-done"], "cut-done")
            for command, _, k, copy in rounds])
        for (command, _, k, _), r in zip(rounds, cut):
            assert r.reason == "matched", (command, k, r.tail())
            assert "kt_ram_flash: ktflash0: power cut during a program" in r.console, (command, k, r.tail())
            h.check(r, require_reset=False)
        # The emulator restarts on each file: the mount must succeed and the
        # file be old or new; the host reads every partition too.
        after = h.boot_all([_boot(copy, CHECK, "checked") for _, _, _, copy in rounds])
        if os.environ.get("ROUTER_ROOT_SHOW"):
            for (command, kind, k, copy), r in zip(rounds, after):
                print(command, k, [_output(r.console, c) for c in CHECK[:3]])
        for (command, kind, k, copy), c, r in zip(rounds, cut, after):
            where = "%s cut after %d" % (command, k)
            assert r.reason == "matched", (where, r.tail())
            _clean(r)
            _judge(r.console, kind, where)
            torn = re.search(r"power cut during a program at 0x([0-9a-f]+)", c.console)
            _host_check(copy, int(torn.group(1), 16))
    print("programs per command: %s" % ", ".join("%s: %d" % (c, n) for (c, _), n in zip(CUTS, counts)))


def test_a_damaged_data_partition():
    with tempfile.TemporaryDirectory() as tmp:
        path = _factory(os.path.join(tmp, "flash.bin"))
        # The second write overwrites in place (no truncation), so the
        # older version is the first node's text.
        r, = h.boot_all([_boot(path, ["echo older > /etc/note", "sync", "echo hello 1<> /etc/note", "sync",
                                      "cat /etc/note", "echo made"], "made")])
        assert r.reason == "matched", r.tail()
        _clean(r)
        assert _output(r.console, "cat /etc/note") == ["hello"]
        # One byte inside the newest data node of /etc/note: its payload
        # "hello" is the last copy of that text on the partition.
        with open(path, "rb") as f:
            chip = bytearray(f.read())
        at = chip.rfind(b"hello\n")
        assert at > _data_start(), "the data node was not found"
        chip[at + 1] ^= 0x01
        damaged = os.path.join(tmp, "damaged.bin")
        with open(damaged, "wb") as f:
            f.write(chip)
        # The whole data partition random: JFFS2 refuses it and the boot
        # falls back to the read-only root, leaving the bytes alone.
        noise = os.path.join(tmp, "noise.bin")
        rng = random.Random(73)
        start = _data_start()
        chip = bytearray(chip)
        chip[start:] = bytes(rng.getrandbits(8) for _ in range(CHIP - start))
        with open(noise, "wb") as f:
            f.write(chip)
        before = bytes(chip[start:])
        one, bad = h.boot_all([
            _boot(damaged, ["cat /etc/note", "cat /etc/hostname", "echo checked"], "checked"),
            dict(elf=h.image(), bootargs=BOOTARGS, flash=[_flash(noise)], timeout=90,
                 send=[(r"(?m)^init: ready\r?$", _typed(["cat /proc/mounts", "touch /x", "echo checked"]))],
                 stop_on=r"(?m)^checked\r?$"),
        ])
        with open(noise, "rb") as f:
            f.seek(start)
            after = f.read()
    assert one.reason == "matched", one.tail()
    h.check(one, require_reset=False)
    note = _output(one.console, "cat /etc/note")
    assert note in (["older"], ["cat: read error: Input/output error"]), note
    assert _output(one.console, "cat /etc/hostname") == [_hostname()]
    assert bad.reason == "matched", bad.tail()
    h.check(bad, expect=["Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n",
                         "init: overlay failed: mount rootfs_data\n", "init: ready\n"], require_reset=False)
    mounts = _output(bad.console, "cat /proc/mounts")
    assert any(l.startswith("/dev/root / squashfs ro") for l in mounts), mounts
    assert not any(" /overlay " in l or l.startswith("overlay ") for l in mounts), mounts
    assert _output(bad.console, "touch /x") == ["touch: /x: Read-only file system"]
    assert after == before, "the refused partition was written"


# Appends as a user makes them on the data partition: a file written by dd
# in pieces of 700 bytes, and a log that grows a synced line at a time.
PIECES = [
    "[ -c /dev/urandom ] || mknod /dev/urandom c 1 9",
    "dd if=/dev/urandom of=/overlay/pieces bs=700 count=400",
    "i=0; while [ $i -lt 200 ]; do echo \"round 1 $i\" >> /overlay/log; sync; i=$((i+1)); done",
    "sync",
    "md5sum /overlay/pieces /overlay/log",
    "ls -l /overlay/pieces",
    "echo written",
]
SUMS = ["md5sum /overlay/pieces /overlay/log", "ls -l /overlay/pieces", "echo checked"]


def test_appended_files_keep_every_synced_byte_across_a_power_off():
    with tempfile.TemporaryDirectory() as tmp:
        path = _factory(os.path.join(tmp, "flash.bin"))
        # The emulator is killed once the sums are printed: the power goes
        # off with nothing unmounted, and a new emulator boots the file.
        written, = h.boot_all([_boot(path, PIECES, "written", timeout=150)])
        again, = h.boot_all([_boot(path, SUMS, "checked")])
        _host_check(path)
    assert written.reason == "matched", written.tail()
    _clean(written)
    assert again.reason == "matched", again.tail()
    _clean(again)
    before = _output(written.console, "md5sum /overlay/pieces /overlay/log")
    log = "".join("round 1 %d\n" % i for i in range(200)).encode()
    assert before[1] == "%s  /overlay/log" % hashlib.md5(log).hexdigest(), before
    assert _output(again.console, "md5sum /overlay/pieces /overlay/log") == before
    for r in (written, again):
        listed = _output(r.console, "ls -l /overlay/pieces")
        assert len(listed) == 1 and listed[0].split()[4] == "280000", listed
