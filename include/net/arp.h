// ARP: the IPv4 neighbour table, ARP packets on the wire and the legacy
// ARP requests of the socket ioctls.
#pragma once
#include <morvu/types.h>
#include <net/neighbour.h>
#include <morvu/skbuff.h>
#include <uapi/socket.h>
#include <morvu/uaccess.h>
#include <morvu/netdevice.h>

struct net_namespace;
struct skbuff;
struct ptype_handler;
struct ipv4_route;

// One ARP entry, under address 0, serves every next hop of a loopback or
// point-to-point link: the key its table files and finds it by.
inline __be32 arp_entry_key(const net_device *dev, __be32 ip)
{
    return (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : ip;
}

// Hardware types this code tells apart.
constexpr u16 ARPHRD_NETROM = 0;
constexpr u16 ARPHRD_ETHER = 1;
constexpr u16 ARPHRD_AX25 = 3;
constexpr u16 ARPHRD_IEEE802 = 6;
constexpr u16 ARPHRD_DLCI = 15;
constexpr u16 ARPHRD_IEEE1394 = 24;
constexpr u16 ARPHRD_INFINIBAND = 32;
constexpr u16 ARPHRD_FDDI = 774;
constexpr u16 ARPHRD_IPGRE = 778;

constexpr u16 ARPOP_REQUEST = 1;
constexpr u16 ARPOP_REPLY = 2;
constexpr u16 AX25_P_IP = 0xcc;

// The fixed part of an ARP packet; addresses follow it.
struct arphdr {
    __be16 ar_hrd;
    __be16 ar_pro;
    u8 ar_hln;
    u8 ar_pln;
    __be16 ar_op;
};
static_assert(sizeof(arphdr) == 8);

// Header and addresses for a device's address length.
inline unsigned int arp_hdr_len_for(u16 type, unsigned int addr_len)
{
    if (type == ARPHRD_IEEE1394)
        return sizeof(arphdr) + addr_len + 2 * 4;
    return sizeof(arphdr) + 2 * (addr_len + 4);
}
unsigned int arp_hdr_len(const net_device *dev);

// The legacy request record of SIOCDARP, SIOCGARP and SIOCSARP.
struct arpreq {
    sockaddr arp_pa;
    sockaddr arp_ha;
    int arp_flags;
    sockaddr arp_netmask;
    char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);

constexpr int ATF_COM = 0x02;
constexpr int ATF_PERM = 0x04;
constexpr int ATF_PUBL = 0x08;
constexpr int ATF_NETMASK = 0x20;
constexpr int ATF_DONTPUB = 0x40;

constexpr unsigned int SIOCDARP = 0x8953;
constexpr unsigned int SIOCGARP = 0x8954;
constexpr unsigned int SIOCSARP = 0x8955;

extern neigh_table arp_tbl;
extern ptype_handler arp_packet_type;

void arp_start();
// Fills the table's callbacks and defaults; arp_start does it first.
void arp_tbl_setup();

u32 arp_key_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd);
bool arp_key_match(const neighbour *n, const void *pkey);
// The table's hash of an address (as it lies in memory) on a device.
inline u32 arp_hash_word(u32 key, const net_device *dev, const u32 *hash_rnd)
{
    const u32 dev_hash = (u32)(uintptr_t)dev ^ (u32)((u64)(uintptr_t)dev >> 16 >> 16);
    return (key ^ dev_hash) * hash_rnd[0];
}
// The same through the table's own callbacks, out of line: the key stays
// a value here, so callers keep no stack slot for it.
neighbour *arp_lookup_noref_callbacks(neigh_table *tbl, __be32 key, net_device *dev);
// The table's entry for key on dev, or null, with the hash and the
// compare in line (the output path's lookup of every packet); under RCU.
inline neighbour *arp_lookup_noref(neigh_table *tbl, __be32 key, net_device *dev)
{
    if (tbl->hash != arp_key_hash || tbl->key_eq != arp_key_match)
        return arp_lookup_noref_callbacks(tbl, key, dev);
    // Every read goes through the pointer before it, which orders it after
    // the release store that published that pointer: no barrier.
    neigh_hash_table *nht = rcu_dereference(tbl->nht);
    const u32 h = arp_hash_word(key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (neighbour *n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
        if (n->dev == dev && neigh_key_eq32(n, &key))
            return n;
    }
    return nullptr;
}
int arp_key_is_multicast(const void *pkey);
int arp_entry_init(neighbour *neigh);
void arp_request_send(neighbour *neigh, skbuff *skb);
void arp_unresolved_drop(neighbour *neigh, skbuff *skb);
void arp_proxy_redo(skbuff *skb);

int arp_multicast_hwaddr(__be32 addr, u8 *haddr, const net_device *dev, int dir);

skbuff *arp_create(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
                   const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(skbuff *skb);
void arp_send(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);
void arp_send_with_route(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip,
                         const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw,
                         const ipv4_route *rt);

int arp_receive(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
struct sock;
int arp_packet_handle(net_namespace *net, sock *sk, skbuff *skb);

// Called by the IPv4 socket ioctl with a user pointer to an arpreq.
[[nodiscard]] int arp_legacy_ioctl(net_namespace *net, unsigned int cmd, void __user *arg);

int arp_entry_invalidate(net_device *dev, __be32 ip, bool force);
void arp_flush_device(net_device *dev);

// /proc/net/arp on the neighbour iterator (a neigh_seq_state reader).
struct seq_operations;
extern const seq_operations arp_seq_ops;

// The flags a user sees for an entry's state.
int arp_state_to_flags(const neighbour *neigh);
