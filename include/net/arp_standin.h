// What the routing code asks of ARP until ARP exists.
#pragma once
#include <morvu/types.h>

struct net_device;

// Marks the entry of an address failed so it is resolved again.
void arp_entry_invalidate(net_device *dev, __be32 ip, bool force);
// Drops the device's entries.
void arp_flush_device(net_device *dev);
// Sends an ARP packet of the given operation.
void arp_send(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);
