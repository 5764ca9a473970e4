// The per-process text and control files read through a private /proc
// mount on a child kernel thread: status and stat texts, limits over fixture
// values, the out-of-memory adjustments, timer slack, the memory files of a
// task without an address space, refusals for another identity, and files
// left open on a process that is reaped.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include "ktest_cred.h"
#include "ktest_proc.h"
#include "ktest_threads.h"
#include <morvu/workqueue.h>
#include "../../fs/proc/pid_dir.h"

namespace {

char text[4096];
int stage;
task_struct *child;
int child_pid;

int child_fn(void *)
{
    ktest::mark_done(&stage);
    while (READ_ONCE(stage) < 2) {
        set_current_state(TASK_INTERRUPTIBLE);
        (void)schedule_timeout(HZ / 10);
    }
    do_exit(0);
}

bool child_start(const char *name)
{
    stage = 0;
    child = ktest::thread_start(child_fn, nullptr, name);
    if (!child)
        return false;
    child_pid = task_pid_vnr(child);
    ktest::idle_until(&stage, 1);
    ktest::idle_until_asleep(child);
    return true;
}

void child_stop()
{
    WRITE_ONCE(stage, 2);
    wake_up_process(child);
    for (int i = 0; i < 50 && find_vpid(child_pid); i++)
        ktest::wait_step(HZ / 50);
    ktest::rcu_flush();
}

const char *child_path(const char *file)
{
    static char path[48];
    snprintf(path, sizeof path, "%d/%s", child_pid, file);
    return path;
}

long read_child(const char *file) { return ktest::proc_test_read(child_path(file), text, sizeof text); }

ssize_t write_child(const char *name, const char *s)
{
    file f;
    int err = ktest::proc_test_open_dentry(ktest::proc_test_walk(child_path(name)), &f, fm_read | fm_write);
    if (err)
        return err;
    ssize_t n = ktest::proc_test_write_file(&f, s);
    ktest::proc_test_close(&f);
    return n;
}

// Each text appears, in this order.
bool in_order(const char *hay, const char *const *needles, unsigned n)
{
    const char *at = hay;
    for (unsigned i = 0; i < n; i++) {
        const char *p = strstr(at, needles[i]);
        if (!p)
            return false;
        at = p + strlen(needles[i]);
    }
    return true;
}

unsigned count_char(const char *s, char c)
{
    unsigned n = 0;
    for (; *s; s++)
        n += *s == c;
    return n;
}

} // namespace

KTEST(proc_files, status_names_states_ids_signal_sets_and_leaves_out_memory_lines)
{
    KT_EXPECT(child_start("pf"));
    if (!child)
        return;
    // A newline and a backslash in the name are escaped here only.
    (void)strscpy_pad(child->comm, "a\nb\\c", sizeof(child->comm));
    child->pending.signal = 1; // signal 1 alone, without waking the child
    static k_sigaction saved_acts[64];
    memcpy(saved_acts, child->sighand->action, sizeof saved_acts);
    for (k_sigaction &a : child->sighand->action)
        a.handler = SIG_DFL;
    child->sighand->action[9].handler = SIG_IGN;   // signal 10
    child->sighand->action[33].handler = 0x10000400; // signal 34, a handler
    KT_EXPECT(read_child("status") > 0);
    char ids[160];
    snprintf(ids, sizeof ids, "State:\tS (sleeping)\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n"
             "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t",
             child_pid, child_pid, task_tgid_vnr(child->real_parent));
    const char *const order[] = {
        "Name:\ta\\nb\\\\c\n", ids, "\nGroups:\t", "\nNStgid:\t", "\nNSpid:\t", "\nNSpgid:\t", "\nNSsid:\t",
        "\nThreads:\t1\nSigQ:\t", "\nSigPnd:\t0000000000000001\nShdPnd:\t0000000000000000\nSigBlk:\t",
        "\nSigIgn:\t0000000000000200\nSigCgt:\t0000000200000000\nCapInh:\t", "\nCapPrm:\t", "\nCapEff:\t", "\nCapBnd:\t", "\nCapAmb:\t",
        "\nNoNewPrivs:\t0\nSeccomp:\t0\nSeccomp_filters:\t0\nSpeculation_Store_Bypass:\tunknown\n",
        "Cpus_allowed:\t1\nCpus_allowed_list:\t0\n", "voluntary_ctxt_switches:\t", "\nnonvoluntary_ctxt_switches:\t",
    };
    KT_EXPECT(in_order(text, order, sizeof(order) / sizeof(order[0])));
    KT_EXPECT(text[strlen(text) - 1] == '\n');
    KT_EXPECT(!strstr(text, "VmPeak:") && !strstr(text, "CoreDumping:"));
    // Capability words: 16 lowercase digits each.
    const char *cap = strstr(text, "CapEff:\t");
    KT_EXPECT(cap && strlen(cap) > 24 && cap[24] == '\n');

    // stat: the raw name in parentheses, the state letter, 52 fields.
    KT_EXPECT(read_child("stat") > 0);
    char head[32];
    snprintf(head, sizeof head, "%d (a\nb\\c) S ", child_pid);
    KT_EXPECT(!strncmp(text, head, strlen(head)));
    const char *rest = strrchr(text, ')') + 2;
    KT_EXPECT_EQ(count_char(rest, ' '), 49u); // fields 3 to 52
    KT_EXPECT(text[strlen(text) - 1] == '\n');
    // Fields 26-30: code 0 0 and stack 0 without an address space, stack
    // and instruction pointers 0.
    unsigned field = 3;
    const char *f31 = nullptr, *f26 = nullptr, *f35 = nullptr;
    for (const char *p = rest; *p; p++)
        if (*p == ' ') {
            field++;
            if (field == 26)
                f26 = p + 1;
            if (field == 31)
                f31 = p + 1;
            if (field == 35)
                f35 = p + 1;
        }
    KT_EXPECT(f26 && !strncmp(f26, "0 0 0 0 0 1 ", 12));
    // Pending, blocked, ignored and caught: the first word's low 31 bits.
    KT_EXPECT(f31 && !strncmp(f31, "1 0 512 0 ", 10));
    // A sleeping task has a wait channel for a reader that may trace it.
    KT_EXPECT(f35 && !strncmp(f35, "1 0 0 17 ", 9));
    memcpy(child->sighand->action, saved_acts, sizeof saved_acts);
    child->pending.signal = 0;
    child_stop();
}

KTEST(proc_files, limits_print_fixture_values_and_the_unlimited_word)
{
    KT_EXPECT(child_start("pflim"));
    if (!child)
        return;
    rlimit saved[RLIM_NLIMITS];
    memcpy(saved, child->signal->rlim, sizeof saved);
    for (auto &r : child->signal->rlim)
        r = {0, 0};
    child->signal->rlim[RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY};
    child->signal->rlim[7] = {1024, 4096};
    KT_EXPECT(read_child("limits") > 0);
    const char *const lines[] = {
        "Limit                     Soft Limit           Hard Limit           Units     \n",
        "Max cpu time              unlimited            unlimited            seconds   \n",
        "Max file size             0                    0                    bytes     \n",
        "Max open files            1024                 4096                 files     \n",
        "Max nice priority         0                    0                    \n",
        "Max realtime timeout      0                    0                    us        \n",
    };
    KT_EXPECT(!strncmp(text, lines[0], strlen(lines[0])));
    KT_EXPECT(in_order(text, lines, sizeof(lines) / sizeof(lines[0])));
    KT_EXPECT_EQ(count_char(text, '\n'), 17u);
    memcpy(child->signal->rlim, saved, sizeof saved);
    child_stop();
}

KTEST(proc_files, oom_adjustments_convert_both_ways_and_refuse_out_of_range)
{
    KT_EXPECT(child_start("pfoom"));
    if (!child)
        return;
    static const struct {
        const char *adj;
        int stored; // -1: refused with -EINVAL
    } writes[] = {{"-17", -1000}, {"15", 1000}, {"10", 588}, {" 0x3\n", 176}, {"16", -1}, {"-18", -1}};
    for (const auto &w : writes) {
        child->signal->oom_score_adj = 7;
        ssize_t n = write_child("oom_adj", w.adj);
        if (w.stored == -1) {
            KT_EXPECT_EQ(n, -EINVAL);
            KT_EXPECT_EQ(child->signal->oom_score_adj, 7);
        } else {
            KT_EXPECT_EQ(n, (ssize_t)strlen(w.adj));
            KT_EXPECT_EQ(child->signal->oom_score_adj, w.stored);
        }
    }
    static const struct {
        short adj;
        const char *legacy;
    } reads[] = {{1000, "15\n"}, {-942, "-16\n"}, {-941, "-15\n"}, {-1000, "-17\n"}, {999, "15\n"}};
    for (const auto &r : reads) {
        child->signal->oom_score_adj = r.adj;
        KT_EXPECT(read_child("oom_adj") > 0);
        KT_EXPECT_STREQ(text, r.legacy);
    }
    KT_EXPECT_EQ(write_child("oom_score_adj", "-1000"), 5);
    KT_EXPECT(read_child("oom_score_adj") > 0);
    KT_EXPECT_STREQ(text, "-1000\n");
    KT_EXPECT_EQ(write_child("oom_score_adj", "1001"), -EINVAL);
    KT_EXPECT_EQ(write_child("oom_score_adj", "12x"), -EINVAL);
    // A kernel thread is never chosen.
    KT_EXPECT(read_child("oom_score") > 0);
    KT_EXPECT_STREQ(text, "0\n");
    child->signal->oom_score_adj = 0;
    child_stop();
}

KTEST(proc_files, timer_slack_personality_and_the_files_of_a_task_without_memory)
{
    KT_EXPECT(child_start("pfslack"));
    if (!child)
        return;
    u64 def = child->default_timer_slack_ns;
    KT_EXPECT_EQ(write_child("timerslack_ns", "5000"), 4);
    KT_EXPECT(read_child("timerslack_ns") > 0);
    KT_EXPECT_STREQ(text, "5000\n");
    KT_EXPECT_EQ(write_child("timerslack_ns", "0"), 1);
    KT_EXPECT_EQ(child->timer_slack_ns, def);
    KT_EXPECT_EQ(write_child("timerslack_ns", "-1"), -EINVAL);

    KT_EXPECT(read_child("personality") > 0);
    KT_EXPECT_EQ(strlen(text), 9u);
    // No address space: the memory files read nothing, the filter refuses.
    static const char *const empty[] = {"cmdline", "environ", "auxv", "maps", "mem", "coredump_filter",
                                        "cgroup"};
    for (const char *name : empty)
        KT_EXPECT_EQ(read_child(name), 0);
    // The initial name space maps every id to itself.
    static const char *const maps[] = {"uid_map", "gid_map", "projid_map"};
    for (const char *name : maps) {
        KT_EXPECT(read_child(name) > 0);
        KT_EXPECT_STREQ(text, "         0          0 4294967295\n");
    }
    KT_EXPECT_EQ(write_child("coredump_filter", "0x33"), -ESRCH);
    KT_EXPECT(read_child("setgroups") > 0);
    KT_EXPECT_STREQ(text, "allow\n");
    KT_EXPECT_EQ(write_child("uid_map", "0 0 1"), -EPERM);
    // The mount tables need no address space: the thread's name space and root.
    KT_EXPECT(read_child("mounts") > 0);
    KT_EXPECT(!strncmp(text, "rootfs / ", 9));
    KT_EXPECT(read_child("mountinfo") > 0);
    KT_EXPECT(strstr(text, " / / rw") != nullptr);
    KT_EXPECT(read_child("mountstats") > 0);
    KT_EXPECT(!strncmp(text, "device rootfs mounted on / with fstype ", 39));
    child_stop();
}

KTEST(proc_files, another_identity_is_refused_the_traced_files)
{
    KT_EXPECT(child_start("pfperm"));
    if (!child)
        return;
    static const cred_fs_identity user = {.fsuid = 1000, .fsgid = 1000, .ngroups = 0, .groups = {}, .caps = 0};
    cred_fs_override = &user;
    KT_EXPECT_EQ(read_child("personality"), -1); // -EPERM from the trace lock
    file f;
    KT_EXPECT_EQ(ktest::proc_test_open(child_path("personality"), &f), 0);
    KT_EXPECT_EQ(ktest::proc_test_read_file(&f, text, sizeof text), -EPERM);
    ktest::proc_test_close(&f);
    KT_EXPECT_EQ(ktest::proc_test_open(child_path("syscall"), &f), 0);
    KT_EXPECT_EQ(ktest::proc_test_read_file(&f, text, sizeof text), -EPERM);
    ktest::proc_test_close(&f);
    // Lowering the adjustment needs the resource-override capability.
    KT_EXPECT_EQ(write_child("oom_score_adj", "-5"), -EACCES);
    KT_EXPECT_EQ(write_child("timerslack_ns", "100"), -EPERM);
    cred_fs_override = nullptr;
    child_stop();
}

KTEST(proc_files, files_open_on_a_reaped_process_answer_no_such_process)
{
    KT_EXPECT(child_start("pfdead"));
    if (!child)
        return;
    static const char *const names[] = {"status", "stat", "limits", "oom_score_adj", "cmdline"};
    file files[5];
    bool opened[5];
    for (unsigned i = 0; i < 5; i++) {
        opened[i] = ktest::proc_test_open(child_path(names[i]), &files[i]) == 0;
        KT_EXPECT(opened[i]);
    }
    child_stop();
    KT_EXPECT(!find_vpid(child_pid));
    for (unsigned i = 0; i < 5; i++) {
        if (!opened[i])
            continue;
        KT_EXPECT_EQ(ktest::proc_test_read_file(&files[i], text, sizeof text), -ESRCH);
        ktest::proc_test_close(&files[i]);
    }
}

KTEST(proc_files, bench_stat_show_of_a_sleeping_kernel_thread)
{
    KT_EXPECT(child_start("pfbench"));
    if (!child)
        return;
    constexpr unsigned long rounds = 16;
    seq_file m;
    m.buf = text;
    m.size = sizeof text;
    pid_object *pid = child->thread_pid;
    unsigned long t0 = ktest::tb();
    for (unsigned long i = 0; i < rounds; i++) {
        m.count = 0;
        (void)proc_tgid_stat_show(&m, &init_pid_ns, pid, child);
    }
    unsigned long ticks = ktest::tb() - t0;
    KT_EXPECT(m.count > 0 && m.count < m.size && text[m.count - 1] == '\n');
    printk("bench: proc proc_tgid_stat_show of a kernel thread %lu instructions\n", ktest::per_op(ticks, rounds));
    child_stop();
}

namespace {

int worker_stage;
task_struct *worker_task;

void describing_work(work_item *)
{
    set_worker_desc("pfdesc");
    worker_task = get_current();
    ktest::mark_done(&worker_stage);
    while (READ_ONCE(worker_stage) < 2)
        ktest::wait_step(HZ / 50);
}

} // namespace

KTEST(proc_files, a_busy_worker_shows_what_it_works_for_in_status_and_comm)
{
    static work_item work;
    worker_stage = 0;
    worker_task = nullptr;
    INIT_WORK(&work, describing_work);
    KT_EXPECT(queue_work(system_wq, &work));
    ktest::idle_until(&worker_stage, 1);
    char path[48], want[64];
    snprintf(path, sizeof path, "%d/status", task_pid_vnr(worker_task));
    KT_EXPECT(ktest::proc_test_read(path, text, sizeof text) > 0);
    snprintf(want, sizeof want, "Name:\t%s+pfdesc\n", worker_task->comm);
    KT_EXPECT(!strncmp(text, want, strlen(want)));
    snprintf(path, sizeof path, "%d/comm", task_pid_vnr(worker_task));
    KT_EXPECT(ktest::proc_test_read(path, text, sizeof text) > 0);
    KT_EXPECT_STREQ(text, want + 6);
    WRITE_ONCE(worker_stage, 2);
    flush_work(&work);
}
