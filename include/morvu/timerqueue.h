// Timers ordered by expiry; the earliest is the cached leftmost node.
// No lock of its own: the user's lock protects each queue.
#pragma once
#include <morvu/rbtree.h>

struct timerqueue_link {
    rb_node node;
    s64 expires;
};

struct timerqueue {
    rb_root_cached rb_root;
};

#define TIMERQUEUE_INIT (timerqueue{ RB_ROOT_CACHED })

bool timerqueue_add(timerqueue *head, timerqueue_link *node);
bool timerqueue_del(timerqueue *head, timerqueue_link *node);
timerqueue_link *timerqueue_iterate_next(timerqueue_link *node);

inline void timerqueue_init_head(timerqueue *head) { head->rb_root = RB_ROOT_CACHED; }
inline void timerqueue_init(timerqueue_link *node) { RB_CLEAR_NODE(&node->node); }
inline bool timerqueue_node_queued(const timerqueue_link *node) { return !RB_EMPTY_NODE(&node->node); }

inline timerqueue_link *timerqueue_getnext(timerqueue *head)
{
    rb_node *leftmost = rb_first_cached(&head->rb_root);
    return rb_entry_safe(leftmost, timerqueue_link, node);
}
