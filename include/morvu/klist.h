// Lists whose nodes carry their own count, so that an iterator can hold a
// node while other code removes it. A removed node is marked dead, skipped
// by every walk, and leaves the list when its last holder lets go.
#pragma once
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/refcount.h>

struct klist_node;

struct klist {
    list_head k_list;
    spinlock_t k_lock;
    void (*get)(klist_node *n);
    void (*put)(klist_node *n);
};
// The owner pointer's low bit is the dead mark.
static_assert(alignof(klist) >= 2, "klist owner pointers have a free low bit");

#define KLIST_INIT(_name, _get, _put) { LIST_HEAD_INIT(_name.k_list), __SPIN_LOCK_UNLOCKED(_name.k_lock), _get, _put }

struct klist_node {
    unsigned long n_klist; // owning klist | dead mark, 0 when on no list
    list_head n_node;
    refcount_t n_ref; // the list's reference plus one per holding iterator
};

struct klist_iter {
    klist *i_klist;
    klist_node *i_cur;
};

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
void klist_del(klist_node *n);
// klist_del, then sleeps until the node has left the list. Process context.
void klist_remove(klist_node *n);
bool klist_node_attached(const klist_node *n);

void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
klist_node *klist_next(klist_iter *i);
klist_node *klist_prev(klist_iter *i);
void klist_iter_exit(klist_iter *i);
