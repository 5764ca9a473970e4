// Raw IPv6 sockets: the checksum option's rules, the checksum placed at
// an offset of a corked datagram over one or two buffers (with what the
// field held taken out, 0 for UDP sent as 0xffff, offsets past the end
// refused), and the ICMPv6 type filter on delivery (a filtered socket
// still counts as a match).
#include <vector>
#include "path_test.h"
#include "ipv6_start.h"
#include "net_start.h"
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/rawv6.h>
#include <net/icmpv6.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <morvu/checksum.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>

namespace {

TEST(Raw6Checksum, option_rules)
{
    const struct {
        const char *what;
        int protocol, level, val, want, on, offset;
    } cases[] = {
        {"an odd offset", 17, 255, 3, -EINVAL, 0, 0},
        {"level 41 on an ICMPv6 socket", 58, 41, 4, -EINVAL, 1, 2},
        {"level 255 on an ICMPv6 socket", 58, 255, 4, 0, 1, 4},
        {"off with -1", 58, 255, -1, 0, 0, 0},
        {"off with any negative value", 17, 41, -7, 0, 0, 0},
        {"offset 0", 17, 41, 0, 0, 1, 0},
        {"an even offset at level 41", 17, 41, 6, 0, 1, 6},
    };
    for (const auto &c : cases) {
        raw6_socket rp{};
        if (c.protocol == 58) {
            rp.checksum_on = 1;
            rp.checksum_offset = 2;
        }
        EXPECT_EQ(raw6_checksum_option_set(&rp, c.protocol, c.level, c.val), c.want) << c.what;
        EXPECT_EQ(rp.checksum_on, c.on) << c.what;
        EXPECT_EQ(raw6_checksum_option_get(&rp), c.on ? c.offset : -1) << c.what;
    }
}

// A corked datagram: buffers of the given payload lengths behind 40
// bytes of IPv6 header, each with the running sum of its payload as the
// cork keeps it.
class Raw6Cork : public skb_env {
public:
    skb_queue queue;
    std::vector<u8> payload;
    u8 saddr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 daddr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

    void SetUp() override
    {
        skb_env::SetUp();
        skb_queue_head_init(&queue);
    }
    void TearDown() override
    {
        skb_queue_purge(&queue);
        skb_env::TearDown();
    }

    void build(const std::vector<int> &lens)
    {
        int at = 0;
        for (int len : lens) {
            skbuff *skb = alloc_skb(64 + (unsigned int)len, GFP_KERNEL);
            ASSERT_NE(skb, nullptr);
            skb_reserve(skb, 16);
            u8 *p = static_cast<u8 *>(skb_put(skb, 40 + (unsigned int)len));
            skb_reset_network_header(skb);
            skb_set_transport_header(skb, 40);
            memset(p, 0, 40);
            memcpy(p + 40, payload.data() + at, (size_t)len);
            skb->ip_summed = ip_summed_none;
            skb->csum = csum_partial(p + 40, len, 0);
            __skb_queue_tail(&queue, skb);
            at += len;
        }
    }

    // The field as it lies in the queued buffers, by payload offset.
    u16 field_at(int offset)
    {
        for (skbuff *s = skb_peek(&queue); s; s = s->next == reinterpret_cast<skbuff *>(&queue) ? nullptr : s->next) {
            const int plen = (int)s->len - 40;
            if (offset < plen)
                return (u16)(s->data[40 + offset] << 8 | s->data[40 + offset + 1]);
            offset -= plen;
        }
        return 0;
    }

    // The checksum a receiver expects: the payload with the field zeroed,
    // the pseudo-header of the addresses, the length and the protocol.
    u16 reference(int offset, u8 proto)
    {
        std::vector<u8> p = payload;
        p[(size_t)offset] = p[(size_t)offset + 1] = 0;
        u64 s = 0;
        for (int i = 0; i < 16; i += 2)
            s += (u32)(saddr[i] << 8 | saddr[i + 1]) + (u32)(daddr[i] << 8 | daddr[i + 1]);
        s += (u32)p.size() + proto;
        for (size_t i = 0; i + 1 < p.size(); i += 2)
            s += (u32)(p[i] << 8 | p[i + 1]);
        if (p.size() & 1)
            s += (u32)p.back() << 8;
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        return (u16)~s;
    }
};

TEST_F(Raw6Cork, places_the_sum_over_every_buffer_without_the_old_field)
{
    for (int i = 0; i < 40; i++)
        payload.push_back((u8)(i * 37 + 11));
    build({24, 16});
    const int offset = 30; // in the second buffer
    ASSERT_EQ(raw6_checksum_place(&queue, 40, 0, offset, 253, saddr, daddr), 0);
    EXPECT_EQ(field_at(offset), reference(offset, 253));
    // The first buffer holds it when the offset is small.
    payload[2] = 0xde;
    payload[3] = 0xad;
    skb_queue_purge(&queue);
    build({24, 16});
    ASSERT_EQ(raw6_checksum_place(&queue, 40, 0, 2, 58, saddr, daddr), 0);
    EXPECT_EQ(field_at(2), reference(2, 58));
}

TEST_F(Raw6Cork, a_udp_sum_of_zero_goes_as_all_ones)
{
    // The first word makes the sum all ones: it is the complement of the
    // rest, which is what the checksum of the rest would be.
    payload = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
    const u16 fill = reference(6, 17);
    payload[0] = (u8)(fill >> 8);
    payload[1] = (u8)fill;
    ASSERT_EQ(reference(6, 17), 0);
    build({8});
    ASSERT_EQ(raw6_checksum_place(&queue, 8, 0, 6, 17, saddr, daddr), 0);
    EXPECT_EQ(field_at(6), 0xffff);
    // Any other protocol keeps the 0.
    skb_queue_purge(&queue);
    payload[0] = payload[1] = 0;
    const u16 fill253 = reference(6, 253);
    payload[0] = (u8)(fill253 >> 8);
    payload[1] = (u8)fill253;
    build({8});
    ASSERT_EQ(raw6_checksum_place(&queue, 8, 0, 6, 253, saddr, daddr), 0);
    EXPECT_EQ(field_at(6), 0);
}

TEST_F(Raw6Cork, an_offset_reaching_the_end_is_refused)
{
    payload.assign(6, 0x5a);
    build({6});
    EXPECT_EQ(raw6_checksum_place(&queue, 6, 0, 6, 17, saddr, daddr), -EINVAL);
    EXPECT_EQ(raw6_checksum_place(&queue, 6, 0, 5, 17, saddr, daddr), -EINVAL);
    EXPECT_EQ(field_at(4), 0x5a5a);
    EXPECT_EQ(raw6_checksum_place(&queue, 6, 0, 4, 17, saddr, daddr), 0);
    EXPECT_EQ(field_at(4), reference(4, 17));
}

// Raw sockets of protocol 58 on the namespace, and ICMPv6 packets handed
// to delivery as IPv6 input hands them.
class Raw6Deliver : public path_env {
public:
    static void SetUpTestSuite()
    {
        ipv6_net_host_start();
        sock_inuse_host_start(); // the socks below count themselves in use
    }
    net_device *dev = nullptr;
    std::vector<sock *> socks;

    void SetUp() override
    {
        path_env::SetUp();
        dev = make_dev();
    }
    void TearDown() override
    {
        for (sock *sk : socks) {
            skb_queue_purge(&sk->sk_receive_queue);
            raw_unhash_sk(sk);
            sock_put(sk);
        }
        path_env::TearDown();
    }

    sock *open_icmp(const std::vector<u8> &filtered)
    {
        sock *sk = sk_alloc(&init_net, 10, GFP_KERNEL, &rawv6_prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_type = RAW_SOCKET_TYPE;
        sk->sk_protocol = 58;
        sk->skc_num = 58;
        inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
        EXPECT_EQ(rawv6_prot.init(sk), 0);
        for (u8 t : filtered)
            raw6_sk(sk)->icmp_filter[t >> 5] |= 1u << (t & 31);
        EXPECT_EQ(raw_hash_sk(sk), 0);
        socks.push_back(sk);
        return sk;
    }

    // An ICMPv6 message of the type from 2001:db8::2 to 2001:db8::1, its
    // data at the transport header, with a correct checksum.
    skbuff *icmp(u8 type)
    {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 32);
        u8 *p = static_cast<u8 *>(skb_put(skb, 48));
        memset(p, 0, 48);
        p[0] = 0x60;
        p[5] = 8;
        p[6] = 58;
        p[7] = 64;
        in6_pton("2001:db8::2", -1, p + 8, -1, nullptr);
        in6_pton("2001:db8::1", -1, p + 24, -1, nullptr);
        p[40] = type;
        const u16 sum = csum_ipv6_magic(p + 8, p + 24, 8, 58, csum_partial(p + 40, 8, 0));
        p[42] = (u8)(sum >> 8);
        p[43] = (u8)sum;
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 40);
        __skb_pull(skb, 40);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        IP6CB(skb)->iif = dev->ifindex;
        return skb;
    }
};

TEST_F(Raw6Deliver, the_type_filter_drops_only_its_types)
{
    sock *plain = open_icmp({});
    sock *no_echo = open_icmp({128});
    std::vector<u8> all;
    for (int t = 0; t < 256; t++)
        all.push_back((u8)t);
    sock *none = open_icmp(all);

    for (u8 type : {128, 129, 1}) {
        skbuff *skb = icmp(type);
        EXPECT_TRUE(raw6_deliver_local(skb, 58)) << (int)type;
        kfree_skb(skb);
    }
    EXPECT_EQ(skb_queue_len(&plain->sk_receive_queue), 3u);
    EXPECT_EQ(skb_queue_len(&no_echo->sk_receive_queue), 2u);
    EXPECT_EQ(skb_queue_len(&none->sk_receive_queue), 0u);
    skbuff *first = skb_peek(&no_echo->sk_receive_queue);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->data[0], 129);
}

TEST_F(Raw6Deliver, a_socket_filtering_everything_still_matches)
{
    std::vector<u8> all;
    for (int t = 0; t < 256; t++)
        all.push_back((u8)t);
    sock *none = open_icmp(all);
    skbuff *skb = icmp(128);
    EXPECT_TRUE(raw6_deliver_local(skb, 58));
    EXPECT_FALSE(raw6_deliver_local(skb, 17));
    kfree_skb(skb);
    EXPECT_EQ(skb_queue_len(&none->sk_receive_queue), 0u);
}

TEST_F(Raw6Deliver, a_bad_checksum_is_dropped_and_counted)
{
    sock *sk = open_icmp({});
    skbuff *skb = icmp(129);
    skb->data[2] ^= 0x40;
    EXPECT_TRUE(raw6_deliver_local(skb, 58));
    kfree_skb(skb);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
}

// A socket's bound addresses: unset ones match any packet, set ones only
// their own. An address set in one word only must count as set, whichever
// word it is.
TEST_F(Raw6Deliver, bound_addresses_match_only_their_own_packets)
{
    struct bound_case {
        const char *local, *remote;
        bool delivered;
    };
    std::vector<bound_case> cases = {
        {"::", "::", true},
        {"2001:db8::1", "::", true},
        {"::", "2001:db8::2", true},
        {"2001:db8::1", "2001:db8::2", true},
        {"2001:db8::2", "::", false},
        {"::", "2001:db8::1", false},
        {"2001:db8::1", "2001:db8::3", false},
    };
    // Nonzero in word w only.
    const char *one_word[4] = {"1::", "0:0:1::", "::1:0:0:0", "::1"};
    for (const char *a : one_word) {
        cases.push_back({a, "::", false});
        cases.push_back({"::", a, false});
    }
    for (const bound_case &c : cases) {
        sock *sk = open_icmp({});
        ASSERT_EQ(in6_pton(c.local, -1, sk->sk_v6_rcv_saddr, -1, nullptr), 1) << c.local;
        ASSERT_EQ(in6_pton(c.remote, -1, sk->sk_v6_daddr, -1, nullptr), 1) << c.remote;
        skbuff *skb = icmp(128);
        EXPECT_EQ(raw6_deliver_local(skb, 58), c.delivered) << c.local << " " << c.remote;
        kfree_skb(skb);
        EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), c.delivered ? 1u : 0u) << c.local << " " << c.remote;
        skb_queue_purge(&sk->sk_receive_queue);
        raw_unhash_sk(sk);
    }
}

} // namespace
