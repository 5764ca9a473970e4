// I/O contexts: a task's block-layer state (its I/O priority and, per queue
// whose scheduler keeps per-task data, one link), shared by tasks forked
// with shared I/O. Links change with interrupts masked; lookups of the
// hint and the tree run under RCU.
#pragma once
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/radix-tree.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue_types.h>

struct request_queue;
struct task_struct;
struct kmem_cache;

inline constexpr unsigned ICQ_EXITED = 1u << 2;
inline constexpr unsigned ICQ_DESTROYED = 1u << 3;

struct io_cq {
    request_queue *queue;
    struct io_context *context;
    // After unlinking the same storage holds the cache to free into.
    union {
        list_head queue_node;
        kmem_cache *free_cache;
    };
    // After unlinking the same storage is the grace-period callback.
    union {
        hlist_node context_node;
        rcu_callback_node rcu;
    };
    unsigned link_flags;
};

struct io_context {
    atomic_t ref_count;
    atomic_t active_users;
    atomic_t task_count;
    spinlock_t link_lock;
    u16 io_priority;
    radix_tree_root link_tree;
    io_cq *last_link;
    hlist_head link_list;
    work_item release_work_item;
};

void ioc_get(io_context *ioc);
void ioc_put(io_context *ioc);
void ioc_put_active(io_context *ioc);
void io_context_exit_task(task_struct *task);
[[nodiscard]] int ioc_create_for_task(task_struct *task, gfp_t gfp, int node);
io_context *ioc_get_for_task(task_struct *task, gfp_t gfp, int node);
io_cq *ioc_lookup_icq(io_context *ioc, request_queue *q);
io_cq *icq_create(io_context *ioc, request_queue *q, gfp_t gfp);
void ioc_unlink_queue(request_queue *q);
// Fork: a shared-I/O child takes the parent's context, any other child a
// copy of its priority. 0 or -ENOMEM.
[[nodiscard]] int copy_io_context(unsigned long clone_flags, task_struct *child);
