// Spurious interrupt detection: a line whose interrupts nobody claims is
// reported and disabled, then polled so a device behind it still gets
// service; "irqfixup" and "irqpoll" try other lines' handlers as well.
#include <morvu/irq.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/printk.h>
#include <morvu/moduleparam.h>
#include <morvu/init.h>
#include <morvu/bug.h>
#include "internals.h"

// Judges each line by what its handlers return. irq_note_result counts events and unhandled
// events, and a window that is almost wholly unhandled gets the line disabled and the timer armed.
// From then on poll_spurious_irqs runs the handlers of such lines through irq_poll_one. With
// irqfixup set, misrouted_poll also tries other lines' handlers during the event itself, and
// irq_poll_active keeps the two pollers from overlapping. A change to noirqdebug or irqfixup has
// to be followed by irq_note_settings_changed, or the lines keep their old fast limits.
constinit bool noirqdebug = false;
// At 0 no other line is tried. At 1 an unhandled event tries them, and from 2 up some handled
// events do so too, as try_misrouted decides.
constinit int irqfixup = 0;
constinit int irq_note_general = 0;

// Events a line's verdict is taken over.
static constexpr unsigned int NOTE_WINDOW = 100000;

// The flow's in-line note stands for irq_note_result's handled event before
// the window's last; any of these settings sends every event to the detector.
void irq_note_fast_refresh(irq_descriptor *desc)
{
    // The whole || expression is the condition of the ?:. The limit of 99999 leaves the event that
    // completes the window to irq_note_result.
    desc->note_fast_limit = irq_note_general || (desc->status_settings & IRQ_POLLED) ? 0 : NOTE_WINDOW - 1;
}

void irq_note_settings_changed()
{
    // Set before the walk, because irq_note_fast_refresh reads it for each line.
    irq_note_general = noirqdebug || irqfixup;
    for (unsigned int i = irq_next_allocated(0); i < nr_irqs; i = irq_next_allocated(i + 1)) {
        // Taken per line, so interrupts are not masked for the whole walk.
        irq_save_guard g;
        if (irq_descriptor *desc = irq_to_desc(i))
            irq_note_fast_refresh(desc);
    }
}

namespace {
// The parameters' writes also refresh the flow's one-word test.
int set_noirqdebug(const char *val, const kparam_record *kp)
{
    int ret = param_set_bool(val, kp);
    // Also runs after a failed parse, when it recomputes the limits from the values in force.
    irq_note_settings_changed();
    return ret;
}
int set_irqfixup(const char *val, const kparam_record *kp)
{
    int ret = param_set_int(val, kp);
    irq_note_settings_changed();
    return ret;
}
constexpr kparam_ops noirqdebug_ops = {KERNEL_PARAM_OPS_FL_NOARG, set_noirqdebug, param_get_bool, nullptr};
constexpr kparam_ops irqfixup_ops = {0, set_irqfixup, param_get_int, nullptr};
} // namespace

__kparam_define("spurious.", noirqdebug, noirqdebug_ops, &noirqdebug, 0644, 0);
__kparam_define("spurious.", irqfixup, irqfixup_ops, &irqfixup, 0644, 0);

namespace {
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
// Top bit of threads_handled_last: set while events that only woke a thread are judged by the
// thread's progress. The other 31 bits hold the last threads_handled count seen.
constexpr u32 SPURIOUS_DEFERRED = 0x80000000u;

atomic_t irq_poll_active = {0};
int irq_poll_cpu;
// Shared by all lines and spent only on bogus return values; after 100 such reports they are
// dropped silently.
int bad_result_budget = 100;
void poll_spurious_irqs(wheel_timer *);
wheel_timer irq_spurious_timer = {{nullptr, nullptr}, 0, poll_spurious_irqs, 0};

void report_bad(irq_descriptor *desc, irqreturn_t action_ret)
{
    unsigned int irq = desc->irq_data.irq;
    if (action_ret > (IRQ_RET_HANDLED | IRQ_WAKE_THREAD))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", (int)irq, action_ret);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", (int)irq);
    dump_stack();
    printk(KERN_ERR "handlers:\n");
    irq_save_guard g;
    for (irq_handler_action *action = desc->action; action; action = action->next) {
        printk(KERN_ERR "[<%p>] %ps", reinterpret_cast<void *>(action->handler),
               reinterpret_cast<void *>(action->handler));
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %ps", reinterpret_cast<void *>(action->thread_fn),
                   reinterpret_cast<void *>(action->thread_fn));
        printk(KERN_CONT "\n");
    }
}

bool misrouted_poll(unsigned int irq)
{
    if (atomic_inc_return(&irq_poll_active) != 1) {
        atomic_dec(&irq_poll_active);
        return false;
    }
    irq_poll_cpu = 0;
    bool ok = false;
    for (unsigned int i = irq_next_allocated(1); i < nr_irqs; i = irq_next_allocated(i + 1)) {
        if (i == irq)
            continue;
        irq_descriptor *desc = irq_to_desc(i);
        if (desc && irq_poll_one(desc, false))
            ok = true;
    }
    atomic_dec(&irq_poll_active);
    return ok;
}

void poll_spurious_irqs(wheel_timer *)
{
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = 0;
        for (unsigned int i = irq_next_allocated(1); i < nr_irqs; i = irq_next_allocated(i + 1)) {
            irq_descriptor *desc = irq_to_desc(i);
            if (!desc || !(desc->core_state & IRQS_SPURIOUS_OFF))
                continue;
            // irq_poll_one changes core_state, which interrupt handling also uses, so it runs here
            // with interrupts masked.
            irq_save_guard g;
            irq_poll_one(desc, true);
        }
    }
    atomic_dec(&irq_poll_active);
    // Re-armed even when the other poller was active and this pass did nothing, so polling
    // continues once it has begun.
    mod_timer(&irq_spurious_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

bool try_misrouted(unsigned int irq, irq_descriptor *desc, irqreturn_t action_ret)
{
    if (!irqfixup)
        return false;
    if (action_ret == IRQ_RET_NONE)
        return true;
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    irq_handler_action *action = desc->action;
    return action && (action->flags & IRQ_REQ_POLL);
}

int irqfixup_setup(char *)
{
    irqfixup = 1;
    irq_note_settings_changed();
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}

int irqpoll_setup(char *)
{
    irqfixup = 2;
    irq_note_settings_changed();
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}

int noirqdebug_setup(char *)
{
    noirqdebug = true;
    irq_note_settings_changed();
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}
} // namespace

boot_option("irqfixup", irqfixup_setup);
boot_option("irqpoll", irqpoll_setup);
boot_option("noirqdebug", noirqdebug_setup);

// Runs a line's handlers without an interrupt of its own and tells whether one claimed the event.
// force admits disabled lines, which the timer needs since its lines are all switched off.
bool irq_poll_one(irq_descriptor *desc, bool force)
{
    if (desc->status_settings & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
        return false;
    if ((desc->line_state & IRQ_DATA_DISABLED) && !force)
        return false;
    irq_handler_action *action = desc->action;
    if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
        return false;
    // The handlers are already running and must not be entered again; the flag records that
    // another run is wanted.
    if (desc->line_state & IRQ_DATA_INPROGRESS) {
        desc->core_state |= IRQS_PENDING;
        return false;
    }
    // While this is set, irq_note_result ignores the line, so polled runs do not count towards its
    // verdict.
    desc->core_state |= IRQS_POLLING;
    bool ok = false;
    // Repeats while a run leaves IRQS_PENDING set, and stops if the last handler has gone.
    do {
        if (irq_event_run(desc) == IRQ_RET_HANDLED)
            ok = true;
    } while ((desc->core_state & IRQS_PENDING) && desc->action);
    desc->core_state &= ~IRQS_POLLING;
    return ok;
}

// Does not wait: irq_poll_cpu is only ever 0 here, so the first call warns and each call returns
// false at once.
bool irq_poll_wait(irq_descriptor *desc)
{
    WARN_ONCE(irq_poll_cpu == 0, "irq poll in progress on cpu %d for irq %d\n", irq_poll_cpu,
              (int)desc->irq_data.irq);
    return false;
}

void irq_note_result(irq_descriptor *desc, irqreturn_t action_ret)
{
    if ((desc->core_state & IRQS_POLLING) || (desc->status_settings & IRQ_POLLED))
        return;

    if (action_ret > (IRQ_RET_HANDLED | IRQ_WAKE_THREAD)) {
        if (bad_result_budget > 0) {
            bad_result_budget--;
            report_bad(desc, action_ret);
        }
        return;
    }

    if (action_ret & IRQ_WAKE_THREAD) {
        // The handler only woke its thread, so the outcome is not yet known. The first such event
        // sets the flag and returns uncounted. Later ones compare counts: if 5 was stored and
        // threads_handled is now 6, the event passes as handled and 6 is stored; if it is still 5,
        // the event is unhandled.
        if (action_ret == IRQ_WAKE_THREAD) {
            if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= SPURIOUS_DEFERRED;
                return;
            }
            u32 handled = (u32)atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_RET_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_RET_NONE;
            }
        } else {
            // Another handler claimed the event outright, so the deferred judgement is dropped.
            desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
        }
    }

    unsigned int irq = desc->irq_data.irq;
    if (unlikely(action_ret == IRQ_RET_NONE)) {
        // Only unhandled events close together add up. With HZ at 250, one that comes 26 jiffies
        // after the last restarts the count at 1.
        if (time_after(jiffies, (unsigned long)desc->last_unhandled + HZ / 10))
            desc->unhandled_count = 1;
        else
            desc->unhandled_count++;
        desc->last_unhandled = (unsigned int)jiffies;
    }

    if (unlikely(try_misrouted(irq, desc, action_ret))) {
        bool ok = misrouted_poll(irq);
        // If another line's handler claimed the event, ok is 1 and the unhandled event just
        // counted is taken back.
        if (action_ret == IRQ_RET_NONE)
            desc->unhandled_count -= ok;
    }

    desc->note_count++;
    if (likely(desc->note_count < NOTE_WINDOW))
        return;

    desc->note_count = 0;
    // The line is condemned at 99901 or more unhandled events out of 100000.
    if (unlikely(desc->unhandled_count > 99900)) {
        report_bad(desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", (int)irq);
        // poll_spurious_irqs picks its lines by this flag; without it the disabled line would get
        // no service from the timer.
        desc->core_state |= IRQS_SPURIOUS_OFF;
        desc->depth++;
        irq_line_disable(desc);
        mod_timer(&irq_spurious_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
    }
    desc->unhandled_count = 0;
}
