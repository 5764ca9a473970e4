// Checking an IPv6 packet seen by a snooping bridge as an MLD message.
#pragma once
#include <morvu/types.h>
#include <net/mld.h>

struct skbuff;

constexpr u8 ICMPV6_MRDISC_ADV = 151;

// Sizes of the message layouts a snooper reads.
constexpr unsigned int MLD_V1_LEN = 24;     // and the head of every message
constexpr unsigned int MLD_V2_QUERY_LEN = 28;
constexpr unsigned int MLD_V2_REPORT_LEN = 8;

// 0 for a well-formed MLD message with the transport header on it;
// -ENOMSG for a packet without ICMPv6 behind a hop-by-hop header;
// -ENODATA for other ICMPv6; -EINVAL for a broken packet.
[[nodiscard]] int ipv6_mc_check_mld(skbuff *skb);
// 0 when the ICMPv6 checksum over the pseudo-header holds.
u16 ipv6_mc_validate_checksum(skbuff *skb);
