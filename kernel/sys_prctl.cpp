// prctl: the capability layer sees each call first; the rest act on the
// task, its thread group and its address space.
#include <morvu/resource.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mmap.h>
#include <morvu/pid.h>
#include <morvu/uaccess.h>
#include <morvu/string.h>
#include <morvu/rwsem.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <morvu/seccomp.h>

// Serves one prctl request per call, picked by option number. State is kept at three levels:
// fields of the calling task, the signal group its threads share, and the mm, where a changed
// layout is built in a copy, validated as a whole and then written back under mmap_lock. Some
// options answer in the return value and others through a user pointer in arg2. Privilege and
// spare-argument checks come before any state is touched, and their order decides which error a
// caller sees.
long strncpy_from_user(char *dst, const char *src, long count);
void mm_set_dumpable(mm_struct *mm, int value);

constexpr int CAP_SYS_RESOURCE_NR = 24;
constexpr unsigned int PF_MCE_PROCESS = 0x80;
constexpr unsigned int PF_MCE_EARLY = 0x08000000;
constexpr unsigned int PF_LOCAL_THROTTLE = 0x00100000;
constexpr u8 SUBREAPER_IS = 0x80;
constexpr u8 SUBREAPER_HAS = 0x40;
constexpr unsigned long MMF_DISABLE_THP = 1ul << 24;
constexpr int RLIMIT_DATA_NR_ = 2;
constexpr unsigned long USER_END = 0xc0000000ul;

// A relaxed load is enough because only the bit itself is tested and nothing else is ordered by
// it. Option 38 sets the bit, and no branch of prctl_syscall clears it.
bool task_no_new_privs(const task_struct *t)
{
    return __atomic_load_n(&t->atomic_flags, __ATOMIC_RELAXED) & TASK_NO_NEW_PRIVS;
}

static bool zeros(unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0)
{
    // The OR of the values is zero only when each one is. Omitted arguments default to 0, so a
    // caller lists just the ones its option leaves unused.
    return !(a | b | c | d);
}

// The array is filled by position, so this order has to agree with the mm_* indices that
// mm_layout_write and mm_field_of_option use.
static void mm_layout_read(const mm_struct *mm, mm_layout *l)
{
    *l = {{mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_brk, mm->brk, mm->start_stack,
           mm->arg_start, mm->arg_end, mm->env_start, mm->env_end}};
}

// Stores the whole layout even when one field changed. That is sound only while the caller keeps
// mmap_lock for writing from mm_layout_read to here, since the other ten values are put back as
// they were read.
static void mm_layout_write(mm_struct *mm, const mm_layout *l)
{
    const unsigned long *f = l->f;
    mm->start_code = f[mm_start_code];
    mm->end_code = f[mm_end_code];
    mm->start_data = f[mm_start_data];
    mm->end_data = f[mm_end_data];
    mm->start_brk = f[mm_start_brk];
    mm->brk = f[mm_brk];
    mm->start_stack = f[mm_start_stack];
    mm->arg_start = f[mm_arg_start];
    mm->arg_end = f[mm_arg_end];
    mm->env_start = f[mm_env_start];
    mm->env_end = f[mm_env_end];
}

// The field each sub-option 1..11 names.
static constexpr int mm_field_of_option[12] = {-1,           mm_start_code, mm_end_code, mm_start_data,
                                               mm_end_data,  mm_start_stack, mm_start_brk, mm_brk,
                                               mm_arg_start, mm_arg_end,     mm_env_start, mm_env_end};

static long prctl_set_saved_auxv(mm_struct *mm, unsigned long addr, unsigned long len)
{
    constexpr unsigned long words = sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]);
    unsigned long user_auxv[words];
    if (len > sizeof(user_auxv))
        return -EINVAL;
    memset(user_auxv, 0, sizeof(user_auxv));
    // The user copy may fault and sleep, so it goes to a local buffer before interrupts are
    // masked.
    if (_copy_from_user(user_auxv, reinterpret_cast<const void *>(addr), len))
        return -EFAULT;
    // The last pair is forced to zero so that a vector of full length still ends in a null entry.
    user_auxv[words - 2] = 0;
    user_auxv[words - 1] = 0;
    irq_save_guard irq;
    // Only len bytes are replaced; entries beyond them keep what they held.
    memcpy(mm->saved_auxv, user_auxv, len);
    return 0;
}

static long prctl_set_mm_fields(int opt, unsigned long value, unsigned long arg4, unsigned long arg5)
{
    // Options 14 and 15 pass this test with a non-zero arg4, but they still end in -EINVAL at the
    // 1..11 range check below.
    if (arg5 || (arg4 && opt != 12 && opt != 14 && opt != 15))
        return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE_NR))
        return -EPERM;
    mm_struct *mm = get_current()->mm;
    // Kernel threads have no address space to describe.
    if (!mm)
        return -EINVAL;
    if (opt == 13)
        return -EINVAL; // no executable file can be swapped while exec owns it
    if (opt == 12)
        return prctl_set_saved_auxv(mm, value, arg4);
    if (value >= USER_END || value < mmap_min_addr_enforced)
        return -EINVAL;
    if (opt < 1 || opt > 11)
        return -EINVAL;
    long err = 0;
    // The lock is held from the lookup to the write, so the mapping and the layout that were
    // checked are the ones still in place when the fields change.
    down_write(&mm->mmap_lock);
    vm_area_struct *vma = find_vma(mm, value);
    // find_vma gives the first area that ends above the address, which may also start above it.
    // With value 0x500000 and an area at 0x800000, vma is set but mapped is false. Only the stack
    // start and the argument and environment bounds (5 and 8 to 11) require a mapping.
    const bool mapped = vma && vma->vm_start <= value;
    mm_layout l;
    mm_layout_read(mm, &l);
    // The table turns the sub-option into an index: 7 selects mm_brk. Entry 0 is -1 and is kept
    // out by the range check above.
    l.f[mm_field_of_option[opt]] = value;
    // All eleven fields are checked with one changed, so each single step must give a valid
    // layout. To move code from 0x100000-0x200000 to 0x500000-0x600000, the end has to be set
    // first; setting the start first would put it above the old end.
    if (!mm_layout_valid(&l, mmap_min_addr_enforced, task_rlimit(get_current(), RLIMIT_DATA_NR_)))
        err = -EINVAL;
    else if ((opt == 5 || opt >= 8) && !mapped)
        err = -EFAULT;
    else
        mm_layout_write(mm, &l);
    up_write(&mm->mmap_lock);
    return err;
}

// Marks every process below the caller as having a subreaper above it,
// stopping at those already marked and at name-space inits.
static void subreaper_mark_descendants(task_struct *top)
{
    // Masked interrupts keep the thread and child lists from changing during the walk.
    irq_save_guard irq;
    // Depth first over the children of each process's threads.
    task_struct *stack[64];
    int depth = 0;
    // Entries on the stack are processes. Each one popped has all its threads visited, because a
    // child hangs on the list of one particular thread.
    stack[depth++] = top->group_leader;
    while (depth) {
        task_struct *p = stack[--depth];
        task_struct *t;
        list_for_each_entry(t, &p->signal->thread_head, thread_node) {
            task_struct *c;
            list_for_each_entry(c, &t->children, sibling) {
                signal_group *sig = c->signal;
                if ((sig->subreaper_bits & SUBREAPER_HAS) || pid_nr_ns(c->thread_pid, task_active_pid_ns(c)) == 1)
                    continue;
                sig->subreaper_bits |= SUBREAPER_HAS;
                if (depth < 64)
                    stack[depth++] = c;
            }
        }
    }
}

long prctl_syscall(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    int cap = capability_prctl(option, arg2, arg3, arg4, arg5);
    // Any other answer, success or error, is final and the switch is not reached.
    if (cap != -ENOSYS)
        return cap;
    task_struct *me = get_current();
    switch (option) {
    case 1:
        // Signal numbers up to 64 are accepted, and 0 turns the death signal off. The field
        // belongs to the calling thread, not to its group.
        if (arg2 > 64)
            return -EINVAL;
        me->pdeath_signal = (int)arg2;
        return 0;
    case 2: {
        int v = me->pdeath_signal;
        return _copy_to_user(reinterpret_cast<void *>(arg2), &v, sizeof(v)) ? -EFAULT : 0;
    }
    case 3:
        // The dumpable value sits in the two low bits of the mm flags; a task without an mm
        // reports 0.
        return me->mm ? (long)(me->mm->flags & 3) : 0;
    case 4:
        if (arg2 > 1)
            return -EINVAL;
        if (me->mm)
            mm_set_dumpable(me->mm, (int)arg2);
        return 0;
    case 13:
        return 0;
    case 14:
        return arg2 ? -EINVAL : 0;
    case 15: {
        char comm[16] = {};
        // At most 15 characters are taken, which leaves byte 15 for the terminator. Copying all 16
        // bytes afterwards also clears the tail of a longer old name.
        if (strncpy_from_user(comm, reinterpret_cast<const char *>(arg2), 15) < 0)
            return -EFAULT;
        comm[15] = 0;
        memcpy(me->comm, comm, sizeof(comm));
        return 0;
    }
    case 16:
        return _copy_to_user(reinterpret_cast<void *>(arg2), me->comm, sizeof(me->comm)) ? -EFAULT : 0;
    case 21:
        return seccomp_mode_get();
    case 22:
        return seccomp_prctl_set(arg2, reinterpret_cast<void *>(arg3));
    case 29:
        // Zero asks for the task's default slack back, not for a slack of zero.
        me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
        return 0;
    case 30:
        // A slack wider than 32 bits is reported as -1 rather than cut to its low half.
        return me->timer_slack_ns > 0xffffffffull ? -1 : (long)me->timer_slack_ns;
    case 33:
        if (!zeros(arg4, arg5))
            return -EINVAL;
        if (arg2 == 0) {
            if (arg3)
                return -EINVAL;
            // PF_MCE_EARLY may stay set here without effect on option 34, which tests
            // PF_MCE_PROCESS first.
            me->flags &= ~PF_MCE_PROCESS;
            return 0;
        }
        if (arg2 != 1)
            return -EINVAL;
        me->flags |= PF_MCE_PROCESS;
        if (arg3 == 1)
            me->flags |= PF_MCE_EARLY;
        else if (arg3 == 0)
            me->flags &= ~PF_MCE_EARLY;
        else if (arg3 == 2)
            me->flags &= ~(PF_MCE_PROCESS | PF_MCE_EARLY);
        else
            return -EINVAL;
        return 0;
    case 34:
        if (!zeros(arg2, arg3, arg4, arg5))
            return -EINVAL;
        // The answers are the arg3 values of option 33: 2 for no policy of its own, 1 for early, 0
        // otherwise.
        if (!(me->flags & PF_MCE_PROCESS))
            return 2;
        return (me->flags & PF_MCE_EARLY) ? 1 : 0;
    case 35:
        return prctl_set_mm_fields((int)arg2, arg3, arg4, arg5);
    case 36:
        if (arg2) {
            me->signal->subreaper_bits |= SUBREAPER_IS;
            subreaper_mark_descendants(me);
        } else {
            // Clears the caller's own bit alone; SUBREAPER_HAS marks already placed on descendants
            // stay.
            me->signal->subreaper_bits &= (u8)~SUBREAPER_IS;
        }
        return 0;
    case 37: {
        int v = (me->signal->subreaper_bits & SUBREAPER_IS) ? 1 : 0;
        return _copy_to_user(reinterpret_cast<void *>(arg2), &v, sizeof(v)) ? -EFAULT : 0;
    }
    case 38:
        if (arg2 != 1 || !zeros(arg3, arg4, arg5))
            return -EINVAL;
        __atomic_or_fetch(&me->atomic_flags, TASK_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
        return 0;
    case 39:
        if (!zeros(arg2, arg3, arg4, arg5))
            return -EINVAL;
        return task_no_new_privs(me) ? 1 : 0;
    case 41:
        if (!zeros(arg3, arg4, arg5))
            return -EINVAL;
        if (!me->mm)
            return 0;
        // The flags word is changed by a plain read-modify-write, hence the lock. A fatal signal
        // during the wait ends it with -EINTR and no change.
        if (down_write_killable(&me->mm->mmap_lock))
            return -EINTR;
        if (arg2)
            me->mm->flags |= MMF_DISABLE_THP;
        else
            me->mm->flags &= ~MMF_DISABLE_THP;
        up_write(&me->mm->mmap_lock);
        return 0;
    case 42:
        if (!zeros(arg2, arg3, arg4, arg5))
            return -EINVAL;
        return (me->mm && (me->mm->flags & MMF_DISABLE_THP)) ? 1 : 0;
    case 52:
        if (!zeros(arg3, arg4, arg5))
            return -EINVAL;
        return spec_ctrl_state_get(me, arg2);
    case 53:
        // The processor has no speculation controls.
        return -EINVAL;
    case 57:
        // Here privilege is tested before the arguments, so an unprivileged caller gets -EPERM
        // even for malformed ones.
        if (!capable(CAP_SYS_RESOURCE_NR))
            return -EPERM;
        if (!zeros(arg3, arg4, arg5))
            return -EINVAL;
        if (arg2 == 1)
            me->flags |= PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
        else if (arg2 == 0)
            me->flags &= ~(PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
        else
            return -EINVAL;
        return 0;
    case 58:
        if (!capable(CAP_SYS_RESOURCE_NR))
            return -EPERM;
        if (!zeros(arg2, arg3, arg4, arg5))
            return -EINVAL;
        // Answers 1 only when both flags are set; one of them alone gives 0.
        return (me->flags & (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)) == (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
    default:
        // 5, 6, 11, 12, 19, 20 and 22 have no processor or filter layer
        // behind them yet; the rest are unassigned.
        return -EINVAL;
    }
}
