// Neighbour discovery: the table of IPv6 neighbours, solicitations and
// advertisements with their link-layer options, and the mapping of IPv6
// groups to link-layer groups.
#pragma once
#include <morvu/types.h>
#include <uapi/in6.h>
#include <net/neighbour.h>

struct net_device;
struct neigh_table;
struct skbuff;
struct inet6_dev;
struct inet6_ifaddr;

extern neigh_table nd_tbl;

// The table's hash of an address (as words) on a device, and its compare.
inline u32 ndisc_hash_words(const u32 *w, const net_device *dev, const u32 *hash_rnd)
{
    const u32 dev_hash = (u32)(uintptr_t)dev;
    return ((w[0] * hash_rnd[0]) ^ (w[1] * hash_rnd[1]) ^ (w[2] * hash_rnd[2]) ^ (w[3] * hash_rnd[3])) ^ dev_hash;
}
u32 ndisc_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd);
bool ndisc_key_eq(const neighbour *n, const void *pkey);
neighbour *ndisc_lookup_noref_callbacks(neigh_table *tbl, const void *key, net_device *dev);
// The table's entry for the 16-byte key on dev, or null, with the hash and
// the compare in line (the output path's lookup of every packet); under
// RCU. A key on a word is read as words.
inline neighbour *ndisc_lookup_noref(neigh_table *tbl, const u8 *key, net_device *dev)
{
    if ((reinterpret_cast<uintptr_t>(key) & 3) || tbl->hash != ndisc_hash || tbl->key_eq != ndisc_key_eq)
        return ndisc_lookup_noref_callbacks(tbl, key, dev);
    using word = u32 __attribute__((may_alias));
    const word *w = reinterpret_cast<const word *>(key);
    const u32 k[4] = {w[0], w[1], w[2], w[3]};
    neigh_hash_table *nht = __atomic_load_n(&tbl->nht, __ATOMIC_ACQUIRE);
    const u32 h = ndisc_hash_words(k, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (neighbour *n = __atomic_load_n(&nht->hash_buckets[h], __ATOMIC_ACQUIRE); n;
         n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
        if (n->dev != dev)
            continue;
        const word *p = reinterpret_cast<const word *>(n->primary_key);
        if (!((p[0] ^ k[0]) | (p[1] ^ k[1]) | (p[2] ^ k[2]) | (p[3] ^ k[3])))
            return n;
    }
    return nullptr;
}

constexpr u8 NDISC_ROUTER_SOLICITATION = 133;
constexpr u8 NDISC_ROUTER_ADVERTISEMENT = 134;
constexpr u8 NDISC_NEIGHBOUR_SOLICITATION = 135;
constexpr u8 NDISC_NEIGHBOUR_ADVERTISEMENT = 136;
constexpr u8 NDISC_REDIRECT = 137;

constexpr u8 ND_OPT_SOURCE_LL_ADDR = 1;
constexpr u8 ND_OPT_TARGET_LL_ADDR = 2;
constexpr u8 ND_OPT_PREFIX_INFO = 3;
constexpr u8 ND_OPT_REDIRECT_HDR = 4;
constexpr u8 ND_OPT_MTU = 5;
constexpr int ND_OPT_MAX = 6;

// Advertisement flags in the first word (network order bits 31, 30, 29).
constexpr u32 ND_NA_ROUTER = 0x80000000u;
constexpr u32 ND_NA_SOLICITED = 0x40000000u;
constexpr u32 ND_NA_OVERRIDE = 0x20000000u;

// The options of a message body: the first of each known type; false
// when an option has length 0 or runs past the end.
struct ndisc_options {
    const u8 *opt[ND_OPT_MAX];
};
bool ndisc_parse_options(const u8 *opt, int opt_len, ndisc_options *ndopts);
// The link-layer address of a source or target option for a device whose
// addresses are addr_len bytes, or null when the option is too short.
const u8 *ndisc_opt_addr_data(const u8 *opt, unsigned int addr_len);
// The option table of a message body received on dev: ndopts, or null
// when the options are malformed.
ndisc_options *ndisc_option_table_fill(const net_device *dev, const u8 *opt, int opt_len, ndisc_options *ndopts);

struct neighbour;
// A neighbour entry learned from a received message of type icmp6_type
// (its options in ndopts, or null): the new link address (or none), state
// and update flags.
void ndisc_neigh_entry_update(const net_device *dev, neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
                              u8 icmp6_type, const ndisc_options *ndopts);

// The link-layer group of an IPv6 group; 0 on success.
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir);

// Receive of ICMPv6 types 133-137, data at the ICMPv6 header; the packet
// stays the caller's.
void ndisc_receive(skbuff *skb);

void ndisc_send_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr);
void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt);
// The one solicitation of duplicate-address detection, and the
// announcement once it passed.
void ndisc_send_dad_probe(inet6_ifaddr *ifp);
void ndisc_send_unsol_na(inet6_ifaddr *ifp);
// The retransmit interval of the device's neighbour settings.
unsigned long ndisc_retrans_jiffies(const inet6_dev *idev);

[[nodiscard]] int ndisc_subsys_init();
void ndisc_subsys_exit();
[[nodiscard]] int ndisc_notifier_init();
void ndisc_notifier_exit();
