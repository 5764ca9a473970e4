"""The BPF in-kernel suites in one boot: the verifier's register-only
programs accepted or refused with their log lines and the log record's
errors; the ring-buffer map's reserve limits, double mapping, wake-ups,
output and query; local storage with an owner kind of the test image;
program arrays followed by tail calls."""
import qemu_harness as h


def test_the_bpf_suites_pass():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_verifier", "bpf_ringbuf", "local_storage", "bpf_fd_array"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(("bpf_verifier", "bpf_ringbuf", "local_storage", "bpf_fd_array"))]
    h.check(r, cases=cases)
    counts = {s: sum(1 for n, _ in cases if n.startswith(s + ".")) for s in ("bpf_verifier", "bpf_ringbuf", "local_storage", "bpf_fd_array")}
    assert counts == {"bpf_verifier": 5, "bpf_ringbuf": 6, "local_storage": 3, "bpf_fd_array": 1} and all(ok for _, ok in cases), (cases, r.tail())
