// Sleepable RCU: readers may sleep. A domain counts its readers in two
// slots; a grace period, driven by a work item on the system workqueue,
// moves new readers to the other slot and waits for the old one to drain.
// So nothing may wait for one before worker threads exist.
#pragma once
#include <morvu/types.h>
#include <morvu/swait.h>
#include <morvu/workqueue.h>
#include <morvu/rcupdate.h>

struct srcu_domain {
    s16 nesting[2];
    u16 index;          // even: idle; odd: a grace period is under way
    u16 wanted;         // the furthest index a grace period was asked for
    u8 running;
    u8 waiting;         // the last reader of the draining slot must wake
    swait_queue srcu_wq;
    rcu_callback_node *cb_first;
    rcu_callback_node **cb_tail;
    work_struct work;
};

int init_srcu_struct(srcu_domain *d);
void cleanup_srcu_struct(srcu_domain *d);
void __srcu_read_unlock(srcu_domain *d, int slot);
void call_srcu(srcu_domain *d, rcu_callback_node *node, rcu_callback_t func);
void synchronize_srcu(srcu_domain *d);
u16 get_state_synchronize_srcu(srcu_domain *d);
u16 start_poll_synchronize_srcu(srcu_domain *d);
bool poll_state_synchronize_srcu(srcu_domain *d, u16 cookie);
void srcu_drive_gp(work_struct *work);
// Start-up: from here on requests queue their work items.
void srcu_boot_start();

// The slot new readers use is bit 1 of index + 1.
inline int srcu_read_lock(srcu_domain *d)
{
    int slot = ((u16)(d->index + 1) >> 1) & 1;
    d->nesting[slot]++;
    barrier();
    return slot;
}
inline void srcu_read_unlock(srcu_domain *d, int slot)
{
    barrier();
    __srcu_read_unlock(d, slot);
}
