// /proc/net/fib_trie, fib_triestat and route: the tries of a namespace's
// tables node by node, their statistics, and the legacy route table.
// Readers walk under RCU and take no lock.
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/inetdevice.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <uapi/in.h>

namespace {

// Formats a namespace's forwarding tables as three text files. Two of them run on a seq_file
// cursor: start finds the entry for a file position, next steps on, show prints one entry, and
// stop drops the RCU read lock that start took. The trie dump finds its place by counting nodes
// again from the first table, while the route table resumes from the last key it remembered. The
// statistics file prints everything in one show call, reusing the trie dump's node iterator to
// gather its figures. The init function at the end registers all three files or none.
constexpr int KEYLENGTH = 32;
constexpr unsigned int MAX_STAT_DEPTH = 32;
constexpr unsigned int RTF_UP = 0x0001;
constexpr unsigned int RTF_GATEWAY = 0x0002;
constexpr unsigned int RTF_HOST = 0x0004;
constexpr unsigned int RTF_REJECT = 0x0200;

// Cursor for a walk over trie nodes. The tnode and index fields name the next child slot to look
// at, not the node last returned. The net_seq_private_area must stay the first member, because
// seq_net_of casts the private data straight to it.
struct fib_trie_iter {
    net_seq_private_area p;
    fib_table *tb;
    fib_trie_node *tnode;
    u32 index;
    u32 depth;
};

inline net_namespace *seq_net_of(seq_file *seq) { return static_cast<net_seq_private_area *>(seq->private_data)->net; }

// Returns the next node in pre-order, a parent before its children, without recursion or a stack:
// it climbs through parent links and works out from the key where to go on. The caller must have
// started the walk with fib_trie_iter_first and must still be in the same RCU read section.
fib_trie_node *fib_trie_iter_next(fib_trie_iter *iter)
{
    u32 cindex = iter->index;
    fib_trie_node *pn = iter->tnode;
    while (!fib_trie_is_root(pn)) {
        while (cindex < fib_trie_child_length(pn)) {
            fib_trie_node *n = rcu_dereference(pn->tnode[cindex++]);
            if (!n)
                continue;
            // Zero bits marks a leaf. The cursor then stays in the parent, already past this slot;
            // for an internal node it moves inside, so the next call begins with that node's first
            // child.
            if (!n->bits) {
                iter->tnode = pn;
                iter->index = cindex;
            } else {
                iter->tnode = n;
                iter->index = 0;
                ++iter->depth;
            }
            return n;
        }
        // All slots of this node are done. Its key, saved before pn is replaced, gives its own
        // slot in the parent, and adding one steps past it; without that the same subtree would be
        // walked again.
        const u32 pkey = pn->key;
        pn = fib_trie_tnode_parent(pn);
        cindex = fib_trie_get_index(pkey, pn) + 1;
        --iter->depth;
    }
    // Parking the cursor on the root makes a further call return null again instead of restarting
    // the walk.
    iter->tnode = pn;
    iter->index = 0;
    return nullptr;
}

// Slot 0 of the root holds the top node of the trie. An empty trie returns null and leaves the
// cursor as it was. If the top node is a leaf, the cursor stays on the root at depth 0, so the
// next step ends the walk at once.
fib_trie_node *fib_trie_iter_first(fib_trie_iter *iter, fib_trie_root *t)
{
    fib_trie_node *pn = &t->kv;
    fib_trie_node *n = rcu_dereference(pn->tnode[0]);
    if (!n)
        return nullptr;
    if (n->bits) {
        iter->tnode = n;
        iter->depth = 1;
    } else {
        iter->tnode = pn;
        iter->depth = 0;
    }
    iter->index = 0;
    return n;
}

// Totals for one trie. Depths are summed over leaves only, and nodesizes counts internal nodes by
// their bits value, so nodesizes[3] is the number of nodes with eight child slots.
struct trie_stat {
    u32 totdepth;
    u32 maxdepth;
    u32 tnodes;
    u32 leaves;
    u32 nullpointers;
    u32 prefixes;
    u32 nodesizes[MAX_STAT_DEPTH];
};

// Overwrites s with fresh totals from one full walk. It takes the RCU read lock itself, because
// the statistics file has no start and stop handlers to hold it.
void trie_collect_stats(fib_trie_root *t, trie_stat *s)
{
    fib_trie_iter iter{};
    *s = trie_stat{};
    rcu_read_lock();
    for (fib_trie_node *n = fib_trie_iter_first(&iter, t); n; n = fib_trie_iter_next(&iter)) {
        if (!n->bits) {
            s->leaves++;
            // The iterator's depth is the number of internal nodes above this leaf, so a trie made
            // of a single leaf has depth 0.
            s->totdepth += iter.depth;
            if (iter.depth > s->maxdepth)
                s->maxdepth = iter.depth;
            const ip_fib_alias *fa;
            list_for_each_entry(fa, &n->leaf, fa_list)
                ++s->prefixes;
        } else {
            s->tnodes++;
            // The bound protects the array; a node beyond it would still count in tnodes.
            if (n->bits < MAX_STAT_DEPTH)
                s->nodesizes[n->bits]++;
            s->nullpointers += n->empty_children;
        }
    }
    rcu_read_unlock();
}

void trie_show_stats(seq_file *seq, const trie_stat *stat)
{
    // The average is kept in hundredths to avoid floating point: 3 leaves with a total depth of 7
    // give 700 / 3 = 233, printed as 2.33. An empty trie prints 0.00 instead of dividing by zero.
    const unsigned int avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
    seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
    seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
    seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
    unsigned int bytes = (unsigned int)fib_trie_leaf_size() * stat->leaves;
    seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
    bytes += (unsigned int)fib_trie_alias_size() * stat->prefixes;
    seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
    bytes += (unsigned int)fib_trie_tnode_header_size() * stat->tnodes;
    unsigned int max = MAX_STAT_DEPTH;
    // Trims the unused sizes at the top, so max ends one past the largest size in use, or at 0 if
    // there is none.
    while (max > 0 && stat->nodesizes[max - 1] == 0)
        max--;
    unsigned int pointers = 0;
    // Index 0 is skipped because a node with zero bits is a leaf. Each node has 1 << i slots:
    // three nodes of 2 bits and one of 4 bits add up to 12 + 16 = 28 pointers.
    for (unsigned int i = 1; i < max; i++) {
        if (stat->nodesizes[i] != 0) {
            seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
            pointers += (1u << i) * stat->nodesizes[i];
        }
    }
    seq_putc(seq, '\n');
    seq_printf(seq, "\tPointers: %u\n", pointers);
    bytes += 4 * pointers;
    seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
    // Rounds up to whole kilobytes: 2049 bytes print as 3.
    seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

void fib_table_print(seq_file *seq, const fib_table *tb)
{
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", (int)tb->tb_id);
}

void seq_indent(seq_file *seq, int n)
{
    while (n-- > 0)
        seq_puts(seq, "   ");
}

// Indexed directly by route type, so the order of the strings must follow the RTN_ values.
const char *const rtn_type_names[RTN_MAX + 1] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST", "BLACKHOLE",
    "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE", "POLICY_FAILED",
};

void seq_scope(seq_file *seq, u8 s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE:
        seq_puts(seq, "universe");
        break;
    case RT_SCOPE_SITE:
        seq_puts(seq, "site");
        break;
    case RT_SCOPE_LINK:
        seq_puts(seq, "link");
        break;
    case RT_SCOPE_HOST:
        seq_puts(seq, "host");
        break;
    case RT_SCOPE_NOWHERE:
        seq_puts(seq, "nowhere");
        break;
    default:
        seq_printf(seq, "scope=%d", s);
        break;
    }
}

// Finds the node at position pos, counting through all tables in bucket and chain order. With
// tables of 3 and 4 nodes, position 4 is the second node of the second table. It leaves the
// iterator on that node and sets iter->tb, which next and show rely on. Each call counts from the
// beginning, so its cost grows with the position.
fib_trie_node *fib_trie_get_idx(seq_file *seq, loff_t pos)
{
    auto *iter = static_cast<fib_trie_iter *>(seq->private_data);
    fib_net_state *fn = fib_net(seq_net_of(seq));
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
            for (fib_trie_node *n = fib_trie_iter_first(iter, tb->tb_trie); n; n = fib_trie_iter_next(iter)) {
                if (pos == 0) {
                    iter->tb = tb;
                    return n;
                }
                --pos;
            }
        }
    }
    return nullptr;
}

// The lock is taken even when the result is null, since seq_file calls stop in that case too.
void *fib_trie_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return fib_trie_get_idx(seq, *pos);
}

// Must visit tables in the same order as fib_trie_get_idx, or a read resumed by position would
// repeat or skip nodes. Tables with empty tries are passed over, and iter->tb changes only once a
// node is found.
void *fib_trie_seq_next(seq_file *seq, void *, loff_t *pos)
{
    auto *iter = static_cast<fib_trie_iter *>(seq->private_data);
    fib_net_state *fn = fib_net(seq_net_of(seq));
    fib_table *tb = iter->tb;
    // The position advances even at the end of the data, so that the following start lands past
    // the last node and finds nothing.
    ++*pos;
    fib_trie_node *n = fib_trie_iter_next(iter);
    if (n)
        return n;
    // The rest of this bucket's chain, then the later buckets.
    unsigned int h = tb->tb_id & (FIB_TABLE_HASHSZ - 1);
    hlist_node *next = tb->tb_hlist.next;
    for (;;) {
        while (next) {
            tb = hlist_entry(next, fib_table, tb_hlist);
            n = fib_trie_iter_first(iter, tb->tb_trie);
            if (n) {
                iter->tb = tb;
                return n;
            }
            next = next->next;
        }
        if (++h >= FIB_TABLE_HASHSZ)
            return nullptr;
        next = fn->fib_table_hash[h].first;
    }
}

void fib_trie_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int fib_trie_seq_show(seq_file *seq, void *v)
{
    const auto *iter = static_cast<const fib_trie_iter *>(seq->private_data);
    auto *n = static_cast<fib_trie_node *>(v);
    // Only a table's top node hangs directly from the root, so the heading appears once, before
    // the first node of each table.
    if (fib_trie_is_root(fib_trie_tnode_parent(n)))
        fib_table_print(seq, iter->tb);
    if (n->bits) {
        // The prefix length is what remains above the bits this node indexes: pos 24 and bits 2
        // give 32 - 24 - 2 = /6. The iterator has already counted this node in its depth, hence
        // the indent of depth - 1.
        const __be32 prf = cpu_to_be32(n->key);
        seq_indent(seq, (int)iter->depth - 1);
        seq_printf(seq, "  +-- %pI4/%zu %u %u %u\n", &prf, (size_t)(KEYLENGTH - n->pos - n->bits), n->bits,
                   n->full_children, n->empty_children);
        return 0;
    }
    const __be32 val = cpu_to_be32(n->key);
    seq_indent(seq, (int)iter->depth);
    seq_printf(seq, "  |-- %pI4\n", &val);
    const ip_fib_alias *fa;
    list_for_each_entry(fa, &n->leaf, fa_list) {
        seq_indent(seq, (int)iter->depth + 1);
        // Aliases store the suffix length, so an fa_slen of 8 prints as /24.
        seq_printf(seq, "  /%zu ", (size_t)(KEYLENGTH - fa->fa_slen));
        seq_scope(seq, fa->fa_info->fib_scope);
        if (fa->fa_type <= RTN_MAX)
            seq_printf(seq, " %s", rtn_type_names[fa->fa_type]);
        else
            seq_printf(seq, " type %u", fa->fa_type);
        if (fa->fa_tos)
            seq_printf(seq, " tos=%d", fa->fa_tos);
        seq_putc(seq, '\n');
    }
    return 0;
}

// Cursor for the route table. Position 0 is the header line and leaves count from 1; pos and key
// belong together and describe the last leaf found, with pos 0 meaning that nothing is remembered.
// As in fib_trie_iter, the net_seq_private_area has to come first.
struct fib_route_iter {
    net_seq_private_area p;
    fib_table *main_tb;
    fib_trie_node *tnode;
    loff_t pos;
    u32 key;
};

// Finds the leaf at position pos, which must be at least 1. With position 3 remembered and 5 asked
// for, it starts from the remembered key and steps over two leaves. A request behind the
// remembered position starts again from key 0.
fib_trie_node *fib_route_get_idx(fib_route_iter *iter, loff_t pos)
{
    fib_trie_node *l = nullptr;
    u32 key;
    // Continue from the last key shown when the reader moves forward.
    if (iter->pos > 0 && pos >= iter->pos) {
        key = iter->key;
    } else {
        iter->pos = 1;
        key = 0;
    }
    pos -= iter->pos;
    while ((l = fib_trie_next_leaf(&iter->tnode, key)) && (pos-- > 0)) {
        key = l->key + 1;
        iter->pos++;
        l = nullptr;
        if (!key)
            break;
    }
    if (l)
        iter->key = l->key;
    else
        iter->pos = 0;
    return l;
}

void *fib_route_seq_start(seq_file *seq, loff_t *pos)
{
    auto *iter = static_cast<fib_route_iter *>(seq->private_data);
    rcu_read_lock();
    fib_table *tb = fib_net(seq_net_of(seq))->fib_main;
    // Without a main table the file is empty and has no header either.
    if (!tb)
        return nullptr;
    iter->main_tb = tb;
    // The node pointer is reset on every start because nodes may be freed once the previous RCU
    // read section has ended. Only the key and position carry over between reads.
    iter->tnode = &tb->tb_trie->kv;
    if (*pos != 0)
        return fib_route_get_idx(iter, *pos);
    iter->pos = 0;
    // All ones makes the increment in next wrap to 0, so the first leaf after the header is looked
    // up from the lowest key.
    iter->key = 0xffffffffu;
    return SEQ_START_TOKEN;
}

void *fib_route_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = static_cast<fib_route_iter *>(seq->private_data);
    fib_trie_node *l = nullptr;
    const u32 key = iter->key + 1;
    ++*pos;
    // Key 0 only starts the walk; later it means the keys wrapped.
    if (v == SEQ_START_TOKEN || key)
        l = fib_trie_next_leaf(&iter->tnode, key);
    if (l) {
        iter->key = l->key;
        iter->pos++;
    } else {
        iter->pos = 0;
    }
    return l;
}

void fib_route_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

// Builds the flags column. A /32 route through an IPv4 gateway gets 1 + 2 + 4, printed as 0007.
// Only the first next hop is looked at, and the gateway flag needs a nonzero IPv4 address.
unsigned int fib_flag_trans(u8 type, __be32 mask, const fib_info *fi)
{
    unsigned int flags = RTF_UP;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags |= RTF_REJECT;
    if (fi && fib_info_num_path(fi)) {
        const fib_nh_common *nhc = fib_info_nhc(const_cast<fib_info *>(fi), 0);
        if (nhc->nhc_gw_family == AF_INET && nhc->nhc_gw.ipv4)
            flags |= RTF_GATEWAY;
    }
    if (mask == 0xffffffffu)
        flags |= RTF_HOST;
    return flags;
}

int fib_route_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        // Pads the line to 127 characters before the newline, so rows take 128 bytes unless their
        // text is longer.
        seq->pad_until = seq->count + 127;
        seq_puts(seq, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        seq_pad(seq, '\n');
        return 0;
    }
    const auto *iter = static_cast<const fib_route_iter *>(seq->private_data);
    const fib_table *tb = iter->main_tb;
    auto *l = static_cast<fib_trie_node *>(v);
    const __be32 prefix = cpu_to_be32(l->key);
    const ip_fib_alias *fa;
    // One leaf can yield several rows, or none if its aliases are all filtered out; the file
    // position counts leaves, not rows.
    list_for_each_entry(fa, &l->leaf, fa_list) {
        const fib_info *fi = fa->fa_info;
        const __be32 mask = inet_make_mask(KEYLENGTH - fa->fa_slen);
        if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
            continue;
        // The trie may be shared with the local table, whose aliases do not belong in this
        // listing.
        if (fa->tb_id != tb->tb_id)
            continue;
        const unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
        seq->pad_until = seq->count + 127;
        if (fi) {
            const fib_nh_common *nhc = fib_info_nhc(const_cast<fib_info *>(fi), 0);
            const __be32 gw = nhc->nhc_gw_family == AF_INET ? nhc->nhc_gw.ipv4 : 0;
            // The MTU column is derived from the advertised segment size: 1460 prints as 1500, and
            // an unset metric stays 0.
            const u32 advmss = fib_info_metric(fi, RTAX_ADVMSS);
            seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                       nhc->nhc_dev ? nhc->nhc_dev->name : "*", prefix, gw, flags, 0, 0, (int)fi->fib_priority, mask,
                       advmss ? (int)advmss + 40 : 0, fib_info_metric(fi, RTAX_WINDOW),
                       fib_info_metric(fi, RTAX_RTT) >> 3);
        } else {
            seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0, flags, 0, 0, 0, mask, 0,
                       0, 0);
        }
        seq_pad(seq, '\n');
    }
    return 0;
}

// Prints all tables in a single call. If the buffer proves too small, seq_file runs the whole
// function again with a larger one, so no state may be kept between calls.
int fib_triestat_seq_show(seq_file *seq, void *)
{
    // A single-show file: the private data is the namespace itself.
    fib_net_state *fn = fib_net(static_cast<net_namespace *>(seq->private_data));
    seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", (ssize_t)fib_trie_leaf_size(),
               (ssize_t)fib_trie_tnode_header_size());
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
            trie_stat stat;
            fib_table_print(seq, tb);
            trie_collect_stats(tb->tb_trie, &stat);
            trie_show_stats(seq, &stat);
        }
    }
    return 0;
}

} // namespace

constinit const seq_operations fib_trie_seq_ops = {
    .start = fib_trie_seq_start,
    .stop = fib_trie_seq_stop,
    .next = fib_trie_seq_next,
    .show = fib_trie_seq_show,
};
// Must match the type the handlers cast the private data to.
const unsigned int fib_trie_seq_private_size = sizeof(fib_trie_iter);

constinit const seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};
// The private area has to start out zeroed: fib_route_get_idx reads the remembered position before
// anything else has set it when the first read begins past the header.
const unsigned int fib_route_seq_private_size = sizeof(fib_route_iter);


// Returns 0 with all three files in place, or -ENOMEM with none left behind.
int fib_trie_proc_init(net_namespace *net)
{
    if (!proc_create_net_data("fib_trie", 0444, net->proc_net, &fib_trie_seq_ops, sizeof(fib_trie_iter), nullptr))
        goto out1;
    if (!proc_create_net_single("fib_triestat", 0444, net->proc_net, fib_triestat_seq_show, nullptr))
        goto out2;
    if (!proc_create_net_data("route", 0444, net->proc_net, &fib_route_seq_ops, sizeof(fib_route_iter), nullptr))
        goto out3;
    return 0;
// The labels fall through, so a failure removes exactly the entries made before it, newest first.
out3:
    remove_proc_entry("fib_triestat", net->proc_net);
out2:
    remove_proc_entry("fib_trie", net->proc_net);
out1:
    return -ENOMEM;
}

// Undoes fib_trie_proc_init in reverse order of creation.
void fib_trie_proc_exit(net_namespace *net)
{
    remove_proc_entry("route", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    remove_proc_entry("fib_trie", net->proc_net);
}
