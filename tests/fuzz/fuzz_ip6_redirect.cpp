// ICMPv6 redirect bodies (target, destination, neighbour-discovery
// options, a redirected header among them or not) on fz0, applied to the
// real routes: a route through the router fe80::5 covers 2001:db8:2::/48.
// A redirect changes no tree route; one the receiver must refuse (forwarding
// on, redirects off, a multicast destination, a target neither the
// destination nor link-local unicast, malformed options) learns nothing and
// touches no neighbour entry; one that adds an exception leaves a clone for
// its destination through the target, with the gateway flag unless on-link
// (found by a lookup of the destination when the redirected header, which
// picks the route, quotes that destination).
#include "fuzz_ipv6_rx.h"
#include "fuzz_ip6_routes.h"
#include <net/ndisc.h>
#include <net/ipv6.h>
#include <morvu/jiffies.h>

namespace {

using namespace std::string_view_literals;

constexpr u8 ROUTER[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
constexpr u8 BEHIND[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2};
constexpr u8 NEW_ROUTER[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Input: control byte (bit 0 forwarding on, bit 1 redirects off, bit 2 the
// destination is 2001:db8:2::<byte 1>, bit 3 the target is fe80::2, bit 4
// the sender is not the router, bit 5 the redirect quotes nothing even
// when a redirected header is there), byte 1, then the 40-byte body from
// the type on (type and code are set) and the options.
const std::string_view seeds[] = {
    // to fe80::2 with its link address
    "\x0c\x05\x89\x00\x00\x00\x00\x00\x00\x00\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02"
    "\x20\x01\x0d\xb8\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x02\x01\x02\x00\x00\x00\x00\x22"sv,
    // on-link, with a redirected header quoting an echo request
    "\x04\x07\x89\x00\x00\x00\x00\x00\x00\x00\x20\x01\x0d\xb8\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07"
    "\x20\x01\x0d\xb8\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x04\x07\x00\x00\x00\x00\x00\x00\x60\x00"
    "\x00\x00\x00\x08\x3a\x40\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x20\x01\x0d\xb8"
    "\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x80\x00\x00\x00\x00\x01\x00\x01"sv,
    // a link address option of the wrong size, forwarding on
    "\x0d\x05\x89\x00\x00\x00\x00\x00\x00\x00\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02"
    "\x20\x01\x0d\xb8\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x02\x02\x02\x00\x00\x00\x00\x22\x00\x00"
    "\x00\x00\x00\x00\x00\x00"sv,
};

fib6_info *gateway_route;

void add_gateway_route()
{
    net_namespace *net = &init_net;
    fib6_table *table = fib6_new_table(net, RT_TABLE_MAIN);
    fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
    fib6_nh_config cfg{};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_ifindex = fuzz_ipv6_rx::dev()->ifindex;
    netlink_ack_info ack{};
    if (!table || !rt || fib6_nexthop_init(net, &rt->fib6_nh[0], &cfg, GFP_KERNEL, &ack))
        abort();
    fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
    nhc->nhc_gw_family = AF_INET6;
    memcpy(nhc->nhc_gw.ipv6, ROUTER, 16);
    rt->fib6_table = table;
    memcpy(rt->fib6_dst.addr, BEHIND, 16);
    rt->fib6_dst.plen = 48;
    rt->fib6_metric = 1024;
    rt->fib6_type = RTN_UNICAST;
    rt->fib6_flags = RTF_UP | RTF_GATEWAY;
    fib6_request_info info{};
    info.nl_net = net;
    rtnl_lock();
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    if (fib6_tree_add(&table->tb6_root, rt, &info, &ack))
        abort();
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
    rtnl_unlock();
    gateway_route = rt; // the creation count stays here
}

int flush_cb(fib6_info *rt, void *)
{
    fib6_route_exceptions_flush(rt);
    return 0;
}

u32 cached() { return fib6_net(&init_net)->rt6_stats->fib_rt_cache; }

bool refusable(const u8 *body, int len, const inet6_dev *idev, const net_device *dev)
{
    const u8 *target = body + 8, *dest = body + 24;
    if (len < 40 || dest[0] == 0xff || idev->settings.forwarding || !idev->settings.accept_redirects)
        return true;
    const bool on_link = !memcmp(target, dest, 16);
    if (!on_link && ipv6_addr_type(reinterpret_cast<const in6_addr *>(target)) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
        return true;
    ndisc_options nd;
    if (!ndisc_parse_options(body + 40, len - 40, &nd))
        return true;
    const u8 *o = nd.opt[ND_OPT_TARGET_LL_ADDR];
    return o && (unsigned int)(o[1] << 3) != ((dev->addr_len + 2 + 7) & ~7u);
}

int one_input(const uint8_t *data, size_t size)
{
    fuzz_ipv6_rx::start();
    fuzz_ip6_routes::start();
    if (!gateway_route) {
        add_gateway_route();
        fuzz_ip6_routes::initial.push_back(gateway_route);
    }
    if (size < 2 || size > 1200)
        return 0;
    const u8 ctl = data[0];
    net_device *dev = fuzz_ipv6_rx::dev();
    inet6_dev *idev = &fuzz_ipv6_rx::idev;
    idev->settings.forwarding = ctl & 1;
    idev->settings.accept_redirects = !(ctl & 2);

    std::vector<u8> body(data + 2, data + size);
    if (body.size() < 40)
        body.resize(size & 1 ? body.size() : 40, 0);
    if (body.size() >= 40) {
        body[0] = NDISC_REDIRECT;
        body[1] = 0;
        if (ctl & 4) {
            memcpy(body.data() + 24, BEHIND, 16);
            body[39] = data[1];
        }
        if (ctl & 8)
            memcpy(body.data() + 8, NEW_ROUTER, 16);
    }
    const int len = (int)body.size();

    skbuff *skb = alloc_skb(40 + (unsigned)len + 16, GFP_KERNEL);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40 + (unsigned)len));
    memset(p, 0, 40);
    p[0] = 0x60;
    p[4] = (u8)(len >> 8);
    p[5] = (u8)len;
    p[6] = NEXTHDR_ICMP;
    p[7] = 255;
    memcpy(p + 8, ROUTER, 16);
    if (ctl & 16)
        p[23] = 9;
    memcpy(p + 24, fuzz_ipv6_rx::LOCAL, 16);
    memcpy(p + 40, body.data(), (size_t)len);
    skb_reset_network_header(skb);
    __skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    skb->dev = dev;

    const std::string before = fuzz_ip6_routes::picture();
    const u32 cached_before = cached();
    const int neigh_before = atomic_read(&nd_tbl.entries);
    const bool refuse = refusable(body.data(), len, idev, dev);

    // As neighbour discovery hands it on: through the quoted packet's
    // handler when a redirected header is there, else by its destination.
    ndisc_options nd;
    const u8 *rd = len >= 40 && ndisc_parse_options(body.data() + 40, len - 40, &nd) ? nd.opt[ND_OPT_REDIRECT_HDR]
                                                                                      : nullptr;
    // The quoted packet picks the route; the clone is for the message's
    // destination, which only then is behind that route when they agree.
    bool dest_routed = true;
    if (rd && !(ctl & 32) && (rd[1] << 3) - 8 >= 40) {
        const unsigned int off = (unsigned int)(rd + 8 - body.data());
        dest_routed = !memcmp(rd + 8 + 24, body.data() + 24, 16);
        __skb_pull(skb, off);
        icmpv6_deliver_error(skb, NDISC_REDIRECT, 0, 0);
    } else {
        ip6_redirect_from_ndisc(skb, &init_net, dev->ifindex);
    }
    kfree_skb(skb);
    jiffies = jiffies + 1;

    if (fuzz_ip6_routes::picture() != before)
        abort(); // a redirect never changes a route of the trees
    const u32 cached_after = cached();
    if (cached_after > cached_before + 1)
        abort();
    if (refuse && (cached_after != cached_before || atomic_read(&nd_tbl.entries) != neigh_before)) {
        fprintf(stderr, "a refused redirect changed state\n");
        abort();
    }
    if (cached_after == cached_before + 1 && dest_routed) {
        // The clone is the destination's route through the target now.
        const u8 *target = body.data() + 8, *dest = body.data() + 24;
        ipv6_route *rt = rt6_lookup(&init_net, dest, nullptr, dev->ifindex, nullptr, 0);
        if (!rt || !(rt->rt6i_flags & RTF_CACHE) || memcmp(rt->rt6i_gateway, target, 16) ||
            ((rt->rt6i_flags & RTF_GATEWAY) != 0) == !memcmp(target, dest, 16))
            abort();
        dst_release(&rt->dst);
    }
    idev->settings.forwarding = 0;
    idev->settings.accept_redirects = 1;
    fib6_tree_walk_all_quiet(&init_net, flush_cb, nullptr);
    (void)neigh_ifdown(&nd_tbl, dev);
    fuzz_ip6_routes::settle();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
