// Whole-trie work for forwarding-table listeners: the replay of every
// route to a new listener, and the offload and trap bits drivers set on a
// route. Both walk the tries under RCU without locks.
#include <net/ip_fib.h>
#include <morvu/byteorder.h>
#include <morvu/rcupdate.h>

namespace {

constexpr int KEYLENGTH = 32;

// Only the first alias of each suffix length is reported: listeners see
// one entry per prefix, as the change events give it to them.
int fib_trie_leaf_replay(fib_trie_node *l, fib_table *tb, notifier_entry *nb, netlink_ack_info *extack)
{
    int last_slen = -1;
    ip_fib_alias *fa;
    list_for_each_entry(fa, &l->leaf, fa_list) {
        // A merged local table shares the trie: each alias once, by its own table.
        if (!fa->fa_info || fa->tb_id != tb->tb_id)
            continue;
        if (fa->fa_slen == last_slen)
            continue;
        last_slen = fa->fa_slen;
        fib_entry_event_info info{};
        info.info.extack = extack;
        info.dst = l->key;
        info.dst_len = KEYLENGTH - fa->fa_slen;
        info.fi = fa->fa_info;
        info.tos = fa->fa_tos;
        info.type = fa->fa_type;
        info.tb_id = fa->tb_id;
        const int err = fib4_notifier_call_one(nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
        if (err)
            return err;
    }
    return 0;
}

int fib_trie_table_replay(fib_table *tb, notifier_entry *nb, netlink_ack_info *extack)
{
    fib_trie_node *l, *tp = &tb->tb_trie->kv;
    u32 key = 0;
    while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
        const int err = fib_trie_leaf_replay(l, tb, nb, extack);
        if (err)
            return err;
        key = l->key + 1;
        if (key < l->key)
            break; // wrapped past 255.255.255.255
    }
    return 0;
}

} // namespace

int fib_trie_replay_to_notifier(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack)
{
    fib_net_state *fn = fib_net(net);
    int err = 0;
    rcu_read_lock();
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ && !err; h++) {
        fib_table *tb;
        hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
            err = fib_trie_table_replay(tb, nb, extack);
            if (err)
                break;
        }
    }
    rcu_read_unlock();
    return err;
}

// Drivers call this from any context: a route that changed meanwhile is
// simply not found.
void fib_alias_hw_flags_set(net_namespace *net, const fib_route_info *fri)
{
    if (fri->dst_len < 0 || fri->dst_len > KEYLENGTH)
        return;
    const u8 slen = (u8)(KEYLENGTH - fri->dst_len);
    rcu_read_lock();
    fib_table *tb = fib_table_by_id(net, fri->tb_id);
    if (tb) {
        fib_trie_node *tp;
        fib_trie_node *l = fib_trie_leaf_find(tb->tb_trie, be32_to_cpu(fri->dst), &tp);
        if (l) {
            ip_fib_alias *fa;
            list_for_each_entry(fa, &l->leaf, fa_list) {
                if (fa->fa_slen == slen && fa->tb_id == fri->tb_id && fa->fa_tos == fri->tos &&
                    fa->fa_info == fri->fi && fa->fa_type == fri->type) {
                    fa->offload = fri->offload;
                    fa->trap = fri->trap;
                    break;
                }
            }
        }
    }
    rcu_read_unlock();
}
