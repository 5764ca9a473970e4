// The cpu and cpuacct controllers from user space: two groups of weight 100
// and 1000 share the processor about one to ten, a group capped by cpu.max
// is throttled and stays near its quota, the files refuse values out of
// range and keep what they had, and a v1 hierarchy's cpuacct counts a busy
// child's time.
#include "lib/user.h"

namespace {

// Only the mount and unmount calls use CG and V1. The file paths further down are written out in
// full, so a new mount point has to be changed in those strings as well.
constexpr const char *CG = "/sys/fs/cgroup";
constexpr const char *V1 = "/tmp/cgcpu_v1";

long rd(const char *path, char *buf, unsigned long size) { return user_read_file(path, buf, size); }

// Compares the whole file, newlines included, so one extra line or a missing final newline fails.
// The length test comes first and keeps strcmp away from a buffer that a failed read may have left
// unset.
bool text_is(const char *path, const char *want)
{
    char buf[512];
    long n = rd(path, buf, sizeof(buf));
    if (n < 0 || strcmp(buf, want)) {
        printf("  %s reads \"%s\" (%ld), want \"%s\"\n", path, n < 0 ? "" : buf, n, want);
        return false;
    }
    return true;
}

// The number after "key " on a line of the file; -1 when absent.
long long key_of(const char *path, const char *key)
{
    char buf[512];
    // An empty file counts as absent too, just like a failed read.
    if (rd(path, buf, sizeof(buf)) <= 0)
        return -1;
    const size_t n = strlen(key);
    for (const char *line = buf; *line;) {
        // The key must start the line and be followed by a space. Looking for "user" therefore
        // passes over "user_usec 0", because the character after the match is an underscore.
        if (!strncmp(line, key, n) && line[n] == ' ') {
            long long v = 0;
            for (const char *p = line + n + 1; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (*p - '0');
            return v;
        }
        const char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return -1;
}

long long number_in(const char *path)
{
    char buf[64];
    // A first character that is not a digit gives -1, so a file holding "-1" looks the same as one
    // that could not be read. Use this only on files whose values are never negative.
    if (rd(path, buf, sizeof(buf)) <= 0 || buf[0] < '0' || buf[0] > '9')
        return -1;
    long long v = 0;
    for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

long long now_us()
{
    struct {
        long sec, nsec;
    } ts = {0, 0};
    sys(__NR_clock_gettime, 1, &ts);
    return (long long)ts.sec * 1000000 + ts.nsec / 1000;
}

void sleep_ms(long ms)
{
    // The nanosecond part has to stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    struct {
        long sec, nsec;
    } ts = {ms / 1000, (ms % 1000) * 1000000};
    sys(__NR_nanosleep, &ts, nullptr);
}

long long now_ns()
{
    struct {
        long sec, nsec;
    } ts = {0, 0};
    sys(__NR_clock_gettime, 1, &ts);
    return (long long)ts.sec * 1000000000 + ts.nsec;
}

// The work a spinner has done, in shared memory: the processor time a
// host pause is charged to the task that was running buys it no work, so
// counted work, at the fastest rate a chunk ever ran, is the time it had.
struct work_done {
    // The spinning child is the only writer while it runs, and the parent reads from another
    // process. Volatile makes each side go to memory every time instead of keeping a value in a
    // register.
    volatile long long chunks, best_ns;
};

work_done *shared_work()
{
    // The mapping has to be shared: with a private one the child would write to its own copy after
    // the fork, and the parent would go on reading zero chunks.
    void *p = (void *)sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // The raw call reports failure as a value from -4095 to -1, which as an unsigned address lies
    // in the last page.
    if ((unsigned long)p >= (unsigned long)-4095)
        return nullptr;
    auto *w = static_cast<work_done *>(p);
    w->chunks = 0;
    // Larger than any real chunk time, so the first finished chunk replaces it. Until then the
    // chunk count is zero and the product in work_us is zero as well.
    w->best_ns = 1ll << 60;
    return w;
}

[[noreturn]] void spin_counting(work_done *w)
{
    // Volatile keeps the compiler from dropping the additions, which have no other effect.
    volatile unsigned long x = 0;
    for (;;) {
        const long long t0 = now_ns();
        for (int i = 0; i < 20000; i++)
            x = x + 1;
        const long long t = now_ns() - t0;
        if (w) {
            // The time is stored before the count goes up, so a reader that sees a first chunk
            // does not multiply it by the huge starting value.
            if (t < w->best_ns)
                w->best_ns = t;
            w->chunks = w->chunks + 1;
        }
    }
}

// The time the spinner ran since chunks0 was read, in microseconds.
long long work_us(const work_done *w, long long chunks0)
{
    // Every chunk took at least best_ns, so the result is a lower estimate of the running time.
    // For example, 500 chunks at a best of 40000 ns give 20000 us. Without a page the -1 fails the
    // callers' "worked > 0" checks.
    return w ? (w->chunks - chunks0) * w->best_ns / 1000 : -1;
}

// A child that joins the group and spins until killed; the pid, or -1.
long spinner(const char *procs, work_done *w = nullptr)
{
    long pid = sys_fork();
    if (pid == 0) {
        // Writing 0 to cgroup.procs moves the writer itself, so this must run in the child. The
        // parent does not see a failure here directly; it shows up when joined() runs out of
        // tries.
        if (user_write_file(procs, "0") != 1)
            sys_exit(1);
        spin_counting(w);
    }
    return pid;
}

void stop(long pid)
{
    // A failed fork leaves a negative pid, and kill treats zero and negative pids as groups of
    // processes, so neither may reach it.
    if (pid <= 0)
        return;
    sys(__NR_kill, pid, 9);
    int status = 0;
    // Collecting the child makes sure it has exited before the caller goes on to rmdir, which is
    // refused while a group still has live processes.
    sys_wait4((int)pid, &status, 0, nullptr);
}

// Waits until the pid is listed in the group's cgroup.procs.
bool joined(const char *procs, long pid)
{
    char want[24], buf[256];
    snprintf(want, sizeof(want), "%ld\n", pid);
    // The fork returns before the child has written itself into the group, so the parent has to
    // poll: 200 tries 5 ms apart, about one second in all.
    for (int i = 0; i < 200; i++) {
        if (rd(procs, buf, sizeof(buf)) > 0 && strstr(buf, want))
            return true;
        sleep_ms(5);
    }
    return false;
}

void files_and_errors()
{
    CHECK("the root has no cpu.weight", !path_exists("/sys/fs/cgroup/cpu.weight"));
    CHECK("nor cpu.max", !path_exists("/sys/fs/cgroup/cpu.max"));
    CHECK_EQ("a group", sys(__NR_mkdir, "/sys/fs/cgroup/w", 0755), 0);
    CHECK("weight starts at 100", text_is("/sys/fs/cgroup/w/cpu.weight", "100\n"));
    CHECK("weight.nice at 0", text_is("/sys/fs/cgroup/w/cpu.weight.nice", "0\n"));
    CHECK("max unlimited with a 100 ms period", text_is("/sys/fs/cgroup/w/cpu.max", "max 100000\n"));
    // The match is exact, so it fixes the order of the lines too. All the values are zero because
    // no process has entered this group.
    CHECK("cpu.stat adds the bandwidth lines after the usage",
          text_is("/sys/fs/cgroup/w/cpu.stat", "usage_usec 0\nuser_usec 0\nsystem_usec 0\n"
                                               "nr_periods 0\nnr_throttled 0\nthrottled_usec 0\n"));

    // The rows run in order on one group, and each starts from what the row before left behind, so
    // moving or inserting one changes the expected "after" texts. A successful write returns its
    // byte count, newline included, as with 5 for "1000\n". The weight and nice files show one
    // setting: weight 1000 reads back as nice -10, and nice 19 as weight 1. A bare "max" in
    // cpu.max keeps the period set earlier, here 200000.
    static const struct {
        const char *file, *text;
        long result;
        const char *after;
    } writes[] = {
        {"cpu.weight", "0", -ERANGE, "100\n"},
        {"cpu.weight", "10001", -ERANGE, "100\n"},
        {"cpu.weight", "-5", -EINVAL, "100\n"},
        {"cpu.weight", "abc", -EINVAL, "100\n"},
        {"cpu.weight", "1000\n", 5, "1000\n"},
        {"cpu.weight.nice", "", 0, "-10\n"},
        {"cpu.weight.nice", "-21", -ERANGE, "-10\n"},
        {"cpu.weight.nice", "20", -ERANGE, "-10\n"},
        {"cpu.weight.nice", "x", -EINVAL, "-10\n"},
        {"cpu.weight.nice", "19", 2, "19\n"},
        {"cpu.weight", "", 0, "1\n"},
        {"cpu.weight.nice", "0", 1, "0\n"},
        {"cpu.weight", "", 0, "100\n"},
        {"cpu.max", "bogus", -EINVAL, "max 100000\n"},
        {"cpu.max", " ", -EINVAL, "max 100000\n"},
        {"cpu.max", "500", -EINVAL, "max 100000\n"},
        {"cpu.max", "max 100", -EINVAL, "max 100000\n"},
        {"cpu.max", "50000", 5, "50000 100000\n"},
        {"cpu.max", "max 200000", 10, "max 200000\n"},
        {"cpu.max", "max", 3, "max 200000\n"},
        {"cpu.max", "max 100000\n", 11, "max 100000\n"},
    };
    for (const auto &w : writes) {
        char path[96];
        snprintf(path, sizeof(path), "/sys/fs/cgroup/w/%s", w.file);
        // A row without text writes nothing. Its result is 0 and only the read-back is tested,
        // which shows how a write to one file appears in the other.
        long r = w.text[0] ? user_write_file(path, w.text) : 0;
        bool back = text_is(path, w.after);
        // All rows share one check label, so this line is what tells which of them failed.
        if (r != w.result || !back)
            printf("  %s after \"%s\": %ld\n", w.file, w.text, r);
        CHECK("a cpu file write answers and reads back", r == w.result && back);
    }
    CHECK_EQ("the group goes", sys(__NR_rmdir, "/sys/fs/cgroup/w"), 0);
}

void weights_share_the_processor()
{
    CHECK_EQ("a light group", sys(__NR_mkdir, "/sys/fs/cgroup/lo", 0755), 0);
    CHECK_EQ("a heavy group", sys(__NR_mkdir, "/sys/fs/cgroup/hi", 0755), 0);
    CHECK_EQ("weight 1000 for the heavy one", user_write_file("/sys/fs/cgroup/hi/cpu.weight", "1000"), 4);
    long a = spinner("/sys/fs/cgroup/lo/cgroup.procs");
    long b = spinner("/sys/fs/cgroup/hi/cgroup.procs");
    // Both must be in place before the first readings, or time one spinner had to itself would
    // distort the ratio.
    CHECK("both spin in their groups",
          joined("/sys/fs/cgroup/lo/cgroup.procs", a) && joined("/sys/fs/cgroup/hi/cgroup.procs", b));
    long long lo0 = key_of("/sys/fs/cgroup/lo/cpu.stat", "usage_usec");
    long long hi0 = key_of("/sys/fs/cgroup/hi/cpu.stat", "usage_usec");
    sleep_ms(1500);
    // Read while both still spin. The groups' counters are compared as differences, so what was
    // used before the sleep drops out.
    long long lo = key_of("/sys/fs/cgroup/lo/cpu.stat", "usage_usec") - lo0;
    long long hi = key_of("/sys/fs/cgroup/hi/cpu.stat", "usage_usec") - hi0;
    stop(a);
    stop(b);
    printf("  1.5 s: weight 100 used %lld us, weight 1000 %lld us\n", lo, hi);
    // Also guards the ratio below: two failed reads give a difference of 0, and "hi >= 4 * lo"
    // would hold for zeros.
    CHECK("the light group still ran", lo > 0);
    // An exact one to ten split of 1.5 s is about 136 ms against 1364 ms. The accepted ratio runs
    // from 4 to 30 to leave room for scheduling noise.
    CHECK("the heavy group got several times more", hi >= 4 * lo);
    CHECK("but not everything", hi <= 30 * lo);
    // The ratio alone could hold for tiny amounts, so the sum must also pass 1 s of the 1.5 s
    // slept.
    CHECK("together they had most of the time", lo + hi > 1000000);
    CHECK_EQ("remove lo", sys(__NR_rmdir, "/sys/fs/cgroup/lo"), 0);
    CHECK_EQ("remove hi", sys(__NR_rmdir, "/sys/fs/cgroup/hi"), 0);
}

void max_throttles()
{
    CHECK_EQ("a capped group", sys(__NR_mkdir, "/sys/fs/cgroup/cap", 0755), 0);
    CHECK_EQ("20 ms per 100 ms", user_write_file("/sys/fs/cgroup/cap/cpu.max", "20000 100000"), 12);
    work_done *w = shared_work();
    CHECK("a shared page for the work count", w != nullptr);
    long pid = spinner("/sys/fs/cgroup/cap/cgroup.procs", w);
    CHECK("the spinner joined", joined("/sys/fs/cgroup/cap/cgroup.procs", pid));
    const char *stat = "/sys/fs/cgroup/cap/cpu.stat";
    // Starting values, because the group may already have been through some periods while the
    // spinner was joining.
    long long u0 = key_of(stat, "usage_usec"), thr0 = key_of(stat, "nr_throttled"), per0 = key_of(stat, "nr_periods");
    long long c0 = w ? w->chunks : 0;
    long long t0 = now_us();
    sleep_ms(1000);
    long long used = key_of(stat, "usage_usec") - u0;
    long long worked = work_us(w, c0);
    // The clock is read after the work count, so a delay between the two reads only lengthens
    // elapsed and loosens the upper bound.
    long long elapsed = now_us() - t0;
    long long thr = key_of(stat, "nr_throttled") - thr0, per = key_of(stat, "nr_periods") - per0;
    long long thr_us = key_of(stat, "throttled_usec");
    stop(pid);
    printf("  capped: %lld us used (%lld us by its work) in %lld us, %lld of %lld periods throttled, %lld us throttled\n",
           used, worked, elapsed, thr, per, thr_us);
    // One second holds about ten periods of 100 ms; half of them are enough.
    CHECK("periods went by", per >= 5);
    // At least half the periods must be throttled. The second condition rejects 0 of 0.
    CHECK("most of them throttled", 2 * thr >= per && thr > 0);
    CHECK("throttled time counted", thr_us > 0);
    // The group must have had more than a fiftieth of the time: over 20 ms in 1 s, which is one
    // period's quota.
    CHECK("the group used something", 50 * used > elapsed && worked > 0);
    // The limit is 40 percent of the elapsed time plus 20 ms. For 1000000 us that is 420000 us,
    // against an ideal 200000. It tests the counted work, not usage_usec, which can include host
    // pauses.
    CHECK("and stayed near its fifth", 10 * worked <= elapsed * 4 + 200000);

    // A child cloned straight into the group runs on its queues from the
    // start: it is throttled too.
    struct {
        u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
        u64 set_tid, set_tid_size, cgroup;
    } rec = {};
    constexpr int O_DIRECTORY = 040000;
    long dfd = sys_open("/sys/fs/cgroup/cap", O_RDONLY | O_DIRECTORY);
    rec.flags = 1ull << 33;
    rec.exit_signal = 17;
    // The child begins life in the group this directory descriptor refers to, so it never writes
    // cgroup.procs and needs no joined() wait.
    rec.cgroup = (u64)dfd;
    // The first spinner is dead and the next not yet started, so nobody else touches the page.
    // Resetting it later would race with the new child.
    if (w) {
        w->chunks = 0;
        w->best_ns = 1ll << 60;
    }
    thr0 = key_of(stat, "nr_throttled");
    u0 = key_of(stat, "usage_usec");
    t0 = now_us();
    long cloned = sys(__NR_clone3, &rec, sizeof(rec));
    // The child returns from the raw call into this same function. It must enter the endless loop
    // here, or it would run the parent's checks too.
    if (cloned == 0)
        spin_counting(w);
    CHECK("clone3 into the capped group", cloned > 0);
    sleep_ms(600);
    used = key_of(stat, "usage_usec") - u0;
    worked = work_us(w, 0);
    elapsed = now_us() - t0;
    thr = key_of(stat, "nr_throttled") - thr0;
    stop(cloned);
    sys_close((int)dfd);
    // The page may go only now, after the last work_us() and with the child stopped.
    if (w)
        sys(__NR_munmap, w, 4096);
    printf("  cloned into the group: %lld us used (%lld us by its work) in %lld us, %lld periods throttled\n", used,
           worked, elapsed, thr);
    CHECK("the cloned child is throttled", thr >= 2);
    // With 600 ms elapsed the bound is 260 ms, against an ideal 120 ms.
    CHECK("and kept near the fifth", used > 0 && worked > 0 && 10 * worked <= elapsed * 4 + 200000);
    CHECK_EQ("the cap lifted", user_write_file("/sys/fs/cgroup/cap/cpu.max", "max"), 3);
    CHECK_EQ("remove cap", sys(__NR_rmdir, "/sys/fs/cgroup/cap"), 0);
}

// The calling process's user and system time as the tick samples them.
long long sampled_us()
{
    struct {
        long sec, nsec;
    } ts = {0, 0};
    // Linux builds such clock ids from the inverted pid shifted left by three, plus a kind. Pid 0,
    // the caller, with kind 0 gives -8.
    constexpr int PROCESS_PROF_CLOCK = -8;
    sys(__NR_clock_gettime, PROCESS_PROF_CLOCK, &ts);
    return (long long)ts.sec * 1000000 + ts.nsec / 1000;
}

// Busy until the tick has sampled 300 ms of it: a host that holds the
// emulator back delays the ticks while the clock runs on, so 300 ms by the
// clock can be a few ticks only. Gives up after 5 s by the clock.
int busy_in_v1_group()
{
    if (user_write_file("/tmp/cgcpu_v1/g/cgroup.procs", "0") != 1)
        return 1;
    // Both starting points are taken after the move, so all the 300 ms of ticks counted from here
    // fall to g. Giving up also returns 0, and a shortfall is left to the parent's tick check.
    long long t0 = now_us(), s0 = sampled_us();
    volatile unsigned long x = 0;
    while (sampled_us() - s0 < 300000 && now_us() - t0 < 5000000)
        for (int i = 0; i < 10000; i++)
            x = x + 1;
    return 0;
}

void v1_cpuacct()
{
    sys(__NR_mkdir, "/tmp", 0755);
    CHECK_EQ("a mount point", sys(__NR_mkdir, V1, 0755), 0);
    // Removed cgroup2 groups keep their cpu states for a little while.
    long r = -EBUSY;
    // Up to 300 tries 10 ms apart, about 3 s. Any answer other than -EBUSY, success or error, ends
    // the loop at once.
    for (int i = 0; i < 300 && r == -EBUSY; i++) {
        r = sys(__NR_mount, "none", V1, "cgroup", 0, "cpu,cpuacct");
        if (r == -EBUSY)
            sleep_ms(10);
    }
    CHECK_EQ("-o cpu,cpuacct", r, 0);
    if (r)
        return;
    // A controller belongs to one hierarchy at a time, so mounting it here takes it off the
    // cgroup2 list that main() checked earlier.
    CHECK("cpu left cgroup2", text_is("/sys/fs/cgroup/cgroup.controllers", "io memory pids rdma\n"));
    CHECK("the root's shares", text_is("/tmp/cgcpu_v1/cpu.shares", "1024\n"));
    CHECK("the root has used time", number_in("/tmp/cgcpu_v1/cpuacct.usage") > 0);
    CHECK_EQ("mkdir g", sys(__NR_mkdir, "/tmp/cgcpu_v1/g", 0755), 0);
    // These must be read before any process enters g. The single column in usage_percpu and the
    // single row in usage_all expect a machine with one processor.
    static const struct {
        const char *file, *text;
    } fresh[] = {
        {"cpu.shares", "1024\n"},
        {"cpu.cfs_quota_us", "-1\n"},
        {"cpu.cfs_period_us", "100000\n"},
        {"cpu.stat", "nr_periods 0\nnr_throttled 0\nthrottled_time 0\n"},
        {"cpuacct.usage", "0\n"},
        {"cpuacct.usage_user", "0\n"},
        {"cpuacct.usage_sys", "0\n"},
        {"cpuacct.usage_percpu", "0 \n"},
        {"cpuacct.usage_all", "cpu user system\n0 0 0\n"},
        {"cpuacct.stat", "user 0\nsystem 0\n"},
    };
    for (const auto &f : fresh) {
        char path[96];
        snprintf(path, sizeof(path), "/tmp/cgcpu_v1/g/%s", f.file);
        CHECK("a new v1 group's file", text_is(path, f.text));
    }
    CHECK_EQ("shares 2048", user_write_file("/tmp/cgcpu_v1/g/cpu.shares", "2048"), 4);
    CHECK("read back", text_is("/tmp/cgcpu_v1/g/cpu.shares", "2048\n"));
    CHECK_EQ("a 50 ms quota", user_write_file("/tmp/cgcpu_v1/g/cpu.cfs_quota_us", "50000"), 5);
    CHECK("read back", text_is("/tmp/cgcpu_v1/g/cpu.cfs_quota_us", "50000\n"));
    CHECK_EQ("a negative period", user_write_file("/tmp/cgcpu_v1/g/cpu.cfs_period_us", "-1"), -EINVAL);
    // A negative quota means no limit, while a negative period is an error. The 50 ms cap has to
    // go before the busy child runs, or it would be throttled.
    CHECK_EQ("back to unlimited", user_write_file("/tmp/cgcpu_v1/g/cpu.cfs_quota_us", "-1"), 2);

    // The root has already used time and needs a starting value. The table above found g at 0, so
    // its counters are read as they are.
    long long root0 = number_in("/tmp/cgcpu_v1/cpuacct.usage");
    long long t0 = now_us();
    CHECK_EQ("a child is busy in g for 300 ms of ticks", run_in_child(busy_in_v1_group), 0);
    // Measured around the whole child, from before its creation to after its end, so it bounds
    // from above what the child can have run.
    long long lived = now_us() - t0;
    long long used = number_in("/tmp/cgcpu_v1/g/cpuacct.usage");
    long long root = number_in("/tmp/cgcpu_v1/cpuacct.usage") - root0;
    long long user = number_in("/tmp/cgcpu_v1/g/cpuacct.usage_user");
    long long sys_ns = number_in("/tmp/cgcpu_v1/g/cpuacct.usage_sys");
    printf("  g: usage %lld ns (user %lld, system %lld), the root grew by %lld\n", used, user, sys_ns, root);
    // The ticks charge a whole period to whoever runs at each: beside other
    // runnable tasks the child's run time can fall short of the 300 ms they
    // sampled, never past its life.
    CHECK("g's usage grew by most of the 300 ms, within the child's life",
          used > 150000000 && used <= lived * 1000);
    // The root is read after g, so anything that runs between the two reads can only help this
    // check.
    CHECK("the root counts it too", root >= used);
    // How the ticks split between user and system time depends on the
    // emulator's speed; that every one of the child's reached the group
    // does not.
    CHECK("the group's ticks cover its child's 300 ms", user >= 0 && sys_ns >= 0 && user + sys_ns >= 300000000);
    // The counts match exactly because user and system time grow in whole ticks: 200000000 ns
    // reads as 20.
    CHECK("cpuacct.stat counts them in 10 ms ticks",
          key_of("/tmp/cgcpu_v1/g/cpuacct.stat", "user") * 10000000 == user &&
              key_of("/tmp/cgcpu_v1/g/cpuacct.stat", "system") * 10000000 == sys_ns);
    CHECK_EQ("only 0 resets", user_write_file("/tmp/cgcpu_v1/g/cpuacct.usage", "1"), -EINVAL);
    CHECK("leaving the usage", number_in("/tmp/cgcpu_v1/g/cpuacct.usage") == used);
    // One write clears all three counters, as the next checks show.
    CHECK_EQ("0 resets", user_write_file("/tmp/cgcpu_v1/g/cpuacct.usage", "0"), 1);
    CHECK("the usage", text_is("/tmp/cgcpu_v1/g/cpuacct.usage", "0\n"));
    CHECK("the user time", text_is("/tmp/cgcpu_v1/g/cpuacct.usage_user", "0\n"));
    CHECK("the system time", text_is("/tmp/cgcpu_v1/g/cpuacct.usage_sys", "0\n"));
    CHECK_EQ("rmdir g", sys(__NR_rmdir, "/tmp/cgcpu_v1/g"), 0);
    CHECK_EQ("unmounts", sys(__NR_umount2, V1, 0), 0);
    sys(__NR_rmdir, V1);
}

} // namespace

int main(int, char **, char **)
{
    // Remembers whether this test mounted sysfs, so that at the end it unmounts only what it
    // mounted itself.
    bool mounted_sysfs = false;
    if (!path_exists("/sys/fs")) {
        CHECK_EQ("sysfs mounts on /sys", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
        mounted_sysfs = true;
    }
    CHECK_EQ("cgroup2 mounts", sys(__NR_mount, "none", CG, "cgroup2", 0, 0), 0);
    CHECK("cpuacct is not offered", text_is("/sys/fs/cgroup/cgroup.controllers", "cpu io memory pids rdma\n"));
    // The cpu files appear in child groups only once the parent enables the controller, so this
    // comes before any group is made.
    CHECK_EQ("+cpu at the root", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+cpu"), 4);
    files_and_errors();
    weights_share_the_processor();
    max_throttles();
    // The v1 mount cannot take cpu while cgroup2 still hands it to children, so it is switched off
    // first.
    CHECK_EQ("-cpu at the root", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-cpu"), 4);
    v1_cpuacct();
    // Unmounting runs in reverse order, since cgroup2 sits on a directory inside sysfs.
    CHECK_EQ("cgroup2 unmounts", sys(__NR_umount2, CG, 0), 0);
    if (mounted_sysfs)
        CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
