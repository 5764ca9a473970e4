// Flow handlers and chip plumbing: when to acknowledge, mask, unmask and end
// an interrupt at the controller for each kind of line, the line operations
// used by request, free, enable and disable, trigger setting and flow
// installation. Everything runs under the descriptor lock unless noted.
#include <morvu/compiler.h>
#include <morvu/irq.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/bitops.h>
#include "internals.h"

namespace {
DEFINE_RATELIMIT_STATE(ack_bad_rs, 5 * HZ, 5);

inline bool line_has(const irq_descriptor *desc, u32 bit) { return desc->line_state & bit; }
inline const irq_chip_ops *chip_of(const irq_descriptor *desc) { return desc->irq_data.chip; }

// Handlers may run unless the line is already in progress or armed for
// wake-up; a poll in progress can never be waited for on one processor.
bool may_run(irq_descriptor *desc)
{
    if (!(desc->line_state & (IRQ_DATA_INPROGRESS | IRQ_DATA_WAKE_ARMED)))
        return true;
    if (desc->core_state & IRQS_POLLING)
        return irq_poll_wait(desc);
    return false;
}

void mask_ack(irq_descriptor *desc)
{
    const irq_chip_ops *chip = chip_of(desc);
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
        desc->line_state |= IRQ_DATA_MASKED;
    } else {
        irq_line_mask(desc);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
}

void eoi(irq_descriptor *desc) { chip_of(desc)->irq_eoi(&desc->irq_data); }

bool no_action_or_disabled(const irq_descriptor *desc)
{
    return !desc->action || line_has(desc, IRQ_DATA_DISABLED);
}

irqreturn_t chained_bad_handler(int irq, void *)
{
    WARN_ONCE(true, "Chained irq %d should not call an action\n", irq);
    return IRQ_RET_NONE;
}

void handler_install(irq_descriptor *desc, irq_flow_handler_t handle, bool is_chained, const char *name)
{
    if (!handle) {
        handle = handle_bad_irq;
    } else if (WARN_ON(chip_of(desc) == &no_irq_chip)) {
        return;
    }
    if (handle == handle_bad_irq) {
        if (chip_of(desc) != &no_irq_chip)
            mask_ack(desc);
        desc->line_state |= IRQ_DATA_DISABLED;
        if (is_chained)
            desc->action = nullptr;
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        u32 type = desc->line_state & IRQ_TRIGGER_MASK;
        if (type != IRQ_TRIGGER_NONE) {
            irq_trigger_set(desc, type);
            desc->handle_irq = handle;
        }
        desc->status_settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        desc->action = &irq_chained_action;
        irq_line_activate(desc);
        irq_line_startup(desc, true, true);
    }
}
} // namespace

unsigned int irq_chip_noop_ret(irq_data *) { return 0; }
void irq_chip_noop(irq_data *) {}

void irq_chip_ack_bad(irq_data *data)
{
    irq_descriptor *desc = irq_data_to_desc(data);
    if (__ratelimit(&ack_bad_rs))
        print_irq_desc(data->irq, desc);
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", data->irq);
}

constinit const irq_chip_ops no_irq_chip = {
    .name = "none",
    .irq_startup = irq_chip_noop_ret,
    .irq_shutdown = irq_chip_noop,
    .irq_enable = irq_chip_noop,
    .irq_disable = irq_chip_noop,
    .irq_ack = irq_chip_ack_bad,
    .flags = IRQ_CHIP_SKIP_SET_WAKE,
};

constinit const irq_chip_ops dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = irq_chip_noop_ret,
    .irq_shutdown = irq_chip_noop,
    .irq_enable = irq_chip_noop,
    .irq_disable = irq_chip_noop,
    .irq_ack = irq_chip_noop,
    .irq_mask = irq_chip_noop,
    .irq_unmask = irq_chip_noop,
    .flags = IRQ_CHIP_SKIP_SET_WAKE,
};

constinit irq_handler_action irq_chained_action = {.handler = chained_bad_handler};

// Line operations.

void irq_line_mask(irq_descriptor *desc)
{
    if (!line_has(desc, IRQ_DATA_MASKED) && chip_of(desc)->irq_mask) {
        chip_of(desc)->irq_mask(&desc->irq_data);
        desc->line_state |= IRQ_DATA_MASKED;
    }
}

void irq_line_unmask(irq_descriptor *desc)
{
    if (line_has(desc, IRQ_DATA_MASKED) && chip_of(desc)->irq_unmask) {
        chip_of(desc)->irq_unmask(&desc->irq_data);
        desc->line_state &= ~IRQ_DATA_MASKED;
    }
}

void irq_line_unmask_threaded(irq_descriptor *desc)
{
    if (chip_of(desc)->flags & IRQ_CHIP_EOI_THREADED)
        eoi(desc);
    irq_line_unmask(desc);
}

int irq_line_activate(irq_descriptor *desc)
{
    if (!line_has(desc, IRQ_DATA_MANAGED))
        desc->line_state |= IRQ_DATA_ACTIVATED;
    return 0;
}

void irq_line_enable(irq_descriptor *desc)
{
    if (!line_has(desc, IRQ_DATA_DISABLED)) {
        irq_line_unmask(desc);
        return;
    }
    desc->line_state &= ~IRQ_DATA_DISABLED;
    if (chip_of(desc)->irq_enable) {
        chip_of(desc)->irq_enable(&desc->irq_data);
        desc->line_state &= ~IRQ_DATA_MASKED;
    } else {
        irq_line_unmask(desc);
    }
}

int irq_line_startup(irq_descriptor *desc, bool resend, bool)
{
    int ret = 0;
    desc->depth = 0;
    if (line_has(desc, IRQ_DATA_STARTED)) {
        irq_line_enable(desc);
    } else {
        WARN_ON_ONCE(!line_has(desc, IRQ_DATA_ACTIVATED));
        if (chip_of(desc)->irq_startup) {
            ret = (int)chip_of(desc)->irq_startup(&desc->irq_data);
            desc->line_state &= ~(IRQ_DATA_DISABLED | IRQ_DATA_MASKED);
        } else {
            irq_line_enable(desc);
        }
        desc->line_state |= IRQ_DATA_STARTED;
    }
    if (resend)
        irq_resend_check(desc, false);
    return ret;
}

void irq_line_disable_core(irq_descriptor *desc, bool mask)
{
    if (line_has(desc, IRQ_DATA_DISABLED)) {
        if (mask)
            irq_line_mask(desc);
        return;
    }
    desc->line_state |= IRQ_DATA_DISABLED;
    if (chip_of(desc)->irq_disable) {
        chip_of(desc)->irq_disable(&desc->irq_data);
        desc->line_state |= IRQ_DATA_MASKED;
    } else if (mask) {
        irq_line_mask(desc);
    }
}

void irq_line_disable(irq_descriptor *desc)
{
    irq_line_disable_core(desc, desc->status_settings & IRQ_UNLAZY);
}

void irq_line_shutdown(irq_descriptor *desc)
{
    if (line_has(desc, IRQ_DATA_STARTED)) {
        desc->depth = 1;
        if (chip_of(desc)->irq_shutdown) {
            chip_of(desc)->irq_shutdown(&desc->irq_data);
            desc->line_state |= IRQ_DATA_DISABLED | IRQ_DATA_MASKED;
        } else {
            irq_line_disable_core(desc, true);
        }
        desc->line_state &= ~IRQ_DATA_STARTED;
    }
}

void irq_line_shutdown_deactivate(irq_descriptor *desc)
{
    irq_line_shutdown(desc);
    desc->line_state &= ~IRQ_DATA_ACTIVATED;
}

void irq_line_percpu_enable(irq_descriptor *desc, unsigned int cpu)
{
    if (chip_of(desc)->irq_enable)
        chip_of(desc)->irq_enable(&desc->irq_data);
    else
        chip_of(desc)->irq_unmask(&desc->irq_data);
    __atomic_fetch_or(desc->percpu_enabled, 1u << cpu, __ATOMIC_SEQ_CST);
}

void irq_line_percpu_disable(irq_descriptor *desc, unsigned int cpu)
{
    if (chip_of(desc)->irq_disable)
        chip_of(desc)->irq_disable(&desc->irq_data);
    else
        chip_of(desc)->irq_mask(&desc->irq_data);
    __atomic_fetch_and(desc->percpu_enabled, ~(1u << cpu), __ATOMIC_SEQ_CST);
}

int irq_trigger_set(irq_descriptor *desc, unsigned long trigger)
{
    const irq_chip_ops *chip = chip_of(desc);
    if (!chip || !chip->irq_set_type)
        return 0;
    bool unmask = false;
    if (chip->flags & IRQ_CHIP_SET_TYPE_MASKED) {
        if (!line_has(desc, IRQ_DATA_MASKED))
            irq_line_mask(desc);
        if (!line_has(desc, IRQ_DATA_DISABLED))
            unmask = true;
    }
    unsigned int type = (unsigned int)(trigger & IRQ_TRIGGER_MASK);
    int ret = chip->irq_set_type(&desc->irq_data, type);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        desc->line_state = (desc->line_state & ~IRQ_TRIGGER_MASK) | type;
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY: {
        u32 t = desc->line_state & IRQ_TRIGGER_MASK;
        desc->status_settings = (desc->status_settings & ~IRQ_TRIGGER_MASK) | t;
        desc->line_state &= ~IRQ_DATA_LEVEL;
        desc->status_settings &= ~IRQ_LEVEL;
        if (t & IRQ_TRIGGER_LEVEL_MASK) {
            desc->line_state |= IRQ_DATA_LEVEL;
            desc->status_settings |= IRQ_LEVEL;
        }
        ret = 0;
        break;
    }
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", trigger, desc->irq_data.irq,
               reinterpret_cast<void *>(chip->irq_set_type));
    }
    if (unmask)
        irq_line_unmask(desc);
    return ret;
}

int irq_resend_check(irq_descriptor *desc, bool inject)
{
    if (desc->status_settings & IRQ_LEVEL) {
        desc->core_state &= ~IRQS_PENDING;
        return -EINVAL;
    }
    if (desc->core_state & IRQS_REPLAY)
        return -EBUSY;
    if (!(desc->core_state & IRQS_PENDING) && !inject)
        return 0;
    desc->core_state &= ~IRQS_PENDING;
    // No software replay here: only the controller can raise it again.
    if (!chip_of(desc)->irq_retrigger || !chip_of(desc)->irq_retrigger(&desc->irq_data))
        return -EINVAL;
    desc->core_state |= IRQS_REPLAY;
    return 0;
}

// A handler that left interrupts on: warned of once, and they go off
// again. It hands the handler's result back, so that the result need not
// live in a saved register across this call.
static noinline irqreturn_t handler_enabled_irqs(const irq_descriptor *desc, const irq_handler_action *action,
                                                 irqreturn_t res)
{
    WARN_ONCE(true, "irq %u handler %pS enabled interrupts\n", desc->irq_data.irq,
              reinterpret_cast<void *>(action->handler));
    local_irq_disable();
    return res;
}

// One action's handler called, interrupts off again after it if it left
// them on. The number is read again for each handler: one register less
// to keep across the calls.
static __always_inline irqreturn_t action_handler_run(const irq_descriptor *desc, irq_handler_action *action)
{
    irqreturn_t res = action->handler((int)desc->irq_data.irq, action->dev_id);
    if (unlikely(!irqs_disabled()))
        res = handler_enabled_irqs(desc, action, res);
    return res;
}

// One action's result after its handler: a thread to wake, the request
// flags of a handled line.
static __always_inline void action_result(irq_descriptor *desc, irq_handler_action *action, irqreturn_t res,
                                          unsigned int *flags)
{
    if (unlikely(res == IRQ_WAKE_THREAD)) {
        if (unlikely(!action->thread_fn)) {
            if (!test_and_set_bit(IRQ_THREAD_WARNED, &action->thread_flags))
                pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
                        (int)desc->irq_data.irq, action->name);
        } else {
            irq_thread_wake(desc, action);
            *flags |= action->flags;
        }
    } else if (res == IRQ_RET_HANDLED) {
        *flags |= action->flags;
    }
}

// Inlined into irq_event_run, whose flag word then stays in a register
// instead of being a stack object passed by address.
static __always_inline irqreturn_t actions_call(irq_descriptor *desc, unsigned int *flags)
{
    irqreturn_t retval = IRQ_RET_NONE;

    // The list's test is at the loop's foot, so a flow that has seen an
    // action enters the loop without a branch.
    irq_handler_action *action = desc->action;
    if (!action)
        return retval;
    do {
        const irqreturn_t res = action_handler_run(desc, action);
        // Taken in before the thread's wake, which then needs no copy of
        // the result across its call.
        retval |= res;
        action_result(desc, action, res, flags);
    } while ((action = action->next));
    return retval;
}

// The handlers past the first one's call: its thread, then the rest of
// the list, as actions_call would go on.
static __always_inline irqreturn_t actions_call_on(irq_descriptor *desc, irq_handler_action *action, irqreturn_t res)
{
    unsigned int flags = 0;
    irqreturn_t retval = res;
    action_result(desc, action, res, &flags);
    while ((action = action->next)) {
        res = action_handler_run(desc, action);
        retval |= res;
        action_result(desc, action, res, &flags);
    }
    return retval;
}

irqreturn_t irq_actions_call(irq_descriptor *desc, unsigned int *flags) { return actions_call(desc, flags); }

// Inlined into the end-of-interrupt flow, which nearly every line here
// takes, so the common interrupt makes one call less and keeps one frame.
// From the point where the line is marked in progress and no longer pending.
// The common note, handled with the detector on and no fixup mode inside
// the window, is one increment; the detector takes everything else unless
// it is off. The line's limit stands for both settings and IRQ_POLLED.
static __always_inline bool note_is_one_increment(const irq_descriptor *desc, irqreturn_t ret)
{
    return ret == IRQ_RET_HANDLED && desc->note_count < desc->note_fast_limit && !(desc->core_state & IRQS_POLLING);
}

// The note and the end of the run, after the handlers and the randomness.
static __always_inline void event_note_and_end(irq_descriptor *desc, irqreturn_t ret)
{
    if (likely(note_is_one_increment(desc, ret)))
        desc->note_count++;
    else if (!noirqdebug)
        irq_note_result(desc, ret);
    desc->line_state &= ~IRQ_DATA_INPROGRESS;
}

static __always_inline irqreturn_t event_run_marked(irq_descriptor *desc)
{
    unsigned int flags = 0;
    irqreturn_t ret = actions_call(desc, &flags);
    add_interrupt_randomness((int)desc->irq_data.irq);
    event_note_and_end(desc, ret);
    return ret;
}

static __always_inline irqreturn_t event_run(irq_descriptor *desc)
{
    desc->core_state &= ~IRQS_PENDING;
    desc->line_state |= IRQ_DATA_INPROGRESS;
    return event_run_marked(desc);
}

irqreturn_t irq_event_run(irq_descriptor *desc) { return event_run(desc); }

// Flow handlers.

void handle_level_irq(irq_descriptor *desc)
{
    mask_ack(desc);
    if (!may_run(desc))
        return;
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (no_action_or_disabled(desc)) {
        desc->core_state |= IRQS_PENDING;
        return;
    }
    irq_desc_count(desc);
    irq_event_run(desc);
    if (!line_has(desc, IRQ_DATA_DISABLED) && line_has(desc, IRQ_DATA_MASKED) && !desc->oneshot_mask)
        irq_line_unmask(desc);
}

// The end of a one-shot line's run: unmask only what the threads left.
static noinline void fasteoi_oneshot_end(irq_descriptor *desc)
{
    if (!(desc->core_state & IRQS_ONE_SHOT)) {
        eoi(desc);
    } else if (!line_has(desc, IRQ_DATA_DISABLED) && line_has(desc, IRQ_DATA_MASKED) && !desc->oneshot_mask) {
        eoi(desc);
        irq_line_unmask(desc);
    } else if (!(chip_of(desc)->flags & IRQ_CHIP_EOI_THREADED)) {
        eoi(desc);
    }
}

// No handler ran.
static noinline void fasteoi_not_run(irq_descriptor *desc)
{
    if (!(chip_of(desc)->flags & IRQ_CHIP_EOI_IF_HANDLED))
        eoi(desc);
}

// The common line's run past its first handler's call, when that is not
// the usual end: the first one's thread, the rest of the list, the note
// and the end.
static noinline void fasteoi_run_on(irq_descriptor *desc, irqreturn_t ret)
{
    ret = actions_call_on(desc, desc->action, ret);
    add_interrupt_randomness((int)desc->irq_data.irq);
    event_note_and_end(desc, ret);
    if (unlikely(desc->core_state & IRQS_ONE_SHOT))
        return fasteoi_oneshot_end(desc);
    eoi(desc);
}

// The rare cases are out of line so that the common one keeps a small frame.
__unguarded void handle_fasteoi_irq(irq_descriptor *desc)
{
    // The common line, free to run, enabled, with handlers, not one-shot
    // and not being polled, tested with one read of each state word.
    // The state words are written before the counts, which might alias them
    // for all the compiler knows; nothing reads either in between.
    const u32 core = desc->core_state;
    const u32 line = desc->line_state;
    if (likely(!(line & (IRQ_DATA_INPROGRESS | IRQ_DATA_WAKE_ARMED | IRQ_DATA_DISABLED)) &&
               !(core & (IRQS_ONE_SHOT | IRQS_POLLING)) && desc->action)) {
        desc->core_state = core & ~IRQS_RUN_CLEAR;
        desc->line_state = line | IRQ_DATA_INPROGRESS;
        irq_desc_count(desc);
        // The first handler in line; only the descriptor is kept across its
        // call. The list does not change while its handlers run (a free
        // waits for the run to end), so its head is read again after.
        // action_handler_run's steps, the list's head read again in the
        // rare case so that nothing else is kept across the call.
        irqreturn_t ret = desc->action->handler((int)desc->irq_data.irq, desc->action->dev_id);
        if (unlikely(!irqs_disabled()))
            ret = handler_enabled_irqs(desc, desc->action, ret);
        // The usual end: one handler, handled, one increment and no
        // one-shot line. Both core bits were clear at the start and stay so
        // while the line is in progress: one-shot changes only with a
        // request or free, which sleep, and a poll leaves a line in progress
        // alone. The randomness reads neither count, so they are compared
        // before its call, and the note is stored while its count is at hand.
        // Handled and alone on the line as one test: the result's difference
        // from a handled one and the next action's address are both zero.
        const unsigned int notes = desc->note_count;
        const uintptr_t handled_alone = (ret ^ IRQ_RET_HANDLED) | reinterpret_cast<uintptr_t>(desc->action->next);
        if (likely(!handled_alone && notes < desc->note_fast_limit)) {
            desc->note_count = notes + 1;
            add_interrupt_randomness((int)desc->irq_data.irq);
            desc->line_state &= ~IRQ_DATA_INPROGRESS;
            return eoi(desc);
        }
        return fasteoi_run_on(desc, ret);
    }
    if (unlikely(!may_run(desc)))
        return fasteoi_not_run(desc);
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (unlikely(no_action_or_disabled(desc))) {
        desc->core_state |= IRQS_PENDING;
        irq_line_mask(desc);
        return fasteoi_not_run(desc);
    }
    irq_desc_count(desc);
    if (unlikely(desc->core_state & IRQS_ONE_SHOT)) {
        irq_line_mask(desc);
        event_run(desc);
        return fasteoi_oneshot_end(desc);
    }
    event_run(desc);
    if (unlikely(desc->core_state & IRQS_ONE_SHOT))
        return fasteoi_oneshot_end(desc);
    eoi(desc);
}

void handle_edge_irq(irq_descriptor *desc)
{
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!may_run(desc) || no_action_or_disabled(desc)) {
        desc->core_state |= IRQS_PENDING;
        mask_ack(desc);
        return;
    }
    irq_desc_count(desc);
    chip_of(desc)->irq_ack(&desc->irq_data);
    do {
        if (unlikely(!desc->action)) {
            irq_line_mask(desc);
            return;
        }
        if (unlikely(desc->core_state & IRQS_PENDING) && !line_has(desc, IRQ_DATA_DISABLED) &&
            line_has(desc, IRQ_DATA_MASKED))
            irq_line_unmask(desc);
        irq_event_run(desc);
    } while ((desc->core_state & IRQS_PENDING) && !line_has(desc, IRQ_DATA_DISABLED));
}

// The start of the flows without controller calls: whether handlers run now.
static bool simple_flow_starts(irq_descriptor *desc)
{
    if (!may_run(desc))
        return false;
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (no_action_or_disabled(desc)) {
        desc->core_state |= IRQS_PENDING;
        return false;
    }
    return true;
}

void handle_simple_irq(irq_descriptor *desc)
{
    if (!simple_flow_starts(desc))
        return;
    irq_desc_count(desc);
    irq_event_run(desc);
}

void handle_untracked_irq(irq_descriptor *desc)
{
    if (!simple_flow_starts(desc))
        return;
    desc->core_state &= ~IRQS_PENDING;
    desc->line_state |= IRQ_DATA_INPROGRESS;
    unsigned int flags = 0;
    irq_actions_call(desc, &flags);
    desc->line_state &= ~IRQ_DATA_INPROGRESS;
}

// From the parent line's thread: may sleep.
void handle_nested_irq(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return;
    local_irq_disable();
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (no_action_or_disabled(desc)) {
        desc->core_state |= IRQS_PENDING;
        local_irq_enable();
        return;
    }
    irq_desc_count(desc);
    desc->line_state |= IRQ_DATA_INPROGRESS;
    local_irq_enable();
    irqreturn_t ret = IRQ_RET_NONE;
    for (irq_handler_action *action = desc->action; action; action = action->next)
        ret |= action->thread_fn((int)action->irq, action->dev_id);
    if (!noirqdebug)
        irq_note_result(desc, ret);
    local_irq_disable();
    desc->line_state &= ~IRQ_DATA_INPROGRESS;
    local_irq_enable();
}

void handle_fasteoi_nmi(irq_descriptor *desc)
{
    (*desc->percpu_count)++;
    kstat.irqs_sum++;
    irq_handler_action *action = desc->action;
    if (action)
        action->handler((int)desc->irq_data.irq, action->dev_id);
    if (chip_of(desc)->irq_eoi)
        eoi(desc);
}

// Configuration.

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = irq_trigger_set(desc, type);
    irq_desc_lock_put(desc, flags, true);
    return ret;
}

void irq_modify_status(unsigned int irq, u32 clear, u32 set)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, false, 0);
    if (!desc)
        return;
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
    desc->status_settings = (desc->status_settings & ~(clear & IRQ_SETTINGS_MASK)) | (set & IRQ_SETTINGS_MASK);
    irq_note_fast_refresh(desc);
    u32 old_trigger = desc->line_state & IRQ_TRIGGER_MASK;
    desc->line_state &= ~(IRQ_TRIGGER_MASK | IRQ_DATA_NOBALANCE | IRQ_DATA_PER_CPU | IRQ_DATA_LEVEL |
                          IRQ_DATA_MOVE_PROCESS);
    if (desc->status_settings & IRQ_NOBALANCE)
        desc->line_state |= IRQ_DATA_NOBALANCE;
    if (desc->status_settings & IRQ_PER_CPU)
        desc->line_state |= IRQ_DATA_PER_CPU;
    if (desc->status_settings & IRQ_MOVE_PROCESS)
        desc->line_state |= IRQ_DATA_MOVE_PROCESS;
    if (desc->status_settings & IRQ_LEVEL)
        desc->line_state |= IRQ_DATA_LEVEL;
    u32 trigger = desc->status_settings & IRQ_TRIGGER_MASK;
    desc->line_state |= trigger ? trigger : old_trigger;
    irq_desc_lock_put(desc, flags, false);
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, bool is_chained, const char *name)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, 0);
    if (!desc)
        return;
    handler_install(desc, handle, is_chained, name);
    irq_desc_lock_put(desc, flags, true);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, 0);
    if (!desc)
        return;
    desc->handler_data = data;
    handler_install(desc, handle, true, nullptr);
    irq_desc_lock_put(desc, flags, true);
}

void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip_ops *chip, irq_flow_handler_t handle,
                                   const char *name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, false, name);
}

int irq_chip_pm_hold(irq_data *) { return 0; }
int irq_chip_pm_release(irq_data *) { return 0; }
