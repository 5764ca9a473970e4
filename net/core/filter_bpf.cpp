// BPF helper bodies that need nothing but the packet or XDP buffer: byte
// loads and stores, checksum replacement and differences, tail changes,
// XDP buffer adjustments and the recording of redirect targets. Errors are
// negative numbers in the 64-bit result, as programs see them.
#include <net/filter_bpf.h>
#include <net/flow_dissector.h>
#include <net/xdp.h>
#include <morvu/bpf.h>
#include <morvu/byteorder.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

// Packet helpers here follow one pattern: check flags and bounds, make the bytes writable, and
// only then take a pointer and edit, since making them writable can move the buffer. Edits that
// alter bytes or length also settle the packet's stored checksum state where they must. The XDP
// helpers move the pointers of a flat frame instead. The redirect helpers send nothing: they fill
// this shared record and return a verdict, so a later redirect call overwrites an earlier one. The
// last few functions only validate arguments and touch no packet.
bpf_redirect_info bpf_redirect_state;

namespace {

constexpr u32 BPF_F_RECOMPUTE_CSUM = 1, BPF_F_INVALIDATE_HASH = 2;
// The low four bits of the checksum flags hold the size of the replaced field: 0, 2 or 4.
constexpr u64 BPF_F_HDR_FIELD_MASK = 0xf, BPF_F_PSEUDO_HDR = 0x10, BPF_F_MARK_MANGLED_0 = 0x20,
              BPF_F_MARK_ENFORCE = 0x40;
constexpr u32 SKB_MAX_ALLOC = 16128;
// In ones' complement arithmetic this is the other form of zero, so it can replace a computed 0
// without changing what the checksum verifies.
constexpr u16 CSUM_MANGLED_0 = 0xffff;

// Sign-extends, so -1 becomes 64 one bits, while 0 stays 0. Helpers can therefore pass a return
// code through without testing it.
u64 err(int e) { return (u64)(s64)e; }

// The two marks go with the value: a hash of 0 makes bpf_get_hash_recalc compute a new one.
void clear_hash(skbuff *skb)
{
    skb->hash = 0;
    skb->hash_sw = 0;
    skb->hash_l4 = 0;
}

// Checksum fields and the values replaced in them are network-order
// numbers, as the sums of csum_partial are.
u16 field_get(const u8 *ptr) { return get_unaligned_be16(ptr); }
void field_set(u8 *ptr, u16 v) { put_unaligned_be16(v, ptr); }

// The shortest packet a program may cut to: what the headers already
// named need.
u32 skb_min_len(const skbuff *skb)
{
    // A pending checksum needs its two-byte field kept: with a start offset of 34 and a
    // csum_offset of 16, the minimum is 34 + 16 + 2 = 52.
    if (skb->ip_summed == ip_summed_partial)
        return (u32)(skb_checksum_start_offset(skb) + skb->csum_offset + 2);
    if (skb_transport_header_was_set(skb))
        return (u32)skb_transport_offset(skb);
    return (u32)skb_network_offset(skb);
}

} // namespace

// Overwrites packet bytes in place and never changes the length. Without the recompute flag
// skb->csum is left as it was, and the caller must account for the change.
u64 bpf_skb_store_bytes(skbuff *skb, u32 offset, const void *from, u32 len, u64 flags)
{
    if (flags & ~(u64)(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH))
        return err(-EINVAL);
    if ((s32)offset < 0 || offset > 0xffff)
        return err(-EFAULT);
    if (skb_ensure_writable(skb, (int)(offset + len)))
        return err(-EFAULT);
    u8 *ptr = skb->data + offset;
    // Only a complete sum covers the packet bytes, so only then is there something to correct. The
    // old bytes must be subtracted before the copy destroys them, and the new ones added after.
    // The offset is passed because bytes at an odd offset count in swapped positions.
    const bool fix = (flags & BPF_F_RECOMPUTE_CSUM) && skb->ip_summed == ip_summed_complete;
    if (fix)
        skb->csum = csum_block_sub(skb->csum, csum_partial(ptr, (int)len, 0), offset);
    memcpy(ptr, from, len);
    if (fix)
        skb->csum = csum_block_add(skb->csum, csum_partial(ptr, (int)len, 0), offset);
    if (flags & BPF_F_INVALIDATE_HASH)
        clear_hash(skb);
    return 0;
}

// skb_copy_bits also reads data outside the linear head, unlike bpf_skb_load_bytes_relative. On
// failure the destination is zeroed, so the program never sees stale bytes in it.
u64 bpf_skb_load_bytes(const skbuff *skb, u32 offset, void *to, u32 len)
{
    if ((s32)offset < 0 || skb_copy_bits(skb, (int)offset, to, (int)len)) {
        memset(to, 0, len);
        return err(-EFAULT);
    }
    return 0;
}

// Updates a header checksum from the change alone, without summing the header again. skb->csum
// needs no correction: the changed field and its checksum cancel out in the packet's sum.
u64 bpf_l3_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags)
{
    if (flags & ~BPF_F_HDR_FIELD_MASK)
        return err(-EINVAL);
    if (offset > 0xffff || (offset & 1))
        return err(-EFAULT);
    if (skb_ensure_writable(skb, (int)(offset + 2)))
        return err(-EFAULT);
    u8 *ptr = skb->data + offset;
    u16 sum = field_get(ptr);
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    case 0:
        // With size 0, "to" is a ready-made difference, such as bpf_csum_diff returns, and "from"
        // must be 0.
        if (from)
            return err(-EINVAL);
        csum_replace_by_diff(&sum, (u32)to);
        break;
    case 2:
        // Adding the complement subtracts. Replacing 0x1234 by 0x1235 gives 0xffffedcb + 0x1235,
        // which wraps to 0 and carries back to 1, the difference.
        csum_replace_by_diff(&sum, csum_add(~(u32)(u16)from, (u16)to));
        break;
    case 4:
        csum_replace4(&sum, (u32)from, (u32)to);
        break;
    default:
        return err(-EINVAL);
    }
    field_set(ptr, sum);
    return 0;
}

// Like bpf_l3_csum_replace, but the changed value may belong to the pseudo header, which is summed
// without being part of the transport data. How the field is updated then depends on who finishes
// the checksum.
u64 bpf_l4_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags)
{
    if (flags & ~(BPF_F_HDR_FIELD_MASK | BPF_F_PSEUDO_HDR | BPF_F_MARK_MANGLED_0 | BPF_F_MARK_ENFORCE))
        return err(-EINVAL);
    if (offset > 0xffff || (offset & 1))
        return err(-EFAULT);
    if (skb_ensure_writable(skb, (int)(offset + 2)))
        return err(-EFAULT);
    const bool pseudo = flags & BPF_F_PSEUDO_HDR;
    const bool mangled_zero = flags & BPF_F_MARK_MANGLED_0;
    u8 *ptr = skb->data + offset;
    u16 sum = field_get(ptr);
    // A zero UDP checksum means none: it stays so.
    if (mangled_zero && !sum)
        return 0;
    u32 diff;
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    case 0:
        if (from)
            return err(-EINVAL);
        diff = (u32)to;
        break;
    case 2:
        diff = csum_add(~(u32)(u16)from, (u16)to);
        break;
    case 4:
        diff = csum_add(~(u32)from, (u32)to);
        break;
    default:
        return err(-EINVAL);
    }
    // Here the field holds a finished checksum. A pseudo-header change moves the field with no
    // matching change in the data it covers, so a complete skb->csum must drop by the same
    // difference.
    if (skb->ip_summed != ip_summed_partial) {
        csum_replace_by_diff(&sum, diff);
        if (skb->ip_summed == ip_summed_complete && pseudo)
            skb->csum = ~csum_add(diff, ~skb->csum);
    } else if (pseudo) {
        // With a partial checksum the field holds just the uncomplemented pseudo-header sum.
        // csum_fold complements its result, so the outer complement undoes that. Changes to the
        // data itself need nothing, as they are summed later.
        sum = (u16)~csum_fold(csum_add(sum, diff));
    }
    // A result of 0 would read as "no checksum" in UDP.
    if (mangled_zero && !sum)
        sum = CSUM_MANGLED_0;
    field_set(ptr, sum);
    return 0;
}

// Sums "to" minus "from" on top of seed. Either size may be 0, giving a pure addition or removal.
// Success is a zero-extended 32-bit value, so it cannot look like a negative error.
u64 bpf_csum_diff(const u32 *from, u32 from_size, const u32 *to, u32 to_size, u32 seed)
{
    // The last test catches wraparound: 0xfffffffc + 8 gives 4, which passes the limit of 512 but
    // is less than from_size.
    if ((from_size | to_size) & 3 || from_size + to_size > 512 || from_size + to_size < from_size)
        return err(-EINVAL);
    u32 sum = seed;
    for (u32 i = 0; i < from_size / 4; i++) {
        u32 w;
        memcpy(&w, from + i, sizeof w);
        // The word is complemented in a local copy, which turns the addition into a subtraction
        // and leaves the caller's buffer untouched.
        w = ~w;
        sum = csum_partial(&w, sizeof w, sum);
    }
    if (to_size)
        sum = csum_partial(to, (int)to_size, sum);
    return sum;
}

// Grows with zero bytes or trims the end. An unchanged length still passes through the checksum
// and segmentation resets below.
u64 bpf_skb_change_tail(skbuff *skb, u32 new_len, u64 flags)
{
    if (flags || new_len > SKB_MAX_ALLOC || new_len < skb_min_len(skb))
        return err(-EINVAL);
    if (skb->encapsulation)
        return err(-ENOTSUPP_ERR);
    // The data must be linear and private before the tail is padded, because skb_put extends the
    // linear area only.
    int ret = skb_linearize(skb);
    if (!ret)
        ret = skb_ensure_writable(skb, (int)skb->len);
    if (ret)
        return err(ret);
    if (new_len > skb->len) {
        const u32 grow = new_len - skb->len;
        // The false argument keeps the packet from being freed on failure; the caller still owns
        // it. Padding secures and zeroes the room, and skb_put then counts it in the length.
        ret = __skb_pad(skb, (int)grow, false);
        if (!ret)
            skb_put(skb, grow);
    } else if (new_len < skb->len) {
        ret = pskb_trim(skb, new_len);
    }
    if (!ret && new_len != skb->len)
        ret = -EFAULT;
    if (ret)
        return err(ret);
    // A sum over the old length no longer describes the packet.
    if (skb->ip_summed == ip_summed_complete)
        skb->ip_summed = ip_summed_none;
    // Fetched only now, since the steps above may have moved the buffer. The old segment sizes and
    // counts do not fit the new length.
    skb_shinfo *si = skb_sinfo(skb);
    si->gso_size = 0;
    si->gso_segs = 0;
    si->gso_type = 0;
    return 0;
}

u32 bpf_prog_run_save_cb(const bpf_prog *prog, const skbuff *skb)
{
    if (!(prog->prog_bits & BPF_PROG_CB_TOUCHED))
        return bpf_prog_run(prog, skb);
    // Being a local, the guard is destroyed only after the program has returned its result.
    // Programs without the flag skip this cost.
    bpf_skb_cb_guard g(skb);
    return bpf_prog_run(prog, skb);
}

u64 bpf_skb_pull_data(skbuff *skb, u32 len)
{
    // Zero: the whole linear head. The program's packet pointers are
    // stale after this either way.
    if (!len)
        len = skb_headlen(skb);
    const int ret = len > skb->len ? -ENOMEM : skb_ensure_writable(skb, (int)len);
    return err(ret);
}

// Adds zeroed room in front of the packet and makes its start the new MAC header. On failure the
// length and headers stay as they were.
u64 bpf_skb_change_head(skbuff *skb, u32 head_room, u64 flags)
{
    const u32 new_len = skb->len + head_room;
    // The second test catches 32-bit wraparound. Segmented packets are exempt from the size limit,
    // as they are split later.
    if (flags || new_len < skb->len || (!skb_is_gso(skb) && new_len > SKB_MAX_ALLOC))
        return err(-EINVAL);
    int ret = 0;
    // Shared data is copied even if the headroom suffices, because the new bytes are written
    // below. Rounding goes up to 64: a request for 14 becomes 77 & ~63 = 64.
    if (skb_headroom(skb) < head_room || skb_data_shared(skb))
        ret = pskb_expand_head(skb, (int)((head_room + 63) & ~63u), 0, GFP_ATOMIC);
    if (!ret) {
        skb_push(skb, head_room);
        memset(skb->data, 0, head_room);
        skb_reset_mac_header(skb);
    }
    return err(ret);
}

u64 bpf_skb_change_type(skbuff *skb, u32 pkt_type)
{
    // Only among host, broadcast, multicast and other host.
    if (skb->pkttype > 3 || pkt_type > 3)
        return err(-EINVAL);
    skb->pkttype = pkt_type & 7;
    return 0;
}

u64 bpf_get_hash_recalc(skbuff *skb)
{
    // Zero counts as "not computed", so a 0 stored by bpf_set_hash is replaced here too.
    if (!skb->hash)
        __skb_get_hash(skb);
    return skb->hash;
}

u64 bpf_set_hash(skbuff *skb, u32 hash)
{
    skb->hash = hash;
    skb->hash_sw = 1;
    skb->hash_l4 = 1;
    return 0;
}

u64 bpf_set_hash_invalid(skbuff *skb)
{
    clear_hash(skb);
    return 0;
}

u64 bpf_skb_vlan_push(skbuff *skb, u16 vlan_proto, u16 vlan_tci)
{
    // Any other protocol, 0 included, falls back to 0x8100 instead of failing.
    if (vlan_proto != cpu_to_be16(0x8100) && vlan_proto != cpu_to_be16(0x88a8))
        vlan_proto = cpu_to_be16(0x8100);
    const int ret = skb_vlan_push(skb, vlan_proto, vlan_tci);
    return err(ret);
}

u64 bpf_skb_vlan_pop(skbuff *skb)
{
    const int ret = skb_vlan_pop(skb);
    return err(ret);
}

// Reads relative to the MAC header (0) or network header (1), from linear data only. An unknown
// start_header, an unset MAC header or a large offset leaves base null and ends in the zeroing
// error path.
u64 bpf_skb_load_bytes_relative(const skbuff *skb, u32 offset, void *to, u32 len, u32 start_header)
{
    const u8 *end = skb->data + skb_headlen(skb);
    const u8 *base = nullptr;
    if (offset <= 0xffff) {
        if (start_header == 0 && skb->mac_hdr != SKB_HDR_UNSET)
            base = skb->head + skb->mac_hdr;
        else if (start_header == 1)
            base = skb->head + skb->net_hdr;
    }
    // The lower bound is skb->head, not skb->data, because a header already pulled lies before
    // data.
    if (!base || base + offset + len > end || base + offset < skb->head) {
        memset(to, 0, len);
        return err(-EFAULT);
    }
    memcpy(to, base + offset, len);
    return 0;
}

// Rejected flags yield a drop verdict, not a negative error, and leave the record unchanged.
u64 bpf_redirect(u32 ifindex, u64 flags)
{
    if (flags & ~(u64)BPF_F_INGRESS)
        return TC_ACT_SHOT;
    bpf_redirect_state.flags = (u32)flags;
    bpf_redirect_state.tgt_index = ifindex;
    return TC_ACT_REDIRECT;
}

u64 bpf_redirect_peer(u32 ifindex, u64 flags)
{
    if (flags)
        return TC_ACT_SHOT;
    bpf_redirect_state.flags = BPF_F_PEER;
    bpf_redirect_state.tgt_index = ifindex;
    return TC_ACT_REDIRECT;
}

u64 bpf_redirect_neigh(u32 ifindex, const bpf_nh_params *params, int plen, u64 flags)
{
    if (flags || (plen > 0 && plen < (int)sizeof(bpf_nh_params)) || plen < 0 || (plen && !params))
        return TC_ACT_SHOT;
    // Without parameters the next-hop flag stays clear and nh keeps its old content, so nh is
    // valid only when that flag is set. A larger plen is accepted, but only the known structure is
    // copied.
    bpf_redirect_state.flags = BPF_F_NEIGH | (plen ? BPF_F_NEXTHOP : 0);
    bpf_redirect_state.tgt_index = ifindex;
    if (plen)
        memcpy(&bpf_redirect_state.nh, params, sizeof(bpf_nh_params));
    return TC_ACT_REDIRECT;
}

u64 bpf_xdp_redirect(u32 ifindex, u64 flags)
{
    if (flags)
        return XDP_ABORTED;
    bpf_redirect_state.tgt_index = ifindex;
    // Cleared so that the record names an interface and no map entry.
    bpf_redirect_state.map = nullptr;
    bpf_redirect_state.tgt_value = nullptr;
    return XDP_REDIRECT;
}

// Moves the packet start, forward for a positive delta. The frame record and any metadata must
// still fit in front, and 14 bytes, an Ethernet header, must remain.
u64 bpf_xdp_adjust_head(xdp_buffer *xdp, int delta)
{
    const unsigned long metalen = xdp_data_meta_unsupported(xdp) ? 0 : (unsigned long)(xdp->data - xdp->data_meta);
    u8 *data = xdp->data + delta;
    if (data < xdp->data_hard_start + XDP_FRAME_RECORD + metalen || data > xdp->data_end - 14)
        return err(-EINVAL);
    // Metadata must stay directly before the packet. With 8 bytes of it and a delta of -20, both
    // pointers and the 8 bytes move down by 20. The ranges may overlap, hence memmove.
    if (metalen)
        memmove(xdp->data_meta + delta, xdp->data_meta, metalen);
    xdp->data_meta += delta;
    xdp->data = data;
    return 0;
}

u64 bpf_xdp_adjust_meta(xdp_buffer *xdp, int delta)
{
    if (xdp_data_meta_unsupported(xdp))
        return err(-ENOTSUPP_ERR);
    u8 *meta = xdp->data_meta + delta;
    if (meta < xdp->data_hard_start + XDP_FRAME_RECORD || meta > xdp->data)
        return err(-EINVAL);
    const unsigned long metalen = (unsigned long)(xdp->data - meta);
    // From empty metadata, a delta of -8 passes the alignment test, while -6 gives 6 & 3 = 2 and
    // is refused.
    if ((metalen & 3) || metalen > XDP_META_MAX)
        return err(-EACCES);
    xdp->data_meta = meta;
    return 0;
}

u64 bpf_xdp_adjust_tail(xdp_buffer *xdp, int delta)
{
    // The end of the frame is reserved for the shared info, so the packet may not grow into it.
    u8 *const max = xdp->data_hard_start + xdp->frame_sz - XDP_SHINFO_ROOM;
    u8 *end = xdp->data_end + delta;
    if (xdp->frame_sz > 4096) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Too BIG xdp->frame_sz = %d\n", (int)xdp->frame_sz);
        }
        return err(-EINVAL);
    }
    if (end > max || end < xdp->data + 14)
        return err(-EINVAL);
    // New tail bytes are zeroed before they become part of the packet, so old memory contents do
    // not show.
    if (delta > 0)
        memset(xdp->data_end, 0, (size_t)delta);
    xdp->data_end = end;
    return 0;
}

bool bpf_tunnel_key_size_ok(u32 size, bool ipv6)
{
    // The full record, without flow label, without extension and label,
    // and for IPv4 only the id and address.
    return size == 28 || size == 24 || size == 22 || (!ipv6 && size == 8);
}

int bpf_sk_lookup_family(u32 tuple_len, u64 netns_id, u64 flags)
{
    // The id must be -1 in all 64 bits or fit in 31 bits: 0xffffffff is refused. A result of 0
    // means refusal.
    if (flags || ((s64)netns_id != -1 && netns_id > 0x7fffffff))
        return 0;
    return tuple_len == 12 ? 2 : tuple_len == 36 ? 10 : 0;
}

// Decides only whether an option may be set; nothing is applied here. The two name options return
// before the length check and without reading optval.
int bpf_setsockopt_check(int family, int level, int optname, const void *optval, int optlen)
{
    constexpr int SOL_SOCKET = 1, IPPROTO_IP_LEVEL = 0, IPPROTO_IPV6_LEVEL = 41, IPPROTO_TCP_LEVEL = 6;
    if (level == SOL_SOCKET && optname == 25) // a device name of any length
        return 0;
    if (level == IPPROTO_TCP_LEVEL && optname == 13) // a congestion-control name
        return family == 2 || family == 10 ? 0 : -EINVAL;
    if (optlen != (int)sizeof(int))
        return -EINVAL;
    int val;
    // Read only once the length is known to be that of an int; memcpy also copes with unaligned
    // memory.
    memcpy(&val, optval, sizeof val);
    switch (level) {
    case SOL_SOCKET:
        switch (optname) {
        case 7:
        case 8:
        case 9:
        case 12:
        case 16:
        case 36:
        case 47:
            return 0;
        default:
            return -EINVAL;
        }
    case IPPROTO_IP_LEVEL:
        // The family must match the level, so a socket of family 10 cannot use this one.
        return family == 2 && optname == 1 && val >= -1 && val <= 0xff ? 0 : -EINVAL;
    case IPPROTO_IPV6_LEVEL:
        return family == 10 && optname == 67 && val >= -1 && val <= 0xff ? 0 : -EINVAL;
    case IPPROTO_TCP_LEVEL:
        if (family != 2 && family != 10)
            return -EINVAL;
        switch (optname) {
        case 4: // keep-alive idle and interval, seconds
        case 5:
            return val >= 1 && val <= 32767 ? 0 : -EINVAL;
        case 6: // keep-alive count and SYN retries
        case 7:
            return val >= 1 && val <= 127 ? 0 : -EINVAL;
        case 18:
            return val >= 0 ? 0 : -EINVAL;
        case 25:
            return 0;
        case 27:
            return val == 0 || val == 1 ? 0 : -EINVAL;
        case 1001:
        case 1002:
            return val > 0 ? 0 : -EINVAL;
        case 1003:
        case 1004:
            // The lower bound is exclusive: 10000 is refused and 10001 accepted.
            return val > 10000 && val <= 200000 ? 0 : -EINVAL; // 2..20 ticks, rounded up
        default:
            return -EINVAL; // TCP_NODELAY and the other low numbers included
        }
    default:
        return -EINVAL;
    }
}
