// Routing netlink in the running kernel with the test-only link kind
// "ktest": new and delete link through the dispatcher, the bridge family's
// FDB add on such a link, and the link dump over a hundred of them, whose
// figures the last case prints.
#include <morvu/ktest.h>
#include <morvu/init.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/ethtool.h>
#include <net/sock.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

int ktest_link_open(net_device *) { return 0; }
int ktest_link_stop(net_device *) { return 0; }
int ktest_link_xmit(skbuff *skb, net_device *)
{
    // The transmit callback owns the buffer once it is called. Freeing it and returning 0 makes a
    // sent packet vanish without a leak or a retry.
    kfree_skb(skb);
    return 0;
}
constexpr netdev_ops ktest_link_ops = {
    .ndo_open = ktest_link_open,
    .ndo_stop = ktest_link_stop,
    .ndo_start_xmit = ktest_link_xmit,
};

// Ethtool settings, kept per link kind rather than per device: what the
// real ethtool client and /test/ethnl read and change in the emulator
// tests.
ioc_ring_sizes ktest_rings = {0, 512, 0, 0, 512, 256, 0, 0, 256};
ioc_coalescing ktest_coal = {};
ioc_channels ktest_channels = {0, 0, 0, 0, 4, 0, 0, 0, 4};
ioc_pause ktest_pause = {0, 1, 1, 0};
// Link modes 100baseT/Full and 1000baseT/Full; the partner has the first.
ioc_eee ktest_eee = {0, 0x28, 0x20, 0x08, 0, 1, 1, 100, {}};
u32 ktest_msglevel = 0x7;
u32 ktest_pflags = 0;
ioc_wake_on_lan ktest_wol = {0, WAKE_MAGIC | WAKE_MAGICSECURE, 0, {}, {}};
// Both the table size reported to the caller and the number of entries ktest_link_get_rss writes.
// The two must agree, or the write would run past the caller's table.
constexpr u32 KTEST_RSS_SIZE = 16;
// The number of rows must match the 2 that ktest_link_sset_count returns.
constexpr char ktest_pflag_names[2][ETH_GSTRING_LEN] = {"ktest-pflag-a", "ktest-pflag-b"};

void ktest_link_drvinfo(net_device *, ioc_driver_info *info)
{
    (void)strscpy(info->driver, "ktest", sizeof(info->driver));
    (void)strscpy(info->bus_info, "virtual", sizeof(info->bus_info));
}
void ktest_link_get_rings(net_device *, ioc_ring_sizes *r)
{
    *r = ktest_rings;
    // The structure copy has just replaced the caller's command with the stored one, so it is put
    // back. The other getters that copy a whole record do the same.
    r->cmd = ETHTOOL_GRINGPARAM;
}
int ktest_link_set_rings(net_device *, ioc_ring_sizes *r)
{
    // Only the two pending sizes are taken over, so a request cannot move the maxima that the
    // getter reports.
    ktest_rings.rx_pending = r->rx_pending;
    ktest_rings.tx_pending = r->tx_pending;
    return 0;
}
int ktest_link_get_coal(net_device *, ioc_coalescing *c)
{
    *c = ktest_coal;
    c->cmd = ETHTOOL_GCOALESCE;
    return 0;
}
int ktest_link_set_coal(net_device *, ioc_coalescing *c)
{
    // The whole record is kept, with the command of the set request in it. The getter therefore
    // has to write its own command after copying.
    ktest_coal = *c;
    return 0;
}
void ktest_link_get_channels(net_device *, ioc_channels *c)
{
    *c = ktest_channels;
    c->cmd = ETHTOOL_GCHANNELS;
}
int ktest_link_set_channels(net_device *, ioc_channels *c)
{
    // The maxima and the other counts stay as they were. The hash table below spreads over
    // channels 0 and 1 whatever count is stored here.
    ktest_channels.combined_count = c->combined_count;
    return 0;
}
void ktest_link_get_pause(net_device *, ioc_pause *p)
{
    *p = ktest_pause;
    p->cmd = ETHTOOL_GPAUSEPARAM;
}
int ktest_link_set_pause(net_device *, ioc_pause *p)
{
    ktest_pause = *p;
    return 0;
}
void ktest_link_pause_stats(net_device *, pause_counters *c)
{
    // The figures are fixed and differ from each other, so a client that swapped the two
    // directions would show it.
    c->tx_pause_frames = 5;
    c->rx_pause_frames = 7;
}
int ktest_link_get_eee(net_device *, ioc_eee *e)
{
    *e = ktest_eee;
    e->cmd = ETHTOOL_GEEE;
    return 0;
}
int ktest_link_set_eee(net_device *, ioc_eee *e)
{
    // Modes outside the supported mask 0x28 are dropped without an error: a request for 0x21
    // stores 0x20. The supported modes, the partner's modes and the active state are not changed
    // by a request.
    ktest_eee.advertised = e->advertised & ktest_eee.supported;
    ktest_eee.eee_enabled = e->eee_enabled;
    ktest_eee.tx_lpi_enabled = e->tx_lpi_enabled;
    ktest_eee.tx_lpi_timer = e->tx_lpi_timer;
    return 0;
}
u32 ktest_link_get_msglevel(net_device *) { return ktest_msglevel; }
void ktest_link_set_msglevel(net_device *, u32 level) { ktest_msglevel = level; }
// Private flags are the only string set here; another set gets -EOPNOTSUPP, and ktest_link_strings
// writes nothing for it.
int ktest_link_sset_count(net_device *, int set) { return set == ETH_SS_PRIV_FLAGS ? 2 : -EOPNOTSUPP; }
void ktest_link_strings(net_device *, u32 set, u8 *names)
{
    // Both names are copied in one go, so the buffer must hold two entries of ETH_GSTRING_LEN
    // bytes.
    if (set == ETH_SS_PRIV_FLAGS)
        memcpy(names, ktest_pflag_names, sizeof ktest_pflag_names);
}
u32 ktest_link_get_pflags(net_device *) { return ktest_pflags; }
int ktest_link_set_pflags(net_device *, u32 flags)
{
    ktest_pflags = flags;
    return 0;
}
void ktest_link_get_wol(net_device *, ioc_wake_on_lan *w)
{
    *w = ktest_wol;
    w->cmd = ETHTOOL_GWOL;
}
int ktest_link_set_wol(net_device *, ioc_wake_on_lan *w)
{
    // The supported options stay fixed. The password is stored whichever options were chosen.
    ktest_wol.wolopts = w->wolopts;
    memcpy(ktest_wol.sopass, w->sopass, SOPASS_MAX);
    return 0;
}
u32 ktest_link_rss_size(net_device *) { return KTEST_RSS_SIZE; }
// Sixteen entries over the first two channels: fewer than two combined
// channels would leave entries without a ring.
int ktest_link_get_rss(net_device *, u32 *table, u8 *, u8 *hfunc)
{
    // Either pointer may be null when the caller wants only the other part. The entries alternate
    // 0, 1, 0, 1, and the key argument is left untouched.
    if (table)
        for (u32 i = 0; i < KTEST_RSS_SIZE; i++)
            table[i] = i % 2;
    if (hfunc)
        *hfunc = 1; // toeplitz
    return 0;
}
constexpr ethtool_ops ktest_link_ethtool_ops = {
    .coalesce_params_supported = coal_bit(COAL_RX_USECS) | coal_bit(COAL_RX_MAX_FRAMES),
    .read_driver_info = ktest_link_drvinfo,
    .read_wake_on_lan = ktest_link_get_wol,
    .write_wake_on_lan = ktest_link_set_wol,
    .read_message_level = ktest_link_get_msglevel,
    .write_message_level = ktest_link_set_msglevel,
    .read_link_up = ethtool_op_get_link,
    .read_coalescing = ktest_link_get_coal,
    .write_coalescing = ktest_link_set_coal,
    .read_ring_sizes = ktest_link_get_rings,
    .write_ring_sizes = ktest_link_set_rings,
    .read_pause_statistics = ktest_link_pause_stats,
    .read_pause = ktest_link_get_pause,
    .write_pause = ktest_link_set_pause,
    .fill_strings = ktest_link_strings,
    .read_private_flags = ktest_link_get_pflags,
    .write_private_flags = ktest_link_set_pflags,
    .string_set_size = ktest_link_sset_count,
    .rss_table_size = ktest_link_rss_size,
    .read_rss = ktest_link_get_rss,
    .read_channels = ktest_link_get_channels,
    .write_channels = ktest_link_set_channels,
    .read_eee = ktest_link_get_eee,
    .write_eee = ktest_link_set_eee,
};

// Gives the link the shape of an Ethernet device without a real one behind it. The header length
// of 14 is two 6-byte addresses and a 2-byte type.
void ktest_link_setup(net_device *dev)
{
    dev->dev_ops = &ktest_link_ops;
    dev->ethtool_table = &ktest_link_ethtool_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->hard_header_len = 14;
    dev->min_header_len = 14;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    // The network core frees the device once it is unregistered, so the link kind needs no
    // destructor of its own.
    dev->needs_free_netdev = true;
    // The receive-hash table above counts as the user's.
    dev->priv_flags |= IFF_RXFH_CONFIGURED;
    memset(dev->broadcast, 0xff, 6);
}

rtnl_link_kind ktest_kind = {};
bool ktest_kind_registered;

// Registers the kind on first use, whether that comes from the boot option or from a case. The
// flag is set only on success, so a failed registration is tried again by the next caller.
bool ktest_kind_ready()
{
    if (!ktest_kind_registered) {
        ktest_kind.kind = "ktest";
        ktest_kind.setup = ktest_link_setup;
        ktest_kind_registered = rtnl_link_register(&ktest_kind) == 0;
    }
    return ktest_kind_registered;
}

// "ktest_link_kind" registers the kind at boot, so that user programs of a
// boot without suites can make such links.
bool ktest_kind_at_boot;

int __init ktest_link_kind_setup(char *)
{
    // Option parsing only notes the wish; the registration itself waits for
    // ktest_link_kind_startup, which runs late in start-up. Returning 1 marks the option as
    // handled.
    ktest_kind_at_boot = true;
    return 1;
}

int __init ktest_link_kind_startup()
{
    // A failed registration is logged but does not fail the start-up call.
    if (ktest_kind_at_boot && !ktest_kind_ready())
        pr_err("ktest: link kind not registered\n");
    return 0;
}

// A request as the netlink core hands it to routing netlink: the sender
// named the kernel as destination, so the capability is process 1's.
struct kt_request {
    sock *ksk;
    skbuff *skb;
    nlmsghdr *nlh;
    netlink_ack_info ack{};
    // A constructor cannot return an error: when the allocation fails, skb stays null and nlh is
    // not set. Callers must test skb before they touch either.
    kt_request(int type, u16 flags, int hdrlen)
    {
        // Static, so the fields not set here are zero. Requests share this one sender, which
        // places them in the initial network namespace.
        static sock sender;
        sender.sk_net = &init_net;
        ksk = &sender;
        skb = alloc_skb(1024, GFP_KERNEL);
        if (!skb)
            return;
        skb->sk = ksk;
        netlink_cb(skb)->sk = ksk;
        netlink_cb(skb)->flags = NETLINK_SKB_DST;
        nlh = nlmsg_put(skb, 0, 1, type, hdrlen, flags);
        // Callers fill in only the header fields they need, as del_link does with the index, and
        // the rest reads as zero.
        if (nlh)
            memset(nlmsg_data(nlh), 0, (size_t)hdrlen);
    }
    // The request keeps its buffer through dispatch and frees it here, so the early returns of the
    // helpers below do not leak it.
    ~kt_request() { kfree_skb(skb); }
    int dispatch()
    {
        // The length in the header is settled only now. Attributes added after nlmsg_put would
        // otherwise lie outside the message and not be parsed, so dispatch comes after the last of
        // them.
        nlmsg_end(skb, nlh);
        return rtnl_dispatch_request(skb, nlh, &ack);
    }
};

int new_ktest_link(const char *name)
{
    // With create and exclusive together, a name already in use gives -EEXIST instead of a change
    // to the existing link.
    kt_request r(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, sizeof(ifinfomsg));
    if (!r.skb)
        return -ENOMEM;
    // The extra byte carries the terminating zero; the 6 for "ktest" below counts it too.
    if (nla_put(r.skb, IFLA_IFNAME, (int)strlen(name) + 1, name))
        return -EMSGSIZE;
    netlink_attribute *li = nla_nest_start(r.skb, IFLA_LINKINFO);
    if (!li || nla_put(r.skb, IFLA_INFO_KIND, 6, "ktest"))
        return -EMSGSIZE;
    // Closing the nest writes its final length, so that the kind inside belongs to the link
    // information.
    nla_nest_end(r.skb, li);
    return r.dispatch();
}

int del_link(int ifindex)
{
    kt_request r(RTM_DELLINK, NLM_F_REQUEST, sizeof(ifinfomsg));
    if (!r.skb)
        return -ENOMEM;
    // The link is found by its index alone; no name is sent.
    static_cast<ifinfomsg *>(nlmsg_data(r.nlh))->ifi_index = ifindex;
    return r.dispatch();
}

// The lock covers only the lookup and no reference is taken. The pointer is good until the link is
// deleted, so a case must not use it after del_link.
net_device *by_name(const char *name)
{
    rtnl_lock();
    net_device *dev = __dev_get_by_name(&init_net, name);
    rtnl_unlock();
    return dev;
}

} // namespace

boot_option("ktest_link_kind", ktest_link_kind_setup);
late_startup_call(ktest_link_kind_startup);

KTEST(rtnetlink, a_ktest_link_is_made_by_new_link_and_removed_by_delete_link)
{
    KT_ASSERT(ktest_kind_ready());
    KT_EXPECT_EQ(new_ktest_link("k0"), 0);
    net_device *dev = by_name("k0");
    KT_ASSERT(dev);
    KT_EXPECT(dev->rtnl_link_ops == &ktest_kind);
    // The loopback device holds index 1.
    KT_EXPECT(dev->ifindex > 1);
    KT_EXPECT_EQ(new_ktest_link("k0"), -EEXIST);
    KT_EXPECT_EQ(del_link(dev->ifindex), 0);
    KT_EXPECT(by_name("k0") == nullptr);
}

KTEST(rtnetlink, fdb_add_of_the_bridge_family_reaches_a_ktest_link)
{
    KT_ASSERT(ktest_kind_ready());
    KT_ASSERT_EQ(new_ktest_link("k1"), 0);
    net_device *dev = by_name("k1");
    KT_ASSERT(dev);
    // The low bit of the first byte makes this a multicast address, yet the case expects to find
    // it in the device's unicast list.
    static const u8 stp[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
    // Matches the 12-byte fixed header of a neighbour message: 1 + 1 + 2 + 4 + 2 + 1 + 1.
    struct nd_header {
        u8 family, pad1;
        u16 pad2;
        s32 ifindex;
        u16 state;
        u8 flags, type;
    };
    // 0 stands for a request with no VLAN attribute, which must succeed. 4095 is just above the
    // highest usable id, 4094, and must be refused with a message.
    static constexpr u16 vids[] = {0, 4095};
    for (u16 vid : vids) {
        kt_request r(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_CREATE, sizeof(nd_header));
        KT_ASSERT(r.skb);
        *static_cast<nd_header *>(nlmsg_data(r.nlh)) = {7, 0, 0, dev->ifindex, 0x80, 0x2, 0};
        KT_ASSERT(!nla_put(r.skb, 2, 6, stp));
        if (vid) {
            KT_ASSERT(!nla_put_u16(r.skb, 5, vid));
        }
        const int err = r.dispatch();
        if (vid) {
            KT_EXPECT_EQ(err, -EINVAL);
            KT_EXPECT_STREQ(r.ack.msg, "invalid vlan id");
        } else {
            KT_EXPECT_EQ(err, 0);
        }
    }
    // One entry, from the first request; the refused one must leave nothing behind.
    KT_EXPECT_EQ(netdev_uc_count(dev), 1);
    KT_EXPECT_EQ(del_link(dev->ifindex), 0);
}

KTEST(rtnetlink, bench_dump_of_100_ktest_links)
{
    KT_ASSERT(ktest_kind_ready());
    constexpr int N = 100;
    int made = 0;
    // Stops at the first failure, so made is also the number of links the clean-up at the end has
    // to remove.
    for (; made < N; made++) {
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, "kb%d", made);
        if (new_ktest_link(name))
            break;
    }
    KT_EXPECT_EQ(made, N);
    net_device *one = by_name("kb0");
    KT_ASSERT(one);

    // One link message into a roomy buffer, the cheapest of several.
    skbuff *big = alloc_skb(4096, GFP_KERNEL);
    KT_ASSERT(big);
    unsigned long fill_best = ~0ul;
    rtnl_lock();
    for (int i = 0; i < 8; i++) {
        // Emptying the buffer gives the eight fills the same starting point; without it the
        // messages would pile up in the 4096 bytes.
        skb_trim(big, 0);
        const unsigned long t = ktest::tb();
        const int err = rtnl_fill_link_msg(big, one, &init_net, RTM_NEWLINK, 0, 1, 0, NLM_F_MULTI, 0, 0, nullptr, 0,
                                           -1, GFP_KERNEL);
        const unsigned long d = ktest::tb() - t;
        KT_EXPECT_EQ(err, 0);
        if (d < fill_best)
            fill_best = d;
    }
    rtnl_unlock();
    kfree_skb(big);

    // The whole dump in reply buffers of the size the netlink core uses.
    kt_request req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, sizeof(ifinfomsg));
    KT_ASSERT(req.skb);
    nlmsg_end(req.skb, req.nlh);
    // Lives across the rounds below, because it carries the position of the dump from one reply
    // buffer to the next.
    netlink_callback cb = {};
    cb.skb = req.skb;
    cb.nlh = req.nlh;
    cb.extack = &req.ack;
    const unsigned long fill = ktest::per_op(fill_best, 1);
    unsigned long total = 0;
    long overhead = -1; // the cheapest buffer's cost beyond its messages
    int buffers = 0, messages = 0, ret = 1;
    // A positive result means that more is to come, so ret starts at 1 to enter the loop. 0 or an
    // error ends it, and the limit of 200 buffers stops a dump that never finishes.
    while (ret > 0 && buffers < 200) {
        skbuff *out = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
        KT_ASSERT(out);
        out->sk = req.ksk;
        // The lock is taken anew for each buffer and outside the timed stretch, so its cost is not
        // in the figures.
        rtnl_lock();
        const unsigned long t = ktest::tb();
        ret = rtnl_link_dump_request(out, &cb);
        const unsigned long d = ktest::tb() - t;
        rtnl_unlock();
        total += d;
        int here = 0;
        // Counts messages by stepping over their aligned lengths: one of 1234 bytes moves the
        // offset by 1236. The condition makes sure a full header is left before its length is
        // read.
        for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len;
             off += (unsigned int)nlmsg_align((int)reinterpret_cast<nlmsghdr *>(out->data + off)->nlmsg_len))
            here++;
        // With a fill cost of 1500, a buffer of 30 messages that took 50000 has 5000 beyond them.
        // Buffers without a message do not count towards the minimum.
        const long beyond = (long)ktest::per_op(d, 1) - (long)fill * here;
        if (here && (overhead < 0 || beyond < overhead))
            overhead = beyond;
        messages += here;
        buffers++;
        kfree_skb(out);
    }
    KT_EXPECT(messages >= N + 1); // lo and the others
    printk("bench: rtnetlink: dump of %d links in the kernel %lu instructions, %d buffers, "
           "rtnl_fill_link_msg %lu, overhead per buffer %ld\n",
           messages, ktest::per_op(total, 1), buffers, fill, overhead);

    // Looks the links up by name again, so that one already gone is passed over.
    for (int i = 0; i < made; i++) {
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, "kb%d", i);
        net_device *dev = by_name(name);
        if (dev)
            KT_EXPECT_EQ(del_link(dev->ifindex), 0);
    }
}
