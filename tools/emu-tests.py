#!/usr/bin/env python3
"""Run the emulator tests (tests/emu/test_*.py) in parallel.

A test is a function named test_*; it raises AssertionError on failure. A
test may return a list of (name, ok) pairs to report sub-cases, as the
in-kernel suites do. Prints one line per case and 'N passed, N failed'.
"""
import concurrent.futures
import importlib.util
import os
import sys
import traceback

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import qemu_harness  # noqa: E402


def discover(only):
    tests = []
    emu = os.path.join(ROOT, "tests", "emu")
    for fn in sorted(os.listdir(emu)):
        if not (fn.startswith("test_") and fn.endswith(".py")):
            continue
        spec = importlib.util.spec_from_file_location(fn[:-3], os.path.join(emu, fn))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for name in sorted(dir(mod)):
            if name.startswith("test_") and callable(getattr(mod, name)):
                full = "%s.%s" % (fn[:-3], name)
                if not only or any(o in full for o in only):
                    tests.append((full, getattr(mod, name)))
    return tests


def run_one(item):
    name, fn = item
    try:
        sub = fn()
        return name, True, "", sub or []
    except AssertionError as e:
        return name, False, str(e), []
    except qemu_harness.HarnessError as e:
        return name, False, "harness: %s" % e, []
    except Exception:
        return name, False, traceback.format_exc(), []


def main():
    only = sys.argv[1:]
    tests = discover(only)
    passed = failed = 0
    jobs = int(os.environ.get("MORVU_EMU_JOBS", str(max(2, (os.cpu_count() or 4) // 2))))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as ex:
        for name, ok, msg, sub in ex.map(run_one, tests):
            if sub:
                for sname, sok in sub:
                    print("%s %s/%s" % ("PASS" if sok else "FAIL", name, sname))
                    passed += sok
                    failed += not sok
            if ok:
                if not sub:
                    print("PASS %s" % name)
                    passed += 1
            else:
                print("FAIL %s\n%s" % (name, msg))
                failed += 1
            sys.stdout.flush()
    print("emulator: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
