// Priority-sorted lists.
#include <morvu/plist.h>
#include <morvu/bug.h>
#include <morvu/compiler.h>

namespace {
// Keeps nodes sorted by rising priority value, first come first served within a value. The nodes
// sit on node_list, and the first node of each value is also linked on prio_list, so
// plist_node_add can step over whole groups. plist_node_del hands that role on when such a node
// leaves, and plist_node_requeue moves a node behind its equals.
priority_list_node *node_of(list_head *l) { return list_entry(l, priority_list_node, node_list); }
priority_list_node *prio_node_of(list_head *l) { return list_entry(l, priority_list_node, prio_list); }
} // namespace

__unguarded void plist_node_add(priority_list_node *node, priority_list_head *head)
{
    WARN_ON(!plist_node_empty(node));
    WARN_ON(!list_empty(&node->prio_list));

    list_head *node_next = &head->node_list;
    if (plist_head_empty(head))
        goto ins_node;

    {
        priority_list_node *first = plist_first(head), *iter = first, *prev = nullptr;
        do {
            // With values 1, 3, 3, 5 a new 3 steps from 1 to the first 3, stops at 5 and goes in
            // before it, behind both threes.
            if (node->prio < iter->prio) {
                node_next = &iter->node_list;
                break;
            }
            prev = iter;
            iter = prio_node_of(iter->prio_list.next);
        } while (iter != first);

        // A new priority gets a place on the priority list, before the
        // representative where the walk stopped (at the end after a full
        // round).
        if (!prev || prev->prio != node->prio)
            list_add_tail(&node->prio_list, &iter->prio_list);
    }
ins_node:
    list_add_tail(&node->node_list, node_next);
}

__unguarded void plist_node_del(priority_list_node *node, priority_list_head *head)
{
    if (!list_empty(&node->prio_list)) {
        if (node->node_list.next != &head->node_list) {
            priority_list_node *next = node_of(node->node_list.next);
            // The next node of the same priority takes over its place.
            if (list_empty(&next->prio_list))
                list_add(&next->prio_list, &node->prio_list);
        }
        list_del_init(&node->prio_list);
    }
    list_del_init(&node->node_list);
}

void plist_node_requeue(priority_list_node *node, priority_list_head *head)
{
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));

    if (node == plist_last(head))
        return;
    priority_list_node *iter = node_of(node->node_list.next);
    // Already the last of its value, so moving it would change nothing.
    if (node->prio != iter->prio)
        return;

    plist_node_del(node, head);
    list_head *node_next = &head->node_list;
    // iter has the same value as node, so the walk ends at the next value or at the list head.
    for (list_head *l = &iter->node_list; l != &head->node_list; l = l->next) {
        if (node_of(l)->prio != node->prio) {
            node_next = l;
            break;
        }
    }
    list_add_tail(&node->node_list, node_next);
}
