// The prefix trie on its record: longest match, intermediate nodes made
// and removed, the post-order next-key walk, a full path of 33 prefixes,
// replacement, the full trie and the creation checks.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "map_fixture.h"

using namespace bpf_maps_test;

namespace {

struct v4key {
    u8 b[8];
    v4key(u32 plen, u8 a, u8 c, u8 d, u8 e)
    {
        b[0] = (u8)(plen >> 24), b[1] = (u8)(plen >> 16), b[2] = (u8)(plen >> 8), b[3] = (u8)plen;
        b[4] = a, b[5] = c, b[6] = d, b[7] = e;
    }
    std::string str() const
    {
        return std::to_string(b[4]) + "." + std::to_string(b[5]) + "." + std::to_string(b[6]) + "." +
               std::to_string(b[7]) + "/" + std::to_string(b[3]);
    }
};

struct bpf_lpm : map_env {
    static u32 entries(bpf_map *m) { return *reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(m) + sizeof(bpf_map) + sizeof(void *)); }
    static std::vector<std::string> walk(bpf_map *m)
    {
        std::vector<std::string> out;
        v4key k(0, 0, 0, 0, 0), next(0, 0, 0, 0, 0);
        const void *prev = nullptr;
        while (out.size() < 100 && m->ops->map_next_key(m, prev, next.b) == 0) {
            out.push_back(next.str());
            k = next;
            prev = k.b;
        }
        return out;
    }
    static u32 value_at(bpf_map *m, const v4key &k)
    {
        void *v = m->ops->map_lookup(m, k.b);
        return v ? *static_cast<u32 *>(v) : 0;
    }
    static bpf_map *trie(u32 max = 64) { return make(create_rec(11, 8, 4, max, BPF_F_NO_PREALLOC)); }
};

TEST_F(bpf_lpm, longest_prefix_wins)
{
    bpf_map *m = trie();
    ASSERT_FALSE(IS_ERR(m));
    u32 v16 = 16, v24 = 24;
    ASSERT_EQ(m->ops->map_update(m, v4key(16, 192, 168, 0, 0).b, &v16, 0), 0);
    ASSERT_EQ(m->ops->map_update(m, v4key(24, 192, 168, 0, 0).b, &v24, 0), 0);
    EXPECT_EQ(value_at(m, v4key(32, 192, 168, 0, 1)), 24u);
    EXPECT_EQ(value_at(m, v4key(32, 192, 168, 1, 1)), 16u);
    EXPECT_EQ(value_at(m, v4key(32, 10, 0, 0, 1)), 0u);
    EXPECT_EQ(value_at(m, v4key(33, 192, 168, 0, 1)), 0u) << "prefix past the data";
    EXPECT_EQ(m->ops->map_update(m, v4key(33, 1, 1, 1, 1).b, &v16, 0), -EINVAL);
    EXPECT_EQ(m->ops->map_update(m, v4key(8, 1, 1, 1, 1).b, &v16, 3), -EINVAL);
    drop(m);
}

TEST_F(bpf_lpm, intermediate_node_comes_and_goes)
{
    bpf_map *m = trie();
    ASSERT_FALSE(IS_ERR(m));
    u32 v = 1;
    ASSERT_EQ(m->ops->map_update(m, v4key(24, 192, 168, 0, 0).b, &v, 0), 0);
    ASSERT_EQ(m->ops->map_update(m, v4key(24, 192, 168, 1, 0).b, &v, 0), 0);
    EXPECT_EQ(entries(m), 2u) << "the intermediate node is not an entry";
    EXPECT_EQ(walk(m), (std::vector<std::string>{"192.168.0.0/24", "192.168.1.0/24"}));
    EXPECT_EQ(m->ops->map_delete(m, v4key(23, 192, 168, 0, 0).b), -ENOENT) << "intermediate /23";
    EXPECT_EQ(m->ops->map_delete(m, v4key(24, 192, 168, 1, 0).b), 0);
    EXPECT_EQ(entries(m), 1u);
    EXPECT_EQ(walk(m), (std::vector<std::string>{"192.168.0.0/24"}));
    EXPECT_EQ(value_at(m, v4key(32, 192, 168, 0, 9)), 1u);
    EXPECT_EQ(m->ops->map_delete(m, v4key(24, 192, 168, 1, 0).b), -ENOENT);
    seam_rcu_quiescent();
    drop(m);
}

TEST_F(bpf_lpm, next_key_is_post_order)
{
    bpf_map *m = trie();
    ASSERT_FALSE(IS_ERR(m));
    u32 v = 1;
    for (const v4key &k : {v4key(16, 192, 168, 0, 0), v4key(24, 192, 168, 128, 0), v4key(24, 192, 168, 0, 0),
                           v4key(24, 192, 168, 1, 0)})
        ASSERT_EQ(m->ops->map_update(m, k.b, &v, 0), 0);
    EXPECT_EQ(walk(m), (std::vector<std::string>{"192.168.0.0/24", "192.168.1.0/24", "192.168.128.0/24",
                                                  "192.168.0.0/16"}));
    v4key absent(24, 10, 0, 0, 0), next(0, 0, 0, 0, 0);
    EXPECT_EQ(m->ops->map_next_key(m, absent.b, next.b), 0);
    EXPECT_EQ(next.str(), "192.168.0.0/24") << "an absent key starts from the first";
    drop(m);
}

TEST_F(bpf_lpm, one_path_of_33_prefixes)
{
    bpf_map *m = trie();
    ASSERT_FALSE(IS_ERR(m));
    for (u32 plen = 0; plen <= 32; plen++)
        ASSERT_EQ(m->ops->map_update(m, v4key(plen, 255, 255, 255, 255).b, &plen, 0), 0) << plen;
    EXPECT_EQ(entries(m), 33u);
    const std::vector<std::string> order = walk(m);
    ASSERT_EQ(order.size(), 33u);
    EXPECT_EQ(order.front(), "255.255.255.255/32");
    EXPECT_EQ(order.back(), "255.255.255.255/0");
    EXPECT_EQ(value_at(m, v4key(32, 255, 255, 255, 255)), 32u);
    EXPECT_EQ(value_at(m, v4key(32, 255, 0, 0, 0)), 8u);
    EXPECT_EQ(value_at(m, v4key(32, 0, 0, 0, 0)), 0u) << "the /0 entry holds value 0";
    drop(m);
}

TEST_F(bpf_lpm, replace_full_and_creation)
{
    bpf_map *m = trie(2);
    ASSERT_FALSE(IS_ERR(m));
    u32 a = 1, b = 2;
    ASSERT_EQ(m->ops->map_update(m, v4key(8, 10, 0, 0, 0).b, &a, 0), 0);
    EXPECT_EQ(m->ops->map_update(m, v4key(8, 10, 0, 0, 0).b, &b, BPF_NOEXIST), 0) << "flags 1 replaces";
    EXPECT_EQ(value_at(m, v4key(32, 10, 1, 2, 3)), 2u);
    EXPECT_EQ(entries(m), 1u);
    ASSERT_EQ(m->ops->map_update(m, v4key(8, 11, 0, 0, 0).b, &a, 0), 0);
    EXPECT_EQ(m->ops->map_update(m, v4key(8, 12, 0, 0, 0).b, &a, 0), -ENOSPC);
    EXPECT_EQ(m->ops->map_update(m, v4key(8, 10, 0, 0, 0).b, &a, 0), -ENOSPC) << "even an existing prefix";
    EXPECT_EQ(entries(m), 2u);
    seam_rcu_quiescent();
    drop(m);
    EXPECT_EQ(create_err(create_rec(11, 4, 4, 8, BPF_F_NO_PREALLOC)), -EINVAL) << "key 4";
    EXPECT_EQ(create_err(create_rec(11, 261, 4, 8, BPF_F_NO_PREALLOC)), -EINVAL) << "key 261";
    EXPECT_EQ(create_err(create_rec(11, 5, 4, 8, BPF_F_NO_PREALLOC)), 0) << "key 5";
    EXPECT_EQ(create_err(create_rec(11, 8, 4, 8)), -EINVAL) << "without no-preallocation";
    seam_capable = false;
    EXPECT_EQ(create_err(create_rec(11, 8, 4, 8, BPF_F_NO_PREALLOC)), -EPERM);
    seam_capable = true;
}

// Random prefixes against a linear longest-match model, with 4 bytes of
// data (the word walk) and 5 (the general one), the probe's key at an odd
// offset; every probe shares a stored prefix's leading bits, so walks go deep.
TEST_F(bpf_lpm, lookups_match_a_linear_model)
{
    for (const u32 data : {4u, 5u}) {
        bpf_map *m = make(create_rec(11, 4 + data, 4, 400, BPF_F_NO_PREALLOC));
        ASSERT_FALSE(IS_ERR(m));
        struct prefix {
            u32 plen;
            u8 d[5];
            u32 val;
        };
        std::vector<prefix> stored;
        u32 seed = 12345;
        auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        auto bit = [](const u8 *d, u32 i) { return (d[i / 8] >> (7 - i % 8)) & 1; };
        for (u32 i = 0; i < 300; i++) {
            prefix p = {rnd() % (data * 8 + 1), {}, i + 1};
            for (u32 b = 0; b < data; b++)
                p.d[b] = i % 3 ? (u8)(0xc0 | (rnd() & 0x0f)) : (u8)rnd();
            for (u32 b = p.plen; b < data * 8; b++)
                p.d[b / 8] &= (u8)~(1u << (7 - b % 8));
            u8 key[9] = {0, 0, 0, (u8)p.plen};
            memcpy(key + 4, p.d, data);
            ASSERT_EQ(m->ops->map_update(m, key, &p.val, 0), 0);
            bool replaced = false;
            for (prefix &q : stored)
                if (q.plen == p.plen && !memcmp(q.d, p.d, data))
                    q.val = p.val, replaced = true;
            if (!replaced)
                stored.push_back(p);
        }
        for (u32 probe = 0; probe < 2000; probe++) {
            u8 d[5];
            const prefix &near = stored[rnd() % stored.size()];
            for (u32 b = 0; b < data; b++)
                d[b] = near.d[b] ^ (u8)(probe % 4 ? 0 : rnd());
            if (probe % 4 == 1)
                d[data - 1] ^= (u8)(1u << (rnd() % 8));
            const u32 plen = probe % 7 ? data * 8 : rnd() % (data * 8 + 1);
            u32 want = 0, best = 0;
            for (const prefix &q : stored) {
                if (q.plen > plen || (want && q.plen < best))
                    continue;
                u32 b = 0;
                while (b < q.plen && bit(q.d, b) == bit(d, b))
                    b++;
                if (b == q.plen)
                    want = q.val, best = q.plen;
            }
            alignas(4) u8 buf[16] = {};
            u8 *key = buf + 1;
            key[3] = (u8)plen;
            memcpy(key + 4, d, data);
            const void *v = m->ops->map_lookup(m, key);
            u32 got = 0;
            if (v)
                memcpy(&got, v, 4); // after 5 bytes of data, the value is unaligned
            EXPECT_EQ(got, want) << "data " << data << " probe " << probe;
        }
        seam_rcu_quiescent();
        drop(m);
    }
}

struct bpf_typed_lpm : typed_map_env {};

TEST_F(bpf_typed_lpm, key_type_must_be_a_struct)
{
    btf_test::blob bl;
    const u32 u = bl.int_("unsigned int", 4, 32);
    const u32 ll = bl.int_("unsigned long long", 8, 64);
    const u32 key = bl.struct_("lpm_key", 8, {{"prefixlen", u, 0}, {"data", u, 32}});
    load(bl);
    EXPECT_EQ(create_err(typed(create_rec(11, 8, 4, 4, BPF_F_NO_PREALLOC), key, u)), 0);
    EXPECT_EQ(create_err(typed(create_rec(11, 8, 4, 4, BPF_F_NO_PREALLOC), ll, u)), -EINVAL) << "integer key";
    EXPECT_EQ(create_err(typed(create_rec(11, 8, 4, 4, BPF_F_NO_PREALLOC), 0, u)), -EINVAL) << "void key";
}

} // namespace
