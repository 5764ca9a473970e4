// IEEE 802.2 LLC: service access points, connectionless (UI) frames, the
// 802.2 and SNAP client registries and the spanning-tree demultiplexer.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>

// Ties 802.2 frames to their users: a service access point carries a receive function and socket
// hash tables, and an 802.2 or SNAP client record has a pointer to one. llc_frame_rcv takes
// received frames and shares the llc_rcv_func signature; outgoing UI frames name a SAP, a
// destination MAC and a DSAP. SAPs are reference counted, and the last put closes them.
// Spanning-tree and GARP users register a separate record with a group address.
struct skbuff;
struct net_device;
struct ptype_handler;

using llc_rcv_func = int (*)(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);

constexpr int LLC_SK_DEV_HASH_ENTRIES = 64;
constexpr int LLC_SK_LADDR_HASH_ENTRIES = 64;

struct llc_addr {
    u8 lsap;
    u8 mac[6];
};

// A hash-list head whose end marker is its own index.
struct llc_nulls_head {
    unsigned long first;
};

struct llc_sap {
    u8 state;
    u8 p_bit;
    u8 f_bit;
    refcount_t refcnt;
    llc_rcv_func rcv_func;
    llc_addr laddr;
    list_head node;
    int sk_count;
    // An empty chain is not a null head: each slot needs the end marker of its own index before
    // use, so zeroing the SAP is not enough.
    llc_nulls_head sk_laddr_hash[LLC_SK_LADDR_HASH_ENTRIES];
    list_head sk_dev_hash[LLC_SK_DEV_HASH_ENTRIES];
    rcu_callback_node rcu;
};

constexpr u8 LLC_SAP_STATE_ACTIVE = 2;
constexpr u8 LLC_SAP_NULL = 0x00;
constexpr u8 LLC_SAP_BSPAN = 0x42;
constexpr u8 LLC_SAP_SNAP = 0xAA;
constexpr u8 LLC_PDU_TYPE_U = 3;
// Unnumbered frames have both low control bits set (0x03 & 3 is 3); UI leaves the others clear,
// poll/final included.
constexpr u8 LLC_UI_CONTROL = 0x03;
constexpr u8 LLC_PDU_CMD = 0;
// Destination types of received frames.
constexpr int LLC_DEST_INVALID = 0;
constexpr int LLC_DEST_SAP = 1;
constexpr int LLC_DEST_CONN = 2;

// The LLC header at a packet's network header.
struct llc_pdu_un {
    u8 dsap;
    u8 ssap;
    u8 ctrl_1;
};

extern list_head llc_sap_list;

llc_sap *llc_sap_open(unsigned char lsap, llc_rcv_func rcv);
llc_sap *llc_sap_find(unsigned char sap_value);
void llc_sap_close(llc_sap *sap);
inline void llc_sap_hold(llc_sap *sap) { refcount_inc(&sap->refcnt); }
inline void llc_sap_put(llc_sap *sap)
{
    // With a count of 2 the first put only leaves 1; the second reaches 0 and closes the SAP, so
    // the caller must not touch it after its own put.
    if (refcount_dec_and_test(&sap->refcnt))
        llc_sap_close(sap);
}

void llc_add_pack(int type, void (*handler)(llc_sap *sap, skbuff *skb));
void llc_remove_pack(int type);
void llc_set_station_handler(void (*handler)(skbuff *skb));
int llc_frame_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
[[nodiscard]] int llc_mac_hdr_init(skbuff *skb, const unsigned char *sa, const unsigned char *da);
int llc_build_and_send_ui_pkt(llc_sap *sap, skbuff *skb, const unsigned char *dmac, unsigned char dsap);
int llc_init();

// 802.2 and SNAP clients.
struct datalink_client {
    unsigned char type[8];
    int header_length;
    llc_sap *sap;
    int (*request)(datalink_client *dl, skbuff *skb, const unsigned char *dest);
    llc_rcv_func rcvfunc;
    list_head node;
};

datalink_client *register_8022_client(unsigned char type, llc_rcv_func func);
void unregister_8022_client(datalink_client *proto);
datalink_client *register_snap_client(const unsigned char *desc, llc_rcv_func rcvfunc);
void unregister_snap_client(datalink_client *proto);
int snap_init();

// Spanning tree and GARP applications.
struct stp_proto {
    unsigned char group_address[6];
    // The handler is passed the record itself, which is how it reaches data.
    void (*rcv)(const stp_proto *proto, skbuff *skb, net_device *dev);
    void *data;
};

[[nodiscard]] int stp_proto_register(const stp_proto *proto);
void stp_proto_unregister(const stp_proto *proto);
