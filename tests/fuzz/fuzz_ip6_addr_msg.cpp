// IPv6 address, address-label and netconf messages of arbitrary bytes. Address
// requests (new 20, delete 21, get 22) go through the request parser: a
// parsed request written back as an address message parses to the same
// address, length and flags. Label requests (new 72, delete 73, get 74 and
// its dump) go through their handlers on init_net's table: a refusal or a
// dump leaves the table as it was, the table stays ordered longest prefix
// first without two equal entries, every message sent is whole, and a get
// answers what a plain scan of the table finds. Netconf requests (get 82
// and its dump) answer the settings of the index asked for, "all" (-1) or
// "default" (-2) with whole messages, a refused one sends nothing, and
// none changes a setting.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include "fuzz_netdev.h"
#include "fuzz_neigh_seeds.h"
#include "seam_rtnl.h"
#include <net/addrconf_label.h>
#include <net/addrconf_msg.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <morvu/jiffies.h>
#include <morvu/byteorder.h>
#include <net/inetdevice.h>
#include <uapi/route_msg.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

namespace {

using namespace std::string_view_literals;

constexpr u16 NEWLBL = 72, DELLBL = 73, GETLBL = 74;

struct entry {
    in6_addr prefix;
    int plen, ifindex;
    u32 label;
    bool operator==(const entry &o) const
    {
        return !memcmp(&prefix, &o.prefix, 16) && plen == o.plen && ifindex == o.ifindex && label == o.label;
    }
};

sock ksk;
inet6_dev idev0;

skbuff *request_skb()
{
    skbuff *skb = alloc_skb(0, GFP_KERNEL);
    skb->sk = &ksk;
    netlink_cb(skb)->sk = &ksk;
    netlink_cb(skb)->portid = 77;
    return skb;
}

// Every message in bytes[0, len) is whole.
void check_whole(const u8 *bytes, unsigned int len)
{
    for (unsigned int off = 0; off + NLMSG_HDRLEN <= len;) {
        const auto *h = reinterpret_cast<const nlmsghdr *>(bytes + off);
        if (h->nlmsg_len < (u32)NLMSG_HDRLEN || off + h->nlmsg_len > len)
            abort();
        off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
    }
}

entry parse_label(const nlmsghdr *h)
{
    if (h->nlmsg_type != NEWLBL || h->nlmsg_len < (u32)nlmsg_msg_size(12))
        abort();
    const u8 *b = static_cast<const u8 *>(nlmsg_data(h));
    entry e{};
    e.plen = b[2];
    e.ifindex = (int)get_unaligned<u32>(b + 4);
    const netlink_attribute *a = nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 1);
    const netlink_attribute *l = nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 2);
    if (!a || nla_len(a) != 16 || !l || nla_len(l) != 4)
        abort();
    memcpy(e.prefix.s6_addr, nla_data(a), 16);
    e.label = nla_get_u32(l);
    return e;
}

// Reads a dump of the table through buffers of room bytes.
std::vector<entry> dump(const nlmsghdr *nlh, bool strict, unsigned int room, int *err)
{
    std::vector<entry> out;
    skbuff *req = request_skb();
    netlink_ack_info ack{};
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = const_cast<nlmsghdr *>(nlh);
    cb.extack = &ack;
    cb.strict_check = strict;
    rtnl_dumpit_func dumpit = seam_rtnl_dumpit(AF_INET6, GETLBL);
    *err = 0;
    for (int round = 0; round < 64; round++) {
        skbuff *skb = alloc_skb(room, GFP_KERNEL);
        skb->sk = &ksk;
        const int ret = dumpit(skb, &cb);
        if (ret >= 0 && (unsigned int)ret != skb->len)
            abort();
        check_whole(skb->data, skb->len);
        for (unsigned int off = 0; off < skb->len;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data + off);
            out.push_back(parse_label(h));
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
        skb->sk = nullptr;
        kfree_skb(skb);
        if (ret <= 0) {
            *err = ret < 0 ? ret : 0;
            break;
        }
        // A dump that makes no headway with room for a message would never end.
        if (round == 63)
            abort();
    }
    req->sk = nullptr;
    kfree_skb(req);
    return out;
}

std::vector<entry> table()
{
    std::vector<u8> m(NLMSG_HDRLEN + 12, 0);
    auto *h = reinterpret_cast<nlmsghdr *>(m.data());
    h->nlmsg_len = (u32)m.size();
    h->nlmsg_type = GETLBL;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    int err;
    std::vector<entry> t = dump(h, false, 4096, &err);
    if (err)
        abort();
    return t;
}

bool covers(const entry &e, const in6_addr &a)
{
    return ipv6_prefix_equal(&a, &e.prefix, (unsigned int)e.plen);
}

// Longest prefix first, host bits clear, no two entries alike.
void check_shape(const std::vector<entry> &t)
{
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i].plen < 0 || t[i].plen > 128)
            abort();
        in6_addr masked = t[i].prefix;
        for (int b = t[i].plen; b < 128; b++)
            masked.s6_addr[b / 8] &= (u8) ~(0x80 >> (b % 8));
        if (memcmp(&masked, &t[i].prefix, 16))
            abort();
        if (i && t[i - 1].plen < t[i].plen)
            abort();
        for (size_t j = 0; j < i; j++)
            if (t[j].plen == t[i].plen && t[j].ifindex == t[i].ifindex && !memcmp(&t[j].prefix, &t[i].prefix, 16))
                abort();
    }
}

void label_request(u16 type, const u8 *msg, size_t len, bool strict, unsigned int room)
{
    if (len < NLMSG_HDRLEN || len > 1024)
        return;
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = type;
    seam_rtnl_strict = strict;
    seam_rtnl_sender_capable = true;
    seam_rtnl_sent_count = 0;
    const std::vector<entry> before = table();
    if (type == GETLBL && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        int err;
        const std::vector<entry> seen = dump(nlh, strict, room, &err);
        if (!err && seen != before)
            abort(); // resumed dumps lose or repeat nothing
        if (err && err != -EINVAL)
            abort();
    } else {
        skbuff *req = request_skb();
        netlink_ack_info ack{};
        rtnl_lock();
        const int err = seam_rtnl_doit(AF_INET6, type)(req, nlh, &ack);
        rtnl_unlock();
        if (err) {
            // -ERANGE: an attribute outside its policy's range.
            if (err != -EINVAL && err != -ERANGE && err != -EEXIST && err != -ESRCH && err != -ENOMEM)
                abort();
            if (table() != before)
                abort();
            if (seam_rtnl_sent_count)
                abort();
        }
        if (!err && type == GETLBL) {
            // The answer is the first entry of the table that covers the
            // address on that interface.
            if (seam_rtnl_sent_count != 1)
                abort();
            const seam_rtnl_sent &m = seam_rtnl_log[0];
            check_whole(m.bytes, m.len);
            const entry got = parse_label(reinterpret_cast<const nlmsghdr *>(m.bytes));
            const u8 *b = static_cast<const u8 *>(nlmsg_data(nlh));
            const int ifindex = (int)get_unaligned<u32>(b + 4);
            // The parser keeps the last of repeated attributes.
            const netlink_attribute *a = nullptr;
            {
                const netlink_attribute *pos;
                int rem;
                nla_for_each_attr(pos, nlmsg_attrdata(nlh, 12), nlmsg_attrlen(nlh, 12), rem)
                {
                    if (nla_type(pos) == 1)
                        a = pos;
                }
            }
            if (!a)
                abort();
            in6_addr addr;
            memcpy(addr.s6_addr, nla_data(a), 16);
            const int atype = ipv6_addr_type(&addr) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK);
            bool found = false;
            for (const entry &e : before) {
                if ((e.ifindex && e.ifindex != ifindex) || !covers(e, addr))
                    continue;
                // Entries of a special kind match only that kind.
                const in6_addr &p = e.prefix;
                const int etype = ipv6_addr_type(&p) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK);
                const bool kept = (etype == IPV6_ADDR_MAPPED && e.plen == 96) ||
                                  (etype == IPV6_ADDR_COMPATv4 && e.plen == 96) ||
                                  (etype == IPV6_ADDR_LOOPBACK && e.plen == 128);
                if (kept && etype != atype)
                    continue;
                if (!(e == got))
                    abort();
                found = true;
                break;
            }
            if (!found)
                abort();
        }
        req->sk = nullptr;
        kfree_skb(req);
    }
    check_shape(table());
    free(nlh);
}

// An address request: parsed, and when the handlers would take it,
// written back and parsed again.
void addr_request(u16 type, const u8 *msg, size_t len)
{
    if (len < NLMSG_HDRLEN || len > 1024)
        return;
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = type;
    netlink_ack_info ack{};
    ifa6_request req;
    const int err = inet6_addr_msg_parse(nlh, &req, &ack);
    if (err) {
        if (err > 0 || err == -ENOMEM)
            abort();
        free(nlh);
        return;
    }
    const u8 *ifm = static_cast<const u8 *>(nlmsg_data(nlh));
    if (req.plen != ifm[1] || req.ifindex != (int)get_unaligned<u32>(ifm + 4))
        abort();
    if (req.plen <= 128) {
        inet6_dev idev{};
        idev.ifdev = fuzz_netdev::devs[0];
        inet6_ifaddr ifp{};
        ifp.addr = req.addr;
        ifp.prefix_len = req.plen;
        ifp.flags = req.flags;
        ifp.valid_lft = req.valid_lft;
        ifp.prefered_lft = req.preferred_lft;
        ifp.rt_priority = req.rt_priority;
        ifp.scope = ipv6_addr_type(&req.addr) & IPV6_ADDR_SCOPE_MASK;
        ifp.idev = &idev;
        ifp.cstamp = ifp.tstamp = jiffies;
        skbuff *skb = alloc_skb((unsigned int)inet6_ifaddr_msg_size(), GFP_KERNEL);
        if (inet6_ifaddr_fill(skb, &ifp, jiffies, 77, 5, RTM_NEWADDR, 0))
            abort(); // the size given always suffices
        check_whole(skb->data, skb->len);
        ifa6_request again;
        if (inet6_addr_msg_parse(reinterpret_cast<nlmsghdr *>(skb->data), &again, &ack))
            abort();
        if (memcmp(&again.addr, &req.addr, 16) || again.plen != req.plen || again.flags != req.flags ||
            again.ifindex != fuzz_netdev::devs[0]->ifindex || again.rt_priority != req.rt_priority)
            abort();
        // A permanent address reports infinite validity; any other counts
        // down from what was asked.
        if ((req.flags & IFA_F_PERMANENT) ? again.valid_lft != INFINITY_LIFE_TIME : again.valid_lft > req.valid_lft)
            abort();
        kfree_skb(skb);
    }
    free(nlh);
}

// The settings a netconf message of the index names.
const ipv6_devconf *netconf_settings(int ifindex)
{
    ipv6_net_state *st = ipv6_net(&init_net);
    if (ifindex == -1)
        return &st->devconf_all;
    if (ifindex == -2)
        return &st->devconf_dflt;
    return ifindex == fuzz_netdev::devs[0]->ifindex ? &idev0.settings : nullptr;
}

// The index and forwarding setting a netconf answer carries.
void parse_netconf(const nlmsghdr *h, int *ifindex, int *forwarding)
{
    if (h->nlmsg_type != RTM_NEWNETCONF || h->nlmsg_len < (u32)nlmsg_msg_size(4) ||
        static_cast<const u8 *>(nlmsg_data(h))[0] != AF_INET6)
        abort();
    const netlink_attribute *i = nla_find(nlmsg_attrdata(h, 4), nlmsg_attrlen(h, 4), 1);
    const netlink_attribute *f = nla_find(nlmsg_attrdata(h, 4), nlmsg_attrlen(h, 4), 2);
    if (!i || nla_len(i) != 4 || !f || nla_len(f) != 4)
        abort();
    *ifindex = (int)nla_get_u32(i);
    *forwarding = (int)nla_get_u32(f);
}

void netconf_request(const u8 *msg, size_t len, bool strict, bool dump_it, unsigned int room)
{
    if (len < NLMSG_HDRLEN || len > 1024)
        return;
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = RTM_GETNETCONF;
    seam_rtnl_strict = strict;
    seam_rtnl_sent_count = 0;
    ipv6_net_state *st = ipv6_net(&init_net);
    const ipv6_devconf all = st->devconf_all, dflt = st->devconf_dflt, dev0 = idev0.settings;
    if (dump_it) {
        skbuff *req = request_skb();
        netlink_ack_info ack{};
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = strict;
        std::vector<int> seen;
        for (int round = 0;; round++) {
            if (round == 16)
                abort(); // no headway with room for a message
            skbuff *skb = alloc_skb(room, GFP_KERNEL);
            skb->sk = &ksk;
            rtnl_lock();
            const int ret = seam_rtnl_dumpit(AF_INET6, RTM_GETNETCONF)(skb, &cb);
            rtnl_unlock();
            if (ret < 0 && ret != -EINVAL)
                abort();
            check_whole(skb->data, skb->len);
            for (unsigned int off = 0; off < skb->len;) {
                const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data + off);
                int ifindex, forwarding;
                parse_netconf(h, &ifindex, &forwarding);
                const ipv6_devconf *c = netconf_settings(ifindex);
                if (!c || c->forwarding != forwarding)
                    abort();
                seen.push_back(ifindex);
                off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
            }
            skb->sk = nullptr;
            kfree_skb(skb);
            if (ret < 0) {
                if (!seen.empty())
                    abort(); // refused before anything was sent
                break;
            }
            if (ret == 0) {
                // The device with settings, then "all" and "default", once each.
                const std::vector<int> want = {fuzz_netdev::devs[0]->ifindex, -1, -2};
                if (seen != want)
                    abort();
                break;
            }
        }
        req->sk = nullptr;
        kfree_skb(req);
    } else {
        skbuff *req = request_skb();
        netlink_ack_info ack{};
        // The handler takes the configuration lock itself.
        const int err = seam_rtnl_doit(AF_INET6, RTM_GETNETCONF)(req, nlh, &ack);
        if (err) {
            if (err != -EINVAL && err != -ERANGE)
                abort();
            if (seam_rtnl_sent_count)
                abort();
        } else {
            if (seam_rtnl_sent_count != 1)
                abort();
            const seam_rtnl_sent &m = seam_rtnl_log[0];
            check_whole(m.bytes, m.len);
            int ifindex, forwarding;
            parse_netconf(reinterpret_cast<const nlmsghdr *>(m.bytes), &ifindex, &forwarding);
            const ipv6_devconf *c = netconf_settings(ifindex);
            if (!c || c->forwarding != forwarding)
                abort();
        }
        req->sk = nullptr;
        kfree_skb(req);
    }
    if (memcmp(&all, &st->devconf_all, sizeof all) || memcmp(&dflt, &st->devconf_dflt, sizeof dflt) ||
        memcmp(&dev0, &idev0.settings, sizeof dev0))
        abort();
    free(nlh);
}

// Back to the default table after an input.
void restore(const std::vector<entry> &defaults)
{
    std::vector<entry> now = table();
    for (const entry &e : now) {
        bool is_default = false;
        for (const entry &d : defaults)
            is_default |= e == d;
        if (is_default)
            continue;
        std::vector<u8> m(NLMSG_HDRLEN + 12 + 20, 0);
        auto *h = reinterpret_cast<nlmsghdr *>(m.data());
        h->nlmsg_len = (u32)m.size();
        h->nlmsg_type = DELLBL;
        u8 *b = m.data() + NLMSG_HDRLEN;
        b[0] = AF_INET6;
        b[2] = (u8)e.plen;
        put_unaligned<u32>((u32)e.ifindex, b + 4);
        auto *a = reinterpret_cast<netlink_attribute *>(b + 12);
        a->type = 1;
        a->len = 20;
        memcpy(b + 16, e.prefix.s6_addr, 16);
        skbuff *req = request_skb();
        netlink_ack_info ack{};
        if (seam_rtnl_doit(AF_INET6, DELLBL)(req, h, &ack))
            abort();
        req->sk = nullptr;
        kfree_skb(req);
    }
    for (const entry &d : defaults) {
        bool present = false;
        for (const entry &e : table())
            present |= e == d;
        if (present)
            continue;
        std::vector<u8> m(NLMSG_HDRLEN + 12 + 20 + 8, 0);
        auto *h = reinterpret_cast<nlmsghdr *>(m.data());
        h->nlmsg_len = (u32)m.size();
        h->nlmsg_type = NEWLBL;
        h->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
        u8 *b = m.data() + NLMSG_HDRLEN;
        b[0] = AF_INET6;
        b[2] = (u8)d.plen;
        auto *a = reinterpret_cast<netlink_attribute *>(b + 12);
        a->type = 1;
        a->len = 20;
        memcpy(b + 16, d.prefix.s6_addr, 16);
        auto *l = reinterpret_cast<netlink_attribute *>(b + 32);
        l->type = 2;
        l->len = 8;
        memcpy(b + 36, &d.label, 4);
        skbuff *req = request_skb();
        netlink_ack_info ack{};
        if (seam_rtnl_doit(AF_INET6, NEWLBL)(req, h, &ack))
            abort();
        req->sk = nullptr;
        kfree_skb(req);
    }
    if (table() != defaults)
        abort();
}

const std::vector<entry> &start()
{
    static std::vector<entry> defaults;
    static bool started;
    if (started)
        return defaults;
    started = true;
    fuzz_netdev::start();
    ksk.sk_net = &init_net;
    if (ip6addrlbl_subsys_init())
        abort();
    ip6addrlbl_rtnl_register();
    // The namespace's "all" and "default" settings, and fz0's own, for
    // the netconf messages; "all" forwards so the answers differ.
    if (register_pernet_subsys(&ipv6_net_ops))
        abort();
    ipv6_net(&init_net)->devconf_all.forwarding = 1;
    idev0.ifdev = fuzz_netdev::devs[0];
    INIT_LIST_HEAD(&idev0.addresses);
    INIT_LIST_HEAD(&idev0.temp_addresses);
    refcount_set(&idev0.refs, 1);
    ipv6_devconf_defaults(&idev0.settings);
    fuzz_netdev::devs[0]->ip6_ptr = &idev0;
    inet6_netconf_register();
    defaults = table();
    if (defaults.size() != (size_t)ipv6_addr_label_default_count())
        abort();
    return defaults;
}

// Records: op (bits 0-2: 0 new address, 1 delete address, 2 get address,
// 3 new label, 4 delete label, 5 get label, 6 label dump, 7 netconf get,
// or its dump with bit 6; bit 3 strict; bits 4-5 dump buffer size), length (2 bytes, little-endian), the message
// from its header on (its length and type are set from the record).
const std::string_view seeds[] = {
    // new 2001:db8:1::1/64 with flags and lifetimes, then its delete
    "\x00\x40\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x40\x00\x00\x02\x00"
    "\x00\x00\x14\x00\x02\x00\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x14\x00\x06"
    "\x00\x2c\x01\x00\x00\x58\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x08\x00\x00\x01\x00\x00"
    "\x01\x28\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x40\x00\x00\x02\x00"
    "\x00\x00\x14\x00\x01\x00\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"sv,
    // a label for 2001:db8::/32, a get under it, the dump in small pieces, its delete
    "\x03\x34\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x20\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x14\x00\x01\x00\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x08\x00\x02\x00\x63\x00\x00\x00"
    "\x05\x2c\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x80\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x14\x00\x01\x00\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x05"
    "\x16\x1c\x00\x00\x00\x00\x00\x00\x03\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00"
    "\x04\x2c\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x20\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x14\x00\x01\x00\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"sv,
    // a mapped prefix of 120, an interface label, a get of ::1 strictly
    "\x03\x34\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x78\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x14\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xc0\x00\x02"
    "\x00\x08\x00\x02\x00\x07\x00\x00\x00"
    "\x03\x34\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x40\x00\x01\x00"
    "\x00\x00\x00\x00\x00\x00\x14\x00\x01\x00\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x08\x00\x02\x00\x08\x00\x00\x00"
    "\x0d\x2c\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x80\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x14\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x01"sv,
    // netconf get of "all", of an unknown index strictly, and the dump
    "\x07\x1c\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00"
    "\x08\x00\x01\x00\xff\xff\xff\xff"
    "\x0f\x1c\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00"
    "\x08\x00\x01\x00\x63\x00\x00\x00"
    "\x47\x14\x00\x00\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00"sv,
};

int one_input(const uint8_t *data, size_t size)
{
    const std::vector<entry> &defaults = start();
    for (int n = 0; n < 16 && size >= 3; n++) {
        const uint8_t op = data[0];
        size_t len = data[1] | (size_t)data[2] << 8;
        data += 3;
        size -= 3;
        if (len > size)
            len = size;
        const bool strict = op >> 3 & 1;
        const unsigned int room = 60u + 120u * ((op >> 4) & 3);
        switch (op & 7) {
        case 0:
            addr_request(RTM_NEWADDR, data, len);
            break;
        case 1:
            addr_request(RTM_DELADDR, data, len);
            break;
        case 2:
            addr_request(RTM_GETADDR, data, len);
            break;
        case 3:
            label_request(NEWLBL, data, len, strict, room);
            break;
        case 4:
            label_request(DELLBL, data, len, strict, room);
            break;
        case 5:
        case 6: {
            if (len >= NLMSG_HDRLEN) {
                std::string m(reinterpret_cast<const char *>(data), len);
                auto *h = reinterpret_cast<nlmsghdr *>(m.data());
                if ((op & 7) == 6)
                    h->nlmsg_flags |= NLM_F_DUMP;
                else
                    h->nlmsg_flags &= (u16)~NLM_F_DUMP;
                label_request(GETLBL, reinterpret_cast<const u8 *>(m.data()), len, strict, room);
            }
            break;
        }
        case 7:
            netconf_request(data, len, strict, op >> 6 & 1, room);
            break;
        default:
            break;
        }
        data += len;
        size -= len;
    }
    restore(defaults);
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

// What a change of "forwarding" or "disable_ipv6" does to the addresses:
// only setting writes reach it, which no netconf message makes.
void addrconf_forward_change(inet6_dev *) { abort(); }
void addrconf_disable_change(inet6_dev *) { abort(); }
