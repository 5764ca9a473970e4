// The memory controller from user space: the swap files, memory.high
// reclaiming on the way out without stopping the writer, memory.oom.group
// killing every member, kernel objects in memory.stat, and the version-1
// files, down to a group that must
// not kill parking its task until oom_kill_disable is cleared.
#include "lib/user.h"

namespace {

// The mount calls use CG and V1, while most checks spell the same paths out as literals, so
// changing a constant means changing those strings too.
constexpr const char *CG = "/sys/fs/cgroup";
constexpr const char *V1 = "/tmp/v1mem";

long rd(const char *path, char *buf, unsigned long size) { return user_read_file(path, buf, size); }

// Compares the whole file, so want must carry the trailing newline: "0\n" matches a file holding
// 0, "0" does not. An empty want matches only a file that reads as empty. A mismatch prints what
// was read, since CHECK receives only a bool.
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

// The number after "<key> " in a flat-keyed file, -1 when absent.
long key_of(const char *path, const char *key)
{
    // Only what fits here is searched; a key beyond it reads as absent.
    char buf[1024];
    if (rd(path, buf, sizeof(buf)) <= 0)
        return -1;
    size_t kl = strlen(key);
    for (char *line = buf; *line;) {
        // The match starts at a line start and needs the space after the key, so "slab" does not
        // match a "slab_reclaimable 4096" line.
        if (!strncmp(line, key, kl) && line[kl] == ' ') {
            long v = 0;
            for (const char *d = line + kl + 1; *d >= '0' && *d <= '9'; d++)
                v = v * 10 + (*d - '0');
            return v;
        }
        char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return -1;
}

// The number a one-value file holds, -1 when unreadable.
long number_in(const char *path)
{
    char buf[64];
    // A limit file reading "max\n" fails the digit test and gives -1, so no limit is never
    // mistaken for 0.
    if (rd(path, buf, sizeof(buf)) <= 0 || buf[0] < '0' || buf[0] > '9')
        return -1;
    long v = 0;
    for (const char *d = buf; *d >= '0' && *d <= '9'; d++)
        v = v * 10 + (*d - '0');
    return v;
}

// Writes v in decimal; v must not be negative. Digits come out lowest first into tmp and are
// copied back reversed: 120 is stored as '0', '2', '1' and leaves as "120".
void num_text(char *out, long v)
{
    char tmp[24];
    int i = 0;
    // The body runs once even for 0, which gives "0" rather than an empty string.
    do {
        tmp[i++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int j = 0;
    while (i)
        out[j++] = tmp[--i];
    out[j] = 0;
}

// ms must stay below 1000, because all of it goes into nsec and nanosleep refuses a billion or
// more there. The callers' 10 becomes 10000000.
void nap_ms(long ms)
{
    struct {
        long sec, nsec;
    } ts = {0, ms * 1000000};
    sys(__NR_nanosleep, &ts, nullptr);
}

// Touches size bytes of fresh anonymous memory.
int touch(unsigned long size)
{
    long p = sys(__NR_mmap, 0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A raw system call reports failure as -4095 to -1, so only that range counts as an error. The
    // 2 becomes the child's exit code, distinct from the 1 used when joining the group fails.
    if (p < 0 && p > -4096)
        return 2;
    // Pages are charged when first written, not when mapped, so one store per 4096-byte page is
    // enough: 4 MB takes 1024 stores. The volatile access keeps the compiler from dropping them.
    for (unsigned long off = 0; off < size; off += 4096)
        reinterpret_cast<volatile char *>(p)[off] = 1;
    return 0;
}

// A child of the caller, parked on a pipe until the caller closes *wfd.
long sleeper(int *wfd)
{
    int p[2];
    if (sys(__NR_pipe, p))
        return -1;
    long pid = sys_fork();
    if (pid == 0) {
        // Without this the child would hold a write end of its own pipe, and its read would never
        // see end of file.
        sys_close(p[1]);
        char c;
        sys_read(p[0], &c, 1);
        sys_exit(0);
    }
    sys_close(p[0]);
    *wfd = p[1];
    return pid;
}

// Forks fn into the group's procs file; the wait status, -1 on failure.
long status_in_group(const char *procs, int (*fn)())
{
    long pid = sys_fork();
    if (pid == 0) {
        // Writing "0" moves the writing task itself. It happens before fn runs, so that the memory
        // fn touches is charged to the group.
        if (user_write_file(procs, "0") != 1)
            sys_exit(1);
        sys_exit(fn());
    }
    int status = -1;
    if (pid < 0 || sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    return status;
}

// The sign test comes first so that a failed fork or wait, reported as -1, is not decoded as a
// wait status.
bool killed_by_sigkill(long status) { return status >= 0 && wait_term_signal((int)status) == 9; }

// status_in_group takes a function without arguments, so each size needs a wrapper. 4 MB goes
// against a 1 MB memory.high, 16 MB against a 2 MB memory.max.
int touch_4m() { return touch(4ul << 20); }
int touch_16m() { return touch(16ul << 20); }

// "swapaccount=0" on the command line leaves out the swap files.
bool swap_accounting()
{
    char cmdline[512];
    // An unreadable command line counts as accounting being on.
    return !(user_read_file("/proc/cmdline", cmdline, sizeof(cmdline)) > 0 && strstr(cmdline, "swapaccount=0"));
}

// Expects a freshly made g, where no swap limit has been written. The write table ends with both
// limits back at "max", so the later tests run without them.
void swap_files()
{
    if (!swap_accounting()) {
        CHECK("no swap files", !path_exists("/sys/fs/cgroup/g/memory.swap.current") &&
                                   !path_exists("/sys/fs/cgroup/g/memory.swap.max") &&
                                   !path_exists("/sys/fs/cgroup/g/memory.swap.high") &&
                                   !path_exists("/sys/fs/cgroup/g/memory.swap.events"));
        return;
    }
    CHECK("swap.current starts empty", text_is("/sys/fs/cgroup/g/memory.swap.current", "0\n"));
    CHECK("no swap limits", text_is("/sys/fs/cgroup/g/memory.swap.max", "max\n") &&
                                text_is("/sys/fs/cgroup/g/memory.swap.high", "max\n"));
    CHECK("no swap events", text_is("/sys/fs/cgroup/g/memory.swap.events", "high 0\nmax 0\nfail 0\n"));
    CHECK("the root has none", !path_exists("/sys/fs/cgroup/memory.swap.max"));
    // result is the number of bytes accepted or a negative errno, and after is what the file must
    // read next. Rows depend on their order: "4M x" is refused, so the file must still show the
    // 4194304 set by the row before. " 8k\n" shows that surrounding whitespace is accepted, and
    // all 4 bytes count in the result.
    struct {
        const char *file, *text;
        long result;
        const char *after;
    } const writes[] = {
        {"memory.swap.max", "4M", 2, "4194304\n"}, {"memory.swap.max", "4M x", -EINVAL, "4194304\n"},
        {"memory.swap.max", "max", 3, "max\n"},    {"memory.swap.high", " 8k\n", 4, "8192\n"},
        {"memory.swap.high", "12q", -EINVAL, "8192\n"}, {"memory.swap.high", "max", 3, "max\n"},
    };
    for (const auto &w : writes) {
        char path[64] = "/sys/fs/cgroup/g/";
        strcat(path, w.file);
        long r = user_write_file(path, w.text);
        bool ok = r == w.result && text_is(path, w.after);
        if (!ok)
            printf("  %s write \"%s\": %ld\n", w.file, w.text, r);
        CHECK("a swap file write answers and reads back", ok);
    }
}

// The count has to push slab past the 131072 bytes checked below, which takes about 132 bytes per
// file for 1000 files.
constexpr int KMEM_FILES = 1000;

void kmem_file_name(char *out, int i)
{
    strcpy(out, "/kmem-files/");
    num_text(out + strlen(out), i);
}

// Leaves KMEM_FILES empty files behind: their dentries and inodes
// are the group's kernel objects.
int make_kmem_files()
{
    constexpr int O_CREAT = 0100;
    for (int i = 0; i < KMEM_FILES; i++) {
        char name[40];
        kmem_file_name(name, i);
        long fd = sys_open(name, O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return 1;
        // Closing ends the descriptor but not the file; its inode lives on after this process
        // exits, which is what lets the parent read the charge afterwards.
        sys_close((int)fd);
    }
    return 0;
}

void kernel_objects_show_in_memory_stat()
{
    CHECK_EQ("a group for kernel objects", sys(__NR_mkdir, "/sys/fs/cgroup/g/s", 0755), 0);
    CHECK_EQ("a directory for the files", sys(__NR_mkdir, "/kmem-files", 0755), 0);
    // The maker has exited by the time this returns, so the statistics below show what the files
    // hold, not the memory of a running task.
    const long status = status_in_group("/sys/fs/cgroup/g/s/cgroup.procs", make_kmem_files);
    CHECK("the files are made", status >= 0 && wait_exited((int)status) && wait_exit_code((int)status) == 0);
    // Statistics fold in batches of 128 KB: at least one has come.
    const long slab = key_of("/sys/fs/cgroup/g/s/memory.stat", "slab");
    if (slab < 131072)
        printf("  slab %ld\n", slab);
    CHECK("memory.stat shows the slab objects", slab >= 131072);
    CHECK("reclaimable ones", key_of("/sys/fs/cgroup/g/s/memory.stat", "slab_reclaimable") >= 131072);
    CHECK("and the parent counts them", key_of("/sys/fs/cgroup/g/memory.stat", "slab") >= 131072);
    CHECK("memory.current includes them", number_in("/sys/fs/cgroup/g/s/memory.current") >= 131072);
    // The files must go before the directory, as rmdir refuses one that is not empty.
    for (int i = 0; i < KMEM_FILES; i++) {
        char name[40];
        kmem_file_name(name, i);
        (void)sys(__NR_unlink, name);
    }
    CHECK_EQ("the directory goes", sys(__NR_rmdir, "/kmem-files"), 0);
    CHECK_EQ("the group goes", sys(__NR_rmdir, "/sys/fs/cgroup/g/s"), 0);
}

// The limit sits on g while the writer runs in the leaf h, because a cgroup2 group that hands
// memory to its children may not hold tasks itself. The 4 MB writer passes the 1 MB mark, and the
// event must be recorded where the limit is, not where the task is.
void high_reclaims_without_stopping()
{
    CHECK_EQ("a leaf group", sys(__NR_mkdir, "/sys/fs/cgroup/g/h", 0755), 0);
    CHECK_EQ("a 1 MB high on the parent", user_write_file("/sys/fs/cgroup/g/memory.high", "1M"), 2);
    const long status = status_in_group("/sys/fs/cgroup/g/h/cgroup.procs", touch_4m);
    if (!(status >= 0 && wait_exited((int)status) && wait_exit_code((int)status) == 0))
        printf("  the writer's status: %#lx\n", status);
    CHECK("a writer past high finishes", status >= 0 && wait_exited((int)status) && wait_exit_code((int)status) == 0);
    CHECK("high was met in the parent", key_of("/sys/fs/cgroup/g/memory.events.local", "high") > 0);
    CHECK_EQ("not in the leaf", key_of("/sys/fs/cgroup/g/h/memory.events.local", "high"), 0);
    // memory.events counts the whole subtree since g was made, so this holds only while no test
    // that kills has run before it.
    CHECK_EQ("and nothing was killed", key_of("/sys/fs/cgroup/g/memory.events", "oom_kill"), 0);
    // g outlives this test; a high left at 1 MB would go on squeezing the groups made under it
    // later.
    CHECK_EQ("high lifted", user_write_file("/sys/fs/cgroup/g/memory.high", "max"), 3);
    CHECK_EQ("the leaf goes", sys(__NR_rmdir, "/sys/fs/cgroup/g/h"), 0);
}

// Two sleepers that use almost no memory share the group with a 16 MB writer under a 2 MB limit.
// The writer alone causes the out-of-memory condition, so the sleepers' deaths show that the kill
// took the whole group.
void oom_group_kills_every_member()
{
    CHECK_EQ("a group killed whole", sys(__NR_mkdir, "/sys/fs/cgroup/g/k", 0755), 0);
    CHECK_EQ("oom.group on", user_write_file("/sys/fs/cgroup/g/k/memory.oom.group", "1"), 1);
    CHECK_EQ("a 2 MB limit", user_write_file("/sys/fs/cgroup/g/k/memory.max", "2M"), 2);
    int wfd[2] = {-1, -1};
    long quiet[2];
    char num[24];
    for (int i = 0; i < 2; i++) {
        quiet[i] = sleeper(&wfd[i]);
        num_text(num, quiet[i]);
        // A pid written to cgroup.procs moves that task, and success returns the length of the
        // text, as in 3 for "120".
        CHECK_EQ("a quiet member joins", user_write_file("/sys/fs/cgroup/g/k/cgroup.procs", num), (long)strlen(num));
    }
    const long status = status_in_group("/sys/fs/cgroup/g/k/cgroup.procs", touch_16m);
    CHECK("the writer is killed", killed_by_sigkill(status));
    for (int i = 0; i < 2; i++) {
        int st = -1;
        CHECK_EQ("a quiet member is reaped", sys_wait4((int)quiet[i], &st, 0, nullptr), quiet[i]);
        CHECK("killed with the group", killed_by_sigkill(st));
        // The write end stays open until the sleeper is reaped. Closing it earlier would let the
        // read return and the child exit normally, hiding whether the kill reached it.
        sys_close(wfd[i]);
    }
    // Two sleepers and the writer make 3. The parent's total is also 3 only because no earlier
    // test in g killed anything.
    CHECK_EQ("every member counted once", key_of("/sys/fs/cgroup/g/k/memory.events", "oom_kill"), 3);
    CHECK_EQ("the parent saw them", key_of("/sys/fs/cgroup/g/memory.events", "oom_kill"), 3);
    CHECK_EQ("but none of its own", key_of("/sys/fs/cgroup/g/memory.events.local", "oom_kill"), 0);
    CHECK("nothing stays charged", text_is("/sys/fs/cgroup/g/k/cgroup.procs", ""));
    // Removal is tried for up to about a second, 100 times 10 ms, since a group can stay busy
    // briefly after its tasks die. Any other error ends the loop at once and fails the check.
    long r = -EBUSY;
    for (int i = 0; i < 100 && r == -EBUSY; i++) {
        r = sys(__NR_rmdir, "/sys/fs/cgroup/g/k");
        if (r == -EBUSY)
            nap_ms(10);
    }
    CHECK_EQ("the group goes", r, 0);
}

// Joins the v1 group, whose limit and oom_kill_disable are set, and
// overruns it: the task waits at the end of its fault.
int overrun_v1_group()
{
    if (user_write_file("/tmp/v1mem/a/cgroup.procs", "0") != 1)
        return 1;
    // 4 MB against the 1 MB limit left by the table in v1_files, so the task stops partway through
    // and is not expected to return from here.
    return touch(4ul << 20);
}

void v1_files()
{
    // A controller belongs to one hierarchy at a time, so cgroup2 has to give memory up before the
    // v1 mount can take it.
    CHECK_EQ("memory off in cgroup2", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-memory"), 7);
    sys(__NR_mkdir, "/tmp", 0755);
    CHECK_EQ("the v1 mount point", sys(__NR_mkdir, V1, 0755), 0);
    // The controller may stay busy for a while after its last cgroup2 group is removed, so the
    // mount is retried for up to about 3 seconds.
    long r = -EBUSY;
    for (int i = 0; i < 300 && r == -EBUSY; i++) {
        r = sys(__NR_mount, "none", V1, "cgroup", 0, "memory");
        if (r == -EBUSY)
            nap_ms(10);
    }
    CHECK_EQ("a v1 memory hierarchy", r, 0);
    // Everything below works on files inside this mount.
    if (r)
        return;
    CHECK_EQ("a group", sys(__NR_mkdir, "/tmp/v1mem/a", 0755), 0);
    const char *const limit = "/tmp/v1mem/a/memory.limit_in_bytes";
    const char *const memsw = "/tmp/v1mem/a/memory.memsw.limit_in_bytes";
    const bool memsw_on = swap_accounting();
    // 8796093018112 is 2147483647 pages of 4096 bytes; writing "-1" later brings this value back.
    CHECK("no limit reads as the largest", text_is(limit, "8796093018112\n"));
    CHECK("memory+swap files as swap accounting says", memsw_on ? text_is(memsw, "8796093018112\n")
                                                                  : !path_exists(memsw) &&
                                                                        !path_exists("/tmp/v1mem/a/memory.memsw.failcnt"));
    CHECK("the counters start at zero", text_is("/tmp/v1mem/a/memory.usage_in_bytes", "0\n") &&
                                            text_is("/tmp/v1mem/a/memory.failcnt", "0\n") &&
                                            text_is("/tmp/v1mem/a/memory.kmem.usage_in_bytes", "0\n") &&
                                            text_is("/tmp/v1mem/a/memory.kmem.tcp.failcnt", "0\n"));
    // Rows run in order and each refused write must leave the earlier value. The memory limit may
    // not exceed the memory+swap limit: with 2M set, memsw 1M is refused and 4M accepted, then a
    // memory limit of 8M is refused until memsw is lifted with "-1". The final values matter too:
    // the 1M limit and oom_kill_disable 1 set up the waiting task below.
    struct {
        const char *file, *text;
        long result;
        const char *after;
        bool memsw; // only with memory+swap counting
    } const writes[] = {
        {"memory.limit_in_bytes", "2M", 2, "2097152\n", false},
        {"memory.memsw.limit_in_bytes", "1M", -EINVAL, "8796093018112\n", true}, // below memory
        {"memory.memsw.limit_in_bytes", "4M", 2, "4194304\n", true},
        {"memory.limit_in_bytes", "8M", -EINVAL, "2097152\n", true}, // above memory+swap
        {"memory.memsw.limit_in_bytes", "-1", 2, "8796093018112\n", true},
        {"memory.limit_in_bytes", "8M", 2, "8388608\n", false},
        {"memory.memsw.limit_in_bytes", "4M", -EINVAL, "8796093018112\n", true},
        {"memory.limit_in_bytes", "2M", 2, "2097152\n", false},
        {"memory.limit_in_bytes", "1x", -EINVAL, "2097152\n", false},
        {"memory.memsw.limit_in_bytes", "-1", 2, "8796093018112\n", true},
        {"memory.limit_in_bytes", "-1", 2, "8796093018112\n", false},
        {"memory.limit_in_bytes", "1M", 2, "1048576\n", false},
        {"memory.soft_limit_in_bytes", "4096", 4, "4096\n", false},
        {"memory.swappiness", "101", -EINVAL, "60\n", false},
        {"memory.swappiness", "30", 2, "30\n", false},
        {"memory.move_charge_at_immigrate", "4", -EINVAL, "0\n", false},
        {"memory.move_charge_at_immigrate", "3", 1, "3\n", false},
        {"memory.oom_control", "2", -EINVAL, "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n", false},
        {"memory.oom_control", "1", 1, "oom_kill_disable 1\nunder_oom 0\noom_kill 0\n", false},
        {"memory.use_hierarchy", "0", 1, "0\n", false}, // the current value always goes
        {"memory.use_hierarchy", "2", -EINVAL, "0\n", false},
    };
    for (const auto &w : writes) {
        // The rows that remain still read back correctly, because none of them relies on a value
        // set by a skipped one.
        if (!memsw_on && w.memsw)
            continue;
        char path[80] = "/tmp/v1mem/a/";
        strcat(path, w.file);
        long got = user_write_file(path, w.text);
        bool ok = got == w.result && text_is(path, w.after);
        if (!ok)
            printf("  %s write \"%s\": %ld\n", w.file, w.text, got);
        CHECK("a v1 file write answers and reads back", ok);
    }
    CHECK_EQ("the root's limit stays", user_write_file("/tmp/v1mem/memory.limit_in_bytes", "1M"), -EINVAL);
    CHECK_EQ("so does its oom_control", user_write_file("/tmp/v1mem/memory.oom_control", "1"), -EINVAL);
    CHECK("the root is not hierarchical on v1", text_is("/tmp/v1mem/memory.use_hierarchy", "0\n"));
    CHECK_EQ("a child group", sys(__NR_mkdir, "/tmp/v1mem/a/b", 0755), 0);
    // The table showed that writing the current value, 0, is accepted; a real change is refused
    // while a child exists.
    CHECK_EQ("hierarchy cannot change above children", user_write_file("/tmp/v1mem/a/memory.use_hierarchy", "1"),
             -EBUSY);
    CHECK_EQ("the child goes", sys(__NR_rmdir, "/tmp/v1mem/a/b"), 0);
    char buf[2048];
    // "cache 0\n" and "rss 0\n" are 8 and 6 characters, hence 14. The zeros hold because no task
    // has joined the group yet. The next two checks search the same buffer, so this read must come
    // first.
    CHECK("stat starts with the group's own cache",
          rd("/tmp/v1mem/a/memory.stat", buf, sizeof(buf)) > 0 && !strncmp(buf, "cache 0\nrss 0\n", 14));
    CHECK("and names the limit and the totals",
          strstr(buf, "\nhierarchical_memory_limit 1048576\n") && strstr(buf, "\ntotal_cache "));
    CHECK("with swap lines as swap accounting says",
          memsw_on ? strstr(buf, "\nhierarchical_memsw_limit 8796093018112\n") && strstr(buf, "\nswap 0\n")
                   : !strstr(buf, "memsw") && !strstr(buf, "swap "));

    // A group that must not kill: its overrunning task waits until the
    // setting is cleared, then faults again and is killed.
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(overrun_v1_group());
    bool parked = false;
    // Polls for up to about 5 seconds, as the child needs time to join and reach its limit.
    for (int i = 0; i < 500 && !parked; i++) {
        parked = key_of("/tmp/v1mem/a/memory.oom_control", "under_oom") == 1;
        if (!parked)
            nap_ms(10);
    }
    CHECK("the task waits under oom", parked);
    int status = -1;
    // With WNOHANG, 0 means the child exists and has not ended, which tells a waiting task from
    // one already killed.
    CHECK_EQ("still there", sys_wait4((int)pid, &status, 1 /* WNOHANG */, nullptr), 0);
    CHECK_EQ("the killer allowed again", user_write_file("/tmp/v1mem/a/memory.oom_control", "0"), 1);
    // This wait blocks until the task has died, so the counters read below are taken after the
    // kill.
    CHECK_EQ("the task ends", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("killed", killed_by_sigkill(status));
    CHECK("the kill is counted", text_is("/tmp/v1mem/a/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n"));
    CHECK("the limit was met", number_in("/tmp/v1mem/a/memory.failcnt") > 0);
    CHECK_EQ("force_empty on an empty group", user_write_file("/tmp/v1mem/a/memory.force_empty", "0"), 1);
    const long peak = number_in("/tmp/v1mem/a/memory.max_usage_in_bytes");
    // 1l << 20 is 1048576, the limit the table left in place.
    CHECK("max usage stayed within the limit", peak > 0 && peak <= 1l << 20);
    // The reset drops the peak to the current usage rather than to zero, so the next check
    // compares the two files instead of expecting 0.
    CHECK_EQ("max usage reset", user_write_file("/tmp/v1mem/a/memory.max_usage_in_bytes", "0"), 1);
    // Kernel objects freed after the kill may leave part of a page charged.
    CHECK("reads current usage", number_in("/tmp/v1mem/a/memory.max_usage_in_bytes") ==
                                     number_in("/tmp/v1mem/a/memory.usage_in_bytes"));

    r = -EBUSY;
    for (int i = 0; i < 100 && r == -EBUSY; i++) {
        r = sys(__NR_rmdir, "/tmp/v1mem/a");
        if (r == -EBUSY)
            nap_ms(10);
    }
    CHECK_EQ("the group goes", r, 0);
    CHECK_EQ("the hierarchy unmounts", sys(__NR_umount2, V1, 0), 0);
    sys(__NR_rmdir, V1);
}

} // namespace

// The order carries the test. Memory is enabled at the root before g is made and in g before its
// leaf groups, so that each gets its memory files. The high test precedes the kill test because it
// needs g's kill count at 0. v1_files comes last, once g is gone, since it takes the memory
// controller away from cgroup2.
int main(int, char **, char **)
{
    // Remembers whether sysfs was mounted here, so that one already present is left mounted at the
    // end.
    bool mounted_sysfs = false;
    if (!path_exists("/sys/fs")) {
        CHECK_EQ("sysfs mounts on /sys", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
        mounted_sysfs = true;
    }
    CHECK_EQ("cgroup2 mounts", sys(__NR_mount, "none", CG, "cgroup2", 0, 0), 0);
    CHECK_EQ("+memory at the root", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+memory"), 7);
    CHECK_EQ("a group", sys(__NR_mkdir, "/sys/fs/cgroup/g", 0755), 0);
    CHECK_EQ("memory below it", user_write_file("/sys/fs/cgroup/g/cgroup.subtree_control", "+memory"), 7);
    swap_files();
    high_reclaims_without_stopping();
    oom_group_kills_every_member();
    kernel_objects_show_in_memory_stat();
    CHECK_EQ("memory off below g", user_write_file("/sys/fs/cgroup/g/cgroup.subtree_control", "-memory"), 7);
    CHECK_EQ("g goes", sys(__NR_rmdir, "/sys/fs/cgroup/g"), 0);
    v1_files();
    CHECK_EQ("the hierarchy unmounts", sys(__NR_umount2, CG, 0), 0);
    if (mounted_sysfs)
        CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
