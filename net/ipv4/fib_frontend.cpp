// The face of the IPv4 forwarding table: the per-namespace table hash,
// table lookup and creation, the full route lookup and address
// classification.
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/l3mdev.h>
#include <net/ip.h>
#include <net/route.h>
#include "fib_frontend_source.h"
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/hardirq.h>
#include <net/netlink_sock.h>
#include <net/socket.h>
#include <net/inetdevice.h>
#include <net/sock.h>
#include <net/rtnetlink.h>
#include <uapi/in.h>

// Keeps a namespace's IPv4 routing tables in a hash by table id and answers questions from them:
// which route an address takes, what kind of address it is, and whether a packet's source is
// plausible. fib_net_setup builds the state that fib_table_by_id and fib_new_table work on, and
// fib_net_teardown takes it down again. The address and source checks build a flow key, look it up
// and reduce the result to a type, an address or a verdict. Where FIB_LOOKUP_NOREF is passed, the
// result holds no reference and is used up inside the protected section.
unsigned int fib_net_id;

namespace {

// The FIB lookup protocol: a request of a header and 20 bytes is looked up
// and sent back to its sender with the answer filled in.
struct fib_lookup_request {
    __be32 fl_addr;
    u32 fl_mark;
    u8 fl_tos;
    u8 fl_scope;
    u8 tb_id_in;
    u8 tb_id;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    int err;
};
// Address and mark take four bytes each, then come eight single bytes and a four-byte error: 4 + 4
// + 8 + 4 = 20 with no padding. Changing a field changes the message layout that senders rely on.
static_assert(sizeof(fib_lookup_request) == 20);

// Answers in place. prefixlen, nh_sel, type and scope are written only after a successful lookup;
// otherwise they keep what the sender put there, so err has to be read first. A missing table
// gives -ENOENT.
void fib_lookup_answer(net_namespace *net, fib_lookup_request *frn)
{
    ipv4_flow_key fl4{};
    fl4.flowi4_mark = frn->fl_mark;
    fl4.daddr = frn->fl_addr;
    fl4.flowi4_tos = frn->fl_tos;
    fl4.flowi4_scope = frn->fl_scope;
    fib_table *tb = fib_table_by_id(net, frn->tb_id_in);
    frn->err = -ENOENT;
    if (tb) {
        local_bh_disable();
        // The cast loses nothing, since the table was found by an 8-bit id. A request for id 0
        // comes back as 254, the main table.
        frn->tb_id = (u8)tb->tb_id;
        fib_result res{};
        frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
        if (!frn->err) {
            frn->prefixlen = res.prefixlen;
            frn->nh_sel = res.nh_sel;
            frn->type = res.type;
            frn->scope = res.scope;
        }
        local_bh_enable();
    }
}

void fib_lookup_netlink_input(skbuff *skb)
{
    net_namespace *net = skb->sk->sk_net;
    const nlmsghdr *nlh = reinterpret_cast<const nlmsghdr *>(skb->data);
    // The order matters: nlmsg_len may be read only once the buffer is known to hold a whole
    // header, and the last test makes sure the 20-byte payload is there. A message that fails is
    // dropped without a reply.
    if (skb->len < (unsigned int)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
        nlmsg_len(nlh) < (int)sizeof(fib_lookup_request))
        return;
    // netlink_unicast consumes the buffer it is given while the caller still owns the original,
    // hence the clone.
    skb = skb_clone(skb, GFP_KERNEL);
    if (!skb)
        return;
    nlmsghdr *h = reinterpret_cast<nlmsghdr *>(skb->data);
    auto *frn = static_cast<fib_lookup_request *>(nlmsg_data(h));
    fib_lookup_answer(net, frn);
    // Saved before the control block is cleared, because it is the reply's destination. Port 0
    // marks the sender as the kernel.
    const u32 portid = netlink_cb(skb)->portid;
    netlink_cb(skb)->portid = 0;
    netlink_cb(skb)->dst_group = 0;
    (void)netlink_unicast(fib_net(net)->fibnl, skb, portid, MSG_DONTWAIT_FLAG);
}

// Every table goes, highest bucket first: a local table sharing the main
// trie leaves before the main table. The rules go last; none can split a
// table then.
void fib_net_tables_destroy(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    rtnl_lock();
    fn->fib_main = nullptr;
    fn->fib_default = nullptr;
    for (int h = FIB_TABLE_HASHSZ - 1; h >= 0; h--) {
        // tb is unlinked and freed inside the loop, so the next node has to be remembered in n.
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, &fn->fib_table_hash[h]) {
            fib_table *tb = hlist_entry(pos, fib_table, tb_hlist);
            hlist_del(&tb->tb_hlist);
            fib_trie_flush_dead(net, tb, true);
            fib_trie_table_free(tb);
        }
    }
    fib4_rules_teardown(net);
    rtnl_unlock();
}

// Builds notifier, hash, rules, lookup socket and proc entries in that order. On failure the
// labels fall through from the latest finished step to the earliest, so a new step needs its label
// in the matching place. fib_net_tables_destroy also takes the rules down, which is why they have
// no label of their own.
int fib_net_setup(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    fn->fib_num_tclassid_users = 0;
    int err = fib4_notifier_setup(net);
    if (err)
        return err;
    fn->fib_table_hash = static_cast<hlist_head *>(kzalloc(FIB_TABLE_HASHSZ * sizeof(hlist_head), GFP_KERNEL));
    err = -ENOMEM;
    if (!fn->fib_table_hash)
        goto out_notifier;
    err = fib4_rules_setup(net);
    if (err)
        goto out_hash;
    {
        netlink_kernel_config cfg{};
        cfg.input = fib_lookup_netlink_input;
        fn->fibnl = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
    }
    err = -EAFNOSUPPORT;
    if (!fn->fibnl)
        goto out_tables;
    if (net->proc_net) {
        err = fib_trie_proc_init(net);
        if (err)
            goto out_sock;
    }
    return 0;
out_sock:
    netlink_kernel_release(fn->fibnl);
    fn->fibnl = nullptr;
out_tables:
    fib_net_tables_destroy(net);
out_hash:
    kfree(fn->fib_table_hash);
    fn->fib_table_hash = nullptr;
out_notifier:
    fib4_notifier_teardown(net);
    return err;
}

// The proc entries and the lookup socket go first because both lead into the tables, which must
// not be reached that way while they are being freed.
void fib_net_teardown(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    if (net->proc_net)
        fib_trie_proc_exit(net);
    if (fn->fibnl)
        netlink_kernel_release(fn->fibnl);
    fn->fibnl = nullptr;
    fib_net_tables_destroy(net);
    kfree(fn->fib_table_hash);
    fn->fib_table_hash = nullptr;
    fib4_notifier_teardown(net);
}

} // namespace

pernet_ops fib_net_ops = {
    .init = fib_net_setup,
    .exit = fib_net_teardown,
    .id = &fib_net_id,
    .size = sizeof(fib_net_state),
};


int fib_net_register() { return register_pernet_subsys(&fib_net_ops); }

// Order counts: the trie caches must exist before a route can be inserted, and the per-namespace
// state before the notifiers, whose handlers use it as soon as a device or address event arrives.
int fib4_subsys_init()
{
    int err = fib_trie_caches_init();
    if (err)
        return err;
    rtnl_register_builtin(AF_INET, RTM_NEWROUTE, fib_route_msg_add, nullptr, 0);
    rtnl_register_builtin(AF_INET, RTM_DELROUTE, fib_route_msg_delete, nullptr, 0);
    rtnl_register_builtin(AF_INET, RTM_GETROUTE, nullptr, fib_route_dump_all, 0);
    err = fib_net_register();
    if (err)
        return err;
    err = register_netdevice_notifier(&fib_netdev_notifier);
    if (err)
        return err;
    return register_inetaddr_notifier(&fib_ifaddr_notifier);
}

// Id 0 means the main table. The bucket is the id masked with FIB_TABLE_HASHSZ - 1, which requires
// a power of two. Ids that share a bucket are told apart by tb_id. Returns null for an unknown id
// and creates nothing.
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

// Finds or creates. Without custom rules, asking for local (255) in an empty namespace first makes
// main (254) by recursion and then builds local on top of it; the recursion stops there because
// main needs no alias. If the second allocation fails, main stays in the hash.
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

namespace {
// A missing table gives RTN_BROADCAST, a table without a match RTN_UNICAST, and a match the
// route's own type. When dev is given, a match through another device also stays RTN_UNICAST, so
// an address local to eth1 is not reported as local for eth0.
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

// Chooses the table as inet_dev_addr_type does but passes no device on, so an address held by
// another device in the same table still counts. fib_del_ifaddr depends on that.
unsigned int inet_addr_type_dev_table(net_namespace *net, const net_device *dev, __be32 addr)
{
    u32 rt_table = l3mdev_fib_table_rcu(dev);
    return inet_addr_type_lookup(net, nullptr, addr, rt_table ? rt_table : RT_TABLE_LOCAL);
}

__be32 ip_route_source_for_options(skbuff *skb)
{
    net_device *dev = skb->dev;
    const ipv4_route *rt = skb_rtable(skb);
    const iphdr *iph = ip_hdr(skb);
    if ((rt->rt_flags & RTCF_LOCAL) && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
        return iph->daddr;
    if (!iph->saddr)
        return inet_select_addr(dev, 0, RT_SCOPE_LINK);
    net_namespace *net = dev_net(dev);
    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    ipv4_flow_key fl4{};
    // The lookup runs backwards: the packet's sender is the destination, and the route found tells
    // which of our addresses faces it.
    fl4.daddr = iph->saddr;
    fl4.flowi4_iif = 1;
    fl4.flowi4_oif = l3mdev_master_ifindex_rcu(dev);
    fl4.flowi4_tos = iph->tos & IPTOS_RT_MASK;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = in_dev && in_dev_conf_or(in_dev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
    fib_result res{};
    __be32 src;
    if (!fib_route_lookup(net, &fl4, &res, 0))
        src = fib_nexthop_saddr_refresh(net, &res);
    else
        src = inet_select_addr(dev, iph->saddr, RT_SCOPE_UNIVERSE);
    rcu_read_unlock();
    return src;
}

namespace {
// The reverse-path check proper: is src reachable back through dev?
// Out of line: its key and result would give every check their frame.
noinline int fib_source_validate_full(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev, int rpf,
                             in_device *idev, u32 *itag)
{
    net_namespace *net = dev_net(dev);
    const bool no_addr = idev->ifa_list == nullptr;
    ipv4_flow_key fl4{};
    fl4.flowi4_oif = 0;
    int l3 = l3mdev_master_ifindex_rcu(dev);
    fl4.flowi4_iif = l3 ? l3 : (oif ? oif : 1);
    // Source and destination swap places, because the question is which way a reply to src would
    // go.
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_tun_key = 0;
    fl4.flowi4_mark = in_dev_conf_or(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
    fib_result res{};
    const bool accept_local = in_dev_conf_or(idev, IPV4_DEVCONF_ACCEPT_LOCAL);
    if (fib_route_lookup(net, &fl4, &res, 0))
        goto last_resort;
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !accept_local))
        return -EINVAL;
    *itag = 0;
    // The nexthop's class, or the low half of the result's when the nexthop has none, forms the
    // upper 16 bits; the result's high half forms the lower. With res.tclassid 0x00050007 and no
    // nexthop class the tag is 0x00070005; with nexthop class 9 it is 0x00090005.
    if (res.nhc->nhc_family == AF_INET) {
        const fib_nh_ipv4 *nh = container_of(res.nhc, fib_nh_ipv4, nh_common);
        *itag = nh->nh_tclassid ? nh->nh_tclassid << 16 : res.tclassid << 16;
    } else {
        *itag = res.tclassid << 16;
    }
    *itag |= res.tclassid >> 16;
    // Scope numbers grow as reach shrinks (universe 0, link 253, host 254), so the comparison
    // yields 1 for a source directly on the link and 0 for one behind a gateway.
    if (fib_info_nh_uses_dev(res.fi, dev) || (res.type == RTN_LOCAL && (dev->flags & IFF_LOOPBACK)))
        return res.nhc->nhc_scope >= RT_SCOPE_LINK;
    if (no_addr)
        goto last_resort;
    if (rpf == 1)
        return -EXDEV;
    // Asks again with the device pinned, just to learn whether src is on that link. A miss still
    // accepts the source, with 0.
    fl4.flowi4_oif = dev->ifindex;
    if (!fib_route_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) && res.type == RTN_UNICAST)
        return res.nhc->nhc_scope >= RT_SCOPE_LINK;
    return 0;
last_resort:
    // With no usable route back, a nonzero rpf refuses the packet; with rpf off it passes
    // untagged.
    if (rpf)
        return -EXDEV;
    *itag = 0;
    return 0;
}
} // namespace

namespace {
// The "all" settings are looked up once for the three the quick answers
// read; idev is dev's, so the namespace is read once for them and the
// tables.
__always_inline fib_source_quick_result fib_source_quick(__be32 src, int oif, net_device *dev, in_device *idev)
{
    return fib_source_quick_with(ipv4_devconf_all(dev_net(dev)), src, oif, dev, idev);
}
} // namespace

// The tag's stack slot and guard stay on this slow path.
noinline u64 fib_source_validate_full_word(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev,
                                           int rpf, in_device *idev)
{
    u32 itag = 0;
    const int err = fib_source_validate_full(skb, src, dst, tos, oif, dev, rpf, idev, &itag);
    return fib_source_word(err, itag);
}

// A packet's source as the input path checks it: 1 when the source is on
// the link, 0 when accepted otherwise, -EINVAL or -EXDEV when refused.
int fib_source_validate(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev, in_device *idev,
                        u32 *itag)
{
    const fib_source_quick_result q = fib_source_quick(src, oif, dev, idev);
    if (q.full)
        return fib_source_validate_full(skb, src, dst, tos, oif, dev, q.rpf, idev, itag);
    // A refused source leaves the tag as it was.
    if (!q.verdict)
        *itag = 0;
    return q.verdict;
}

// The same check with verdict and tag combined by fib_source_word, so the caller needs no tag
// variable.
u64 fib_source_validate_word(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev, in_device *idev)
{
    const fib_source_quick_result q = fib_source_quick(src, oif, dev, idev);
    if (q.full)
        return fib_source_validate_full_word(skb, src, dst, tos, oif, dev, q.rpf, idev);
    return fib_source_word(q.verdict, 0);
}
