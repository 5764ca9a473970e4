// Timer queue: a red-black tree on expiry with the earliest node cached, so
// callers reprogram their clock only when the head changes.
#include <morvu/timerqueue.h>
#include <morvu/bug.h>

static bool timer_less(const rb_node *a, const rb_node *b)
{
    return rb_entry(a, timerqueue_link, node)->expires < rb_entry(b, timerqueue_link, node)->expires;
}

bool timerqueue_add(timerqueue *head, timerqueue_link *node)
{
    // Already queued: report once and insert anyway.
    WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));
    // Equal expiries go right, so equal timers leave in insertion order.
    return rb_add_cached(&node->node, &head->rb_root, timer_less) != nullptr;
}

bool timerqueue_del(timerqueue *head, timerqueue_link *node)
{
    WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));
    rb_erase_cached(&node->node, &head->rb_root);
    RB_CLEAR_NODE(&node->node);
    return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

timerqueue_link *timerqueue_iterate_next(timerqueue_link *node)
{
    if (!node)
        return nullptr;
    rb_node *next = rb_next(&node->node);
    return rb_entry_safe(next, timerqueue_link, node);
}
