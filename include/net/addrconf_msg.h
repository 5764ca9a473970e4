// IPv6 address messages of family 10: a request parsed into what it asks,
// an address written as a message, and the lifetime arithmetic the
// messages and the lifetime check share.
#pragma once
#include <morvu/types.h>
#include <uapi/in6.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

struct inet6_ifaddr;

constexpr int RTM_GETMULTICAST = 58;
constexpr int RTM_GETANYCAST = 62;

constexpr int IFA_ADDRESS = 1;
constexpr int IFA_LOCAL = 2;
constexpr int IFA_ANYCAST = 5;
constexpr int IFA_CACHEINFO = 6;
constexpr int IFA_MULTICAST = 7;
constexpr int IFA_FLAGS = 8;
constexpr int IFA_RT_PRIORITY = 9;
constexpr int IFA_TARGET_NETNSID = 10;
constexpr int IFA_PROTO = 11;
constexpr int IFA_MAX = 11;

constexpr unsigned int RTNLGRP_IPV6_IFADDR = 9;

struct ifa_cacheinfo {
    u32 ifa_prefered;
    u32 ifa_valid;
    u32 cstamp; // hundredths of a second since boot
    u32 tstamp;
};
static_assert(sizeof(ifa_cacheinfo) == 16);

// An address request: new, delete or get.
struct ifa6_request {
    in6_addr addr;
    unsigned int plen;
    int ifindex;
    u32 flags; // IFA_FLAGS, else the header's byte
    u32 valid_lft;
    u32 preferred_lft;
    u32 rt_priority;
    bool has_rt_priority;
    u8 proto;
};

// Parses a new or delete request (type 20 or 21): the address (IFA_LOCAL
// before IFA_ADDRESS), lifetimes (infinite without IFA_CACHEINFO), flags,
// route priority. 0 or a negative error.
[[nodiscard]] int inet6_addr_msg_parse(const nlmsghdr *nlh, ifa6_request *req, netlink_ack_info *extack);

// Lifetimes left at now (jiffies) of an address stamped at tstamp:
// infinite stays infinite, the rest count down to 0 in whole seconds.
void ipv6_addr_lifetimes_left(u32 valid_lft, u32 preferred_lft, unsigned long tstamp, unsigned long now,
                              u32 *valid_left, u32 *preferred_left);

// What the lifetime check does with an address at now, and when it must
// look again (jiffies, only lowered).
enum class ipv6_lifetime_action { keep, deprecate, expire };
ipv6_lifetime_action ipv6_addr_lifetime_step(u32 valid_lft, u32 preferred_lft, u32 flags, unsigned long tstamp,
                                             unsigned long now, unsigned long *next);

// The message of one address; 0 or -EMSGSIZE (nothing left behind).
size_t inet6_ifaddr_msg_size();
[[nodiscard]] int inet6_ifaddr_fill(skbuff *skb, const inet6_ifaddr *ifp, unsigned long now, u32 portid, u32 seq,
                                    int event, u16 flags);
// The message of a group or anycast address of a device (types 58, 62).
[[nodiscard]] int inet6_ifacaddr_fill(skbuff *skb, int ifindex, int scope, const in6_addr *addr, int attr,
                                      unsigned long cstamp, unsigned long tstamp, u32 portid, u32 seq, int event,
                                      u16 flags);
