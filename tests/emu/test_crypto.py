"""The crypto API as user space and the host see it: /proc/crypto and the
crypto manager's parameters read by a program on every board, and the
compressors' output in the test image against the host build's."""
import os
import re
import subprocess
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
FIXTURE = re.compile(r"^crypto-fixture: (\S+) (\S+) (\d+) ([0-9a-f]{8})$")


def _proc_crypto(board):
    r = h.boot(elf=h.image("morvu"), board=board, bootargs="console=ttyS0,115200 rdinit=/test/crypto_proc",
               initrd=ARCHIVE, timeout=60)
    h.check(r, expect=["Run /test/crypto_proc as init process\n", "user: PASS /test/crypto_proc\n"])


def test_proc_crypto_from_a_program_firebox_t10():
    _proc_crypto("firebox-t10")


def test_proc_crypto_from_a_program_red_15w():
    _proc_crypto("red-15w")


def test_proc_crypto_from_a_program_de_voz4900():
    _proc_crypto("de-voz4900")


def _host_digests():
    """What the host build's compressors write for each fixture."""
    out = subprocess.run([h.host_tool("crypto_compress_digests")], check=True, capture_output=True,
                         text=True).stdout
    return [m.groups() for m in map(FIXTURE.match, out.splitlines()) if m]


def test_compressed_fixtures_match_the_host_build():
    # The guest's side first: the host build may still be running.
    r = h.plain_boot()
    h.check(r)
    want = _host_digests()
    assert len(want) == 35, want
    got = [m.groups() for m in map(FIXTURE.match, r.lines) if m]
    assert got == want, "guest %r\nhost  %r" % (got, want)
