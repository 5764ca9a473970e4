// Tunnel metadata helpers: what a program reads of a received packet's
// tunnel key and options, the argument rules of the setters, and the
// shared transmit record they attach.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "skb_test.h"
#include <net/filter_tunnel.h>
#include <net/ip_tunnels.h>
#include <net/route.h>
#include <morvu/errno.h>

namespace {

// Exercises the tunnel helpers on packets whose destination entry is either a hand-filled receive
// record or the one shared transmit record. Reads are checked byte by byte: buffers are pre-filled
// with 0xff so that both the zeroing on refusal and the end of the written range show. Setters are
// checked through the shared record and its reference count. The record is prepared once for the
// suite and outlives each packet, so every test returns its references before the leak check.
constexpr u8 addr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct TunnelHelpers : skb_env {
    static void SetUpTestSuite() { ASSERT_TRUE(bpf_tunnel_metadata_prepare()); }
    // A received packet's metadata: outer source 10.0.0.1, or 2001:db8::1.
    static metadata_dst *received(bool v6)
    {
        // Room for 16 option bytes behind the record. The caller owns the result and frees it once
        // no packet points at it.
        metadata_dst *md = metadata_dst_alloc(16, METADATA_IP_TUNNEL, GFP_KERNEL);
        tunnel_info_record *info = &md->u.tun_info;
        // The fields are in network order here, while the key a program reads is in host order;
        // the reading test depends on that difference.
        info->tun_id = cpu_to_be64(0x1234);
        info->tos = 4;
        info->ttl = 64;
        if (v6) {
            info->mode = IP_TUNNEL_INFO_IPV6;
            memcpy(info->u.ipv6.src, addr6, 16);
            info->label = cpu_to_be32(0xabcde);
        } else {
            info->u.ipv4.src = cpu_to_be32(0x0a000001);
            info->u.ipv4.dst = cpu_to_be32(0x0a000002);
        }
        return md;
    }
    static bool all_zero(const u8 *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            if (p[i])
                return false;
        return true;
    }
};

TEST_F(TunnelHelpers, reading_the_key_checks_family_size_and_flags)
{
    skbuff *skb = linear(40);
    u8 buf[32];
    memset(buf, 0xff, sizeof buf);
    EXPECT_EQ(bpf_skb_get_tunnel_key(skb, buf, 28, 0), -EINVAL) << "no metadata";
    EXPECT_TRUE(all_zero(buf, 28));

    metadata_dst *v4 = received(false), *v6 = received(true);
    // Flag 1 asks for IPv6. The key is 4 bytes of id, 16 of address, 1 of TOS, 1 of TTL, 2 of
    // extension and 4 of label: 28 in all. The accepted shorter sizes are cuts at field ends: 24,
    // 22, and 8 for the id with one IPv4 word. That 8 cannot hold an IPv6 address.
    struct {
        const char *name;
        metadata_dst *md;
        u32 size;
        u64 flags;
        long err;
    } const cases[] = {
        {"IPv6 flag on an IPv4 tunnel", v4, 28, 1, -EPROTO},
        {"IPv4 read of an IPv6 tunnel", v6, 28, 0, -EPROTO},
        {"unknown flag", v4, 28, 2, -EINVAL},
        {"size 20", v4, 20, 0, -EINVAL},
        {"size 8 on an IPv6 tunnel", v6, 8, 1, -EINVAL},
        {"full IPv4", v4, 28, 0, 0},
        {"without label", v4, 24, 0, 0},
        {"without extension", v4, 22, 0, 0},
        {"id and address", v4, 8, 0, 0},
        {"full IPv6", v6, 28, 1, 0},
    };
    for (const auto &c : cases) {
        // Attached without a reference, because the two records serve several rows and the test
        // frees them itself.
        skb_dst_set_noref(skb, &c.md->dst);
        memset(buf, 0xff, sizeof buf);
        EXPECT_EQ(bpf_skb_get_tunnel_key(skb, buf, c.size, c.flags), c.err) << c.name;
        if (c.err) {
            EXPECT_TRUE(all_zero(buf, c.size)) << c.name << ": the output is zeroed";
            continue;
        }
        bpf_tunnel_key k;
        // Fields beyond the copied size keep 0xee, so a check on a field that was not returned
        // cannot pass by finding zero.
        memset(&k, 0xee, sizeof k);
        memcpy(&k, buf, c.size);
        EXPECT_EQ(k.tunnel_id, 0x1234u) << c.name;
        // The buffer is 32 bytes, so even after the largest key of 28 there is a byte left to
        // watch.
        EXPECT_EQ(buf[c.size], 0xff) << c.name << ": nothing past the size";
        if (c.flags) {
            EXPECT_EQ(memcmp(k.remote_ipv6, addr6, 16), 0) << "the address as it stands";
            EXPECT_EQ(k.tunnel_label, 0xabcdeu);
        } else {
            EXPECT_EQ(k.remote_ipv6[0], 0x0a000001u) << c.name << ": the outer source, host order";
            if (c.size >= 22) {
                EXPECT_EQ(k.remote_ipv6[1], 0u);
                EXPECT_EQ(k.tunnel_tos, 4);
                EXPECT_EQ(k.tunnel_ttl, 64);
            }
            if (c.size >= 24) {
                EXPECT_EQ(k.tunnel_ext, 0);
            }
            if (c.size == 28) {
                EXPECT_EQ(k.tunnel_label, 0u);
            }
        }
    }
    // Detaches the last record before it is freed, so the packet is not left pointing at it.
    skb_dst_set(skb, nullptr);
    kfree_skb(skb);
    metadata_dst_free(v4);
    metadata_dst_free(v6);
    expect_no_leaks();
}

TEST_F(TunnelHelpers, setting_the_key_attaches_the_shared_record)
{
    metadata_dst *shared = bpf_tunnel_shared_metadata();
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(bpf_tunnel_metadata_prepare());
    EXPECT_EQ(bpf_tunnel_shared_metadata(), shared) << "made once";
    skbuff *skb = linear(40);
    metadata_dst *rx = received(false);
    // The packet will own one reference and the test keeps the other: two now, and one after the
    // key is set.
    dst_hold(&rx->dst);
    skb_dst_set(skb, &rx->dst);

    bpf_tunnel_key k = {};
    k.tunnel_id = 7;
    k.remote_ipv6[0] = 0xc0000201;
    k.tunnel_tos = 8;
    k.tunnel_ttl = 3;
    bpf_tunnel_key labelled = k, extended = k;
    labelled.tunnel_label = 5;
    extended.tunnel_ext = 1;
    // 16 is a flag bit beyond the accepted 1, 2, 4 and 8, and 27 matches no field end. The label
    // row fails only because the IPv6 flag is absent, and the extension field must be zero even
    // with it.
    struct {
        const char *name;
        const bpf_tunnel_key *key;
        u32 size;
        u64 flags;
    } const refused[] = {
        {"flag 16", &k, 28, 16},
        {"size 27", &k, 27, 0},
        {"size 8 for IPv6", &k, 8, 1},
        {"a label without IPv6", &labelled, 28, 0},
        {"an extension", &extended, 28, 1},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(bpf_skb_set_tunnel_key(skb, c.key, c.size, c.flags), -EINVAL) << c.name;
        EXPECT_EQ(skb_dst(skb), &rx->dst) << c.name << ": the packet keeps its destination";
    }

    const int refs = atomic_read(&shared->dst.__refcnt);
    // Flag 2 turns the checksum off and 4 forbids fragmentation, hence 0x0100 without 0x0001 in
    // the record's flags.
    ASSERT_EQ(bpf_skb_set_tunnel_key(skb, &k, 28, 2 | 4), 0);
    EXPECT_EQ(skb_dst(skb), &shared->dst);
    EXPECT_EQ(atomic_read(&shared->dst.__refcnt), refs + 1);
    EXPECT_EQ(atomic_read(&rx->dst.__refcnt), 1) << "the old destination's reference went";
    const tunnel_info_record *info = &shared->u.tun_info;
    EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX);
    EXPECT_EQ(be16_to_cpu(info->tun_flags), 0x0004 | 0x0100 | 0x2000) << "key, don't fragment, no checksum";
    EXPECT_EQ(be64_to_cpu(info->tun_id), 7u);
    EXPECT_EQ(be32_to_cpu(info->u.ipv4.dst), 0xc0000201u);
    EXPECT_EQ(info->tos, 8);
    EXPECT_EQ(info->ttl, 3);

    bpf_tunnel_key v6 = k;
    v6.remote_ipv6[3] = 9;
    // More than 20 bits on purpose: 0xfffff5 masked with 0xfffff leaves 0xffff5.
    v6.tunnel_label = 0xfffff5;
    ASSERT_EQ(bpf_skb_set_tunnel_key(skb, &v6, 28, 1 | 8), 0);
    EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
    // Flag 2 is absent this time, so the checksum bit 0x0001 appears. Flag 8 brings 0x0008, and
    // 0x0100 is gone with flag 4. The flags are rebuilt on each call and not added to.
    EXPECT_EQ(be16_to_cpu(info->tun_flags), 0x0004 | 0x0001 | 0x0008 | 0x2000);
    EXPECT_EQ(be32_to_cpu(info->label), 0xffff5u) << "20 bits of label";
    u32 dst6[4];
    memcpy(dst6, info->u.ipv6.dst, 16);
    EXPECT_EQ(dst6[3], 9u);
    // A short record is zero-filled: no label, no TOS or TTL.
    ASSERT_EQ(bpf_skb_set_tunnel_key(skb, &k, 8, 0), 0);
    EXPECT_EQ(info->tos, 0);
    EXPECT_EQ(info->ttl, 0);
    EXPECT_EQ(atomic_read(&shared->dst.__refcnt), refs + 1) << "one packet, one reference";
    kfree_skb(skb);
    // The count is back where it started. The record itself stays, as it belongs to the suite.
    EXPECT_EQ(atomic_read(&shared->dst.__refcnt), refs);
    metadata_dst_free(rx);
    expect_no_leaks();
}

TEST_F(TunnelHelpers, options_only_on_the_shared_record)
{
    skbuff *skb = linear(40);
    std::vector<u8> buf(256, 0xff);
    EXPECT_EQ(bpf_skb_get_tunnel_opt(skb, buf.data(), 16), -ENOENT);
    EXPECT_TRUE(all_zero(buf.data(), 16));
    const u8 opts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(bpf_skb_set_tunnel_opt(skb, opts, 8), -EINVAL) << "no key set";

    bpf_tunnel_key k = {};
    ASSERT_EQ(bpf_skb_set_tunnel_key(skb, &k, 28, 0), 0);
    EXPECT_EQ(bpf_skb_get_tunnel_opt(skb, buf.data(), 16), -ENOENT) << "a fresh key has no options";
    // Options are counted in 4-byte words, so 6 is refused. 256 is a whole number of words but
    // more than a record takes, which gives the other error.
    EXPECT_EQ(bpf_skb_set_tunnel_opt(skb, opts, 6), -EINVAL) << "not whole words";
    EXPECT_EQ(bpf_skb_set_tunnel_opt(skb, buf.data(), 256), -ENOMEM);
    ASSERT_EQ(bpf_skb_set_tunnel_opt(skb, opts, 8), 0);
    memset(buf.data(), 0xff, 16);
    // The stored options take 8 bytes. A buffer of 4 gets an error and zeros, not the first half.
    EXPECT_EQ(bpf_skb_get_tunnel_opt(skb, buf.data(), 4), -ENOMEM);
    EXPECT_TRUE(all_zero(buf.data(), 4));
    memset(buf.data(), 0xff, 16);
    // The return value is the length of the options, 8, and not the 12 bytes offered. Bytes 8 to
    // 11 are cleared, and byte 12 lies outside the buffer as the helper knows it.
    EXPECT_EQ(bpf_skb_get_tunnel_opt(skb, buf.data(), 12), 8);
    EXPECT_EQ(memcmp(buf.data(), opts, 8), 0);
    EXPECT_TRUE(all_zero(buf.data() + 8, 4)) << "the rest of the buffer is zeroed";
    EXPECT_EQ(buf[12], 0xff);
    // A new key starts without options.
    ASSERT_EQ(bpf_skb_set_tunnel_key(skb, &k, 28, 0), 0);
    EXPECT_EQ(bpf_skb_get_tunnel_opt(skb, buf.data(), 16), -ENOENT);
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
