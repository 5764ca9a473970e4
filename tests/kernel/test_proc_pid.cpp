// Process directories through a private /proc mount: names, tables, link
// counts, the magic links, the ownership and attribute rules and a
// directory that goes away with its process.
#include <morvu/ktest.h>
#include <morvu/dcache.h>
#include <morvu/delayed_call.h>
#include <morvu/kstrtox.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include "ktest_proc.h"
#include "ktest_threads.h"

namespace {

// Shared by the cases of this file and replaced by each read or listing, so a result must be
// checked before the next call.
char text[2048];

// The order matters, as the whole listing is compared as one string. The process rows differ from
// the thread rows by task, map_files, mountstats, coredump_filter and timerslack_ns.
const char tgid_rows[] = "task\nfd\nmap_files\nfdinfo\nns\nnet\nenviron\nauxv\nstatus\npersonality\nlimits\ncomm\n"
                         "syscall\ncmdline\nstat\nstatm\nmaps\nmem\ncwd\nroot\nexe\nmounts\nmountinfo\nmountstats\n"
                         "cgroup\noom_score\noom_adj\noom_score_adj\ncoredump_filter\nuid_map\ngid_map\nprojid_map\n"
                         "setgroups\ntimerslack_ns\n";
const char tid_rows[] = "fd\nfdinfo\nns\nnet\nenviron\nauxv\nstatus\npersonality\nlimits\ncomm\nsyscall\ncmdline\n"
                        "stat\nstatm\nmaps\nmem\ncwd\nroot\nexe\nmounts\nmountinfo\ncgroup\noom_score\noom_adj\n"
                        "oom_score_adj\nuid_map\ngid_map\nprojid_map\nsetgroups\n";

// "name\n" as a whole line of a listing.
bool listed(const char *listing, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = listing; *p;) {
        const char *e = strchr(p, '\n');
        if (!e)
            return false;
        // Length and bytes must both match, so "12" is not found in a line "123". A tail without a
        // newline is not counted as a name.
        if ((size_t)(e - p) == n && !memcmp(p, name, n))
            return true;
        p = e + 1;
    }
    return false;
}

// Writes the caller's thread group id in decimal and returns buf, so the call can stand right
// inside another call's arguments.
const char *own_dir(char *buf, size_t size)
{
    snprintf(buf, size, "%d", task_tgid_vnr(get_current()));
    return buf;
}

} // namespace

KTEST(proc_pid, process_and_thread_directories_list_their_rows_in_table_order)
{
    task_struct *self = get_current();
    char path[48];
    snprintf(path, sizeof path, "%d", task_tgid_vnr(self));
    KT_EXPECT(ktest::proc_test_list(path, text, sizeof text) >= 0);
    KT_EXPECT_STREQ(text, tgid_rows);
    snprintf(path, sizeof path, "%d/task", task_tgid_vnr(self));
    KT_EXPECT(ktest::proc_test_list(path, text, sizeof text) >= 0);
    char tid[12];
    snprintf(tid, sizeof tid, "%d", task_pid_vnr(self));
    // Only membership is checked here, because the group may have other threads whose ids also
    // appear.
    KT_EXPECT(listed(text, tid));
    snprintf(path, sizeof path, "%d/task/%d", task_tgid_vnr(self), task_pid_vnr(self));
    KT_EXPECT(ktest::proc_test_list(path, text, sizeof text) >= 0);
    KT_EXPECT_STREQ(text, tid_rows);
}

KTEST(proc_pid, names_must_be_canonical_numbers_and_directories_count_their_subdirectories)
{
    // These break the canonical form in turn: a leading zero, a sign, a number beyond the range of
    // a process id (4294967280 would be -16 if cut to a signed 32 bits), a trailing letter, and
    // zero, which is no process.
    static const char *const absent[] = {"0123", "+12", "4294967280", "12a", "0"};
    for (const char *name : absent)
        KT_EXPECT(!ktest::proc_test_exists(name));
    char path[48];
    dentry *d = ktest::proc_test_walk(own_dir(path, sizeof path));
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    inode *in = d_inode(d);
    // Two links for the directory itself and one for each subdirectory: task, fd, map_files,
    // fdinfo, ns and net make 2 + 6 = 8.
    KT_EXPECT_EQ(in->i_nlink, 8u);
    KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFDIR | 0555));
    KT_EXPECT(in->i_flags & IFL_IMMUTABLE);
    // The walk returned a held dentry, so it is given back before d is used for the next walk.
    dput(d);
    snprintf(path, sizeof path, "%d/task/%d", task_tgid_vnr(get_current()), task_pid_vnr(get_current()));
    d = ktest::proc_test_walk(path);
    KT_EXPECT(d != nullptr);
    if (d) {
        // A thread directory has no task or map_files, so fd, fdinfo, ns and net give 2 + 4 = 6.
        KT_EXPECT_EQ(d_inode(d)->i_nlink, 6u);
        dput(d);
    }
    // A thread id that is no member of the directory's group is absent.
    snprintf(path, sizeof path, "%d/task/2", task_tgid_vnr(get_current()));
    KT_EXPECT(!ktest::proc_test_exists(path));
    snprintf(path, sizeof path, "%d/nosuch", task_tgid_vnr(get_current()));
    KT_EXPECT(!ktest::proc_test_exists(path));
}

KTEST(proc_pid, self_and_thread_self_name_the_reader)
{
    KT_EXPECT(ktest::proc_test_list("", text, sizeof text) >= 0);
    // Searching for both names as one string also proves that they are neighbours and in this
    // order.
    const char *self = strstr(text, "self\nthread-self\n");
    KT_EXPECT(self != nullptr);
    char own[12];
    own_dir(own, sizeof own);
    KT_EXPECT(listed(text, own));
    static const char *const names[] = {"self", "thread-self"};
    char want[32];
    for (const char *name : names) {
        dentry *d = ktest::proc_test_walk(name);
        KT_EXPECT(d != nullptr);
        if (!d)
            continue;
        inode *in = d_inode(d);
        KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFLNK | 0777));
        delayed_call done = {};
        // The target may live in memory that the delayed call releases, so the call is run only
        // after the text has been compared.
        const char *target = in->i_op->get_link(d, in, &done);
        // The first letter tells the two names apart: "self" gives the group id, "thread-self" the
        // path down to the thread.
        if (name[0] == 's')
            snprintf(want, sizeof want, "%d", task_tgid_vnr(get_current()));
        else
            snprintf(want, sizeof want, "%d/task/%d", task_tgid_vnr(get_current()), task_pid_vnr(get_current()));
        KT_EXPECT(!IS_ERR(target));
        if (!IS_ERR(target))
            KT_EXPECT_STREQ(target, want);
        do_delayed_call(&done);
        // The lock-free walk asks to be retried rather than fail.
        dentry *none = nullptr;
        delayed_call d2 = {};
        const char *t2 = in->i_op->get_link(none, in, &d2);
        // A null dentry stands for the lock-free walk. Giving a target at once is also accepted,
        // but an error must be -ECHILD, which sends the walk back to try again with a dentry.
        KT_EXPECT(IS_ERR(t2) ? PTR_ERR(t2) == -ECHILD : true);
        if (!IS_ERR(t2))
            do_delayed_call(&d2);
        dput(d);
    }
}

KTEST(proc_pid, mode_changes_are_refused_and_entries_answer_for_their_task)
{
    char path[48], own[12];
    snprintf(path, sizeof path, "%s/status", own_dir(own, sizeof own));
    dentry *d = ktest::proc_test_walk(path);
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    inode *in = d_inode(d);
    iattr attr = {};
    // Only the mode is marked as changing, so the refusal can be about nothing else.
    attr.ia_valid = CHG_MODE;
    attr.ia_mode = S_IFREG | 0666;
    KT_EXPECT_EQ(in->i_op->setattr(d, &attr), -EPERM);
    // Read after the refused change, so it also shows that the inode kept its old mode.
    KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFREG | 0444));
    // A kernel task's files belong to root.
    KT_EXPECT_EQ(in->i_uid, 0u);
    // The task is alive, so the entry is valid with no flags, yet the lock-free form of the same
    // question must ask for a retry.
    KT_EXPECT_EQ(d->d_op->d_revalidate(d, 0), 1);
    KT_EXPECT_EQ(d->d_op->d_revalidate(d, PROC_LOOKUP_RCU), -ECHILD);
    dput(d);
}

KTEST(proc_pid, comm_reads_and_writes_the_name_and_statm_reads_seven_counts)
{
    char path[48], own[12];
    own_dir(own, sizeof own);
    char saved[16];
    // The case renames the running thread itself, so the full 16 bytes are kept and put back
    // before statm is read.
    memcpy(saved, get_current()->comm, sizeof saved);
    snprintf(path, sizeof path, "%s/comm", own);
    char want[20];
    snprintf(want, sizeof want, "%s\n", saved);
    KT_EXPECT(ktest::proc_test_read(path, text, sizeof text) > 0);
    KT_EXPECT_STREQ(text, want);
    // Only the first 15 bytes are kept; a newline written stays in the name.
    static const struct {
        const char *in;
        const char *stored;
    } writes[] = {{"foo\n", "foo\n"}, {"abcdefghijklmnopqrst", "abcdefghijklmno"}};
    for (const auto &w : writes) {
        file f;
        KT_EXPECT_EQ(ktest::proc_test_open(path, &f), 0);
        // The cast only satisfies the vector's type: ITER_SOURCE makes the buffer the data to be
        // written, so it is read and not changed.
        kvec v = {const_cast<char *>(w.in), strlen(w.in)};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, v.len);
        kiocb iocb = {};
        iocb.ki_filp = &f;
        // The whole length is reported as written even when the name is cut: 20 bytes go in, 20 is
        // returned and 15 are stored.
        KT_EXPECT_EQ(f.f_ops->write_iter(&iocb, &iter), (ssize_t)strlen(w.in));
        ktest::proc_test_close(&f);
        KT_EXPECT_STREQ(get_current()->comm, w.stored);
    }
    memcpy(get_current()->comm, saved, sizeof saved);
    snprintf(path, sizeof path, "%s/statm", own);
    KT_EXPECT(ktest::proc_test_read(path, text, sizeof text) > 0);
    // A thread without an address space has nothing to count, so the exact text is known. With one
    // the figures vary, and only the layout is checked: six spaces between seven numbers.
    if (!get_current()->mm) {
        KT_EXPECT_STREQ(text, "0 0 0 0 0 0 0\n");
    } else {
        unsigned spaces = 0;
        for (const char *p = text; *p; p++)
            spaces += *p == ' ';
        KT_EXPECT_EQ(spaces, 6u);
    }
}

namespace {

// Goes from 0 to 1 when the thread is running and to 2 when the case lets it end. The case resets
// it before starting the thread.
int parked_done;

int park_until_stopped(void *)
{
    ktest::mark_done(&parked_done);
    // Looks at the flag again after each timed step, so the thread ends soon after the flag
    // reaches 2 without depending on one particular wake-up.
    while (!READ_ONCE(parked_done) || READ_ONCE(parked_done) < 2)
        ktest::wait_step(HZ / 10);
    do_exit(0);
}

} // namespace

KTEST(proc_pid, a_process_directory_goes_away_when_its_process_is_reaped)
{
    parked_done = 0;
    task_struct *t = ktest::thread_start(park_until_stopped, nullptr, "procpark");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    ktest::idle_until(&parked_done, 1);
    // Taken while the thread is parked and surely alive; after the wake-up the case goes by this
    // number and the held dentry.
    int pid = task_pid_vnr(t);
    char name[12];
    snprintf(name, sizeof name, "%d", pid);
    // This reference is kept across the thread's end on purpose, so the old dentry can still be
    // asked whether it is valid.
    dentry *d = ktest::proc_test_walk(name);
    KT_EXPECT(d != nullptr);
    KT_EXPECT(ktest::proc_test_list("", text, sizeof text) >= 0);
    KT_EXPECT(listed(text, name));
    parked_done = 2;
    wake_up_process(t);
    // Polls for at most 50 steps of a fiftieth of a second, about one second, so a thread that
    // never goes away fails the check below instead of hanging the run.
    for (int i = 0; i < 50 && find_vpid(pid); i++)
        ktest::wait_step(HZ / 50);
    // Work put off until readers are done is flushed first, so the checks below see the final
    // state.
    ktest::rcu_flush();
    KT_EXPECT(!find_vpid(pid));
    if (d) {
        // The husk's entries are gone and its dentry fails revalidation.
        KT_EXPECT_EQ(d->d_op->d_revalidate(d, 0), 0);
        dput(d);
    }
    KT_EXPECT(!ktest::proc_test_exists(name));
    // The listing is checked apart from the lookup, since a name can be missing from one and still
    // turn up in the other.
    KT_EXPECT(ktest::proc_test_list("", text, sizeof text) >= 0);
    KT_EXPECT(!listed(text, name));
}
