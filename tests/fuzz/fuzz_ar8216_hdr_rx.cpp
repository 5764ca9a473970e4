// The AR8216 header-mode receive hook on frames of 0 to 64 bytes from the
// wire. The first two bytes set the switch's tagged-port mask and the PVID
// of every port; the rest is the frame. A frame shorter than the header and
// an Ethernet header must come out empty and counted; a longer one loses
// exactly the two header bytes, and only the VLAN id bits of a tag of an
// untagged source port change.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/ar8216.h>
#include <morvu/phy.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>

namespace {

void need(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2 + 64)
        return 0;
    static bool caches = (skb_caches_init(), true);
    (void)caches;
    static ar8x_switch *sw = static_cast<ar8x_switch *>(calloc(1, sizeof(ar8x_switch)));
    static phy_device *phy = static_cast<phy_device *>(calloc(1, sizeof(phy_device)));
    static net_device *dev = static_cast<net_device *>(calloc(1, sizeof(net_device)));
    sw->vlan = 1;
    sw->vlan_tagged = data[0];
    for (int p = 0; p < AR8X_MAX_PORTS; p++) {
        sw->pvid[p] = (u16)((data[1] + p) & 15);
        sw->vlan_id[sw->pvid[p]] = (u16)(0x100 * p + data[1]);
    }
    sw->hdr_rx_short = 0;
    phy->priv = sw;
    dev->phydev = phy;
    dev->priv_flags = AR8X_IFF_HDR;

    const uint8_t *frame = data + 2;
    const size_t len = size - 2;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    need(skb != nullptr);
    skb_reserve(skb, 16);
    if (len)
        memcpy(skb_put(skb, (unsigned int)len), frame, len);
    ar8x_hdr_rx_hook(dev, skb);

    if (len < 16) {
        need(skb->len == 0);
        need(sw->hdr_rx_short == 1);
    } else {
        need(sw->hdr_rx_short == 0);
        need(skb->len == len - 2);
        const int port = frame[0] & 7;
        const bool tag = frame[2 + 12] == 0x81 && frame[2 + 13] == 0x00;
        const bool rewrite = tag && !(sw->vlan_tagged & (1u << port)) && len >= 2 + 16;
        for (size_t i = 0; i < len - 2; i++) {
            if (rewrite && (i == 14 || i == 15))
                continue;
            need(skb->data[i] == frame[2 + i]);
        }
        if (rewrite) {
            const u16 vid = sw->vlan_id[sw->pvid[port]] & 0xfff;
            need((skb->data[14] & 0xf0) == (frame[2 + 14] & 0xf0));
            need((u16)((skb->data[14] & 0x0f) << 8 | skb->data[15]) == vid);
        }
    }
    kfree_skb(skb);
    return 0;
}
