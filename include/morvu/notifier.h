// Notifier chains: priority-ordered callback lists in four locking kinds.
#pragma once
#include <morvu/types.h>
#include <morvu/rwsem.h>
#include <morvu/mutex.h>
#include <morvu/srcu.h>

struct notifier_entry;
using notifier_fn_t = int (*)(notifier_entry *nb, unsigned long event, void *data);

struct notifier_entry {
    notifier_fn_t notifier_call;
    notifier_entry *next;
    int priority;
};

struct atomic_notifier_head {
    notifier_entry *head;
};

struct blocking_notifier_head {
    rw_sem rwsem;
    notifier_entry *head;
};

struct raw_notifier_head {
    notifier_entry *head;
};

struct srcu_notifier_head {
    sleep_mutex mutex;
    srcu_domain srcu;
    notifier_entry *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_head name = { nullptr }
#define BLOCKING_NOTIFIER_HEAD(name) blocking_notifier_head name = { RW_SEM_INITIALIZER(name.rwsem), nullptr }
#define RAW_NOTIFIER_HEAD(name) raw_notifier_head name = { nullptr }

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// Errors travel through a chain encoded with the stop bit set.
inline int notifier_from_errno(int err)
{
    if (err)
        return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
    return NOTIFY_OK;
}

inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_entry *nb);
int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_entry *nb);
int raw_notifier_chain_register(raw_notifier_head *nh, notifier_entry *nb);
int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_entry *nb);

[[nodiscard]] int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_entry *nb);
[[nodiscard]] int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_entry *nb);
[[nodiscard]] int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_entry *nb);
[[nodiscard]] int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_entry *nb);

int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v);
int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v);

int atomic_notifier_call_chain_robust(atomic_notifier_head *nh, unsigned long val_up,
                                      unsigned long val_down, void *v);
int blocking_notifier_call_chain_robust(blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v);
int raw_notifier_call_chain_robust(raw_notifier_head *nh, unsigned long val_up,
                                   unsigned long val_down, void *v);

void srcu_init_notifier_head(srcu_notifier_head *nh);

// Trap and oops events.
struct pt_regs;
struct die_event_args {
    pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};

// Die-chain events.
constexpr int DIE_OOPS = 1;
constexpr int DIE_DABR_MATCH = 3;
constexpr int DIE_BPT = 4;
constexpr int DIE_SSTEP = 5;

extern atomic_notifier_head die_chain;
int register_die_notifier(notifier_entry *nb);
[[nodiscard]] int unregister_die_notifier(notifier_entry *nb);
int die_notifiers_call(int val, const char *str, pt_regs *regs, long err, int trap, int sig);
