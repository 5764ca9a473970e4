// The spanning-tree demultiplexer on SAP 0x42: bridge protocol units to
// the spanning-tree handler, GARP frames to the application of their
// group address 01:80:C2:00:00:20-2F.
#include <net/llc.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/mutex.h>
#include <morvu/errno.h>

constexpr u8 GARP_ADDR_MIN = 0x20;
constexpr u8 GARP_ADDR_MAX = 0x2F;
constexpr int GARP_ADDR_RANGE = GARP_ADDR_MAX - GARP_ADDR_MIN + 1;

static constinit const stp_proto *stp_proto_handler = nullptr;
static constinit const stp_proto *garp_protos[GARP_ADDR_RANGE] = {};
static constinit llc_sap *sap = nullptr;
static constinit unsigned int sap_registered = 0;
static DEFINE_MUTEX(stp_proto_mutex);

static const u8 garp_prefix[5] = {0x01, 0x80, 0xC2, 0x00, 0x00};

static bool is_garp_address(const u8 *addr)
{
    return !memcmp(addr, garp_prefix, 5) && addr[5] >= GARP_ADDR_MIN && addr[5] <= GARP_ADDR_MAX;
}

static int stp_pdu_rcv(skbuff *skb, net_device *dev, ptype_handler *, net_device *)
{
    const ethhdr *eh = eth_hdr(skb);
    const auto *pdu = reinterpret_cast<const llc_pdu_un *>(skb_network_header(skb));
    const stp_proto *proto;
    if (pdu->ssap != LLC_SAP_BSPAN || pdu->dsap != LLC_SAP_BSPAN || pdu->ctrl_1 != LLC_UI_CONTROL)
        goto err;
    if (eh->h_dest[5] >= GARP_ADDR_MIN && eh->h_dest[5] <= GARP_ADDR_MAX) {
        proto = __atomic_load_n(&garp_protos[eh->h_dest[5] - GARP_ADDR_MIN], __ATOMIC_ACQUIRE);
        if (proto && !ether_addr_equal(eh->h_dest, proto->group_address))
            goto err;
    } else {
        proto = __atomic_load_n(&stp_proto_handler, __ATOMIC_ACQUIRE);
    }
    if (!proto)
        goto err;
    proto->rcv(proto, skb, dev);
    return 0;
err:
    kfree_skb(skb);
    return 0;
}

int stp_proto_register(const stp_proto *proto)
{
    // A group address outside the GARP range has no slot.
    if (!is_zero_ether_addr(proto->group_address) && !is_garp_address(proto->group_address))
        return -EINVAL;
    mutex_lock(&stp_proto_mutex);
    if (sap_registered++ == 0) {
        sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
        if (!sap) {
            // Undone, so that a later registration tries the SAP again.
            sap_registered--;
            mutex_unlock(&stp_proto_mutex);
            return -ENOMEM;
        }
    }
    if (is_zero_ether_addr(proto->group_address))
        __atomic_store_n(&stp_proto_handler, proto, __ATOMIC_RELEASE);
    else
        __atomic_store_n(&garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto, __ATOMIC_RELEASE);
    mutex_unlock(&stp_proto_mutex);
    return 0;
}

void stp_proto_unregister(const stp_proto *proto)
{
    mutex_lock(&stp_proto_mutex);
    if (is_zero_ether_addr(proto->group_address))
        __atomic_store_n(&stp_proto_handler, nullptr, __ATOMIC_RELEASE);
    else if (is_garp_address(proto->group_address))
        __atomic_store_n(&garp_protos[proto->group_address[5] - GARP_ADDR_MIN], nullptr, __ATOMIC_RELEASE);
    synchronize_rcu();
    if (--sap_registered == 0)
        llc_sap_put(sap);
    mutex_unlock(&stp_proto_mutex);
}
