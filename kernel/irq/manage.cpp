// Requesting and freeing interrupt lines: sharing, trigger and one-shot
// rules, nested disable and enable, wake sources, waiting for handlers,
// forced threading and the per-CPU forms.
#include <morvu/task_work.h>
#include <morvu/irq.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/wait.h>
#include <morvu/bitops.h>
#include "internals.h"

// Builds an irq_handler_action for each request, links it into the line's action list, and undoes
// that on free. Requests go through irq_request_install and irq_action_install, which settle
// threading, check sharing and start the line for its first action; irq_action_remove unlinks,
// waits for running handlers, stops threads and shuts an empty line down. The request mutex orders
// installs and removals, while short sections with interrupts off guard the descriptor's state.
// Disable and enable nest through depth, and threads_active ties the handler threads to the
// synchronize calls that wait for them.
constinit bool force_irqthreads = false;

namespace {
// Runs for the "threadirqs" boot option. The flag is read when an action is installed and again
// when its thread starts, so lines requested earlier keep their hard handlers.
int threadirqs_setup(char *)
{
    force_irqthreads = true;
    return 0;
}

inline const irq_chip_ops *chip_of(const irq_descriptor *desc) { return desc->irq_data.chip; }

// Stands in when a caller gives no hard handler: it does no device work and just asks for the
// thread. Its address also serves as a marker, tested by irq_forced_setup and by the one-shot
// check in irq_action_install.
irqreturn_t irq_primary_default(int, void *) { return IRQ_WAKE_THREAD; }

// A nested line's work is done by its thread function, so irq_action_install puts this stub in the
// handler slot and a call to it is reported as an error.
irqreturn_t irq_nested_primary(int irq, void *)
{
    WARN(true, "Primary handler called for nested irq %d\n", irq);
    return IRQ_RET_NONE;
}

irqreturn_t irq_forced_secondary(int irq, void *)
{
    WARN(true, "Secondary action handler called for irq %d\n", irq);
    return IRQ_RET_NONE;
}

// Handler threads: one kernel thread per threaded action, at FIFO 50.

// Sleeps on the line's thread queue until cond holds.
template <typename F>
static void wait_for_threads_until(irq_descriptor *desc, F cond)
{
    // Checking first avoids touching the queue in the common case where nothing is running. Past
    // this point the caller may sleep, so it must be in process context.
    if (cond())
        return;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        // The task is queued and marked as sleeping before cond is tested again. A wake that lands
        // between the test and schedule() then makes the task runnable again instead of being
        // lost.
        prepare_to_wait(&desc->wait_for_threads, &wait, TASK_UNINTERRUPTIBLE);
        if (cond())
            break;
        schedule();
    }
    finish_wait(&desc->wait_for_threads, &wait);
}

static void irq_thread_done(irq_descriptor *desc)
{
    // Every counted wake needs exactly one call here. The decrement that reaches zero wakes the
    // queue; a missed one would leave synchronize_irq asleep, and an extra one would let it return
    // too early.
    if (atomic_dec_and_test(&desc->threads_active))
        __wake_up(&desc->wait_for_threads, TASK_NORMAL, 0, nullptr);
}

// Drops the action's one-shot bit once its primary handler is not running;
// the last bit unmasks the line.
static void irq_oneshot_finalize(irq_descriptor *desc, irq_handler_action *action)
{
    for (;;) {
        if (chip_of(desc)->irq_bus_lock)
            chip_of(desc)->irq_bus_lock(&desc->irq_data);
        unsigned long flags = arch_local_irq_save();
        // While the hard handler is in progress it may still wake this thread again, so the mask
        // cannot be judged yet. Interrupts and the bus lock are released before each retry, so
        // that the handler can finish.
        if (desc->line_state & IRQ_DATA_INPROGRESS) {
            arch_local_irq_restore(flags);
            if (chip_of(desc)->irq_bus_sync_unlock)
                chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);
            barrier();
            continue;
        }
        // A set run bit means the thread was woken again and will come back here after that pass,
        // so its one-shot bit must stay until then.
        if (!test_bit(IRQ_THREAD_RUN, &action->thread_flags)) {
            // With two threaded actions holding masks 0x1 and 0x2, oneshot_mask is 0x3 after both
            // are woken. The first to finish leaves 0x2 and the line stays masked; the second
            // leaves 0 and the line is unmasked, unless it was disabled meanwhile.
            desc->oneshot_mask &= ~action->thread_mask;
            if (!desc->oneshot_mask && !irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
                irq_line_unmask_threaded(desc);
        }
        arch_local_irq_restore(flags);
        if (chip_of(desc)->irq_bus_sync_unlock)
            chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);
        return;
    }
}

static irqreturn_t irq_thread_call(irq_descriptor *desc, irq_handler_action *action)
{
    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    if (ret == IRQ_RET_HANDLED)
        atomic_inc(&desc->threads_handled);
    // A forced secondary is skipped because irq_forced_setup gives it no thread_mask: it has no
    // bit to drop, and the line's mask is settled by the main action's thread.
    if ((desc->core_state & IRQS_ONE_SHOT) && action->handler != irq_forced_secondary)
        irq_oneshot_finalize(desc, action);
    return ret;
}

// A forced thread runs as the hard handler would: bottom halves off,
// interrupts masked around the call.
static irqreturn_t irq_thread_call_forced(irq_descriptor *desc, irq_handler_action *action)
{
    local_bh_disable();
    local_irq_disable();
    irqreturn_t ret = irq_thread_call(desc, action);
    local_irq_enable();
    local_bh_enable();
    return ret;
}

namespace {
// Lives on the handler thread's stack and is queued as task work, so that an exiting thread still
// finds its action. It must be cancelled before irq_thread_main returns, since the stack frame
// goes away then.
struct irq_thread_exit_work {
    callback_head head;
    irq_handler_action *action;
    bool in_call; // the thread function is running
};
} // namespace

// Runs only when a handler thread dies while still bound to its action:
// what it owed the line is settled so the line does not stay masked. A
// thread that dies inside its function never finishes that call either, so
// it is counted finished too (else synchronize_irq and free_irq would wait
// for it for ever).
static void irq_thread_exit_hook(callback_head *head)
{
    auto *work = container_of(head, irq_thread_exit_work, head);
    irq_handler_action *action = work->action;
    task_struct *tsk = get_current();
    // Task work can also run outside exit; in that case the thread is still alive and will do its
    // own accounting, so nothing may be settled here.
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
        return;
    pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
           (int)action->irq);
    irq_descriptor *desc = irq_to_desc(action->irq);
    // A pending wake and a running call are counted separately. A thread that dies inside its
    // function with another wake pending owes two decrements, one here and one for in_call.
    if (test_and_clear_bit(IRQ_THREAD_RUN, &action->thread_flags))
        irq_thread_done(desc);
    if (work->in_call)
        irq_thread_done(desc);
    // Comes after the run bit is cleared, because irq_oneshot_finalize leaves the one-shot bit
    // alone while that bit is set.
    irq_oneshot_finalize(desc, action);
}

static int irq_thread_main(void *data)
{
    auto *action = static_cast<irq_handler_action *>(data);
    irq_descriptor *desc = irq_to_desc(action->irq);
    // Announces that the thread has entered its main loop function; irq_thread_start_wait sleeps
    // on the same queue until this bit appears.
    set_bit(IRQ_THREAD_READY, &action->thread_flags);
    __wake_up(&desc->wait_for_threads, TASK_NORMAL, 0, nullptr);
    // The forced bit is set on the main action alone. A secondary therefore runs through the plain
    // call, with interrupts on, as the driver's thread function would without forced threading.
    irqreturn_t (*call)(irq_descriptor *, irq_handler_action *) =
        force_irqthreads && test_bit(IRQ_THREAD_FORCED, &action->thread_flags) ? irq_thread_call_forced
                                                                              : irq_thread_call;
    irq_thread_exit_work on_exit = {{nullptr, irq_thread_exit_hook}, action, false};
    (void)task_callback_queue(get_current(), &on_exit.head, TWA_NONE);
    for (;;) {
        // The state is set before the stop flag and the run bit are read. A wake arriving after
        // those reads puts the task back to running, so the schedule() below returns instead of
        // sleeping through it.
        set_current_state(TASK_INTERRUPTIBLE);
        bool run;
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            // A wake that came with the stop still gets its call.
            if (!test_and_clear_bit(IRQ_THREAD_RUN, &action->thread_flags))
                break;
            run = true;
        } else {
            // The bit is taken before the call, not after it, so a wake during the call sets it
            // again and earns another pass.
            run = test_and_clear_bit(IRQ_THREAD_RUN, &action->thread_flags);
            if (run)
                __set_current_state(TASK_RUNNING);
        }
        if (!run) {
            schedule();
            continue;
        }
        // Tells irq_thread_exit_hook whether a counted call was cut short. WRITE_ONCE keeps the
        // compiler from dropping or moving a store whose reader it cannot see in this loop.
        WRITE_ONCE(on_exit.in_call, true);
        irqreturn_t ret = call(desc, action);
        WRITE_ONCE(on_exit.in_call, false);
        if (ret == IRQ_WAKE_THREAD) {
            // Arises with forced threading: the driver's original hard handler now runs as this
            // thread's function, and its IRQ_WAKE_THREAD has to start the driver's own thread
            // function, which the secondary carries. Without a secondary there is nothing to wake,
            // hence the warning.
            if (action->secondary) {
                irq_save_guard g;
                irq_thread_wake(desc, action->secondary);
            } else {
                WARN_ON_ONCE(true);
            }
        }
        // The secondary is woken before this wake is counted off, so threads_active does not touch
        // zero between the two halves and synchronize_irq waits for both.
        irq_thread_done(desc);
        if (kthread_should_stop() && !test_bit(IRQ_THREAD_RUN, &action->thread_flags))
            break;
    }
    (void)task_callback_cancel(get_current(), irq_thread_exit_hook);
    return 0;
}

// Creates the thread without starting it; irq_thread_start_wait wakes it once the action is
// linked. On failure action->thread stays null, which the cleanup paths test before stopping
// anything.
int irq_setup_thread(irq_handler_action *action, unsigned int irq, bool secondary)
{
    task_struct *t = secondary ? kthread_create(irq_thread_main, action, "irq/%d-s-%s", (int)irq, action->name)
                               : kthread_create(irq_thread_main, action, "irq/%d-%s", (int)irq, action->name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    sched_set_fifo(t);
    // The extra reference keeps the task structure valid through action->thread even if the thread
    // dies early. irq_stop_thread drops it.
    get_task_struct(t);
    action->thread = t;
    set_bit(IRQ_THREAD_AFFINITY, &action->thread_flags);
    return 0;
}

// Wakes the new thread and waits until it is ready for wakes from the line.
static void irq_thread_start_wait(irq_descriptor *desc, irq_handler_action *action)
{
    if (!action || !action->thread)
        return;
    // The wait matters because kthread_stop on a thread that has never run ends it without
    // entering irq_thread_main. A wake already counted for it would then never be counted off, and
    // synchronize_irq would hang.
    wake_up_process(action->thread);
    wait_for_threads_until(desc, [&] { return test_bit(IRQ_THREAD_READY, &action->thread_flags); });
}

void irq_stop_thread(irq_handler_action *action)
{
    task_struct *t = action->thread;
    // Cleared first so that irq_wake_thread, which tests this pointer, no longer picks a thread
    // that is being stopped. A null thread makes the whole call a no-op.
    action->thread = nullptr;
    if (!t)
        return;
    (void)kthread_stop(t);
    put_task_struct(t);
}

// Waits for hard handlers only, by spinning, so calling it from the line's own handler would never
// end. With sync_chip it also asks the chip whether an interrupt is still active in hardware,
// delivered but not yet marked in progress; a failed query counts as not active.
void irq_hard_sync(irq_descriptor *desc, bool sync_chip)
{
    bool inprogress;
    do {
        while (READ_ONCE(desc->line_state) & IRQ_DATA_INPROGRESS)
            barrier();
        // The flag is read again with interrupts off for a stable answer. The guard ends with each
        // round, so a pending interrupt can be taken before the next look.
        irq_save_guard g;
        inprogress = desc->line_state & IRQ_DATA_INPROGRESS;
        if (!inprogress && sync_chip && chip_of(desc)->irq_get_irqchip_state) {
            bool active = false;
            if (!chip_of(desc)->irq_get_irqchip_state(&desc->irq_data, IRQCHIP_STATE_ACTIVE, &active))
                inprogress = active;
        }
    } while (inprogress);
}

// Turns a hard handler into a thread function. For handler H and thread function T, the action
// ends with irq_primary_default as handler and H as thread_fn, while a new secondary carries T.
// With H alone there is no secondary. The caller frees the secondary when installation fails.
void irq_forced_setup(irq_handler_action *action, irq_handler_action **secondary, int *err)
{
    *err = 0;
    if (!force_irqthreads)
        return;
    // These requests keep their handlers as given: the driver refused threading, the line is
    // per-CPU, or the request is one-shot and already relies on its own split between handler and
    // thread.
    if (action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
        return;
    if (action->handler == irq_primary_default)
        return;
    // The line must stay masked until the thread has run H, because irq_primary_default does not
    // quiet the device.
    action->flags |= IRQ_REQ_ONESHOT;
    if (action->handler && action->thread_fn) {
        auto *sec = static_cast<irq_handler_action *>(kzalloc(sizeof(irq_handler_action), GFP_KERNEL));
        if (!sec) {
            *err = -ENOMEM;
            return;
        }
        sec->handler = irq_forced_secondary;
        // Copied before thread_fn is overwritten with the hard handler below; the other order
        // would run H twice and lose T.
        sec->thread_fn = action->thread_fn;
        sec->dev_id = action->dev_id;
        sec->irq = action->irq;
        sec->name = action->name;
        action->secondary = sec;
        *secondary = sec;
    }
    set_bit(IRQ_THREAD_FORCED, &action->thread_flags);
    action->thread_fn = action->handler;
    action->handler = irq_primary_default;
}

// Takes a filled-in action and links it at the tail of the line's list. On failure the threads it
// made are stopped, but the action and its secondary remain the caller's to free.
int irq_action_install(unsigned int irq, irq_descriptor *desc, irq_handler_action *new_action)
{
    if (!desc)
        return -EINVAL;
    if (chip_of(desc) == &no_irq_chip)
        return -ENOSYS;

    // Has to be set before irq_forced_setup copies it into the secondary, and before a thread
    // starts, since irq_thread_main finds its descriptor through it.
    new_action->irq = irq;
    // A request without a trigger takes the line's current one, so it passes the sharing check
    // against actions already there.
    if (!(new_action->flags & IRQ_TRIGGER_MASK))
        new_action->flags |= desc->line_state & IRQ_TRIGGER_MASK;

    bool nested = desc->status_settings & IRQ_NESTED;
    irq_handler_action *secondary = nullptr;
    if (nested) {
        if (!new_action->thread_fn)
            return -EINVAL;
        new_action->handler = irq_nested_primary;
    } else if (!(desc->status_settings & IRQ_NOTHREAD)) {
        int err;
        irq_forced_setup(new_action, &secondary, &err);
        if (err)
            return err;
    }

    int ret = 0;
    // Threads are made before the mutex is taken and interrupts go off, because kthread_create
    // sleeps. A nested line gets none.
    if (new_action->thread_fn && !nested) {
        ret = irq_setup_thread(new_action, irq, false);
        if (ret)
            return ret;
        if (secondary) {
            ret = irq_setup_thread(secondary, irq, true);
            if (ret) {
                irq_stop_thread(new_action);
                return ret;
            }
        }
    }

    // Such a chip needs no masking until the thread is done, so the action takes no one-shot bit
    // and the check on a missing hard handler below lets it through.
    if (chip_of(desc)->flags & IRQ_CHIP_ONESHOT_SAFE)
        new_action->flags &= ~IRQ_REQ_ONESHOT;

    mutex_lock(&desc->request_mutex);
    if (chip_of(desc)->irq_bus_lock)
        chip_of(desc)->irq_bus_lock(&desc->irq_data);

    // Resources belong to the line, not to an action, so only the first action asks for them. A
    // failure skips the release at out_unlock, as nothing was obtained.
    if (!desc->action && chip_of(desc)->irq_request_resources) {
        ret = chip_of(desc)->irq_request_resources(&desc->irq_data);
        if (ret) {
            pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
                   (int)irq, chip_of(desc)->name);
            goto out_bus_unlock;
        }
    }

    {
        unsigned long flags = arch_local_irq_save();
        irq_handler_action *old = desc->action;
        irq_handler_action **old_ptr = &desc->action;
        unsigned long thread_mask = 0;
        bool shared = false;

        if (old) {
            if (desc->core_state & IRQS_NMI_LINE) {
                pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n",
                       new_action->name, (int)irq, chip_of(desc)->name);
                ret = -EINVAL;
                goto out_unlock;
            }
            unsigned int oldtype;
            // If no trigger was recorded yet, the newcomer's becomes the line's, and the
            // comparison below then matches by construction.
            if (desc->line_state & IRQ_DATA_TRIGGER_SET) {
                oldtype = desc->line_state & IRQ_TRIGGER_MASK;
            } else {
                oldtype = new_action->flags & IRQ_TRIGGER_MASK;
                desc->line_state = (desc->line_state & ~IRQ_TRIGGER_MASK) | oldtype | IRQ_DATA_TRIGGER_SET;
            }
            // Sharers must all agree to share and have the same trigger, one-shot and per-CPU
            // settings, since these act on the whole line. For example, a falling-edge request on
            // a shared line set to level-high gets -EBUSY. IRQ_REQ_PROBE_SHARED silences the
            // message, not the error.
            if (!((old->flags & new_action->flags) & IRQ_REQ_SHARED) ||
                oldtype != (new_action->flags & IRQ_TRIGGER_MASK) ||
                ((old->flags ^ new_action->flags) & IRQ_REQ_ONESHOT) ||
                ((old->flags ^ new_action->flags) & IRQ_REQ_PERCPU)) {
                if (!(new_action->flags & IRQ_REQ_PROBE_SHARED))
                    pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", (int)irq,
                           new_action->flags, new_action->name, old->flags, old->name);
                ret = -EBUSY;
                goto out_unlock;
            }
            // One walk does two jobs: it gathers the one-shot bits in use and leaves old_ptr at
            // the tail link, where the new action goes.
            do {
                thread_mask |= old->thread_mask;
                old_ptr = &old->next;
                old = *old_ptr;
            } while (old);
            shared = true;
        }

        if (new_action->flags & IRQ_REQ_ONESHOT) {
            // One bit per action limits a one-shot line to as many actions as an unsigned long has
            // bits. The test must come first, as ffz has no defined result when no bit is zero.
            if (thread_mask == ~0UL) {
                ret = -EBUSY;
                goto out_unlock;
            }
            // Takes the lowest free bit. With 0x1 and 0x4 in use thread_mask is 0x5, ffz gives 1,
            // and the action gets 0x2; bits of freed actions are thus used again.
            new_action->thread_mask = 1UL << ffz(thread_mask);
        } else if (new_action->handler == irq_primary_default &&
                   !(chip_of(desc)->flags & IRQ_CHIP_ONESHOT_SAFE)) {
            pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
                   new_action->name, (int)irq);
            ret = -EINVAL;
            goto out_unlock;
        }

        if (!shared) {
            if (new_action->flags & IRQ_TRIGGER_MASK) {
                ret = irq_trigger_set(desc, new_action->flags & IRQ_TRIGGER_MASK);
                if (ret)
                    goto out_unlock;
            }
            irq_line_activate(desc);
            // Clears what an earlier user or probing left behind, so the first action starts from
            // a known state. A sharer must not do this to a line in use.
            desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONE_SHOT | IRQS_WAITING);
            desc->line_state &= ~IRQ_DATA_INPROGRESS;
            if (new_action->flags & IRQ_REQ_PERCPU) {
                desc->line_state |= IRQ_DATA_PER_CPU;
                desc->status_settings |= IRQ_PER_CPU;
            }
            if (new_action->flags & IRQ_REQ_ONESHOT)
                desc->core_state |= IRQS_ONE_SHOT;
            if (new_action->flags & IRQ_REQ_NOBALANCE) {
                desc->status_settings |= IRQ_NOBALANCE;
                desc->line_state |= IRQ_DATA_NOBALANCE;
            }
            if (!(new_action->flags & IRQ_REQ_NO_AUTOEN) && !(desc->status_settings & IRQ_NOAUTOEN)) {
                // The line may start before the action is linked because interrupts stay off on
                // this CPU until after the link below.
                irq_line_startup(desc, true, false);
            } else {
                // A sharer would wait for interrupts that only another driver's enable_irq lets
                // through; request_threaded_irq refuses that pair of flags. The depth of 1 stands
                // for one disable, so the driver's first enable_irq starts the line.
                WARN_ON_ONCE(new_action->flags & IRQ_REQ_SHARED);
                desc->depth = 1;
            }
        } else if (new_action->flags & IRQ_TRIGGER_MASK) {
            unsigned int nmsk = new_action->flags & IRQ_TRIGGER_MASK;
            unsigned int omsk = desc->line_state & IRQ_TRIGGER_MASK;
            if (nmsk != omsk)
                pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", (int)irq, omsk, nmsk);
        }

        *old_ptr = new_action;
        desc->note_count = 0;
        desc->unhandled_count = 0;
        // The line may have been shut off because nobody handled its interrupts. The new sharer
        // may be the one that does, so the line gets another chance with fresh counts.
        if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
            desc->core_state &= ~IRQS_SPURIOUS_OFF;
            irq_enable_core(desc);
        }
        arch_local_irq_restore(flags);
        if (chip_of(desc)->irq_bus_sync_unlock)
            chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);
        mutex_unlock(&desc->request_mutex);

        // Done after the mutex is dropped, as the wait sleeps. Both calls accept an action that is
        // null or has no thread.
        irq_thread_start_wait(desc, new_action);
        irq_thread_start_wait(desc, new_action->secondary);
        irq_proc_add(irq, desc);
        irq_handler_proc_add(irq, new_action);
        return 0;

    out_unlock:
        // An empty list means this request was the first and obtained the resources above; with
        // other actions present they are still needed.
        if (!desc->action && chip_of(desc)->irq_release_resources)
            chip_of(desc)->irq_release_resources(&desc->irq_data);
        arch_local_irq_restore(flags);
    }

out_bus_unlock:
    if (chip_of(desc)->irq_bus_sync_unlock)
        chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);
    mutex_unlock(&desc->request_mutex);
    if (new_action->thread)
        irq_stop_thread(new_action);
    if (secondary && secondary->thread)
        irq_stop_thread(secondary);
    return ret;
}

// Unlinks and returns the action of dev_id; null when there is none.
irq_handler_action *irq_action_remove(irq_descriptor *desc, void *dev_id)
{
    unsigned int irq = desc->irq_data.irq;
    if (in_interrupt()) {
        // Taking the line's mutex here, or waiting for its own handler to
        // finish, would never return.
        WARN(true, "Trying to free IRQ %d from IRQ context!\n", (int)irq);
        return nullptr;
    }
    mutex_lock(&desc->request_mutex);
    if (chip_of(desc)->irq_bus_lock)
        chip_of(desc)->irq_bus_lock(&desc->irq_data);
    unsigned long flags = arch_local_irq_save();

    irq_handler_action **action_ptr = &desc->action;
    irq_handler_action *action;
    // Walks by link rather than by node, so removing the first action needs no special case. The
    // first action with a matching dev_id is taken, which is why sharers need distinct values.
    for (;;) {
        action = *action_ptr;
        if (!action) {
            WARN(true, "Trying to free already-free IRQ %d\n", (int)irq);
            arch_local_irq_restore(flags);
            if (chip_of(desc)->irq_bus_sync_unlock)
                chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);
            mutex_unlock(&desc->request_mutex);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        action_ptr = &action->next;
    }
    *action_ptr = action->next;
    if (!desc->action) {
        desc->status_settings &= ~IRQ_UNLAZY;
        irq_line_shutdown(desc);
    }
    arch_local_irq_restore(flags);
    if (chip_of(desc)->irq_bus_sync_unlock)
        chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);

    irq_handler_proc_remove(action);
    // The action is unlinked, so no new interrupt reaches it, but a handler that started earlier
    // may still use it. The wait must come before the threads are stopped, as that handler may
    // still wake them.
    irq_hard_sync(desc, true);

    // The main thread goes first: its last pass can still wake the secondary, which has to be
    // alive to run and count off that wake.
    if (action->thread)
        irq_stop_thread(action);
    if (action->secondary && action->secondary->thread)
        irq_stop_thread(action->secondary);

    // The mutex has been held since the unlink, so no install can have added an action. Resources
    // are released only now, after handlers and threads that might use the chip are done.
    if (!desc->action) {
        if (chip_of(desc)->irq_bus_lock)
            chip_of(desc)->irq_bus_lock(&desc->irq_data);
        unsigned long f2 = arch_local_irq_save();
        desc->line_state &= ~IRQ_DATA_ACTIVATED;
        if (chip_of(desc)->irq_release_resources)
            chip_of(desc)->irq_release_resources(&desc->irq_data);
        arch_local_irq_restore(f2);
        if (chip_of(desc)->irq_bus_sync_unlock)
            chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);
    }
    mutex_unlock(&desc->request_mutex);
    irq_chip_pm_release(&desc->irq_data);
    kfree(action->secondary);
    return action;
}

// The action, a copy of the template, is installed or freed again.
int irq_request_install(unsigned int irq, irq_descriptor *desc, const irq_handler_action &tmpl)
{
    auto *action = static_cast<irq_handler_action *>(kzalloc(sizeof(irq_handler_action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    *action = tmpl;
    int ret = irq_chip_pm_hold(&desc->irq_data);
    if (ret < 0) {
        kfree(action);
        return ret;
    }
    ret = irq_action_install(irq, desc, action);
    if (ret) {
        irq_chip_pm_release(&desc->irq_data);
        kfree(action->secondary);
        kfree(action);
    }
    return ret;
}

int irq_disable_nosync_core(unsigned int irq)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    // Only the step from 0 to 1 touches the line; further disables just raise depth, and each
    // needs its own enable.
    if (!desc->depth++)
        irq_line_disable(desc);
    irq_desc_lock_put(desc, flags, true);
    return 0;
}
} // namespace

early_boot_option("threadirqs", threadirqs_setup);

// The name is kept as a pointer, not copied, so devname must stay valid until the line is freed.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id)
{
    if (irq == IRQ_NOT_CONNECTED)
        return -ENOTCONN;
    // A sharer needs a dev_id because irq_action_remove finds actions by it. It cannot ask to stay
    // disabled, since others use the line. Conditional suspend makes sense only between sharers
    // and contradicts IRQ_REQ_NO_SUSPEND.
    if (((irqflags & IRQ_REQ_SHARED) && !dev_id) ||
        ((irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_NO_AUTOEN)) ||
        (!(irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_COND_SUSPEND)) ||
        ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND)))
        return -EINVAL;
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if ((desc->status_settings & IRQ_NOREQUEST) || WARN_ON(desc->status_settings & IRQ_PERCPU_DEVID))
        return -EINVAL;
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_primary_default;
    }

    irq_handler_action a = {};
    a.handler = handler;
    a.thread_fn = thread_fn;
    a.flags = (unsigned int)irqflags;
    a.name = devname;
    a.dev_id = dev_id;
    return irq_request_install(irq, desc, a);
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    if (irq == IRQ_NOT_CONNECTED)
        return -ENOTCONN;
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    // On a nested line the handler runs as a thread function and success returns 1; otherwise
    // success is the 0 of request_irq. Callers must therefore test for a negative result, not for
    // nonzero.
    if (desc->status_settings & IRQ_NESTED) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return ret ? ret : 1;
    }
    return request_irq(irq, handler, flags, name, dev_id);
}

// Returns the name pointer given at request time, which outlives the freed action because it
// belongs to the requester. Null means nothing was freed.
const char *free_irq(unsigned int irq, void *dev_id)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->status_settings & IRQ_PERCPU_DEVID))
        return nullptr;
    irq_handler_action *action = irq_action_remove(desc, dev_id);
    if (!action)
        return nullptr;
    const char *name = action->name;
    kfree(action);
    return name;
}

// Does not wait, so a handler may use it on its own line; the handler may still be running on
// return.
void disable_irq_nosync(unsigned int irq) { irq_disable_nosync_core(irq); }

namespace {
// A lazily disabled line on a chip with no bus lock, disable or enable slot
// and no active-state query: its depth and flags are the whole change, so
// disable and enable do it in line. Anything else takes the general path.
inline bool irq_plain_line(const irq_descriptor *desc)
{
    const irq_chip_ops *chip = chip_of(desc);
    return chip && !(desc->status_settings & (IRQ_PERCPU_DEVID | IRQ_UNLAZY)) && !chip->irq_bus_lock &&
           !chip->irq_bus_sync_unlock && !chip->irq_disable && !chip->irq_enable && !chip->irq_get_irqchip_state;
}
} // namespace

// Waits for the hard handler and its threads after disabling, so calling it from either one on the
// same line would wait for itself.
void disable_irq(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (desc && irq_plain_line(desc)) {
        unsigned long flags = arch_local_irq_save();
        // The chip masks the line only if it fires while disabled.
        if (!desc->depth++)
            desc->line_state |= IRQ_DATA_DISABLED;
        arch_local_irq_restore(flags);
        // With nothing in progress and no thread counted, synchronize_irq would have nothing to
        // wait for and is skipped.
        if (!(READ_ONCE(desc->line_state) & IRQ_DATA_INPROGRESS) && !atomic_read(&desc->threads_active))
            return;
        synchronize_irq(irq);
        return;
    }
    if (!irq_disable_nosync_core(irq))
        synchronize_irq(irq);
}

// True means the line is disabled and no handler thread is active. False covers both a bad irq
// number and threads that are still running, which it does not wait for.
bool disable_hardirq(unsigned int irq)
{
    if (!irq_disable_nosync_core(irq))
        return synchronize_hardirq(irq);
    return false;
}

// The caller holds the descriptor with interrupts off. After two disables depth is 2: the first
// enable lowers it to 1 and the line stays off, the second takes case 1 and starts it. An enable
// at depth 0, or the last one during suspend, warns and changes nothing.
void irq_enable_core(irq_descriptor *desc)
{
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(true, KERN_WARNING "Unbalanced enable for IRQ %d\n", (int)desc->irq_data.irq);
        break;
    case 1:
        if (desc->core_state & IRQS_SUSPEND)
            goto err_out;
        desc->status_settings |= IRQ_NOPROBE;
        irq_line_startup(desc, true, true);
        break;
    default:
        desc->depth--;
    }
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    irq_descriptor *desc = irq_to_desc(irq);
    if (desc && irq_plain_line(desc)) {
        // A nested enable, or the last one of a started line not suspended;
        // the rest (and its warnings) below.
        flags = arch_local_irq_save();
        bool done = true;
        if (desc->depth > 1) {
            desc->depth--;
        } else if (desc->depth == 1 && !(desc->core_state & IRQS_SUSPEND) && (desc->line_state & IRQ_DATA_STARTED)) {
            desc->status_settings |= IRQ_NOPROBE;
            desc->depth = 0;
            desc->line_state &= ~IRQ_DATA_DISABLED;
            // A line that fired while disabled was masked at that moment; one that stayed quiet
            // was never masked and needs no chip access.
            if (desc->line_state & IRQ_DATA_MASKED)
                irq_line_unmask(desc);
            // A level line still asserted raises its interrupt again by itself, so the pending
            // mark is dropped. An edge seen while disabled would be lost and has to be resent.
            if (desc->status_settings & IRQ_LEVEL)
                desc->core_state &= ~IRQS_PENDING;
            else if (desc->core_state & IRQS_PENDING)
                (void)irq_resend_check(desc, false);
        } else {
            // Depth 0, a suspended line or one not yet started goes to the general path with
            // nothing changed.
            done = false;
        }
        arch_local_irq_restore(flags);
        if (done)
            return;
    }
    desc = irq_desc_lock_get(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
        goto out;
    irq_enable_core(desc);
out:
    irq_desc_lock_put(desc, flags, true);
}

bool synchronize_hardirq(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return true;
    irq_hard_sync(desc, false);
    return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return;
    // The hard handler comes first because it may wake threads; waiting for the threads first
    // could miss one woken just afterwards.
    irq_hard_sync(desc, true);
    wait_for_threads_until(desc, [&] { return !atomic_read(&desc->threads_active); });
}

// Wake requests nest like disables: two calls with on set give wake_depth 2 but ask the chip once,
// and only the second release asks it to stop.
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    const irq_chip_ops *chip = chip_of(desc);
    auto ask_chip = [&](unsigned int v) -> int {
        if (chip->flags & IRQ_CHIP_SKIP_SET_WAKE)
            return 0;
        if (chip->irq_set_wake)
            return chip->irq_set_wake(&desc->irq_data, v);
        return -ENXIO;
    };
    if (desc->core_state & IRQS_NMI_LINE) {
        ret = -EINVAL;
    } else if (on) {
        if (desc->wake_depth++ == 0) {
            // A refused change puts the count back, to 0 here and to 1 when turning off, so a
            // later call asks the chip again.
            ret = ask_chip(on);
            if (ret)
                desc->wake_depth = 0;
            else
                desc->line_state |= IRQ_DATA_WAKEUP;
        }
    } else {
        if (desc->wake_depth == 0) {
            WARN(true, "Unbalanced IRQ %d wake disable\n", (int)irq);
        } else if (--desc->wake_depth == 0) {
            ret = ask_chip(on);
            if (ret)
                desc->wake_depth = 1;
            else
                desc->line_state &= ~IRQ_DATA_WAKEUP;
        }
    }
    irq_desc_lock_put(desc, flags, true);
    return ret;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(desc->status_settings & IRQ_PERCPU_DEVID))
        return;
    irq_save_guard g;
    for (irq_handler_action *action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread)
                irq_thread_wake(desc, action);
            break;
        }
    }
}

// Both chip-state accessors: bus lock, then the slot if the chip has it.
template <typename Call>
static int chip_state_call(unsigned int irq, bool has_slot(const irq_chip_ops *), Call call)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, 0);
    if (!desc)
        return -EINVAL;
    int err;
    const irq_chip_ops *chip = chip_of(desc);
    if (WARN_ON(!chip))
        err = -ENODEV;
    else if (!has_slot(chip))
        err = -EINVAL;
    else
        err = call(chip, &desc->irq_data);
    irq_desc_lock_put(desc, flags, true);
    return err;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
    return chip_state_call(
        irq, [](const irq_chip_ops *c) { return c->irq_get_irqchip_state != nullptr; },
        [&](const irq_chip_ops *c, irq_data *d) { return c->irq_get_irqchip_state(d, which, state); });
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val)
{
    return chip_state_call(
        irq, [](const irq_chip_ops *c) { return c->irq_set_irqchip_state != nullptr; },
        [&](const irq_chip_ops *c, irq_data *d) { return c->irq_set_irqchip_state(d, which, val); });
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, false, 0);
    if (!desc)
        return -EINVAL;
    // Stays the answer when the chip has no such slot.
    int ret = -ENOSYS;
    if (chip_of(desc) && chip_of(desc)->irq_set_vcpu_affinity)
        ret = chip_of(desc)->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
    irq_desc_lock_put(desc, flags, false);
    return ret;
}

// Per-CPU lines.

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
                         void *dev_id)
{
    if (!dev_id)
        return -EINVAL;
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc || !(desc->status_settings & IRQ_PERCPU_DEVID) || (desc->status_settings & IRQ_NOREQUEST))
        return -EINVAL;
    // An exact comparison, so IRQ_REQ_TIMER combined with any other flag is refused too.
    if (flags && flags != IRQ_REQ_TIMER)
        return -EINVAL;
    irq_handler_action a = {};
    a.handler = handler;
    // The per-CPU flag also keeps irq_forced_setup from threading the handler.
    a.flags = (unsigned int)(flags | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND);
    a.name = devname;
    a.percpu_dev_id = dev_id;
    return irq_request_install(irq, desc, a);
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    // Zero after masking means the caller has no preference, and the recorded trigger is used. If
    // the chip refuses the type, the line is left as it was, not enabled.
    type &= IRQ_TRIGGER_MASK;
    if (!type)
        type = desc->line_state & IRQ_TRIGGER_MASK;
    if (type != IRQ_TRIGGER_NONE && irq_trigger_set(desc, type)) {
        WARN(true, "failed to set type for IRQ%d\n", (int)irq);
        goto out;
    }
    irq_line_percpu_enable(desc, 0);
out:
    irq_desc_lock_put(desc, flags, true);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_line_percpu_disable(desc, 0);
    irq_desc_lock_put(desc, flags, true);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return false;
    bool is_enabled = desc->percpu_enabled && (*desc->percpu_enabled & 1);
    irq_desc_lock_put(desc, flags, false);
    return is_enabled;
}

// The line must be disabled with disable_percpu_irq first; while it is enabled, or when dev_id
// does not match, this warns and the action stays installed.
void free_percpu_irq(unsigned int irq, void *dev_id)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc || !(desc->status_settings & IRQ_PERCPU_DEVID))
        return;
    if (chip_of(desc)->irq_bus_lock)
        chip_of(desc)->irq_bus_lock(&desc->irq_data);
    irq_handler_action *action = nullptr;
    if (WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", (int)irq)) {
        // Nothing is freed from interrupt context.
    } else {
        irq_save_guard g;
        action = desc->action;
        if (!action || action->percpu_dev_id != dev_id) {
            WARN(true, "Trying to free already-free IRQ %d\n", (int)irq);
            action = nullptr;
        } else if (desc->percpu_enabled && (*desc->percpu_enabled & 1)) {
            WARN(true, "percpu IRQ %d still enabled on CPU%d!\n", (int)irq, 0);
            action = nullptr;
        } else {
            desc->action = action->next;
            desc->core_state &= ~IRQS_NMI_LINE;
        }
    }
    if (chip_of(desc)->irq_bus_sync_unlock)
        chip_of(desc)->irq_bus_sync_unlock(&desc->irq_data);
    // The action is null unless it was unlinked above, so the power hold taken at request time is
    // released once, and only for a real removal.
    if (action) {
        irq_handler_proc_remove(action);
        irq_chip_pm_release(&desc->irq_data);
        kfree(action);
    }
}
