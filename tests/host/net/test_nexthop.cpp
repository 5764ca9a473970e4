// Next-hop objects: groups and their bounds, the stored weights, path
// choice by bound and neighbour state, the refusals with their texts (which
// leave every object as it was), device events, automatic ids, replacement,
// routes that name an object, and dumps.
#include "fib_fixture.h"
#include "seam/seam_netlink.h"
#include "seam/seam_workqueue.h"
#include <net/nexthop.h>
#include <net/ipv6_stubs.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

// Drives next-hop objects through the netlink handlers and checks the stored state, the path
// choices and the announcements. A request is built as bytes here, wrapped by make_skb and handed
// by send to the handler for its message type with RTNL held; the handler's error text ends up in
// msg. Dumps go through the same door, and comparing two snapshots shows whether a request changed
// anything. Sent messages collect in a shared log whose count tests set to zero just before the
// step they measure. TearDown deletes the objects and waits for grace periods before it removes
// the devices they refer to.
struct nl_request {
    std::vector<u8> body;
    // The fixed header comes first and attributes are appended behind it. The default protocol
    // suits requests that create objects; delete, get and dump refuse a protocol other than 0, so
    // those callers pass four zeros.
    explicit nl_request(u8 family, u32 flags = 0, u8 scope = 0, u8 protocol = RTPROT_BOOT)
    {
        nexthop_msg m{};
        m.nh_family = family;
        m.nh_scope = scope;
        m.nh_protocol = protocol;
        m.nh_flags = flags;
        body.assign(reinterpret_cast<const u8 *>(&m), reinterpret_cast<const u8 *>(&m) + sizeof m);
    }
    // Appends one attribute and returns the request, so calls can be chained. The body grows by
    // the padded size while the attribute records its unpadded one: a 3-byte gateway has length 7
    // but takes 8 bytes, the last one zero from the resize.
    nl_request &attr(int type, const void *data, size_t len)
    {
        const size_t at = body.size();
        body.resize(at + (size_t)nla_total_size((int)len));
        // Computed after the resize, which may have moved the body to other memory.
        auto *nla = reinterpret_cast<netlink_attribute *>(body.data() + at);
        nla->type = (u16)type;
        nla->len = (u16)nla_attr_size((int)len);
        // Flags and the empty group pass a null pointer with length 0, which memcpy must not be
        // given.
        if (len)
            memcpy(nla_data(nla), data, len);
        return *this;
    }
    nl_request &u32attr(int type, u32 v) { return attr(type, &v, 4); }
    nl_request &u16attr(int type, u16 v) { return attr(type, &v, 2); }
    nl_request &flag(int type) { return attr(type, nullptr, 0); }
    // The records are packed one after the other, 8 bytes each, so two members make a 16-byte
    // payload.
    nl_request &group(std::vector<nexthop_grp> g) { return attr(NHA_GROUP, g.data(), g.size() * sizeof(nexthop_grp)); }
};

// The weight is the one a request carries, which is one less than the stored weight: the default
// of 0 asks for weight 1.
nexthop_grp member(u32 id, u8 weight = 0)
{
    nexthop_grp g{};
    g.id = id;
    g.weight = weight;
    return g;
}

// The info pointer has no type, so the caller must know the object is a group. Removing a member
// puts another array in its place, so the result must be fetched again after such a change.
nexthop_group *group_of(nexthop *nh) { return static_cast<nexthop_group *>(nh->nh_info); }
nexthop_single *single_of(nexthop *nh) { return static_cast<nexthop_single *>(nh->nh_info); }

// An IPv6 side that builds next hops with just their common part, so that
// mixed-family objects can be made without IPv6 routes.
int fake6_init(net_namespace *net, fib6_nexthop *nh, const fib6_nh_config *cfg, gfp_t, netlink_ack_info *)
{
    // Works on the start of the IPv6 record as the common part, and fills in just those fields.
    auto *nhc = reinterpret_cast<fib_nh_common *>(nh);
    net_device *dev = __dev_get_by_index(net, cfg->fc_ifindex);
    if (!dev)
        return -ENODEV;
    nhc->nhc_family = AF_INET6;
    nhc->nhc_gw_family = AF_INET6;
    memcpy(nhc->nhc_gw.ipv6, cfg->fc_gateway, 16);
    nhc->nhc_dev = dev;
    // This reference is given back by fake6_release, so the device stays alive as long as the next
    // hop names it.
    dev_hold(dev);
    nhc->nhc_oif = dev->ifindex;
    return 0;
}
void fake6_release(fib6_nexthop *nh)
{
    auto *nhc = reinterpret_cast<fib_nh_common *>(nh);
    dev_put(nhc->nhc_dev);
    nhc->nhc_dev = nullptr;
}
// This and the three below do nothing, since no test here makes an IPv6 route that would need
// removing, announcing or renumbering.
void fake6_routes(net_namespace *, fib6_nexthop *) {}
int fake6_delete(fib6_info *, const fib_nl_info *) { return 0; }
void fake6_notify(fib6_info *, const fib_nl_info *) {}
void fake6_bump(net_namespace *, fib6_info *) {}
constexpr ipv6_stub_ops fake6_ops = {
    .fib6_nexthop_init = fake6_init,
    .fib6_nexthop_release = fake6_release,
    .fib6_nexthop_release_routes = fake6_routes,
    .fib6_route_delete = fake6_delete,
    .fib6_route_replace_notify = fake6_notify,
    .fib6_route_sernum_bump_locked = fake6_bump,
    .nd_tbl = nullptr,
};

class Nexthop : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        fib_host_register();
        // The IPv4 settings (compat mode) for this suite, and next-hop
        // state kept for good: a route test elsewhere looks ids up, and an
        // area slot once handed out is not given to anyone else.
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        // Static, so that running the suite again in the same process does not register the
        // next-hop state twice, while the IPv4 settings do come and go with the suite.
        static bool nh_registered;
        if (!nh_registered) {
            ASSERT_EQ(register_pernet_subsys(&nexthop_net_ops), 0);
            nh_registered = true;
        }
    }
    static void TearDownTestSuite()
    {
        unregister_pernet_subsys(&ipv4_mib_ops);
        fib_host_unregister();
    }
    void SetUp() override
    {
        // The notifiers go in before the devices are made, so that the up and address events of
        // those devices reach them.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        ASSERT_EQ(register_netdevice_notifier(&nh_netdev_notifier), 0);
        seam_log_clear();
        seam_rtnl_sent_count = 0;
        // Request buffers name this socket as their sender, which ties them to the initial name
        // space.
        ksk.sk_net = &init_net;
        // With compat mode on, a route message lists the paths of its next-hop object beside the
        // id; the route test relies on that.
        ipv4_net(&init_net)->sysctl_nexthop_compat_mode = 1;
        d0 = add_dev("nhd0", ip4(192, 168, 1, 1));
        d1 = add_dev("nhd1", ip4(192, 168, 2, 1));
        // Blackholes use the name space's loopback device: an up one of
        // this suite's own stands in for it.
        saved_lo = init_net.loopback_dev;
        lo = add_dev("nhlo", ip4(127, 0, 0, 1));
        init_net.loopback_dev = lo;
    }
    void TearDown() override
    {
        rtnl_lock();
        // The first node is looked up afresh each round, because deleting one object can take
        // others along: a group goes with its last member.
        while (rb_node *n = rb_first(&nexthop_net(&init_net)->nh_root))
            nexthop_dev_flush_all(container_of(n, nexthop, nh_rb));
        // The main table may not exist, as many tests add no route.
        if (fib_table *tb = fib_table_by_id(&init_net, RT_TABLE_MAIN))
            fib_trie_flush_dead(&init_net, tb, true);
        rtnl_unlock();
        // Freed routes, groups and their members give their device
        // references back after grace periods, one inside the other.
        for (int i = 0; i < 4; i++)
            rcu_barrier();
        // Put back before the devices are removed, so the name space does not go on pointing at a
        // freed loopback.
        init_net.loopback_dev = saved_lo;
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        rcu_barrier();
        // The notifiers leave after the devices, so they still see the unregistration and can let
        // go of what they keep for each device.
        EXPECT_EQ(unregister_netdevice_notifier(&nh_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        rtnl_lock();
        if (fib_table *tb = fib_table_by_id(&init_net, RT_TABLE_MAIN))
            fib_trie_flush_dead(&init_net, tb, true);
        rtnl_unlock();
        rcu_barrier();
        // Runs until a pass finds nothing to do, since one piece of work may queue another.
        while (seam_workqueue_run())
            ;
        // Comes this late because freeing an IPv6 next hop calls the release function of the stub
        // it was made with.
        ipv6_stub = saved_stub;
        // Automatic ids continue from this value, so without the reset one test would decide the
        // ids of the next.
        nexthop_net(&init_net)->last_id_allocated = 0;
        // SetUp cleared the log, so a warning from the test or from the teardown above fails the
        // test and prints the whole log.
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    // Removes an object the way a namespace's end does.
    void nexthop_dev_flush_all(nexthop *nh)
    {
        nl_request r(0, 0, 0, 0);
        r.u32attr(NHA_ID, nh->id);
        netlink_ack_info ack;
        skbuff *skb = make_skb(RTM_DELNEXTHOP, r, 0);
        nlmsghdr *h = reinterpret_cast<nlmsghdr *>(skb->data);
        // Calls the handler directly instead of through send, because the caller already holds
        // RTNL and send would take it again.
        EXPECT_EQ(nexthop_rtm_del(skb, h, &ack), 0);
        kfree_skb(skb);
    }
    // Remembers the device in devs, from which TearDown unregisters and frees it.
    net_device *add_dev(const char *name, u32 addr)
    {
        net_device *dev = fib_test_dev_with_addr(name, addr);
        devs.push_back(dev);
        return dev;
    }
    // Lays out a netlink header followed by the request body and returns a buffer that the caller
    // must free. Port 55 and sequence 9 are just a fixed sender.
    skbuff *make_skb(int type, const nl_request &r, u16 flags)
    {
        skbuff *skb = alloc_skb((unsigned int)(NLMSG_HDRLEN + r.body.size() + 64), GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 55;
        auto *h = static_cast<nlmsghdr *>(skb_put(skb, (unsigned int)(NLMSG_HDRLEN + r.body.size())));
        memset(h, 0, NLMSG_HDRLEN);
        memcpy(nlmsg_data(h), r.body.data(), r.body.size());
        // Taken after the put, so it covers header and body together; the 64 spare bytes of the
        // allocation are not counted.
        h->nlmsg_len = skb->len;
        h->nlmsg_type = (u16)type;
        h->nlmsg_flags = flags | NLM_F_REQUEST;
        h->nlmsg_seq = 9;
        return skb;
    }
    // Runs one request with RTNL held and returns the handler's result. By default it insists on
    // creating a new object. A type other than the four named ones goes to the route delete
    // handler.
    int send(int type, const nl_request &r, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        skbuff *skb = make_skb(type, r, flags);
        auto *h = reinterpret_cast<nlmsghdr *>(skb->data);
        netlink_ack_info ack;
        rtnl_lock();
        int err;
        if (type == RTM_NEWNEXTHOP)
            err = nexthop_rtm_new(skb, h, &ack);
        else if (type == RTM_DELNEXTHOP)
            err = nexthop_rtm_del(skb, h, &ack);
        else if (type == RTM_GETNEXTHOP)
            err = nexthop_rtm_get(skb, h, &ack);
        else if (type == RTM_NEWROUTE)
            err = fib_route_msg_add(skb, h, &ack);
        else
            err = fib_route_msg_delete(skb, h, &ack);
        rtnl_unlock();
        // A handler that gives no text leaves msg empty rather than with the text of an earlier
        // request, so tests can compare it after each send.
        msg = ack.msg ? ack.msg : "";
        kfree_skb(skb);
        return err;
    }
    // Id 0 leaves the id attribute out, which makes the next-hop code choose one. The gateway is
    // passed as its 4 stored bytes.
    int add_via(u32 id, u32 gw, net_device *dev, u32 flags = 0)
    {
        nl_request r(AF_INET, flags);
        if (id)
            r.u32attr(NHA_ID, id);
        r.u32attr(NHA_OIF, (u32)dev->ifindex).attr(NHA_GATEWAY, &gw, 4);
        return send(RTM_NEWNEXTHOP, r);
    }
    // Names no device: a blackhole takes the name space's loopback, and a request giving both is
    // refused.
    int add_blackhole(u32 id)
    {
        nl_request r(AF_INET);
        r.u32attr(NHA_ID, id).flag(NHA_BLACKHOLE);
        return send(RTM_NEWNEXTHOP, r);
    }
    int add_group(u32 id, std::vector<nexthop_grp> g, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        // Groups carry family 0; one sent with AF_INET is refused as an invalid family for a
        // group.
        nl_request r(0);
        r.u32attr(NHA_ID, id).group(std::move(g));
        return send(RTM_NEWNEXTHOP, r, flags);
    }
    nexthop *find(u32 id) { return nexthop_find_by_id(&init_net, id); }

    // One dump part into a buffer of room bytes.
    std::vector<u8> dump_part(const nl_request &r, netlink_callback *cb, unsigned int room, int *ret)
    {
        // The position of the walk lives in cb, so passing the same cb again continues the dump
        // where the last part stopped. The request, its header and the error record are new in
        // each call and must be set again.
        skbuff *req = make_skb(RTM_GETNEXTHOP, r, NLM_F_DUMP);
        skbuff *out = alloc_skb(room, GFP_KERNEL);
        out->sk = &ksk;
        cb->skb = req;
        cb->nlh = reinterpret_cast<nlmsghdr *>(req->data);
        netlink_ack_info ack;
        cb->extack = &ack;
        rtnl_lock();
        *ret = nexthop_rtm_dump(out, cb);
        rtnl_unlock();
        // The bytes are copied out before the buffer is freed, so the result outlives it.
        std::vector<u8> bytes(out->data, out->data + out->len);
        msg = ack.msg ? ack.msg : "";
        kfree_skb(out);
        kfree_skb(req);
        return bytes;
    }
    std::vector<u8> dump_all(const nl_request &r, int *ret = nullptr)
    {
        netlink_callback cb{};
        int rc;
        // A fresh cb starts from the beginning, and this room holds the dumps of these tests in
        // one part; a longer dump would be cut off here.
        std::vector<u8> b = dump_part(r, &cb, 16384, &rc);
        if (ret)
            *ret = rc;
        return b;
    }
    // No filter and a zero header, so this covers singles, blackholes and groups. Equal bytes mean
    // equal ids, members, weights, devices and gateways as far as a dump shows them.
    std::vector<u8> snapshot() { return dump_all(nl_request(0, 0, 0, 0)); }
    // The ids of a dump's messages.
    static std::vector<u32> ids_of(const std::vector<u8> &b)
    {
        std::vector<u32> ids;
        // Steps from message to message by the aligned length and stops when less than a header is
        // left. A message without an id attribute is listed as 0.
        for (size_t at = 0; at + NLMSG_HDRLEN <= b.size();) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(b.data() + at);
            const netlink_attribute *a = nla_find(nlmsg_attrdata(h, sizeof(nexthop_msg)),
                                                  nlmsg_attrlen(h, sizeof(nexthop_msg)), NHA_ID);
            ids.push_back(a ? nla_get_u32(a) : 0);
            at += nlmsg_align((int)h->nlmsg_len);
        }
        return ids;
    }
    // Looks only at the first seam_rtnl_sent_count entries, so setting that count to zero discards
    // the older ones.
    int sent_of_type(int type)
    {
        int n = 0;
        for (int i = 0; i < seam_rtnl_sent_count; i++)
            if (reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[i].bytes)->nlmsg_type == type)
                n++;
        return n;
    }

    net_device *d0 = nullptr, *d1 = nullptr, *lo = nullptr, *saved_lo = nullptr;
    std::vector<net_device *> devs;
    sock ksk{};
    // The error text of the last send or dump, empty when there was none.
    std::string msg;
    // Read when the fixture object is built, before a test can put the fake in.
    const ipv6_stub_ops *saved_stub = ipv6_stub;
};

TEST_F(Nexthop, group_stores_weights_plus_one_and_bounds_split_the_hash_space)
{
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    ASSERT_EQ(add_via(2, ip4(192, 168, 1, 3), d0), 0) << msg;
    // Adding the two members was announced as well; from here on only the group's message is
    // counted.
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(add_group(10, {member(1, 0), member(2, 2)}), 0) << msg;
    nexthop_group *g = group_of(find(10));
    ASSERT_EQ(g->num_nh, 2);
    EXPECT_EQ(g->nh_entries[0].weight, 1);
    EXPECT_EQ(g->nh_entries[1].weight, 3);
    // The weights 1 and 3 add up to 4, so the first member gets a quarter of the 2^31 hash values:
    // 2^29 of them, ending at 2^29 - 1. The last bound is the top of the range.
    EXPECT_EQ(atomic_read(&g->nh_entries[0].upper_bound), (1 << 29) - 1);
    EXPECT_EQ(atomic_read(&g->nh_entries[1].upper_bound), 0x7fffffff);
    EXPECT_TRUE(g->is_multipath);
    EXPECT_TRUE(g->has_v4);
    // The group and its spare point at each other, which lets a later removal build the new array
    // in the spare and swap.
    EXPECT_EQ(g->spare->spare, g);

    // The announcement to group 32 gives the request's weights back.
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].group, RTNLGRP_NEXTHOP);
    const auto *h = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWNEXTHOP);
    const netlink_attribute *ga = nla_find(nlmsg_attrdata(h, sizeof(nexthop_msg)), nlmsg_attrlen(h, sizeof(nexthop_msg)),
                                           NHA_GROUP);
    ASSERT_NE(ga, nullptr);
    ASSERT_EQ(nla_len(ga), 16);
    const auto *rec = static_cast<const nexthop_grp *>(nla_data(ga));
    EXPECT_EQ(rec[0].id, 1u);
    EXPECT_EQ(rec[0].weight, 0);
    EXPECT_EQ(rec[1].id, 2u);
    EXPECT_EQ(rec[1].weight, 2);

    // Pairs on both sides of the bound: 2^29 - 1 still belongs to member 1, and 2^29 is the first
    // hash of member 2.
    struct {
        int hash;
        u32 id;
    } const picks[] = {{0, 1}, {(1 << 29) - 1, 1}, {1 << 29, 2}, {1 << 30, 2}, {0x7fffffff, 2}};
    for (const auto &p : picks)
        EXPECT_EQ(nexthop_select_path(find(10), p.hash)->id, p.id) << p.hash;
    EXPECT_EQ(nexthop_select_path(find(1), 1 << 30), find(1)) << "a single object is its own path";
}

TEST_F(Nexthop, path_choice_passes_over_members_whose_gateway_neighbour_failed)
{
    const u32 gw1 = ip4(192, 168, 1, 2), gw2 = ip4(192, 168, 1, 3);
    ASSERT_EQ(add_via(1, gw1, d0), 0) << msg;
    ASSERT_EQ(add_via(2, gw2, d0), 0) << msg;
    ASSERT_EQ(add_group(10, {member(1, 0), member(2, 2)}), 0) << msg;
    // Makes the neighbour entry that the choice will find for this gateway and device. The call
    // returns a reference, released at the end, and the state is set directly instead of through
    // ARP traffic.
    neighbour *n1 = neigh_create(&arp_tbl, &gw1, d0);
    ASSERT_FALSE(IS_ERR(n1));
    n1->nud_state = NUD_FAILED;
    EXPECT_EQ(nexthop_select_path(find(10), 0)->id, 2u) << "a failed first member gives way to the next";
    n1->nud_state = NUD_STALE;
    EXPECT_EQ(nexthop_select_path(find(10), 0)->id, 1u) << "stale counts as valid";
    n1->nud_state = NUD_FAILED;
    neighbour *n2 = neigh_create(&arp_tbl, &gw2, d0);
    ASSERT_FALSE(IS_ERR(n2));
    // An unfinished lookup does not count as valid either, so now neither member is good and the
    // hash alone decides.
    n2->nud_state = NUD_INCOMPLETE;
    EXPECT_EQ(nexthop_select_path(find(10), 0)->id, 1u) << "none good: the first past the bound";
    // 2^30 is above the first bound of 2^29 - 1, so member 1 is not considered and member 2 is the
    // fallback.
    EXPECT_EQ(nexthop_select_path(find(10), 1 << 30)->id, 2u);
    neigh_release(n1);
    neigh_release(n2);
}

// The member a hash picks, as the choice reads: the first entry whose
// bound is at or above the hash, walked on from there past failed
// gateways (the first passing entry when none is good).
u32 linear_pick(const nexthop_group *g, int hash)
{
    const nexthop *first = nullptr;
    for (int i = 0; i < g->num_nh; i++) {
        // A negative hash is not above any bound, so it skips nothing and the walk begins at the
        // first entry.
        if (hash > atomic_read(&g->nh_entries[i].upper_bound))
            continue;
        const nexthop *m = g->nh_entries[i].nh;
        // Remembers the member the hash itself falls on, in case the walk finds no good gateway.
        if (!first)
            first = m;
        const neighbour *n = neigh_lookup(&arp_tbl, &static_cast<const nexthop_single *>(m->nh_info)->fib_nhc.nhc_gw,
                                          static_cast<const nexthop_single *>(m->nh_info)->fib_nhc.nhc_dev);
        // A gateway without a neighbour entry counts as good: nothing is known against it yet.
        const bool good = !n || (n->nud_state & NUD_VALID);
        // The lookup took a reference, which is dropped before either way out of this round.
        if (n)
            neigh_release(const_cast<neighbour *>(n));
        if (good)
            return m->id;
    }
    return first ? first->id : 0;
}

// Twelve members (the search), then eight and seven (the scan).
TEST_F(Nexthop, path_choice_of_twelve_eight_and_seven_members_matches_the_entry_walk_at_every_bound)
{
    std::vector<nexthop_grp> members;
    std::vector<neighbour *> neighs;
    for (u32 id = 1; id <= 12; id++) {
        const u32 gw = ip4(192, 168, 1, (u8)(10 + id));
        ASSERT_EQ(add_via(id, gw, d0), 0) << msg;
        // Gives uneven shares: ids 1, 2 and 3 get 4, 8 and 1, and id 11 gets 0, stored as 5, 9, 2
        // and 1. With equal shares a wrong bound could go unnoticed.
        members.push_back(member(id, (u8)(id * 37 % 11)));
        neighbour *n = neigh_create(&arp_tbl, &gw, d0);
        ASSERT_FALSE(IS_ERR(n));
        n->nud_state = NUD_REACHABLE;
        neighs.push_back(n);
    }
    ASSERT_EQ(add_group(100, members), 0) << msg;
    // Members 3, 8 and 12 failed: a hash landing on them walks on (from 12
    // back to the first that passed).
    neighs[2]->nud_state = NUD_FAILED;
    neighs[7]->nud_state = NUD_FAILED;
    neighs[11]->nud_state = NUD_FAILED;
    // Compares the real choice with linear_pick for each hash. The group is looked up inside,
    // because removals between the calls put another array in place.
    auto check_all = [&](const char *what) {
        const nexthop_group *g = group_of(find(100));
        // Both ends of the range and two negative hashes, which lie below each bound and so must
        // start at the first entry.
        std::vector<int> hashes = {0, 1, 0x7fffffff, -1, INT32_MIN};
        for (int i = 0; i < g->num_nh; i++) {
            const int b = atomic_read(&g->nh_entries[i].upper_bound);
            // Tries each bound and its two neighbours. The sum is formed in a wider type, since
            // the last bound plus 1 does not fit an int, and values outside the range are dropped.
            for (int d : {-1, 0, 1})
                if ((long long)b + d >= 0 && (long long)b + d <= 0x7fffffff)
                    hashes.push_back(b + d);
        }
        for (int h : hashes) {
            const nexthop *got = nexthop_select_path(find(100), h);
            ASSERT_NE(got, nullptr) << what << " " << h;
            EXPECT_EQ(got->id, linear_pick(g, h)) << what << " hash " << h;
        }
    };
    check_all("twelve members");
    // Removing members publishes the rebuilt spare array.
    for (u32 id : {9u, 10u, 11u, 12u})
        ASSERT_EQ(send(RTM_DELNEXTHOP, nl_request(0, 0, 0, 0).u32attr(NHA_ID, id), 0), 0) << msg;
    // Member 8 is now last and has failed, so a hash landing on it has nowhere to walk on to and 8
    // itself is the answer.
    ASSERT_EQ(group_of(find(100))->num_nh, 8);
    check_all("eight members");
    ASSERT_EQ(send(RTM_DELNEXTHOP, nl_request(0, 0, 0, 0).u32attr(NHA_ID, 5), 0), 0) << msg;
    // Members 3 and 8 are still marked failed, so the smaller group is checked with a gap in the
    // middle and one at the end.
    ASSERT_EQ(group_of(find(100))->num_nh, 7);
    check_all("seven after a removal");
    for (neighbour *n : neighs)
        neigh_release(n);
}

// The choice starts at the entry the hash would fall on under equal
// weights and walks from there: equal weights, then one heavy member
// first or last (walks of several entries down or up). Every group size
// up to eight, at each bound and beside it, gives the entry the walk from
// the first gives.
TEST_F(Nexthop, path_choice_from_the_equal_weight_entry_matches_the_entry_walk_for_one_to_eight_members)
{
    for (u32 id = 1; id <= 8; id++)
        ASSERT_EQ(add_via(id, ip4(192, 168, 1, (u8)(10 + id)), d0), 0) << msg;
    u32 group = 100;
    // Shape 0 gives equal weights, shape 1 a heavy first member and shape 2 a heavy last one.
    for (int shape = 0; shape < 3; shape++) {
        // The group id moves on with each size, so the 24 groups get ids 100 to 123 and exist side
        // by side over the same eight members.
        for (u32 n = 1; n <= 8; n++, group++) {
            std::vector<nexthop_grp> members;
            for (u32 id = 1; id <= n; id++) {
                const bool heavy = (shape == 1 && id == 1) || (shape == 2 && id == n);
                // Stored as 201 against 4. With eight members, hash 2^30 is half of the range and
                // points at entry 4 under equal weights, but belongs to entry 0 when the first is
                // heavy and to entry 7 when the last is.
                members.push_back(member(id, heavy ? 200 : 3));
            }
            ASSERT_EQ(add_group(group, members), 0) << msg;
            // The test makes no neighbours, so linear_pick takes the gateways as good and only the
            // bounds decide.
            const nexthop_group *g = group_of(find(group));
            std::vector<int> hashes = {0, 1 << 30, 0x7fffffff, -1, INT32_MIN};
            for (int i = 0; i < g->num_nh; i++) {
                const int b = atomic_read(&g->nh_entries[i].upper_bound);
                for (int d : {-1, 0, 1})
                    if ((long long)b + d >= 0 && (long long)b + d <= 0x7fffffff)
                        hashes.push_back(b + d);
            }
            for (int h : hashes) {
                const nexthop *got = nexthop_select_path(find(group), h);
                ASSERT_NE(got, nullptr) << "shape " << shape << ", " << n << " members, hash " << h;
                EXPECT_EQ(got->id, linear_pick(g, h)) << "shape " << shape << ", " << n << " members, hash " << h;
            }
        }
    }
}

// The ARP table's hash behind a function of its own: the choice checks
// gateways through the table's callbacks, out of line.
u32 arp_hash_by_callback(const void *pkey, const net_device *dev, const u32 *hash_rnd)
{
    // Returns the very same hash, so entries already in the table are still found; only the
    // function's address differs.
    return arp_key_hash(pkey, dev, hash_rnd);
}

// Failed gateways first, in the middle and last, with the neighbours
// looked up in line and then through the table's callbacks: both pick
// what the entry walk picks, at every bound and beside it.
TEST_F(Nexthop, path_choice_past_failed_gateways_is_the_same_in_line_and_through_the_table_callbacks)
{
    std::vector<nexthop_grp> members;
    std::vector<neighbour *> neighs;
    for (u32 id = 1; id <= 8; id++) {
        const u32 gw = ip4(192, 168, 1, (u8)(10 + id));
        ASSERT_EQ(add_via(id, gw, d0), 0) << msg;
        // The requested weights repeat as 2, 3, 1, stored as 3, 4, 2, so neighbouring members have
        // shares of different size.
        members.push_back(member(id, (u8)(id % 3 + 1)));
        neighbour *n = neigh_create(&arp_tbl, &gw, d0);
        ASSERT_FALSE(IS_ERR(n));
        // Covers each kind of gap: 1 gives way to 2, the pair 4 and 5 is passed over to reach 6,
        // and 8 has nothing behind it and is picked itself.
        n->nud_state = id == 1 || id == 4 || id == 5 || id == 8 ? NUD_FAILED : NUD_REACHABLE;
        neighs.push_back(n);
    }
    ASSERT_EQ(add_group(100, members), 0) << msg;
    const nexthop_group *g = group_of(find(100));
    std::vector<int> hashes = {0, 1 << 30, 0x7fffffff};
    for (int i = 0; i < g->num_nh; i++) {
        const int b = atomic_read(&g->nh_entries[i].upper_bound);
        // The bound is the last hash of one member and the next value the first hash of the
        // following one. The final bound has no next value.
        for (int d : {0, 1})
            if ((long long)b + d <= 0x7fffffff)
                hashes.push_back(b + d);
    }
    auto *const saved = arp_tbl.hash;
    // The first round keeps the table's own hash function, the second puts in the wrapper, with
    // the group, neighbours and hashes unchanged between them.
    for (bool callbacks : {false, true}) {
        arp_tbl.hash = callbacks ? arp_hash_by_callback : saved;
        for (int h : hashes) {
            const nexthop *got = nexthop_select_path(find(100), h);
            ASSERT_NE(got, nullptr) << callbacks << " " << h;
            EXPECT_EQ(got->id, linear_pick(g, h)) << (callbacks ? "callbacks" : "in line") << ", hash " << h;
        }
    }
    // The table is shared with the other tests, so its own function must be back before this one
    // ends.
    arp_tbl.hash = saved;
    for (neighbour *n : neighs)
        neigh_release(n);
}

TEST_F(Nexthop, weight_254_is_stored_as_255_and_255_is_refused)
{
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    // 254 + 1 is 255, the largest value the 8-bit stored weight can hold; 255 + 1 would wrap to 0,
    // hence the refusal below.
    ASSERT_EQ(add_group(10, {member(1, 254)}), 0) << msg;
    EXPECT_EQ(group_of(find(10))->nh_entries[0].weight, 255);
    // A single member owns the whole hash range, whatever its weight.
    EXPECT_EQ(atomic_read(&group_of(find(10))->nh_entries[0].upper_bound), 0x7fffffff);
    EXPECT_EQ(add_group(11, {member(1, 255)}), -EINVAL);
    EXPECT_EQ(msg, "Invalid value for weight");
    EXPECT_EQ(find(11), nullptr);
}

TEST_F(Nexthop, refused_requests_name_their_reason_and_change_nothing)
{
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    ASSERT_EQ(add_via(2, ip4(192, 168, 1, 3), d0), 0) << msg;
    ASSERT_EQ(add_blackhole(3), 0) << msg;
    ASSERT_EQ(add_group(10, {member(1), member(2)}), 0) << msg;
    // These two are made like the others, up and with an address, and then spoiled in different
    // ways below.
    net_device *down = add_dev("nhd2", ip4(192, 168, 3, 1));
    net_device *nocarrier = add_dev("nhd3", ip4(192, 168, 4, 1));
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(down, down->flags & ~IFF_UP, nullptr), 0);
    // Only the carrier goes away; the device stays up, so it reaches the carrier check instead of
    // the one for a device that is down.
    netif_carrier_off(nocarrier);
    rtnl_unlock();
    const u32 gw = ip4(192, 168, 1, 9);
    const u8 gw6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u32 oif = (u32)d0->ifindex;
    // Starts a request for a single IPv4 object with the given id; the table below adds the
    // attributes each case needs.
    auto v4 = [&](u32 id) {
        nl_request r(AF_INET);
        r.u32attr(NHA_ID, id);
        return r;
    };
    auto grp = [&](u32 id, std::vector<nexthop_grp> g) {
        nl_request r(0);
        r.u32attr(NHA_ID, id).group(std::move(g));
        return r;
    };
    nexthop_grp reserved = member(1);
    // The rest of this member is valid, so the refusal can only be about the reserved field.
    reserved.resvd2 = 1;
    struct rcase {
        const char *name;
        nl_request r;
        u16 flags;
        int err;
        const char *text;
    };
    const u16 ce = NLM_F_CREATE | NLM_F_EXCL;
    const u16 rep = NLM_F_CREATE | NLM_F_REPLACE;
    // Ids 1, 2, 3 and 10 exist, 20 is free, and 99 and device 9999 name nothing. The expected text
    // matters as much as the code, since many cases share -EINVAL and only the text tells which
    // check refused.
    std::vector<rcase> cases = {
        {"scope", nl_request(AF_INET, 0, RT_SCOPE_LINK).u32attr(NHA_OIF, oif), ce, -EINVAL,
         "Invalid values in ancillary header"},
        {"flags", nl_request(AF_INET, RTNH_F_DEAD).u32attr(NHA_OIF, oif), ce, -EINVAL,
         "Invalid nexthop flags in ancillary header"},
        {"family 0 single", nl_request(0).u32attr(NHA_OIF, oif), ce, -EINVAL, "Invalid address family"},
        {"family 7", nl_request(7).u32attr(NHA_OIF, oif), ce, -EINVAL, "Invalid address family"},
        {"dump filter", v4(20).u32attr(NHA_OIF, oif).flag(NHA_GROUPS), ce, -EINVAL, "Invalid attributes in request"},
        {"group family", nl_request(AF_INET).u32attr(NHA_ID, 20).group({member(1)}), ce, -EINVAL,
         "Invalid family for group"},
        {"group type", grp(20, {member(1)}).u16attr(NHA_GROUP_TYPE, 1), ce, -EINVAL, "Invalid group type"},
        {"group length", nl_request(0).u32attr(NHA_ID, 20).attr(NHA_GROUP, "\1\0\0\0\0\0\0\0\0\0\0", 12), ce,
         -EINVAL, "Invalid length for nexthop group attribute"},
        {"empty group", nl_request(0).u32attr(NHA_ID, 20).attr(NHA_GROUP, nullptr, 0), ce, -EINVAL,
         "Invalid length for nexthop group attribute"},
        {"reserved", grp(20, {reserved}), ce, -EINVAL, "Reserved fields in nexthop_grp must be 0"},
        {"twice", grp(20, {member(1), member(2), member(1)}), ce, -EINVAL,
         "Nexthop id can not be used twice in a group"},
        {"unknown member", grp(20, {member(1), member(99)}), ce, -EINVAL, "Invalid nexthop id"},
        {"group in group", grp(20, {member(10)}), ce, -EINVAL, "Multipath group can not be a nexthop within a group"},
        {"blackhole of two", grp(20, {member(3), member(1)}), ce, -EINVAL,
         "Blackhole nexthop can not be used in a group with more than 1 path"},
        {"group with oif", grp(20, {member(1)}).u32attr(NHA_OIF, oif), ce, -EINVAL,
         "No other attributes can be set in nexthop groups"},
        {"fdb group of normal", grp(20, {member(1)}).flag(NHA_FDB), ce, -EINVAL,
         "FDB nexthop group can only have fdb nexthops"},
        {"fdb with oif", v4(20).u32attr(NHA_OIF, oif).flag(NHA_FDB), ce, -EINVAL,
         "Fdb attribute can not be used with encap, oif or blackhole"},
        {"blackhole with gateway", v4(20).flag(NHA_BLACKHOLE).attr(NHA_GATEWAY, &gw, 4), ce, -EINVAL,
         "Blackhole attribute can not be used with gateway, oif, encap or fdb"},
        {"no device", v4(20).attr(NHA_GATEWAY, &gw, 4), ce, -EINVAL,
         "Device attribute required for non-blackhole and non-fdb nexthops"},
        {"device 0", v4(20).u32attr(NHA_OIF, 0), ce, -EINVAL, "Invalid device index"},
        {"device 9999", v4(20).u32attr(NHA_OIF, 9999), ce, -EINVAL, "Invalid device index"},
        {"device down", v4(20).u32attr(NHA_OIF, (u32)down->ifindex), ce, -ENETDOWN, "Nexthop device is not up"},
        {"no carrier", v4(20).u32attr(NHA_OIF, (u32)nocarrier->ifindex), ce, -ENETDOWN,
         "Carrier for nexthop device is down"},
        {"short gateway", v4(20).u32attr(NHA_OIF, oif).attr(NHA_GATEWAY, &gw, 3), ce, -EINVAL, "Invalid gateway"},
        {"v4 gateway for v6", nl_request(AF_INET6).u32attr(NHA_OIF, oif).attr(NHA_GATEWAY, &gw, 4), ce, -EINVAL,
         "Invalid gateway"},
        {"onlink without gateway", nl_request(AF_INET, RTNH_F_ONLINK).u32attr(NHA_OIF, oif), ce, -EINVAL,
         "ONLINK flag can not be set for nexthop without a gateway"},
        {"encap without type", v4(20).u32attr(NHA_OIF, oif).attr(NHA_ENCAP | (int)NLA_F_NESTED, nullptr, 0), ce, -EINVAL,
         "LWT encapsulation type is missing"},
        {"type without encap", v4(20).u32attr(NHA_OIF, oif).u16attr(NHA_ENCAP_TYPE, 1), ce, -EINVAL,
         "LWT encapsulation attribute is missing"},
        {"replace without id", nl_request(AF_INET).u32attr(NHA_OIF, oif), rep, -EINVAL, "Replace requires nexthop id"},
        {"replace without create", v4(20).u32attr(NHA_OIF, oif), NLM_F_REPLACE, -ENOENT,
         "Replace specified without create and no entry exists"},
        {"existing id", v4(1).u32attr(NHA_OIF, oif), ce, -EEXIST, ""},
        {"member by blackhole", v4(1).flag(NHA_BLACKHOLE), rep, -EINVAL,
         "Blackhole nexthop can not be a member of a group with more than one path"},
        {"single by group", grp(1, {member(2)}), rep, -EINVAL, "Can not replace a nexthop with a nexthop group."},
        {"group by single", v4(10).u32attr(NHA_OIF, oif), rep, -EINVAL,
         "Can not replace a nexthop group with a nexthop."},
        {"IPv6 absent", nl_request(AF_INET6).u32attr(NHA_ID, 5).u32attr(NHA_OIF, oif).attr(NHA_GATEWAY, gw6, 16), ce,
         -EAFNOSUPPORT, "IPv6 support not enabled in kernel"},
    };
    const std::vector<u8> before = snapshot();
    // Pins down the starting point, so that the comparisons below are not between two empty dumps.
    ASSERT_EQ(ids_of(before), (std::vector<u32>{1, 2, 3, 10}));
    for (const rcase &c : cases) {
        seam_rtnl_sent_count = 0;
        EXPECT_EQ(send(RTM_NEWNEXTHOP, c.r, c.flags), c.err) << c.name << ": " << msg;
        EXPECT_EQ(msg, c.text) << c.name;
        // Checked after each case, so a request that was refused only after changing something is
        // caught at the case that did it.
        EXPECT_EQ(snapshot(), before) << c.name;
        // A refused request must not be announced to listeners either.
        EXPECT_EQ(seam_rtnl_sent_count, 0) << c.name;
    }
    // Two of the cases tried to replace object 1, so its old gateway is checked directly too.
    EXPECT_EQ(single_of(find(1))->fib_nhc.nhc_gw.ipv4, ip4(192, 168, 1, 2));

    // A message shorter than its header.
    nl_request shortr(AF_INET);
    // Cuts the body in the middle of the fixed header, so there is not even a complete header to
    // read.
    shortr.body.resize(4);
    EXPECT_EQ(send(RTM_NEWNEXTHOP, shortr), -EINVAL);
    EXPECT_EQ(msg, "Invalid header length");

    struct {
        const char *name;
        nl_request r;
        int err;
        const char *text;
    } const idcases[] = {
        {"other attribute", nl_request(0, 0, 0, 0).u32attr(NHA_ID, 1).u32attr(NHA_OIF, oif), -EINVAL,
         "Unexpected attribute in request"},
        {"protocol", nl_request(0, 0, 0, RTPROT_BOOT).u32attr(NHA_ID, 1), -EINVAL, "Invalid values in header"},
        {"no id", nl_request(0, 0, 0, 0), -EINVAL, "Nexthop id is missing"},
        {"id 0", nl_request(0, 0, 0, 0).u32attr(NHA_ID, 0), -EINVAL, "Invalid nexthop id"},
        {"no object", nl_request(0, 0, 0, 0).u32attr(NHA_ID, 77), -ENOENT, ""},
    };
    for (const auto &c : idcases) {
        // Delete and get are held to the same rules for header and id, so each case goes to both
        // and must give the same code and text.
        for (int type : {RTM_DELNEXTHOP, RTM_GETNEXTHOP}) {
            EXPECT_EQ(send(type, c.r, 0), c.err) << c.name << " " << type;
            EXPECT_EQ(msg, c.text) << c.name << " " << type;
        }
    }
    // Some of these were delete requests, so this shows that none of them removed an object.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Nexthop, a_group_of_one_blackhole_is_accepted_and_routes_through_it_drop)
{
    ASSERT_EQ(add_blackhole(3), 0) << msg;
    // The request named no device, so this one was filled in from the name space.
    EXPECT_EQ(single_of(find(3))->fib_nhc.nhc_dev, init_net.loopback_dev);
    ASSERT_EQ(add_group(10, {member(3)}), 0) << msg;
    // Asked of the group, the answer comes from its only member.
    EXPECT_TRUE(nexthop_is_blackhole(find(10)));
    fib_route_config c = fib_cfg(ip4(10, 30, 0, 0), 16, RTN_UNICAST, RT_SCOPE_UNIVERSE);
    // The route names the group by id and brings no gateway or device of its own.
    c.fc_nh_id = 10;
    rtnl_lock();
    ASSERT_EQ(fib_trie_route_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &c, nullptr), 0);
    rtnl_unlock();
    fib_result res{};
    ipv4_flow_key fl{};
    fl.daddr = ip4(10, 30, 1, 1);
    // The route itself is an ordinary unicast one; the lookup finds it and fails because of the
    // blackhole behind it.
    EXPECT_EQ(fib_route_lookup(&init_net, &fl, &res, 0), -EINVAL);
}

TEST_F(Nexthop, device_down_removes_its_objects_silently_but_keeps_blackholes)
{
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    ASSERT_EQ(add_via(2, ip4(192, 168, 1, 3), d0), 0) << msg;
    ASSERT_EQ(add_via(4, ip4(192, 168, 2, 2), d1), 0) << msg;
    ASSERT_EQ(add_group(10, {member(1), member(2)}), 0) << msg;
    // Group 10 lies wholly on d0, while group 11 has one member on each device, so losing d0
    // should end the first and only shrink the second.
    ASSERT_EQ(add_group(11, {member(1), member(4)}), 0) << msg;
    ASSERT_EQ(add_blackhole(3), 0) << msg;
    seam_rtnl_sent_count = 0;
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(d0, d0->flags & ~IFF_UP, nullptr), 0);
    rtnl_unlock();
    // Objects 1 and 2 went with d0 and group 10 with its last member. The dump lists what is left
    // in ascending id order.
    EXPECT_EQ(ids_of(snapshot()), (std::vector<u32>{3, 4, 11}));
    EXPECT_EQ(group_of(find(11))->num_nh, 1);
    EXPECT_EQ(group_of(find(11))->nh_entries[0].nh, find(4));
    EXPECT_EQ(sent_of_type(RTM_DELNEXTHOP), 0) << "a flush sends no delete messages";
    EXPECT_EQ(sent_of_type(RTM_NEWNEXTHOP), 0);

    // The loopback going down keeps a blackhole; its unregistration does not.
    netdev_notifier_info info{};
    // The events are handed to the notifier directly, so the loopback stays as it is and TearDown
    // can still unregister it.
    info.dev = init_net.loopback_dev;
    rtnl_lock();
    nexthop_dev_event(&nh_netdev_notifier, NETDEV_DOWN, &info);
    EXPECT_NE(find(3), nullptr);
    nexthop_dev_event(&nh_netdev_notifier, NETDEV_CHANGE, &info);
    EXPECT_NE(find(3), nullptr);
    nexthop_dev_event(&nh_netdev_notifier, NETDEV_UNREGISTER, &info);
    rtnl_unlock();
    EXPECT_EQ(find(3), nullptr);
}

TEST_F(Nexthop, removing_members_rewrites_the_group_through_its_spare_and_the_last_takes_the_group)
{
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    ASSERT_EQ(add_via(2, ip4(192, 168, 1, 3), d0), 0) << msg;
    ASSERT_EQ(add_via(4, ip4(192, 168, 2, 2), d1), 0) << msg;
    // Stored as 1, 2 and 3, so the shares are sixths at first and change once a member leaves.
    ASSERT_EQ(add_group(10, {member(1, 0), member(2, 1), member(4, 2)}), 0) << msg;
    // Both arrays are noted now, so the test can follow which of them the group uses after each
    // removal.
    nexthop_group *g = group_of(find(10));
    nexthop_group *spare = g->spare;
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(send(RTM_DELNEXTHOP, nl_request(0, 0, 0, 0).u32attr(NHA_ID, 2), 0), 0) << msg;
    EXPECT_EQ(group_of(find(10)), spare);
    EXPECT_EQ(spare->spare, g);
    ASSERT_EQ(spare->num_nh, 2);
    EXPECT_EQ(spare->nh_entries[0].nh->id, 1u);
    EXPECT_EQ(spare->nh_entries[1].nh->id, 4u);
    EXPECT_EQ(spare->nh_entries[1].weight, 3);
    // The weights left are 1 and 3, so the first member's share grows from a sixth to a quarter
    // and its bound becomes 2^29 - 1.
    EXPECT_EQ(atomic_read(&spare->nh_entries[0].upper_bound), (1 << 29) - 1);
    EXPECT_EQ(sent_of_type(RTM_DELNEXTHOP), 1);
    EXPECT_EQ(sent_of_type(RTM_NEWNEXTHOP), 1) << "the changed group is announced";
    ASSERT_EQ(send(RTM_DELNEXTHOP, nl_request(0, 0, 0, 0).u32attr(NHA_ID, 1), 0), 0) << msg;
    // The second removal swaps back, so the array in use is the one the group started with.
    EXPECT_EQ(group_of(find(10)), g);
    EXPECT_EQ(g->num_nh, 1);
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(send(RTM_DELNEXTHOP, nl_request(0, 0, 0, 0).u32attr(NHA_ID, 4), 0), 0) << msg;
    EXPECT_EQ(find(10), nullptr) << "the group goes with its only member";
    // One message for object 4 and one for the group that went with it.
    EXPECT_EQ(sent_of_type(RTM_DELNEXTHOP), 2);
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(Nexthop, automatic_ids_pass_over_zero_and_taken_ids_after_the_top)
{
    ASSERT_EQ(add_via(2, ip4(192, 168, 1, 2), d0), 0) << msg;
    // The search goes on from the last id given out: the next is 0xffffffff, then 0 is passed over
    // for 1, and after that 2 is taken, which leaves 3.
    nexthop_net(&init_net)->last_id_allocated = 0xfffffffe;
    ASSERT_EQ(add_via(0, ip4(192, 168, 1, 3), d0), 0) << msg;
    EXPECT_NE(find(0xffffffff), nullptr);
    ASSERT_EQ(add_via(0, ip4(192, 168, 1, 4), d0), 0) << msg;
    EXPECT_NE(find(1), nullptr) << "after 4294967295 comes 1";
    ASSERT_EQ(add_via(0, ip4(192, 168, 1, 5), d0), 0) << msg;
    EXPECT_NE(find(3), nullptr) << "2 is taken";
    // Ids are ordered as unsigned numbers, so the highest one comes last and not in front as -1
    // would.
    EXPECT_EQ(ids_of(snapshot()), (std::vector<u32>{1, 2, 3, 0xffffffff}));
}

TEST_F(Nexthop, replacing_an_ipv4_member_by_ipv6_clears_the_groups_ipv4_mark)
{
    // Must be in place before the first IPv6 request, which would otherwise fail as unsupported.
    // TearDown puts the old one back.
    ipv6_stub = &fake6_ops;
    const u8 gw6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    nl_request r6(AF_INET6);
    r6.u32attr(NHA_ID, 5).u32attr(NHA_OIF, (u32)d1->ifindex).attr(NHA_GATEWAY, gw6, 16);
    ASSERT_EQ(send(RTM_NEWNEXTHOP, r6), 0) << msg;
    // Mixes families on purpose: member 1 is IPv4 and member 5 IPv6, so the group carries the IPv4
    // mark.
    ASSERT_EQ(add_group(10, {member(1), member(5)}), 0) << msg;
    netlink_ack_info ack;
    EXPECT_EQ(fib6_check_nexthop(find(10), nullptr, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "IPv6 routes can not use an IPv4 nexthop");
    EXPECT_EQ(fib6_check_nexthop(find(5), nullptr, &ack), 0);
    // The second argument is the route's source address. The gateway bytes merely serve as one
    // that is not empty.
    EXPECT_EQ(fib6_check_nexthop(find(5), gw6, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "IPv6 routes using source address can not use nexthop objects");

    nl_request rep(AF_INET6);
    // Keeps id 1 but changes the family, while the object stays a member of group 10.
    rep.u32attr(NHA_ID, 1).u32attr(NHA_OIF, (u32)d0->ifindex).attr(NHA_GATEWAY, gw6, 16);
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(send(RTM_NEWNEXTHOP, rep, NLM_F_CREATE | NLM_F_REPLACE), 0) << msg;
    // Member 5 was IPv6 already, so after the replacement no IPv4 member is left and the mark has
    // to go.
    EXPECT_FALSE(group_of(find(10))->has_v4);
    EXPECT_EQ(single_of(find(1))->family, AF_INET6);
    // The new record took the old one's place under the same object, so its pointer back must name
    // that object and not the temporary one it came with.
    EXPECT_EQ(single_of(find(1))->nh_parent, find(1));
    EXPECT_EQ(fib6_check_nexthop(find(10), nullptr, &ack), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    const auto *h = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes);
    EXPECT_EQ(static_cast<const nexthop_msg *>(nlmsg_data(h))->nh_family, AF_INET6);
    // d0 going down now takes the replaced object, found under its new record.
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(d0, d0->flags & ~IFF_UP, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(find(1), nullptr);
    // Member 5 is on d1 and stays, so the group shrinks but survives.
    EXPECT_EQ(group_of(find(10))->num_nh, 1);
}

TEST_F(Nexthop, routes_name_objects_choose_by_hash_and_are_reannounced_on_replace)
{
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    ASSERT_EQ(add_via(2, ip4(192, 168, 1, 3), d0), 0) << msg;
    ASSERT_EQ(add_group(10, {member(1, 0), member(2, 2)}), 0) << msg;
    fib_route_config c = fib_cfg(ip4(10, 20, 0, 0), 16, RTN_UNICAST, RT_SCOPE_UNIVERSE);
    // Both routes name the same group and differ only in their destination.
    c.fc_nh_id = 10;
    rtnl_lock();
    ASSERT_EQ(fib_trie_route_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &c, nullptr), 0);
    c.fc_dst = ip4(10, 21, 0, 0);
    ASSERT_EQ(fib_trie_route_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &c, nullptr), 0);
    rtnl_unlock();
    fib_result res{};
    ipv4_flow_key fl{};
    fl.daddr = ip4(10, 20, 1, 1);
    ASSERT_EQ(fib_route_lookup(&init_net, &fl, &res, 0), 0);
    ASSERT_NE(res.fi->nh, nullptr);
    EXPECT_EQ(res.fi->nh, find(10));
    // The route keeps no next hops of its own; the path count on the next line comes from the
    // group.
    EXPECT_EQ(res.fi->fib_nhs, 0);
    EXPECT_EQ(fib_info_num_path(res.fi), 2);
    fib_info *fi = res.fi;
    fl.daddr = ip4(10, 21, 1, 1);
    fib_result res2{};
    ASSERT_EQ(fib_route_lookup(&init_net, &fl, &res2, 0), 0);
    EXPECT_EQ(res2.fi, fi) << "equal routes share one record";
    // Member 1 has hashes up to 2^29 - 1, so 2^30 falls to member 2 and the 5 below to member 1.
    fib_multipath_choose(&res, 1 << 30);
    EXPECT_EQ(res.nhc, &single_of(find(2))->fib_nhc);
    fib_multipath_choose(&res, 5);
    EXPECT_EQ(res.nhc, &single_of(find(1))->fib_nhc);

    // A route message names the object and, in compat mode, its paths.
    skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    // Describes the first route by hand, as the message builder expects it; the group reaches it
    // through fi.
    fib_route_info fri{};
    fri.fi = fi;
    fri.tb_id = RT_TABLE_MAIN;
    fri.dst = ip4(10, 20, 0, 0);
    fri.dst_len = 16;
    fri.type = RTN_UNICAST;
    ASSERT_EQ(fib_route_msg_fill(skb, 0, 0, RTM_NEWROUTE, &fri, 0), 0);
    const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data);
    const netlink_attribute *id = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_NH_ID);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(nla_get_u32(id), 10u);
    // Present because SetUp turned compat mode on; the id attribute alone would name the object.
    EXPECT_NE(nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_MULTIPATH), nullptr);
    kfree_skb(skb);

    // Replacing a member re-announces the routes of its groups.
    seam_rtnl_sent_count = 0;
    nl_request r(AF_INET);
    const u32 gw = ip4(192, 168, 1, 7);
    r.u32attr(NHA_ID, 1).u32attr(NHA_OIF, (u32)d0->ifindex).attr(NHA_GATEWAY, &gw, 4);
    ASSERT_EQ(send(RTM_NEWNEXTHOP, r, NLM_F_CREATE | NLM_F_REPLACE), 0) << msg;
    EXPECT_EQ(sent_of_type(RTM_NEWNEXTHOP), 1);
    EXPECT_EQ(sent_of_type(RTM_NEWROUTE), 2);
    // The mark on the shared record is clear again once the request returns, so a later
    // replacement starts from a clean state.
    EXPECT_FALSE(fi->nh_updated);
    EXPECT_EQ(single_of(find(1))->fib_nhc.nhc_gw.ipv4, gw);

    // A host-scope route can not use a group; a delete naming no object fails.
    fib_route_config hc = fib_cfg(ip4(10, 22, 0, 0), 16, RTN_UNICAST, RT_SCOPE_HOST);
    // The group has two paths at this point, which is what the host scope does not allow.
    hc.fc_nh_id = 10;
    netlink_ack_info ack;
    rtnl_lock();
    EXPECT_EQ(fib_trie_route_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &hc, &ack), -EINVAL);
    rtnl_unlock();
    EXPECT_STREQ(ack.msg, "Route with host scope can not have multiple nexthops");

    // Deleting the group takes its routes.
    ASSERT_EQ(send(RTM_DELNEXTHOP, nl_request(0, 0, 0, 0).u32attr(NHA_ID, 10), 0), 0) << msg;
    fl.daddr = ip4(10, 20, 1, 1);
    EXPECT_NE(fib_route_lookup(&init_net, &fl, &res, 0), 0);
}

TEST_F(Nexthop, dumps_filter_ignore_the_fdb_attribute_and_flag_an_interrupted_walk)
{
    ASSERT_EQ(add_via(1, ip4(192, 168, 1, 2), d0), 0) << msg;
    ASSERT_EQ(add_via(2, ip4(192, 168, 2, 2), d1), 0) << msg;
    ASSERT_EQ(add_group(10, {member(1), member(2)}), 0) << msg;
    ASSERT_EQ(add_blackhole(3), 0) << msg;
    const nl_request all(0, 0, 0, 0);
    // Compares whole dumps byte by byte, so the attribute must neither filter nor refuse.
    EXPECT_EQ(dump_all(nl_request(0, 0, 0, 0).flag(NHA_FDB)), dump_all(all));
    EXPECT_EQ(ids_of(dump_all(nl_request(0, 0, 0, 0).flag(NHA_GROUPS))), (std::vector<u32>{10}));
    // Group 10 has a member on d1 but is not listed: the device filter looks at single objects.
    EXPECT_EQ(ids_of(dump_all(nl_request(0, 0, 0, 0).u32attr(NHA_OIF, (u32)d1->ifindex))), (std::vector<u32>{2}));
    // The blackhole was made with AF_INET and stays in, while the group, which has family 0, drops
    // out.
    EXPECT_EQ(ids_of(dump_all(nl_request(AF_INET, 0, 0, 0))), (std::vector<u32>{1, 2, 3}));
    EXPECT_TRUE(dump_all(nl_request(AF_INET6, 0, 0, 0)).empty());
    int ret;
    // The value has its top bit set, so it is negative as a device index and is refused before the
    // walk begins.
    dump_all(nl_request(0, 0, 0, 0).u32attr(NHA_OIF, 0x80000000u), &ret);
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(msg, "Invalid device index");
    dump_all(nl_request(0, 0, 0, 0).u32attr(NHA_GATEWAY, 1), &ret);
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(msg, "Unsupported attribute in dump request");
    dump_all(nl_request(0, 0, 0, RTPROT_BOOT), &ret);
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(msg, "Invalid values in header for nexthop dump request");

    // Two small parts with a change between them.
    netlink_callback cb{};
    // 60 bytes have room for the message of object 1 but not for a second one, so the walk stops
    // there and cb remembers the place.
    std::vector<u8> p1 = dump_part(all, &cb, 60, &ret);
    ASSERT_EQ(ids_of(p1), (std::vector<u32>{1}));
    EXPECT_FALSE(reinterpret_cast<const nlmsghdr *>(p1.data())->nlmsg_flags & NLM_F_DUMP_INTR);
    // Changes the set of objects while the dump is half done, which the next part has to report.
    ASSERT_EQ(add_via(4, ip4(192, 168, 1, 4), d0), 0) << msg;
    std::vector<u8> p2 = dump_part(all, &cb, 4096, &ret);
    // The walk goes on after object 1 and includes the new object 4, whose id lies ahead of the
    // place reached.
    ASSERT_EQ(ids_of(p2), (std::vector<u32>{2, 3, 4, 10}));
    // The flag tells the reader that the parts do not show one single state, so it should dump
    // again if that matters.
    EXPECT_TRUE(reinterpret_cast<const nlmsghdr *>(p2.data())->nlmsg_flags & NLM_F_DUMP_INTR);
    std::vector<u8> p3 = dump_part(all, &cb, 4096, &ret);
    // An empty part marks the end of the dump.
    EXPECT_TRUE(p3.empty());
}

} // namespace
