#!/usr/bin/env python3
"""Every tier of tests, as `make test` runs them: host unit tests (x86-64
with sanitizers, and big-endian PowerPC under qemu-ppc-static), short
fuzzing runs, and the emulator tests with the in-kernel suites. Prints each
stage's result and times and ends with 'N passed, N failed'.

The stages overlap: the image and the user space build first at full
speed and the emulator tier follows them at once, on every CPU; meanwhile
the host, big-endian and fuzz builds run one after another at low priority
on what CPU is left, and each one's tests start when it is built (the flash
file system's test programs build first and run beside the rest of their
tree's build). The run is bound by CPU time, not by waits: the builds come
in the order that starts the longest single-threaded runs (the host test
programs) first. Fuzzing, a fixed time per target rather than a fixed
amount of work, takes each CPU that the emulator tier's tail leaves idle
and all of them once the tier is done, at the priority of the tests, so
that the builds still going yield to it and each target keeps a CPU for
its time. Job counts follow the CPUs
this process may use (taskset), not the machine's. MORVU_FUZZ_SECONDS sets
each fuzz target's run (5 s by default, `make fuzz` gives 60).
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import qemu_harness  # noqa: E402

LOGS = os.path.join(ROOT, "build", "test-logs")
CPUS = len(os.sched_getaffinity(0))
FUZZ_SECONDS = os.environ.get("MORVU_FUZZ_SECONDS", "5")
# Builds yield to the emulators, whose guests' clocks follow the host's (a
# guest kept waiting for the CPU sees its ticks come late), and to the test
# programs and fuzzing.
BUILD_NICE = ["nice", "-n", "19"]

START = time.monotonic()
lock = threading.Lock()
# Set when the emulator tier has ended (or cannot run): fuzzing then has
# every CPU.
emulator_done = threading.Event()
# The emulator tier's slots still wanted, as it writes them near its end.
EMU_SLOTS = os.path.join(LOGS, "emu-slots")
totals = {"passed": 0, "failed": 0}
# name -> [start, end, cpu seconds]
times = {}


def say(text):
    with lock:
        print(text, flush=True)


class Stage:
    """Wall and CPU time of one stage: every process it runs counts."""

    def __init__(self, name):
        self.name = name
        self.cpu = 0.0
        self.start = time.monotonic()

    def run(self, cmd, log, env=None, nice=False):
        """Runs cmd with its output in log; its exit code."""
        with open(log, "ab") as out:
            p = subprocess.Popen((BUILD_NICE if nice else []) + cmd, cwd=ROOT, env=env,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
        with lock:
            self.cpu += usage.ru_utime + usage.ru_stime
        return p.returncode

    def done(self):
        with lock:
            times[self.name] = (self.start - START, time.monotonic() - START, self.cpu)


def tally(stage, passed, failed):
    say("== %s: %d passed, %d failed" % (stage, passed, failed))
    with lock:
        totals["passed"] += passed
        totals["failed"] += failed


def stage_failed(stage, reason):
    say("== %s: %s" % (stage, reason))
    with lock:
        totals["failed"] += 1


def tail(path, n=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


def build(name, build_dir, args, nice, early=(), targets=()):
    """Configures (once) and builds targets (the default ones if none);
    whether it built. early: pairs of a target and a function, called once
    that target is built and before the rest is, so a long run of its
    program overlaps the rest of the build."""
    st = Stage("build " + name)
    log = os.path.join(LOGS, name + "-build.log")
    open(log, "w").close()
    ok = True
    # An emulator test may build a host tool in the same directory.
    with qemu_harness.build_lock(os.path.basename(build_dir)):
        if not os.path.exists(os.path.join(ROOT, build_dir, "build.ninja")):
            conf = os.path.join(LOGS, name + "-configure.log")
            open(conf, "w").close()
            if st.run(["cmake", "-G", "Ninja", "-B", build_dir] + args, conf) != 0:
                say(tail(conf))
                ok = False
        for target, then in early:
            # A failure here shows again, with its log, in the whole build.
            if ok and st.run(["ninja", "-C", build_dir, "-j", str(CPUS), target], log, nice=nice) == 0:
                then()
        if ok and st.run(["ninja", "-C", build_dir, "-j", str(CPUS)] + list(targets), log, nice=nice) != 0:
            with open(log, errors="replace") as f:
                say("".join([line for line in f if re.search(r"error|FAILED", line)][:30]))
            ok = False
    st.done()
    return ok


def gtest_counts(text):
    p = re.findall(r"^\[  PASSED  \] (\d+) test", text, re.M)
    f = re.findall(r"^\[  FAILED  \] (\d+) test", text, re.M)
    # --gtest_brief prints no failure count, only a line per failed test.
    each = re.findall(r"^\[  FAILED  \] .* \(\d+ ms\)$", text, re.M)
    return int(p[-1]) if p else 0, max(int(f[-1]) if f else 0, len(each))


def run_gtest(stage, binary, runner=()):
    """The binary's tests in one run. Not sharded: some host tests read
    state that the suites before them leave (a tree, a console table), so
    a suite run apart from the rest fails; the run overlaps the next build
    instead."""
    st = Stage(stage)
    log = os.path.join(LOGS, stage + ".log")
    open(log, "w").close()
    rc = st.run(list(runner) + [binary, "--gtest_brief=1"], log)
    st.done()
    with open(log, errors="replace") as f:
        text = f.read()
    passed, failed = gtest_counts(text)
    if rc != 0 and failed == 0:
        say("".join(text.splitlines(True)[-30:]))
        stage_failed(stage, "test binary exited with %d" % rc)
    else:
        failures = re.findall(r"^\[  FAILED  \] .*\n", text, re.M)[:20]
        if failures:
            say("".join(failures).rstrip())
        tally(stage, passed, failed)


def fuzz_slots():
    """How many fuzz targets may run now: none while the emulator tier
    still fills every CPU, then each CPU its tail leaves idle, and all of
    them once it has ended."""
    if emulator_done.is_set():
        return CPUS
    try:
        with open(EMU_SLOTS) as f:
            return max(0, CPUS - int(f.read()))
    except (OSError, ValueError):
        return 0


# Fuzz targets link and run a batch at a time and each binary goes once it
# has run: every one carries most of the kernel library (some 45 MB), and
# all of them at once would take some 14 GB of disk.
FUZZ_BATCH = 2 * CPUS


def fuzz_targets():
    src = os.path.join(ROOT, "tests", "fuzz")
    return sorted(f[:-4] for f in os.listdir(src) if f.startswith("fuzz_") and f.endswith(".cpp"))


def build_fuzz(st, names, log):
    """Links one batch of targets; whether it built."""
    with qemu_harness.build_lock("host"):
        rc = st.run(["ninja", "-C", "build/host", "-j", str(CPUS)] + names, log, nice=True)
    if rc != 0:
        with open(log, errors="replace") as f:
            say("".join([line for line in f if re.search(r"error|FAILED", line)][:30]))
    return rc == 0


def run_fuzz():
    fuzz_dir = os.path.join(ROOT, "build", "host")
    names = fuzz_targets()
    batches = [names[i:i + FUZZ_BATCH] for i in range(0, len(names), FUZZ_BATCH)]
    log = os.path.join(LOGS, "fuzz-build.log")
    open(log, "w").close()
    # The first batch builds the library's fuzzing compile too.
    first = Stage("build fuzz")
    if not build_fuzz(first, batches[0], log):
        first.done()
        stage_failed("fuzz", "build failed")
        return
    first.done()
    # Beside a running emulator each target would get a share of a CPU and
    # run fewer inputs in its time, and the guest would see its ticks late:
    # a target starts only on a CPU the emulator tier no longer wants. The
    # builds still going yield to it.
    while fuzz_slots() == 0:
        time.sleep(0.5)
    st = Stage("fuzz")

    def one(name):
        binary = os.path.join(fuzz_dir, name)
        corpus = os.path.join(ROOT, "build", "fuzz-corpus", name)
        os.makedirs(corpus, exist_ok=True)
        log = os.path.join(LOGS, name + ".log")
        open(log, "w").close()
        # Committed seeds (requests recorded from real clients) are read,
        # never written: new units go to the first directory.
        seeds = os.path.join(ROOT, "tests", "fuzz", "corpus", name)
        rc = st.run([binary, "-max_total_time=" + FUZZ_SECONDS,
                     "-rss_limit_mb=2048", "-artifact_prefix=" + os.path.join(LOGS, name + "-"), corpus]
                    + ([seeds] if os.path.isdir(seeds) else []),
                    log)
        if rc != 0:
            say(tail(log) + "FAIL " + name)
        else:
            # A failing target stays, to rerun its artifact.
            os.remove(binary)
        return rc == 0

    running = [0]
    cv = threading.Condition()

    def gated(name):
        with cv:
            while running[0] >= fuzz_slots():
                cv.wait(0.5)
            running[0] += 1
        try:
            return one(name)
        finally:
            with cv:
                running[0] -= 1
                cv.notify_all()

    results = []
    with concurrent.futures.ThreadPoolExecutor(CPUS + 1) as ex:
        # The next batch links while this one runs.
        for i, batch in enumerate(batches):
            nxt = None
            if i + 1 < len(batches):
                nxt = ex.submit(build_fuzz, st, batches[i + 1], log)
            results += list(ex.map(gated, batch))
            if nxt and not nxt.result():
                stage_failed("fuzz", "build failed")
                break
    st.done()
    tally("fuzz", sum(results), len(results) - sum(results))


def run_emulator():
    st = Stage("emulator")
    log = os.path.join(LOGS, "emulator.log")
    open(log, "w").close()
    env = dict(os.environ)
    env.setdefault("MORVU_EMU_JOBS", str(CPUS))
    env["MORVU_EMU_SLOTS_FILE"] = EMU_SLOTS
    st.run(["python3", "tools/emu-tests.py"], log, env=env)
    st.done()
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    shown = [line for line in lines if not line.startswith(("PASS ", "emulator: "))]
    if shown:
        say("\n".join(shown[:200]))
    m = [re.match(r"^emulator: (\d+) passed, (\d+) failed$", line) for line in lines]
    m = [x for x in m if x]
    if not m:
        say(tail(log))
        stage_failed("emulator", "runner did not finish")
        return
    tally("emulator", int(m[-1].group(1)), int(m[-1].group(2)))
    # Where the tier's time goes, for whoever makes it longer.
    slow = []
    try:
        with open(os.path.join(LOGS, "emu-times.txt")) as f:
            slow = sorted((float(t), n) for t, n in (line.split() for line in f))[-5:]
    except (OSError, ValueError):
        pass
    if slow:
        say("== emulator: longest tests: " + ", ".join("%s %.0fs" % (n, t) for t, n in reversed(slow)))


def build_userland():
    """The user space the emulator tests boot (tools/userland/build.sh, which
    `make run` has from the set-up): built beside the image, whose build
    does not read it."""
    st = Stage("build userland")
    log = os.path.join(LOGS, "userland-build.log")
    open(log, "w").close()
    env = dict(os.environ)
    env.setdefault("MORVU_USERLAND_JOBS", str(CPUS))
    rc = st.run(["tools/userland/build.sh"], log, env=env)
    st.done()
    if rc != 0:
        say(tail(log))
        stage_failed("userland", "build failed")


def image_then_emulator():
    userland = threading.Thread(target=build_userland)
    userland.start()
    try:
        ok = build("image", "build/image", ["-S", ".", "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/powerpc-toolchain.cmake" % ROOT],
                   nice=False)
        userland.join()
        if ok:
            run_emulator()
        else:
            stage_failed("image", "build failed")
    finally:
        emulator_done.set()


CLANG = qemu_harness.HOST_COMPILERS


def clang_tree(build_dir):
    """The x86-64 tree holds the fuzz targets, which need clang: one
    configured with another compiler (an older set-up) is made again."""
    cache = os.path.join(ROOT, build_dir, "CMakeCache.txt")
    try:
        with open(cache) as f:
            m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", f.read(), re.M)
    except OSError:
        return
    if not m or "clang" not in os.path.basename(m.group(1)):
        say("test-all: %s was configured without clang: configuring it again" % build_dir)
        shutil.rmtree(os.path.join(ROOT, build_dir))


def host_builds():
    """One build at a time, each one's tests beside the next build. The
    host build comes first: an emulator test waits for it to read one of
    its programs."""
    runs = []

    def start(target, *args):
        # A stage that cannot run (its program missing or being relinked)
        # is a failed stage, not one left out of the count.
        def guarded():
            try:
                target(*args)
            except Exception as e:
                stage_failed(args[0], "could not run: %s" % e)
        runs.append(threading.Thread(target=guarded))
        runs[-1].start()

    # The flash file system's tests are the longest single-threaded run: their
    # program builds first (the kernel library and a few dozen files) and
    # runs beside the rest of its tree's build.
    ppc = ["qemu-ppc-static", "-cpu", "e500mc"]
    ubifs_started = []

    def early_ubifs(stage, binary, runner=()):
        def then():
            ubifs_started.append(stage)
            start(run_gtest, stage, binary, runner)
        return [("morvu_host_ubifs_tests", then)]

    # clang builds the x86-64 tree in about half the CPU time GCC takes (its
    # sanitizers' code above all), and its sanitizers check more; the image
    # and the big-endian tree stay on GCC. The same tree holds the fuzz
    # targets, which link its one compile of the kernel library: they build
    # last, as their runs wait for the emulator tier anyway.
    with qemu_harness.build_lock("host"):
        clang_tree("build/host")
    # The emulator tier's host programs build here too, so that its tests
    # need no build while the fuzz targets' holds the tree.
    if build("host", "build/host", ["-S", "tests/host"] + CLANG, nice=True,
             early=early_ubifs("host-x86_64-ubifs", "build/host/morvu_host_ubifs_tests"),
             targets=["all", "crypto_compress_digests"]):
        start(run_gtest, "host-x86_64", "build/host/morvu_host_tests")
        if "host-x86_64-ubifs" not in ubifs_started:
            start(run_gtest, "host-x86_64-ubifs", "build/host/morvu_host_ubifs_tests")
    else:
        stage_failed("host-x86_64", "build failed")
    if build("host-ppc", "build/host-ppc", ["-S", "tests/host", "-DMORVU_HOST_PPC=ON",
                                            "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/powerpc-host-toolchain.cmake" % ROOT],
             nice=True, early=early_ubifs("host-ppc-ubifs", "build/host-ppc/morvu_host_ubifs_tests", ppc)):
        start(run_gtest, "host-ppc", "build/host-ppc/morvu_host_tests", ppc)
        if "host-ppc-ubifs" not in ubifs_started:
            start(run_gtest, "host-ppc-ubifs", "build/host-ppc/morvu_host_ubifs_tests", ppc)
    else:
        stage_failed("host-ppc", "build failed")
    run_fuzz()
    for t in runs:
        t.join()


def main():
    os.makedirs(LOGS, exist_ok=True)
    # A last run's figure would hand the fuzz runs CPUs this run's tier holds.
    try:
        os.remove(EMU_SLOTS)
    except FileNotFoundError:
        pass
    # The consoles of boots with failed cases (qemu_harness) are this run's only.
    shutil.rmtree(os.path.join(LOGS, "failed-consoles"), ignore_errors=True)
    say("test-all: %d CPUs" % CPUS)
    chains = [threading.Thread(target=image_then_emulator), threading.Thread(target=host_builds)]
    for t in chains:
        t.start()
    for t in chains:
        t.join()
    wall = time.monotonic() - START
    say("== stage times: wall from the start, seconds; CPU is user+system of the stage's processes")
    say("   %-16s %7s %7s %7s %8s" % ("stage", "start", "end", "wall", "CPU"))
    for name, (start, end, cpu) in sorted(times.items(), key=lambda x: x[1][0]):
        say("   %-16s %7.0f %7.0f %7.0f %8.0f" % (name, start, end, end - start, cpu))
    say("   %-16s %7s %7.0f %7.0f %8.0f" % ("all", "", wall, wall, sum(c for _, _, c in times.values())))
    say("%d passed, %d failed" % (totals["passed"], totals["failed"]))
    return 0 if totals["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
