"""Platform devices under the enforcing device-link policy: booted with
"fw_devlink=on", a consumer whose supplier has no device waits for it, and
both test consumers bind once their suppliers' driver does (the in-kernel
platform cases check it; a plain boot runs them under the default
policy)."""
import qemu_harness as h


def test_consumers_wait_for_suppliers_with_fw_devlink_on():
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=90,
               bootargs="console=ttyS0,115200 fw_devlink=on " + h.suites_args("platform"))
    h.check(r)
    results = h.ktest_results(r)
    platform = [(n, ok) for n, ok in results if n.startswith("platform.")]
    assert ("platform.consumers_wait_for_their_suppliers_under_the_policy", True) in platform, platform
    return platform
