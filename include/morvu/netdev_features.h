// Offload feature bits of a network device. Bit i is the feature that
// netdev_feature_names[i] names, the order the ethtool interfaces show; the
// static_asserts below tie every constant to its name, so a bit is written
// here once and everywhere else by name.
#pragma once
#include <morvu/types.h>

using netdev_features_t = u64;

// These are bit positions, not masks. Use them as shift counts and as row numbers of
// netdev_feature_names; use the NETIF_F_ constants without _BIT for testing or setting a features
// word. Renumbering one means moving its string to the matching row as well, and for the
// segmentation bits from 16 to 34 it also breaks the tie to the gso types, which depend on the
// distance from NETIF_F_GSO_SHIFT.
enum : unsigned int {
    NETIF_F_SG_BIT = 0,
    NETIF_F_IP_CSUM_BIT = 1,
    // 2 has no feature
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_IPV6_CSUM_BIT = 4,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
    NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
    NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
    NETIF_F_VLAN_CHALLENGED_BIT = 10,
    NETIF_F_GSO_BIT = 11,
    NETIF_F_LLTX_BIT = 12,
    NETIF_F_NETNS_LOCAL_BIT = 13,
    NETIF_F_GRO_BIT = 14,
    NETIF_F_LRO_BIT = 15,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_GSO_ROBUST_BIT = 17,
    NETIF_F_TSO_ECN_BIT = 18,
    NETIF_F_TSO_MANGLEID_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_FSO_BIT = 21,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_GRE_CSUM_BIT = 23,
    NETIF_F_GSO_IPXIP4_BIT = 24,
    NETIF_F_GSO_IPXIP6_BIT = 25,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
    NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
    NETIF_F_GSO_PARTIAL_BIT = 28,
    NETIF_F_GSO_TUNNEL_REMCSUM_BIT = 29,
    NETIF_F_GSO_SCTP_BIT = 30,
    NETIF_F_GSO_ESP_BIT = 31,
    // 32 has no feature
    NETIF_F_GSO_UDP_L4_BIT = 33,
    NETIF_F_GSO_FRAGLIST_BIT = 34,
    NETIF_F_FCOE_CRC_BIT = 35,
    NETIF_F_SCTP_CRC_BIT = 36,
    NETIF_F_FCOE_MTU_BIT = 37,
    NETIF_F_NTUPLE_BIT = 38,
    NETIF_F_RXHASH_BIT = 39,
    NETIF_F_RXCSUM_BIT = 40,
    NETIF_F_NOCACHE_COPY_BIT = 41,
    NETIF_F_LOOPBACK_BIT = 42,
    NETIF_F_RXFCS_BIT = 43,
    NETIF_F_RXALL_BIT = 44,
    NETIF_F_HW_VLAN_STAG_TX_BIT = 45,
    NETIF_F_HW_VLAN_STAG_RX_BIT = 46,
    NETIF_F_HW_VLAN_STAG_FILTER_BIT = 47,
    NETIF_F_HW_L2_FWD_OFFLOAD_BIT = 48,
    NETIF_F_HW_TC_BIT = 49,
    NETIF_F_HW_ESP_BIT = 50,
    NETIF_F_HW_ESP_TX_CSUM_BIT = 51,
    NETIF_F_RX_UDP_TUNNEL_PORT_BIT = 52,
    NETIF_F_HW_TLS_TX_BIT = 53,
    NETIF_F_HW_TLS_RX_BIT = 54,
    NETIF_F_GRO_HW_BIT = 55,
    NETIF_F_HW_TLS_RECORD_BIT = 56,
    NETIF_F_GRO_FRAGLIST_BIT = 57,
    NETIF_F_HW_MACSEC_BIT = 58,
    // One past the highest bit, so it doubles as the row count of the name table. A new feature at
    // bit 59 raises this to 60 and needs a new last string. The ceiling is 64, the width of
    // netdev_features_t.
    NETDEV_FEATURE_COUNT = 59,
};

// The feature names, indexed by bit; empty for a bit without a feature.
inline constexpr char netdev_feature_names[NETDEV_FEATURE_COUNT][32] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter",
    "vlan-challenged", "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro",
    "tx-tcp-segmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation",
    "tx-tcp6-segmentation", "tx-fcoe-segmentation", "tx-gre-segmentation", "tx-gre-csum-segmentation",
    "tx-ipxip4-segmentation", "tx-ipxip6-segmentation", "tx-udp_tnl-segmentation",
    "tx-udp_tnl-csum-segmentation", "tx-gso-partial", "tx-tunnel-remcsum-segmentation",
    "tx-sctp-segmentation", "tx-esp-segmentation", "", "tx-udp-segmentation", "tx-gso-list",
    "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu", "rx-ntuple-filter", "rx-hashing", "rx-checksum",
    "tx-nocache-copy", "loopback", "rx-fcs", "rx-all", "tx-vlan-stag-hw-insert", "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter", "l2-fwd-offload", "hw-tc-offload", "esp-hw-offload", "esp-tx-csum-hw-offload",
    "rx-udp_tunnel-port-offload", "tls-hw-tx-offload", "tls-hw-rx-offload", "rx-gro-hw", "tls-hw-record",
    "rx-gro-list", "macsec-hw-offload",
};

// True when the table's name for the bit equals the given string exactly, not just as a prefix. It
// is constexpr so that the static_asserts can run it during compilation, where a bit at or past
// NETDEV_FEATURE_COUNT is a compile error rather than a stray read. At run time the caller must
// keep the bit in range. For bit 2 or 32, whose rows are empty, only an empty string matches.
constexpr bool netdev_feature_named(unsigned int bit, const char *name)
{
    // Each row is a 32-byte array, which leaves 31 characters for a name and one for the
    // terminator; a longer literal does not compile. The longest now,
    // tx-tunnel-remcsum-segmentation, has 30.
    const char *s = netdev_feature_names[bit];
    // Stopping at the end of the table's name is enough to protect both strings: if the argument
    // ends first, its terminator differs from the current table character and the loop stops there
    // too.
    while (*s && *s == *name) {
        s++;
        name++;
    }
    // Equal only if both strings ended together. Bit 14 against "rx-gro-hw" runs through "rx-gro",
    // then compares the terminator with '-' and gives false.
    return *s == *name;
}
// A string left out of the table or added to it shifts the rows behind it, and the first assert
// after that place stops the build. A new constant gets the same protection only once it has an
// assert of its own here.
static_assert(netdev_feature_named(NETIF_F_SG_BIT, "tx-scatter-gather"));
static_assert(netdev_feature_named(NETIF_F_IP_CSUM_BIT, "tx-checksum-ipv4"));
// This assert also guards the empty row 2. Without that placeholder the generic checksum name
// would move to row 2, row 3 would hold "tx-checksum-ipv6", and the comparison here would fail.
static_assert(netdev_feature_named(NETIF_F_HW_CSUM_BIT, "tx-checksum-ip-generic"));
static_assert(netdev_feature_named(NETIF_F_IPV6_CSUM_BIT, "tx-checksum-ipv6"));
static_assert(netdev_feature_named(NETIF_F_HIGHDMA_BIT, "highdma"));
static_assert(netdev_feature_named(NETIF_F_FRAGLIST_BIT, "tx-scatter-gather-fraglist"));
static_assert(netdev_feature_named(NETIF_F_HW_VLAN_CTAG_TX_BIT, "tx-vlan-hw-insert"));
static_assert(netdev_feature_named(NETIF_F_HW_VLAN_CTAG_RX_BIT, "rx-vlan-hw-parse"));
static_assert(netdev_feature_named(NETIF_F_HW_VLAN_CTAG_FILTER_BIT, "rx-vlan-filter"));
static_assert(netdev_feature_named(NETIF_F_VLAN_CHALLENGED_BIT, "vlan-challenged"));
static_assert(netdev_feature_named(NETIF_F_GSO_BIT, "tx-generic-segmentation"));
static_assert(netdev_feature_named(NETIF_F_LLTX_BIT, "tx-lockless"));
static_assert(netdev_feature_named(NETIF_F_NETNS_LOCAL_BIT, "netns-local"));
// This name is a prefix of the ones at bits 55 and 57, "rx-gro-hw" and "rx-gro-list", which is why
// the comparison has to cover the terminator.
static_assert(netdev_feature_named(NETIF_F_GRO_BIT, "rx-gro"));
static_assert(netdev_feature_named(NETIF_F_LRO_BIT, "rx-lro"));
static_assert(netdev_feature_named(NETIF_F_TSO_BIT, "tx-tcp-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_ROBUST_BIT, "tx-gso-robust"));
static_assert(netdev_feature_named(NETIF_F_TSO_ECN_BIT, "tx-tcp-ecn-segmentation"));
static_assert(netdev_feature_named(NETIF_F_TSO_MANGLEID_BIT, "tx-tcp-mangleid-segmentation"));
static_assert(netdev_feature_named(NETIF_F_TSO6_BIT, "tx-tcp6-segmentation"));
static_assert(netdev_feature_named(NETIF_F_FSO_BIT, "tx-fcoe-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_GRE_BIT, "tx-gre-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_GRE_CSUM_BIT, "tx-gre-csum-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_IPXIP4_BIT, "tx-ipxip4-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_IPXIP6_BIT, "tx-ipxip6-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_UDP_TUNNEL_BIT, "tx-udp_tnl-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT, "tx-udp_tnl-csum-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_PARTIAL_BIT, "tx-gso-partial"));
static_assert(netdev_feature_named(NETIF_F_GSO_TUNNEL_REMCSUM_BIT, "tx-tunnel-remcsum-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_SCTP_BIT, "tx-sctp-segmentation"));
static_assert(netdev_feature_named(NETIF_F_GSO_ESP_BIT, "tx-esp-segmentation"));
// Row 33 directly follows the empty row 32, so this is the first assert that notices if that
// placeholder is lost.
static_assert(netdev_feature_named(NETIF_F_GSO_UDP_L4_BIT, "tx-udp-segmentation"));
// Not to be confused with NETIF_F_FRAGLIST at bit 6: that one is about scatter-gather through
// fragment lists, this one is a segmentation feature inside NETIF_F_GSO_MASK.
static_assert(netdev_feature_named(NETIF_F_GSO_FRAGLIST_BIT, "tx-gso-list"));
static_assert(netdev_feature_named(NETIF_F_FCOE_CRC_BIT, "tx-checksum-fcoe-crc"));
// Despite its checksum name this feature is not part of NETIF_F_CSUM_MASK, which holds bits 1, 3
// and 4; code that clears the mask leaves this bit as it was.
static_assert(netdev_feature_named(NETIF_F_SCTP_CRC_BIT, "tx-checksum-sctp"));
static_assert(netdev_feature_named(NETIF_F_FCOE_MTU_BIT, "fcoe-mtu"));
static_assert(netdev_feature_named(NETIF_F_NTUPLE_BIT, "rx-ntuple-filter"));
static_assert(netdev_feature_named(NETIF_F_RXHASH_BIT, "rx-hashing"));
static_assert(netdev_feature_named(NETIF_F_RXCSUM_BIT, "rx-checksum"));
static_assert(netdev_feature_named(NETIF_F_NOCACHE_COPY_BIT, "tx-nocache-copy"));
static_assert(netdev_feature_named(NETIF_F_LOOPBACK_BIT, "loopback"));
static_assert(netdev_feature_named(NETIF_F_RXFCS_BIT, "rx-fcs"));
static_assert(netdev_feature_named(NETIF_F_RXALL_BIT, "rx-all"));
static_assert(netdev_feature_named(NETIF_F_HW_VLAN_STAG_TX_BIT, "tx-vlan-stag-hw-insert"));
static_assert(netdev_feature_named(NETIF_F_HW_VLAN_STAG_RX_BIT, "rx-vlan-stag-hw-parse"));
static_assert(netdev_feature_named(NETIF_F_HW_VLAN_STAG_FILTER_BIT, "rx-vlan-stag-filter"));
static_assert(netdev_feature_named(NETIF_F_HW_L2_FWD_OFFLOAD_BIT, "l2-fwd-offload"));
static_assert(netdev_feature_named(NETIF_F_HW_TC_BIT, "hw-tc-offload"));
static_assert(netdev_feature_named(NETIF_F_HW_ESP_BIT, "esp-hw-offload"));
static_assert(netdev_feature_named(NETIF_F_HW_ESP_TX_CSUM_BIT, "esp-tx-csum-hw-offload"));
static_assert(netdev_feature_named(NETIF_F_RX_UDP_TUNNEL_PORT_BIT, "rx-udp_tunnel-port-offload"));
static_assert(netdev_feature_named(NETIF_F_HW_TLS_TX_BIT, "tls-hw-tx-offload"));
static_assert(netdev_feature_named(NETIF_F_HW_TLS_RX_BIT, "tls-hw-rx-offload"));
static_assert(netdev_feature_named(NETIF_F_GRO_HW_BIT, "rx-gro-hw"));
static_assert(netdev_feature_named(NETIF_F_HW_TLS_RECORD_BIT, "tls-hw-record"));
static_assert(netdev_feature_named(NETIF_F_GRO_FRAGLIST_BIT, "rx-gro-list"));
// Bit 58 is the last row, NETDEV_FEATURE_COUNT - 1. If the count were raised without a new string,
// the extra row would be zero-filled and read as a bit without a feature.
static_assert(netdev_feature_named(NETIF_F_HW_MACSEC_BIT, "macsec-hw-offload"));

// The cast has to come before the shift. A plain 1 is an int, and shifting it by 32 or more is
// undefined, which would hit the features from bit 33 upward. The same form is kept for the low
// bits so that a constant can be moved without changing its expression.
constexpr netdev_features_t NETIF_F_SG = (netdev_features_t)1 << NETIF_F_SG_BIT;
constexpr netdev_features_t NETIF_F_IP_CSUM = (netdev_features_t)1 << NETIF_F_IP_CSUM_BIT;
constexpr netdev_features_t NETIF_F_HW_CSUM = (netdev_features_t)1 << NETIF_F_HW_CSUM_BIT;
constexpr netdev_features_t NETIF_F_IPV6_CSUM = (netdev_features_t)1 << NETIF_F_IPV6_CSUM_BIT;
constexpr netdev_features_t NETIF_F_HIGHDMA = (netdev_features_t)1 << NETIF_F_HIGHDMA_BIT;
constexpr netdev_features_t NETIF_F_FRAGLIST = (netdev_features_t)1 << NETIF_F_FRAGLIST_BIT;
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = (netdev_features_t)1 << NETIF_F_HW_VLAN_CTAG_TX_BIT;
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_RX = (netdev_features_t)1 << NETIF_F_HW_VLAN_CTAG_RX_BIT;
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_FILTER = (netdev_features_t)1 << NETIF_F_HW_VLAN_CTAG_FILTER_BIT;
// Bit 10, value 0x400, sits in two groups below: one lower device that has it is enough to give it
// to the stacked device, and ethtool cannot change it on either.
constexpr netdev_features_t NETIF_F_VLAN_CHALLENGED = (netdev_features_t)1 << NETIF_F_VLAN_CHALLENGED_BIT;
// Bit 11 lies below NETIF_F_GSO_SHIFT and therefore outside NETIF_F_GSO_MASK. Clearing the mask
// removes the offers for single gso types but leaves this general switch on.
constexpr netdev_features_t NETIF_F_GSO = (netdev_features_t)1 << NETIF_F_GSO_BIT;
constexpr netdev_features_t NETIF_F_LLTX = (netdev_features_t)1 << NETIF_F_LLTX_BIT;
constexpr netdev_features_t NETIF_F_NETNS_LOCAL = (netdev_features_t)1 << NETIF_F_NETNS_LOCAL_BIT;
constexpr netdev_features_t NETIF_F_GRO = (netdev_features_t)1 << NETIF_F_GRO_BIT;
constexpr netdev_features_t NETIF_F_LRO = (netdev_features_t)1 << NETIF_F_LRO_BIT;
constexpr netdev_features_t NETIF_F_TSO = (netdev_features_t)1 << NETIF_F_TSO_BIT;
constexpr netdev_features_t NETIF_F_GSO_ROBUST = (netdev_features_t)1 << NETIF_F_GSO_ROBUST_BIT;
constexpr netdev_features_t NETIF_F_TSO_ECN = (netdev_features_t)1 << NETIF_F_TSO_ECN_BIT;
constexpr netdev_features_t NETIF_F_TSO_MANGLEID = (netdev_features_t)1 << NETIF_F_TSO_MANGLEID_BIT;
constexpr netdev_features_t NETIF_F_TSO6 = (netdev_features_t)1 << NETIF_F_TSO6_BIT;
constexpr netdev_features_t NETIF_F_FSO = (netdev_features_t)1 << NETIF_F_FSO_BIT;
constexpr netdev_features_t NETIF_F_GSO_GRE = (netdev_features_t)1 << NETIF_F_GSO_GRE_BIT;
constexpr netdev_features_t NETIF_F_GSO_GRE_CSUM = (netdev_features_t)1 << NETIF_F_GSO_GRE_CSUM_BIT;
constexpr netdev_features_t NETIF_F_GSO_IPXIP4 = (netdev_features_t)1 << NETIF_F_GSO_IPXIP4_BIT;
constexpr netdev_features_t NETIF_F_GSO_IPXIP6 = (netdev_features_t)1 << NETIF_F_GSO_IPXIP6_BIT;
constexpr netdev_features_t NETIF_F_GSO_UDP_TUNNEL = (netdev_features_t)1 << NETIF_F_GSO_UDP_TUNNEL_BIT;
constexpr netdev_features_t NETIF_F_GSO_UDP_TUNNEL_CSUM = (netdev_features_t)1 << NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT;
constexpr netdev_features_t NETIF_F_GSO_PARTIAL = (netdev_features_t)1 << NETIF_F_GSO_PARTIAL_BIT;
constexpr netdev_features_t NETIF_F_GSO_TUNNEL_REMCSUM = (netdev_features_t)1 << NETIF_F_GSO_TUNNEL_REMCSUM_BIT;
constexpr netdev_features_t NETIF_F_GSO_SCTP = (netdev_features_t)1 << NETIF_F_GSO_SCTP_BIT;
constexpr netdev_features_t NETIF_F_GSO_ESP = (netdev_features_t)1 << NETIF_F_GSO_ESP_BIT;
// The first feature above the low 32 bits, 0x200000000. A features word kept in an unsigned int
// would drop it and those above it without a run-time sign, so variables must be
// netdev_features_t.
constexpr netdev_features_t NETIF_F_GSO_UDP_L4 = (netdev_features_t)1 << NETIF_F_GSO_UDP_L4_BIT;
constexpr netdev_features_t NETIF_F_GSO_FRAGLIST = (netdev_features_t)1 << NETIF_F_GSO_FRAGLIST_BIT;
constexpr netdev_features_t NETIF_F_FCOE_CRC = (netdev_features_t)1 << NETIF_F_FCOE_CRC_BIT;
constexpr netdev_features_t NETIF_F_SCTP_CRC = (netdev_features_t)1 << NETIF_F_SCTP_CRC_BIT;
constexpr netdev_features_t NETIF_F_FCOE_MTU = (netdev_features_t)1 << NETIF_F_FCOE_MTU_BIT;
constexpr netdev_features_t NETIF_F_NTUPLE = (netdev_features_t)1 << NETIF_F_NTUPLE_BIT;
constexpr netdev_features_t NETIF_F_RXHASH = (netdev_features_t)1 << NETIF_F_RXHASH_BIT;
constexpr netdev_features_t NETIF_F_RXCSUM = (netdev_features_t)1 << NETIF_F_RXCSUM_BIT;
constexpr netdev_features_t NETIF_F_NOCACHE_COPY = (netdev_features_t)1 << NETIF_F_NOCACHE_COPY_BIT;
constexpr netdev_features_t NETIF_F_LOOPBACK = (netdev_features_t)1 << NETIF_F_LOOPBACK_BIT;
constexpr netdev_features_t NETIF_F_RXFCS = (netdev_features_t)1 << NETIF_F_RXFCS_BIT;
constexpr netdev_features_t NETIF_F_RXALL = (netdev_features_t)1 << NETIF_F_RXALL_BIT;
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_TX = (netdev_features_t)1 << NETIF_F_HW_VLAN_STAG_TX_BIT;
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_RX = (netdev_features_t)1 << NETIF_F_HW_VLAN_STAG_RX_BIT;
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_FILTER = (netdev_features_t)1 << NETIF_F_HW_VLAN_STAG_FILTER_BIT;
constexpr netdev_features_t NETIF_F_HW_L2_FWD_OFFLOAD = (netdev_features_t)1 << NETIF_F_HW_L2_FWD_OFFLOAD_BIT;
constexpr netdev_features_t NETIF_F_HW_TC = (netdev_features_t)1 << NETIF_F_HW_TC_BIT;
constexpr netdev_features_t NETIF_F_HW_ESP = (netdev_features_t)1 << NETIF_F_HW_ESP_BIT;
constexpr netdev_features_t NETIF_F_HW_ESP_TX_CSUM = (netdev_features_t)1 << NETIF_F_HW_ESP_TX_CSUM_BIT;
constexpr netdev_features_t NETIF_F_RX_UDP_TUNNEL_PORT = (netdev_features_t)1 << NETIF_F_RX_UDP_TUNNEL_PORT_BIT;
constexpr netdev_features_t NETIF_F_HW_TLS_TX = (netdev_features_t)1 << NETIF_F_HW_TLS_TX_BIT;
constexpr netdev_features_t NETIF_F_HW_TLS_RX = (netdev_features_t)1 << NETIF_F_HW_TLS_RX_BIT;
constexpr netdev_features_t NETIF_F_GRO_HW = (netdev_features_t)1 << NETIF_F_GRO_HW_BIT;
constexpr netdev_features_t NETIF_F_HW_TLS_RECORD = (netdev_features_t)1 << NETIF_F_HW_TLS_RECORD_BIT;
constexpr netdev_features_t NETIF_F_GRO_FRAGLIST = (netdev_features_t)1 << NETIF_F_GRO_FRAGLIST_BIT;
constexpr netdev_features_t NETIF_F_HW_MACSEC = (netdev_features_t)1 << NETIF_F_HW_MACSEC_BIT;

// Segmentation features: bit NETIF_F_GSO_SHIFT + k is the device's offer
// to segment packets of gso type bit k (SKB_GSO_*).
constexpr unsigned int NETIF_F_GSO_SHIFT = NETIF_F_TSO_BIT;
// The top end of the segmentation range. With the shift at 16 and this at 34, k runs from 0 to 18.
// A new segmentation feature beyond bit 34 must move this constant too, or the mask below will
// miss it.
constexpr unsigned int NETIF_F_GSO_LAST_BIT = NETIF_F_GSO_FRAGLIST_BIT;
// The first factor has bits 0 to 34 set, 0x7FFFFFFFF; the second removes bits 0 to 15, 0xFFFF.
// What remains is 0x7FFFF0000, bits 16 to 34. Bit 32 is included although it names no feature,
// because the range must stay unbroken for the shift between gso types and features.
constexpr netdev_features_t NETIF_F_GSO_MASK =
    (((netdev_features_t)1 << (NETIF_F_GSO_LAST_BIT + 1)) - 1) & ~(((netdev_features_t)1 << NETIF_F_GSO_SHIFT) - 1);

// Groups.
constexpr netdev_features_t NETIF_F_CSUM_MASK = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
// Bits 16, 18, 19 and 20, or 0x1D0000. NETIF_F_GSO_ROBUST at bit 17 lies between them but is no
// TCP segmentation kind, so the group is spelled out by name and not built as a range.
constexpr netdev_features_t NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6;
// The TCP group plus bit 30, giving 0x401D0000. It feeds NETIF_F_ONE_FOR_ALL below, so a feature
// added here also changes what a stacked device takes over from a single lower device.
constexpr netdev_features_t NETIF_F_GSO_SOFTWARE = NETIF_F_ALL_TSO | NETIF_F_GSO_SCTP;
// The tunnel kinds at bits 22 to 27, 0xFC00000. NETIF_F_GSO_PARTIAL and NETIF_F_GSO_TUNNEL_REMCSUM
// follow at 28 and 29 but are not members, so code that wants them must add them by name.
constexpr netdev_features_t NETIF_F_GSO_ENCAP_ALL = NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 |
                                                   NETIF_F_GSO_IPXIP6 | NETIF_F_GSO_UDP_TUNNEL |
                                                   NETIF_F_GSO_UDP_TUNNEL_CSUM;
// A stacked device has these when one of its lower devices has them...
constexpr netdev_features_t NETIF_F_ONE_FOR_ALL = NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ROBUST | NETIF_F_SG |
                                                 NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED;
// ...and these only when all of them have them.
constexpr netdev_features_t NETIF_F_ALL_FOR_ALL = NETIF_F_NOCACHE_COPY | NETIF_F_FSO;
// Turned off in the lower devices when the upper one turns it off.
constexpr netdev_features_t NETIF_F_UPPER_DISABLES = NETIF_F_LRO;
// Never changeable through ethtool.
constexpr netdev_features_t NETIF_F_NEVER_CHANGE = NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
