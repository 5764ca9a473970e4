// IPv6 address messages without the address tables: parsing a request,
// writing an address, and the lifetimes they report and the lifetime
// check applies.
#include <net/addrconf_msg.h>
#include <net/addrconf.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <uapi/route_msg.h>

namespace {

// Turns address requests into an ifa6_request, writes addresses out as netlink messages, and works
// out how much of a lifetime is left. The fill functions open a message, write its fixed header by
// byte offset, append attributes, then either end the message or cancel it. Reported lifetimes and
// the lifetime check both take their age from age_seconds, so they agree on when an address runs
// out. Callers pass in the current time.
constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// The position in the table is the attribute number, so entries must not be reordered. The parser
// below copies addresses and cache information without checking their lengths itself.
const nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
    {},
    pol(NLA_TYPE_UNSPEC, 16),                    // 1 address
    pol(NLA_TYPE_UNSPEC, 16),                    // 2 local
    {},                                          // 3
    {},                                          // 4
    {},                                          // 5
    pol(NLA_TYPE_UNSPEC, sizeof(ifa_cacheinfo)), // 6 cache information
    {},                                          // 7
    pol(NLA_TYPE_U32),                           // 8 flags
    pol(NLA_TYPE_U32),                           // 9 route priority
    pol(NLA_TYPE_S32),                           // 10 target name space
    pol(NLA_TYPE_U8),                            // 11 protocol
};

// One byte each for family, prefix length, flags and scope, then the interface index in four bytes
// at offset 4.
constexpr int IFADDRMSG_LEN = 8;

int scope_to_rt_scope(int scope)
{
    if (scope & IPV6_ADDR_LOOPBACK)
        return RT_SCOPE_HOST;
    if (scope & IPV6_ADDR_LINKLOCAL)
        return RT_SCOPE_LINK;
    if (scope & IPV6_ADDR_SITELOCAL)
        return RT_SCOPE_SITE;
    return RT_SCOPE_UNIVERSE;
}

// Seconds of age; a stamp from the future is age 0.
u64 age_seconds(unsigned long tstamp, unsigned long now)
{
    // The signed difference survives a wrap of the tick counter: a stamp 10 ticks before the wrap
    // and a now of 190 give 200.
    const long d = (long)(now - tstamp);
    // Part seconds are dropped: with HZ at 100, 299 ticks are 2 seconds.
    return d > 0 ? (u64)d / HZ : 0;
}

// Moves *next to the moment this lifetime ends, if that is sooner; it never moves it later. The
// signed comparison keeps the order right across a counter wrap.
void lower(unsigned long *next, unsigned long tstamp, u32 secs)
{
    const unsigned long at = tstamp + (unsigned long)((u64)secs * HZ);
    if ((long)(at - *next) < 0)
        *next = at;
}

} // namespace

int inet6_addr_msg_parse(const nlmsghdr *nlh, ifa6_request *req, netlink_ack_info *extack)
{
    // Makes sure the fixed header is there before its bytes are read below.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(IFADDRMSG_LEN))
        return -EINVAL;
    const netlink_attribute *tb[IFA_MAX + 1];
    const int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, IFADDRMSG_LEN), nlmsg_attrlen(nlh, IFADDRMSG_LEN),
                                ifa_ipv6_policy, 0, extack);
    if (err < 0)
        return err;
    const auto *ifm = static_cast<const u8 *>(nlmsg_data(nlh));
    *req = ifa6_request{};
    // The local address wins when both are given, since on a point-to-point link IFA_ADDRESS names
    // the peer.
    const netlink_attribute *a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    if (!a)
        return -EINVAL;
    ipv6_addr_copy(req->addr.s6_addr, nla_data(a));
    req->plen = ifm[1];
    req->ifindex = (int)get_unaligned<u32>(ifm + 4);
    // The header has only 8 bits for flags, so the 32-bit attribute replaces them when it is
    // present.
    req->flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm[2];
    // A request without cache information asks for an address that does not run out.
    req->valid_lft = INFINITY_LIFE_TIME;
    req->preferred_lft = INFINITY_LIFE_TIME;
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
        req->valid_lft = ci.ifa_valid;
        req->preferred_lft = ci.ifa_prefered;
    }
    if (tb[IFA_RT_PRIORITY]) {
        req->rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
        // Lets the caller tell an explicit priority of 0 from none given.
        req->has_rt_priority = true;
    }
    if (tb[IFA_PROTO])
        req->proto = *static_cast<const u8 *>(nla_data(tb[IFA_PROTO]));
    return 0;
}

// Infinite lifetimes stay infinite and the others stop at 0 instead of wrapping: valid 100,
// preferred 40 and age 60 leave 40 and 0.
void ipv6_addr_lifetimes_left(u32 valid_lft, u32 preferred_lft, unsigned long tstamp, unsigned long now,
                              u32 *valid_left, u32 *preferred_left)
{
    const u64 age = age_seconds(tstamp, now);
    *valid_left = valid_lft == INFINITY_LIFE_TIME ? INFINITY_LIFE_TIME : (age < valid_lft ? (u32)(valid_lft - age) : 0);
    *preferred_left = preferred_lft == INFINITY_LIFE_TIME
                          ? INFINITY_LIFE_TIME
                          : (age < preferred_lft ? (u32)(preferred_lft - age) : 0);
}

// Decides what is due for one address now. The caller must set *next beforehand, as it is only
// ever lowered, which lets one value collect the earliest deadline over several addresses.
ipv6_lifetime_action ipv6_addr_lifetime_step(u32 valid_lft, u32 preferred_lft, u32 flags, unsigned long tstamp,
                                             unsigned long now, unsigned long *next)
{
    // Such an address never expires, but it can still be deprecated once.
    if ((flags & IFA_F_PERMANENT) || valid_lft == INFINITY_LIFE_TIME) {
        if (preferred_lft != INFINITY_LIFE_TIME && !(flags & IFA_F_DEPRECATED)) {
            if (age_seconds(tstamp, now) >= preferred_lft)
                return ipv6_lifetime_action::deprecate;
            lower(next, tstamp, preferred_lft);
        }
        return ipv6_lifetime_action::keep;
    }
    const u64 age = age_seconds(tstamp, now);
    if (age >= valid_lft)
        return ipv6_lifetime_action::expire;
    lower(next, tstamp, valid_lft);
    // The deprecated flag keeps an address from being reported for deprecation again on each pass.
    if (preferred_lft == INFINITY_LIFE_TIME || (flags & IFA_F_DEPRECATED))
        return ipv6_lifetime_action::keep;
    // With valid 100, preferred 40 and age 60, *next has already been lowered to the expiry at 100
    // seconds when this returns deprecate.
    if (age >= preferred_lft)
        return ipv6_lifetime_action::deprecate;
    lower(next, tstamp, preferred_lft);
    return ipv6_lifetime_action::keep;
}

// Counts optional attributes too, so it is an upper bound. An attribute added to inet6_ifaddr_fill
// needs its room here.
size_t inet6_ifaddr_msg_size()
{
    return (size_t)(nlmsg_align(IFADDRMSG_LEN) + nla_total_size(16) + nla_total_size(16) +
                    nla_total_size(sizeof(ifa_cacheinfo)) + nla_total_size(4) + nla_total_size(4) +
                    nla_total_size(1));
}

int inet6_ifaddr_fill(skbuff *skb, const inet6_ifaddr *ifp, unsigned long now, u32 portid, u32 seq, int event,
                      u16 flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, IFADDRMSG_LEN, flags);
    if (!nlh)
        return -EMSGSIZE;
    u8 *ifm = static_cast<u8 *>(nlmsg_data(nlh));
    ifm[0] = AF_INET6;
    ifm[1] = (u8)ifp->prefix_len;
    // Keeps the low 8 bits only; IFA_FLAGS below carries the full value.
    ifm[2] = (u8)ifp->flags;
    ifm[3] = (u8)scope_to_rt_scope(ifp->scope);
    put_unaligned<u32>((u32)ifp->idev->ifdev->ifindex, ifm + 4);
    ifa_cacheinfo ci;
    if (ifp->flags & IFA_F_PERMANENT) {
        ci.ifa_valid = ci.ifa_prefered = INFINITY_LIFE_TIME;
        // A permanent address may still stop being preferred.
        if (ifp->prefered_lft != INFINITY_LIFE_TIME) {
            // Receives the valid time, which is infinite here and already stored.
            u32 v;
            ipv6_addr_lifetimes_left(INFINITY_LIFE_TIME, ifp->prefered_lft, ifp->tstamp, now, &v, &ci.ifa_prefered);
        }
    } else {
        ipv6_addr_lifetimes_left(ifp->valid_lft, ifp->prefered_lft, ifp->tstamp, now, &ci.ifa_valid,
                                 &ci.ifa_prefered);
    }
    // The tick counter does not start at zero, so its initial value is subtracted to count from
    // boot.
    ci.cstamp = jiffies_to_clock_t((u32)(ifp->cstamp - (u32)INITIAL_JIFFIES64));
    ci.tstamp = jiffies_to_clock_t((u32)(ifp->tstamp - (u32)INITIAL_JIFFIES64));
    if (nla_put(skb, IFA_ADDRESS, 16, ifp->addr.s6_addr) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci) ||
        nla_put_u32(skb, IFA_FLAGS, ifp->flags) ||
        (ifp->rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifp->rt_priority))) {
        // Removes the half-written message, so the buffer keeps only complete ones.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Writes a bare address with no lifetimes of its own. The caller picks the attribute type, and
// scope must already be an RT_SCOPE value, as it is not translated here.
int inet6_ifacaddr_fill(skbuff *skb, int ifindex, int scope, const in6_addr *addr, int attr, unsigned long cstamp,
                        unsigned long tstamp, u32 portid, u32 seq, int event, u16 flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, IFADDRMSG_LEN, flags);
    if (!nlh)
        return -EMSGSIZE;
    u8 *ifm = static_cast<u8 *>(nlmsg_data(nlh));
    ifm[0] = AF_INET6;
    ifm[1] = 128;
    ifm[2] = (u8)IFA_F_PERMANENT;
    ifm[3] = (u8)scope;
    put_unaligned<u32>((u32)ifindex, ifm + 4);
    ifa_cacheinfo ci;
    ci.ifa_valid = ci.ifa_prefered = INFINITY_LIFE_TIME;
    ci.cstamp = jiffies_to_clock_t((u32)(cstamp - (u32)INITIAL_JIFFIES64));
    ci.tstamp = jiffies_to_clock_t((u32)(tstamp - (u32)INITIAL_JIFFIES64));
    if (nla_put(skb, attr, 16, addr->s6_addr) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}
