// Records shared by the queueing side and the pools of the workqueues.
// Pools, pool_workqueues and items on lists change with interrupts
// disabled; wq_pool_mutex comes before a workqueue's own mutex.
#pragma once
#include <morvu/workqueue.h>
#include <morvu/mutex.h>
#include <morvu/completion.h>
#include <morvu/idr.h>
#include <morvu/atomic.h>
#include <morvu/timer.h>

// Leads a work item to a thread: a workqueue reaches its pools through pool_workqueues, and each
// pool's kworkers take items from that pool's worklist. An item's data word points back along this
// path. While WORK_STRUCT_PWQ is set it holds a pool_workqueue's address with flag bits below it,
// and when a kworker starts the item the word becomes a shifted pool id. The busy hash finds the
// kworker running a given item, and the maydays list leads a workqueue's rescuer to pools that are
// short of kworkers.
struct task_struct;
struct kworker;
struct pool_workqueue;

// Attributes with equal nice and cpumask share one unbound pool; no_numa takes no part in that
// comparison.
struct wq_pool_attrs {
    int nice;
    unsigned long cpumask;
    u8 no_numa;
};

constexpr unsigned int POOL_MANAGER_ACTIVE = 0x1;
constexpr unsigned int POOL_DISASSOCIATED = 0x4;

constexpr unsigned int WORKER_DIE = 0x2;
constexpr unsigned int WORKER_IDLE = 0x4;
constexpr unsigned int WORKER_PREP = 0x8;
constexpr unsigned int WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned int WORKER_UNBOUND = 0x80;
constexpr unsigned int WORKER_REBOUND = 0x100;
// The union of PREP, CPU_INTENSIVE, UNBOUND and REBOUND: 0x8 + 0x40 + 0x80 + 0x100 = 0x1c8. A
// kworker with one of these bits is not counted in nr_running. WORKER_IDLE is not among them, so
// going idle does not by itself change the count.
constexpr unsigned int WORKER_NOT_RUNNING = 0x1c8;

constexpr unsigned int BUSY_WORKER_HASH_ORDER = 6;
constexpr unsigned int BUSY_WORKER_HASH_SIZE = 1u << BUSY_WORKER_HASH_ORDER;

// The times below are in ticks, as they are added to jiffies or passed to schedule_timeout.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 30000;
constexpr int MIN_IDLE_WORKERS = 2;
// Beyond the two spare kworkers, a third idle one is kept only while at least 5 are busy; see
// too_many_workers.
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 10;
constexpr unsigned long CREATE_COOLDOWN = 100;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;

struct kworker_pool {
    // -1 for an unbound pool, the only kind kworker_pool_put tears down.
    int cpu;
    int node;
    int id;
    unsigned int flags;
    // When the head of the worklist was last taken; the dump works out the hung seconds from it.
    unsigned long watchdog_ts;
    list_head worklist;
    // Counts the pool's own kworkers. An attached rescuer is on the workers list but not in this
    // number.
    int nr_workers;
    int nr_idle;
    list_head idle_list;
    wheel_timer idle_timer;
    wheel_timer mayday_timer;
    hlist_head busy_hash[BUSY_WORKER_HASH_SIZE];
    // Set only while a kworker creates others. kworker_pool_put takes POOL_MANAGER_ACTIVE without
    // setting it.
    kworker *manager;
    list_head workers;
    // Lives on the stack of kworker_pool_put; the last kworker to detach completes it.
    // wq_attach_mutex guards it and the workers list.
    completion_event *detach_completion;
    ida worker_ida;
    wq_pool_attrs *attrs;
    hlist_node hash_node;
    int refcnt;
    // Kworkers that are awake and have no WORKER_NOT_RUNNING bit. It stays 0 in an unbound pool,
    // whose kworkers carry WORKER_UNBOUND.
    atomic_t nr_running;
    rcu_callback_node rcu;
};

constexpr int WORKER_DESC_LEN = 24;

struct kworker {
    // A kworker is idle or busy, not both, so the links share memory. It must be off one list
    // before it joins the other.
    union {
        list_head entry;   // idle list
        hlist_node hentry; // busy hash
    };
    work_item *current_work;
    work_func_t current_func;
    pool_workqueue *current_pwq;
    // -1 while no item runs.
    int current_color;
    list_head scheduled;
    task_struct *task;
    kworker_pool *pool;
    list_head node;
    unsigned long last_active;
    unsigned int flags;
    int id;
    // Set when going to sleep took this kworker out of nr_running, so that waking adds it back
    // exactly once.
    int sleeping;
    char desc[WORKER_DESC_LEN];
    // Set only for a rescuer, which is how worker_self_is_rescuer recognises one.
    workqueue *rescue_wq;
    work_func_t last_func;
};

// The address leaves the low byte of an item's data word free.
struct alignas(256) pool_workqueue {
    kworker_pool *pool;
    workqueue *wq;
    int work_color;
    int flush_color;
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    list_head inactive_works;
    list_head pwqs_node;
    // On wq->maydays at most once; being there holds a reference.
    list_head mayday_node;
    work_item unbound_release_work;
    rcu_callback_node rcu;
};
static_assert(sizeof(pool_workqueue) == 256 && alignof(pool_workqueue) == 256);

struct wq_flusher;

struct workqueue {
    list_head pwqs;
    list_head list;
    sleep_mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    wq_flusher *first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;
    list_head maydays;
    kworker *rescuer;
    int nr_drainers;
    int saved_max_active;
    // The attributes as requested, before they are narrowed by the global unbound mask.
    wq_pool_attrs *unbound_attrs;
    pool_workqueue *dfl_pwq;
    void *wq_dev;
    char name[WQ_NAME_LEN];
    rcu_callback_node rcu;
    unsigned int flags;
    pool_workqueue *cpu_pwq;
    pool_workqueue *numa_pwq_tbl[1];
};

// Walks a workqueue's pool_workqueues. The list head is not inside one, so
// no pointer to one is formed from it (the record's alignment is 256).
#define for_each_pwq(pwq, wq)                                                                        \
    for (list_head *pwq_pos_ = (wq)->pwqs.next;                                                      \
         pwq_pos_ != &(wq)->pwqs && ((pwq) = container_of(pwq_pos_, pool_workqueue, pwqs_node), true); \
         pwq_pos_ = pwq_pos_->next)

// Shared between the two halves.
extern sleep_mutex wq_pool_mutex;
extern bool wq_online;
extern list_head workqueues;
extern kmem_cache *pwq_cache;
extern kworker_pool cpu_worker_pools[2];
extern wq_pool_attrs *unbound_std_wq_attrs[2];
extern wq_pool_attrs *ordered_wq_attrs[2];

// Masking off the flag bits restores the pointer because the record is aligned to 256 bytes. Once
// a kworker has started the item, the word holds a pool id and the result is null.
inline pool_workqueue *get_work_pwq(const work_item *work)
{
    unsigned long data = __atomic_load_n(&work->data, __ATOMIC_RELAXED);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & ~WORK_STRUCT_FLAG_MASK);
    return nullptr;
}
inline int get_work_color(unsigned long data)
{
    return (int)((data >> WORK_STRUCT_COLOR_SHIFT) & 0xf);
}
kworker_pool *get_work_pool(const work_item *work);
int get_work_pool_id(const work_item *work);
// Replaces the whole word, so flags such as WORK_STRUCT_PENDING are lost unless the caller passes
// them in data.
inline void set_work_data(work_item *work, unsigned long data)
{
    __atomic_store_n(&work->data, data, __ATOMIC_RELAXED);
}

// Workqueue side (kernel/workqueue.cpp).
void pwq_init(pool_workqueue *pwq, workqueue *wq, kworker_pool *pool);
void pwq_work_done(pool_workqueue *pwq, int color);
void pwq_link(pool_workqueue *pwq);
void pwq_apply_max_active(pool_workqueue *pwq);
void pwq_get(pool_workqueue *pwq);
void pwq_put(pool_workqueue *pwq);
void pwq_put_unlocked(pool_workqueue *pwq);
void move_linked_works(work_item *work, list_head *head, work_item **nextp);
kworker *current_wq_worker();
// The task waiting on a flush barrier, or none for another item.
task_struct *barrier_waiter(work_item *work);

// Pool side (kernel/workqueue_pool.cpp).
kworker *kworker_create(kworker_pool *pool);
void kworker_wake_first_idle(kworker_pool *pool);
kworker *find_worker_executing_work(kworker_pool *pool, work_item *work);
void kworker_process_one(kworker *worker, work_item *work);
void kworker_process_scheduled(kworker *worker);
kworker_pool *kworker_pool_by_id(int id);
kworker_pool *kworker_pool_get_unbound(const wq_pool_attrs *attrs);
void kworker_pool_put(kworker_pool *pool);
int workqueue_rescuer_init(workqueue *wq);
wq_pool_attrs *wq_attrs_alloc();
void wq_attrs_free(wq_pool_attrs *attrs);
[[nodiscard]] int wq_apply_attrs_locked(workqueue *wq, const wq_pool_attrs *attrs);
int workqueue_sysfs_add(workqueue *wq);
void workqueue_sysfs_remove(workqueue *wq);
void pwq_dump(pool_workqueue *pwq);
int wq_clamp_max_active(int max_active, const char *name);
// The attribute files' show and store functions.
ssize_t wq_per_cpu_show(workqueue *wq, char *buf);
ssize_t wq_max_active_show(workqueue *wq, char *buf);
ssize_t wq_max_active_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_pool_ids_show(workqueue *wq, char *buf);
ssize_t wq_nice_show(workqueue *wq, char *buf);
ssize_t wq_nice_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_cpumask_show(workqueue *wq, char *buf);
ssize_t wq_cpumask_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_numa_show(workqueue *wq, char *buf);
ssize_t wq_numa_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_unbound_cpumask_show(char *buf);
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count);

// Test hooks: kworker creation, and the allocation of an asynchronous
// call's entry, fail while set.
extern bool kworker_create_fail;
extern bool async_entry_alloc_fail;
