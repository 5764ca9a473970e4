// The face of the IPv4 forwarding table: the per-namespace table hash,
// table lookup and creation, the full route lookup and address
// classification.
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>

namespace {
unsigned int fib_net_id;

int fib_net_state_init(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    fn->fib_num_tclassid_users = 0;
    fn->fib_table_hash = static_cast<hlist_head *>(kzalloc(FIB_TABLE_HASHSZ * sizeof(hlist_head), GFP_KERNEL));
    return fn->fib_table_hash ? 0 : -ENOMEM;
}

void fib_net_state_exit(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    fn->fib_main = nullptr;
    fn->fib_default = nullptr;
    for (int h = FIB_TABLE_HASHSZ - 1; h >= 0; h--) {
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, &fn->fib_table_hash[h]) {
            fib_table *tb = hlist_entry(pos, fib_table, tb_hlist);
            hlist_del(&tb->tb_hlist);
            fib_trie_flush_dead(net, tb, true);
            fib_trie_table_free(tb);
        }
    }
    kfree(fn->fib_table_hash);
    fn->fib_table_hash = nullptr;
}

pernet_ops fib_net_ops = {
    .init = fib_net_state_init,
    .exit = fib_net_state_exit,
    .id = &fib_net_id,
    .size = sizeof(fib_net_state),
};
} // namespace

fib_net_state *fib_net(const net_namespace *net) { return static_cast<fib_net_state *>(net_generic(net, fib_net_id)); }

int fib_net_register() { return register_pernet_subsys(&fib_net_ops); }

fib_table *fib_table_by_id(net_namespace *net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib_table *tb;
    hlist_for_each_entry(tb, &fib_net(net)->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)], tb_hlist) {
        if (tb->tb_id == id)
            return tb;
    }
    return nullptr;
}

fib_table *fib_new_table(net_namespace *net, u32 id)
{
    fib_net_state *fn = fib_net(net);
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib_table *tb = fib_table_by_id(net, id);
    if (tb)
        return tb;
    fib_table *alias = nullptr;
    // The local table shares the main trie until a custom rule splits it.
    if (id == RT_TABLE_LOCAL && !fn->fib_has_custom_rules) {
        alias = fib_new_table(net, RT_TABLE_MAIN);
        if (!alias)
            return nullptr;
    }
    tb = fib_trie_table_alloc(id, alias);
    if (!tb)
        return nullptr;
    if (id == RT_TABLE_MAIN)
        fn->fib_main = tb;
    else if (id == RT_TABLE_DEFAULT)
        fn->fib_default = tb;
    hlist_add_head(&tb->tb_hlist, &fn->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
    return tb;
}

int fib_route_lookup(net_namespace *net, ipv4_flow_key *flp, fib_result *res, unsigned int flags)
{
    fib_net_state *fn = fib_net(net);
    flags |= FIB_LOOKUP_NOREF;
    int err = -ENETUNREACH;
    rcu_read_lock();
    res->tclassid = 0;
    fib_table *tb = rcu_dereference(fn->fib_main);
    if (tb)
        err = fib_table_lookup(tb, flp, res, (int)flags);
    if (!err)
        goto out;
    tb = rcu_dereference(fn->fib_default);
    if (tb)
        err = fib_table_lookup(tb, flp, res, (int)flags);
out:
    if (err == -EAGAIN)
        err = -ENETUNREACH;
    rcu_read_unlock();
    return err;
}

namespace {
unsigned int inet_addr_type_lookup(net_namespace *net, const net_device *dev, __be32 addr, u32 tb_id)
{
    const u32 haddr = be32_to_cpu(addr);
    if (haddr == 0 || haddr == 0xffffffffu)
        return RTN_BROADCAST;
    if ((haddr & 0xf0000000u) == 0xe0000000u)
        return RTN_MULTICAST;
    ipv4_flow_key fl4{};
    fl4.daddr = addr;
    unsigned int ret = RTN_BROADCAST;
    rcu_read_lock();
    fib_table *table = fib_table_by_id(net, tb_id);
    if (table) {
        fib_result res{};
        ret = RTN_UNICAST;
        if (!fib_table_lookup(table, &fl4, &res, FIB_LOOKUP_NOREF)) {
            const fib_nh_common *nhc = res.nhc;
            if (!dev || nhc->nhc_dev == dev)
                ret = res.type;
        }
    }
    rcu_read_unlock();
    return ret;
}
} // namespace

unsigned int inet_addr_type_table(net_namespace *net, __be32 addr, u32 tb_id)
{
    return inet_addr_type_lookup(net, nullptr, addr, tb_id);
}

unsigned int inet_addr_type(net_namespace *net, __be32 addr)
{
    return inet_addr_type_lookup(net, nullptr, addr, RT_TABLE_LOCAL);
}

unsigned int inet_dev_addr_type(net_namespace *net, const net_device *dev, __be32 addr)
{
    u32 rt_table = l3mdev_fib_table_rcu(dev);
    return inet_addr_type_lookup(net, dev, addr, rt_table ? rt_table : RT_TABLE_LOCAL);
}

unsigned int inet_addr_type_dev_table(net_namespace *net, const net_device *dev, __be32 addr)
{
    u32 rt_table = l3mdev_fib_table_rcu(dev);
    return inet_addr_type_lookup(net, nullptr, addr, rt_table ? rt_table : RT_TABLE_LOCAL);
}
