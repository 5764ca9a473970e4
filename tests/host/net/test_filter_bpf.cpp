// BPF helper bodies called directly with the edge arguments: store and
// load limits, checksum replacement on real headers, checksum differences,
// tail changes, redirect recording and the XDP buffer adjustments.
#include "skb_test.h"
#include "frames.h"
#include <net/filter_bpf.h>
#include <net/xdp.h>
#include <morvu/checksum.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>

namespace {

// Tests here that build a buffer free it first and call expect_no_leaks last; the other way round
// their own buffer would count as a leak.
struct BpfHelperTest : skb_env {};

// The helpers hand back a u64, so an error arrives as a huge unsigned number: -1 would be 2^64 -
// 1. Read as signed, it compares equal to -EINVAL and the like.
s64 r(u64 v) { return (s64)v; }

// Whether an IPv4 header's checksum verifies.
bool ip_sum_ok(const u8 *h) { return csum_fold(csum_partial(h, 20, 0)) == 0; }

TEST_F(BpfHelperTest, store_and_load_limits)
{
    skbuff *skb = linear(64);
    const u8 b[4] = {1, 2, 3, 4};
    EXPECT_EQ(r(bpf_skb_store_bytes(skb, 0, b, 4, 4)), -EINVAL);
    EXPECT_EQ(r(bpf_skb_store_bytes(skb, 0x80000000u, b, 4, 0)), -EFAULT);
    EXPECT_EQ(r(bpf_skb_store_bytes(skb, 62, b, 4, 0)), -EFAULT) << "past the end";
    EXPECT_EQ(r(bpf_skb_store_bytes(skb, 10, b, 4, 3)), 0);
    EXPECT_EQ(memcmp(skb->data + 10, b, 4), 0);
    u8 back[8];
    EXPECT_EQ(r(bpf_skb_load_bytes(skb, 10, back, 4)), 0);
    EXPECT_EQ(memcmp(back, b, 4), 0);
    // 60 + 8 runs past 64; the pattern makes sure the zero seen below was written by the failing
    // call.
    memset(back, 0x77, sizeof back);
    EXPECT_EQ(r(bpf_skb_load_bytes(skb, 60, back, 8)), -EFAULT);
    EXPECT_EQ(back[0], 0) << "the output is zeroed on failure";
    EXPECT_EQ(r(bpf_skb_load_bytes(skb, 0x80000000u, back, 1)), -EFAULT);

    // A complete checksum follows stored bytes.
    skb->ip_summed = ip_summed_complete;
    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
    // Flag 1 asks for the checksum update. The sum is made of 16-bit words, so three bytes from
    // offset 11 sit in swapped halves of their words. Both sides are folded because the same data
    // may give different unfolded 32-bit sums.
    EXPECT_EQ(r(bpf_skb_store_bytes(skb, 11, b, 3, 1)), 0);
    EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, (int)skb->len, 0))) << "odd offset too";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(BpfHelperTest, l3_and_l4_checksum_replacement)
{
    bytes ip = ipv4_hdr(IPPROTO_UDP, 0x0a000001, 0x0a000002, 8);
    put_unaligned_be16(csum_fold(csum_partial(ip.data(), 20, 0)), &ip[10]);
    ASSERT_TRUE(ip_sum_ok(ip.data()));
    skbuff *skb = from_bytes(cat({ip, udp_hdr(1, 2, 8)}));
    EXPECT_EQ(r(bpf_l3_csum_replace(skb, 11, 0, 0, 4)), -EFAULT) << "odd offset";
    EXPECT_EQ(r(bpf_l3_csum_replace(skb, 0x10000, 0, 0, 4)), -EFAULT);
    EXPECT_EQ(r(bpf_l3_csum_replace(skb, 10, 0, 0, 0x10)), -EINVAL);
    EXPECT_EQ(r(bpf_l3_csum_replace(skb, 10, 0, 0, 3)), -EINVAL);
    // Rewrite the destination address and fix the sum with size 4.
    // Values are network-order numbers, as a program loads them.
    const u32 from = get_unaligned_be32(skb->data + 16), to = 0xc0a80709;
    // The address changes first and the header sum is stale until the next call. That call needs
    // the old value too, so from has to be read before this line.
    put_unaligned_be32(to, skb->data + 16);
    EXPECT_EQ(r(bpf_l3_csum_replace(skb, 10, from, to, 4)), 0);
    EXPECT_TRUE(ip_sum_ok(skb->data));
    u16 before;
    memcpy(&before, skb->data + 10, 2);
    EXPECT_EQ(r(bpf_l3_csum_replace(skb, 10, to, to, 4)), 0);
    EXPECT_EQ(memcmp(skb->data + 10, &before, 2), 0) << "from equal to to changes nothing";

    // The UDP sum is 0 (none): flag 0x20 leaves it.
    EXPECT_EQ(r(bpf_l4_csum_replace(skb, 26, from, to, 0x20 | 0x10 | 4)), 0);
    EXPECT_EQ(skb->data[26] | skb->data[27], 0);
    EXPECT_EQ(r(bpf_l4_csum_replace(skb, 26, 0, 0, 0x80)), -EINVAL);
    // A sum that comes out 0 is written as 0xffff with flag 0x20.
    put_unaligned_be16(0x1234, skb->data + 26);
    // A difference equal to the stored sum folds to a result of 0.
    EXPECT_EQ(r(bpf_l4_csum_replace(skb, 26, 0, 0x1234, 0x20)), 0);
    // The field holds the complement of the sum: 0x1234 stands for 0xedcb, adding 0x1234 gives
    // 0xffff, and its complement is 0. In UDP a 0 means no checksum, so the equivalent 0xffff is
    // stored instead.
    EXPECT_EQ(skb->data[26], 0xff);
    EXPECT_EQ(skb->data[27], 0xff);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(BpfHelperTest, checksum_difference_sizes)
{
    static u32 a[128], b[128];
    for (int i = 0; i < 128; i++)
        a[i] = b[i] = 0x01020304u * (u32)i;
    EXPECT_EQ(r(bpf_csum_diff(a, 4, b, 510, 0)), -EINVAL);
    EXPECT_EQ(r(bpf_csum_diff(a, 6, b, 4, 0)), -EINVAL);
    EXPECT_GE(r(bpf_csum_diff(a, 256, b, 256, 0)), 0);
    // Taking a word out adds its complement, so equal words sum to 0xffff in pairs, which folds to
    // 0. 256 bytes a side, 512 together, are still accepted.
    EXPECT_EQ(csum_fold((u32)bpf_csum_diff(a, 256, b, 256, 0)), 0) << "the same words cancel";
    EXPECT_EQ(bpf_csum_diff(nullptr, 0, b, 8, 0), csum_partial(b, 8, 0));
}

TEST_F(BpfHelperTest, change_tail_limits_and_growth)
{
    skbuff *skb = from_bytes(cat({ipv4_hdr(IPPROTO_UDP, 1, 2, 8), udp_hdr(1, 2, 8), payload(20)}));
    skb_set_transport_header(skb, 20);
    EXPECT_EQ(r(bpf_skb_change_tail(skb, 16129, 0)), -EINVAL);
    EXPECT_EQ(r(bpf_skb_change_tail(skb, 40, 1)), -EINVAL);
    EXPECT_EQ(r(bpf_skb_change_tail(skb, 19, 0)), -EINVAL) << "below the transport header";
    EXPECT_EQ(r(bpf_skb_change_tail(skb, 20, 0)), 0);
    EXPECT_EQ(skb->len, 20u);
    skb->ip_summed = ip_summed_complete;
    EXPECT_EQ(r(bpf_skb_change_tail(skb, 100, 0)), 0);
    EXPECT_EQ(skb->len, 100u);
    // The packet was 48 bytes before the cut, so bytes 20 to 47 held the UDP header and payload;
    // growth that moved just the length could show them again.
    for (unsigned int i = 20; i < 100; i++)
        EXPECT_EQ(skb->data[i], 0) << i;
    EXPECT_EQ(skb->ip_summed, ip_summed_none) << "a complete sum no longer holds";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(BpfHelperTest, redirects_record_their_target_or_refuse)
{
    // The redirect helpers write their target to this shared record and return just a verdict, so
    // a value left by an earlier test would spoil the check for nothing recorded.
    bpf_redirect_state = {};
    EXPECT_EQ(bpf_redirect(5, 2), TC_ACT_SHOT);
    EXPECT_EQ(bpf_redirect_state.tgt_index, 0u) << "nothing recorded";
    EXPECT_EQ(bpf_redirect(5, 1), TC_ACT_REDIRECT);
    EXPECT_EQ(bpf_redirect_state.tgt_index, 5u);
    EXPECT_EQ(bpf_redirect_state.flags, BPF_F_INGRESS);
    EXPECT_EQ(bpf_redirect_peer(6, 1), TC_ACT_SHOT);
    EXPECT_EQ(bpf_redirect_peer(6, 0), TC_ACT_REDIRECT);
    EXPECT_EQ(bpf_redirect_state.flags, BPF_F_PEER);
    bpf_nh_params nh = {2, {10, 0, 0, 1}};
    EXPECT_EQ(bpf_redirect_neigh(7, &nh, 19, 0), TC_ACT_SHOT);
    EXPECT_EQ(bpf_redirect_neigh(7, &nh, 20, 0), TC_ACT_REDIRECT);
    EXPECT_EQ(bpf_redirect_state.flags, BPF_F_NEIGH | BPF_F_NEXTHOP);
    EXPECT_EQ(bpf_redirect_state.nh.nh_addr[0], 10);
    // No next hop is accepted with length 0. The flags are replaced, not added to, so
    // BPF_F_NEXTHOP from the call before is gone.
    EXPECT_EQ(bpf_redirect_neigh(8, nullptr, 0, 0), TC_ACT_REDIRECT);
    EXPECT_EQ(bpf_redirect_state.flags, BPF_F_NEIGH);
    EXPECT_EQ(bpf_xdp_redirect(9, 1), (u64)XDP_ABORTED);
    EXPECT_EQ(bpf_xdp_redirect(9, 0), (u64)XDP_REDIRECT);
    EXPECT_EQ(bpf_redirect_state.tgt_index, 9u);
}

TEST_F(BpfHelperTest, xdp_head_meta_and_tail_bounds)
{
    static u8 frame[4096];
    memset(frame, 0x33, sizeof frame);
    xdp_buffer x{};
    x.data_hard_start = frame;
    // 256 bytes of headroom, then 100 of data ending at 356; data_meta equal to data is an empty
    // metadata area.
    x.data = x.data_meta = frame + 256;
    x.data_end = x.data + 100;
    x.frame_sz = 4096;

    EXPECT_EQ(r(bpf_xdp_adjust_meta(&x, -33)), -EACCES) << "not a multiple of 4";
    EXPECT_EQ(r(bpf_xdp_adjust_meta(&x, -36)), -EACCES);
    EXPECT_EQ(r(bpf_xdp_adjust_meta(&x, -4)), 0);
    EXPECT_EQ(x.data - x.data_meta, 4);
    xdp_buffer nometa = x;
    // data_meta past data marks a buffer without metadata support. The change is made on a copy,
    // so x stays usable.
    nometa.data_meta = nometa.data + 1;
    EXPECT_EQ(r(bpf_xdp_adjust_meta(&nometa, -4)), -ENOTSUPP_ERR);

    EXPECT_EQ(r(bpf_xdp_adjust_head(&x, 87)), -EINVAL) << "13 bytes left";
    EXPECT_EQ(r(bpf_xdp_adjust_head(&x, 86)), 0);
    EXPECT_EQ(x.data_end - x.data, 14);
    EXPECT_EQ(x.data - x.data_meta, 4) << "the metadata moved along";
    EXPECT_EQ(r(bpf_xdp_adjust_head(&x, -86)), 0);
    // data is back at 256 with 4 bytes of metadata before it. Moving by -229 would put data at 27
    // and the metadata at 23, inside the first 24 bytes of the frame.
    EXPECT_EQ(r(bpf_xdp_adjust_head(&x, -(256 - 24 - 4) - 1)), -EINVAL) << "into the frame record";

    EXPECT_EQ(r(bpf_xdp_adjust_tail(&x, -87)), -EINVAL);
    EXPECT_EQ(r(bpf_xdp_adjust_tail(&x, 10)), 0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(x.data_end[-10 + i], 0) << "grown bytes are zeroed";
    // data_end is at 366 now, so room is 4096 - 256 - 366 = 3474.
    const int room = (int)(frame + 4096 - 256 - x.data_end);
    EXPECT_EQ(r(bpf_xdp_adjust_tail(&x, room + 1)), -EINVAL) << "into the last 256 bytes";
    EXPECT_EQ(r(bpf_xdp_adjust_tail(&x, room)), 0);
    xdp_buffer big = x;
    big.frame_sz = 8192;
    EXPECT_EQ(r(bpf_xdp_adjust_tail(&big, 0)), -EINVAL);
}

TEST(BpfTunnelKey, record_sizes)
{
    struct row {
        u32 size;
        bool v4, v6;
    } rows[] = {{28, true, true}, {24, true, true}, {22, true, true}, {8, true, false}, {27, false, false},
                {0, false, false}, {32, false, false}};
    for (const row &x : rows) {
        // false asks for IPv4 and true for IPv6. The sizes are a fixed set, not a minimum: 27 and
        // 32 fail on either side of 28, and 8 is enough for IPv4 alone.
        EXPECT_EQ(bpf_tunnel_key_size_ok(x.size, false), x.v4) << x.size;
        EXPECT_EQ(bpf_tunnel_key_size_ok(x.size, true), x.v6) << x.size;
    }
}

} // namespace

namespace {

TEST(BpfSockHelpers, lookup_arguments_and_option_checks)
{
    // 12 bytes are two IPv4 addresses and two ports, 36 the same with IPv6 addresses. The answer
    // is the address family, or 0 for a refusal.
    EXPECT_EQ(bpf_sk_lookup_family(12, (u64)-1, 0), 2);
    EXPECT_EQ(bpf_sk_lookup_family(36, 5, 0), 10);
    EXPECT_EQ(bpf_sk_lookup_family(13, (u64)-1, 0), 0);
    EXPECT_EQ(bpf_sk_lookup_family(12, (u64)-1, 1), 0);
    // As a u64 this is 2147483648, not a negative number, so it is neither -1 nor a value in the
    // signed 32-bit range.
    EXPECT_EQ(bpf_sk_lookup_family(12, 0x80000000u, 0), 0);

    auto check = [](int family, int level, int name, int val) {
        return bpf_setsockopt_check(family, level, name, &val, sizeof val);
    };
    EXPECT_EQ(check(2, 6, 1, 1), -EINVAL) << "TCP_NODELAY";
    EXPECT_EQ(check(2, 6, 6, 128), -EINVAL) << "TCP_KEEPCNT 128";
    EXPECT_EQ(check(2, 6, 6, 127), 0);
    EXPECT_EQ(check(2, 0, 1, 256), -EINVAL) << "IP_TOS 256";
    EXPECT_EQ(check(2, 0, 1, -1), 0);
    EXPECT_EQ(check(10, 0, 1, 0), -EINVAL) << "IP_TOS on IPv6";
    EXPECT_EQ(check(2, 1, 7, 4096), 0) << "SO_SNDBUF";
    EXPECT_EQ(check(2, 1, 3, 0), -EINVAL);
    int v = 1;
    EXPECT_EQ(bpf_setsockopt_check(2, 1, 7, &v, 2), -EINVAL) << "a short value";
    // With a tick of 10000 units, 10001 already needs a second one and passes. Option 1004 is
    // tried at the other end, where 200001 is too large.
    EXPECT_EQ(check(2, 6, 1003, 10000), -EINVAL) << "one tick";
    EXPECT_EQ(check(2, 6, 1003, 10001), 0);
    EXPECT_EQ(check(2, 6, 1004, 200001), -EINVAL);
}

} // namespace
