// Host seam for the workqueues: the kthread services the pools call (no
// thread can be created on the host, so no kworker ever exists), the system workqueues made before any test
// runs, and a fake worker that runs the pools' items on the test thread.
#include "../../../kernel/workqueue_internal.h"
#include "seam_workqueue.h"
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>

task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *, ...)
{
    return ERR_PTR<task_struct>(-EAGAIN);
}
bool kthread_should_stop() { return false; }
void kthread_bind_to_mask(task_struct *, unsigned long) {}
int kthread_stop(task_struct *) { return -EINTR; }
void *kthread_data(task_struct *k) { return k->kthread ? k->kthread->data : nullptr; }
void *kthread_data_probe(task_struct *k) { return kthread_data(k); }
void kthread_control_free(task_struct *k) { k->kthread = nullptr; }

// Two pools and the system workqueues, built without allocating (the
// host's caches count every allocation against the tests that make them):
// the pools have no id, so an item that ran records no pool.
static wq_pool_attrs seam_attrs = {0, 1, 0};
static kworker_pool seam_pools[2];
static workqueue seam_wqs[2];
static pool_workqueue seam_pwqs[2];

static void seam_pool_init(kworker_pool *pool)
{
    pool->cpu = -1;
    pool->node = -1;
    pool->id = -1;
    pool->flags = POOL_DISASSOCIATED;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    INIT_LIST_HEAD(&pool->workers);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    pool->attrs = &seam_attrs;
}

static void seam_wq_init(workqueue *wq, const char *name, unsigned int flags, pool_workqueue *pwq,
                         kworker_pool *pool)
{
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->list);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    __mutex_init(&wq->mutex, "&wq->mutex");
    __builtin_strcpy(wq->name, name);
    wq->flags = flags;
    wq->saved_max_active = WQ_DFL_ACTIVE;
    pwq_init(pwq, wq, pool);
    pwq_link(pwq);
    if (flags & WQ_UNBOUND) {
        wq->numa_pwq_tbl[0] = pwq;
        wq->dfl_pwq = pwq;
    } else {
        wq->cpu_pwq = pwq;
    }
}

__attribute__((constructor)) static void seam_workqueue_boot()
{
    seam_pool_init(&seam_pools[0]);
    seam_pool_init(&seam_pools[1]);
    seam_wq_init(&seam_wqs[0], "events", 0, &seam_pwqs[0], &seam_pools[0]);
    seam_wq_init(&seam_wqs[1], "events_unbound", WQ_UNBOUND, &seam_pwqs[1], &seam_pools[1]);
    system_wq = system_highpri_wq = system_long_wq = system_freezable_wq = &seam_wqs[0];
    system_power_efficient_wq = system_freezable_power_efficient_wq = &seam_wqs[0];
    system_unbound_wq = &seam_wqs[1];
    // Online for flushes of idle items, which return at once; a flush of a
    // queued item would wait for a worker the host never has.
    wq_online = true;
}

static unsigned int run_pool(kworker_pool *pool)
{
    static kworker fake;
    unsigned int ran = 0, n = 0;
    irq_save_guard irq;
    list_head *pos;
    list_for_each(pos, &pool->worklist)
        n++;
    INIT_LIST_HEAD(&fake.entry);
    INIT_LIST_HEAD(&fake.scheduled);
    fake.pool = pool;
    fake.flags = WORKER_PREP;
    fake.current_color = -1;
    while (n-- && !list_empty(&pool->worklist)) {
        work_item *work = list_first_entry(&pool->worklist, work_item, entry);
        if (__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_LINKED)
            move_linked_works(work, &fake.scheduled, nullptr);
        else
            kworker_process_one(&fake, work);
        kworker_process_scheduled(&fake);
        ran++;
    }
    return ran;
}

// Workqueues made by the code under test: the host builds them like the
// system ones, over the same two pools (alloc_workqueue is wrapped, since
// the real one needs per-CPU pools and 256-byte-aligned cache objects).
static constexpr unsigned int SEAM_MADE_WQS = 8;
static workqueue seam_made_wqs[SEAM_MADE_WQS];
static pool_workqueue seam_made_pwqs[SEAM_MADE_WQS];
static unsigned int seam_made;

extern "C" workqueue *__wrap__Z15alloc_workqueuePKcjiz(const char *fmt, unsigned int flags, int, ...)
{
    if (seam_made == SEAM_MADE_WQS)
        return nullptr;
    unsigned int i = seam_made++;
    bool unbound = flags & WQ_UNBOUND;
    seam_wq_init(&seam_made_wqs[i], fmt, flags, &seam_made_pwqs[i], &seam_pools[unbound ? 1 : 0]);
    return &seam_made_wqs[i];
}

unsigned int seam_workqueue_run()
{
    unsigned int ran = 0;
    for (auto &pool : seam_pools)
        ran += run_pool(&pool);
    return ran;
}

// Host memory never faults under the dumps' probes.
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    __builtin_memcpy(dst, src, size);
    return 0;
}

// Flushing on the host: the fake worker runs what is queued first, so the
// real flush finds nothing left to wait for.
extern "C" bool __real__Z10flush_workP9work_item(work_item *work);
extern "C" void __real__Z15flush_workqueueP9workqueue(workqueue *wq);
extern "C" bool __wrap__Z10flush_workP9work_item(work_item *work)
{
    (void)seam_workqueue_run();
    return __real__Z10flush_workP9work_item(work);
}
extern "C" void __wrap__Z15flush_workqueueP9workqueue(workqueue *wq)
{
    (void)seam_workqueue_run();
    __real__Z15flush_workqueueP9workqueue(wq);
}
