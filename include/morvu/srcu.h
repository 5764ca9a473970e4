// Sleepable RCU domains. Until the grace-period machinery exists a domain
// only counts its readers in two slots; a grace period then has nothing to
// wait for, since no reader can be preempted by the waiter.
#pragma once
#include <morvu/types.h>

struct srcu_domain {
    int nesting[2];
    int index;
};

int init_srcu_struct(srcu_domain *d);
int __srcu_read_lock(srcu_domain *d);
void __srcu_read_unlock(srcu_domain *d, int slot);
void synchronize_srcu(srcu_domain *d);
inline int srcu_read_lock(srcu_domain *d) { return __srcu_read_lock(d); }
inline void srcu_read_unlock(srcu_domain *d, int slot) { __srcu_read_unlock(d, slot); }
