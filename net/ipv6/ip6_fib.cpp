// The IPv6 prefix tree: entries, the per-namespace table hash, insertion
// with the create/exclusive/replace/append rules and multipath siblings,
// removal with pruning of emptied nodes, walks, serial numbers, expiry
// collection and the family-10 forwarding-table listeners.
//
// A node stores its own prefix. Destination nodes hold the routes without
// a source prefix; routes with one live in the node's source subtree,
// whose root hangs off the destination node (parent pointer included) and
// never holds routes itself.
#include <net/ip6_fib.h>
#include <net/ipv6_stubs.h>
#include <net/nexthop.h>
#include <net/fib_rules.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <morvu/bug.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <uapi/in6.h>

// Set when fib6_net_ops is registered; it tells the namespaces' private state of this code apart
// from that of others.
constinit unsigned int fib6_net_id = 0;

namespace {

constinit kmem_cache *fib6_node_kmem = nullptr;

constexpr int FIB6_GC_INTERVAL_DEFAULT = 30 * HZ;

// Bit 0 is the top bit of the first byte: bit 10 is byte 1 shifted right by 5. bit must be below
// 128.
inline int addr_bit(const u8 *addr, int bit) { return (addr[bit >> 3] >> (7 - (bit & 7))) & 1; }

// Whole bytes first, then the leading bits of one more. For plen 61 that is 7 bytes and the mask
// 0xf8. At 128 no bits remain, so the byte past the address is not read.
bool prefix_equal_bytes(const u8 *a, const u8 *b, int plen)
{
    const int bytes = plen >> 3;
    if (memcmp(a, b, (size_t)bytes))
        return false;
    const int bits = plen & 7;
    if (!bits)
        return true;
    const u8 mask = (u8)(0xff00 >> bits);
    return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

// Node keys and flow addresses are word aligned: whole words, then the
// leading bits of one more (the first byte is the most significant).
inline bool prefix_equal(const u8 *a, const u8 *b, int plen)
{
    if ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3) [[unlikely]]
        return prefix_equal_bytes(a, b, plen);
    const auto *x = reinterpret_cast<const mem_word_alias *>(a), *y = reinterpret_cast<const mem_word_alias *>(b);
    for (; plen >= 32; plen -= 32, x++, y++)
        if (*x != *y)
            return false;
    // Here plen is 0 to 31. Zero is tested first, because a shift by 32 is undefined and the word
    // may lie past the address.
    return !plen || (be32_to_cpu(*x ^ *y) >> (32 - plen)) == 0;
}

// Length of the common leading bits of two addresses (0..128): by words
// where both are word aligned, as node keys and flow addresses are.
inline int common_prefix_len(const u8 *a, const u8 *b)
{
    if (!((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3)) [[likely]] {
        const auto *x = reinterpret_cast<const mem_word_alias *>(a);
        const auto *y = reinterpret_cast<const mem_word_alias *>(b);
        for (int i = 0; i < 4; i++)
            if (const u32 d = be32_to_cpu(x[i] ^ y[i]))
                return i * 32 + __builtin_clz(d);
        return 128;
    }
    for (int i = 0; i < 16; i++) {
        const u8 x = a[i] ^ b[i];
        // The byte is widened to 32 bits before the count, hence the 24 taken off: 0x10 has 27
        // leading zeros as a word and 3 as a byte.
        if (x)
            return i * 8 + __builtin_clz((unsigned int)x) - 24;
    }
    return 128;
}

// Bits beyond plen are cleared, so a node key is the bare prefix even when the route's address has
// host bits set.
void prefix_copy(u8 *out, const u8 *addr, int plen)
{
    for (int i = 0; i < 16; i++) {
        const int keep = plen - i * 8;
        out[i] = keep >= 8 ? addr[i] : keep <= 0 ? 0 : (u8)(addr[i] & (0xff00 >> keep));
    }
}

// A table's root has no parent; a source tree's root is its parent's subtree and neither its left
// nor its right child.
inline bool is_subtree_root(const fib6_node *fn) { return fn->parent && fn->parent->subtree == fn; }

// The node starts zeroed: no routes, no links and serial number 0, which bump_path() replaces once
// a route is in. The allocation does not sleep, as insertion works under the table lock.
fib6_node *node_alloc(net_namespace *net, const u8 *addr, int plen)
{
    auto *fn = static_cast<fib6_node *>(kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC));
    if (!fn)
        return nullptr;
    prefix_copy(fn->fn_key, addr, plen);
    fn->fn_bit = (u16)plen;
    fib6_net(net)->rt6_stats->fib_nodes++;
    return fn;
}

void node_free_rcu(rcu_callback_node *head) { kmem_cache_free(fib6_node_kmem, container_of(head, fib6_node, rcu)); }

// The count drops at once, but the memory waits for a grace period, because lookups without the
// lock may still stand on the node.
void node_free(net_namespace *net, fib6_node *fn)
{
    fib6_net(net)->rt6_stats->fib_nodes--;
    call_rcu(&fn->rcu, node_free_rcu);
}

inline fib6_node **child_slot(fib6_node *parent, int dir) { return dir ? &parent->right : &parent->left; }

// The parent's pointer to fn (the subtree pointer for a subtree root).
fib6_node **parent_slot(fib6_node *fn)
{
    fib6_node *p = fn->parent;
    if (p->subtree == fn)
        return &p->subtree;
    return p->left == fn ? &p->left : &p->right;
}

// Removes one node that holds nothing and splits nothing; false when the
// node must stay. Its single child, if any, takes its place.
bool node_prune_one(net_namespace *net, fib6_node *fn)
{
    if ((fn->fn_flags & (RTN_RTINFO | RTN_TL_ROOT)) || fn->subtree)
        return false;
    if (is_subtree_root(fn)) {
        if (fn->left || fn->right)
            return false;
        fn->parent->subtree = nullptr;
        node_free(net, fn);
        return true;
    }
    if (fn->left && fn->right)
        return false;
    fib6_node *child = fn->left ? fn->left : fn->right;
    fib6_node **slot = parent_slot(fn);
    // The child learns its new parent before the slot points to it. The removed node keeps its own
    // pointers, so a reader on it can still move on.
    if (child)
        child->parent = fn->parent;
    rcu_assign_pointer(*slot, child);
    node_free(net, fn);
    return true;
}

// From fn upwards while nodes become useless.
void node_prune_up(net_namespace *net, fib6_node *fn)
{
    while (fn && !(fn->fn_flags & RTN_TL_ROOT)) {
        fib6_node *parent = fn->parent;
        const bool had_child = fn->left || fn->right;
        if (!node_prune_one(net, fn))
            return;
        // A spliced-out node leaves its parent as it was.
        if (had_child)
            return;
        fn = parent;
    }
}

// Post-order iteration over one tree (not descending into subtrees).
fib6_node *postorder_first(fib6_node *fn)
{
    while (fn->left || fn->right)
        fn = fn->left ? fn->left : fn->right;
    return fn;
}

// The step needs fn's place under its parent, so take it before fn is removed. root ends the walk
// by itself; a source tree's walk thus does not run on into the destination tree.
fib6_node *postorder_next(fib6_node *root, fib6_node *fn)
{
    if (fn == root)
        return nullptr;
    fib6_node *p = fn->parent;
    if (p->left == fn && p->right)
        return postorder_first(p->right);
    return p;
}

// Cleans a whole tree after a walk. Children come before parents, so a branch that lost both is
// itself a leaf when reached. root stays, and the caller removes it where it is a source tree's.
void tree_prune_all(net_namespace *net, fib6_node *root)
{
    for (fib6_node *fn = postorder_first(root); fn;) {
        fib6_node *next = postorder_next(root, fn);
        if (fn->subtree) {
            fib6_node *sub = fn->subtree;
            tree_prune_all(net, sub);
            node_prune_one(net, sub);
        }
        if (fn != root)
            node_prune_one(net, fn);
        fn = next;
    }
}

// A running walk holds pointers to nodes, so pruning is put off until walk_table() ends and cleans
// the whole tree. With no walk, fn may be freed on return.
void table_prune(net_namespace *net, fib6_table *table, fib6_node *fn)
{
    if (table->tb6_walkers) {
        table->tb6_prune_pending = true;
        return;
    }
    node_prune_up(net, fn);
}

// Finds or creates the node of exactly (addr, plen) below root.
fib6_node *fib6_add_1(net_namespace *net, fib6_node *root, const u8 *addr, int plen, bool allow_create,
                      bool replace_required, netlink_ack_info *extack)
{
    fib6_node *fn = root;
    fib6_node *pn = nullptr;
    int dir = 0;
    while (fn) {
        if (plen < fn->fn_bit || !prefix_equal(fn->fn_key, addr, fn->fn_bit))
            break;
        if (plen == fn->fn_bit)
            return fn;
        pn = fn;
        dir = addr_bit(addr, fn->fn_bit);
        fn = *child_slot(fn, dir);
    }
    // Refused when replacement is asked for without creation. With neither flag given, the node is
    // still created.
    if (!allow_create && replace_required) {
        if (extack)
            extack->msg = "Can't replace route, no match found";
        return static_cast<fib6_node *>(ERR_PTR(-ENOENT));
    }
    if (!fn) {
        fib6_node *leaf = node_alloc(net, addr, plen);
        if (!leaf)
            return static_cast<fib6_node *>(ERR_PTR(-ENOMEM));
        leaf->parent = pn;
        rcu_assign_pointer(*child_slot(pn, dir), leaf);
        return leaf;
    }
    // fn parts from the new prefix: the new node goes above it, or both
    // hang from a new node at the bit where they differ.
    const int common = min(common_prefix_len(addr, fn->fn_key), (int)fn->fn_bit);
    // The new prefix covers fn, so it goes between pn and fn: adding a /32 above an existing /48
    // makes the /48 its child on the side of bit 32.
    if (plen <= common) {
        fib6_node *in = node_alloc(net, addr, plen);
        if (!in)
            return static_cast<fib6_node *>(ERR_PTR(-ENOMEM));
        in->parent = pn;
        *child_slot(in, addr_bit(fn->fn_key, plen)) = fn;
        fn->parent = in;
        rcu_assign_pointer(*child_slot(pn, dir), in);
        return in;
    }
    // Neither prefix covers the other. For 2001:db8:1::/48 and 2001:db8:2::/48 the first 46 bits
    // agree, so mid has length 46, with the first on its left and the second on its right. mid
    // holds no routes.
    fib6_node *mid = node_alloc(net, addr, common);
    fib6_node *leaf = node_alloc(net, addr, plen);
    if (!mid || !leaf) {
        if (mid)
            node_free(net, mid);
        if (leaf)
            node_free(net, leaf);
        return static_cast<fib6_node *>(ERR_PTR(-ENOMEM));
    }
    mid->parent = pn;
    leaf->parent = mid;
    *child_slot(mid, addr_bit(addr, common)) = leaf;
    *child_slot(mid, addr_bit(fn->fn_key, common)) = fn;
    fn->parent = mid;
    rcu_assign_pointer(*child_slot(pn, dir), mid);
    return leaf;
}

// Next-hop objects are compared by identity, and a route with one does not match a route without.
// Otherwise device, gateway and encapsulation must all agree.
bool fib6_duplicate_nexthop(const fib6_info *a, const fib6_info *b)
{
    if (a->nh || b->nh)
        return a->nh == b->nh;
    const fib_nh_common *x = &a->fib6_nh[0].nh_common;
    const fib_nh_common *y = &b->fib6_nh[0].nh_common;
    return x->nhc_dev == y->nhc_dev && !memcmp(x->nhc_gw.ipv6, y->nhc_gw.ipv6, 16) &&
           !lwtunnel_cmp_encap(x->nhc_lwtstate, y->nhc_lwtstate);
}

int drop_pcpu_cb(fib6_nexthop *nh, void *arg)
{
    fib6_nexthop_release_routes(static_cast<net_namespace *>(arg), nh);
    return 0;
}

// What an entry leaving the tree gives up: its exceptions, its copies and
// its place among the users of a next-hop object.
void fib6_purge_rt(net_namespace *net, fib6_info *rt)
{
    rt->fib6_destroying = 1;
    fib6_route_exceptions_flush(rt);
    if (rt->nh) {
        nexthop_for_each_fib6_nh(rt->nh, drop_pcpu_cb, net);
        list_del_init(&rt->nh_list);
    } else {
        fib6_nexthop_release_routes(net, &rt->fib6_nh[0]);
    }
}

// The list has no separate head: walking from rt visits the others and not rt itself. With three
// routes each counts 2 siblings; after one leaves, the other two count 1 and share the weights
// anew.
void unlink_siblings(fib6_info *rt)
{
    if (!rt->fib6_nsiblings)
        return;
    fib6_info *first = nullptr;
    for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings)) {
        s->fib6_nsiblings--;
        if (!first)
            first = s;
    }
    list_del_init(&rt->fib6_siblings);
    rt->fib6_nsiblings = 0;
    if (first)
        fib6_multipath_rebalance(first);
}

// All nodes up to the table's root are marked, because a new or removed specific route changes the
// answer for addresses that a covering node served before. The parent links lead from a source
// tree on to its destination node.
void bump_path(net_namespace *net, fib6_node *fn)
{
    const int sernum = fib6_new_sernum(net);
    for (; fn; fn = fn->parent)
        WRITE_ONCE(fn->fn_sernum, sernum);
}

// Takes rt out of a node in the tree's tables and statistics, without
// messages; the caller releases the tree's reference.
void node_unlink_rt(net_namespace *net, fib6_node *fn, fib6_info **ins, fib6_info *rt)
{
    // rt keeps its own next pointer, so a reader standing on it still finds the rest of the list.
    rcu_assign_pointer(*ins, rt->fib6_next);
    rt->node = nullptr;
    if (fn->rr_ptr == rt)
        fn->rr_ptr = nullptr;
    fib6_net(net)->rt6_stats->fib_rt_entries--;
    fib6_purge_rt(net, rt);
}

// The node's list is sorted by metric, and equal metrics keep the order of arrival. One pass finds
// the place, a duplicate, the route to replace and the number of future siblings. Listeners are
// asked before the list changes, so their refusal leaves the routes as they were. On success the
// tree holds its own reference to rt.
int fib6_add_rt2node(net_namespace *net, fib6_node *fn, fib6_info *rt, fib6_request_info *info,
                     netlink_ack_info *extack)
{
    const u16 nlflags = info->nlh ? info->nlh->nlmsg_flags : 0;
    const bool replace = nlflags & NLM_F_REPLACE;
    const bool exclusive = nlflags & NLM_F_EXCL;
    const bool add = !info->nlh || !replace || (nlflags & NLM_F_CREATE);
    const bool rt_can_ecmp = fib6_qualify_for_ecmp(rt);
    fib6_info *leaf = fn->leaf;
    fib6_info **ins = &fn->leaf;
    fib6_info **fallback_ins = nullptr;
    fib6_info *iter = nullptr;
    bool found = false;
    rt->fib6_nsiblings = 0;

    for (iter = leaf; iter; iter = iter->fib6_next) {
        if (iter->fib6_metric == rt->fib6_metric) {
            if (exclusive)
                return -EEXIST;
            if (replace) {
                // Replacement prefers a route of the same kind, multipath or not. The first
                // equal-metric route of the other kind is remembered and taken if no better match
                // turns up.
                if (rt_can_ecmp == fib6_qualify_for_ecmp(iter)) {
                    found = true;
                    break;
                }
                if (!fallback_ins)
                    fallback_ins = ins;
                ins = &iter->fib6_next;
                continue;
            }
            // The duplicate still returns -EEXIST after a refresh, so rt is not linked. If rt does
            // not expire, the old entry stops expiring as well; an entry that never expired is
            // left untouched.
            if (fib6_duplicate_nexthop(iter, rt)) {
                // A learned route refreshes its lifetime and path MTU.
                if (!(iter->fib6_flags & RTF_EXPIRES))
                    return -EEXIST;
                if (!(rt->fib6_flags & RTF_EXPIRES))
                    fib6_clean_expires(iter);
                else
                    fib6_set_expires(iter, rt->expires);
                const u32 pmtu = fib6_info_metric(rt, RTAX_MTU);
                if (pmtu)
                    fib6_info_metric_set(iter, RTAX_MTU, pmtu);
                return -EEXIST;
            }
            if (rt_can_ecmp && fib6_qualify_for_ecmp(iter))
                rt->fib6_nsiblings++;
        }
        if (iter->fib6_metric > rt->fib6_metric)
            break;
        ins = &iter->fib6_next;
    }
    if (replace && !found && fallback_ins) {
        ins = fallback_ins;
        iter = *ins;
        found = true;
    }

    if (!replace || !found) {
        if (replace && !add) {
            if (extack)
                extack->msg = "Can't replace route, no match found";
            return -ENOENT;
        }
        // Join the first equal-metric multipath route as a sibling.
        fib6_info *first_sibling = nullptr;
        if (rt->fib6_nsiblings) {
            for (fib6_info *s = leaf; s; s = s->fib6_next) {
                if (s->fib6_metric == rt->fib6_metric && fib6_qualify_for_ecmp(s)) {
                    first_sibling = s;
                    break;
                }
            }
            if (WARN_ON(!first_sibling))
                rt->fib6_nsiblings = 0;
        }
        if (ins == &fn->leaf)
            fn->rr_ptr = nullptr;
        // Listeners hear just about the first route of a node: a route joining that one's path set
        // is an append, a route going to the front a replacement. Others are linked in silence.
        const bool notify_sibling = first_sibling && first_sibling == leaf;
        if (!info->skip_notify_kernel && (notify_sibling || ins == &fn->leaf)) {
            const fib_event_type event = notify_sibling ? FIB_EVENT_ENTRY_APPEND : FIB_EVENT_ENTRY_REPLACE;
            const int err = fib6_entry_notify(net, event, rt, extack);
            if (err)
                return err;
        }
        // The loop starts at first_sibling and therefore skips it, so it is counted separately.
        // Two siblings that counted 1 each now count 2, the same number rt gathered in the pass
        // above.
        if (first_sibling) {
            for (fib6_info *s : list_items(&first_sibling->fib6_siblings, &fib6_info::fib6_siblings))
                s->fib6_nsiblings++;
            first_sibling->fib6_nsiblings++;
            list_add_tail(&rt->fib6_siblings, &first_sibling->fib6_siblings);
        }
        // The entry is filled in and referenced before it becomes visible, as lookups may reach it
        // at once.
        rt->fib6_next = *ins;
        rt->node = fn;
        fib6_info_hold(rt);
        rcu_assign_pointer(*ins, rt);
        if (first_sibling)
            fib6_multipath_rebalance(rt);
        if (!info->skip_notify)
            inet6_route_notify(RTM_NEWROUTE, rt, info, (unsigned int)(nlflags | NLM_F_CREATE));
        fib6_net(net)->rt6_stats->fib_rt_entries++;
        if (!(fn->fn_flags & RTN_RTINFO)) {
            fib6_net(net)->rt6_stats->fib_route_nodes++;
            fn->fn_flags |= RTN_RTINFO;
        }
        return 0;
    }

    // Replace iter, and with it every sibling it had.
    if (!info->skip_notify_kernel && ins == &fn->leaf) {
        const int err = fib6_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, rt, extack);
        if (err)
            return err;
    }
    rt->node = fn;
    // rt takes over the link and position of iter in one store, so readers see the old route or
    // the new one. The entry count is unchanged.
    rt->fib6_next = iter->fib6_next;
    fib6_info_hold(rt);
    rcu_assign_pointer(*ins, rt);
    if (!info->skip_notify)
        inet6_route_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
    if (!(fn->fn_flags & RTN_RTINFO)) {
        fib6_net(net)->rt6_stats->fib_route_nodes++;
        fn->fn_flags |= RTN_RTINFO;
    }
    // Saved now, because iter may be gone after its release.
    unsigned int nsiblings = iter->fib6_nsiblings;
    iter->node = nullptr;
    if (fn->rr_ptr == iter)
        fn->rr_ptr = nullptr;
    fib6_purge_rt(net, iter);
    list_del_init(&iter->fib6_siblings);
    iter->fib6_nsiblings = 0;
    fib6_info_release(iter);
    if (nsiblings) {
        // The other paths of the replaced route follow it at the same metric. Each is unlinked and
        // released, and pp stays put after a removal because it already points at the next route.
        fib6_info **pp = &rt->fib6_next;
        while (*pp && nsiblings) {
            fib6_info *s = *pp;
            if (s->fib6_metric > rt->fib6_metric)
                break;
            if (fib6_qualify_for_ecmp(s) && s->fib6_nsiblings) {
                node_unlink_rt(net, fn, pp, s);
                list_del_init(&s->fib6_siblings);
                s->fib6_nsiblings = 0;
                fib6_info_release(s);
                nsiblings--;
                continue;
            }
            pp = &s->fib6_next;
        }
        WARN_ON(nsiblings != 0);
    }
    return 0;
}

// Must run while rt is still linked. Losing the first route is reported as its deletion if it was
// the last one, else as a replacement by the next; losing a later route is not reported here.
void notify_del(net_namespace *net, fib6_node *fn, fib6_info *rt, fib6_request_info *info)
{
    if (info->skip_notify_kernel)
        return;
    fib6_info *leaf = fn->leaf;
    if (leaf == rt) {
        if (!rt->fib6_next)
            fib6_entry_notify(net, FIB_EVENT_ENTRY_DEL, rt, nullptr);
        else
            fib6_entry_replace_notify(net, rt->fib6_next);
    }
}

// The order matters: notify_del() needs rt still in the list, the serial numbers change before
// pruning can free fn, and the tree's reference goes last because the message still reads rt.
void fib6_del_route(net_namespace *net, fib6_table *table, fib6_node *fn, fib6_info **ins,
                    fib6_request_info *info)
{
    fib6_info *rt = *ins;
    fib6_info *leaf = fn->leaf;
    // A sibling of the node's first route leaves that route's path set.
    bool resend_first = false;
    if (leaf != rt && rt->fib6_nsiblings) {
        for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings))
            if (s == leaf)
                resend_first = true;
    }
    notify_del(net, fn, rt, info);
    fib6_net(net)->rt6_stats->fib_discarded_routes++;
    node_unlink_rt(net, fn, ins, rt);
    unlink_siblings(rt);
    // The set of paths changed although its first route stayed, so listeners get that route again
    // with the new sibling count.
    if (resend_first && !info->skip_notify_kernel)
        fib6_entry_replace_notify(net, fn->leaf);
    bump_path(net, fn);
    if (!fn->leaf) {
        fn->fn_flags &= ~RTN_RTINFO;
        fib6_net(net)->rt6_stats->fib_route_nodes--;
        table_prune(net, table, fn);
    }
    if (rt->fib6_src.plen)
        fib6_net(net)->fib6_routes_require_src--;
    if (!info->skip_notify)
        inet6_route_notify(RTM_DELROUTE, rt, info, 0);
    fib6_info_release(rt);
}

// Deepest node below root covering addr that holds routes, or root.
__fast_path fib6_node *lookup_1(fib6_node *root, const u8 *addr, const u8 *saddr, bool in_subtree)
{
    // Down by the branch bits alone. A child's key extends its parent's, so
    // the path matches addr exactly as far as the bottom node's key does:
    // one compare there, then back up to the deepest node it covers.
    fib6_node *fn = root;
    for (;;) {
        const unsigned int bit = fn->fn_bit;
        // A node of length 128 has no further bit to branch on, and the read would go past the
        // address.
        if (bit >= 128)
            break;
        const bool right = (addr[bit >> 3] << (bit & 7)) & 0x80;
        fib6_node *next = right ? rcu_dereference(fn->right) : rcu_dereference(fn->left);
        if (!next)
            break;
        fn = next;
    }
    // The bits skipped between nodes were not compared on the way down, so the bottom node may not
    // match; nodes longer than the common part are passed over.
    const int common = common_prefix_len(addr, fn->fn_key);
    while (fn != root && fn->fn_bit > common)
        fn = fn->parent;
    const bool sources = !in_subtree && saddr;
    for (;;) {
        fib6_node *sub = rcu_dereference(fn->subtree);
        // Routes with a source prefix are tried before the node's own. A source search that finds
        // none returns that tree's root, which carries no RTN_RTINFO, and the climb goes on.
        if (sub && sources) [[unlikely]] {
            fib6_node *sn = lookup_1(sub, saddr, nullptr, true);
            if (sn->fn_flags & RTN_RTINFO)
                return sn;
        }
        // root is returned even without routes, so the caller must check what it holds. Stopping
        // there also keeps a source search inside its own tree.
        if ((fn->fn_flags & RTN_RTINFO) || fn == root)
            return fn;
        fn = fn->parent;
    }
}

// The node of exactly (addr, plen) below root, or null.
fib6_node *locate_exact(fib6_node *root, const u8 *addr, int plen)
{
    for (fib6_node *fn = root; fn;) {
        if (plen < fn->fn_bit || !prefix_equal(fn->fn_key, addr, fn->fn_bit))
            return nullptr;
        if (plen == fn->fn_bit)
            return fn;
        fn = rcu_dereference(*child_slot(fn, addr_bit(addr, fn->fn_bit)));
    }
    return nullptr;
}

// Deepest node below root covering (addr, plen) with routes, or null.
fib6_node *locate_cover(fib6_node *root, const u8 *addr, int plen, const u8 *saddr, int src_len)
{
    fib6_node *fn = root;
    fib6_node *last = nullptr;
    while (fn) {
        if (plen < fn->fn_bit || !prefix_equal(fn->fn_key, addr, fn->fn_bit))
            break;
        last = fn;
        if (plen == fn->fn_bit)
            break;
        fn = rcu_dereference(*child_slot(fn, addr_bit(addr, fn->fn_bit)));
    }
    // On the way back up a match in the source tree wins over the node's own routes. The loop ends
    // at root and not at a null parent, since a source tree's root has a parent in the other tree.
    for (fn = last; fn; fn = fn == root ? nullptr : fn->parent) {
        if (saddr && src_len && fn->subtree) {
            fib6_node *sn = locate_cover(fn->subtree, saddr, src_len, nullptr, 0);
            if (sn)
                return sn;
        }
        if (fn->fn_flags & RTN_RTINFO)
            return fn;
    }
    return nullptr;
}

// Walk over one tree and its subtrees; nodes stay while the walk runs.
struct walk_ctx {
    net_namespace *net;
    fib6_table *table;
    fib6_walk_fn func;
    void *arg;
    int sernum; // 0: unchanged
    fib6_request_info info;
};

bool in_sibling_list(fib6_info *of, fib6_info *rt)
{
    for (fib6_info *s : list_items(&of->fib6_siblings, &fib6_info::fib6_siblings))
        if (s == rt)
            return true;
    return false;
}

// Calls func for each route and acts on the result: 0 goes on, -1 deletes the route, -2 skips its
// siblings that follow directly. ins is the link that leads to the route, so after a deletion it
// already leads to the next. The node itself stays, because pruning waits for the end of the walk.
void walk_node_routes(walk_ctx *w, fib6_node *fn)
{
    fib6_info **ins = &fn->leaf;
    fib6_info *skip_of = nullptr;
    while (fib6_info *rt = *ins) {
        if (skip_of && in_sibling_list(skip_of, rt)) {
            ins = &rt->fib6_next;
            continue;
        }
        skip_of = nullptr;
        const int res = w->func(rt, w->arg);
        if (res == 0) {
            ins = &rt->fib6_next;
        } else if (res == -1) {
            if (*ins == rt)
                fib6_del_route(w->net, w->table, fn, ins, &w->info);
            else
                ins = &rt->fib6_next;
        } else if (res == -2) {
            WARN_ON_ONCE(!rt->fib6_nsiblings);
            if (rt->fib6_nsiblings)
                skip_of = rt;
            ins = &rt->fib6_next;
        } else {
            WARN_ON_ONCE(1);
            ins = &rt->fib6_next;
        }
    }
}

void walk_tree(walk_ctx *w, fib6_node *root)
{
    // The serial number is written before the routes are visited, and the source tree comes before
    // the node's own routes.
    for (fib6_node *fn = postorder_first(root); fn; fn = postorder_next(root, fn)) {
        if (w->sernum)
            WRITE_ONCE(fn->fn_sernum, w->sernum);
        if (fn->subtree)
            walk_tree(w, fn->subtree);
        walk_node_routes(w, fn);
    }
}

// func runs under the table lock with softirqs off, so it must neither sleep nor take that lock.
// The walker count makes table_prune() leave emptied nodes in place; the last walker then cleans
// the tree before the lock is dropped.
void walk_table(net_namespace *net, fib6_table *table, fib6_walk_fn func, int sernum, void *arg,
                bool skip_notify)
{
    walk_ctx w{};
    w.net = net;
    w.table = table;
    w.func = func;
    w.arg = arg;
    w.sernum = sernum;
    w.info.nl_net = net;
    w.info.skip_notify = skip_notify;
    w.info.skip_notify_kernel = skip_notify;
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    table->tb6_walkers++;
    walk_tree(&w, &table->tb6_root);
    if (!--table->tb6_walkers && table->tb6_prune_pending) {
        table->tb6_prune_pending = false;
        tree_prune_all(net, &table->tb6_root);
    }
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
}

void walk_all(net_namespace *net, fib6_walk_fn func, bool sernum_change, void *arg, bool skip_notify)
{
    fib6_net_state *st = fib6_net(net);
    // One number is drawn for the whole walk; 0 means that the nodes keep theirs.
    const int sernum = sernum_change ? fib6_new_sernum(net) : 0;
    rcu_read_lock();
    for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, &st->fib_table_hash[h]) {
            auto *table = hlist_entry(pos, fib6_table, tb6_hlist);
            walk_table(net, table, func, sernum, arg, skip_notify);
        }
    }
    rcu_read_unlock();
}

// An expired route is deleted by returning -1. One that still has time left is counted in more,
// which keeps the timer running. The comparison is strict and made on 32 bits, so it survives the
// wrap of jiffies. Exceptions are aged for the routes that stay.
int gc_age_cb(fib6_info *rt, void *arg)
{
    auto *gc_args = static_cast<fib6_gc_args *>(arg);
    const unsigned long now = jiffies;
    if ((rt->fib6_flags & RTF_EXPIRES) && rt->expires) {
        if (time_after((u32)now, (u32)rt->expires))
            return -1;
        gc_args->more++;
    }
    fib6_route_exceptions_age(rt, gc_args, now);
    return 0;
}

void fib6_gc_timer_cb(wheel_timer *t)
{
    fib6_net_state *st = container_of(t, fib6_net_state, ip6_fib_timer);
    fib6_tree_gc_run(0, st->net, true);
}

// The table is not linked yet, so fib6_net_init() can free it directly on failure. Its root is
// part of the table and is not freed as a node.
fib6_table *table_alloc(net_namespace *net, u32 id)
{
    auto *table = static_cast<fib6_table *>(kzalloc(sizeof(fib6_table), GFP_ATOMIC));
    if (!table)
        return nullptr;
    table->tb6_id = id;
    spin_lock_init(&table->tb6_lock);
    table->tb6_root.fn_flags = RTN_TL_ROOT;
    table->tb6_root.fn_sernum = 1;
    (void)net;
    return table;
}

void table_link(fib6_net_state *st, fib6_table *table)
{
    // The mask picks a bucket by the low bits of the id, which requires a power of two as table
    // size; fib6_get_table() uses the same mask.
    hlist_add_head(&table->tb6_hlist, &st->fib_table_hash[table->tb6_id & (FIB6_TABLE_HASHSZ - 1)]);
}

int free_all_cb(fib6_info *, void *) { return -1; }

int dump_first_route(notifier_entry *nb, fib6_node *fn, netlink_ack_info *extack)
{
    fib6_info *rt = rcu_dereference(fn->leaf);
    if (!rt)
        return 0;
    fib6_entry_notifier_info info{};
    info.info.family = AF_INET6;
    info.info.extack = extack;
    info.rt = rt;
    info.nsiblings = rt->fib6_nsiblings;
    return call_fib_notifier(nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
}

// Subtrees hold no subtrees, so this nests once at most.
int dump_tree(notifier_entry *nb, fib6_node *root, netlink_ack_info *extack)
{
    for (fib6_node *fn = postorder_first(root); fn; fn = postorder_next(root, fn)) {
        int err = fn->subtree ? dump_tree(nb, fn->subtree, extack) : 0;
        if (!err)
            err = dump_first_route(nb, fn, extack);
        if (err)
            return err;
    }
    return 0;
}

// Brings one new listener up to date: the rules, then the first route of
// every node with its siblings.
int notifier_dump(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack)
{
    fib6_net_state *st = fib6_net(net);
    if (st->fib6_rules_ops) {
        const int err = fib_rules_dump(net, nb, AF_INET6, extack);
        if (err)
            return err;
    }
    for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        for (fib6_table *table : hlist_items(&st->fib_table_hash[h], &fib6_table::tb6_hlist)) {
            const int err = dump_tree(nb, &table->tb6_root, extack);
            if (err)
                return err;
        }
    }
    return 0;
}

// The sum moves when either routes or rules change, so a listener's registration can notice a
// change during its dump.
unsigned int notifier_seq_read(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    return st->fib_seq + (st->fib6_rules_ops ? fib_rules_seq_read(net, AF_INET6) : 0);
}

constexpr fib_notifier_family_ops fib6_notifier_ops_template = {
    .family = AF_INET6,
    .list = {},
    .fib_seq_read = notifier_seq_read,
    .fib_dump = notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

// All allocations are made first and checked together, since kfree() accepts null. After a failed
// registration the linked tables need no unlinking, as the hash that links them is freed too.
int fib6_net_init(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net); // zeroed by the namespace core
    st->net = net;
    atomic_set(&st->fib6_sernum, 1);
    st->sysctl_ip6_rt_gc_interval = FIB6_GC_INTERVAL_DEFAULT;
    timer_setup(&st->ip6_fib_timer, fib6_gc_timer_cb, 0);
    st->rt6_stats = static_cast<rt6_statistics *>(kzalloc(sizeof(rt6_statistics), GFP_KERNEL));
    st->fib_table_hash = static_cast<hlist_head *>(kzalloc(sizeof(hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL));
    st->fib6_main_tbl = table_alloc(net, RT_TABLE_MAIN);
    st->fib6_local_tbl = table_alloc(net, RT_TABLE_LOCAL);
    if (!st->rt6_stats || !st->fib_table_hash || !st->fib6_main_tbl || !st->fib6_local_tbl)
        goto fail;
    table_link(st, st->fib6_main_tbl);
    table_link(st, st->fib6_local_tbl);
    {
        fib_notifier_family_ops *ops = fib_notifier_ops_register(&fib6_notifier_ops_template, net);
        if (IS_ERR(ops))
            goto fail;
        st->notifier_ops = ops;
    }
    return 0;
fail:
    kfree(st->fib6_local_tbl);
    kfree(st->fib6_main_tbl);
    kfree(st->fib_table_hash);
    kfree(st->rt6_stats);
    st->fib6_local_tbl = st->fib6_main_tbl = nullptr;
    st->fib_table_hash = nullptr;
    st->rt6_stats = nullptr;
    return -ENOMEM;
}

// The listeners go first, and the tables are then emptied without messages. The safe iteration is
// needed because each table is freed inside the loop.
void fib6_net_exit(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    del_timer(&st->ip6_fib_timer);
    if (st->notifier_ops)
        fib_notifier_ops_unregister(st->notifier_ops);
    st->notifier_ops = nullptr;
    for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, &st->fib_table_hash[h]) {
            auto *table = hlist_entry(pos, fib6_table, tb6_hlist);
            walk_table(net, table, free_all_cb, 0, nullptr, true);
            hlist_del(&table->tb6_hlist);
            kfree(table);
        }
    }
    kfree(st->fib_table_hash);
    kfree(st->rt6_stats);
    st->fib_table_hash = nullptr;
    st->rt6_stats = nullptr;
}

} // namespace

constinit pernet_ops fib6_net_ops = {
    .list = {nullptr, nullptr},
    .init = fib6_net_init,
    .pre_exit = nullptr,
    .exit = fib6_net_exit,
    .exit_batch = nullptr,
    .id = &fib6_net_id,
    .size = sizeof(fib6_net_state),
};

// With with_fib6_nh one next hop follows the entry in the same allocation; without it the caller
// must set nh, as other code reads fib6_nh[0] when nh is null. The default metrics are shared and
// must not be written through this pointer. The caller owns the first reference.
fib6_info *fib6_info_new(gfp_t gfp, bool with_fib6_nh)
{
    const size_t size = sizeof(fib6_info) + (with_fib6_nh ? sizeof(fib6_nexthop) : 0);
    auto *f6i = static_cast<fib6_info *>(kzalloc(size, gfp));
    if (!f6i)
        return nullptr;
    f6i->fib6_metrics = const_cast<dst_metrics *>(&dst_default_metrics);
    INIT_LIST_HEAD(&f6i->fib6_siblings);
    refcount_set(&f6i->fib6_ref, 1);
    return f6i;
}

// Runs after a grace period, when no lookup can still see the entry. The tree holds a reference
// while the entry is linked, so a node pointer left here is worth a warning. The shared default
// metrics are not counted or freed.
void fib6_info_destroy_rcu(rcu_callback_node *head)
{
    fib6_info *f6i = container_of(head, fib6_info, rcu);
    WARN_ON(f6i->node);
    if (f6i->nh)
        nexthop_put(f6i->nh);
    else
        fib6_nexthop_release(&f6i->fib6_nh[0]);
    dst_metrics *m = f6i->fib6_metrics;
    if (m != &dst_default_metrics && refcount_dec_and_test(&m->refcnt))
        kfree(m);
    kfree(f6i);
}

void fib6_info_release(fib6_info *f6i)
{
    if (f6i && refcount_dec_and_test(&f6i->fib6_ref))
        call_rcu(&f6i->rcu, fib6_info_destroy_rcu);
}

// The first change swaps the shared defaults for a zeroed block of the entry's own. If that
// allocation fails the value is dropped without an error. metric counts from 1, hence the index
// below it.
void fib6_info_metric_set(fib6_info *f6i, int metric, u32 val)
{
    if (!f6i)
        return;
    if (f6i->fib6_metrics == &dst_default_metrics) {
        auto *p = static_cast<dst_metrics *>(kzalloc(sizeof(dst_metrics), GFP_ATOMIC));
        if (!p)
            return;
        refcount_set(&p->refcnt, 1);
        f6i->fib6_metrics = p;
    }
    f6i->fib6_metrics->metrics[metric - 1] = val;
}

bool fib6_check_expired(const fib6_info *f6i)
{
    return (f6i->fib6_flags & RTF_EXPIRES) && time_after((u32)jiffies, (u32)f6i->expires);
}

// The object is tested first, because an entry that uses one may have no fib6_nh[0] to read.
// Automatically configured routes and routes without a gateway do not join a path set.
bool fib6_qualify_for_ecmp(const fib6_info *f6i)
{
    return !f6i->nh && !(f6i->fib6_flags & RTF_ADDRCONF) && f6i->fib6_nh[0].nh_common.nhc_gw_family;
}

fib6_table *fib6_get_table(net_namespace *net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib6_net_state *st = fib6_net(net);
    for (fib6_table *t : hlist_items(&st->fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)],
                                           &fib6_table::tb6_hlist))
        if (t->tb6_id == id)
            return t;
    return nullptr;
}

// Looking up and linking are two steps with no lock taken here, so callers must keep creators
// apart, or one id could get two tables.
fib6_table *fib6_new_table(net_namespace *net, u32 id)
{
    fib6_table *table = fib6_get_table(net, id);
    if (table)
        return table;
    table = table_alloc(net, id ? id : RT_TABLE_MAIN);
    if (table)
        table_link(fib6_net(net), table);
    return table;
}

// root may also be a source tree's root; the single address is then matched against source
// prefixes. The read section ends before the return, so a caller that uses the node needs one of
// its own.
fib6_node *fib6_tree_lookup(fib6_node *root, const u8 *daddr, const u8 *saddr)
{
    rcu_read_lock();
    fib6_node *fn = is_subtree_root(root) ? lookup_1(root, daddr ? daddr : saddr, nullptr, true)
                                          : lookup_1(root, daddr, saddr, false);
    rcu_read_unlock();
    return fn;
}

// The exact search demands the same lengths for both prefixes and a node that holds routes. The
// other accepts the deepest covering node with routes. Both return null when there is none.
fib6_node *fib6_tree_locate(fib6_node *root, const u8 *daddr, int dst_len, const u8 *saddr, int src_len,
                            bool exact_match)
{
    if (!exact_match)
        return locate_cover(root, daddr, dst_len, saddr, src_len);
    fib6_node *fn = locate_exact(root, daddr, dst_len);
    if (fn && src_len) {
        if (!saddr || !fn->subtree)
            return nullptr;
        fn = locate_exact(fn->subtree, saddr, src_len);
    }
    return fn && (fn->fn_flags & RTN_RTINFO) ? fn : nullptr;
}

// Finds or makes the destination node, then for a route with a source prefix the node in its
// source tree, and links rt there. Nodes made on the way are pruned again when a later step fails.
// The caller keeps its own reference in either case.
int fib6_tree_add(fib6_node *root, fib6_info *rt, fib6_request_info *info, netlink_ack_info *extack)
{
    net_namespace *net = info->nl_net;
    fib6_table *table = rt->fib6_table;
    const u16 nlflags = info->nlh ? info->nlh->nlmsg_flags : 0;
    const bool allow_create = !info->nlh || (nlflags & NLM_F_CREATE);
    const bool replace_required = info->nlh && (nlflags & NLM_F_REPLACE);

    if (WARN_ON_ONCE(rt->fib6_dst.plen < 0 || rt->fib6_dst.plen > 128 || rt->fib6_src.plen < 0 ||
                     rt->fib6_src.plen > 128))
        return -EINVAL;
    fib6_node *fn = fib6_add_1(net, root, rt->fib6_dst.addr, rt->fib6_dst.plen, allow_create, replace_required,
                               extack);
    if (IS_ERR(fn))
        return (int)PTR_ERR(fn);
    if (rt->fib6_src.plen) {
        if (!fn->subtree) {
            static constexpr u8 any[16] = {};
            // The source tree's root covers every source with length 0. It takes over the
            // destination node's serial number before it becomes visible.
            fib6_node *sub = node_alloc(net, any, 0);
            if (!sub) {
                table_prune(net, table, fn);
                return -ENOMEM;
            }
            sub->parent = fn;
            sub->fn_sernum = fn->fn_sernum;
            rcu_assign_pointer(fn->subtree, sub);
        }
        fib6_node *sn = fib6_add_1(net, fn->subtree, rt->fib6_src.addr, rt->fib6_src.plen, allow_create,
                                   replace_required, extack);
        if (IS_ERR(sn)) {
            // Pruning an empty source tree goes on to its destination node.
            table_prune(net, table, fn->subtree);
            return (int)PTR_ERR(sn);
        }
        fn = sn;
    }
    const int err = fib6_add_rt2node(net, fn, rt, info, extack);
    if (err) {
        // From a source node this reaches the destination node too.
        table_prune(net, table, fn);
        return err;
    }
    if (rt->nh)
        list_add(&rt->nh_list, &rt->nh->f6i_list);
    // Covers the nodes just created as well, which still had serial number 0.
    bump_path(net, fn);
    if (rt->fib6_src.plen)
        fib6_net(net)->fib6_routes_require_src++;
    if (rt->fib6_flags & RTF_EXPIRES)
        fib6_tree_gc_start(net);
    return 0;
}

// The link leading to rt is needed for the removal, so the list is searched from its start. The
// caller must hold the table lock, which is not checked here. The null entry and routes not in the
// tree give -ENOENT. The tree's reference is dropped, not the caller's.
int fib6_tree_del(fib6_info *rt, fib6_request_info *info)
{
    net_namespace *net = info->nl_net;
    fib6_node *fn = rcu_dereference_protected(rt->node, 1);
    if (!fn || rt == fib6_net(net)->fib6_null_entry)
        return -ENOENT;
    for (fib6_info **ins = &fn->leaf; *ins; ins = &(*ins)->fib6_next) {
        if (*ins == rt) {
            fib6_del_route(net, rt->fib6_table, fn, ins, info);
            return 0;
        }
    }
    return -ENOENT;
}

void fib6_tree_walk_all(net_namespace *net, fib6_walk_fn func, void *arg) { walk_all(net, func, false, arg, false); }

void fib6_tree_walk_all_quiet(net_namespace *net, fib6_walk_fn func, void *arg)
{
    walk_all(net, func, false, arg, true);
}

void fib6_tree_walk(net_namespace *net, fib6_walk_fn func, bool sernum_change, void *arg, bool skip_notify)
{
    walk_all(net, func, sernum_change, arg, skip_notify);
}

// The loop retries when another CPU drew a number in between. After 0x7fffffff comes 1, so the
// result is positive and never the 0 that means unchanged in a walk.
int fib6_new_sernum(net_namespace *net)
{
    atomic_t *s = &fib6_net(net)->fib6_sernum;
    int old, next;
    do {
        old = atomic_read(s);
        next = old < 0x7fffffff ? old + 1 : 1;
    } while (atomic_cmpxchg(s, old, next) != old);
    return next;
}

void fib6_route_sernum_bump(net_namespace *net, fib6_info *rt)
{
    fib6_node *fn = rcu_dereference_protected(rt->node, 1);
    if (fn)
        WRITE_ONCE(fn->fn_sernum, fib6_new_sernum(net));
}

void fib6_route_sernum_bump_to_root(net_namespace *net, fib6_info *rt)
{
    fib6_node *fn = rcu_dereference_protected(rt->node, 1);
    if (fn)
        bump_path(net, fn);
}

// Holds off softirqs on this CPU; the table lock is not taken here.
void fib6_route_sernum_bump_locked(net_namespace *net, fib6_info *rt)
{
    local_bh_disable();
    fib6_route_sernum_bump(net, rt);
    local_bh_enable();
}

// An expires of 0 selects the configured interval as timeout, and the last argument is ignored.
// The timer is set again just when the walk counted something that can still expire, so it rests
// while nothing is due.
void fib6_tree_gc_run(unsigned long expires, net_namespace *net, bool)
{
    fib6_net_state *st = fib6_net(net);
    fib6_gc_args gc_args{};
    gc_args.timeout = expires ? (int)expires : st->sysctl_ip6_rt_gc_interval;
    fib6_tree_walk_all(net, gc_age_cb, &gc_args);
    const unsigned long now = jiffies;
    st->ip6_rt_last_gc = now;
    if (gc_args.more)
        mod_timer(&st->ip6_fib_timer, round_jiffies((u32)(now + (unsigned long)st->sysctl_ip6_rt_gc_interval)));
    else
        del_timer(&st->ip6_fib_timer);
}

void fib6_tree_gc_start(net_namespace *net)
{
    fib6_net_state *st = fib6_net(net);
    // A pending timer is left alone; setting it again for each new route would keep pushing the
    // collection back.
    if (!timer_pending(&st->ip6_fib_timer))
        mod_timer(&st->ip6_fib_timer, (u32)(jiffies + (unsigned long)st->sysctl_ip6_rt_gc_interval));
}

int fib6_entry_notify(net_namespace *net, fib_event_type event, fib6_info *rt, netlink_ack_info *extack)
{
    return fib6_multipath_entry_notify(net, event, rt, 0, extack);
}

// The sequence number moves before the listeners are called, and it moves even when one of them
// refuses the event.
int fib6_multipath_entry_notify(net_namespace *net, fib_event_type event, fib6_info *rt, unsigned int nsiblings,
                                netlink_ack_info *extack)
{
    fib6_entry_notifier_info info{};
    info.info.family = AF_INET6;
    info.info.extack = extack;
    info.rt = rt;
    info.nsiblings = nsiblings;
    fib6_net(net)->fib_seq++;
    return call_fib_notifiers(net, event, &info.info);
}

// The result is dropped: this reports a change already under way, which a listener cannot stop.
void fib6_entry_replace_notify(net_namespace *net, fib6_info *rt)
{
    fib6_multipath_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, rt, rt->fib6_nsiblings, nullptr);
}

namespace {

int flush_trees_cb(fib6_info *, void *) { return 0; }

// Every node gets a new serial number, so every cached copy fails its check.
void fib6_flush_trees(net_namespace *net) { walk_all(net, flush_trees_cb, true, nullptr, true); }

} // namespace

// The node cache must exist before any namespace can add routes. The flush hook is published last,
// when the tables it walks are in place.
int fib6_tree_init()
{
    fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!fib6_node_kmem)
        return -ENOMEM;
    const int err = register_pernet_subsys(&fib6_net_ops);
    if (err) {
        kmem_cache_destroy(fib6_node_kmem);
        fib6_node_kmem = nullptr;
        return err;
    }
    __atomic_store_n(&__fib6_flush_trees, static_cast<fib6_flush_fn>(fib6_flush_trees), __ATOMIC_RELEASE);
    return 0;
}

// Undoes the setup in reverse order. Nodes freed while the namespaces are torn down are still
// waiting in RCU callbacks, so rcu_barrier() must let those finish before their cache is
// destroyed.
void fib6_tree_exit()
{
    __atomic_store_n(&__fib6_flush_trees, fib6_flush_fn{}, __ATOMIC_RELEASE);
    unregister_pernet_subsys(&fib6_net_ops);
    rcu_barrier();
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
}
