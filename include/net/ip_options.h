// IPv4 options: the parsed record every packet and socket carries, the
// option types and formats, and the parser with its writers.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/rcupdate.h>

struct net_namespace;
struct net_device;
struct skbuff;
struct dst;
struct sock_option_pointer;

// Parsed options; offsets count from the start of the IPv4 header.
struct ip_options {
    __be32 faddr; // a socket source route's first hop
    __be32 nexthop;
    u8 optlen;
    u8 srr;
    u8 rr;
    u8 ts;
    u8 state; // IPOPT_STATE_* below
    u8 router_alert;
    u8 cipso;
    u8 __pad2;
};
// Replies and the control block copy the record as bytes: its layout is
// the wire of those copies.
static_assert(offsetof(ip_options, faddr) == 0 && offsetof(ip_options, nexthop) == 4);
static_assert(offsetof(ip_options, optlen) == 8 && offsetof(ip_options, srr) == 9);
static_assert(offsetof(ip_options, rr) == 10 && offsetof(ip_options, ts) == 11);
static_assert(offsetof(ip_options, state) == 12 && offsetof(ip_options, router_alert) == 13);
static_assert(offsetof(ip_options, cipso) == 14 && offsetof(ip_options, __pad2) == 15);
static_assert(sizeof(ip_options) == 16);
// The raw option bytes that follow the record in socket and reply copies.
inline u8 *ip_options_data(ip_options *opt) { return reinterpret_cast<u8 *>(opt + 1); }
inline const u8 *ip_options_data(const ip_options *opt) { return reinterpret_cast<const u8 *>(opt + 1); }
constexpr u8 IPOPT_STATE_IS_STRICTROUTE = 0x80;
constexpr u8 IPOPT_STATE_SRR_IS_HIT = 0x40;
constexpr u8 IPOPT_STATE_IS_CHANGED = 0x20;
constexpr u8 IPOPT_STATE_RR_NEEDADDR = 0x10;
constexpr u8 IPOPT_STATE_TS_NEEDTIME = 0x08;
constexpr u8 IPOPT_STATE_TS_NEEDADDR = 0x04;

// Options a socket or cork owns, freed after a grace period; the raw
// bytes follow, their room the length rounded up to 4.
struct ip_options_record {
    rcu_callback_node rcu;
    ip_options opt;
};

// Option types; the copied flag is the type's top bit.
constexpr u8 IPOPT_COPY = 0x80;
constexpr u8 IPOPT_END = 0;
constexpr u8 IPOPT_NOOP = 1;
constexpr u8 IPOPT_RR = 7;
constexpr u8 IPOPT_TIMESTAMP = 68;
constexpr u8 IPOPT_SEC = 130;
constexpr u8 IPOPT_LSRR = 131;
constexpr u8 IPOPT_CIPSO = 134;
constexpr u8 IPOPT_SID = 136;
constexpr u8 IPOPT_SSRR = 137;
constexpr u8 IPOPT_RA = 148;
// Byte positions within an option; pointers count from 1.
constexpr int IPOPT_OPTVAL = 0;
constexpr int IPOPT_OLEN = 1;
constexpr int IPOPT_OFFSET = 2;
constexpr int IPOPT_MINOFF = 4;
// Timestamp flags (low four bits of the fourth byte).
constexpr u8 IPOPT_TS_TSONLY = 0;
constexpr u8 IPOPT_TS_TSANDADDR = 1;
constexpr u8 IPOPT_TS_PRESPEC = 3;

// Parses opt->optlen option bytes: with a packet those after its header
// (rewritten in place as a router would), without one the record's raw
// bytes (socket data, which must pass the stricter rules). 0 or -EINVAL;
// on error *info (when given) holds the offending byte's offset << 24.
[[nodiscard]] int __ip_options_compile(net_namespace *net, ip_options *opt, skbuff *skb, __be32 *info);
// As above; a packet whose options are refused is answered with a
// parameter problem pointing at the offending byte.
[[nodiscard]] int ip_options_compile(net_namespace *net, ip_options *opt, skbuff *skb);
// Source-route handling of a received packet whose route is attached.
[[nodiscard]] int ip_options_rcv_srr(skbuff *skb, net_device *dev);
// Rewrites the options of a packet being forwarded.
void ip_forward_options(skbuff *skb);
// Writes opt's bytes after the 20-byte header of an outgoing packet.
void ip_options_write(skbuff *skb, ip_options *opt, __be32 daddr, dst *rt, int is_frag);
// The options of a reply to skb, from those it was received with; room for
// 40 raw bytes must follow *dopt.
[[nodiscard]] int ip_options_build_reply(net_namespace *net, ip_options *dopt, skbuff *skb, const ip_options *sopt);
// Overwrites the options a non-first fragment does not carry.
void ip_options_strip_uncopied(skbuff *skb);
// Turns compiled socket options back into the bytes the user gave; returns
// the raw bytes.
u8 *ip_options_restore_user(ip_options *opt);
// Parses optlen bytes (0..40) into a new record that replaces *optp.
[[nodiscard]] int ip_options_from_user(net_namespace *net, ip_options_record **optp, sock_option_pointer data,
                                       int optlen);
