// Futexes a task leaves behind: its robust list is walked and each lock it
// held is marked owner-died, and the PI records it owns are handed on, at
// exit and at exec, under the task's futex_exit_mutex.
#include "futex_internal.h"
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/mutex.h>
#include <morvu/irqflags.h>
#include <morvu/ptrace.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

namespace {

u32 *word_at(u32 uaddr) { return reinterpret_cast<u32 *>(static_cast<uintptr_t>(uaddr)); }

int user_read(void *, u32 uaddr, u32 *value)
{
    if (!futex_word_in_user(word_at(uaddr)))
        return -EFAULT;
    return futex_user_read_faulting(value, word_at(uaddr));
}

// Has no range check of its own: futex_owner_died_word reads the word through user_read, which
// checks it, before each swap.
int user_cmpxchg(void *, u32 uaddr, u32 expected, u32 newval, u32 *seen)
{
    return futex_user_cmpxchg(seen, word_at(uaddr), expected, newval);
}

int user_fault_in(void *, u32 uaddr) { return futex_fault_in_writable(word_at(uaddr)); }

// Waiters may be in other processes: the key is the shared one.
void user_wake_one(void *, u32 uaddr)
{
    (void)futex_wake_waiters(word_at(uaddr), FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
}

void user_resched(void *) { (void)_cond_resched(); }

struct exit_walk {
    u32 tid;
};

int owner_died(void *ctx, u32 uaddr, bool pi, bool pending)
{
    const futex_word_ops ops = {nullptr, user_read, user_cmpxchg, user_fault_in, user_wake_one, user_resched};
    return futex_owner_died_word(uaddr, static_cast<exit_walk *>(ctx)->tid, pi, pending, ops);
}

void robust_list_walk_on_exit(task_struct *t)
{
    if (!futex_atomic_ok)
        return;
    exit_walk w = {static_cast<u32>(task_pid_vnr(t))};
    const robust_walk_ops ops = {&w, user_read, owner_died, user_resched};
    (void)robust_list_walk(static_cast<u32>(reinterpret_cast<uintptr_t>(t->robust_list)), ops);
}

void futex_release(task_struct *t, unsigned final_state)
{
    mutex_lock(&t->futex_exit_mutex);
    {
        irq_save_guard irq;
        // From here pi_attach_owner answers -EBUSY for this task. With interrupts masked, a racing
        // attach has either finished, so that its record is on the list released below, or sees
        // state 1.
        t->futex_state = 1;
    }
    if (t->robust_list) {
        robust_list_walk_on_exit(t);
        // Cleared so that a later exec or exit does not walk the same list again.
        t->robust_list = nullptr;
    }
    if (!list_empty(&t->pi_state_list))
        futex_pi_release_all(t);
    // Written before the mutex is dropped, so a locker that waited in futex_wait_owner_exit and
    // retries finds 2 (owner gone) or 0 (attachable again after exec).
    t->futex_state = final_state;
    mutex_unlock(&t->futex_exit_mutex);
}

} // namespace

void futex_release_on_exit(task_struct *task) { futex_release(task, 2); }
void futex_release_on_exec(task_struct *task) { futex_release(task, 0); }

// State 1 means the task died inside futex_release with the mutex still held; dropping it lets
// those blocked in futex_wait_owner_exit go on. The lists are not walked again.
void futex_exit_state_dead_recursive(task_struct *task)
{
    if (task->futex_state == 1)
        mutex_unlock(&task->futex_exit_mutex);
    task->futex_state = 2;
}

long robust_list_set_syscall(void *head, size_t len)
{
    if (!futex_atomic_ok)
        return -ENOSYS;
    if (len != ROBUST_LIST_HEAD_SIZE)
        return -EINVAL;
    // The head is stored unread; a bad address shows up as a failed read when the list is walked.
    get_current()->robust_list = head;
    return 0;
}

long robust_list_get_syscall(int pid, void **head_out, size_t *len_out)
{
    if (!futex_atomic_ok)
        return -ENOSYS;
    task_struct *p;
    if (!pid) {
        p = get_current();
        // Taking a reference on the caller itself lets both branches share the same puts below.
        get_task_struct(p);
    } else {
        p = task_get_by_vnr(pid);
        if (!p)
            return -ESRCH;
    }
    if (!ptrace_access_allowed(p, PTRACE_MODE_READ_REALCREDS)) {
        put_task_struct(p);
        return -EPERM;
    }
    void *head = p->robust_list;
    put_task_struct(p);
    const size_t len = ROBUST_LIST_HEAD_SIZE;
    if (_copy_to_user(len_out, &len, sizeof(len)))
        return -EFAULT;
    if (_copy_to_user(head_out, &head, sizeof(head)))
        return -EFAULT;
    return 0;
}
