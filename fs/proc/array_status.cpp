// "status" and the two "stat" forms: snapshots of a task in the texts
// process listers parse, field for field.
#include "pid_dir.h"
#include <morvu/resource.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs_struct.h>
#include <morvu/irqflags.h>
#include <morvu/kdev_t.h>
#include <morvu/math64.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/pid.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/smp.h>
#include <morvu/cpu.h>
#include <morvu/stat.h>
#include <morvu/tty.h>
#include <morvu/ptrace.h>
#include <morvu/task_mm.h>
#include <asm/syscall.h>

namespace {

// Renders a task as the line-per-field status text and the one-line stat text. Both take a
// reference on the mm, if there is one, and read other task state in short RCU or sighand-lock
// sections. Values gathered under the sighand lock start from defaults, so those fields are
// printed even when the lock can't be taken. The whole-process and single-thread stat forms share
// one routine, which withholds addresses from readers without ptrace read access. Process ids are
// translated to the pid namespace handed in.
constexpr const char *task_state_texts[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};
static_assert(sizeof(task_state_texts) / sizeof(task_state_texts[0]) == 9);

constexpr unsigned int TASK_STATE_IDLE_VALUE = 0x402;

// The idle value is compared with the whole state word first, as it has its own text at index 8.
// Otherwise the highest reported bit picks the text: 0x20 has 26 leading zeros, so the index is 6,
// Z (zombie).
const char *task_state_text(const task_struct *t)
{
    if (t->state == TASK_STATE_IDLE_VALUE)
        return task_state_texts[8];
    unsigned int bits = (t->state | t->exit_state) & TASK_REPORT;
    // __builtin_clz is undefined for 0, so the case with no bits, R (running), is split off first.
    unsigned int index = bits ? 32u - (unsigned)__builtin_clz(bits) : 0;
    return task_state_texts[index];
}

// A tick is 10 ms here and the remainder is dropped: 25000000 ns gives 2.
u64 ns_to_ticks(u64 ns) { return div_u64(ns, 10000000u); }

int task_nr_in(task_struct *t, int type, pid_namespace *ns) { return __task_pid_nr_ns(t, type, ns); }

// The thread-group id of the real parent, 0 once the task left the tree.
int task_ppid_in(task_struct *t, pid_namespace *ns)
{
    // The read section keeps the parent's task_struct from being freed between loading the pointer
    // and reading its id.
    rcu_read_lock();
    int nr = t->thread_pid && t->real_parent ? task_nr_in(t->real_parent, PIDTYPE_TGID, ns) : 0;
    rcu_read_unlock();
    return nr;
}

// Gives the tracer's own thread id, where the parent lookup gives a thread-group id; 0 when t is
// not traced.
int task_tracer_in(task_struct *t, pid_namespace *ns)
{
    rcu_read_lock();
    int nr = t->ptrace && t->parent ? task_nr_in(t->parent, PIDTYPE_PID, ns) : 0;
    rcu_read_unlock();
    return nr;
}

// User and group ids are shown as seen from the credentials stored in the open file, not from
// those of the task doing the read. Without a file or credentials the initial namespace is used.
user_namespace *reader_user_ns(seq_file *m)
{
    return m->file && m->file->f_creds ? m->file->f_creds->user_ns : &init_user_ns;
}

// The allowed-processor mask as a hexadecimal bitmap of the possible
// processors and as a list of ranges.
void cpu_mask_put(seq_file *m, unsigned long mask, bool list)
{
    // nbits becomes the highest possible processor number plus one, so gaps count as well: a
    // possible mask of 0x5 gives 3.
    unsigned int nbits = 0;
    for (unsigned long b = __cpu_possible_mask.bits[0]; b; b >>= 1)
        nbits++;
    if (!nbits)
        nbits = 1;
    // Drops bits beyond the possible processors. From 32 on the mask is left alone, since shifting
    // a 32-bit long by its full width is undefined.
    if (nbits < 32)
        mask &= (1ul << nbits) - 1;
    if (!list) {
        // One hex digit for every four processors, rounded up: 6 processors print two digits.
        seq_printf(m, "%0*lx", (int)((nbits + 3) / 4), mask);
        return;
    }
    bool first = true;
    for (unsigned int i = 0; i < nbits; i++) {
        if (!(mask >> i & 1))
            continue;
        // j runs to the end of a block of set bits and the scan resumes behind it. With 4
        // processors, mask 0xb prints 0-1,3.
        unsigned int j = i;
        while (j + 1 < nbits && (mask >> (j + 1) & 1))
            j++;
        seq_printf(m, first ? "%u" : ",%u", i);
        if (j > i)
            seq_printf(m, "-%u", j);
        first = false;
        i = j;
    }
}

// A state without a case of its own falls to "vulnerable", so an unfamiliar value is not reported
// as mitigated.
const char *store_bypass_text(int state)
{
    switch (state) {
    case -EINVAL:
        return "unknown";
    case 0:
        return "not vulnerable";
    case 3:
        return "thread vulnerable";
    case 4:
        return "globally mitigated";
    case 5:
        return "thread mitigated";
    case 9:
        return "thread force mitigated";
    default:
        return "vulnerable";
    }
}

constexpr unsigned long SPEC_STORE_BYPASS = 0;

// Most labels begin with the newline that ends the line before, so moving or adding a line means
// checking its neighbours' labels.
void status_ids(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *t)
{
    user_namespace *uns = reader_user_ns(m);
    seq_puts(m, "State:\t");
    seq_puts(m, task_state_text(t));
    seq_put_decimal_ull(m, "\nTgid:\t", (unsigned)task_nr_in(t, PIDTYPE_TGID, ns));
    seq_put_decimal_ull(m, "\nNgid:\t", 0);
    seq_put_decimal_ull(m, "\nPid:\t", (unsigned)pid_nr_ns(pid, ns));
    seq_put_decimal_ull(m, "\nPPid:\t", (unsigned)task_ppid_in(t, ns));
    seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned)task_tracer_in(t, ns));

    // The credentials and the group list reached through them are used up to the end of this
    // section; leaving it earlier would let them be freed while they are being printed.
    rcu_read_lock();
    const credentials *c = t->cred;
    seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(uns, c->uid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(uns, c->euid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(uns, c->suid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(uns, c->fsuid));
    seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(uns, c->gid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(uns, c->egid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(uns, c->sgid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(uns, c->fsgid));
    unsigned int fds = 0;
    {
        // The table and its array stay while interrupts are masked.
        irq_save_guard irq;
        // A task without a file table reports 0.
        if (files_table *files = t->files)
            fds = files->fdt ? files->fdt->capacity : 0;
    }
    seq_put_decimal_ull(m, "\nFDSize:\t", fds);
    seq_puts(m, "\nGroups:\t");
    if (const group_list *g = c->groups)
        for (int i = 0; i < g->ngroups; i++) {
            seq_put_decimal_ull(m, "", from_kgid_munged(uns, g->gid[i]));
            seq_putc(m, ' ');
        }
    rcu_read_unlock();

    static constexpr const char *ns_labels[] = {"\nNStgid:", "\nNSpid:", "\nNSpgid:", "\nNSsid:"};
    static constexpr int ns_types[] = {PIDTYPE_TGID, PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID};
    for (unsigned int k = 0; k < 4; k++) {
        seq_puts(m, ns_labels[k]);
        // One column for each level from ns down to the task's innermost namespace: with ns at
        // level 0 and pid at level 2, each line has three ids.
        for (unsigned int level = ns->level; level <= pid->level; level++) {
            pid_namespace *at = pid->numbers[level].ns;
            seq_put_decimal_ull(m, "\t", (unsigned)task_nr_in(t, ns_types[k], at));
        }
    }
    seq_putc(m, '\n');
}

void status_signals(seq_file *m, task_struct *t)
{
    int threads = 0;
    unsigned int queued = 0, qlimit = 0;
    sigset64 pending = 0, shpending = 0, blocked = 0, ignored = 0, caught = 0;
    unsigned long flags;
    // Values are copied under the lock and printed after it is released. If it can't be taken, the
    // zeros set above are printed.
    if (task_sighand_lock(t, &flags)) {
        pending = t->pending.signal;
        shpending = t->signal->shared_pending.signal;
        blocked = t->blocked;
        proc_sig_ign_catch(t, &ignored, &caught);
        threads = t->signal->nr_threads;
        // The user counter is reached through the credentials, which RCU protects, so the sighand
        // lock alone is not enough here.
        rcu_read_lock();
        if (const credentials *c = t->cred; c && c->user)
            queued = (unsigned)atomic_read(&c->user->sigpending);
        rcu_read_unlock();
        qlimit = t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        task_sighand_unlock(t, &flags);
    }
    seq_put_decimal_ull(m, "Threads:\t", (unsigned)threads);
    seq_put_decimal_ull(m, "\nSigQ:\t", queued);
    seq_put_decimal_ull(m, "/", qlimit);
    // Only this header starts with a newline: the SigQ numbers leave their line open, while
    // proc_sigset_render ends its own.
    proc_sigset_render(m, "\nSigPnd:\t", pending);
    proc_sigset_render(m, "ShdPnd:\t", shpending);
    proc_sigset_render(m, "SigBlk:\t", blocked);
    proc_sigset_render(m, "SigIgn:\t", ignored);
    proc_sigset_render(m, "SigCgt:\t", caught);
}

// The high word goes first, so the pair reads as one 64-bit number: word[0] of 0x400 with word[1]
// of 0 prints 0000000000000400.
void cap_line(seq_file *m, const char *label, const cap_set &s)
{
    seq_printf(m, "%s%08x%08x\n", label, s.word[1], s.word[0]);
}

} // namespace

// Signal n is bit n - 1, so a set with only signal 9 prints 0000000000000100.
void proc_sigset_render(seq_file *m, const char *header, sigset64 set)
{
    seq_printf(m, "%s%016llx\n", header, (unsigned long long)set);
}

namespace {
// One word of the two sets, from 32 actions: registers only, a moving bit.
struct sig_words {
    u32 ignored, caught;
};
// act must point at 32 actions. A signal sets a bit in at most one of the words; one with the
// default handler sets none.
inline sig_words sig_word_of(const k_sigaction *act)
{
    u32 ign = 0, cgt = 0;
    // Unrolled: each bit becomes an immediate and the loop costs nothing.
#pragma GCC unroll 32
    for (unsigned int i = 0; i < 32; i++) {
        const unsigned long h = act[i].handler;
        if (h == SIG_IGN)
            ign |= 1u << i;
        else if (h != SIG_DFL)
            cgt |= 1u << i;
    }
    return {ign, cgt};
}
} // namespace

// status_signals and stat_show call this with the sighand lock held, which keeps t->sighand and
// its table in place; a new caller has to do the same.
void proc_sig_ign_catch(task_struct *t, sigset64 *ignored, sigset64 *caught)
{
    // Word halves: 64-bit shifts are calls on this processor.
    const k_sigaction *act = t->sighand->action;
    // Entries 0 to 31 fill the low half and 32 to 63 the high half, so the action of signal 33
    // ends up in bit 32.
    const sig_words lo = sig_word_of(act), hi = sig_word_of(act + 32);
    *ignored = (u64)hi.ignored << 32 | lo.ignored;
    *caught = (u64)hi.caught << 32 | lo.caught;
}

unsigned long proc_task_vsize(mm_struct *mm) { return mm->total_vm << PAGE_SHIFT; }

void proc_task_mem_lines(seq_file *m, mm_struct *mm)
{
    unsigned long anon = (unsigned long)get_mm_counter(mm, MM_ANONPAGES);
    unsigned long filep = (unsigned long)get_mm_counter(mm, MM_FILEPAGES);
    unsigned long shmem = (unsigned long)get_mm_counter(mm, MM_SHMEMPAGES);
    unsigned long swap = (unsigned long)get_mm_counter(mm, MM_SWAPENTS);
    unsigned long total = mm->total_vm;
    // The stored high-water mark may lag behind the current size, so the larger of the two is the
    // peak.
    unsigned long peak = mm->hiwater_vm > total ? mm->hiwater_vm : total;
    unsigned long rss = anon + filep + shmem;
    unsigned long hwm = mm_hiwater_rss(mm);
    unsigned long text = PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
    unsigned long exec_bytes = mm->exec_vm << PAGE_SHIFT;
    // The page-rounded code range can exceed the executable mappings, and the unsigned subtraction
    // for lib would then wrap. A text of 12288 bytes against an exec_vm of 2 pages is cut to 8192,
    // leaving lib 0.
    if (text > exec_bytes)
        text = exec_bytes;
    unsigned long lib = exec_bytes - text;
    struct line {
        const char *label;
        unsigned long long value;
    };
    // Pages times 4 and bytes shifted by 10 both give kB. Each label first closes the previous
    // line with its unit, so the first entry lacks that prefix and the last unit is written after
    // the loop.
    const line lines[] = {
        {"VmPeak:\t", peak * 4},
        {" kB\nVmSize:\t", total * 4},
        {" kB\nVmLck:\t", mm->locked_vm * 4},
        {" kB\nVmPin:\t", (unsigned long long)mm->pinned_vm * 4},
        {" kB\nVmHWM:\t", hwm * 4},
        {" kB\nVmRSS:\t", rss * 4},
        {" kB\nRssAnon:\t", anon * 4},
        {" kB\nRssFile:\t", filep * 4},
        {" kB\nRssShmem:\t", shmem * 4},
        {" kB\nVmData:\t", mm->data_vm * 4},
        {" kB\nVmStk:\t", mm->stack_vm * 4},
        {" kB\nVmExe:\t", text >> 10},
        {" kB\nVmLib:\t", lib >> 10},
        {" kB\nVmPTE:\t", (unsigned long)__atomic_load_n(&mm->pgtables_bytes, __ATOMIC_RELAXED) >> 10},
        {" kB\nVmSwap:\t", swap * 4},
    };
    for (const line &l : lines)
        seq_put_decimal_ull_padded(m, l.label, l.value, 8);
    seq_puts(m, " kB\n");
}

int proc_pid_status_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *t)
{
    seq_puts(m, "Name:\t");
    // Escaping is on, so a newline in the name can't break the one-field-per-line layout.
    proc_task_name_put(m, t, true);
    seq_putc(m, '\n');
    // -1 marks a task without an fs_struct, which gets no Umask line. A umask of 022 prints as
    // 0022.
    int umask = -1;
    {
        // Masking interrupts keeps task->fs in place on one processor.
        irq_save_guard irq;
        if (fs_struct *fs = t->fs)
            umask = fs->umask;
    }
    if (umask >= 0)
        seq_printf(m, "Umask:\t%#04o\n", (unsigned)umask);
    status_ids(m, ns, pid, t);

    // A task without an mm, such as a kernel thread, has none of the lines in this block.
    if (mm_struct *mm = get_task_mm(t)) {
        proc_task_mem_lines(m, mm);
        seq_printf(m, "CoreDumping:\t%d\n", (t->signal->flags & SIGNAL_GROUP_COREDUMP) ? 1 : 0);
        seq_printf(m, "THP_enabled:\t%d\n", 0);
        mmput(mm);
    }
    status_signals(m, t);

    // The credentials are loaded afresh, since the pointer used in status_ids is not valid outside
    // its read section. The two loads may see different credentials if the task changes them in
    // between.
    rcu_read_lock();
    const credentials *c = t->cred;
    cap_line(m, "CapInh:\t", c->cap_inheritable);
    cap_line(m, "CapPrm:\t", c->cap_permitted);
    cap_line(m, "CapEff:\t", c->cap_effective);
    cap_line(m, "CapBnd:\t", c->cap_bset);
    cap_line(m, "CapAmb:\t", c->cap_ambient);
    rcu_read_unlock();

    seq_put_decimal_ull(m, "NoNewPrivs:\t", task_no_new_privs(t) ? 1 : 0);
    seq_put_decimal_ull(m, "\nSeccomp:\t", (unsigned)t->seccomp.mode);
    seq_put_decimal_ull(m, "\nSeccomp_filters:\t", (unsigned)t->seccomp.filter_count);
    seq_puts(m, "\nSpeculation_Store_Bypass:\t");
    seq_puts(m, store_bypass_text(spec_ctrl_state_get(t, SPEC_STORE_BYPASS)));
    seq_putc(m, '\n');

    seq_puts(m, "Cpus_allowed:\t");
    cpu_mask_put(m, t->cpus_mask, false);
    seq_puts(m, "\nCpus_allowed_list:\t");
    cpu_mask_put(m, t->cpus_mask, true);
    seq_putc(m, '\n');

    seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", t->nvcsw);
    seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", t->nivcsw);
    seq_putc(m, '\n');
    return 0;
}

namespace {

// A sleeping task that is off the processor has a wait channel.
bool task_has_wait_channel(const task_struct *t) { return t != get_current() && t->state != TASK_RUNNING; }

// The first word of a signal set, as the old single-word field showed it.
unsigned long long sig_word(sigset64 s) { return (unsigned long long)(s & 0x7fffffffu); }

// whole selects fault counts and times for the thread group; otherwise they are those of t alone.
int stat_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *t, bool whole)
{
    // Settled once, before any output; it governs the registers, the code, stack and data
    // addresses, the wait flag and the exit code.
    bool permitted = ptrace_access_allowed(t, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
    unsigned long vsize = 0, eip = 0, esp = 0;
    mm_struct *mm = get_task_mm(t);
    if (mm) {
        vsize = proc_task_vsize(mm);
        // Registers are read only for a task that is exiting or dumping core; others show 0. The
        // stack is pinned meanwhile, and each successful try_get_task_stack needs its
        // put_task_stack.
        if (permitted && ((t->flags & PF_EXITING) || (t->signal->flags & SIGNAL_GROUP_COREDUMP)) &&
            try_get_task_stack(t)) {
            if (const pt_regs *regs = t->thread.regs) {
                eip = instruction_pointer(regs);
                esp = user_stack_pointer(regs);
            }
            put_task_stack(t);
        }
    }

    // What is printed when the sighand lock can't be taken: -1 for session, process group and
    // terminal group, 0 for the parent and the terminal.
    int tty_nr = 0, tty_pgrp = -1, sid = -1, pgid = -1, ppid = 0, threads = 0;
    unsigned long min_flt = 0, maj_flt = 0, cmin_flt = 0, cmaj_flt = 0, rsslim = 0;
    u64 utime = 0, stime = 0, cutime = 0, cstime = 0, gtime = 0, cgtime = 0;
    sigset64 ignored = 0, caught = 0;
    unsigned long flags;
    if (task_sighand_lock(t, &flags)) {
        signal_group *sig = t->signal;
        if (tty_struct *tty = sig->tty) {
            // tty_get_pgrp hands over a reference, which is dropped once the number has been read.
            pid_object *pg = tty_get_pgrp(tty);
            tty_pgrp = pid_nr_ns(pg, ns);
            put_pid(pg);
            tty_nr = (int)new_encode_dev(tty_devnum(tty));
        }
        threads = sig->nr_threads;
        proc_sig_ign_catch(t, &ignored, &caught);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = sig->rlim[5].rlim_cur;
        if (whole) {
            task_struct *th;
            // Sums the listed threads, then adds the totals kept in the signal struct: threads
            // with 10 and 5 faults and a stored 100 give 115.
            list_for_each_entry(th, &sig->thread_head, thread_node) {
                min_flt += th->min_flt;
                maj_flt += th->maj_flt;
                gtime += th->gtime;
            }
            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            gtime += sig->gtime;
        }
        sid = task_nr_in(t, PIDTYPE_SID, ns);
        ppid = task_ppid_in(t, ns);
        pgid = task_nr_in(t, PIDTYPE_PGID, ns);
        task_sighand_unlock(t, &flags);
        // Runs after the unlock but inside the branch, so a failed lock leaves the whole-process
        // times at 0.
        if (whole)
            group_cputime_adjusted(t, &utime, &stime);
    }
    // In the whole form, a process with more than one thread shows 0 for the wait flag.
    bool wchan = permitted && (!whole || threads <= 1) && task_has_wait_channel(t);
    // These come from t itself, so they are filled in even when the sighand lock could not be
    // taken.
    if (!whole) {
        min_flt = t->min_flt;
        maj_flt = t->maj_flt;
        task_cputime_adjusted(t, &utime, &stime);
        gtime = t->gtime;
    }

    // Readers find values by position, so the order and the constant zeros below must stay.
    seq_put_decimal_ull(m, "", (unsigned)pid_nr_ns(pid, ns));
    seq_puts(m, " (");
    // The name goes out unescaped and may itself hold spaces or a ')', so a parser has to look for
    // the last ')' on the line.
    proc_task_name_put(m, t, false);
    seq_puts(m, ") ");
    seq_putc(m, task_state_text(t)[0]);
    seq_put_decimal_ll(m, " ", ppid);
    seq_put_decimal_ll(m, " ", pgid);
    seq_put_decimal_ll(m, " ", sid);
    seq_put_decimal_ll(m, " ", tty_nr);
    seq_put_decimal_ll(m, " ", tty_pgrp);
    seq_put_decimal_ull(m, " ", t->flags);
    seq_put_decimal_ull(m, " ", min_flt);
    seq_put_decimal_ull(m, " ", cmin_flt);
    seq_put_decimal_ull(m, " ", maj_flt);
    seq_put_decimal_ull(m, " ", cmaj_flt);
    seq_put_decimal_ull(m, " ", ns_to_ticks(utime));
    seq_put_decimal_ull(m, " ", ns_to_ticks(stime));
    seq_put_decimal_ll(m, " ", (long long)ns_to_ticks(cutime));
    seq_put_decimal_ll(m, " ", (long long)ns_to_ticks(cstime));
    seq_put_decimal_ll(m, " ", task_prio_user_view(t));
    seq_put_decimal_ll(m, " ", task_nice(t));
    seq_put_decimal_ll(m, " ", threads);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", ns_to_ticks(t->start_boottime));
    seq_put_decimal_ull(m, " ", vsize);
    // Resident size is in pages, while vsize above is in bytes.
    unsigned long rss = mm ? (unsigned long)(get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_FILEPAGES) +
                                             get_mm_counter(mm, MM_SHMEMPAGES))
                           : 0;
    seq_put_decimal_ull(m, " ", rss);
    seq_put_decimal_ull(m, " ", rsslim);
    // For the two code addresses, 1 means an mm exists but access is refused, and 0 means there is
    // no mm.
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, " ", permitted && mm ? mm->start_stack : 0);
    seq_put_decimal_ull(m, " ", esp);
    seq_put_decimal_ull(m, " ", eip);
    // sig_word keeps bits 0 to 30, signals 1 to 31; the status text has the full 64-bit sets.
    seq_put_decimal_ull(m, " ", sig_word(t->pending.signal));
    seq_put_decimal_ull(m, " ", sig_word(t->blocked));
    seq_put_decimal_ull(m, " ", sig_word(ignored));
    seq_put_decimal_ull(m, " ", sig_word(caught));
    seq_puts(m, wchan ? " 1" : " 0");
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ll(m, " ", t->exit_signal);
    seq_put_decimal_ll(m, " ", 0);
    seq_put_decimal_ull(m, " ", t->rt_priority);
    seq_put_decimal_ull(m, " ", t->policy);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", ns_to_ticks(gtime));
    seq_put_decimal_ll(m, " ", (long long)ns_to_ticks(cgtime));
    // The other branch prints seven zeros for these seven fields, so the exit code keeps its
    // position.
    if (mm && permitted) {
        seq_put_decimal_ull(m, " ", mm->start_data);
        seq_put_decimal_ull(m, " ", mm->end_data);
        seq_put_decimal_ull(m, " ", mm->start_brk);
        seq_put_decimal_ull(m, " ", mm->arg_start);
        seq_put_decimal_ull(m, " ", mm->arg_end);
        seq_put_decimal_ull(m, " ", mm->env_start);
        seq_put_decimal_ull(m, " ", mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    if (permitted)
        seq_put_decimal_ll(m, " ", t->exit_code);
    else
        seq_puts(m, " 0");
    seq_putc(m, '\n');
    // The reference is held until here because the counters and addresses above are read straight
    // from mm.
    if (mm)
        mmput(mm);
    return 0;
}

} // namespace

int proc_tgid_stat_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *t)
{
    return stat_show(m, ns, pid, t, true);
}

// Fault counts, utime, stime and gtime are this thread's own; the thread count, cutime and cstime
// still come from the shared signal struct.
int proc_tid_stat_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *t)
{
    return stat_show(m, ns, pid, t, false);
}
