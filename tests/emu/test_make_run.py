"""`make run`: the product image booted by the command line tools/run.py
makes for it, as a user meets the router. The root is the squashfs image
in the flash file's "rootfs" partition with the overlay from
"rootfs_data" on it, so a change lasts into the next run and FRESH=1
brings the image's own files back; eth0 on the emulator's user network has
its leased address and reaches the gateway; the shell has a router's
commands. Every board and the smallest memory reach the prompt with the
overlay ready; ROOT=initramfs and NET=none boot as asked; a damaged flash
file still boots, to the read-only root."""
import hashlib
import os
import random
import re
import subprocess
import tempfile

import qemu_harness as h
import run

PROMPT = "/ # "
SHELL = r"built-in shell \(ash\)"
HALTED = r"(?m)System Halted, OK to turn off power\r?$"
KERNEL_LINE = re.compile(r"\[ *\d+\.\d{6}\] [^\n]*\n")
# What the console shows of the flash root, in order.
FLASH_BOOT = [
    'Creating 2 MTD partitions on "ktflash0":\n',
    '0x000000040000-0x000001000000 : "rootfs"\n',
    "1 squashfs-split partitions found on MTD device rootfs\n",
    "VFS: Mounted root (squashfs filesystem) readonly on device 31:1.\n",
    "init: overlay ready\n",
]
LEASE = "udhcpc: lease of 10.0.2.15 obtained from 10.0.2.2"
# The applets a router's shell has, and the iproute2 and ethtool programs.
COMMANDS = """cp cmp dd wc sed awk sort uniq tr tee find xargs du df md5sum sha256sum vi less hexdump head tail cut grep
ps top free uptime uname kill killall pidof nice renice sysctl logread syslogd klogd logger hostname date env id
who ping ping6 traceroute traceroute6 ip bridge tc ethtool nc udhcpc ntpd flash_eraseall flash_lock flash_unlock
flashcp xzcat unxz gunzip zcat""".split()


def _motd():
    with open(os.path.join(h.ROOT, "tools", "userland", "motd")) as f:
        return f.read().splitlines()


def _typed(commands, i):
    """The line typed for the i-th command (from 0): the command, then its
    status and number as ":STATUS:N:", the number written as arithmetic so
    that the echo of the typed line never reads as the mark."""
    return "%s; echo :$?:$((%d)):" % (commands[i], i + 1)


def _session(cmd, commands, stop=None, timeout=90):
    """boot_command's arguments: the commands typed at the shell, each once
    the one before has printed its mark; the run stops at the last mark
    (or at stop)."""
    send = [(SHELL if i == 0 else r"(?m)^:\d+:%d:\r?$" % i, (_typed(commands, i).encode() + b"\n",))
            for i in range(len(commands))]
    return dict(cmd=cmd, timeout=timeout, stop_on=stop or r"(?m)^:\d+:%d:\r?$" % len(commands), send=send)


def _result(text, commands, command):
    """(status, lines) of one typed command: what the shell printed up to
    its mark (a line typed ahead may follow the mark)."""
    i = commands.index(command)
    after = KERNEL_LINE.sub("", text).split(PROMPT + _typed(commands, i) + "\n", 1)
    assert len(after) == 2, (command, text[-3000:])
    lines = after[1].splitlines()
    for k, line in enumerate(lines):
        m = re.fullmatch(r":(\d+):%d:" % (i + 1), line)
        if m:
            return int(m.group(1)), lines[:k]
    raise AssertionError((command, "no end mark", lines[:40]))


def _ok(text, commands, command):
    """The lines of a command that must exit 0."""
    status, lines = _result(text, commands, command)
    assert status == 0, (command, status, lines)
    return lines


def _clean(r):
    h.check(r, require_reset=False)
    assert "Kernel panic" not in r.console, r.tail()


def _shown_before_prompt(console):
    """The lines the boot printed between the lease and the shell."""
    return KERNEL_LINE.sub("", console).split(LEASE, 1)[1].split("BusyBox v", 1)[0].splitlines()[1:]


SESSION = [
    "cat /proc/mounts",
    "cat /etc/motd",
    "ip -br addr",
    "ping -c 1 10.0.2.2",
    "ps",
    "free",
    "uname -a",
    "df -h /",
    "top -n 1",
    "wc -l /proc/mounts",
    "sysctl net.ipv4.ip_forward",
    "logread | tail -1",
    "logread | grep -c ' kern[.]'",
    "awk 'BEGIN { printf \"%.3f\\n\", sqrt(2) * 1.5 }'",
    "ip -V && tc -V && bridge -V && ethtool --version",
    "ls /bin /sbin /usr/bin /usr/sbin",
    "cat /proc/mtd",
    "ls /dev/mtd2 /dev/mtdblock1 /dev/urandom",
    "echo hello > /etc/motd; sync; poweroff",
]


def _check_session(text):
    mounts = _ok(text, SESSION, "cat /proc/mounts")
    assert any(re.match(r"/dev/root /rom squashfs ro[,\s]", l) for l in mounts), mounts
    assert any(l.startswith("mtd:rootfs_data /overlay jffs2 rw") for l in mounts), mounts
    assert any(l.startswith("overlay / overlay rw") and "upperdir=/overlay/upper" in l for l in mounts), mounts
    assert _ok(text, SESSION, "cat /etc/motd") == _motd()
    addrs = {l.split()[0]: l.split()[1:] for l in _ok(text, SESSION, "ip -br addr")}
    assert addrs["eth0"][0] == "UP" and "10.0.2.15/24" in addrs["eth0"][1:], addrs
    ping = _ok(text, SESSION, "ping -c 1 10.0.2.2")
    assert "1 packets transmitted, 1 packets received, 0% packet loss" in ping, ping
    ps = _ok(text, SESSION, "ps")
    assert ps[0].split() == ["PID", "USER", "VSZ", "STAT", "COMMAND"], ps
    procs = [l.split(None, 4) for l in ps[1:]]
    assert ["1", "root"] == procs[0][:2] and "/sbin/init" in procs[0][4], procs[0]
    for daemon in ("syslogd -C", "klogd", "udhcpc -i eth0"):
        assert any(p[4].startswith(daemon) for p in procs), (daemon, ps)
    free = _ok(text, SESSION, "free")
    assert free[0].split()[:3] == ["total", "used", "free"] and free[1].startswith("Mem:"), free
    total = int(free[1].split()[1])
    assert 64 << 10 < total < 128 << 10, free
    assert _ok(text, SESSION, "uname -a") == ["Morvu morvu 0.1 #1 PREEMPT_NONE ppc Morvu"]
    df = _ok(text, SESSION, "df -h /")
    assert len(df) == 2 and df[0].split()[:2] == ["Filesystem", "Size"], df
    fs, size, used, avail, use, on = df[1].split()
    assert fs == "overlay" and on == "/" and re.fullmatch(r"1[0-9]\.[0-9]M", size), df
    top = _ok(text, SESSION, "top -n 1")
    assert any(l.startswith("Load average: ") for l in top), top
    assert any("PID  PPID USER" in l and "%CPU COMMAND" in l for l in top), top
    assert _ok(text, SESSION, "wc -l /proc/mounts") == ["%d /proc/mounts" % len(mounts)]
    assert _ok(text, SESSION, "sysctl net.ipv4.ip_forward") == ["net.ipv4.ip_forward = 0"]
    last = _ok(text, SESSION, "logread | tail -1")
    assert len(last) == 1 and re.match(r"^\w{3} [ \d]\d \d\d:\d\d:\d\d morvu \w+\.\w+ \S+: ", last[0]), last
    # klogd feeds the kernel's lines to the log.
    assert int(_ok(text, SESSION, "logread | grep -c ' kern[.]'")[0]) > 10
    # Floating point in an applet: soft-float, no trap.
    assert _ok(text, SESSION, "awk 'BEGIN { printf \"%.3f\\n\", sqrt(2) * 1.5 }'") == ["2.121"]
    versions = _ok(text, SESSION, "ip -V && tc -V && bridge -V && ethtool --version")
    assert [v.split()[0] for v in versions] == ["ip", "tc", "bridge", "ethtool"], versions
    assert "iproute2-6.1.0" in versions[0] and versions[3].startswith("ethtool version "), versions
    listed = set(" ".join(_ok(text, SESSION, "ls /bin /sbin /usr/bin /usr/sbin")).split())
    assert not set(COMMANDS) - listed, set(COMMANDS) - listed
    mtd = _ok(text, SESSION, "cat /proc/mtd")
    names = [(l.split()[0], l.split()[-1]) for l in mtd[1:]]
    assert names == [("mtd0:", '"u-boot"'), ("mtd1:", '"rootfs"'), ("mtd2:", '"rootfs_data"')], mtd
    # /dev holds a node for every device.
    nodes = " ".join(_ok(text, SESSION, "ls /dev/mtd2 /dev/mtdblock1 /dev/urandom")).split()
    assert nodes == ["/dev/mtd2", "/dev/mtdblock1", "/dev/urandom"], nodes


def test_make_run_boots_the_router_from_flash_and_its_changes_last():
    h.etsec_emulator()  # built once; `make run`'s set-up builds it too
    with tempfile.TemporaryDirectory() as tmp:
        flash = os.path.join(tmp, "flash.img")
        cmd, notes = run.command(fresh=True, flash=flash, out_dir=tmp)
        assert notes == ["run: a new flash in %s (the overlay starts empty)" % flash], notes
        assert "-netdev" in cmd and "ivshmem-plain,memdev=ktfl0" in cmd and "-initrd" not in cmd, cmd
        first = h.boot_command(**_session(cmd, SESSION, HALTED, timeout=120))
        # The same flash file, kept: the second boot shows the changed motd.
        cmd, notes = run.command(flash=flash, out_dir=tmp)
        assert notes == [], notes
        second = h.boot_command(cmd, timeout=60, stop_on=SHELL)
        # FRESH=1 puts the factory image back.
        run.command(fresh=True, flash=flash, out_dir=tmp)
        with open(flash, "rb") as f:
            remade = f.read()
    assert first.reason == "matched", first.tail()
    _clean(first)
    h.check(first, expect=FLASH_BOOT + [LEASE, "built-in shell (ash)"] + ["reboot: System halted\n"],
            require_reset=False)
    assert _shown_before_prompt(first.console)[:len(_motd())] == _motd(), first.tail()
    _check_session(first.console)
    assert second.reason == "matched", second.tail()
    _clean(second)
    h.check(second, expect=FLASH_BOOT + [LEASE], require_reset=False)
    assert _shown_before_prompt(second.console)[0] == "hello", second.tail()
    assert remade == run.mkflash().build(h.userland("root.sqfs"), run.ROOTFS_AT, run.CHIP), "FRESH=1 kept the flash"
    print("make run to the prompt: %.1f s (the second boot, on a kept flash)" % second.elapsed)


LOOK = ["cat /proc/mounts", "free", "ip -br link"]
# The initramfs boot runs in 20 MB, beside the image's 12 MB: the shell's
# tools and a 1 MB file in tmpfs still fit. At this size the 512 events of
# the default 256 legacy pty pairs, each starting its hotplug helper at
# once, can outrun the helpers' exits and exhaust memory (2 boots in 6), so
# the boot keeps 8 pairs, as the small suite boots do.
SMALL = LOOK + ["ps", "mount -t tmpfs t /mnt", "dd if=/dev/zero of=/mnt/f bs=1k count=1k", "cat /proc/meminfo"]


def test_every_board_and_the_smallest_memory_reach_the_overlay_and_root_and_net_options_hold():
    h.etsec_emulator()
    with tempfile.TemporaryDirectory() as tmp:
        boards = ["red-15w", "de-voz4900"]
        cmds = [run.command(board=b, mem=64, fresh=True, flash=os.path.join(tmp, b + ".img"),
                            out_dir=os.path.join(tmp, b))[0] for b in boards]
        initramfs, notes = run.command(root="initramfs", net="none", flash=os.path.join(tmp, "none.img"),
                                       out_dir=os.path.join(tmp, "initramfs"), bootargs="mem=20M pty.legacy_count=8")
        assert notes == [] and not os.path.exists(os.path.join(tmp, "none.img")), notes
        assert initramfs[0] == "qemu-system-ppc" and "-netdev" not in initramfs, initramfs
        assert not any("ivshmem" in a for a in initramfs), initramfs
        results = h.boot_commands([_session(c, LOOK) for c in cmds] + [_session(initramfs, SMALL)])
    banners = {"red-15w": "RED 15w Rev.1 from Sophos", "de-voz4900": "DE-VOZ4900 v1 board from TP-Link"}
    for board, r in zip(boards, results):
        assert r is not None and r.reason == "matched", (board, r.tail() if r else None)
        _clean(r)
        h.check(r, expect=[banners[board] + "\n"] + FLASH_BOOT + [LEASE], require_reset=False)
        mounts = _ok(r.console, LOOK, "cat /proc/mounts")
        assert any(l.startswith("overlay / overlay rw") for l in mounts), (board, mounts)
        total = int(_ok(r.console, LOOK, "free")[1].split()[1])
        assert total < 64 << 10, (board, total)
        links = [l.split()[0] for l in _ok(r.console, LOOK, "ip -br link")]
        assert links == ["lo", "eth0"], (board, links)
    r = results[2]
    assert r is not None and r.reason == "matched", r.tail() if r else None
    _clean(r)
    h.check(r, expect=["Run /init as init process\n", "init: ready\n"], require_reset=False)
    # The flash layer binds only where the tree names a flash.
    assert "MTD partitions" not in r.console and "ktflash0" not in r.console, r.tail()
    assert "init: overlay" not in r.console and "udhcpc" not in r.console, r.tail()
    assert _ok(r.console, SMALL, "cat /proc/mounts")[0].startswith("rootfs / rootfs rw"), r.tail()
    assert [l.split()[0] for l in _ok(r.console, SMALL, "ip -br link")] == ["lo"], r.tail()
    # free's columns add up to the total, which is what mem= left.
    header, mem = _ok(r.console, SMALL, "free")[:2]
    figures = dict(zip(header.split(), (int(n) for n in mem.split()[1:])))
    assert figures["total"] == figures["used"] + figures["free"] + figures["buff/cache"], (header, mem)
    assert figures["total"] < 20 << 10, (header, mem)
    procs = [l.split() for l in _ok(r.console, SMALL, "ps")[1:]]
    assert any(p[0] == "1" for p in procs) and any(p[-1] == "ps" for p in procs), procs
    _ok(r.console, SMALL, "mount -t tmpfs t /mnt")
    assert "1024+0 records out" in _ok(r.console, SMALL, "dd if=/dev/zero of=/mnt/f bs=1k count=1k"), r.tail()
    meminfo = dict(l.split(":", 1) for l in _ok(r.console, SMALL, "cat /proc/meminfo"))
    assert int(meminfo["MemTotal"].split()[0]) == figures["total"], meminfo


def test_without_the_patched_emulator_make_run_says_so_and_boots_without_a_network():
    with tempfile.TemporaryDirectory() as tmp:
        # The emulator's script only looks in an empty cache: nothing is built.
        cache = os.path.join(tmp, "cache")
        os.mkdir(cache)
        r = subprocess.run([os.path.join(h.ROOT, "tools", "qemu-etsec.sh"), "--built"], capture_output=True,
                           text=True, env=dict(os.environ, XDG_CACHE_HOME=cache))
        assert (r.returncode, r.stdout, r.stderr, os.listdir(cache)) == (1, "", "", [])
        cmd, notes = run.command(flash=os.path.join(tmp, "flash.img"), out_dir=tmp, etsec=lambda: None)
        with open(os.path.join(tmp, "firebox-t10.dts")) as f:
            tree = f.read()
    assert len(notes) == 2 and notes[1].startswith("run: no eTSEC-patched emulator (tools/qemu-etsec.sh builds it") \
        and notes[1].endswith("): booting without a network"), notes
    assert cmd[0] == "qemu-system-ppc" and "-netdev" not in cmd and "etsec_bus" not in tree, cmd


def _damaged(path, how):
    """A flash file damaged after it was made: random bytes over the JFFS2
    partition, or the file cut where that partition starts."""
    start = run.mkflash().data_start(h.userland("root.sqfs"), run.ROOTFS_AT)
    with open(path, "r+b") as f:
        if how == "noise":
            f.seek(start)
            rng = random.Random(137)
            f.write(bytes(rng.getrandbits(8) for _ in range(run.CHIP - start)))
        else:
            f.truncate(start)
    return start


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


DAMAGED = ["cat /proc/mounts", "touch /x", "ip -br link", "cat /etc/hostname"]


def test_a_damaged_flash_file_boots_to_the_read_only_root():
    sqfs = h.userland("root.sqfs")
    image = _digest(sqfs)
    with tempfile.TemporaryDirectory() as tmp:
        boots, files = [], []
        for how in ("noise", "cut"):
            path = os.path.join(tmp, how + ".img")
            run.command(fresh=True, net="none", flash=path, out_dir=os.path.join(tmp, how))
            start = _damaged(path, how)
            cmd, notes = run.command(net="none", flash=path, out_dir=os.path.join(tmp, how))
            if how == "cut":
                assert notes == ["run: %s was cut short at %d bytes: its end now reads as zeros" % (path, start)], \
                    notes
                assert os.path.getsize(path) == run.CHIP
            else:
                assert notes == [], notes
            files.append((path, _digest(path)))
            boots.append(cmd)
        results = h.boot_commands([_session(c, DAMAGED) for c in boots])
        # JFFS2 refused the partition: the boots wrote nothing.
        for path, before in files:
            assert _digest(path) == before, path
        # A file cut inside its root image is not booted.
        short = os.path.join(tmp, "short.img")
        run.command(fresh=True, net="none", flash=short, out_dir=tmp)
        with open(short, "r+b") as f:
            f.truncate(run.ROOTFS_AT + 4096)
        try:
            run.command(net="none", flash=short, out_dir=tmp)
            refused = None
        except run.RunError as e:
            refused = str(e)
        assert refused == "%s is cut short inside its root image; FRESH=1 makes it anew" % short, refused
        assert os.path.getsize(short) == run.ROOTFS_AT + 4096
        assert sorted(os.listdir(tmp)) == ["cut", "cut.img", "firebox-t10.dtb", "firebox-t10.dts", "noise",
                                           "noise.img", "short.img"], os.listdir(tmp)
    assert _digest(sqfs) == image
    for how, r in zip(("noise", "cut"), results):
        assert r is not None and r.reason == "matched", (how, r.tail() if r else None)
        _clean(r)
        h.check(r, expect=["VFS: Mounted root (squashfs filesystem) readonly on device 31:1.\n",
                           "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n",
                           "init: overlay failed: mount rootfs_data\n", "init: ready\n"], require_reset=False)
        mounts = _ok(r.console, DAMAGED, "cat /proc/mounts")
        assert any(l.startswith("/dev/root / squashfs ro") for l in mounts), (how, mounts)
        assert not any(" /overlay " in l or l.startswith("overlay ") for l in mounts), (how, mounts)
        assert _result(r.console, DAMAGED, "touch /x") == (1, ["touch: /x: Read-only file system"]), how
        assert [l.split()[0] for l in _ok(r.console, DAMAGED, "ip -br link")] == ["lo"], how
        assert _ok(r.console, DAMAGED, "cat /etc/hostname") == ["morvu"], how
