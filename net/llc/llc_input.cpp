// Receiving 802.2 frames: header fix-up, the station hook for DSAP 0 and
// delivery to the SAP of the DSAP by destination type.
#include <net/llc.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/byteorder.h>
#include <morvu/kernel.h>

static void (*llc_station_handler)(skbuff *skb);
static void (*llc_type_handlers[2])(llc_sap *sap, skbuff *skb);

void llc_add_pack(int type, void (*handler)(llc_sap *sap, skbuff *skb))
{
    if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
        __atomic_store_n(&llc_type_handlers[type - 1], handler, __ATOMIC_RELEASE);
}

void llc_remove_pack(int type)
{
    if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
        __atomic_store_n(&llc_type_handlers[type - 1], nullptr, __ATOMIC_RELEASE);
    synchronize_net();
}

void llc_set_station_handler(void (*handler)(skbuff *skb))
{
    __atomic_store_n(&llc_station_handler, handler, __ATOMIC_RELEASE);
    if (!handler)
        synchronize_net();
}

static llc_pdu_un *llc_pdu(const skbuff *skb) { return reinterpret_cast<llc_pdu_un *>(skb_network_header(skb)); }

// Unnumbered frames have the two low control bits set.
static bool llc_pdu_is_u(const llc_pdu_un *pdu) { return (pdu->ctrl_1 & 3) == 3; }

static int llc_pdu_type(const skbuff *skb)
{
    const llc_pdu_un *pdu = llc_pdu(skb);
    if (!llc_pdu_is_u(pdu))
        return LLC_DEST_CONN;
    switch (pdu->ctrl_1 & 0xEC) {
    case 0x00: // UI
    case 0xAC: // XID
    case 0xE0: // TEST
        return LLC_DEST_SAP;
    case 0x6C: // SABME
    case 0x40: // DISC
    case 0x60: // UA
    case 0x0C: // DM
    case 0x84: // FRMR
        return LLC_DEST_CONN;
    default:
        return LLC_DEST_INVALID;
    }
}

static bool llc_fixup_skb(skbuff *skb)
{
    if (!skb_may_pull(skb, sizeof(llc_pdu_un)))
        return false;
    const llc_pdu_un *pdu = llc_pdu(skb);
    const unsigned int llc_len = llc_pdu_is_u(pdu) ? 3 : 4;
    if (!skb_may_pull(skb, llc_len))
        return false;
    skb->trans_hdr = (u16)(skb->trans_hdr + llc_len);
    __skb_pull(skb, llc_len);
    if (skb->protocol == cpu_to_be16(ETH_P_802_2)) {
        if (skb->net_hdr - skb->mac_hdr < ETH_HLEN)
            return false;
        const ethhdr *eth = eth_hdr(skb);
        const int data_size = (int)be16_to_cpu(eth->h_proto) - (int)llc_len;
        if (data_size < 0 || !skb_may_pull(skb, (unsigned int)data_size))
            return false;
        if (pskb_trim_rcsum(skb, (unsigned int)data_size))
            return false;
    }
    return true;
}

int llc_frame_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev)
{
    if (skb->pkttype == PACKET_OTHERHOST)
        goto drop;
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return 0;
        skb = nskb;
    }
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    if (!llc_fixup_skb(skb))
        goto drop;
    {
        const u8 dsap = llc_pdu(skb)->dsap;
        if (dsap == LLC_SAP_NULL) {
            void (*sta)(skbuff *) = __atomic_load_n(&llc_station_handler, __ATOMIC_ACQUIRE);
            if (!sta)
                goto drop;
            sta(skb);
            return 0;
        }
        llc_sap *sap = llc_sap_find(dsap);
        if (!sap)
            goto drop;
        const int dest = llc_pdu_type(skb);
        void (*rcv)(llc_sap *, skbuff *) =
            dest ? __atomic_load_n(&llc_type_handlers[dest - 1], __ATOMIC_ACQUIRE) : nullptr;
        if (!rcv) {
            if (sap->rcv_func)
                sap->rcv_func(skb, dev, pt, orig_dev);
            else
                kfree_skb(skb);
        } else {
            if (sap->rcv_func) {
                if (skbuff *cskb = skb_clone(skb, GFP_ATOMIC))
                    sap->rcv_func(cskb, dev, pt, orig_dev);
            }
            rcv(sap, skb);
        }
        llc_sap_put(sap);
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}
