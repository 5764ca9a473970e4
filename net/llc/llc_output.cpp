// Sending 802.2 frames: the 802.3 link header and connectionless (UI)
// frames for a SAP.
#include <net/llc.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

constexpr unsigned short ARPHRD_ETHER_TYPE = 1;
constexpr unsigned short ARPHRD_LOOPBACK_TYPE = 772;

int llc_mac_hdr_init(skbuff *skb, const unsigned char *sa, const unsigned char *da)
{
    switch (skb->dev->type) {
    case ARPHRD_ETHER_TYPE:
    case ARPHRD_LOOPBACK_TYPE: {
        const auto *hops = static_cast<const link_header_ops *>(skb->dev->header_ops);
        if (!hops || !hops->create)
            return 0;
        const int rc = hops->create(skb, skb->dev, ETH_P_802_2, da, sa, skb->len);
        return rc > 0 ? 0 : rc;
    }
    default:
        return -EINVAL;
    }
}

int llc_build_and_send_ui_pkt(llc_sap *sap, skbuff *skb, const unsigned char *dmac, unsigned char dsap)
{
    skb_push(skb, sizeof(llc_pdu_un));
    skb_reset_network_header(skb);
    auto *pdu = reinterpret_cast<llc_pdu_un *>(skb_network_header(skb));
    pdu->dsap = dsap;
    pdu->ssap = (u8)(sap->laddr.lsap | LLC_PDU_CMD);
    pdu->ctrl_1 = LLC_UI_CONTROL;
    const int rc = llc_mac_hdr_init(skb, skb->dev->dev_addr, dmac);
    if (rc) {
        kfree_skb(skb);
        return rc;
    }
    return dev_queue_xmit(skb);
}

static constinit ptype_handler llc_packet_type = {
    .type = cpu_to_be16(ETH_P_802_2),
    .ignore_outgoing = 0,
    .dev = nullptr,
    .func = llc_frame_rcv,
    .list_func = nullptr,
    .id_match = nullptr,
    .af_packet_net = nullptr,
    .af_packet_priv = nullptr,
    .list = {nullptr, nullptr},
};

int llc_init()
{
    dev_add_pack(&llc_packet_type);
    return 0;
}
