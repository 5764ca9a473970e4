"""Control groups from user space: the cgroup2 hierarchy on /sys/fs/cgroup,
groups made and removed, processes moved, and the interface files."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_cgroup_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=cgroup",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/cgroup" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    # Only the first refusal in a group is logged.
    assert r.lines.count("cgroup: fork rejected by pids controller in /p") == 1, r.tail()
    assert r.lines.count("cgroup: fork rejected by pids controller in /p/q") == 1, r.tail()
    # The child that overran its memory group's limit, and no one else.
    killed = [line for line in r.lines if " out of memory: Killed process " in line]
    assert len(killed) == 1 and killed[0].startswith("Memory cgroup out of memory: Killed process "), killed
    # The v1 mount refusals name their cause in the kernel log.
    for msg in ("Need name or subsystem set", "Invalid name", "Name too long", "name respecified",
                "Unknown subsys name 'bogus'", "subsys name conflicts with all", "No subsys list or none specified"):
        assert msg in r.lines, msg
    assert any(line.startswith("option changes via remount are deprecated (pid=") for line in r.lines), r.tail()
    # The first class id written turns cgroup2 socket matching off, once.
    assert r.lines.count("cgroup: cgroup: disabling cgroup2 socket matching due to net_prio or net_cls "
                         "activation") == 1, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])


def test_boot_options_disable_controllers():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=cgroup "
               "cgroup_disable=memory,io,bogus cgroup_no_v1=all", initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/cgroup" in r.lines, r.tail()
    disabled = [line for line in r.lines if line.startswith("cgroup: Disabling ")]
    assert disabled == ["cgroup: Disabling memory control group subsystem",
                        "cgroup: Disabling io control group subsystem"], disabled
    v1 = [line for line in r.lines if line.endswith(" control group subsystem in v1 mounts")]
    assert v1 == ["Disabling %s control group subsystem in v1 mounts" % n
                  for n in ("cpu", "cpuacct", "net_cls", "pids", "rdma")], v1
    # A plain v1 mount then has nothing to bind.
    assert "Need name or subsystem set" in r.lines, r.tail()
    assert "Disabled controller 'pids'" in r.lines, r.tail()


def test_legacy_names_and_empty_items():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all cgroup_disable=,,pids,blkio,nope",
               timeout=200)
    disabled = [line for line in r.lines if "control group subsystem" in line]
    assert disabled == ["cgroup: Disabling pids control group subsystem",
                        "cgroup: Disabling io control group subsystem"], disabled
