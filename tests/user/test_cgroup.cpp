// Control groups as a program sees them: cgroup2 mounted on /sys/fs/cgroup,
// a child group made, a process moved in and out, the procs and events
// files, the limit and subtree_control files with their errors, and the
// membership line of /proc/PID/cgroup, also for a zombie whose group went.
#include "lib/user.h"
#include "lib/thread.h"

namespace {

// Drives the cgroup file system through system calls and compares whole files with expected text.
// The steps run in a fixed order over one shared mounted tree: group a, made by the limits step,
// serves the steps up to migration, which removes it, and the pids controller switched on at the
// root early stays on until a v1 mount claims it. Work that has to join a group or drop rights
// runs in a forked child whose exit status is the number of the failed step, 0 for success.
// Sleeping and echoing children are steered through pipes, and changes that come late are polled
// for with a bound.
constexpr const char *CG = "/sys/fs/cgroup";

long rd(const char *path, char *buf, unsigned long size) { return user_read_file(path, buf, size); }

// Compares the complete contents, so an extra line fails as much as a wrong one. On a read error
// the buffer is neither compared nor printed; the error number appears in the message instead.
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

// "/proc/PID/<name>"
void proc_path(char *out, long pid, const char *name)
{
    char num[16];
    int i = 0;
    // Digits come out lowest first and are turned round below: 407 is collected as 7, 0, 4. The do
    // loop makes 0 yield one digit. The number must not be negative.
    char tmp[16];
    do {
        tmp[i++] = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid);
    int j = 0;
    while (i)
        num[j++] = tmp[--i];
    num[j] = 0;
    strcpy(out, "/proc/");
    strcat(out, num);
    strcat(out, "/");
    strcat(out, name);
}

void num_text(char *out, long v)
{
    char tmp[24];
    int i = 0;
    do {
        tmp[i++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int j = 0;
    while (i)
        out[j++] = tmp[--i];
    out[j++] = '\n';
    out[j] = 0;
}

// A child that blocks reading a pipe until the parent closes it.
long sleeper(int *wfd)
{
    int p[2];
    if (sys(__NR_pipe, p))
        return -1;
    long pid = sys_fork();
    if (pid == 0) {
        // The child has to drop its own copy of the write end, or its read would never see end of
        // file. For the same reason a sleeper forked later keeps an earlier one alive, as it
        // inherits the write end the parent still holds.
        sys_close(p[1]);
        char c;
        sys_read(p[0], &c, 1);
        sys_exit(0);
    }
    sys_close(p[0]);
    *wfd = p[1];
    return pid;
}

// Set when this program mounted sysfs itself, so that main unmounts it at the end just in that
// case.
bool mounted_sysfs;

// The controllers the root offers: all with files, less what the boot's
// "cgroup_disable=memory,io" (the boot-option test) turned off.
const char *root_controllers()
{
    // The two strings are the exact contents of the root's cgroup.controllers. Main and
    // proc_cgroups also compare against the longer one to learn whether io and memory are usable,
    // so a change to it must be made in those places too.
    char cmdline[512];
    if (user_read_file("/proc/cmdline", cmdline, sizeof(cmdline)) > 0 && strstr(cmdline, "cgroup_disable=memory,io"))
        return "cpu pids rdma\n";
    return "cpu io memory pids rdma\n";
}

// Run by itself (user_only=cgroup), no program of the boot has mounted
// cgroup2 before this one; in a run of the whole tier others may have.
bool ran_alone = false;

// Has to come first: every later step works below this mount. It also records whether sysfs was
// missing, because the directory used as the mount point belongs to sysfs.
void mount_and_root_files()
{
    char buf[512];
    if (ran_alone)
        CHECK_EQ("/proc/self/cgroup before any cgroup2 mount is empty", rd("/proc/self/cgroup", buf, sizeof(buf)), 0);
    if (!path_exists("/sys/fs")) {
        CHECK_EQ("sysfs mounts on /sys", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
        mounted_sysfs = true;
    }
    CHECK("/sys/fs/cgroup is a mount point", path_exists(CG));
    CHECK_EQ("cgroup2 mounts", sys(__NR_mount, "none", CG, "cgroup2", 0, 0), 0);
    CHECK("then /proc/self/cgroup ends with the default hierarchy", text_is("/proc/self/cgroup", "0::/\n"));
    CHECK("the root offers the controllers with files", text_is("/sys/fs/cgroup/cgroup.controllers", root_controllers()));
    CHECK_EQ("an empty subtree_control reads as an empty file",
             rd("/sys/fs/cgroup/cgroup.subtree_control", buf, sizeof(buf)), 0);
    CHECK("the root has no cgroup.events", !path_exists("/sys/fs/cgroup/cgroup.events"));
    CHECK("the root has no cgroup.type", !path_exists("/sys/fs/cgroup/cgroup.type"));
    CHECK("features", text_is("/sys/kernel/cgroup/features", "nsdelegate\nmemory_localevents\nmemory_recursiveprot\n"));
    CHECK("delegate", text_is("/sys/kernel/cgroup/delegate",
                                "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\nmemory.oom.group\n"));
    CHECK("no debug files without cgroup_debug", !path_exists("/sys/fs/cgroup/.__DEBUG__.cpu.stat"));
    // A substring is enough here, as the option word must not appear on any mount before
    // mount_options switches it on.
    CHECK("the mount shows no options", rd("/proc/mounts", buf, sizeof(buf)) > 0 && !strstr(buf, "nsdelegate"));
}

// Leaves group a behind, empty and with its limits back at max, for the steps that follow.
void tree_limits()
{
    CHECK_EQ("mkdir makes a group", sys(__NR_mkdir, "/sys/fs/cgroup/a", 0755), 0);
    CHECK("a new group is an empty domain", text_is("/sys/fs/cgroup/a/cgroup.type", "domain\n"));
    CHECK("and not populated", text_is("/sys/fs/cgroup/a/cgroup.events", "populated 0\nfrozen 0\n"));
    // An exact count, so no other group may exist in the tree at this point.
    CHECK("the root counts it", text_is("/sys/fs/cgroup/cgroup.stat", "nr_descendants 1\nnr_dying_descendants 0\n"));
    // Group names are printed in line-based files such as /proc/PID/cgroup, where a newline would
    // split the entry.
    CHECK_EQ("a name with a newline", sys(__NR_mkdir, "/sys/fs/cgroup/a/x\ny", 0755), -EINVAL);

    // A row holds the text, the byte count or error the write returns, and what the file reads
    // afterwards. Refused values and the empty write leave "max" in place; "0x10" is taken as
    // hexadecimal and reads back as 16. The order matters: the last row leaves depth 0, which the
    // next mkdir depends on.
    static const struct {
        const char *text;
        long result;
        const char *after;
    } depth_writes[] = {
        {"-1", -ERANGE, "max\n"},
        {"3x", -EINVAL, "max\n"},
        {"", 0, "max\n"},
        {"0x10", 4, "16\n"},
        {"0", 1, "0\n"},
    };
    for (const auto &w : depth_writes) {
        long r = user_write_file("/sys/fs/cgroup/a/cgroup.max.depth", w.text);
        if (r != w.result || !text_is("/sys/fs/cgroup/a/cgroup.max.depth", w.after))
            printf("  cgroup.max.depth after \"%s\": %ld\n", w.text, r);
        CHECK_EQ("cgroup.max.depth write", r, w.result);
    }
    CHECK_EQ("depth 0 refuses a child", sys(__NR_mkdir, "/sys/fs/cgroup/a/b", 0755), -EAGAIN);
    CHECK_EQ("max restores the depth", user_write_file("/sys/fs/cgroup/a/cgroup.max.depth", "max\n"), 4);
    CHECK_EQ("a child once more", sys(__NR_mkdir, "/sys/fs/cgroup/a/b", 0755), 0);
    // The tree now holds a and a/b, so a cap of 2 at the root is already reached. Creation two
    // levels down fails although a itself has no cap.
    CHECK_EQ("descendants capped at the count", user_write_file("/sys/fs/cgroup/cgroup.max.descendants", "2"), 1);
    CHECK_EQ("refuses creation anywhere below", sys(__NR_mkdir, "/sys/fs/cgroup/a/c", 0755), -EAGAIN);
    CHECK_EQ("descendants back to max", user_write_file("/sys/fs/cgroup/cgroup.max.descendants", "max"), 3);
    CHECK_EQ("rmdir with a live child", sys(__NR_rmdir, "/sys/fs/cgroup/a"), -EBUSY);
    CHECK_EQ("rmdir of the leaf", sys(__NR_rmdir, "/sys/fs/cgroup/a/b"), 0);
    CHECK("the leaf is gone", !path_exists("/sys/fs/cgroup/a/b"));

    // Making th threaded also changes what a reports. The group has to be removed again before the
    // end, because a then returns to a plain domain, and migration expects to read just that.
    CHECK_EQ("a group for threads", sys(__NR_mkdir, "/sys/fs/cgroup/a/th", 0755), 0);
    CHECK_EQ("turns threaded", user_write_file("/sys/fs/cgroup/a/th/cgroup.type", "threaded\n"), 9);
    CHECK("reads threaded", text_is("/sys/fs/cgroup/a/th/cgroup.type", "threaded\n"));
    CHECK("its parent became a thread root", text_is("/sys/fs/cgroup/a/cgroup.type", "domain threaded\n"));
    CHECK_EQ("writing threaded again is nothing", user_write_file("/sys/fs/cgroup/a/th/cgroup.type", "threaded"), 8);
    char buf[64];
    // A process is listed in the domain at the top of its threaded subtree, so the threaded group
    // refuses the process list while its thread list can be read.
    CHECK_EQ("cgroup.procs of a threaded group", rd("/sys/fs/cgroup/a/th/cgroup.procs", buf, sizeof(buf)),
             -EOPNOTSUPP);
    CHECK_EQ("its cgroup.threads reads", rd("/sys/fs/cgroup/a/th/cgroup.threads", buf, sizeof(buf)), 0);
    CHECK("a threaded group offers no domain controller", text_is("/sys/fs/cgroup/a/th/cgroup.controllers", ""));
    CHECK_EQ("the threaded group goes", sys(__NR_rmdir, "/sys/fs/cgroup/a/th"), 0);
}

// Begins with nothing enabled at the root and ends with pids alone, which the groups made by the
// later steps inherit. Controllers go down level by level: a child can enable what its parent
// passes on, and a parent can't withdraw what a child still passes on.
void subtree_control()
{
    // An unknown name, two tokens without a valid sign, and two controllers that exist for v1
    // hierarchies but not here. The file is read again after each, since a refused write must
    // leave no part of itself behind.
    static const struct {
        const char *text;
        long result;
    } bad[] = {
        {"+bogus", -EINVAL}, {"memory", -EINVAL}, {"*pids", -EINVAL}, {"+cpuacct", -EINVAL}, {"+net_cls", -EINVAL},
    };
    for (const auto &b : bad) {
        CHECK_EQ("a malformed subtree_control write", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", b.text),
                 b.result);
        CHECK("leaves subtree_control empty", text_is("/sys/fs/cgroup/cgroup.subtree_control", ""));
    }
    CHECK_EQ("-pids when off is nothing", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-pids"), 5);
    // Two tokens for one controller in a single write: the later one wins, and all 15 bytes count
    // as written.
    CHECK_EQ("+memory -memory", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+memory -memory"), 15);
    char buf[64];
    CHECK_EQ("leaves memory off", rd("/sys/fs/cgroup/cgroup.subtree_control", buf, sizeof(buf)), 0);
    // Two spaces between the tokens are accepted and counted, 5 + 2 + 3 = 10. Reading gives the
    // controllers in the kernel's order, io before pids, not in the order written.
    CHECK_EQ("+pids +io", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+pids  +io"), 10);
    CHECK("enables both", text_is("/sys/fs/cgroup/cgroup.subtree_control", "io pids\n"));
    CHECK("the child may enable them", text_is("/sys/fs/cgroup/a/cgroup.controllers", "io pids\n"));
    CHECK_EQ("the child cannot enable what is not offered",
             user_write_file("/sys/fs/cgroup/a/cgroup.subtree_control", "+memory"), -ENOENT);
    CHECK_EQ("the child enables pids", user_write_file("/sys/fs/cgroup/a/cgroup.subtree_control", "+pids"), 5);
    // Withdrawal has to go from the bottom up, so the child's "-pids" comes next. The root keeps
    // pids and drops just io.
    CHECK_EQ("disabling what a child enables", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-pids"),
             -EBUSY);
    CHECK_EQ("the child lets go", user_write_file("/sys/fs/cgroup/a/cgroup.subtree_control", "-pids"), 5);
    CHECK_EQ("the root disables io", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-io"), 3);
    CHECK("leaving pids", text_is("/sys/fs/cgroup/cgroup.subtree_control", "pids\n"));
    CHECK_EQ("threaded is refused back to domain", user_write_file("/sys/fs/cgroup/a/cgroup.type", "domain"),
             -EINVAL);
}

// Uses group a from the earlier steps and removes it. The child is kept as a zombie over the
// removal and reaped at the very end, since its membership line is what shows the deleted group.
void migration()
{
    int wfd = -1;
    long pid = sleeper(&wfd);
    CHECK("a sleeping child", pid > 0);
    char num[24], path[64], want[64];
    num_text(num, pid);

    // Text, a negative number, a pid with no process, and pid 2, which on Linux is a kernel thread
    // and may not be moved. The group is read once afterwards to show that none of them had an
    // effect.
    static const struct {
        const char *text;
        long result;
    } bad[] = {{"abc", -EINVAL}, {"-3", -EINVAL}, {"99999", -ESRCH}, {"2", -EINVAL}};
    for (const auto &b : bad)
        CHECK_EQ("a bad pid to cgroup.procs", user_write_file("/sys/fs/cgroup/a/cgroup.procs", b.text), b.result);
    CHECK("nothing moved", text_is("/sys/fs/cgroup/a/cgroup.procs", ""));

    struct pollfd32 {
        int fd;
        short events, revents;
    };
    constexpr short POLLPRI = 0x2, POLLERR = 0x8;
    char ev[64];
    long efd = sys_open("/sys/fs/cgroup/a/cgroup.events", O_RDONLY);
    // The read is needed as well as the open: poll reports a change made since this descriptor
    // last read the file, so without it there would be no starting point.
    CHECK("cgroup.events opens", efd >= 0 && sys_read((int)efd, ev, sizeof(ev)) > 0);
    pollfd32 pe = {(int)efd, POLLPRI, 0};
    sys(__NR_poll, &pe, 1, 0);
    CHECK("no change to report yet", !(pe.revents & POLLPRI));
    CHECK_EQ("moving the child in", user_write_file("/sys/fs/cgroup/a/cgroup.procs", num), (long)strlen(num));
    // The earlier poll wrote to this field; it is cleared so that the check looks at the new
    // answer alone.
    pe.revents = 0;
    CHECK_EQ("poll wakes for the population change", sys(__NR_poll, &pe, 1, 2000), 1);
    CHECK_EQ("with priority and error", pe.revents & (POLLPRI | POLLERR), POLLPRI | POLLERR);
    sys_close((int)efd);
    CHECK("cgroup.procs lists it", text_is("/sys/fs/cgroup/a/cgroup.procs", num));
    CHECK("cgroup.threads lists it", text_is("/sys/fs/cgroup/a/cgroup.threads", num));
    CHECK("the group is populated", text_is("/sys/fs/cgroup/a/cgroup.events", "populated 1\nfrozen 0\n"));
    proc_path(path, pid, "cgroup");
    CHECK("its /proc/PID/cgroup names the group", text_is(path, "0::/a\n"));
    CHECK("the writer stayed in the root", text_is("/proc/self/cgroup", "0::/\n"));
    CHECK_EQ("rmdir of a populated group", sys(__NR_rmdir, "/sys/fs/cgroup/a"), -EBUSY);
    CHECK_EQ("a populated group cannot turn threaded", user_write_file("/sys/fs/cgroup/a/cgroup.type", "threaded"),
             -EOPNOTSUPP);
    CHECK("and stays a domain", text_is("/sys/fs/cgroup/a/cgroup.type", "domain\n"));
    CHECK("with its process", text_is("/sys/fs/cgroup/a/cgroup.procs", num));

    // A fork inside the group lands in the group.
    CHECK_EQ("the writer moves itself with 0", user_write_file("/sys/fs/cgroup/a/cgroup.procs", "0"), 1);
    CHECK("and now reads /a", text_is("/proc/self/cgroup", "0::/a\n"));
    // The writer must leave again, or the group would still be populated when it is to be removed.
    CHECK_EQ("back to the root", user_write_file("/sys/fs/cgroup/cgroup.procs", "0"), 1);

    // Closing the last write end ends the child's read, and it exits with 0. It stays a zombie
    // because it is not waited for yet.
    sys_close(wfd);
    int status = -1;
    // The child exits: reap it only after its group is gone.
    for (int i = 0; i < 1000; i++) {
        char st[256];
        proc_path(path, pid, "stat");
        // In the stat file the state letter follows the command name in parentheses, so this
        // pattern finds the zombie state. The loop gives up after 1000 yields, and the checks
        // below then show the failure.
        if (rd(path, st, sizeof(st)) > 0 && strstr(st, ") Z "))
            break;
        sys(__NR_sched_yield);
    }
    CHECK("the zombie left the group's population", text_is("/sys/fs/cgroup/a/cgroup.events",
                                                             "populated 0\nfrozen 0\n"));
    CHECK("and its procs file", text_is("/sys/fs/cgroup/a/cgroup.procs", ""));
    // A zombie no longer counts as a member, so the group can go although its last process has not
    // been reaped.
    CHECK_EQ("the empty group is removed", sys(__NR_rmdir, "/sys/fs/cgroup/a"), 0);
    proc_path(path, pid, "cgroup");
    strcpy(want, "0::/a (deleted)\n");
    CHECK("the zombie's group shows as deleted", text_is(path, want));
    CHECK_EQ("the child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("with status 0", status, 0);
    char stat[128];
    // Compares the first line alone, 17 characters. The second counts removed groups still being
    // torn down, which may not be 0 yet.
    CHECK("the root counts no live descendant",
          rd("/sys/fs/cgroup/cgroup.stat", stat, sizeof(stat)) > 0 && !strncmp(stat, "nr_descendants 0\n", 17));
}

// In a child: joins the group, then forks twice against its limit.
int fork_against_limit()
{
    // The caller has set the limit to 2 with one sleeper inside, so this process is the second
    // member and both forks must fail with EAGAIN. The refusal counter has to start at 0 and go 1,
    // 2. Results: 1 for the join, 2 or 3 for the forks, 4 or 5 for the counter.
    if (user_write_file("/sys/fs/cgroup/p/cgroup.procs", "0") != 1)
        return 1;
    for (int i = 0; i < 2; i++) {
        long pid = sys_fork();
        if (pid == 0)
            sys_exit(0);
        if (pid != -EAGAIN)
            return 2 + i;
        const char *want = i == 0 ? "max 1\n" : "max 2\n";
        if (!text_is("/sys/fs/cgroup/p/pids.events", want))
            return 4 + i;
    }
    return 0;
}

// Group q has no limit of its own; its parent p allows 1. Joining q already fills p, so the fork
// is refused there, yet the event is counted in q, where the forking task lives. The caller then
// checks that p's own counter is still 0, which fork_against_limit needs as its start.
int fork_below_parent_limit()
{
    if (user_write_file("/sys/fs/cgroup/p/q/cgroup.procs", "0") != 1)
        return 1;
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(0);
    if (pid != -EAGAIN)
        return 2;
    if (!text_is("/sys/fs/cgroup/p/q/pids.events", "max 1\n") || !text_is("/sys/fs/cgroup/p/q/pids.current", "1\n") ||
        !text_is("/sys/fs/cgroup/p/pids.current", "1\n"))
        return 3;
    return 0;
}

// Needs pids enabled at the root beforehand. Both helpers that fork in a child rely on the limits
// and members set up just before them, so the order of the steps here is part of the test.
void pids_limits()
{
    CHECK("the root has no pids files", !path_exists("/sys/fs/cgroup/pids.max") &&
                                            !path_exists("/sys/fs/cgroup/pids.current"));
    CHECK_EQ("a group for the limit", sys(__NR_mkdir, "/sys/fs/cgroup/p", 0755), 0);
    CHECK("starts unlimited", text_is("/sys/fs/cgroup/p/pids.max", "max\n"));
    CHECK("and empty", text_is("/sys/fs/cgroup/p/pids.current", "0\n"));
    // 32768 is accepted and 32769 is not, and a refused write leaves the former value. Blanks
    // around "max" are ignored but counted, giving 5. The last row sets 2.
    static const struct {
        const char *text;
        long result;
        const char *after;
    } writes[] = {
        {"32768", 5, "32768\n"}, {"32769", -EINVAL, "32768\n"}, {"-1", -EINVAL, "32768\n"},
        {"4294967296", -EINVAL, "32768\n"}, {"2x", -EINVAL, "32768\n"}, {"0x10", 4, "16\n"},
        {" max\n", 5, "max\n"}, {"2", 1, "2\n"},
    };
    for (const auto &w : writes) {
        long r = user_write_file("/sys/fs/cgroup/p/pids.max", w.text);
        bool ok = r == w.result && text_is("/sys/fs/cgroup/p/pids.max", w.after);
        if (!ok)
            printf("  pids.max write \"%s\": %ld\n", w.text, r);
        CHECK("a pids.max write answers and reads back", ok);
    }

    // A parent's limit, with no task of the parent's own.
    CHECK_EQ("a child group", sys(__NR_mkdir, "/sys/fs/cgroup/p/q", 0755), 0);
    CHECK_EQ("pids for it", user_write_file("/sys/fs/cgroup/p/cgroup.subtree_control", "+pids"), 5);
    CHECK_EQ("the parent's limit at 1", user_write_file("/sys/fs/cgroup/p/pids.max", "1"), 1);
    CHECK_EQ("a fork in the child group meets the parent's limit", run_in_child(fork_below_parent_limit), 0);
    CHECK("the parent's events stay empty", text_is("/sys/fs/cgroup/p/pids.events", "max 0\n"));
    CHECK("and uncounted it when it was reaped", text_is("/sys/fs/cgroup/p/pids.current", "0\n"));
    // Switched off and removed before p gets members of its own in the next part.
    CHECK_EQ("pids off for the child group", user_write_file("/sys/fs/cgroup/p/cgroup.subtree_control", "-pids"), 5);
    CHECK_EQ("the child group goes", sys(__NR_rmdir, "/sys/fs/cgroup/p/q"), 0);
    CHECK_EQ("the limit at 2", user_write_file("/sys/fs/cgroup/p/pids.max", "2"), 1);

    int wfd1 = -1, wfd2 = -1;
    // This sleeper takes one of the two places, so that the next child joining the group fills it.
    long s1 = sleeper(&wfd1);
    char num[24];
    num_text(num, s1);
    CHECK_EQ("one sleeper joins", user_write_file("/sys/fs/cgroup/p/cgroup.procs", num), (long)strlen(num));
    CHECK("it is counted", text_is("/sys/fs/cgroup/p/pids.current", "1\n"));
    CHECK_EQ("a second task in the group forks against the limit of 2", run_in_child(fork_against_limit), 0);
    CHECK("the refused children were never counted", text_is("/sys/fs/cgroup/p/pids.current", "1\n"));

    CHECK_EQ("the limit at 1", user_write_file("/sys/fs/cgroup/p/pids.max", "1"), 1);
    long s2 = sleeper(&wfd2);
    num_text(num, s2);
    // The limit holds back forks, not moves: with the limit at 1 and one member, the second still
    // gets in and current reads 2.
    CHECK_EQ("moving into a full group succeeds", user_write_file("/sys/fs/cgroup/p/cgroup.procs", num),
             (long)strlen(num));
    CHECK("and leaves current above max", text_is("/sys/fs/cgroup/p/pids.current", "2\n"));
    // The second sleeper inherited the write end of the first one's pipe. Both ends have to be
    // closed before the first wait, or s1 would never see end of file and the wait would hang.
    sys_close(wfd1);
    sys_close(wfd2);
    int status;
    CHECK_EQ("first sleeper reaped", sys_wait4((int)s1, &status, 0, nullptr), s1);
    CHECK_EQ("second sleeper reaped", sys_wait4((int)s2, &status, 0, nullptr), s2);
    CHECK("the released tasks are uncounted", text_is("/sys/fs/cgroup/p/pids.current", "0\n"));
    CHECK_EQ("and the group", sys(__NR_rmdir, "/sys/fs/cgroup/p"), 0);
}

// The number after "<key> " in a flat-keyed file, -1 when absent.
long key_of(const char *path, const char *key)
{
    char buf[512];
    if (rd(path, buf, sizeof(buf)) <= 0)
        return -1;
    // The key must stand at the start of a line and be followed by a space, so "oom" is not
    // mistaken for "oom_kill". An unreadable or empty file gives -1 just as a missing key does.
    size_t kl = strlen(key);
    for (char *line = buf; *line;) {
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

// Returns -1 when the file can't be read or does not start with a digit, which includes the word
// "max". Callers comparing with a lower bound therefore fail on an unreadable file.
long number_in(const char *path)
{
    char buf[64];
    if (rd(path, buf, sizeof(buf)) <= 0 || buf[0] < '0' || buf[0] > '9')
        return -1;
    long v = 0;
    for (const char *d = buf; *d >= '0' && *d <= '9'; d++)
        v = v * 10 + (*d - '0');
    return v;
}

// 1 MB, or 256 pages of 4096 bytes; the fault count expected in statistics_in_memory_group follows
// from it.
constexpr unsigned long MEMCG_TOUCH = 1ul << 20;

// A memory.stat value, -1 when the line is missing.
long stat_of(const char *path, const char *key)
{
    // The same search as key_of with a larger buffer, because memory.stat has many more lines than
    // 512 bytes can hold once its values grow.
    static char text[2048];
    if (rd(path, text, sizeof(text)) <= 0)
        return -1;
    size_t kl = strlen(key);
    for (const char *line = text; *line;) {
        if (!strncmp(line, key, kl) && line[kl] == ' ') {
            long v = 0;
            for (const char *d = line + kl + 1; *d >= '0' && *d <= '9'; d++)
                v = v * 10 + (*d - '0');
            return v;
        }
        const char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return -1;
}

constexpr unsigned long MEMCG_FILE_STAT = 256ul << 10;
constexpr const char *M_STAT = "/sys/fs/cgroup/m/memory.stat";
// Up to 32 pages of a group's statistic wait in a per-CPU delta, so two
// reads can disagree with the truth by 64 between them; a few more for the
// child's own first writes after the fork.
constexpr long STAT_SLACK = (2 * 32 + 8) * 4096;

// Joins /m; the group's statistics follow 1 MB of touched anonymous
// memory, its faults, the stacks of five children it forks and a 256 KB
// file it writes, and fall back when they go. Exits with the failed step.
int statistics_in_memory_group()
{
    // Joining comes before the first readings, because memory is charged to the group a task is in
    // when it touches the page. Each result from 1 to 12 names one step, so a failed run shows
    // where it stopped.
    if (user_write_file("/sys/fs/cgroup/m/cgroup.procs", "0") != 1)
        return 1;
    long anon0 = stat_of(M_STAT, "anon"), faults0 = stat_of(M_STAT, "pgfault");
    long p = sys(__NR_mmap, 0, MEMCG_TOUCH, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The raw call returns either an address or a small negative error; just -1 to -4095 are
    // errors.
    if (p < 0 && p > -4096)
        return 2;
    // One write per page is what makes the kernel supply it. The volatile access keeps the
    // compiler from dropping stores that nobody reads.
    for (unsigned long off = 0; off < MEMCG_TOUCH; off += 4096)
        reinterpret_cast<volatile char *>(p)[off] = 1;
    long anon = stat_of(M_STAT, "anon");
    // The growth has to lie within 1048576 plus or minus 294912 bytes, the slack being 72 pages.
    if (anon < anon0 + (long)MEMCG_TOUCH - STAT_SLACK || anon > anon0 + (long)MEMCG_TOUCH + STAT_SLACK) {
        printf("  anon %ld after %ld\n", anon, anon0);
        return 3;
    }
    // 256 pages mean 256 faults, of which up to 32 may still wait in a per-CPU delta.
    if (stat_of(M_STAT, "pgfault") < faults0 + 256 - 32)
        return 4;
    if (sys(__NR_munmap, p, MEMCG_TOUCH))
        return 5;
    if (stat_of(M_STAT, "anon") > anon0 + STAT_SLACK)
        return 6;

    // Five stacks (8 kB each) pass the 32 kB a delta may hold.
    long stack0 = stat_of(M_STAT, "kernel_stack");
    int wfd[5];
    long pids[5];
    // The children are forked by a member and so belong to the group themselves. The statistic is
    // read while all five are alive and blocked, before the pipes are closed.
    for (int i = 0; i < 5; i++)
        pids[i] = sleeper(&wfd[i]);
    long stack = stat_of(M_STAT, "kernel_stack");
    // Each later sleeper holds the earlier pipes too: close all, then reap.
    for (int i = 0; i < 5; i++)
        sys_close(wfd[i]);
    for (int i = 0; i < 5; i++) {
        int status;
        sys_wait4((int)pids[i], &status, 0, nullptr);
    }
    // Five stacks are 40960 bytes, of which 32768 may be pending, so at least 8192 must show.
    if (stack < stack0 + 5 * 8192 - 32 * 1024) {
        printf("  kernel_stack %ld after %ld\n", stack, stack0);
        return 7;
    }

    long file0 = stat_of(M_STAT, "file");
    constexpr int O_CREAT = 0100, O_TRUNC = 01000;
    long fd = sys_open("/memcg-stat-file", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return 8;
    static char block[4096];
    memset(block, 's', sizeof(block));
    for (unsigned long done = 0; done < MEMCG_FILE_STAT; done += sizeof(block))
        if (sys_write((int)fd, block, sizeof(block)) != (long)sizeof(block))
            return 9;
    sys_close((int)fd);
    long file = stat_of(M_STAT, "file");
    if (file < file0 + (long)MEMCG_FILE_STAT - STAT_SLACK) {
        printf("  file %ld after %ld\n", file, file0);
        return 10;
    }
    // Removing the name frees the file's cached pages, as the descriptor is closed already; the
    // statistic then has to fall back.
    if (sys(__NR_unlink, "/memcg-stat-file"))
        return 11;
    if (stat_of(M_STAT, "file") > file0 + STAT_SLACK)
        return 12;
    return 0;
}

// Joins /m, touches 1 MB of fresh anonymous memory and checks that the
// group's usage covers it, then lets it go.
int touch_in_memory_group()
{
    // Read before joining, so the child's own charges count as growth. Unlike the statistics, the
    // usage gets no slack here: 1 MB touched must raise it by at least 1048576.
    long before = number_in("/sys/fs/cgroup/m/memory.current");
    if (user_write_file("/sys/fs/cgroup/m/cgroup.procs", "0") != 1)
        return 1;
    long p = sys(__NR_mmap, 0, MEMCG_TOUCH, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p < 0 && p > -4096)
        return 2;
    for (unsigned long off = 0; off < MEMCG_TOUCH; off += 4096)
        reinterpret_cast<volatile char *>(p)[off] = 1;
    long during = number_in("/sys/fs/cgroup/m/memory.current");
    if (before < 0 || during < before + (long)MEMCG_TOUCH)
        return 3;
    if (sys(__NR_munmap, p, MEMCG_TOUCH))
        return 4;
    return 0;
}

// Joins /m with its 1 MB limit and touches 8 MB: the charges are refused.
int overrun_memory_group()
{
    // The caller has set the limit before starting this. Success for the test is that the loop
    // does not finish: the group's killer ends the process, and reaching the return of 0 is the
    // failure.
    if (user_write_file("/sys/fs/cgroup/m/cgroup.procs", "0") != 1)
        return 1;
    constexpr unsigned long size = 8ul << 20;
    long p = sys(__NR_mmap, 0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p < 0 && p > -4096)
        return 2;
    for (unsigned long off = 0; off < size; off += 4096)
        reinterpret_cast<volatile char *>(p)[off] = 1;
    return 0;
}

constexpr unsigned long MEMCG_FILE = 256ul << 10;

// Joins /m/n and leaves 256 KB of tmpfs pages charged to it.
int write_file_in_memory_group()
{
    // The file is left behind when the child exits. Its pages then hold a charge on the group
    // without any member, which is the state the caller wants; the caller also removes the file.
    if (user_write_file("/sys/fs/cgroup/m/n/cgroup.procs", "0") != 1)
        return 1;
    constexpr int O_CREAT = 0100, O_TRUNC = 01000;
    long fd = sys_open("/memcg-file", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return 2;
    static char block[4096];
    memset(block, 'm', sizeof(block));
    for (unsigned long done = 0; done < MEMCG_FILE; done += sizeof(block))
        if (sys_write((int)fd, block, sizeof(block)) != (long)sizeof(block))
            return 3;
    sys_close((int)fd);
    return 0;
}

// Page-cache charges outlive the group that made them: its removal keeps
// them on the parent, and freeing the pages later uncharges them there.
void memory_charges_outlive_a_removed_group()
{
    CHECK_EQ("memory below /m", user_write_file("/sys/fs/cgroup/m/cgroup.subtree_control", "+memory"), 7);
    CHECK_EQ("a child group", sys(__NR_mkdir, "/sys/fs/cgroup/m/n", 0755), 0);
    // The comparison value for the end, taken before the child charges anything.
    long base = number_in("/sys/fs/cgroup/m/memory.current");
    CHECK_EQ("a child writes a file in it", run_in_child(write_file_in_memory_group), 0);
    CHECK("the child group is charged", number_in("/sys/fs/cgroup/m/n/memory.current") >= (long)MEMCG_FILE);
    // Memory control is withdrawn and the group removed while the file's pages still exist, so the
    // charge has to be carried by m from here on.
    CHECK_EQ("memory off below /m", user_write_file("/sys/fs/cgroup/m/cgroup.subtree_control", "-memory"), 7);
    CHECK_EQ("the charged group goes", sys(__NR_rmdir, "/sys/fs/cgroup/m/n"), 0);
    // The base may hold pre-charged stock and kernel objects of earlier
    // children that drain meanwhile: the file's pages are what must stay.
    CHECK("the parent still carries the charges", number_in("/sys/fs/cgroup/m/memory.current") >= (long)MEMCG_FILE);
    CHECK_EQ("the file goes", sys(__NR_unlink, "/memcg-file"), 0);
    CHECK("and its charges with it", number_in("/sys/fs/cgroup/m/memory.current") < base + (long)MEMCG_FILE);
}

// Enables memory at the root for its own duration and withdraws it at the end. The group starts
// untouched, is written to, then charged by children first without and then with a limit. That
// order matters: the children measuring usage need more than the 1 MB that is set later.
void memory_files()
{
    CHECK_EQ("+memory at the root", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+memory"), 7);
    CHECK("the root has no memory.max", !path_exists("/sys/fs/cgroup/memory.max") &&
                                            !path_exists("/sys/fs/cgroup/memory.current"));
    CHECK_EQ("a group for memory", sys(__NR_mkdir, "/sys/fs/cgroup/m", 0755), 0);
    CHECK("starts unlimited", text_is("/sys/fs/cgroup/m/memory.max", "max\n") &&
                                  text_is("/sys/fs/cgroup/m/memory.high", "max\n") &&
                                  text_is("/sys/fs/cgroup/m/memory.min", "0\n") &&
                                  text_is("/sys/fs/cgroup/m/memory.low", "0\n"));
    CHECK("empty", text_is("/sys/fs/cgroup/m/memory.current", "0\n"));
    CHECK("no events", text_is("/sys/fs/cgroup/m/memory.events", "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n"));
    CHECK("no oom.group", text_is("/sys/fs/cgroup/m/memory.oom.group", "0\n"));
    CHECK("the root has memory.stat", path_exists("/sys/fs/cgroup/memory.stat"));
    {
        static const char *const keys[] = {
            "anon", "file", "kernel_stack", "percpu", "sock", "shmem", "file_mapped", "file_dirty",
            "file_writeback", "inactive_anon", "active_anon", "inactive_file", "active_file", "unevictable",
            "slab_reclaimable", "slab_unreclaimable", "slab", "workingset_refault_anon", "workingset_refault_file",
            "workingset_activate_anon", "workingset_activate_file", "workingset_restore_anon",
            "workingset_restore_file", "workingset_nodereclaim", "pgfault", "pgmajfault", "pgrefill", "pgscan",
            "pgsteal", "pgactivate", "pgdeactivate", "pglazyfree", "pglazyfreed"};
        static char text[2048];
        bool ok = rd(M_STAT, text, sizeof(text)) > 0;
        const char *line = text;
        for (const char *k : keys) {
            size_t kl = strlen(k);
            // Each line must be the key followed by " 0" and a newline, and the position moves on
            // by that length: "anon 0\n" is 4 + 3 = 7 characters. Checking at a moving position
            // proves the order, and the end test after the loop proves that no line is left over.
            ok = ok && !strncmp(line, k, kl) && !strncmp(line + kl, " 0\n", 3);
            if (!ok) {
                printf("  memory.stat at \"%s\": \"%.40s\"\n", k, line);
                break;
            }
            line += kl + 3;
        }
        CHECK("a new group's memory.stat lists every line at 0, in order", ok && !*line);
    }
    // Sizes take a suffix in either case: "64M" reads back as 67108864 and " 1g\n" as 1073741824.
    // A limit is rounded down to whole pages, 4097 to 4096. The rows run in order and end with max
    // and high unlimited again, so that they don't hold back the children below; low keeps its 1
    // MB.
    static const struct {
        const char *file, *text;
        long result;
        const char *after;
    } writes[] = {
        {"memory.max", "64M", 3, "67108864\n"}, {"memory.max", " 1g\n", 4, "1073741824\n"},
        {"memory.max", "4097", 4, "4096\n"},     {"memory.max", "12x", -EINVAL, "4096\n"},
        {"memory.max", "max", 3, "max\n"},
        {"memory.high", "8M", 2, "8388608\n"},   {"memory.high", "max\n", 4, "max\n"},
        {"memory.low", "1M", 2, "1048576\n"},    {"memory.low", "-1", -EINVAL, "1048576\n"},
        {"memory.min", "4k", 2, "4096\n"},       {"memory.min", "0", 1, "0\n"},
        {"memory.oom.group", "1", 1, "1\n"},     {"memory.oom.group", "2", -EINVAL, "1\n"},
        {"memory.oom.group", "0x0", 3, "0\n"},
    };
    for (const auto &w : writes) {
        char path[64] = "/sys/fs/cgroup/m/";
        strcat(path, w.file);
        long r = user_write_file(path, w.text);
        bool ok = r == w.result && text_is(path, w.after);
        if (!ok)
            printf("  %s write \"%s\": %ld\n", w.file, w.text, r);
        CHECK("a memory file write answers and reads back", ok);
    }
    CHECK_EQ("a child charges the group", run_in_child(touch_in_memory_group), 0);
    // Some charges may remain after the child, so the usage is compared with the 1 MB it touched
    // and not with 0.
    CHECK("and the charges went with the pages", number_in("/sys/fs/cgroup/m/memory.current") < (long)MEMCG_TOUCH);
    CHECK_EQ("memory.stat follows a child's anonymous memory, stacks and file", run_in_child(statistics_in_memory_group),
             0);
    CHECK_EQ("a 1 MB limit", user_write_file("/sys/fs/cgroup/m/memory.max", "1M"), 2);
    CHECK("a child past the limit does not finish", run_in_child(overrun_memory_group) != 0);
    CHECK("the group stays within its limit", number_in("/sys/fs/cgroup/m/memory.current") <= 1l << 20);
    CHECK("the limit was hit", key_of("/sys/fs/cgroup/m/memory.events", "max") > 0);
    CHECK("the local events saw it too", key_of("/sys/fs/cgroup/m/memory.events.local", "max") > 0);
    // Exactly one kill is expected, the overrunning child, which was the group's sole member.
    CHECK_EQ("the group's killer took one task", key_of("/sys/fs/cgroup/m/memory.events", "oom_kill"), 1);
    CHECK_EQ("counted locally too", key_of("/sys/fs/cgroup/m/memory.events.local", "oom_kill"), 1);
    // Lifted before the next part, which charges m again through a child group.
    CHECK_EQ("the limit lifted", user_write_file("/sys/fs/cgroup/m/memory.max", "max"), 3);
    memory_charges_outlive_a_removed_group();
    CHECK_EQ("the group goes", sys(__NR_rmdir, "/sys/fs/cgroup/m"), 0);
    CHECK_EQ("-memory at the root", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-memory"), 7);
}

// The first number after "usage_usec " in a cpu.stat file, -1 when absent.
long usage_of(const char *path)
{
    // Relies on the usage line being the first of the file; any other beginning gives -1.
    char buf[256];
    if (rd(path, buf, sizeof(buf)) <= 0 || strncmp(buf, "usage_usec ", 11))
        return -1;
    long v = 0;
    for (const char *p = buf + 11; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

int spin_in_t()
{
    if (user_write_file("/sys/fs/cgroup/s/t/cgroup.procs", "0") != 1)
        return 1;
    // The volatile variable forces 20 million real additions, so the group collects processor time
    // that can be measured.
    volatile unsigned long x = 0;
    for (unsigned long i = 0; i < 20000000ul; i++)
        x = x + i;
    return 0;
}

void cpu_statistics()
{
    char buf[256];
    // Searching with the leading newline finds the names at the start of a line, and comparing the
    // two positions proves their order.
    CHECK("the root's cpu.stat has the three lines in order",
          rd("/sys/fs/cgroup/cpu.stat", buf, sizeof(buf)) > 0 && !strncmp(buf, "usage_usec ", 11) &&
              strstr(buf, "\nuser_usec ") && strstr(buf, "\nsystem_usec ") &&
              strstr(buf, "\nuser_usec ") < strstr(buf, "\nsystem_usec "));
    CHECK_EQ("a group", sys(__NR_mkdir, "/sys/fs/cgroup/s", 0755), 0);
    CHECK_EQ("a busy child group", sys(__NR_mkdir, "/sys/fs/cgroup/s/t", 0755), 0);
    CHECK_EQ("an idle child group", sys(__NR_mkdir, "/sys/fs/cgroup/s/u", 0755), 0);
    CHECK("a new group has used nothing", text_is("/sys/fs/cgroup/s/cpu.stat",
                                                  "usage_usec 0\nuser_usec 0\nsystem_usec 0\n"));
    CHECK_EQ("a process spins in the child group", run_in_child(spin_in_t), 0);
    // The parent is read first on purpose: the child group's time then has to be gathered by that
    // read itself. The spinning process is already gone, so no time is added between the two reads
    // and the values must be equal.
    long parent = usage_of("/sys/fs/cgroup/s/cpu.stat");
    long busy = usage_of("/sys/fs/cgroup/s/t/cpu.stat");
    if (parent <= 0 || parent != busy)
        printf("  usage: s %ld, s/t %ld\n", parent, busy);
    CHECK("the child's time reaches the parent when the parent is read", parent > 1000);
    CHECK("and equals the child's", parent == busy);
    CHECK("the idle group stays at zero", text_is("/sys/fs/cgroup/s/u/cpu.stat",
                                                   "usage_usec 0\nuser_usec 0\nsystem_usec 0\n"));
    CHECK_EQ("remove the idle group", sys(__NR_rmdir, "/sys/fs/cgroup/s/u"), 0);
    CHECK_EQ("remove the busy group", sys(__NR_rmdir, "/sys/fs/cgroup/s/t"), 0);
    // Time once gathered stays with the parent, exactly the same figure after both child groups
    // are gone.
    CHECK("the parent keeps the time of the removed child", usage_of("/sys/fs/cgroup/s/cpu.stat") == parent);
    CHECK_EQ("remove the group", sys(__NR_rmdir, "/sys/fs/cgroup/s"), 0);
}

// The argument block of clone3, eleven 64-bit words or 88 bytes. The kernel reads it by position
// and takes the size from the call, so the order of the fields is fixed and the group's descriptor
// has to be the last.
struct clone_args_rec {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    u64 set_tid, set_tid_size, cgroup;
};

// clone3 into the group behind fd: the child reports its own
// /proc/self/cgroup line by its exit status (0 when it reads want).
long clone_into(long fd, const char *want)
{
    clone_args_rec rec = {};
    // Bit 33 asks for the child to be created in the group given by the descriptor. With no stack
    // set the child goes on as after a fork, on its copy of this frame.
    rec.flags = 1ull << 33;
    rec.exit_signal = 17;
    rec.cgroup = (u64)fd;
    long pid = sys(__NR_clone3, &rec, sizeof(rec));
    if (pid == 0)
        sys_exit(text_is("/proc/self/cgroup", want) ? 0 : 1);
    // A refused call comes back as its negative error, which is what most callers look for.
    // Otherwise the wait status is returned: 0 if the child read the wanted line, 256 if it exited
    // with 1. A failed wait gives -1000, outside the range of errors.
    if (pid < 0)
        return pid;
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1000;
    return status;
}

void clone_into_cgroup()
{
    constexpr int O_DIRECTORY = 040000, O_PATH = 010000000;
    CHECK_EQ("a target group", sys(__NR_mkdir, "/sys/fs/cgroup/k", 0755), 0);
    // All four descriptors are opened before the group goes, because the last case needs one that
    // refers to a removed group. An open descriptor does not keep the group from being removed.
    long dfd = sys_open("/sys/fs/cgroup/k", O_RDONLY | O_DIRECTORY);
    long pfd = sys_open("/sys/fs/cgroup/k", O_PATH | O_DIRECTORY);
    long ffd = sys_open("/sys/fs/cgroup/k/cgroup.procs", O_RDONLY);
    long rfd = sys_open("/", O_RDONLY | O_DIRECTORY);
    CHECK("the descriptors open", dfd >= 0 && pfd >= 0 && ffd >= 0 && rfd >= 0);
    CHECK_EQ("the child starts in the group", clone_into(dfd, "0::/k\n"), 0);
    CHECK_EQ("a path-only descriptor serves as well", clone_into(pfd, "0::/k\n"), 0);
    CHECK_EQ("a file of the group is no group", clone_into(ffd, ""), -EBADF);
    CHECK_EQ("nor is a directory elsewhere", clone_into(rfd, ""), -EBADF);
    // A number taken to be far above any descriptor this program has open.
    CHECK_EQ("nor a closed descriptor", clone_into(900, ""), -EBADF);
    CHECK_EQ("the group empties and goes", sys(__NR_rmdir, "/sys/fs/cgroup/k"), 0);
    CHECK_EQ("a removed group", clone_into(dfd, ""), -ENOENT);
    sys_close((int)dfd);
    sys_close((int)pfd);
    sys_close((int)ffd);
    sys_close((int)rfd);
}

constexpr long CLONE_NEWCGROUP = 0x02000000;

int ns_view()
{
    // The group joined here becomes the root of the view when the name space is split off, so the
    // line reads "/" first and "/b" after the move into n/b. The writes still use full paths,
    // since the mount itself is unchanged. Entering the name space the process is already in must
    // leave the line as it was.
    if (user_write_file("/sys/fs/cgroup/n/cgroup.procs", "0") != 1)
        return 1;
    if (sys(__NR_unshare, CLONE_NEWCGROUP) != 0)
        return 2;
    if (!text_is("/proc/self/cgroup", "0::/\n"))
        return 3;
    if (user_write_file("/sys/fs/cgroup/n/b/cgroup.procs", "0") != 1)
        return 4;
    if (!text_is("/proc/self/cgroup", "0::/b\n"))
        return 5;
    long fd = sys_open("/proc/self/ns/cgroup", O_RDONLY);
    if (fd < 0 || sys(__NR_setns, fd, CLONE_NEWCGROUP) != 0)
        return 6;
    sys_close((int)fd);
    if (!text_is("/proc/self/cgroup", "0::/b\n"))
        return 7;
    return 0;
}

// Giving up user 0 also gives up the capability that unshare needs. It can't be undone, so it
// happens in a child.
int ns_unprivileged()
{
    if (sys(__NR_setuid, 65534) != 0)
        return 1;
    return sys(__NR_unshare, CLONE_NEWCGROUP) == -EPERM ? 0 : 2;
}

void cgroup_namespaces()
{
    char self_ns[64];
    CHECK_EQ("a group for the name space", sys(__NR_mkdir, "/sys/fs/cgroup/n", 0755), 0);
    CHECK_EQ("and one below it", sys(__NR_mkdir, "/sys/fs/cgroup/n/b", 0755), 0);
    CHECK_EQ("a view rooted at the unsharing group", run_in_child(ns_view), 0);
    CHECK_EQ("unshare without CAP_SYS_ADMIN", run_in_child(ns_unprivileged), 0);
    long n1 = sys(__NR_readlink, "/proc/self/ns/cgroup", self_ns, sizeof(self_ns) - 1);
    // The initial name space has a fixed inode number, and the text compared is 19 characters
    // long. The parent is still in it because the unsharing was done by children.
    CHECK("the initial name space", n1 > 0 && !strncmp(self_ns, "cgroup:[4026531835]", 19));
    CHECK_EQ("the groups go", sys(__NR_rmdir, "/sys/fs/cgroup/n/b"), 0);
    CHECK_EQ("both", sys(__NR_rmdir, "/sys/fs/cgroup/n"), 0);
}

// Looks for the word anywhere in the whole mount table, not on a particular mount's line.
bool mounts_show(const char *word)
{
    static char buf[8192];
    return user_read_file("/proc/mounts", buf, sizeof(buf)) > 0 && strstr(buf, word);
}

// A child that echoes each byte from one pipe to another until end of file.
long echoer(int *to, int *from)
{
    int a[2], b[2];
    if (sys(__NR_pipe, a) || sys(__NR_pipe, b))
        return -1;
    long pid = sys_fork();
    if (pid == 0) {
        // Without this close the child would hold its own input pipe open and never reach end of
        // file. It runs until the caller closes *to or until a signal ends it.
        sys_close(a[1]);
        sys_close(b[0]);
        char c;
        while (sys_read(a[0], &c, 1) == 1)
            sys_write(b[1], &c, 1);
        sys_exit(0);
    }
    sys_close(a[0]);
    sys_close(b[1]);
    *to = a[1];
    *from = b[0];
    return pid;
}

struct pollfd32 {
    int fd;
    short events, revents;
};

// The byte the echoer sends back within ms milliseconds, or -1.
int echoed(int from, int ms)
{
    // Waits for readable input first, so a child that does not run yields -1 after ms milliseconds
    // and not a blocked read. A byte sent to a stopped child is not lost: it stays in the pipe and
    // is answered once the child runs again.
    pollfd32 p = {from, 0x1, 0};
    char c;
    if (sys(__NR_poll, &p, 1, ms) != 1 || sys_read(from, &c, 1) != 1)
        return -1;
    return c;
}

// Polls a cgroup.events file until its frozen line reads want.
bool frozen_becomes(const char *events, int want)
{
    const char *line = want ? "frozen 1\n" : "frozen 0\n";
    char buf[64];
    // Up to 200 rounds with a poll of no descriptors as a 10 ms pause, about 2 seconds in all.
    // Stopping tasks takes time, so one read right after the write would be too early.
    for (int i = 0; i < 200; i++) {
        if (rd(events, buf, sizeof(buf)) > 0 && strstr(buf, line))
            return true;
        sys(__NR_poll, nullptr, 0, 10);
    }
    printf("  %s reads \"%s\"\n", events, buf);
    return false;
}

// True when the file has changed since efd was last read; the caller must have read it once before
// the change.
bool events_notified(long efd, int ms)
{
    pollfd32 p = {(int)efd, 0x2, 0};
    return sys(__NR_poll, &p, 1, ms) == 1 && (p.revents & 0x2);
}

// Tells apart a group's own request, in cgroup.freeze, and its actual state, in cgroup.events,
// which depends on its ancestors as well. The letters sent run from a to e, so an answer shows
// which message it belongs to.
void freezer()
{
    CHECK_EQ("a group to freeze", sys(__NR_mkdir, "/sys/fs/cgroup/f", 0755), 0);
    CHECK_EQ("with a child group", sys(__NR_mkdir, "/sys/fs/cgroup/f/c", 0755), 0);
    static const struct {
        const char *text;
        long result;
    } bad[] = {{"2", -ERANGE}, {"-1", -ERANGE}, {"x", -EINVAL}};
    for (const auto &b : bad)
        CHECK_EQ("a bad cgroup.freeze write", user_write_file("/sys/fs/cgroup/f/cgroup.freeze", b.text), b.result);
    CHECK("leaves it thawed", text_is("/sys/fs/cgroup/f/cgroup.freeze", "0\n") &&
                                  text_is("/sys/fs/cgroup/f/cgroup.events", "populated 0\nfrozen 0\n"));

    CHECK_EQ("freezing the empty child group", user_write_file("/sys/fs/cgroup/f/c/cgroup.freeze", "1\n"), 2);
    // With no task to stop there is nothing to wait for, so a single read is enough.
    CHECK("reports it frozen at once", text_is("/sys/fs/cgroup/f/c/cgroup.events", "populated 0\nfrozen 1\n"));
    CHECK("its parent stays thawed", text_is("/sys/fs/cgroup/f/cgroup.events", "populated 0\nfrozen 0\n"));
    CHECK_EQ("thawing it", user_write_file("/sys/fs/cgroup/f/c/cgroup.freeze", "0"), 1);
    CHECK("reads thawed", text_is("/sys/fs/cgroup/f/c/cgroup.events", "populated 0\nfrozen 0\n"));

    int to = -1, from = -1;
    long pid = echoer(&to, &from);
    CHECK("an echoing child", pid > 0);
    char num[24];
    num_text(num, pid);
    CHECK_EQ("moves into the child group", user_write_file("/sys/fs/cgroup/f/c/cgroup.procs", num),
             (long)strlen(num));
    CHECK("and answers", sys_write(to, "a", 1) == 1 && echoed(from, 2000) == 'a');

    CHECK_EQ("freezing the parent", user_write_file("/sys/fs/cgroup/f/cgroup.freeze", "1"), 1);
    CHECK("the child group freezes once its task is parked", frozen_becomes("/sys/fs/cgroup/f/c/cgroup.events", 1));
    // Read once without waiting: the only task below f sits in f/c, which has just been seen
    // frozen.
    CHECK("and so does the parent", text_is("/sys/fs/cgroup/f/cgroup.events", "populated 1\nfrozen 1\n"));
    CHECK("the child group's own request stays 0", text_is("/sys/fs/cgroup/f/c/cgroup.freeze", "0\n"));
    CHECK_EQ("writing 1 again", user_write_file("/sys/fs/cgroup/f/cgroup.freeze", "1"), 1);
    CHECK("changes nothing", text_is("/sys/fs/cgroup/f/cgroup.events", "populated 1\nfrozen 1\n"));
    // The b stays unread in the pipe for as long as the group is frozen; the answer is collected
    // after the thaw below. 300 ms of silence stand for not running.
    CHECK("a frozen child does not run", sys_write(to, "b", 1) == 1 && echoed(from, 300) == -1);

    // The child group's own request and release under a frozen parent.
    char ev[64];
    // Opened and read before the request, so that the notification check has a state to compare
    // with.
    long efd = sys_open("/sys/fs/cgroup/f/c/cgroup.events", O_RDONLY);
    CHECK("the child group's events open", efd >= 0 && sys_read((int)efd, ev, sizeof(ev)) > 0);
    CHECK_EQ("the child group asks to freeze too", user_write_file("/sys/fs/cgroup/f/c/cgroup.freeze", "1"), 1);
    CHECK_EQ("and takes it back", user_write_file("/sys/fs/cgroup/f/c/cgroup.freeze", "0"), 1);
    CHECK("its events file is notified", events_notified(efd, 2000));
    sys_close((int)efd);
    CHECK("yet it stays frozen under its parent", text_is("/sys/fs/cgroup/f/c/cgroup.events", "populated 1\nfrozen 1\n"));
    CHECK("and still does not run", echoed(from, 300) == -1);

    CHECK_EQ("thawing the parent", user_write_file("/sys/fs/cgroup/f/cgroup.freeze", "0"), 1);
    CHECK("the parent reads thawed", frozen_becomes("/sys/fs/cgroup/f/cgroup.events", 0));
    CHECK("the child group too", text_is("/sys/fs/cgroup/f/c/cgroup.events", "populated 1\nfrozen 0\n"));
    // The answer to the byte sent while the child was stopped, which shows that it went on where
    // it was and lost nothing.
    CHECK("the thawed child runs again and answers what it was sent", echoed(from, 2000) == 'b');
    CHECK("and what comes next", sys_write(to, "c", 1) == 1 && echoed(from, 2000) == 'c');

    // A frozen task still dies of SIGKILL; the emptied group stays frozen.
    CHECK_EQ("freezing the child group itself", user_write_file("/sys/fs/cgroup/f/c/cgroup.freeze", "1"), 1);
    CHECK("it freezes", frozen_becomes("/sys/fs/cgroup/f/c/cgroup.events", 1));
    CHECK("the parent, not asked, does not", text_is("/sys/fs/cgroup/f/cgroup.events", "populated 1\nfrozen 0\n"));
    // Moving a stopped task is possible, and the task takes on the state of the group it enters:
    // it runs in f and is stopped again on its return to f/c.
    CHECK_EQ("the frozen child moves to the thawed parent", user_write_file("/sys/fs/cgroup/f/cgroup.procs", num),
             (long)strlen(num));
    CHECK("and runs there", sys_write(to, "d", 1) == 1 && echoed(from, 2000) == 'd');
    CHECK("the group it left stays frozen", text_is("/sys/fs/cgroup/f/c/cgroup.events", "populated 0\nfrozen 1\n"));
    CHECK_EQ("moved back into the frozen group", user_write_file("/sys/fs/cgroup/f/c/cgroup.procs", num),
             (long)strlen(num));
    CHECK("it parks and the group is frozen again", frozen_becomes("/sys/fs/cgroup/f/c/cgroup.events", 1));
    CHECK("with its task stopped", sys_write(to, "e", 1) == 1 && echoed(from, 300) == -1);
    CHECK_EQ("SIGKILL to the frozen child", sys(__NR_kill, pid, 9), 0);
    int status = 0;
    CHECK_EQ("it is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    // The low seven bits of a wait status hold the signal that ended the process.
    CHECK_EQ("killed by the signal", status & 0x7f, 9);
    CHECK("the empty group stays frozen", text_is("/sys/fs/cgroup/f/c/cgroup.events", "populated 0\nfrozen 1\n"));
    sys_close(to);
    sys_close(from);
    CHECK_EQ("the frozen child group goes", sys(__NR_rmdir, "/sys/fs/cgroup/f/c"), 0);
    CHECK_EQ("and its parent", sys(__NR_rmdir, "/sys/fs/cgroup/f"), 0);
}

// Every controller in id order, bound to the default hierarchy (0), with
// its enabled switch.
void proc_cgroups()
{
    char buf[512];
    long n = rd("/proc/cgroups", buf, sizeof(buf));
    const char *head = "#subsys_name\thierarchy\tnum_cgroups\tenabled\n";
    CHECK("/proc/cgroups starts with its header", n > 0 && !strncmp(buf, head, strlen(head)));
    // Both controllers were switched off together at boot or not at all, so one flag decides for
    // both.
    bool io_mem = !strcmp(root_controllers(), "cpu io memory pids rdma\n");
    static const char *const names[] = {"cpu", "cpuacct", "blkio", "memory", "net_cls", "pids", "rdma"};
    const char *p = n > 0 ? buf + strlen(head) : "";
    for (const char *name : names) {
        bool on = io_mem || (strcmp(name, "blkio") && strcmp(name, "memory"));
        const char *eol = strchr(p, '\n');
        unsigned long len = strlen(name);
        // Checks name, hierarchy 0, a count that starts with 1 to 9, and the switch at the line's
        // end. In "cpu\t0\t5\t1\n" the count is at index 3 + 3 = 6 and the switch just before the
        // newline. A missing line makes eol null and ends the test before it is used.
        bool ok = eol && !strncmp(p, name, len) && !strncmp(p + len, "\t0\t", 3) && p[len + 3] >= '1' &&
                  p[len + 3] <= '9' && eol[-2] == '\t' && eol[-1] == (on ? '1' : '0');
        if (!ok)
            printf("  /proc/cgroups line for %s: \"%s\"\n", name, p);
        CHECK("a /proc/cgroups line per controller", ok);
        p = eol ? eol + 1 : "";
    }
    CHECK("and nothing after them", !*p);
}

void mount_options()
{
    constexpr unsigned long MS_REMOUNT = 32;
    CHECK_EQ("a bogus option", sys(__NR_mount, "none", CG, "cgroup2", MS_REMOUNT, "bogus"), -EINVAL);
    // A remount replaces the options as a whole, which is why the later one without any clears
    // this one.
    CHECK_EQ("remount with nsdelegate", sys(__NR_mount, "none", CG, "cgroup2", MS_REMOUNT, "nsdelegate"), 0);
    CHECK("/proc/mounts shows it", mounts_show("cgroup2 rw,relatime,nsdelegate") || mounts_show(",nsdelegate"));
    CHECK_EQ("remount without options", sys(__NR_mount, "none", CG, "cgroup2", MS_REMOUNT, 0), 0);
    CHECK("clears it", !mounts_show("nsdelegate"));
}

// ---- v1 hierarchies ----

constexpr const char *V1A = "/tmp/v1a", *V1B = "/tmp/v1b", *V1C = "/tmp/v1c";
// In v1_hierarchies the first directory carries the named hierarchy throughout, the second one
// with a controller, and the third serves for second mounts and for refused ones.
constexpr const char *const V1_DIRS[] = {V1A, V1B, V1C};

long v1_mount(const char *dir, const char *opts) { return sys(__NR_mount, "none", dir, "cgroup", 0, opts); }

// Whether the file holds a line with the text.
bool has_line(const char *path, const char *line)
{
    static char buf[2048];
    if (rd(path, buf, sizeof(buf)) < 0)
        return false;
    // Compares the length as well as the text, so 12 is not found in a line reading 123. The
    // wanted line is given without its newline, and a last line lacking one is accepted.
    const size_t n = strlen(line);
    for (const char *p = buf; *p;) {
        const char *eol = strchr(p, '\n');
        const size_t len = eol ? (size_t)(eol - p) : strlen(p);
        if (len == n && !strncmp(p, line, n))
            return true;
        p += len + (eol ? 1 : 0);
    }
    return false;
}

// The tail of our /proc/self/cgroup line for a named hierarchy: "NAME:PATH".
bool self_v1_line(const char *tail)
{
    static char buf[1024];
    if (rd("/proc/self/cgroup", buf, sizeof(buf)) < 0)
        return false;
    // A line reads ID:NAME:PATH. The id is assigned by the kernel and can't be predicted, so the
    // comparison starts after the first colon; an id starting with 1 to 9 leaves out the cgroup2
    // line, whose id is 0. "3:name=test:/x" matches the tail "name=test:/x".
    const size_t n = strlen(tail);
    for (const char *p = buf; *p;) {
        const char *eol = strchr(p, '\n');
        const size_t len = eol ? (size_t)(eol - p) : strlen(p);
        const char *colon = strchr(p, ':');
        if (colon && colon < p + len && p[0] >= '1' && p[0] <= '9' && (size_t)(p + len - colon - 1) == n &&
            !strncmp(colon + 1, tail, n))
            return true;
        p += len + (eol ? 1 : 0);
    }
    return false;
}

bool wait_for(bool (*cond)())
{
    // At most 300 pauses of 10 ms, about 3 seconds, for things the kernel finishes in the
    // background. The condition is tried before the first pause.
    for (int i = 0; i < 300; i++) {
        if (cond())
            return true;
        struct {
            long sec, nsec;
        } ts = {0, 10000000};
        sys(__NR_nanosleep, &ts, nullptr);
    }
    return false;
}

// Set to 0 before the idle threads start and to 1 to end them. It is volatile because they read it
// in a loop that would otherwise have no reason to load it again.
volatile int v1_stop;
volatile u32 v1_tids[2];

int v1_idle(void *)
{
    while (!v1_stop)
        sys(__NR_sched_yield);
    return 0;
}

// Must run while the hierarchy named x with pids is mounted, as the last two rows expect to
// collide with it.
void v1_option_errors()
{
    static char long_name[80];
    strcpy(long_name, "name=");
    for (int i = 0; i < 64; i++)
        strcat(long_name, "n");
    static const struct {
        const char *opts;
        long result;
    } cases[] = {
        {"none", -EINVAL},          // no name and no controller
        {"name=a/b", -EINVAL},      // a slash
        {long_name, -EINVAL},       // 64 characters
        {"name=", -EINVAL},         // empty
        {"name=a,name=b", -EINVAL}, // twice
        {"bogus", -EINVAL},         // no option, no controller
        {"all,pids", -EINVAL},      // all with a list
        {"none,pids", -EINVAL},     // none with a controller
        {"noprefix,pids", -EINVAL}, // noprefix with a controller
        {"name=zz", -EINVAL},       // a new hierarchy needs controllers or none
        {"pids,name=y", -EBUSY},    // pids is bound to x
        {"name=x,rdma", -EBUSY},    // x exists with pids only
    };
    for (const auto &c : cases) {
        const long r = v1_mount(V1C, c.opts);
        if (r != c.result)
            printf("  -o %s\n", c.opts);
        // Should a mount succeed against expectation, it is undone below so that the next row
        // finds the directory free again.
        CHECK_EQ("a refused v1 mount", r, c.result);
        if (!r)
            sys(__NR_umount2, V1C, 0);
    }
    CHECK_EQ("name=a.b_c-9 is a good name", v1_mount(V1C, "none,name=a.b_c-9"), 0);
    CHECK_EQ("and unmounts", sys(__NR_umount2, V1C, 0), 0);
}

int v1_foreign_user()
{
    // Opened by its owner, with the writer's own rights.
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    // The caller has given this file to user 1000, so the open works. What is refused is the move:
    // the parent's pid belongs to another user. Writing 0 for itself then succeeds through the
    // same file.
    long fd = sys_open("/tmp/v1a/x/tasks", O_WRONLY);
    if (fd < 0)
        return 2;
    char pid[16];
    snprintf(pid, sizeof(pid), "%ld", sys(__NR_getppid));
    long r = sys_write((int)fd, pid, strlen(pid));
    sys_close((int)fd);
    if (r != -EACCES)
        return 3;
    return user_write_file("/tmp/v1a/x/tasks", "0") == 1 ? 0 : 4;
}

volatile int mixed_stop;
// 0 while the thread is still changing its user, then 1, or -1 if the change failed.
volatile int mixed_ready;
volatile u32 mixed_tid;

// Stays alive after changing its user until told to stop, so that the process still has a thread
// of user 2000 when the caller writes to the group files.
int mixed_thread(void *)
{
    // Only this thread's credentials change.
    mixed_ready = sys(__NR_setresuid, 2000, 2000, 2000) == 0 ? 1 : -1;
    while (!mixed_stop)
        sys(__NR_sched_yield);
    return 0;
}

// A process of user 1000 with one thread of user 2000: user 1000 may move
// the thread it runs in, not the whole process.
int v1_mixed_process()
{
    static char stack[16384] __attribute__((aligned(16)));
    if (thread_start(mixed_thread, nullptr, stack, sizeof(stack), &mixed_tid) <= 0)
        return 1;
    // Both attempts below mean something only once the thread really belongs to user 2000, so this
    // waits for its answer before giving up the main thread's own rights.
    while (!mixed_ready)
        sys(__NR_sched_yield);
    int ret = mixed_ready < 0 ? 2 : 0;
    if (!ret && sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        ret = 3;
    if (!ret && user_write_file("/tmp/v1a/x/cgroup.procs", "0") != -EACCES)
        ret = 4;
    if (!ret && user_write_file("/tmp/v1a/x/tasks", "0") != 1)
        ret = 5;
    // Reached after a failure too, so the thread is ended and joined on every path once it has
    // been started.
    mixed_stop = 1;
    thread_join(&mixed_tid);
    return ret;
}

int v1_in_cgroup_ns()
{
    // Depends on the name=test hierarchy being mounted by the caller. A new name is refused inside
    // the new cgroup name space, the existing one can be mounted again. That second mount is
    // removed here, since the mount table is shared with the parent.
    if (sys(__NR_unshare, CLONE_NEWCGROUP) != 0)
        return 1;
    if (v1_mount(V1C, "none,name=fresh") != -EPERM)
        return 2;
    if (v1_mount(V1C, "name=test") != 0)
        return 3;
    return sys(__NR_umount2, V1C, 0) == 0 ? 0 : 4;
}

// The wait condition for the release agent, whose log holds the path of the emptied group as a
// line.
bool agent_ran() { return has_line("/tmp/release_agent.log", "/x/g"); }
bool dfl_offers_pids()
{
    char buf[128];
    return rd("/sys/fs/cgroup/cgroup.controllers", buf, sizeof(buf)) > 0 && strstr(buf, "pids");
}

// The class-id controller on a hierarchy of its own. A group's id reads
// back in decimal and is inherited by new groups; our sockets are stamped
// when we move in, when the id is written and when we make a new one.
void v1_net_cls()
{
    // Runs after the pids hierarchy has left this directory, and leaves it unmounted again.
    CHECK_EQ("-o net_cls", v1_mount(V1B, "net_cls"), 0);
    CHECK("the root reads 0", text_is("/tmp/v1b/net_cls.classid", "0\n"));
    CHECK_EQ("mkdir c", sys(__NR_mkdir, "/tmp/v1b/c", 0755), 0);
    int sv[2] = {-1, -1};
    CHECK_EQ("a socket pair", sys(__NR_socketpair, 1, 1, 0, sv), 0);
    char num[24];
    snprintf(num, sizeof(num), "%ld", sys_getpid());
    CHECK_EQ("into c", user_write_file("/tmp/v1b/c/cgroup.procs", num), (long)strlen(num));
    // 0x100001 is 1048577 in decimal, which is how the file shows it; the result 8 is the length
    // of the text written.
    CHECK_EQ("write 0x100001", user_write_file("/tmp/v1b/c/net_cls.classid", "0x100001"), 8);
    CHECK("reads back", text_is("/tmp/v1b/c/net_cls.classid", "1048577\n"));
    // Only 32 bits are kept: 0x700000002 becomes 2, while all 11 characters count as written.
    CHECK_EQ("the upper word is dropped", user_write_file("/tmp/v1b/net_cls.classid", "0x700000002"), 11);
    CHECK("the root keeps the low word", text_is("/tmp/v1b/net_cls.classid", "2\n"));
    CHECK_EQ("not a number", user_write_file("/tmp/v1b/c/net_cls.classid", "1x"), -EINVAL);
    CHECK("leaves the id", text_is("/tmp/v1b/c/net_cls.classid", "1048577\n"));
    // The id is taken over when the group is made, so c must have received its id before this.
    CHECK_EQ("mkdir c/d", sys(__NR_mkdir, "/tmp/v1b/c/d", 0755), 0);
    CHECK("a new group takes its parent's id", text_is("/tmp/v1b/c/d/net_cls.classid", "1048577\n"));
    const long s3 = sys(__NR_socket, 1, 2, 0);
    CHECK("a socket made inside", s3 >= 0);
    CHECK("the pair still talks", sys_write(sv[0], "n", 1) == 1 && sys_read(sv[1], num, 1) == 1 && num[0] == 'n');
    // The read above used num as its one-byte buffer, so the pid has to be written into it again.
    snprintf(num, sizeof(num), "%ld", sys_getpid());
    CHECK_EQ("back to the root", user_write_file("/tmp/v1b/cgroup.procs", num), (long)strlen(num));
    sys_close((int)s3);
    sys_close(sv[0]);
    sys_close(sv[1]);
    CHECK_EQ("rmdir c/d", sys(__NR_rmdir, "/tmp/v1b/c/d"), 0);
    CHECK_EQ("rmdir c", sys(__NR_rmdir, "/tmp/v1b/c"), 0);
    CHECK_EQ("unmounts", sys(__NR_umount2, V1B, 0), 0);
}

void v1_hierarchies()
{
    // The result is not checked, because the directory may exist already.
    sys(__NR_mkdir, "/tmp", 0755);
    for (const char *d : V1_DIRS)
        CHECK_EQ("a mount point", sys(__NR_mkdir, d, 0755), 0);
    char buf[512];
    // With this boot option no controller is available to v1 mounts. A hierarchy with a name alone
    // still works, and the rest, which needs controllers, is left out.
    if (rd("/proc/cmdline", buf, sizeof(buf)) > 0 && strstr(buf, "cgroup_no_v1=all")) {
        CHECK_EQ("no controller for a plain v1 mount", v1_mount(V1A, ""), -EINVAL);
        CHECK_EQ("nor by name", v1_mount(V1A, "pids,name=x"), -EINVAL);
        CHECK_EQ("a named one without controllers", v1_mount(V1A, "none,name=test"), 0);
        CHECK_EQ("unmounts", sys(__NR_umount2, V1A, 0), 0);
        return;
    }
    CHECK_EQ("-o none,name=test", v1_mount(V1A, "none,name=test"), 0);
    static const char *const root_files[] = {"tasks", "cgroup.procs", "notify_on_release", "release_agent",
                                             "cgroup.clone_children", "cgroup.sane_behavior"};
    for (const char *f : root_files) {
        char path[64];
        snprintf(path, sizeof(path), "%s/%s", V1A, f);
        CHECK("a v1 root file", path_exists(path));
    }
    CHECK("cgroup.sane_behavior reads 0", text_is("/tmp/v1a/cgroup.sane_behavior", "0\n"));
    CHECK("no agent yet", text_is("/tmp/v1a/release_agent", "\n"));
    CHECK("our line names the hierarchy", self_v1_line("name=test:/"));
    CHECK_EQ("mkdir x", sys(__NR_mkdir, "/tmp/v1a/x", 0755), 0);
    CHECK_EQ("mkdir x/g", sys(__NR_mkdir, "/tmp/v1a/x/g", 0755), 0);
    CHECK("only the root has release_agent", !path_exists("/tmp/v1a/x/release_agent"));
    CHECK("and cgroup.sane_behavior", !path_exists("/tmp/v1a/x/cgroup.sane_behavior"));
    CHECK("notify_on_release starts off", text_is("/tmp/v1a/x/notify_on_release", "0\n"));

    // Three threads move as one process.
    static char stacks[2][16384] __attribute__((aligned(16)));
    v1_stop = 0;
    long tids[2];
    for (int i = 0; i < 2; i++)
        tids[i] = thread_start(v1_idle, nullptr, stacks[i], sizeof(stacks[i]), &v1_tids[i]);
    CHECK("two threads", tids[0] > 0 && tids[1] > 0);
    const long pid = sys_getpid();
    char num[24];
    snprintf(num, sizeof(num), "%ld", pid);
    // Naming the process moves all its threads at once; cgroup.procs then shows one number, tasks
    // shows three.
    CHECK_EQ("the process into x/g", user_write_file("/tmp/v1a/x/g/cgroup.procs", num), (long)strlen(num));
    char want[96];
    snprintf(want, sizeof(want), "%ld\n", pid);
    CHECK("cgroup.procs lists the process once", text_is("/tmp/v1a/x/g/cgroup.procs", want));
    // Thread ids need not be larger than the process id or in order of creation, while the file is
    // sorted, so the expected text is sorted too.
    long ids[3] = {pid, tids[0], tids[1]};
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            if (ids[j] < ids[i]) {
                long t = ids[i];
                ids[i] = ids[j];
                ids[j] = t;
            }
    snprintf(want, sizeof(want), "%ld\n%ld\n%ld\n", ids[0], ids[1], ids[2]);
    CHECK("tasks lists the three threads sorted", text_is("/tmp/v1a/x/g/tasks", want));
    CHECK("the root lists none of them", !has_line("/tmp/v1a/tasks", num));
    CHECK("our line shows the group", self_v1_line("name=test:/x/g"));
    CHECK("the cgroup2 line is unchanged", has_line("/proc/self/cgroup", "0::/"));
    v1_stop = 1;
    for (int i = 0; i < 2; i++)
        if (tids[i] > 0)
            thread_join(&v1_tids[i]);

    // Renames stay inside their directory and keep lines whole.
    CHECK_EQ("rename with a newline", sys(__NR_rename, "/tmp/v1a/x/g", "/tmp/v1a/x/g\nh"), -EINVAL);
    CHECK_EQ("rename to another parent", sys(__NR_rename, "/tmp/v1a/x/g", "/tmp/v1a/g"), -EIO);
    CHECK_EQ("rename in place", sys(__NR_rename, "/tmp/v1a/x/g", "/tmp/v1a/x/g2"), 0);
    CHECK("our line follows", self_v1_line("name=test:/x/g2"));
    // The old name is restored because the agent's log line and the removals at the end use it.
    CHECK_EQ("and back", sys(__NR_rename, "/tmp/v1a/x/g2", "/tmp/v1a/x/g"), 0);

    // The release agent runs with the emptied group's path.
    sys(__NR_unlink, "/tmp/release_agent.log");
    CHECK_EQ("name the agent", user_write_file("/tmp/v1a/release_agent", "/bin/release_agent\n"), 19);
    CHECK("reads back", text_is("/tmp/v1a/release_agent", "/bin/release_agent\n"));
    CHECK("/proc/mounts shows it", mounts_show(",release_agent=/bin/release_agent,name=test"));
    // Switched on before the process leaves, since it is the emptying of the group that starts the
    // agent.
    CHECK_EQ("notify_on_release", user_write_file("/tmp/v1a/x/g/notify_on_release", "1"), 1);
    CHECK("reads 1", text_is("/tmp/v1a/x/g/notify_on_release", "1\n"));
    CHECK_EQ("back to the root", user_write_file("/tmp/v1a/cgroup.procs", num), (long)strlen(num));
    CHECK("the agent ran with /x/g", wait_for(agent_ran));

    // The tasks file changes hands first and cgroup.procs after the first child. The mixed process
    // needs both, as a refusal by file permission would prove nothing about the threads.
    CHECK_EQ("the tasks file for a user", sys(__NR_chown, "/tmp/v1a/x/tasks", 1000, 1000), 0);
    CHECK_EQ("another user's pid to tasks", run_in_child(v1_foreign_user), 0);
    CHECK_EQ("cgroup.procs for a user", sys(__NR_chown, "/tmp/v1a/x/cgroup.procs", 1000, 1000), 0);
    CHECK_EQ("a process with another user's thread moves only by thread", run_in_child(v1_mixed_process), 0);
    CHECK_EQ("a non-initial cgroup name space reuses, never creates", run_in_child(v1_in_cgroup_ns), 0);
    constexpr unsigned long MS_REMOUNT = 32;
    CHECK_EQ("remount with children", sys(__NR_mount, "none", V1A, "cgroup", MS_REMOUNT, "pids,name=test"), -EBUSY);

    // A hierarchy with a controller takes it from cgroup2, once no group
    // there has it (the states of removed groups go a little later).
    // A group of its own holds pids there: removed groups' states may
    // already be gone.
    CHECK_EQ("a cgroup2 group with pids", sys(__NR_mkdir, "/sys/fs/cgroup/holds_pids", 0755), 0);
    // The group just made has pids because the root of cgroup2 still passes it on, which ties the
    // controller to that hierarchy.
    CHECK_EQ("while cgroup2 groups have pids", v1_mount(V1B, "pids,name=x"), -EBUSY);
    CHECK_EQ("the group goes", sys(__NR_rmdir, "/sys/fs/cgroup/holds_pids"), 0);
    CHECK_EQ("pids off in cgroup2", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-pids"), 5);
    long r = -EBUSY;
    // The states of removed groups are released in the background, so the mount may still be
    // refused for a while. Up to 300 tries 10 ms apart are made; success or any other error ends
    // them.
    for (int i = 0; i < 300 && r == -EBUSY; i++) {
        struct {
            long sec, nsec;
        } ts = {0, 10000000};
        sys(__NR_nanosleep, &ts, nullptr);
        r = v1_mount(V1B, "pids,name=x");
    }
    CHECK_EQ("-o pids,name=x", r, 0);
    CHECK("pids left cgroup2", !dfl_offers_pids());
    // The name alone finds the existing hierarchy, so both directories show one tree, which the
    // group made through the one and seen in the other proves.
    CHECK_EQ("-o name=x reuses it", v1_mount(V1C, "name=x"), 0);
    CHECK_EQ("a group made through one", sys(__NR_mkdir, "/tmp/v1b/y", 0755), 0);
    CHECK("shows in the other", path_exists("/tmp/v1c/y"));
    CHECK("with the pids files", path_exists("/tmp/v1c/y/pids.max") && path_exists("/tmp/v1c/y/pids.current"));
    CHECK_EQ("a limit there", user_write_file("/tmp/v1b/y/pids.max", "7"), 1);
    CHECK("reads back", text_is("/tmp/v1c/y/pids.max", "7\n"));
    rd("/proc/cgroups", buf, sizeof(buf));
    const char *pl = strstr(buf, "\npids\t");
    // The match starts at the newline before the name, so the hierarchy's id begins six characters
    // on. It may have several digits, hence the search for the next tab; after it come the count,
    // 2 for the root and y, and the switch.
    CHECK("/proc/cgroups puts pids in a v1 hierarchy of two cgroups",
          pl && pl[6] >= '1' && pl[6] <= '9' && !strncmp(strchr(pl + 6, '\t'), "\t2\t1\n", 5));

    v1_option_errors();
    // The group and both mounts have to go before the hierarchy itself ends and gives pids back,
    // which happens a little later.
    CHECK_EQ("the group goes", sys(__NR_rmdir, "/tmp/v1c/y"), 0);
    CHECK_EQ("one mount goes", sys(__NR_umount2, V1C, 0), 0);
    CHECK_EQ("the other", sys(__NR_umount2, V1B, 0), 0);
    CHECK("pids comes back to cgroup2", wait_for(dfl_offers_pids));
    v1_net_cls();

    CHECK_EQ("rmdir x/g", sys(__NR_rmdir, "/tmp/v1a/x/g"), 0);
    CHECK_EQ("rmdir x", sys(__NR_rmdir, "/tmp/v1a/x"), 0);
    CHECK_EQ("the named hierarchy unmounts", sys(__NR_umount2, V1A, 0), 0);
    for (const char *d : V1_DIRS)
        sys(__NR_rmdir, d);
}

} // namespace

int main(int, char **, char **envp)
{
    // Looks for the single-program setting in the environment before the first step, which reads
    // the flag.
    for (int i = 0; envp[i]; i++)
        ran_alone = ran_alone || !strcmp(envp[i], "user_only=cgroup");
    mount_and_root_files();
    tree_limits();
    // Either branch must leave pids enabled at the root: subtree_control does so as its last
    // state, and the other branch by a direct write. The pids step and the v1 step depend on it.
    if (!strcmp(root_controllers(), "cpu io memory pids rdma\n")) {
        subtree_control();
        memory_files();
    } else {
        CHECK_EQ("a disabled controller is no token", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+io"),
                 -EINVAL);
        CHECK_EQ("pids instead", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+pids"), 5);
    }
    migration();
    pids_limits();
    cpu_statistics();
    clone_into_cgroup();
    cgroup_namespaces();
    freezer();
    proc_cgroups();
    mount_options();
    v1_hierarchies();
    CHECK_EQ("the hierarchy unmounts", sys(__NR_umount2, CG, 0), 0);
    if (mounted_sysfs)
        CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
