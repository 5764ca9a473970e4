// Doubly linked circular lists and single-headed hash lists.
//
// Besides the classic macros, typed range helpers let callers iterate over the
// records themselves:
//     for (task_struct *t : list_items(&head, &task_struct::tasks)) ...
// and the "safe" form tolerates deletion of the current record.
#pragma once
#include <morvu/kernel.h>

// Links records through list_head or hlist_node members embedded in them, so no list operation
// allocates memory. A list_head list is a ring in which the head is one more node: an empty ring
// points at itself, and insertion and removal need no end cases. Hash chains end in null instead
// and keep one pointer per bucket. The insert, delete, move and splice helpers only rewrite links;
// locking and record lifetime stay with the caller. The macros and the typed ranges subtract the
// member's offset from a link to get back to its record.
struct list_head {
    list_head *next, *prev;
};

struct hlist_node {
    // pprev holds the address of whichever pointer leads to this node: the bucket's first or the
    // predecessor's next. A node can therefore be unlinked without knowing its bucket.
    hlist_node *next, **pprev;
};

struct hlist_head {
    hlist_node *first;
};

// Dangling links point here so that a use after deletion faults at once.
#define LIST_POISON1 (reinterpret_cast<list_head *>(0x100))
#define LIST_POISON2 (reinterpret_cast<list_head *>(0x122))

// A head must be initialised before use, because empty means pointing at itself. In a zero-filled
// head next is null, which list_empty() takes for a non-empty list.
#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)
#define HLIST_HEAD_INIT { nullptr }
// Here null does mean empty, so a zero-filled bucket array is ready for use.
#define HLIST_HEAD(name) hlist_head name = { nullptr }

inline void INIT_LIST_HEAD(list_head *list)
{
    WRITE_ONCE(list->next, list);
    list->prev = list;
}

// prev and next must be neighbours. The store to prev->next comes last, after item's own links are
// filled in, so in program order item becomes reachable forwards only once it leads on to next.
inline void __list_add(list_head *item, list_head *prev, list_head *next)
{
    next->prev = item;
    item->next = next;
    item->prev = prev;
    WRITE_ONCE(prev->next, item);
}

inline void list_add(list_head *item, list_head *head) { __list_add(item, head, head->next); }
// Inserting between the old last node and the head appends. Adding A then B gives A, B here, but
// B, A with list_add().
inline void list_add_tail(list_head *item, list_head *head) { __list_add(item, head->prev, head); }

// Joins the two neighbours around whatever lay between them; the removed node's own links still
// point into the list.
inline void __list_del(list_head *prev, list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

inline void __list_del_entry(list_head *entry) { __list_del(entry->prev, entry->next); }

// Once poisoned, the entry can't be tested with list_empty() or deleted again; use list_del_init()
// where either may happen.
inline void list_del(list_head *entry)
{
    __list_del_entry(entry);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}

// Leaves the entry pointing at itself, so list_empty(entry) is true and a second deletion only
// rewrites its own links.
inline void list_del_init(list_head *entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

// Puts item in old's place without walking the list. It also works on an empty head: item->next is
// first set to old, old->prev then becomes item, and reading old->prev back makes item point at
// itself, again an empty list.
inline void list_replace(list_head *old, list_head *item)
{
    item->next = old->next;
    item->next->prev = item;
    item->prev = old->prev;
    item->prev->next = item;
}

inline void list_replace_init(list_head *old, list_head *item)
{
    list_replace(old, item);
    INIT_LIST_HEAD(old);
}

// Unlinking comes first so that list_add() reads head->next afterwards. If the entry was already
// first, the stale value would be the entry itself.
inline void list_move(list_head *list, list_head *head)
{
    __list_del_entry(list);
    list_add(list, head);
}

inline void list_move_tail(list_head *list, list_head *head)
{
    __list_del_entry(list);
    list_add_tail(list, head);
}

inline bool list_is_first(const list_head *list, const list_head *head) { return list->prev == head; }
inline bool list_is_last(const list_head *list, const list_head *head) { return list->next == head; }
inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
// An empty head also has next equal to prev, hence the separate emptiness test.
inline bool list_is_singular(const list_head *head) { return !list_empty(head) && head->next == head->prev; }

// The source must not be empty: first and last would then be the source head itself, which would
// end up linked into the destination. The callers check this.
inline void __list_splice(const list_head *list, list_head *prev, list_head *next)
{
    list_head *first = list->next;
    list_head *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// The source head keeps its old links into the moved records, so it must be reinitialised before
// further use; list_splice_init() does that as well.
inline void list_splice(const list_head *list, list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head, head->next);
}

// With A, B on head and C, D on list the result is A, B, C, D; list_splice() would give C, D, A,
// B.
inline void list_splice_tail(list_head *list, list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head->prev, head);
}

inline void list_splice_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        // Must follow the splice, which reads the first and last records out of this head.
        INIT_LIST_HEAD(list);
    }
}

inline void list_splice_tail_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

// With A, B, C on head and entry B, list receives A, B and head keeps C. If entry is the last
// record, new_first is head itself and head ends up empty. Earlier links in list are overwritten.
inline void __list_cut_position(list_head *list, list_head *head, list_head *entry)
{
    list_head *new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

// Moves the entries of head up to and including entry onto list.
inline void list_cut_position(list_head *list, list_head *head, list_head *entry)
{
    // This return and the next leave list untouched, so the caller must have initialised it if it
    // is read afterwards.
    if (list_empty(head))
        return;
    // With a single record, an entry that is neither that record nor the head can't be on this
    // list.
    if (list_is_singular(head) && head->next != entry && head != entry)
        return;
    if (entry == head)
        INIT_LIST_HEAD(list);
    else
        __list_cut_position(list, head, entry);
}

// A, B, C becomes B, C, A; a single record stays where it is.
inline void list_rotate_left(list_head *head)
{
    if (!list_empty(head))
        list_move_tail(head->next, head);
}

// Walks the whole ring, so the cost grows with the length; the head is not counted.
inline size_t list_count_nodes(const list_head *head)
{
    size_t n = 0;
    for (const list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// Only for a non-empty list: on an empty one the head's own address is converted, giving a pointer
// to no real record. The _or_null form tests for this first.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
    (list_empty(ptr) ? nullptr : list_first_entry(ptr, type, member))
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

// Reads pos->next after the body, so the body must not unlink or free pos.
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// After a full pass pos is computed from the head and is not a record; it must not be used as one.
#define list_for_each_entry(pos, head, member)                          \
    for (pos = list_first_entry(head, __typeof__(*pos), member);        \
         &pos->member != (head); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                  \
    for (pos = list_last_entry(head, __typeof__(*pos), member);         \
         &pos->member != (head); pos = list_prev_entry(pos, member))
// n is fetched before the body runs, so pos may go away, but the body must not remove the record n
// refers to.
#define list_for_each_entry_safe(pos, n, head, member)                  \
    for (pos = list_first_entry(head, __typeof__(*pos), member),        \
         n = list_next_entry(pos, member);                              \
         &pos->member != (head); pos = n, n = list_next_entry(n, member))
// Continues from pos (which may be the head's container: then nothing runs).
#define list_for_each_entry_safe_from(pos, n, head, member)             \
    for (n = list_next_entry(pos, member); &pos->member != (head);      \
         pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)          \
    for (pos = list_last_entry(head, __typeof__(*pos), member),         \
         n = list_prev_entry(pos, member);                              \
         &pos->member != (head); pos = n, n = list_prev_entry(n, member))

// Offset of the data member a member pointer names, without a live object
// (T may not be default-constructible).
template <typename T, typename M>
inline size_t member_offset(M T::*member)
{
    // Only the addresses inside this buffer are used; no T is constructed in it. A member 24 bytes
    // into T yields 24.
    alignas(T) static char probe[sizeof(T)];
    T *t = reinterpret_cast<T *>(probe);
    return static_cast<size_t>(reinterpret_cast<char *>(&(t->*member)) - probe);
}

// Typed iteration over a null-terminated chain of links (hash buckets,
// detached lock-less lists). The next link is read before the body runs,
// so the current record may be unlinked or freed.
template <typename T, typename Link>
class link_chain_range {
public:
    link_chain_range(Link *first, Link T::*member) : first_(first), off_(member_offset(member)) {}

    class iterator {
    public:
        // A null pos is the end position and has no next link to read.
        iterator(Link *pos, size_t off) : pos_(pos), next_(pos ? pos->next : nullptr), off_(off) {}
        T *operator*() const { return reinterpret_cast<T *>(reinterpret_cast<char *>(pos_) - off_); }
        iterator &operator++()
        {
            pos_ = next_;
            next_ = pos_ ? pos_->next : nullptr;
            return *this;
        }
        // Positions alone decide equality, so the end iterator needs no valid next_.
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        Link *pos_, *next_;
        size_t off_;
    };

    iterator begin() const { return iterator(first_, off_); }
    iterator end() const { return iterator(nullptr, off_); }

private:
    Link *first_;
    size_t off_;
};

// Typed iteration: the member pointer names the link inside T.
template <typename T>
class list_range {
public:
    list_range(list_head *head, list_head T::*member) : head_(head), off_(member_offset(member)) {}

    class iterator {
    public:
        // On an empty list pos is the head, whose next is valid to read, so the safe form needs no
        // special case.
        iterator(list_head *pos, size_t off, bool safe) : pos_(pos), next_(safe ? pos->next : nullptr), off_(off), safe_(safe) {}
        T *operator*() const { return reinterpret_cast<T *>(reinterpret_cast<char *>(pos_) - off_); }
        iterator &operator++()
        {
            // The safe form steps to the link saved before the body ran. The body may delete the
            // current record but not the one after it.
            pos_ = safe_ ? next_ : pos_->next;
            if (safe_)
                next_ = pos_->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        list_head *pos_, *next_;
        size_t off_;
        bool safe_;
    };

    iterator begin() const { return iterator(head_->next, off_, safe_); }
    iterator end() const { return iterator(head_, off_, false); }
    // Returns a modified copy, used as list_items(&head, &T::member).safe(); the original range
    // keeps the plain form.
    list_range safe() const { list_range r = *this; r.safe_ = true; return r; }

private:
    list_head *head_;
    size_t off_;
    bool safe_ = false;
};

template <typename T>
inline list_range<T> list_items(list_head *head, list_head T::*member) { return list_range<T>(head, member); }

// Hash lists: one pointer per bucket head.
inline void INIT_HLIST_NODE(hlist_node *h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}
inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }
inline bool hlist_unhashed(const hlist_node *h) { return !h->pprev; }
inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }

// Writing through pprev updates either the bucket or the predecessor, so the first node needs no
// separate case.
inline void __hlist_del(hlist_node *n)
{
    hlist_node *next = n->next;
    hlist_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
}

// The poisoned pprev is not null, so hlist_unhashed() stays false afterwards.
inline void hlist_del(hlist_node *n)
{
    __hlist_del(n);
    n->next = reinterpret_cast<hlist_node *>(LIST_POISON1);
    n->pprev = reinterpret_cast<hlist_node **>(LIST_POISON2);
}

inline void hlist_del_init(hlist_node *n)
{
    // An unhashed node has a null pprev that __hlist_del() would write through; this test makes
    // repeated calls harmless.
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    n->next = first;
    if (first)
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
    n->pprev = &h->first;
}

// next must be on a chain. If it was first, its pprev is the bucket's address, so the last store
// makes n the new first node.
inline void hlist_add_before(hlist_node *n, hlist_node *next)
{
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    WRITE_ONCE(*(n->pprev), n);
}

inline void hlist_add_behind(hlist_node *n, hlist_node *prev)
{
    n->next = prev->next;
    prev->next = n;
    n->pprev = &prev->next;
    if (n->next)
        n->next->pprev = &n->next;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
// The comma expression loads n only when pos is non-null, and its true value lets the body run for
// the last node, where n is null.
#define hlist_for_each_safe(pos, n, head) \
    for (pos = (head)->first; pos && ((n = pos->next), true); pos = n)
// Keeps null as null instead of subtracting the member offset from it; ptr is evaluated twice.
#define hlist_entry_safe(ptr, type, member) \
    ((ptr) ? hlist_entry(ptr, type, member) : nullptr)
#define hlist_for_each_entry(pos, head, member)                                   \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;  \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

// Typed iteration over a hash bucket: for (T *t : hlist_items(&bucket, &T::node)).
template <typename T>
using hlist_range = link_chain_range<T, hlist_node>;

// The first link is read when the range is made, so a record added to the front later is not
// visited.
template <typename T>
inline hlist_range<T> hlist_items(hlist_head *head, hlist_node T::*member) { return hlist_range<T>(head->first, member); }
