// The Ethernet link layer: the 14-byte header, address rules, receive
// classification, the header operations and the device defaults.
#pragma once
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <morvu/byteorder.h>
#include <morvu/string.h>

struct neighbour;
struct sockaddr;

struct ethhdr {
    u8 h_dest[ETH_ALEN];
    u8 h_source[ETH_ALEN];
    u16 h_proto; // network order
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);

inline ethhdr *eth_hdr(const skbuff *skb) { return reinterpret_cast<ethhdr *>(skb_mac_header(skb)); }
inline bool is_zero_ether_addr(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
inline bool is_multicast_ether_addr(const u8 *a) { return a[0] & 1; }
inline bool is_broadcast_ether_addr(const u8 *a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
inline bool is_valid_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
// Addresses in frames and records sit on even bytes: three halfwords then.
inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
    if (!((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 1)) {
        const auto *x = reinterpret_cast<const mem_half_alias *>(a);
        const auto *y = reinterpret_cast<const mem_half_alias *>(b);
        return !((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]));
    }
    return mem_equal(a, b, ETH_ALEN);
}
inline void ether_addr_copy(u8 *dst, const u8 *src) { __builtin_memcpy(dst, src, ETH_ALEN); }

// A neighbour's cached link header: the Ethernet header ends at byte 16.
constexpr unsigned int HH_DATA_MOD = 16;
struct header_cache_entry {
    unsigned int hh_len;
    u32 hh_lock_seq;
    unsigned long hh_data[HH_DATA_MOD / sizeof(unsigned long)];
};

// A device's link-header operations.
struct link_header_ops {
    int (*create)(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                  unsigned int len);
    int (*parse)(const skbuff *skb, unsigned char *haddr);
    int (*cache)(const neighbour *neigh, header_cache_entry *hh, u16 type);
    void (*cache_update)(header_cache_entry *hh, const net_device *dev, const unsigned char *haddr);
    bool (*validate)(const char *ll_header, unsigned int len);
    u16 (*parse_protocol)(const skbuff *skb);
};
extern const link_header_ops eth_header_ops;

int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len);
int eth_header_parse(const skbuff *skb, unsigned char *haddr);
u16 eth_header_parse_protocol(const skbuff *skb);
int eth_header_cache(const neighbour *neigh, header_cache_entry *hh, u16 type);
// The header bytes of a received frame worth having linear.
u32 eth_get_headlen(const net_device *dev, const void *data, u32 len);
struct list_head;
// Receive offload of tunnelled Ethernet; eth_offload_init registers it.
skbuff *eth_gro_receive(list_head *head, skbuff *skb);
int eth_gro_complete(skbuff *skb, int nhoff);
int eth_offload_init();
void eth_header_cache_update(header_cache_entry *hh, const net_device *dev, const unsigned char *haddr);
// Sets the packet's device and type and returns its protocol (network order).
u16 eth_type_trans(skbuff *skb, net_device *dev);
void ether_setup(net_device *dev);
net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
inline net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }
struct device;
// An Ethernet device freed when dev's driver unbinds.
net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs);
inline net_device *devm_alloc_etherdev(device *dev, int sizeof_priv)
{
    return devm_alloc_etherdev_mqs(dev, sizeof_priv, 1, 1);
}
[[nodiscard]] int eth_prepare_mac_addr_change(net_device *dev, void *p);
void eth_commit_mac_addr_change(net_device *dev, void *p);
[[nodiscard]] int eth_mac_addr(net_device *dev, void *p);
[[nodiscard]] int eth_validate_addr(net_device *dev);
[[nodiscard]] int eth_platform_get_mac_address(device *dev, u8 *mac_addr);
// The device's non-volatile "mac-address" cell: 0, -EINVAL for a cell that
// is not one station address, or the error of getting or reading it.
[[nodiscard]] int nvmem_get_mac_address(device *dev, u8 *mac_addr);
struct nvmem_cell;
// The station address a "mac-address" cell (or an error pointer for one)
// holds: exactly six bytes of a valid address, or -EINVAL. Puts the cell.
[[nodiscard]] int nvmem_cell_mac_address(nvmem_cell *cell, u8 *mac_addr);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
