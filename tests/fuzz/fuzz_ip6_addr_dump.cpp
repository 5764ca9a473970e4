// IPv6 multicast (58) and anycast (62) address dumps of arbitrary bytes
// over interfaces whose groups and anycast addresses the input joins and
// leaves. Each dump, read through buffers of the size the input picks,
// sends only whole messages of its own type, each naming a device and an
// address that device holds at that moment, every held address of the
// devices asked for exactly once (a resumed dump loses and repeats
// nothing), and nothing at all when refused. No dump changes what is held.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>
#include "fuzz_netdev.h"
#include "fuzz_fib.h"
#include "fuzz_neigh_seeds.h"
#include "fuzz_skb.h"
#include <sys/mman.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include "seam.h"
#include "seam_rtnl.h"
#include <net/addrconf.h>
#include <net/addrconf_msg.h>
#include <net/dev_path.h>
#include <net/ndisc.h>
#include <net/icmpv6.h>
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ipv6_mcast.h>
#include <net/sock.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <uapi/route_msg.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>

namespace {

using namespace std::string_view_literals;

constexpr u16 GETMULTICAST = 58, GETANYCAST = 62;
constexpr int IFA_ANYCAST_ATTR = 5, IFA_MULTICAST_ATTR = 7;
constexpr int NDEVS = 3;

sock ksk;

using held = std::set<std::tuple<int, std::vector<u8>>>; // (ifindex, address)

// What the name space's devices hold now, read straight from their lists.
held holdings(u16 type)
{
    held out;
    net_device *dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        const int ifindex = dev->ifindex;
        if (type == GETMULTICAST) {
            for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next)
                out.insert({ifindex, std::vector<u8>(mc->group.s6_addr, mc->group.s6_addr + 16)});
        } else {
            for (ipv6_anycast *ac = idev->anycast_addresses; ac; ac = ac->next)
                out.insert({ifindex, std::vector<u8>(ac->addr.s6_addr, ac->addr.s6_addr + 16)});
        }
    }
    return out;
}

// One message of a dump: its device and address.
std::tuple<int, std::vector<u8>> parse(const nlmsghdr *h, u16 type, unsigned int left)
{
    if (h->nlmsg_len < (u32)nlmsg_msg_size(8) || h->nlmsg_len > left || h->nlmsg_type != type ||
        !(h->nlmsg_flags & NLM_F_MULTI))
        abort();
    const u8 *ifm = static_cast<const u8 *>(nlmsg_data(h));
    if (ifm[0] != AF_INET6 || ifm[1] != 128)
        abort();
    const int want = type == GETMULTICAST ? IFA_MULTICAST_ATTR : IFA_ANYCAST_ATTR;
    const netlink_attribute *a = nla_find(nlmsg_attrdata(h, 8), nlmsg_attrlen(h, 8), want);
    if (!a || nla_len(a) != 16)
        abort();
    const u8 *addr = static_cast<const u8 *>(nla_data(a));
    return {(int)get_unaligned<u32>(ifm + 4), std::vector<u8>(addr, addr + 16)};
}

void dump(u16 type, const u8 *msg, size_t len, bool strict, unsigned int room)
{
    if (len < NLMSG_HDRLEN || len > 512)
        return;
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags |= NLM_F_DUMP;
    const held before = holdings(type);
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_cb(req)->portid = 77;
    netlink_ack_info ack{};
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = nlh;
    cb.extack = &ack;
    cb.strict_check = strict;
    rtnl_dumpit_func dumpit = seam_rtnl_dumpit(AF_INET6, type);
    if (!dumpit)
        abort();
    std::vector<std::tuple<int, std::vector<u8>>> seen;
    int refused = 0;
    for (int round = 0;; round++) {
        if (round == 64)
            abort(); // no headway with room for a message
        skbuff *skb = alloc_skb(room, GFP_KERNEL);
        skb->sk = &ksk;
        rtnl_lock();
        const int ret = dumpit(skb, &cb);
        rtnl_unlock();
        if (ret >= 0 && (unsigned int)ret != skb->len)
            abort();
        for (unsigned int off = 0; off < skb->len;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data + off);
            if (skb->len - off < NLMSG_HDRLEN)
                abort();
            seen.push_back(parse(h, type, skb->len - off));
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
        skb->sk = nullptr;
        kfree_skb(skb);
        if (ret <= 0) {
            refused = ret;
            break;
        }
    }
    if (holdings(type) != before)
        abort();
    if (refused) {
        // Only a strict request is refused, before anything is sent.
        if (refused != -EINVAL || !strict || !seen.empty())
            abort();
    } else {
        const int asked = len >= (size_t)nlmsg_msg_size(8) ? (int)get_unaligned<u32>(msg + NLMSG_HDRLEN + 4) : 0;
        held want;
        for (const auto &e : before)
            if (!asked || std::get<0>(e) == asked)
                want.insert(e);
        const held got(seen.begin(), seen.end());
        if (got.size() != seen.size() || got != want)
            abort();
    }
    req->sk = nullptr;
    kfree_skb(req);
    free(nlh);
}

// Joined through the interfaces' own calls, counted, left again at the end.
std::map<std::tuple<int, int, std::vector<u8>>, int> joined; // (kind, device, address) -> users

void change(bool anycast, bool join, int dev, const u8 *tail)
{
    in6_addr a{};
    memcpy(a.s6_addr, tail, 16);
    if (anycast) {
        a.s6_addr[0] = 0x20; // a global unicast address
    } else {
        a.s6_addr[0] = 0xff;
        a.s6_addr[1] = (u8)(0x0e | (a.s6_addr[1] & 0x30));
    }
    net_device *d = fuzz_netdev::devs[dev];
    auto key = std::make_tuple((int)anycast, dev, std::vector<u8>(a.s6_addr, a.s6_addr + 16));
    rtnl_lock();
    if (join) {
        const int err = anycast ? ipv6_dev_ac_inc(d, &a) : ipv6_dev_mc_inc(d, &a);
        if (!err)
            joined[key]++;
        else if (err != -ENOMEM)
            abort();
    } else if (joined.count(key)) {
        if (anycast ? ipv6_dev_ac_dec(d, &a) : ipv6_dev_mc_dec(d, &a))
            abort();
        if (!--joined[key])
            joined.erase(key);
    }
    rtnl_unlock();
}

void leave_all()
{
    rtnl_lock();
    for (const auto &[key, users] : joined) {
        const auto &[anycast, dev, bytes] = key;
        in6_addr a;
        memcpy(a.s6_addr, bytes.data(), 16);
        for (int n = 0; n < users; n++)
            if (anycast ? ipv6_dev_ac_dec(fuzz_netdev::devs[dev], &a) : ipv6_dev_mc_dec(fuzz_netdev::devs[dev], &a))
                abort();
    }
    rtnl_unlock();
    joined.clear();
}

held start_mc, start_ac;

// Pages with per-CPU areas (the interfaces' counters), then the device core
// and the routing notifiers (fz0 and fz1 up).
void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    flow_dissector_descs_init();
    fuzz_fib::start();
    softnet_start();
}

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    memory();
    ksk.sk_net = &init_net;
    // Start-up's order up to the addresses, without the steps that make
    // control sockets (ICMPv6, MLD: no family here, and MLD's reports go to
    // the links' sender): the name space's record, neighbour discovery,
    // routes, the anycast hash.
    if (register_pernet_subsys(&ipv6_net_ops) || ndisc_subsys_init() || ip6_route_subsys_init() || ipv6_anycast_hash_init() || addrconf_init())
        abort();
    rtnl_lock();
    for (int i = 0; i < NDEVS; i++)
        if (IS_ERR_OR_NULL(ipv6_find_idev(fuzz_netdev::devs[i])))
            abort();
    rtnl_unlock();
    start_mc = holdings(GETMULTICAST);
    start_ac = holdings(GETANYCAST);
}

// Records: op (bits 0-1: 0 join, 1 leave, 2 dump; bit 2 anycast; bits
// 3-4 device or, for a dump, bit 3 strict and bits 4-5 the buffer size),
// then for a join or leave 16 address bytes, for a dump a length (2
// bytes, little-endian) and the request from its header on.
const std::string_view seeds[] = {
    // a group on fz1, an anycast address on fz0, both dumps whole and in pieces
    "\x08\xff\x0e\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x42\x04\x20\x01\x0d\xb8\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07\x32\x18\x00\x18\x00\x00\x00\x00\x00\x01\x03\x05\x00\x00"
    "\x00\x00\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x06\x18\x00\x18\x00\x00\x00\x00\x00\x01\x03"
    "\x05\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x12\x18\x00\x18\x00\x00\x00\x00"
    "\x00\x01\x03\x05\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00"sv,
    // a strict dump of one device, a strict one with a stray attribute,
    // a loose one of an index no device has
    "\x0a\x18\x00\x18\x00\x00\x00\x00\x00\x01\x03\x05\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00\x02"
    "\x00\x00\x00\x0e\x20\x00\x20\x00\x00\x00\x00\x00\x01\x03\x05\x00\x00\x00\x00\x00\x00\x00\x0a\x00"
    "\x00\x00\x00\x00\x00\x00\x08\x00\x01\x00\x00\x00\x00\x00\x02\x18\x00\x18\x00\x00\x00\x00\x00\x01"
    "\x03\x05\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00\xff\xff\xff\xff"sv,
};

int one_input(const uint8_t *data, size_t size)
{
    start();
    for (int n = 0; n < 24 && size >= 1; n++) {
        const uint8_t op = data[0];
        data++;
        size--;
        if ((op & 3) == 2) {
            if (size < 2)
                break;
            size_t len = data[0] | (size_t)data[1] << 8;
            data += 2;
            size -= 2;
            if (len > size)
                len = size;
            dump(op & 4 ? GETANYCAST : GETMULTICAST, data, len, op >> 3 & 1, 60u + 100u * ((op >> 4) & 3));
            data += len;
            size -= len;
        } else if ((op & 3) < 2) {
            if (size < 16)
                break;
            change(op & 4, (op & 3) == 0, ((op >> 3) & 3) % NDEVS, data);
            data += 16;
            size -= 16;
        }
    }
    leave_all();
    if (holdings(GETMULTICAST) != start_mc || holdings(GETANYCAST) != start_ac)
        abort();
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
