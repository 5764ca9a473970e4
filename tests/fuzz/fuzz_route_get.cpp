// Get-route requests (type 26) of arbitrary bytes against a namespace with
// a loopback device, an addressed link, a gateway route and reject
// routes, lenient and strict. A refused request sends nothing; an answered
// one sends exactly one whole route message to its sender; no route is
// left attached to anything once the request is done.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_netdev.h"
#include "fuzz_neigh_seeds.h"
#include "../host/net/arp_start.h"
#include "seam.h"
#include "seam_rtnl.h"
#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <uapi/in.h>

namespace {

using namespace std::string_view_literals;

// Records: flags (bit 0 strict), length (2 bytes, little-endian), then the
// request from its netlink header on; the header's length is the record's.
#define HDR "\x00\x00\x00\x00\x1a\x00\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00"
#define RTM(dl, sl, flags) "\x02" dl sl "\x00\x00\x00\x00\x00" flags
const std::string_view seeds[] = {
    // output route to the gateway route, then the same as a FIB match
    "\x00\x24\x00" HDR RTM("\x20", "\x00", "\x00\x00\x00\x00") "\x08\x00\x01\x00\x0a\x02\x03\x04"
    "\x00\x24\x00" HDR RTM("\x20", "\x00", "\x00\x20\x00\x00") "\x08\x00\x01\x00\x0a\x02\x03\x04"sv,
    // input: martian, limited broadcast from nowhere, no route
    "\x00\x34\x00" HDR RTM("\x20", "\x20", "\x00\x00\x00\x00") "\x08\x00\x01\x00\x7f\x00\x00\x01"
    "\x08\x00\x02\x00\x0a\x01\x00\x05\x08\x00\x03\x00\x03\x00\x00\x00"
    "\x00\x34\x00" HDR RTM("\x20", "\x20", "\x00\x00\x00\x00") "\x08\x00\x01\x00\xff\xff\xff\xff"
    "\x08\x00\x02\x00\x00\x00\x00\x00\x08\x00\x03\x00\x03\x00\x00\x00"
    "\x00\x34\x00" HDR RTM("\x20", "\x20", "\x00\x00\x00\x00") "\x08\x00\x01\x00\xc0\x00\x02\x01"
    "\x08\x00\x02\x00\x0a\x01\x00\x05\x08\x00\x03\x00\x03\x00\x00\x00"sv,
    // strict: destination length 24, a gateway attribute, bad flags
    "\x01\x24\x00" HDR RTM("\x18", "\x00", "\x00\x00\x00\x00") "\x08\x00\x01\x00\x0a\x02\x03\x04"
    "\x01\x2c\x00" HDR RTM("\x20", "\x00", "\x00\x00\x00\x00") "\x08\x00\x01\x00\x0a\x02\x03\x04"
    "\x08\x00\x05\x00\x0a\x01\x00\xfe"
    "\x01\x24\x00" HDR RTM("\x20", "\x00", "\x04\x00\x00\x00") "\x08\x00\x01\x00\x0a\x02\x03\x04"sv,
    // reject routes, protocol and ports, output interface, mark and uid
    "\x00\x24\x00" HDR RTM("\x20", "\x00", "\x00\x00\x00\x00") "\x08\x00\x01\x00\x0a\x03\x00\x01"
    "\x00\x4c\x00" HDR RTM("\x20", "\x00", "\x00\x00\x00\x00") "\x08\x00\x01\x00\x0a\x01\x00\x09"
    "\x05\x00\x1b\x00\x06\x00\x00\x00\x06\x00\x1c\x00\x04\xd2\x00\x00\x06\x00\x1d\x00\x00\x50\x00\x00"
    "\x08\x00\x04\x00\x03\x00\x00\x00\x08\x00\x10\x00\x07\x00\x00\x00"sv,
    // a short header; an attribute running past the end
    "\x00\x14\x00" HDR "\x02\x20\x00\x00"
    "\x00\x24\x00" HDR RTM("\x20", "\x00", "\x00\x00\x00\x00") "\x40\x00\x01\x00\x0a\x02\x03\x04"sv,
};

net_device *link_dev, *lo_dev;

inline constexpr netdev_ops lo_ops = {.ndo_open = fuzz_netdev::open_ok, .ndo_stop = fuzz_netdev::stop_ok};
void lo_setup(net_device *dev)
{
    dev->dev_ops = &lo_ops;
    dev->mtu = 65536;
    dev->flags = IFF_LOOPBACK;
}

void add_addr(net_device *dev, u32 addr, u8 plen)
{
    in_ifaddr *ifa = inet_ifaddr_alloc();
    ifa->ifa_local = ifa->ifa_address = addr;
    ifa->ifa_prefixlen = plen;
    ifa->ifa_mask = inet_make_mask(plen);
    ifa->ifa_broadcast = addr | ~ifa->ifa_mask;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (inet_ifaddr_insert(ifa, nullptr, 0, nullptr))
        __builtin_trap();
}

void add_route(u32 dst, u8 len, u8 type, u32 gw)
{
    fib_route_config c{};
    c.fc_dst = dst;
    c.fc_dst_len = len;
    c.fc_type = type;
    c.fc_table = RT_TABLE_MAIN;
    c.fc_protocol = RTPROT_BOOT;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    if (gw) {
        c.fc_gw_family = AF_INET;
        c.fc_gw4 = gw;
    }
    fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    if (!tb || fib_trie_route_insert(&init_net, tb, &c, nullptr))
        __builtin_trap();
}

u32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

void start()
{
    static bool started;
    fuzz_netdev::start();
    if (started)
        return;
    started = true;
    // The device harness registered the sysctl tree already.
    if (fib_trie_caches_init() || register_pernet_subsys(&ipv4_devconf_ops))
        __builtin_trap();
    // The kernel starts these first: the forwarding table's namespace set-up
    // joins the notifier and rules cores, and interface records take their
    // ARP parameters from the ARP table.
    if (fib_notifier_init() || fib_rules_init())
        __builtin_trap();
    arp_host_table_start();
    rtnl_af_register(&inet_af_ops);
    if (fib_net_register() || ip_idents_init(64ul << 20))
        __builtin_trap();
    rt_uncached_start();
    kmem_cache *c = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, 0, nullptr);
    if (!c)
        __builtin_trap();
    ipv4_dst_ops.kmem_cachep = c;
    ipv4_dst_blackhole_ops.kmem_cachep = c;
    // Routes are real entries: their last release frees them.
    seam_dst_real_release = true;
    if (register_pernet_subsys(&rt_genid_ops) || register_netdevice_notifier(&in_device_netdev_event) ||
        register_netdevice_notifier(&fib_netdev_notifier) || register_inetaddr_notifier(&fib_ifaddr_notifier))
        __builtin_trap();
    rtnl_lock();
    lo_dev = alloc_netdev_mqs(0, "rlo", NET_NAME_USER, lo_setup, 1, 1);
    link_dev = alloc_netdev_mqs(0, "rf0", NET_NAME_USER, fuzz_netdev::setup, 1, 1);
    if (!lo_dev || !link_dev || register_netdevice(lo_dev) || register_netdevice(link_dev))
        __builtin_trap();
    if (dev_change_flags(lo_dev, lo_dev->flags | IFF_UP, nullptr) ||
        dev_change_flags(link_dev, link_dev->flags | IFF_UP, nullptr))
        __builtin_trap();
    if (!init_net.loopback_dev)
        init_net.loopback_dev = lo_dev;
    add_addr(link_dev, ip4(10, 1, 0, 1), 24);
    add_route(ip4(10, 2, 0, 0), 16, RTN_UNICAST, ip4(10, 1, 0, 254));
    add_route(ip4(10, 3, 0, 0), 16, RTN_UNREACHABLE, 0);
    add_route(ip4(10, 4, 0, 0), 16, RTN_PROHIBIT, 0);
    rtnl_unlock();
}

bool allowed(int err)
{
    switch (err) {
    case -EINVAL:
    case -ENODEV:
    case -ENETUNREACH:
    case -EHOSTUNREACH:
    case -EACCES:
    case -EOPNOTSUPP:
    case -ERANGE:
    case -EMSGSIZE:
        return true;
    default:
        return false;
    }
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    sock ksk{};
    ksk.sk_net = &init_net;
    for (int n = 0; n < 16 && size >= 3; n++) {
        const bool strict = data[0] & 1;
        size_t len = data[1] | (size_t)data[2] << 8;
        data += 3;
        size -= 3;
        if (len > size)
            len = size;
        const uint8_t *msg = data;
        data += len;
        size -= len;
        if (len < NLMSG_HDRLEN || len > 2048)
            continue;
        auto *nlh = static_cast<nlmsg_header *>(malloc(len));
        memcpy(nlh, msg, len);
        nlh->nlmsg_len = (u32)len;
        nlh->nlmsg_type = 26;
        skbuff *req = alloc_skb(0, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->portid = 77;
        netlink_ack_info ack{};
        seam_rtnl_strict = strict;
        seam_rtnl_sent_count = 0;
        const s64 before = atomic64_read(&ipv4_dst_ops.entries);
        const int err = inet_route_get_request(req, nlh, &ack);
        if (err) {
            if (!allowed(err) || seam_rtnl_sent_count)
                abort();
        } else {
            if (seam_rtnl_sent_count != 1 || seam_rtnl_log[0].kind != 1 || seam_rtnl_log[0].pid != 77)
                abort();
            const auto *h = reinterpret_cast<const nlmsg_header *>(seam_rtnl_log[0].bytes);
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len != seam_rtnl_log[0].len ||
                h->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg)))
                abort();
            if (static_cast<const rtmsg *>(nlmsg_data(h))->rtm_family != AF_INET)
                abort();
        }
        // Routes made for the query are freed with it or owned by a next
        // hop: at most the two slots of each next hop can stay.
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        if (atomic64_read(&ipv4_dst_ops.entries) > before + 2)
            abort();
        req->sk = nullptr;
        kfree_skb(req);
        free(nlh);
    }
    seam_rtnl_strict = false;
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
