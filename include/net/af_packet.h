// Packet sockets (family 17): the socket record, the user-visible address
// records, the membership list and the operations the creation, data path
// and option files share.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/spinlock.h>
#include <morvu/completion.h>
#include <morvu/timer.h>
#include <net/sock.h>
#include <net/dev_path.h>
#include <net/filter_classic.h>

constexpr int AF_PACKET = 17;
constexpr int SOL_PACKET = 263;
constexpr int SOCK_RAW_TYPE = 3;
constexpr int SOCK_PACKET_TYPE = 10;

// Option numbers of level 263.
enum : int {
    PACKET_ADD_MEMBERSHIP = 1,
    PACKET_DROP_MEMBERSHIP = 2,
    PACKET_RX_RING = 5,
    PACKET_STATISTICS = 6,
    PACKET_COPY_THRESH = 7,
    PACKET_AUXDATA = 8,
    PACKET_ORIGDEV = 9,
    PACKET_VERSION = 10,
    PACKET_HDRLEN = 11,
    PACKET_RESERVE = 12,
    PACKET_TX_RING = 13,
    PACKET_LOSS = 14,
    PACKET_VNET_HDR = 15,
    PACKET_TIMESTAMP = 17,
    PACKET_FANOUT = 18,
    PACKET_TX_HAS_OFF = 19,
    PACKET_QDISC_BYPASS = 20,
    PACKET_ROLLOVER_STATS = 21,
    PACKET_FANOUT_DATA = 22,
    PACKET_IGNORE_OUTGOING = 23,
    PACKET_RECV_TYPE = 24,
};
// The legacy virtio network header, in the host's byte order.
struct virtio_net_header {
    u8 flags;
    u8 gso_type;
    u16 hdr_len;
    u16 gso_size;
    u16 csum_start;
    u16 csum_offset;
};
static_assert(sizeof(virtio_net_header) == 10);
enum : u8 { VIRTIO_NET_HDR_F_NEEDS_CSUM = 1, VIRTIO_NET_HDR_F_DATA_VALID = 2 };
enum : u8 {
    VIRTIO_NET_HDR_GSO_NONE = 0,
    VIRTIO_NET_HDR_GSO_TCPV4 = 1,
    VIRTIO_NET_HDR_GSO_UDP_L4 = 3,
    VIRTIO_NET_HDR_GSO_TCPV6 = 4,
    VIRTIO_NET_HDR_GSO_ECN = 0x80,
};

// Membership kinds.
enum : u16 { PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2, PACKET_MR_UNICAST = 3 };

// The link-level address of a received frame or a send's destination.
struct packet_address {
    u16 sll_family;
    u16 sll_protocol; // network order
    s32 sll_ifindex;
    u16 sll_hatype;
    u8 sll_pkttype;
    u8 sll_halen;
    u8 sll_addr[8];
};
static_assert(sizeof(packet_address) == 20);

// The old packet type's address: a device name.
struct device_name_address {
    u16 spkt_family;
    char spkt_device[14];
    u16 spkt_protocol; // network order
};
static_assert(sizeof(device_name_address) == 18);

// The auxiliary-data control message (type 8).
struct packet_aux_record {
    u32 tp_status;
    u32 tp_len;
    u32 tp_snaplen;
    u16 tp_mac;
    u16 tp_net;
    u16 tp_vlan_tci;
    u16 tp_vlan_tpid;
};
static_assert(sizeof(packet_aux_record) == 20);
enum : u32 {
    TP_STATUS_USER = 1,
    TP_STATUS_CSUMNOTREADY = 8,
    TP_STATUS_VLAN_VALID = 0x10,
    TP_STATUS_VLAN_TPID_VALID = 0x40,
    TP_STATUS_CSUM_VALID = 0x80,
};
constexpr int PACKET_AUXDATA_CMSG = 8;

// A membership request as the options take it (16 to 40 bytes).
struct membership_request {
    s32 mr_ifindex;
    u16 mr_type;
    u16 mr_alen;
    u8 mr_address[32];
};
static_assert(sizeof(membership_request) == 40);

struct packet_membership {
    packet_membership *next;
    int ifindex;
    int count;
    u16 type;
    u16 alen;
    u8 addr[MAX_ADDR_LEN];
};

struct packet_stats {
    u32 packets;
    u32 drops;
    u32 freeze_q_cnt;
};
static_assert(sizeof(packet_stats) == 12);

// The flags word.
enum : unsigned int { PACKET_SOCK_ORIGDEV = 0, PACKET_SOCK_AUXDATA = 1 };

struct fanout_group;
struct rollover_state;

// A ring request of options 5 and 13; the last three words are read for
// version 3 only.
struct ring_request {
    u32 tp_block_size;
    u32 tp_block_nr;
    u32 tp_frame_size;
    u32 tp_frame_nr;
    u32 tp_retire_blk_tov;
    u32 tp_sizeof_priv;
    u32 tp_feature_req_word;
};
static_assert(sizeof(ring_request) == 28);

enum : unsigned int { TPACKET_V1 = 0, TPACKET_V2 = 1, TPACKET_V3 = 2 };

// Frame headers as user programs see them.
struct tpacket_hdr {
    u32 tp_status;
    u32 tp_len;
    u32 tp_snaplen;
    u16 tp_mac;
    u16 tp_net;
    u32 tp_sec;
    u32 tp_usec;
};
static_assert(sizeof(tpacket_hdr) == 24);
struct tpacket2_hdr {
    u32 tp_status;
    u32 tp_len;
    u32 tp_snaplen;
    u16 tp_mac;
    u16 tp_net;
    u32 tp_sec;
    u32 tp_nsec;
    u16 tp_vlan_tci;
    u16 tp_vlan_tpid;
    u8 tp_padding[4];
};
static_assert(sizeof(tpacket2_hdr) == 32);
struct tpacket3_hdr {
    u32 tp_next_offset;
    u32 tp_sec;
    u32 tp_nsec;
    u32 tp_snaplen;
    u32 tp_len;
    u32 tp_status;
    u16 tp_mac;
    u16 tp_net;
    u32 tp_rxhash;
    u32 tp_vlan_tci;
    u16 tp_vlan_tpid;
    u16 tp_padding;
    u8 tp_padding2[8];
};
static_assert(sizeof(tpacket3_hdr) == 48);
struct block_descriptor {
    u32 version;
    u32 offset_to_priv;
    u32 block_status;
    u32 num_pkts;
    u32 offset_to_first_pkt;
    u32 blk_len;
    u64 seq_num;
    u32 ts_first_sec, ts_first_nsec;
    u32 ts_last_sec, ts_last_nsec;
};
static_assert(sizeof(block_descriptor) == 48);

// Receive statuses beside those of the auxiliary record.
enum : u32 {
    TP_STATUS_KERNEL = 0,
    TP_STATUS_COPY = 2,
    TP_STATUS_LOSING = 4,
    TP_STATUS_BLK_TMO = 0x20,
    TP_STATUS_TS_SOFTWARE = 0x20000000,
    TP_STATUS_TS_RAW_HARDWARE = 0x80000000,
};
// Transmit statuses.
enum : u32 { TP_STATUS_AVAILABLE = 0, TP_STATUS_SEND_REQUEST = 1, TP_STATUS_SENDING = 2, TP_STATUS_WRONG_FORMAT = 4 };
constexpr u32 TP_FT_REQ_FILL_RXHASH = 1;
// Timestamp flags the ring paths look at.
constexpr unsigned int SOF_TIMESTAMPING_SOFTWARE = 0x10, SOF_TIMESTAMPING_RAW_HARDWARE = 0x40;

struct block_ring_state {
    char **pkbdq;
    u16 kactive_blk_num;
    u16 blk_sizeof_priv;
    u16 last_kactive_blk_num;
    u8 delete_blk_timer;
    u8 reset_pending_on_curr_blk;
    u16 retire_blk_tov;
    u16 version;
    u32 knum_blocks;
    u64 knxt_seq_num;
    char *prev;
    char *nxt_offset;
    char *pkblk_start;
    char *pkblk_end;
    u32 kblk_size;
    u32 max_frame_len;
    u32 feature_req_word;
    u32 tov_in_jiffies;
    wheel_timer retire_blk_timer;
    skbuff *skb;
};

struct packet_ring {
    char **pg_vec; // block start addresses
    unsigned int head;
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max;
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages;
    unsigned int pg_vec_len;
    atomic_t pending; // transmit: buffers the device has not released yet
    unsigned long *rx_owner_map;
    block_ring_state prb_bdqc;
};

struct packet_socket {
    sock sk;
    fanout_group *fanout;
    packet_stats stats;
    int copy_thresh;
    spinlock_t bind_lock;
    sleep_mutex pg_vec_lock;
    unsigned int running;
    unsigned long flags;
    u8 has_vnet_hdr : 1, tp_loss : 1, tp_tx_has_off : 1;
    int pressure;
    int ifindex;
    u16 num; // network order
    rollover_state *rollover;
    packet_membership *mclist;
    unsigned int tp_version;
    unsigned int tp_hdrlen;
    unsigned int tp_reserve;
    unsigned int tp_tstamp;
    net_device *cached_dev;
    int (*xmit)(skbuff *skb);
    ptype_handler prot_hook;
    atomic_t drops;
    u32 receive_type_mask;
    list_head sklist_node; // the namespace's list
    packet_ring rx_ring;
    packet_ring tx_ring;
    atomic_t mapped;
    completion_event skb_completion;
};

inline packet_socket *pkt_sk(const sock *sk) { return reinterpret_cast<packet_socket *>(const_cast<sock *>(sk)); }
static_assert(offsetof(packet_socket, sk) == 0);

// The packet types a socket starts with: all but loopback, which it may never take.
constexpr u32 PACKET_RECV_TYPE_ALL = ~(1u << PACKET_LOOPBACK);

// Creation, binding, hooks and device events.
[[nodiscard]] int packet_socket_create(net_namespace *net, socket *sock, int protocol, int kern);
int packet_socket_bind(socket *sock, void *addr, int len);
int packet_socket_bind_old(socket *sock, void *addr, int len);
int packet_socket_getname(socket *sock, void *addr, int peer);
int packet_socket_getname_old(socket *sock, void *addr, int peer);
int packet_socket_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int packet_socket_release(socket *sock);
// Both with the bind lock held.
void packet_hook_attach(sock *sk);
void packet_hook_detach(sock *sk, bool sync);
// Under the configuration lock; what is +1 or -1.
[[nodiscard]] int membership_apply(net_device *dev, packet_membership *i, int what);
int packet_socket_init();

// The data path.
int packet_queue_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
int packet_queue_rcv_old(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
int packet_socket_recvmsg(socket *sock, msg_header *msg, size_t len, int flags);
int packet_socket_sendmsg(socket *sock, msg_header *msg, size_t len);
int packet_socket_sendmsg_old(socket *sock, msg_header *msg, size_t len);
void send_headers_probe(skbuff *skb, sock *sk);
[[nodiscard]] int virtio_header_apply(skbuff *skb, const virtio_net_header *hdr);
// The header describing a received packet; -EINVAL for a segmentation kind it cannot name.
[[nodiscard]] int virtio_header_from_packet(const skbuff *skb, virtio_net_header *hdr);
int packet_direct_send(skbuff *skb);

// Rings. Set-up takes the socket lock's holder; closing is release's teardown.
[[nodiscard]] int packet_ring_setup(sock *sk, ring_request *req, bool closing, bool tx_ring);
int tpacket_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
int packet_ring_mmap(file *f, socket *sock, vm_area_struct *vma);
unsigned int packet_socket_poll(file *f, socket *sock, poll_request *wait);
u32 frame_status_get(const packet_socket *po, const void *frame);
void frame_status_set(packet_socket *po, void *frame, u32 status);
// The frame at position of a version 1/2 ring, or none unless in the status.
void *packet_ring_frame(const packet_ring *rb, unsigned int position);
void *packet_current_frame(packet_socket *po, packet_ring *rb, u32 status);
void packet_ring_flush_range(const void *start, unsigned long len);
page *packet_ring_page(const void *addr);
// Room of a receive ring (the room levels below).
int packet_ring_room(packet_socket *po);
// Transmit ring.
int tpacket_snd(packet_socket *po, msg_header *msg);
void ring_send_done(skbuff *skb);

// Pieces of the plain data path the ring paths share.
bool packet_rcv_accept(skbuff *skb, net_device *dev, sock *sk);
void packet_rcv_position(skbuff *skb, net_device *dev, sock *sk);
unsigned int packet_run_filter(skbuff *skb, sock *sk, unsigned int res);
int dev_parse_header(const skbuff *skb, unsigned char *haddr);
void packet_drop_route_and_ct(skbuff *skb);
bool dev_validate_header(const net_device *dev, char *ll_header, int len);
int dev_hard_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, unsigned int len);
bool packet_extra_vlan_len_allowed(const net_device *dev, skbuff *skb);
unsigned int ll_reserved_space(const net_device *dev);
int packet_xmit_result(int err);

// Fanout groups. Modes and the flags of the 16-bit mode word.
enum : u8 {
    PACKET_FANOUT_HASH = 0,
    PACKET_FANOUT_LB = 1,
    PACKET_FANOUT_CPU = 2,
    PACKET_FANOUT_ROLLOVER = 3,
    PACKET_FANOUT_RND = 4,
    PACKET_FANOUT_QM = 5,
    PACKET_FANOUT_CBPF = 6,
    PACKET_FANOUT_EBPF = 7,
};
constexpr u16 PACKET_FANOUT_FLAG_ROLLOVER = 0x1000;
constexpr u16 PACKET_FANOUT_FLAG_UNIQUEID = 0x2000;
constexpr u16 PACKET_FANOUT_FLAG_DEFRAG = 0x8000;
constexpr u32 PACKET_FANOUT_MAX = 65536;

struct fanout_group {
    net_namespace *net;
    u32 num_members;
    u32 max_num_members;
    u16 id;
    u8 type;
    u8 flags;
    union {
        atomic_t rr_cur;
        classic_filter_program *bpf_prog;
    };
    list_head list;
    spinlock_t lock;
    refcount_t sk_ref;
    ptype_handler prot_hook;
    sock *arr[];
};

struct rollover_state {
    int sock;
    atomic_t num;
    atomic_t num_huge;
    atomic_t num_failed;
    u32 history[8];
} __attribute__((aligned(32)));

enum : int { ROOM_NONE = 0, ROOM_LOW = 1, ROOM_NORMAL = 2 };

// Join with the option's request; 0 or an error.
[[nodiscard]] int fanout_add(sock *sk, u16 id, u16 type_flags, u32 max_members);
// The group left on release, returned when this was its last member.
fanout_group *fanout_release(sock *sk);
void fanout_release_data(fanout_group *f);
// Member array changes; called with the bind lock held.
void __fanout_link(sock *sk, packet_socket *po);
void __fanout_unlink(sock *sk, packet_socket *po);
int fanout_demux_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev);
bool fanout_group_matches(ptype_handler *pt, sock *sk);
int packet_rcv_room(packet_socket *po, skbuff *skb);
[[nodiscard]] int fanout_set_data(packet_socket *po, sock_option_pointer data, unsigned int len);
extern sleep_mutex fanout_mutex;

// Options.
int packet_socket_setsockopt(socket *sock, int level, int optname, sock_option_pointer optval, unsigned int optlen);
int packet_socket_getsockopt(socket *sock, int level, int optname, char __user *optval, int __user *optlen);
