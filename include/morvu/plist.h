// Lists sorted by priority, lower first, equal priorities in insertion
// order. Besides the list of all nodes, the first node of each priority is
// on a second list, so insertion walks one step per distinct priority.
// No locking inside: the user's lock covers every operation on a list.
#pragma once
#include <morvu/list.h>

struct priority_list_head {
    list_head node_list;
};

struct priority_list_node {
    int prio;
    list_head prio_list; // linked only on the first node of its priority
    list_head node_list;
};

inline void plist_head_init(priority_list_head *head) { INIT_LIST_HEAD(&head->node_list); }

inline void plist_node_init(priority_list_node *node, int prio)
{
    node->prio = prio;
    INIT_LIST_HEAD(&node->prio_list);
    INIT_LIST_HEAD(&node->node_list);
}

inline bool plist_head_empty(const priority_list_head *head) { return list_empty(&head->node_list); }
inline bool plist_node_empty(const priority_list_node *node) { return list_empty(&node->node_list); }

inline priority_list_node *plist_first(const priority_list_head *head)
{
    return list_entry(head->node_list.next, priority_list_node, node_list);
}

inline priority_list_node *plist_last(const priority_list_head *head)
{
    return list_entry(head->node_list.prev, priority_list_node, node_list);
}

void plist_node_add(priority_list_node *node, priority_list_head *head);
void plist_node_del(priority_list_node *node, priority_list_head *head);
// Moves the node behind the other nodes of its priority.
void plist_node_requeue(priority_list_node *node, priority_list_head *head);
