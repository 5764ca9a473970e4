// Stand-in for process exit until it is built: a kernel thread that exits
// gives back what it holds, leaves the task lists at once (no parent reaps
// kernel threads yet) and makes its final switch; the next task releases
// its stack and, after an RCU grace period, its record.
#include <morvu/sched.h>
#include <morvu/exit_standin.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/preempt.h>
#include <morvu/vm_standin.h>
#include <morvu/irqflags.h>
#include <morvu/completion.h>
#include <morvu/pid.h>
#include <morvu/cred.h>

extern unsigned long process_counts;

void do_exit(long code)
{
    task_struct *tsk = get_current();
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (!tsk->pid)
        panic("Attempted to kill the idle task!");
    if (preempt_count()) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
        __preempt_count = 0;
    }
    tsk->flags |= PF_EXITING;
    if (atomic_dec_and_test(&tsk->signal->live) && tsk->tgid == 1)
        panic("Attempted to kill init! exitcode=0x%08x\n", (unsigned)code);
    tsk->exit_code = (int)code;
    // A kernel thread's stopper waits here for the exit code.
    if (completion_event *done = tsk->vfork_done) {
        tsk->vfork_done = nullptr;
        complete(done);
    }
    task_mm_release_exit(tsk, tsk->mm);
    {
        irq_save_guard irq;
        list_del_init(&tsk->thread_group);
        list_del_init(&tsk->thread_node);
        tsk->signal->nr_threads--;
        if (tsk->group_leader == tsk) {
            list_del_init(&tsk->tasks);
            list_del_init(&tsk->sibling);
            process_counts--;
            for (int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
                pid_detach(tsk, type);
        }
        pid_detach(tsk, PIDTYPE_PID);
        atomic_dec(&tsk->real_cred->user->processes);
        nr_threads--;
        tsk->exit_state = EXIT_DEAD;
    }
    // The parent-visible reference; the scheduler's goes with the switch.
    task_rcu_user_put(tsk);
    task_final_schedule();
}

static void task_put_rcu_cb(rcu_callback_node *rhp) { put_task_struct(container_of(rhp, task_struct, rcu)); }

void task_rcu_user_put(task_struct *t)
{
    if (atomic_dec_and_test(&t->rcu_users))
        call_rcu(&t->rcu, task_put_rcu_cb);
}

constinit unsigned int oops_limit = 10000;
constinit unsigned int oops_count = 0;

// After an oops: counted against the limit, then the task ends (an
// interrupt handler or the idle task cannot, and panics in do_exit).
void die_after_oops(int sig)
{
    unsigned int count = __atomic_add_fetch(&oops_count, 1, __ATOMIC_RELAXED);
    if (oops_limit && count >= oops_limit)
        panic("Oopsed too often (kernel.oops_limit is %d)", oops_limit);
    do_exit(sig);
}
