"""Process 1 from archives the tier's init is packed into: the fallback
from an unusable /init through /sbin/init and /etc/init to /bin/sh, the boot
words in its arguments and environment, and a missing console; and the
bad-frame messages silenced by "exception-trace"."""
import os
import subprocess
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INIT = os.path.join(ROOT, "build", "image", "user", "stripped", "user_init")


def _archive(tmp, lines):
    listing = os.path.join(tmp, "list")
    with open(listing, "w") as f:
        f.write("".join(l + "\n" for l in lines))
    out = os.path.join(tmp, "test.cpio")
    subprocess.run(["python3", os.path.join(ROOT, "tools", "gen_initramfs.py"), "-o", out, listing], check=True)
    return out


def _boot(initrd, args=""):
    return h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 " + args, initrd=initrd, timeout=60)


def test_an_unusable_init_falls_back_to_bin_sh_with_the_boot_words():
    with tempfile.TemporaryDirectory() as tmp:
        garbage = os.path.join(tmp, "garbage")
        with open(garbage, "wb") as f:
            f.write(b"not a program\n" * 8)
        initrd = _archive(tmp, ["file init %s 0755 0 0" % garbage,
                                "dir sbin 0755 0 0", "file sbin/init %s 0644 0 0" % INIT,
                                "dir bin 0755 0 0", "file bin/sh %s 0755 0 0" % INIT])
        r = _boot(initrd, "plainword name=value")
    h.check(r, expect=["Failed to execute /init (error -8)\n",
                       "Run /sbin/init as init process\n",
                       "Starting init: /sbin/init exists but couldn't execute it (error -13)\n",
                       "Run /etc/init as init process\n",
                       "Run /bin/sh as init process\n",
                       "user: argv[0] /bin/sh\n", "user: argv[1] plainword\n",
                       "user: envp[0] HOME=/\n", "user: envp[1] TERM=morvu\n", "user: envp[2] name=value\n",
                       "user: RUN /test/"])
    assert "user: argv[2]" not in r.console and "user: envp[3]" not in r.console, r.tail()
    assert " passed, " in r.console, r.tail()


def test_without_a_console_init_still_runs_and_restarts():
    # The programs' output has nowhere to go (their writes get EBADF); the
    # restart at the end of the test init's list shows it ran.
    with tempfile.TemporaryDirectory() as tmp:
        initrd = _archive(tmp, ["dir dev 0755 0 0", "dir dev/console 0755 0 0", "file init %s 0755 0 0" % INIT])
        r = _boot(initrd)
    h.check(r, expect=["Warning: unable to open an initial console.\n", "Run /init as init process\n"])
    assert "user: " not in r.console, r.tail()


def test_exception_trace_zero_silences_the_bad_frame_messages():
    # The sigframes program as process 1 (its end is process 1's exit): its
    # bad frames still kill their children with SIGSEGV, but say nothing.
    archive = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
    r = _boot(archive, "rdinit=/test/sigframes sysctl.debug.exception-trace=0")
    h.check(r, expect=["Run /test/sigframes as init process\n",
                       "  ok an alternate stack in unmapped memory kills with SIGSEGV\n",
                       "  ok rt_sigreturn with a garbage r1 kills with SIGSEGV\n"],
            allow=["Attempted to kill init!"])
    assert "Failed to set sysctl parameter" not in r.console, r.tail()
    assert "bad frame in" not in r.console, r.tail()
    assert "  FAIL " not in r.console, r.tail()
