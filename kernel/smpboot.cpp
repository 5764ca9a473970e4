// Per-CPU hot-plug threads. One CPU: each descriptor has one thread, for
// CPU 0, which is always online.
#include <morvu/smpboot.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

enum class percpu_thread_status { none, active, parked };

struct percpu_thread_state {
    unsigned int cpu;
    percpu_thread_status status;
    percpu_thread_desc *desc;
};

static constinit list_head percpu_threads = LIST_HEAD_INIT(percpu_threads);
static constinit DEFINE_MUTEX(percpu_threads_mutex);

static int percpu_thread_loop(void *data)
{
    auto *td = static_cast<percpu_thread_state *>(data);
    percpu_thread_desc *ht = td->desc;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            if (ht->cleanup && td->status != percpu_thread_status::none)
                ht->cleanup(td->cpu, true);
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            if (ht->park && td->status == percpu_thread_status::active) {
                BUG_ON(td->cpu != 0);
                ht->park(td->cpu);
                td->status = percpu_thread_status::parked;
            }
            kthread_parkme();
            continue;
        }
        BUG_ON(td->cpu != 0);
        switch (td->status) {
        case percpu_thread_status::none:
            __set_current_state(TASK_RUNNING);
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = percpu_thread_status::active;
            continue;
        case percpu_thread_status::parked:
            __set_current_state(TASK_RUNNING);
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = percpu_thread_status::active;
            continue;
        case percpu_thread_status::active:
            break;
        }
        if (!ht->thread_should_run(td->cpu)) {
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            ht->thread_fn(td->cpu);
        }
    }
}

static int percpu_thread_create(percpu_thread_desc *ht, unsigned int cpu)
{
    auto *td = static_cast<percpu_thread_state *>(kzalloc(sizeof(percpu_thread_state), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->status = percpu_thread_status::none;
    td->desc = ht;
    task_struct *tsk = kthread_create_for_cpu(percpu_thread_loop, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return (int)PTR_ERR(tsk);
    }
    kthread_mark_per_cpu(tsk, (int)cpu);
    // Parked until registration unparks it (unless it parks itself).
    WARN_ON(kthread_park(tsk));
    get_task_struct(tsk);
    *ht->store = tsk;
    if (ht->create)
        ht->create(cpu);
    return 0;
}

static void percpu_threads_stop(percpu_thread_desc *ht)
{
    task_struct *tsk = *ht->store;
    if (!tsk)
        return;
    kthread_stop(tsk);
    put_task_struct(tsk);
    *ht->store = nullptr;
}

int smpboot_register_percpu_thread(percpu_thread_desc *ht)
{
    mutex_lock(&percpu_threads_mutex);
    if (!*ht->store) {
        int ret = percpu_thread_create(ht, 0);
        if (ret) {
            percpu_threads_stop(ht);
            mutex_unlock(&percpu_threads_mutex);
            return ret;
        }
    }
    if (!ht->selfparking)
        kthread_unpark(*ht->store);
    list_add(&ht->list, &percpu_threads);
    mutex_unlock(&percpu_threads_mutex);
    return 0;
}

void smpboot_unregister_percpu_thread(percpu_thread_desc *ht)
{
    mutex_lock(&percpu_threads_mutex);
    list_del_init(&ht->list);
    percpu_threads_stop(ht);
    mutex_unlock(&percpu_threads_mutex);
}
