"""`make run`: the product image with the user space's archive as its initrd,
booted as tools/run.sh boots it (the default board, memory and command line),
ends at the busybox shell on the console, and the shell runs commands."""
import qemu_harness as h

APPLETS = ["busybox", "cat", "dd", "df", "dmesg", "echo", "grep", "kill", "ln", "ls", "mkdir", "mknod", "mount", "mv",
           "ping6", "ps", "rm", "rmdir", "sh", "sleep", "sync", "touch", "umount"]


def test_make_run_boots_to_a_busybox_shell_that_runs_commands():
    initrd = h.userland("initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="", initrd=initrd, timeout=90,
               send=[(r"built-in shell \(ash\)", (b"echo $((6*7))\n", b"ls /bin\n", b"cat /proc/version\n",
                                                   b"echo done-$((1+1))\n"))],
               stop_on=r"(?m)^done-2\r?$")
    assert r.reason == "matched", r.tail()
    h.check(r, expect=["Run /init as init process\n", "init: ready\n", "/ # echo $((6*7))\n42\n",
                       "/ # ls /bin\n", "/ # cat /proc/version\nMorvu version ", "done-2\n"],
            require_reset=False)
    listing = r.console.split("/ # ls /bin\n", 1)[1].split("/ # ", 1)[0].split()
    assert sorted(listing) == sorted(APPLETS + ["ash"]), listing
    assert "Kernel panic" not in r.console and "VFS: Unable to mount root fs" not in r.console, r.tail()
