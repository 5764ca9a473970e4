// Sleepable RCU before the grace-period work exists: readers are counted, and
// a grace period completes at once because the only task is the waiter.
#include <morvu/srcu.h>
#include <morvu/bug.h>

int init_srcu_struct(srcu_domain *d)
{
    d->nesting[0] = d->nesting[1] = 0;
    d->index = 0;
    return 0;
}

int __srcu_read_lock(srcu_domain *d)
{
    int slot = d->index & 1;
    d->nesting[slot]++;
    return slot;
}

void __srcu_read_unlock(srcu_domain *d, int slot)
{
    d->nesting[slot]--;
}

void synchronize_srcu(srcu_domain *d)
{
    // A reader inside its section cannot be waiting for itself.
    WARN_ON(d->nesting[0] || d->nesting[1]);
    d->index += 2;
}
