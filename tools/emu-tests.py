#!/usr/bin/env python3
"""Run the emulator tests (tests/emu/test_*.py) in parallel.

A test is a function named test_*; it raises AssertionError on failure. A
test may return a list of (name, ok) pairs to report sub-cases, as the
in-kernel suites do; a failure that carries its cases (CasesError) reports
them too. Prints one line per case and 'N passed, N failed'.

As many emulators run at once as there are CPUs this process may use
(MORVU_EMU_JOBS overrides). The tests start longest first, by the times the
last run wrote to build/test-logs/emu-times.txt (tools/emu-times.txt when
there is none; a test in neither starts first), so the run does not end
on one long test started last. The results print in name order.

An in-kernel case that fails in a test's boots fails the test unless the
test claims it (qemu_harness.ktest_failures_expected). MORVU_KTEST_REVERSE=1
runs the in-kernel suites of every boot in reverse order.
"""
import concurrent.futures
import importlib.util
import os
import sys
import time
import traceback

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import qemu_harness  # noqa: E402

TIMES = os.path.join(qemu_harness.BUILD, "test-logs", "emu-times.txt")
SAVED_TIMES = os.path.join(ROOT, "tools", "emu-times.txt")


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


def read_times(path):
    times = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    times[parts[1]] = float(parts[0])
    except OSError:
        pass
    return times


def run_one(item):
    name, fn = item
    qemu_harness.set_test_name(name)
    start = time.monotonic()
    try:
        sub = fn()
        result = True, "", sub or []
    except qemu_harness.CasesError as e:
        result = False, str(e), e.cases
    except AssertionError as e:
        result = False, str(e), []
    except qemu_harness.HarnessError as e:
        result = False, "harness: %s" % e, []
    except Exception:
        result = False, traceback.format_exc(), []
    result = claim_check(name, *result)
    # Waiting for the host build (make test runs it alongside) is not the
    # test's own time.
    return (name, time.monotonic() - start - qemu_harness.waited()) + result


def claim_check(name, ok, msg, sub):
    """The test's result with every in-kernel case that failed in its boots
    and that it neither claimed nor reported as a failed case of its own."""
    reported = [s for s, sok in sub if not sok]
    left = [n for n in qemu_harness.unclaimed_ktest_failures(name)
            if not any(s == n or s.endswith("/" + n) for s in reported)]
    if not left:
        return ok, msg, sub
    note = "in-kernel cases failed and no check claimed them: " + ", ".join(left)
    return False, (msg + "\n" + note) if msg else note, sub


def cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 2


def main():
    only = sys.argv[1:]
    tests = discover(only)
    jobs = int(os.environ.get("MORVU_EMU_JOBS", "0")) or cpus()
    qemu_harness.set_parallel_boots(jobs)
    if qemu_harness.KTEST_REVERSE:
        print("emulator: the in-kernel suites run in reverse order")
    known = read_times(SAVED_TIMES)
    known.update(read_times(TIMES))
    order = sorted(tests, key=lambda t: -known.get(t[0], float("inf")))
    passed = failed = 0
    done = {}
    names = [name for name, _ in tests]
    printed = 0

    def report(name, ok, msg, sub):
        nonlocal passed, failed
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

    # make test hands each slot that the tier's tail leaves idle to the fuzz
    # runs: the tier writes how many of its slots are still wanted.
    slots_file = os.environ.get("MORVU_EMU_SLOTS_FILE")

    def slots_wanted(n):
        if slots_file:
            with open(slots_file + ".new", "w") as f:
                f.write("%d\n" % n)
            os.replace(slots_file + ".new", slots_file)

    # One test per emulator slot: a test's time is then its own, not time
    # spent waiting for a slot, and the next run's order stays true.
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as ex:
        futures = [ex.submit(run_one, t) for t in order]
        left = len(futures)
        slots_wanted(min(left, jobs))
        for future in concurrent.futures.as_completed(futures):
            name, elapsed, ok, msg, sub = future.result()
            done[name] = (elapsed, ok, msg, sub)
            left -= 1
            slots_wanted(min(left, jobs))
            while printed < len(names) and names[printed] in done:
                report(names[printed], *done[names[printed]][1:])
                printed += 1
            sys.stdout.flush()
    # A full run forgets tests that are gone; a filtered one keeps the rest.
    times = read_times(TIMES) if only else {}
    times.update((name, done[name][0]) for name in names)
    os.makedirs(os.path.dirname(TIMES), exist_ok=True)
    with open(TIMES, "w") as f:
        for name in sorted(times):
            f.write("%.1f %s\n" % (times[name], name))
    # Each boot's time against its limit, closest first: where a loaded
    # machine would first turn a slow boot into a failure; and how many
    # in-kernel suites it ran, which shows a boot that runs them all.
    with open(os.path.join(os.path.dirname(TIMES), "emu-boots.txt"), "w") as f:
        f.write("seconds limit ended suites test\n")
        for test, elapsed, limit, reason, suites in sorted(qemu_harness.boots_run, key=lambda b: -b[1] / b[2]):
            f.write("%.1f %d %s %d %s\n" % (elapsed, limit, reason, len(suites), test))
    print("emulator: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
