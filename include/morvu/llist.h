// Lock-less singly linked list: a stack that any context may push onto and
// one consumer at a time pops from (callers serialise consumers).
#pragma once
#include <morvu/kernel.h>
#include <morvu/atomic.h>
#include <morvu/list.h>

struct llist_link {
    llist_link *next;
};

struct llist {
    llist_link *first;
};

using llist_node = llist_link;
using llist_head = llist;

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) llist name = LLIST_HEAD_INIT(name)

inline void init_llist_head(llist *list) { list->first = nullptr; }
inline bool llist_empty(const llist *head) { return READ_ONCE(head->first) == nullptr; }
inline llist_link *llist_next(llist_link *node) { return node->next; }

bool llist_add_batch(llist_link *new_first, llist_link *new_last, llist *head);
inline bool llist_add(llist_link *node, llist *head) { return llist_add_batch(node, node, head); }
llist_link *llist_del_first(llist *head);
llist_link *llist_reverse_order(llist_link *head);
// Takes the whole list (the other consumer operation).
inline llist_link *llist_del_all(llist *head) { return xchg(&head->first, nullptr); }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

// Typed iteration over a detached chain: for (T *t : llist_items(first, &T::link))
template <typename T>
using llist_range = link_chain_range<T, llist_link>;

template <typename T>
inline llist_range<T> llist_items(llist_link *first, llist_link T::*member) { return llist_range<T>(first, member); }
