// 802.2 clients: a SAP with a receive function and a UI-frame sender.
#include <net/llc.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>

// The send result reaches the caller, so a dropped frame is not success.
static int p8022_request(datalink_client *dl, skbuff *skb, const unsigned char *dest)
{
    return llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
}

datalink_client *register_8022_client(unsigned char type, llc_rcv_func func)
{
    auto *proto = static_cast<datalink_client *>(kmalloc(sizeof(datalink_client), GFP_ATOMIC));
    if (!proto)
        return nullptr;
    *proto = {};
    proto->type[0] = type;
    proto->header_length = 3;
    proto->request = p8022_request;
    proto->sap = llc_sap_open(type, func);
    if (!proto->sap) {
        kfree(proto);
        return nullptr;
    }
    return proto;
}

void unregister_8022_client(datalink_client *proto)
{
    llc_sap_put(proto->sap);
    kfree(proto);
}
