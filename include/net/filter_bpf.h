// The bodies of the BPF helpers that act on packet buffers and XDP buffers
// alone, and the redirect state they record. Each takes the helper's
// arguments and returns what the program sees.
#pragma once
#include <morvu/types.h>
#include <morvu/skbuff.h>

struct xdp_buffer;

// What packet programs see of a packet's control block: the queueing
// length, the class id and traffic-control index, and the program's own
// control words. Data end and metadata start are read from the buffer
// itself, so no runner has to store them.
struct bpf_skb_cb {
    u32 pkt_len;
    u16 tc_classid;
    u16 tc_index;
    u8 data[20];
};
static_assert(sizeof(bpf_skb_cb) <= SKB_CB_SIZE);
inline bpf_skb_cb *bpf_skb_cb_of(const skbuff *skb)
{
    return reinterpret_cast<bpf_skb_cb *>(const_cast<u8 *>(skb->control_block));
}

// The control words belong to the layer holding the packet: a program
// that uses them gets them zeroed for its run and the layer's bytes back
// afterwards.
class [[nodiscard]] bpf_skb_cb_guard {
public:
    explicit bpf_skb_cb_guard(const skbuff *skb) : cb_(bpf_skb_cb_of(skb))
    {
        __builtin_memcpy(saved_, cb_->data, sizeof saved_);
        __builtin_memset(cb_->data, 0, sizeof saved_);
    }
    ~bpf_skb_cb_guard() { __builtin_memcpy(cb_->data, saved_, sizeof saved_); }
    bpf_skb_cb_guard(const bpf_skb_cb_guard &) = delete;
    bpf_skb_cb_guard &operator=(const bpf_skb_cb_guard &) = delete;

private:
    bpf_skb_cb *cb_;
    u8 saved_[20];
};
struct bpf_prog;
// Runs a packet program, guarding the control words when it touches them.
u32 bpf_prog_run_save_cb(const bpf_prog *prog, const skbuff *skb);

// Redirect flags.
constexpr u32 BPF_F_INGRESS = 1, BPF_F_NEIGH = 2, BPF_F_PEER = 4, BPF_F_NEXTHOP = 8;
constexpr u64 TC_ACT_SHOT = 2, TC_ACT_REDIRECT = 7;
constexpr int ENOTSUPP_ERR = 524;

struct bpf_nh_params {
    u32 nh_family;
    u8 nh_addr[16];
};
static_assert(sizeof(bpf_nh_params) == 20);

struct bpf_redirect_info {
    u32 flags;
    u32 tgt_index;
    void *tgt_value;
    void *map;
    u32 kern_flags;
    bpf_nh_params nh;
};
// One processor: one record.
extern bpf_redirect_info bpf_redirect_state;
// Carries out the redirect a traffic-control program recorded; consumes
// the packet.
int skb_bpf_redirect_apply(skbuff *skb);
// The plain redirect to dev: into its receive path with BPF_F_INGRESS,
// else out of it. Consumes the packet.
struct net_device;
int skb_bpf_redirect_dev(skbuff *skb, net_device *dev, u32 flags);

u64 bpf_skb_store_bytes(skbuff *skb, u32 offset, const void *from, u32 len, u64 flags);
u64 bpf_skb_load_bytes(const skbuff *skb, u32 offset, void *to, u32 len);
u64 bpf_l3_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags);
u64 bpf_l4_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags);
u64 bpf_csum_diff(const u32 *from, u32 from_size, const u32 *to, u32 to_size, u32 seed);
u64 bpf_skb_change_tail(skbuff *skb, u32 new_len, u64 flags);
u64 bpf_skb_change_head(skbuff *skb, u32 head_room, u64 flags);
u64 bpf_skb_pull_data(skbuff *skb, u32 len);
u64 bpf_skb_change_type(skbuff *skb, u32 pkt_type);
u64 bpf_get_hash_recalc(skbuff *skb);
u64 bpf_set_hash(skbuff *skb, u32 hash);
u64 bpf_set_hash_invalid(skbuff *skb);
u64 bpf_skb_vlan_push(skbuff *skb, u16 vlan_proto, u16 vlan_tci);
u64 bpf_skb_vlan_pop(skbuff *skb);
// IPv4 to IPv6 (proto 0x86dd, network order) and back; header contents
// are the program's.
long bpf_skb_change_proto(skbuff *skb, u16 proto, u64 flags);
// Grows (len_diff > 0) or shrinks the room after the network header (mode
// 0) or the link-layer header (mode 1).
long bpf_skb_adjust_room(skbuff *skb, s32 len_diff, u32 mode, u64 flags);
u64 bpf_skb_load_bytes_relative(const skbuff *skb, u32 offset, void *to, u32 len, u32 start_header);
u64 bpf_redirect(u32 ifindex, u64 flags);
u64 bpf_redirect_peer(u32 ifindex, u64 flags);
u64 bpf_redirect_neigh(u32 ifindex, const bpf_nh_params *params, int plen, u64 flags);
u64 bpf_xdp_redirect(u32 ifindex, u64 flags);
u64 bpf_xdp_adjust_head(xdp_buffer *xdp, int delta);
u64 bpf_xdp_adjust_meta(xdp_buffer *xdp, int delta);
u64 bpf_xdp_adjust_tail(xdp_buffer *xdp, int delta);
// Whether a tunnel key record of size bytes may be exchanged.
bool bpf_tunnel_key_size_ok(u32 size, bool ipv6);

// The family a socket lookup's tuple length selects (2 or 10), or 0 when
// the lookup finds nothing for its arguments alone: another length, flags,
// or a namespace id that is neither the caller's (-1 as 64 bits) nor a
// 31-bit id.
int bpf_sk_lookup_family(u32 tuple_len, u64 netns_id, u64 flags);
// The value checks of bpf_setsockopt for a full socket of the family:
// 0 when the option and value are acceptable, else -EINVAL.
int bpf_setsockopt_check(int family, int level, int optname, const void *optval, int optlen);
