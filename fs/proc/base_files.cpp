// The small control files of a process directory: personality, limits,
// syscall, the out-of-memory score and adjustments, coredump_filter,
// timerslack_ns and the user-name-space map files.
#include "pid_dir.h"
#include <morvu/oom.h>
#include <morvu/cred.h>
#include <morvu/binfmts.h>
#include <morvu/file_rw.h>
#include <morvu/errno.h>
#include <morvu/kstrtox.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/ptrace.h>
#include <morvu/rcupdate.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/string.h>
#include <morvu/syscall_snapshot.h>
#include <morvu/uio.h>
#include <morvu/task_mm.h>
#include <morvu/swapfile.h>

namespace {

// Number texts of the small files: at most 12 characters and a terminator.
constexpr size_t PROC_NUMBUF = 13;

// The caller's bytes, at most 12 of them, as a trimmed text.
ssize_t proc_number_text(iov_iter *from, char (&buf)[PROC_NUMBUF], size_t *used)
{
    // Input beyond 12 bytes is left unread, and the length handed back is the shortened one. The
    // buffer is cleared first, so its thirteenth byte always ends the text.
    size_t count = iov_iter_count(from);
    if (count > PROC_NUMBUF - 1)
        count = PROC_NUMBUF - 1;
    memset(buf, 0, sizeof(buf));
    if (_copy_from_iter(buf, count, from) != count)
        return -EFAULT;
    *used = count;
    return 0;
}

// The task is looked up anew on each read or write, so a file kept open past the task's death
// gives null here and -ESRCH in the callers.
task_struct *file_task(kiocb *iocb) { return proc_inode_task(file_inode(iocb->ki_filp)); }

// The trace lock: the exec-update lock for reading plus the attach check.
int proc_trace_lock(task_struct *t)
{
    // Holding this lock keeps an exec from changing the task's credentials between the check and
    // the read that follows. The wait can be ended by a fatal signal, and that error is passed on.
    int err = down_read_killable(&t->signal->exec_update_lock);
    if (err)
        return err;
    if (!ptrace_access_allowed(t, PTRACE_MODE_ATTACH_FSCREDS)) {
        // On failure the lock is already released, so callers call proc_trace_unlock after a zero
        // result and not otherwise.
        up_read(&t->signal->exec_update_lock);
        return -EPERM;
    }
    return 0;
}

void proc_trace_unlock(task_struct *t) { up_read(&t->signal->exec_update_lock); }

} // namespace

// personality and syscall.

int proc_pid_personality_show(seq_file *m, pid_namespace *, pid_object *, task_struct *t)
{
    int err = proc_trace_lock(t);
    if (err)
        return err;
    seq_printf(m, "%08x\n", t->personality);
    proc_trace_unlock(t);
    return 0;
}

int proc_pid_syscall_show(seq_file *m, pid_namespace *, pid_object *, task_struct *t)
{
    int err = proc_trace_lock(t);
    if (err)
        return err;
    syscall_snapshot s = {};
    // There are three forms of output: "running" when no snapshot can be taken, the number with
    // stack and instruction pointers when it is negative and there are no arguments to show, and
    // the full line with six arguments otherwise.
    if (task_syscall_snapshot(t, &s))
        seq_puts(m, "running\n");
    else if (s.nr < 0)
        seq_printf(m, "%d 0x%llx 0x%llx\n", s.nr, (unsigned long long)s.sp,
                   (unsigned long long)s.instruction_pointer);
    else
        seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", s.nr,
                   (unsigned long long)s.args[0], (unsigned long long)s.args[1], (unsigned long long)s.args[2],
                   (unsigned long long)s.args[3], (unsigned long long)s.args[4], (unsigned long long)s.args[5],
                   (unsigned long long)s.sp, (unsigned long long)s.instruction_pointer);
    proc_trace_unlock(t);
    return 0;
}

// limits.

namespace {

struct limit_row {
    const char *name;
    const char *unit;
};
// Indexed by resource number, so the rows must stay in the order of the RLIMIT constants. A null
// unit leaves the last column out.
constexpr limit_row limit_rows[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},
    {"Max file size", "bytes"},
    {"Max data size", "bytes"},
    {"Max stack size", "bytes"},
    {"Max core file size", "bytes"},
    {"Max resident set", "bytes"},
    {"Max processes", "processes"},
    {"Max open files", "files"},
    {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},
    {"Max file locks", "locks"},
    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},
    {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};
static_assert(sizeof(limit_rows) / sizeof(limit_rows[0]) == 16);

} // namespace

int proc_pid_limits_show(seq_file *m, pid_namespace *, pid_object *, task_struct *t)
{
    rlimit rl[RLIM_NLIMITS];
    unsigned long flags;
    // A task that has lost its signal handling is exiting; the file then reads as empty instead of
    // failing.
    if (!task_sighand_lock(t, &flags))
        return 0;
    // The limits are copied under the lock and printed from the copy, which keeps the soft and
    // hard values consistent and the lock short.
    memcpy(rl, t->signal->rlim, sizeof(rl));
    task_sighand_unlock(t, &flags);

    seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
        if (rl[i].rlim_cur == RLIM_INFINITY)
            seq_printf(m, "%-25s %-20s ", limit_rows[i].name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", limit_rows[i].name, (unsigned long)rl[i].rlim_cur);
        if (rl[i].rlim_max == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", (unsigned long)rl[i].rlim_max);
        if (limit_rows[i].unit)
            seq_printf(m, "%-10s\n", limit_rows[i].unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

// oom_score, oom_adj, oom_score_adj.

int proc_oom_score_show(seq_file *m, pid_namespace *, pid_object *, task_struct *t)
{
    long total = (long)(_totalram_pages + (unsigned long)total_swap_pages);
    // Keeps the division below from dividing by zero.
    if (total <= 0)
        total = 1;
    long badness = oom_task_badness(t, (unsigned long)total);
    unsigned long points = 0;
    // Scales badness to the memory total and shifts it so that ordinary results are not negative.
    // Zero badness gives 1000 * 2 / 3 = 666, and half of the total gives 1500 * 2 / 3 = 1000.
    // LONG_MIN marks a task that is not to be killed and prints as 0.
    if (badness != LONG_MIN)
        points = (unsigned long)((1000 + badness * 1000 / total) * 2 / 3);
    seq_printf(m, "%lu\n", points);
    return 0;
}

namespace {

constinit DEFINE_MUTEX(proc_oom_adj_mutex);
constinit bool proc_oom_adj_warned = false;

// The old scale runs from -16 to 15, with -17 as a separate value that turns killing off; the new
// scale runs from -1000 to 1000.
constexpr int OOM_ADJ_MIN = -16, OOM_ADJ_MAX = 15, OOM_DISABLE = -17;
constexpr int OOM_SCORE_ADJ_MIN = -1000, OOM_SCORE_ADJ_MAX = 1000;

} // namespace

// Stores an adjustment already converted to the new scale and checked for range, so it fits the
// s16 fields. The mutex makes the permission test and the store one step among writers, and also
// guards the flag for the one-time warning.
int proc_oom_adj_set(kiocb *iocb, int value, bool legacy)
{
    mutex_lock(&proc_oom_adj_mutex);
    task_struct *t = file_task(iocb);
    int err = 0;
    if (!t) {
        err = -ESRCH;
        goto out;
    }
    if (legacy) {
        // Through the old file, going below the current value needs the capability. The newer file
        // compares with the recorded minimum instead, so a task may raise its value and later
        // lower it again to that floor.
        if (value < t->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto put;
        }
        if (!proc_oom_adj_warned) {
            proc_oom_adj_warned = true;
            char comm[16];
            __get_task_comm(comm, sizeof(comm), get_current());
            int id = task_pid_nr(t);
            pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n", comm,
                    task_pid_nr(get_current()), id, id);
        }
    } else if (value < t->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
        err = -EACCES;
        goto put;
    }
    {
        // The inner block lets the gotos above jump past these initialised variables, which C++
        // would otherwise reject.
        mm_struct *shared = nullptr;
        if (!t->vfork_done) {
            mm_struct *mm = get_task_mm(t);
            if (mm) {
                if (mm->flags & MMF_MULTIPROCESS) {
                    shared = mm;
                    // mmgrab keeps the structure itself from being freed after mmput, so the
                    // pointer comparison in the loop cannot match a new mm at the same address.
                    mmgrab(shared);
                }
                mmput(mm);
            }
        }
        // A privileged write through the newer file also moves the floor, which sets how far an
        // unprivileged writer may go down later.
        bool set_min = !legacy && ns_capable_noaudit(&init_user_ns, CAP_SYS_RESOURCE);
        t->signal->oom_score_adj = (s16)value;
        if (set_min)
            t->signal->oom_score_adj_min = (s16)value;
        if (shared) {
            rcu_read_lock();
            task_struct *p;
            list_for_each_entry(p, &init_task.tasks, tasks) {
                // Other processes using the same mm receive the same value, as killing one frees
                // little while another still holds the memory. Kernel threads, pid 1 and vfork
                // children that have not yet exec'd are passed over.
                if (p->signal == t->signal || (p->flags & PF_KTHREAD) || p->tgid == 1 || p->vfork_done)
                    continue;
                if (p->mm != shared)
                    continue;
                p->signal->oom_score_adj = (s16)value;
                if (set_min)
                    p->signal->oom_score_adj_min = (s16)value;
            }
            rcu_read_unlock();
            mmdrop(shared);
        }
    }
put:
    put_task_struct(t);
out:
    mutex_unlock(&proc_oom_adj_mutex);
    return err;
}

namespace {

ssize_t oom_adj_read_common(kiocb *iocb, iov_iter *to, bool legacy)
{
    task_struct *t = file_task(iocb);
    if (!t)
        return -ESRCH;
    int adj = t->signal->oom_score_adj;
    put_task_struct(t);
    char buf[PROC_NUMBUF];
    int len;
    if (legacy) {
        // The ends are mapped by hand and the rest is scaled with truncation, so a value need not
        // survive a round trip: 8 is stored as 8000 / 17 = 470 and reads back as 7990 / 1000 = 7.
        int v = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJ_MAX : adj * 17 / 1000;
        // Values just under the maximum overshoot the old scale: 999 * 17 / 1000 is 16, which is
        // cut to 15.
        if (v > OOM_ADJ_MAX)
            v = OOM_ADJ_MAX;
        len = snprintf(buf, sizeof(buf), "%d\n", v);
    } else {
        len = snprintf(buf, sizeof(buf), "%hd\n", (short)adj);
    }
    return proc_read_from_text(iocb, to, buf, (size_t)len);
}

ssize_t oom_adj_write_common(kiocb *iocb, iov_iter *from, bool legacy)
{
    char buf[PROC_NUMBUF];
    size_t used;
    ssize_t err = proc_number_text(from, buf, &used);
    if (err)
        return err;
    int v;
    // Base 0 accepts decimal, octal and hexadecimal, and strim takes off the newline that echo
    // adds.
    int cerr = kstrtoint(strim(buf), 0, &v);
    if (cerr)
        return cerr;
    if (legacy) {
        if ((v < OOM_ADJ_MIN || v > OOM_ADJ_MAX) && v != OOM_DISABLE)
            return -EINVAL;
        // 15 is mapped straight to 1000, since scaling would give 882. The value -17 scales to
        // exactly -1000.
        v = v == OOM_ADJ_MAX ? OOM_SCORE_ADJ_MAX : v * 1000 / 17;
    } else if (v < OOM_SCORE_ADJ_MIN || v > OOM_SCORE_ADJ_MAX) {
        return -EINVAL;
    }
    int serr = proc_oom_adj_set(iocb, v, legacy);
    return serr ? serr : (ssize_t)used;
}

ssize_t oom_adj_read(kiocb *iocb, iov_iter *to) { return oom_adj_read_common(iocb, to, true); }
ssize_t oom_adj_write(kiocb *iocb, iov_iter *from) { return oom_adj_write_common(iocb, from, true); }
ssize_t oom_score_adj_read(kiocb *iocb, iov_iter *to) { return oom_adj_read_common(iocb, to, false); }
ssize_t oom_score_adj_write(kiocb *iocb, iov_iter *from) { return oom_adj_write_common(iocb, from, false); }

} // namespace

const file_operations proc_oom_adj_fops = {
    .llseek = generic_file_llseek,
    .read_iter = oom_adj_read,
    .write_iter = oom_adj_write,
};

const file_operations proc_oom_score_adj_fops = {
    .llseek = generic_file_llseek,
    .read_iter = oom_score_adj_read,
    .write_iter = oom_score_adj_write,
};

// coredump_filter.

namespace {

// The filter occupies bits 2 to 10 of mm->flags, just above the two low bits that proc_task_owner
// tests.
constexpr unsigned int DUMP_FILTER_SHIFT = 2, DUMP_FILTER_BITS = 9;

ssize_t coredump_filter_read(kiocb *iocb, iov_iter *to)
{
    task_struct *t = file_task(iocb);
    if (!t)
        return -ESRCH;
    mm_struct *mm = get_task_mm(t);
    put_task_struct(t);
    // A task without an mm has no filter, so reading gives an empty file, while writing fails with
    // -ESRCH.
    if (!mm)
        return 0;
    unsigned long bits = (__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) >> DUMP_FILTER_SHIFT) &
                         ((1ul << DUMP_FILTER_BITS) - 1);
    mmput(mm);
    char buf[PROC_NUMBUF];
    int len = snprintf(buf, sizeof(buf), "%08lx\n", bits);
    return proc_read_from_text(iocb, to, buf, (size_t)len);
}

ssize_t coredump_filter_write(kiocb *iocb, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    char buf[PROC_NUMBUF];
    size_t used;
    ssize_t err = proc_number_text(from, buf, &used);
    if (err)
        return err;
    unsigned int val;
    int cerr = kstrtouint(strim(buf), 0, &val);
    if (cerr)
        return cerr;
    task_struct *t = file_task(iocb);
    if (!t)
        return -ESRCH;
    mm_struct *mm = get_task_mm(t);
    put_task_struct(t);
    if (!mm)
        return -ESRCH;
    // Each filter bit is set or cleared by its own atomic operation, which leaves the other flags
    // in the word untouched. Writing 0x33 sets flag bits 2, 3, 6 and 7 and clears the other five;
    // value bits above the ninth are ignored.
    for (unsigned int i = 0; i < DUMP_FILTER_BITS; i++) {
        unsigned long bit = 1ul << (i + DUMP_FILTER_SHIFT);
        if (val & (1u << i))
            __atomic_or_fetch(&mm->flags, bit, __ATOMIC_RELAXED);
        else
            __atomic_and_fetch(&mm->flags, ~bit, __ATOMIC_RELAXED);
    }
    mmput(mm);
    return (ssize_t)count;
}

} // namespace

const file_operations proc_coredump_filter_fops = {
    .llseek = generic_file_llseek,
    .read_iter = coredump_filter_read,
    .write_iter = coredump_filter_write,
};

// timerslack_ns.

namespace {

bool slack_capable(task_struct *t)
{
    // A task may always see and change its own slack; the capability is needed for other tasks.
    if (t == get_current())
        return true;
    rcu_read_lock();
    user_namespace *ns = t->cred->user_ns;
    rcu_read_unlock();
    return ns_capable(ns, CAP_SYS_NICE);
}

int timerslack_show(seq_file *m, void *)
{
    // The seq file holds the inode and not the task, so the task is looked up at each read and its
    // exit shows as -ESRCH.
    task_struct *t = proc_inode_task(static_cast<inode *>(m->private_data));
    if (!t)
        return -ESRCH;
    int err = 0;
    if (slack_capable(t))
        seq_printf(m, "%llu\n", (unsigned long long)t->timer_slack_ns);
    else
        err = -EPERM;
    put_task_struct(t);
    return err;
}

int timerslack_open(inode *in, file *f) { return single_open(f, timerslack_show, in); }

ssize_t timerslack_write(kiocb *iocb, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    char buf[24] = {};
    // At most 23 bytes are taken, leaving a zero at the end. That is room for the 20 digits of the
    // largest 64-bit value and a newline.
    size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    if (_copy_from_iter(buf, n, from) != n)
        return -EFAULT;
    unsigned long long slack;
    int err = kstrtoull(buf, 10, &slack);
    if (err)
        return err;
    task_struct *t = file_task(iocb);
    if (!t)
        return -ESRCH;
    if (!slack_capable(t)) {
        put_task_struct(t);
        return -EPERM;
    }
    // Writing zero restores the task's default slack.
    t->timer_slack_ns = slack ? slack : t->default_timer_slack_ns;
    put_task_struct(t);
    return (ssize_t)count;
}

} // namespace

const file_operations proc_timerslack_fops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .write_iter = timerslack_write,
    .open = timerslack_open,
    .release = single_release,
};

// The user-name-space map files and setgroups.

namespace {

// Returns the task's user namespace with a reference of its own, so it stays valid after the task
// exits. RCU holds the credentials in place until that reference is taken.
user_namespace *task_user_ns_get(inode *in)
{
    task_struct *t = proc_inode_task(in);
    if (!t)
        return nullptr;
    rcu_read_lock();
    user_namespace *ns = get_user_ns(t->cred->user_ns);
    rcu_read_unlock();
    put_task_struct(t);
    return ns;
}

int id_map_open(inode *in, file *f, const seq_operations *ops)
{
    user_namespace *ns = task_user_ns_get(in);
    if (!ns)
        return -EINVAL;
    int err = seq_open(f, ops);
    if (err) {
        put_user_ns(ns);
        return err;
    }
    // From here the open file owns the namespace reference, and id_map_release drops it. If
    // seq_open fails there is no owner, hence the put above.
    static_cast<seq_file *>(f->private_data)->private_data = ns;
    return 0;
}

int id_map_release(inode *in, file *f)
{
    // The namespace pointer is read before seq_release, which frees the seq_file that holds it.
    put_user_ns(static_cast<user_namespace *>(static_cast<seq_file *>(f->private_data)->private_data));
    return seq_release(in, f);
}

int uid_map_open(inode *in, file *f) { return id_map_open(in, f, &user_ns_uid_map_seq_ops); }
int gid_map_open(inode *in, file *f) { return id_map_open(in, f, &user_ns_gid_map_seq_ops); }
int projid_map_open(inode *in, file *f) { return id_map_open(in, f, &user_ns_projid_map_seq_ops); }

int setgroups_open(inode *in, file *f)
{
    user_namespace *ns = task_user_ns_get(in);
    if (!ns)
        return -ESRCH;
    // Opening for reading needs no privilege; opening for writing needs CAP_SYS_ADMIN in the
    // task's own user namespace.
    if ((f->f_modebits & fm_write) && !ns_capable(ns, CAP_SYS_ADMIN)) {
        put_user_ns(ns);
        return -EACCES;
    }
    int err = single_open(f, user_ns_setgroups_show, ns);
    if (err)
        put_user_ns(ns);
    return err;
}

int setgroups_release(inode *in, file *f)
{
    // The pointer is saved first because single_release frees the seq_file, and the reference is
    // dropped after that.
    auto *ns = static_cast<user_namespace *>(static_cast<seq_file *>(f->private_data)->private_data);
    int err = single_release(in, f);
    put_user_ns(ns);
    return err;
}

} // namespace

// The three map files differ in how they open and write; the shared release matches the reference
// that id_map_open stores.
#define PROC_ID_MAP_FOPS(NAME, OPEN, WRITE) \
    const file_operations NAME = {          \
        .llseek = seq_lseek,                \
        .read_iter = seq_read_iter,         \
        .write_iter = WRITE,                \
        .open = OPEN,                       \
        .release = id_map_release,          \
    }
PROC_ID_MAP_FOPS(proc_uid_map_fops, uid_map_open, user_ns_uid_map_write);
PROC_ID_MAP_FOPS(proc_gid_map_fops, gid_map_open, user_ns_gid_map_write);
PROC_ID_MAP_FOPS(proc_projid_map_fops, projid_map_open, user_ns_projid_map_write);
#undef PROC_ID_MAP_FOPS

const file_operations proc_setgroups_fops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .write_iter = user_ns_setgroups_write,
    .open = setgroups_open,
    .release = setgroups_release,
};
