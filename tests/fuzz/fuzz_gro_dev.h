// The device the receive-offload fuzz targets feed: up, with GRO, a NAPI
// context that polls nothing, the IPv4 and GRE offload records and the
// target's IPv4 handler at the top. Made once per process.
#pragma once
#include <cstdlib>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/gro.h>
#include <net/protocol.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>

inline int fuzz_gro_no_poll(napi_context *, int) { return 0; }

inline net_device *fuzz_gro_device(const char *pattern, ptype_handler *handler, napi_context *napi)
{
    net_device *dev = alloc_netdev_mqs(0, pattern, NET_NAME_ENUM, ether_setup, 1, 1);
    if (!dev)
        abort();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(dev->dev_addr, mac, 6);
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    dev->features |= NETIF_F_GRO;
    softnet_start();
    dev_add_pack(handler);
    if (ipv4_offload_init() || gre_offload_register())
        abort();
    netif_napi_add(dev, napi, fuzz_gro_no_poll, NAPI_POLL_WEIGHT);
    return dev;
}
