// Mode switches of per-CPU reference counts. Every switch runs with
// interrupts masked (the switch lock of one processor); a switch to atomic
// mode ends in an RCU callback, once no reader still uses the counter.
#include <morvu/percpu_refcount.h>
#include <morvu/percpu.h>
#include <morvu/slab.h>
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

namespace {
// Keeps a reference count cheap by splitting it: in per-CPU mode users change a plain counter,
// while a bias keeps the atomic count in the state from reaching zero. Mode changes go through
// percpu_ref_apply_mode, which waits out a pending switch before it starts another. Flag bits in
// percpu_count_ptr tell which count is in use, and a non-null confirm_switch marks a switch as
// pending. The way to atomic mode ends by folding the counter into the atomic count.
constinit wait_queue percpu_ref_switch_waitq = WAIT_QUEUE_INIT(percpu_ref_switch_waitq);

unsigned long *counter_of(const percpu_ref *ref)
{
    return reinterpret_cast<unsigned long *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

// Stands in for a missing confirm callback, since a null confirm_switch would read as no switch
// pending.
void percpu_ref_confirm_nothing(percpu_ref *) {}

// Sleeps until no switch of ref is pending. Called with interrupts masked;
// they are unmasked around each sleep.
void wait_for_switch(percpu_ref *ref)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    while (READ_ONCE(ref->state->confirm_switch)) {
        prepare_to_wait(&percpu_ref_switch_waitq, &wait, TASK_UNINTERRUPTIBLE);
        // Tested again once queued, so a switch that ends before the sleep is not missed.
        if (!READ_ONCE(ref->state->confirm_switch))
            break;
        local_irq_enable();
        schedule();
        local_irq_disable();
    }
    finish_wait(&percpu_ref_switch_waitq, &wait);
}

void percpu_ref_release_counters(percpu_ref *ref)
{
    unsigned long *counter = counter_of(ref);
    if (!counter)
        return;
    percpu_ref_state *state = ref->state;
    WARN_ON_ONCE(state && state->confirm_switch);
    free_percpu(counter);
    ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_atomic_switch_done(rcu_callback_node *rcu)
{
    percpu_ref_state *state = container_of(rcu, percpu_ref_state, rcu);
    percpu_ref *ref = state->ref;
    unsigned long sum = *counter_of(ref);
    // With bias B, a count of B+1, the switch's own reference and a counter of 2 give B+2 + 2 - B
    // = 4, and the final put leaves 3.
    int count = atomic_add_return((int)(sum - PERCPU_COUNT_BIAS), &state->count);
    WARN_ONCE(count <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
              reinterpret_cast<void *>(state->release), (long)count);
    // The callback runs before the pointer is cleared, so woken waiters find it already done.
    state->confirm_switch(ref);
    WRITE_ONCE(state->confirm_switch, nullptr);
    __wake_up(&percpu_ref_switch_waitq, TASK_NORMAL, 0, nullptr);
    if (!state->allow_reinit)
        percpu_ref_release_counters(ref);
    // The reference the switch took.
    percpu_ref_put(ref);
}

void switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm)
{
    if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
        if (confirm)
            confirm(ref);
        return;
    }
    // The flag goes first: users from here on take the atomic count, and the grace period covers
    // those who saw the old value.
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
    ref->state->confirm_switch = confirm ? confirm : percpu_ref_confirm_nothing;
    percpu_ref_get(ref);
    call_rcu(&ref->state->rcu, percpu_ref_atomic_switch_done);
}

void switch_to_percpu(percpu_ref *ref)
{
    unsigned long *counter = counter_of(ref);
    BUG_ON(!counter);
    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
        return;
    if (WARN_ON_ONCE(!ref->state->allow_reinit))
        return;
    // The bias must be in place before users return to the counter, or the atomic count alone
    // could fall to zero; the release store below publishes both changes.
    atomic_add((int)PERCPU_COUNT_BIAS, &ref->state->count);
    *counter = 0; // the one possible CPU
    smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

// Interrupts masked by the caller.
void percpu_ref_apply_mode(percpu_ref *ref, percpu_ref_func_t confirm)
{
    // The state has a single RCU node and confirm pointer, so two switches may not overlap. The
    // caller must be able to sleep if one is pending.
    wait_for_switch(ref);
    if (ref->state->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
        switch_to_atomic(ref, confirm);
    else
        switch_to_percpu(ref);
}
} // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp)
{
    void *counter = __alloc_percpu_gfp(sizeof(unsigned long), alignof(unsigned long), gfp);
    if (!counter)
        return -ENOMEM;
    ref->percpu_count_ptr = reinterpret_cast<unsigned long>(counter);
    auto *state = static_cast<percpu_ref_state *>(kzalloc(sizeof(percpu_ref_state), gfp));
    if (!state) {
        free_percpu(counter);
        ref->percpu_count_ptr = 0;
        return -ENOMEM;
    }
    state->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    state->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;
    unsigned long start = PERCPU_COUNT_BIAS;
    // Start values with bias B: B+1 in per-CPU mode, 1 for atomic, 0 for dead. allow_reinit keeps
    // the counter for a later switch to per-CPU mode.
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        state->allow_reinit = true;
        start = 0;
    }
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start++;
    atomic_set(&state->count, (int)start);
    state->release = release;
    state->confirm_switch = nullptr;
    state->ref = ref;
    ref->state = state;
    return 0;
}

void percpu_ref_exit(percpu_ref *ref)
{
    percpu_ref_state *state = ref->state;
    percpu_ref_release_counters(ref);
    if (!state)
        return;
    {
        irq_save_guard guard;
        // The final count stays readable for percpu_ref_is_zero.
        ref->percpu_count_ptr |= (unsigned long)atomic_read(&state->count) << __PERCPU_REF_FLAG_BITS;
        ref->state = nullptr;
    }
    kfree(state);
}

void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch)
{
    irq_save_guard guard;
    ref->state->force_atomic = true;
    percpu_ref_apply_mode(ref, confirm_switch);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref *ref)
{
    percpu_ref_switch_to_atomic(ref, nullptr);
    irq_save_guard guard;
    wait_for_switch(ref);
}

void percpu_ref_switch_to_percpu(percpu_ref *ref)
{
    irq_save_guard guard;
    // A dead reference stays atomic even so, until percpu_ref_resurrect clears its flag.
    ref->state->force_atomic = false;
    percpu_ref_apply_mode(ref, nullptr);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill)
{
    irq_save_guard guard;
    WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %ps!",
              "percpu_ref_kill_and_confirm", reinterpret_cast<void *>(ref->state->release));
    // DEAD makes percpu_ref_apply_mode choose atomic mode. When that starts a switch, the bias
    // stays in the count until the callback, so the put below cannot reach zero early.
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    percpu_ref_apply_mode(ref, confirm_kill);
    // The initial reference.
    percpu_ref_put(ref);
}

bool percpu_ref_is_zero(percpu_ref *ref)
{
    if (__percpu_ref_counter(ref))
        return false;
    irq_save_guard guard;
    long count;
    // After percpu_ref_exit the state is gone and the count sits above the flag bits.
    if (ref->state)
        count = atomic_read(&ref->state->count);
    else
        count = (long)(ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS);
    return count == 0;
}

void percpu_ref_resurrect(percpu_ref *ref)
{
    irq_save_guard guard;
    WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_DEAD));
    WARN_ON_ONCE(__percpu_ref_counter(ref));
    ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
    // Taken while still atomic, so a count of 0 becomes 1 before percpu_ref_apply_mode can add the
    // bias.
    percpu_ref_get(ref);
    percpu_ref_apply_mode(ref, nullptr);
}

void percpu_ref_reinit(percpu_ref *ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    percpu_ref_resurrect(ref);
}
