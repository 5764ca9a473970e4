// A context of native asynchronous I/O, shared with the in-kernel tests
// that move its ring pages.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/percpu_refcount.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

struct page;
struct file;
struct address_space;
struct completion_wait;

// Rings of up to this many pages use the context's own array.
constexpr unsigned AIO_RING_PAGES = 8;

struct kioctx {
    percpu_ref users;
    atomic_t dead;
    percpu_ref reqs;
    unsigned long user_id;
    unsigned cpu_slots; // the one processor's slot cache
    unsigned req_batch;
    unsigned max_reqs;
    unsigned nr_events;
    unsigned long mmap_base;
    unsigned long mmap_size;
    page **ring_pages;
    long nr_pages;
    rcu_work_item free_rwork;
    struct completion_wait *rq_wait;
    atomic_t reqs_available;
    spinlock_t ctx_lock;
    list_head active_reqs;
    sleep_mutex ring_lock;
    wait_queue wait;
    spinlock_t completion_lock;
    unsigned tail;
    unsigned completed_events;
    page *internal_pages[AIO_RING_PAGES];
    file *aio_ring_file;
    unsigned id;
};


// The migratepage operation of the ring file: moves one ring page.
[[nodiscard]] int aio_ring_page_migrate(address_space *mapping, page *newpage, page *old, int mode);
