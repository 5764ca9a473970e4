// Reuse-port groups: growth keeps the id and repoints every member, the
// capacity limit, joining rules, removal order, member choice by hash past
// connected members, a classic selection program's index, and extended
// programs in a group: socket filters by index, selection programs by the
// selection helper or a refusal.
#include <cstring>
#include "../bpf/verifier_fixture.h"
#include "skb_test.h"
#include "classic_asm.h"
#include <net/filter_reuseport.h>
#include <morvu/bpf.h>
#include <morvu/err.h>
#include <net/sock_reuseport.h>
#include <net/sock_filter.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <vector>

namespace {

// Builds reuse-port groups from real socks and checks how membership, growth and member choice
// behave. The fixture records each sock in creation order, so in a fresh group a sock's position
// in that list is also its slot, and the expected results lean on this. Selection goes from a
// program's answer, if there is one, to the hash as fallback. The later tests replace a program's
// entry point with a C++ function, which reports through file-scope variables. TearDown detaches
// and releases all recorded socks, then waits out the grace period before counting leaks.
struct ReuseportTest : skb_env {
    proto prot = [] {
        proto p{};
        p.obj_size = sizeof(sock);
        return p;
    }();
    std::vector<sock *> socks;

    sock *make()
    {
        sock *s = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, s);
        s->sk_reuseport = 1;
        // Recording the sock here hands its release to TearDown, so tests must not drop it
        // themselves.
        socks.push_back(s);
        return s;
    }
    void TearDown() override
    {
        for (sock *s : socks) {
            // Detaching comes before the reference is dropped, so a group never keeps a pointer to
            // a freed sock. Socks that are in no group pass through here as well.
            reuseport_detach_sock(s);
            sock_put(s);
        }
        rcu_barrier();
        expect_no_leaks();
    }
    // A group of n members made through the join calls.
    sock *group_of(unsigned int n)
    {
        sock *first = make();
        EXPECT_EQ(reuseport_alloc(first, false), 0);
        // The first sock already fills slot 0, so n - 1 more join, each by naming it as the member
        // to follow.
        for (unsigned int i = 1; i < n; i++)
            EXPECT_EQ(reuseport_add_sock(make(), first, false), 0);
        return first;
    }
};

TEST_F(ReuseportTest, the_129th_member_grows_the_group_and_every_member_follows)
{
    sock *first = group_of(128);
    reuseport_group *g = first->sk_reuseport_cb;
    EXPECT_EQ(g->max_socks, 128u);
    EXPECT_EQ(g->num_socks, 128u);
    // Copied before the join because growth moves the group to a new record and the old one may
    // then be freed.
    const u32 id = g->reuseport_id;
    ASSERT_EQ(reuseport_add_sock(make(), first, false), 0);
    reuseport_group *n = first->sk_reuseport_cb;
    EXPECT_EQ(n->max_socks, 256u);
    EXPECT_EQ(n->num_socks, 129u);
    EXPECT_EQ(n->reuseport_id, id);
    // The record and the members must agree in both directions, and the slots keep their order
    // through the move.
    for (unsigned int i = 0; i < 129; i++) {
        EXPECT_EQ(socks[i]->sk_reuseport_cb, n) << i;
        EXPECT_EQ(n->socks[i], socks[i]) << i;
    }
}

TEST_F(ReuseportTest, a_full_group_of_the_largest_capacity_refuses_a_member)
{
    sock *first = group_of(1);
    // Kept aside because the oversized record stands in for it during the refused join.
    reuseport_group *real = first->sk_reuseport_cb;
    // A record already at 32768 members: growth would pass 65535.
    auto *big = static_cast<reuseport_group *>(kzalloc(sizeof(reuseport_group) + sizeof(sock *) * 32768, GFP_KERNEL));
    big->max_socks = 32768;
    big->num_socks = 32768;
    for (unsigned int i = 0; i < 32768; i++)
        big->socks[i] = first;
    first->sk_reuseport_cb = big;
    sock *late = make();
    // Doubling 32768 gives 65536, one more than the limit, so the join fails and must leave both
    // the count and the newcomer unchanged.
    EXPECT_EQ(reuseport_add_sock(late, first, false), -ENOMEM);
    EXPECT_EQ(late->sk_reuseport_cb, nullptr);
    EXPECT_EQ(big->num_socks, 32768u);
    // The real group has to be back before TearDown detaches the sock, and the hand-made record is
    // freed here because nothing else owns it.
    first->sk_reuseport_cb = real;
    kfree(big);
}

TEST_F(ReuseportTest, only_a_lone_member_may_change_groups_and_its_old_group_goes)
{
    sock *a = group_of(2);
    sock *b = group_of(1);
    sock *in_a = socks[1];
    // This sock shares its group with another member, so moving it is refused. The lone sock below
    // may move, since its old group would be left empty.
    EXPECT_EQ(reuseport_add_sock(in_a, b, false), -EBUSY);
    EXPECT_EQ(in_a->sk_reuseport_cb, a->sk_reuseport_cb);
    EXPECT_EQ(a->sk_reuseport_cb->num_socks, 2u);
    const long before = seam_live_objects();
    EXPECT_EQ(reuseport_add_sock(b, a, true), 0);
    EXPECT_EQ(b->sk_reuseport_cb, a->sk_reuseport_cb);
    EXPECT_EQ(a->sk_reuseport_cb->num_socks, 3u);
    // The abandoned group is freed after a grace period, so the live count is settled only once
    // this returns.
    rcu_barrier();
    EXPECT_EQ(seam_live_objects(), before - 1) << "b's old group is freed";
}

TEST_F(ReuseportTest, removing_the_first_of_three_moves_the_third_into_its_slot)
{
    sock *first = group_of(3);
    // The pointer stays usable after the detach because two other members remain in the group.
    reuseport_group *g = first->sk_reuseport_cb;
    reuseport_detach_sock(first);
    EXPECT_EQ(first->sk_reuseport_cb, nullptr);
    EXPECT_EQ(g->num_socks, 2u);
    // The last member fills the gap, so removal does not preserve order: slots 0, 1, 2 become
    // third, second.
    EXPECT_EQ(g->socks[0], socks[2]);
    EXPECT_EQ(g->socks[1], socks[1]);
}

TEST_F(ReuseportTest, the_hash_choice_skips_connected_members_cyclically)
{
    sock *first = group_of(4);
    // State 1 means connected, and such a member already has its own peer, so the hash must pass
    // over it.
    socks[1]->sk_state = 1;
    socks[2]->sk_state = 1;
    // (hash * 4) >> 32 == 1: member 2 (slot 1) first.
    EXPECT_EQ(reuseport_select_sock(first, 0x40000000u, nullptr, 0), socks[3]);
    // Here (hash * 4) >> 32 is 3, a member that is free, so no search is needed.
    EXPECT_EQ(reuseport_select_sock(first, 0xC0000000u, nullptr, 0), socks[3]);
    EXPECT_EQ(reuseport_select_sock(first, 0, nullptr, 0), socks[0]);
    for (sock *s : socks)
        s->sk_state = 1;
    // The search must stop after one full circle instead of looping when no member qualifies.
    EXPECT_EQ(reuseport_select_sock(first, 0, nullptr, 0), nullptr) << "all connected";
    sock *alone = make();
    EXPECT_EQ(reuseport_select_sock(alone, 0, nullptr, 0), nullptr) << "no group";
}

TEST_F(ReuseportTest, a_program_index_picks_a_member_and_one_past_the_end_falls_back_to_the_hash)
{
    sock *first = group_of(4);
    sock *nogroup = make();
    nogroup->sk_reuseport = 0;
    // With the option off the call is invalid, while a sock that has the option but no program
    // gets a different error.
    EXPECT_EQ(reuseport_detach_prog(nogroup), -EINVAL);
    nogroup->sk_reuseport = 1;
    EXPECT_EQ(reuseport_detach_prog(first), -ENOENT) << "no program yet";

    // The index is the first byte after the header length.
    sock_filter by_byte[] = {{BPF_LD | BPF_B | BPF_ABS, 0, 0, 0}, {BPF_RET | BPF_A, 0, 0, 0}};
    sock_fprog prog{2, by_byte};
    ASSERT_EQ(sk_reuseport_attach_classic(&prog, first), 0);
    skbuff *skb = linear(8);
    skb->data[2] = 2;
    skb->data[3] = 4;
    // Pulling 2 header bytes puts the value 2 at offset 0, which selects slot 2. With 3 bytes
    // pulled the program reads 4, one past the last slot, so the hash 0x40000000 decides and gives
    // slot 1.
    EXPECT_EQ(reuseport_select_sock(first, 0, skb, 2), socks[2]);
    EXPECT_EQ(skb->len, 8u) << "the header is put back";
    EXPECT_EQ(reuseport_select_sock(first, 0x40000000u, skb, 3), socks[1]) << "index 4 of 4: the hash decides";
    EXPECT_EQ(reuseport_select_sock(first, 0x40000000u, skb, 9), socks[1]) << "shorter than the header";
    kfree_skb(skb);
    EXPECT_EQ(reuseport_detach_prog(first), 0);
    EXPECT_EQ(reuseport_detach_prog(first), -ENOENT);

    // An unhashed socket with the option gets a group for its program.
    ASSERT_EQ(sk_reuseport_attach_classic(&prog, nogroup), 0);
    ASSERT_NE(nogroup->sk_reuseport_cb, nullptr);
    EXPECT_EQ(nogroup->sk_reuseport_cb->num_socks, 1u);
}

// A reuse-port array of fixed sockets, looked up as the real one is.
sock *slots[6];
// Returns the sock pointer itself, not the address of its slot. An empty slot and a key of 6 or
// more both give null.
void *slot_lookup(bpf_map *, const void *key)
{
    u32 k;
    memcpy(&k, key, sizeof k);
    return k < 6 ? slots[k] : nullptr;
}
constexpr bpf_map_operations slot_ops = {.map_lookup = slot_lookup};
bpf_map slot_map;

// A copy of the context, since the original belongs to the running selection. It is taken before
// the helper runs, so it shows what the program was given.
sk_reuseport_kern seen;
long select_err;

// The first packet byte: 0 passes without a choice, 0xff refuses, any
// other selects the socket under key byte - 1.
u32 select_by_first_byte(const void *c, const bpf_insn *)
{
    // The const is cast away because the selection helper records its choice in the context.
    auto *ctx = static_cast<sk_reuseport_kern *>(const_cast<void *>(c));
    seen = *ctx;
    const u8 b = ctx->skb->data[0];
    if (b == 0xff)
        return 0;
    if (b) {
        const u32 key = b - 1u;
        select_err = bpf_sk_select_reuseport(ctx, &slot_map, &key, 0);
    }
    // A failed selection still returns 1. The context then holds no choice, and the group falls
    // back to the hash.
    return 1;
}

// A socket filter's index: the byte after the pulled header.
u32 index_of_first_byte(const void *c, const bpf_insn *)
{
    // A socket filter receives the packet itself, already advanced past the header, so offset 0 is
    // the first byte after it.
    return static_cast<const skbuff *>(c)->data[0];
}

TEST_F(ReuseportTest, a_selection_program_picks_by_map_falls_back_to_the_hash_or_refuses)
{
    sock *first = group_of(3);
    for (sock *s : socks)
        s->sk_protocol = 17;
    // Groups of their own: a TCP one, an IPv6 one and a plain second UDP one.
    sock *other[3];
    for (sock *&o : other) {
        o = make();
        o->sk_protocol = 17;
        ASSERT_EQ(reuseport_alloc(o, false), 0);
    }
    other[0]->sk_protocol = 6;
    other[1]->sk_family = 10;
    sock *lone = make();
    // Byte b looks up key b - 1. Key 0 is a member of the group, key 1 is empty, and key 2 has no
    // group, which counts as not found too. Keys 3 and 4 differ in protocol and family, and key 5
    // matches in both but belongs to another group.
    slots[0] = socks[2];
    slots[1] = nullptr;
    slots[2] = lone;
    slots[3] = other[0];
    slots[4] = other[1];
    slots[5] = other[2];
    slot_map = {};
    slot_map.ops = &slot_ops;
    slot_map.map_type = 20;

    vtest::prog_buf pb({vtest::exit_()}, BPF_PROG_TYPE_SK_REUSEPORT);
    bpf_prog *bp = pb.get();
    // The program's body is a bare exit, and this entry point runs in its place.
    bp->run_entry = select_by_first_byte;
    atomic64_set(&bp->aux->refcnt, 2); // ours and the group's
    ASSERT_EQ(reuseport_attach_prog(first, bp), 0);

    skbuff *skb = linear(20);
    struct row {
        u8 byte;
        sock *want;
        long err;
    } rows[] = {
        {1, socks[2], 0},          {2, socks[0], -ENOENT},      {3, socks[0], -ENOENT},
        {4, socks[0], -EPROTOTYPE}, {5, socks[0], -EAFNOSUPPORT}, {6, socks[0], -EBADFD},
        {0, socks[0], 1},
    };
    for (const row &r : rows) {
        skb->data[0] = r.byte;
        // 1 is not a helper result in this table, so finding it afterwards for byte 0 shows that
        // the helper was not called.
        select_err = 1;
        EXPECT_EQ(reuseport_select_sock(first, 0, skb, 8), r.want) << "byte " << (int)r.byte;
        EXPECT_EQ(select_err, r.err) << "byte " << (int)r.byte;
    }
    EXPECT_EQ(seen.hash, 0u);
    EXPECT_EQ(seen.sk, first);
    EXPECT_EQ(seen.reuseport_id, first->sk_reuseport_cb->reuseport_id);
    EXPECT_EQ(seen.data_end, skb->data + skb_headlen(skb));
    EXPECT_EQ(seen.bind_inany, 1u) << "bound to no address";
    skb->data[0] = 1;
    EXPECT_EQ(reuseport_select_sock(first, 0xC0000000u, skb, 8), socks[2]) << "the choice beats the hash";
    EXPECT_EQ(seen.hash, 0xC0000000u);
    // A program needs a packet to look at. Without one, (0xC0000000 * 3) >> 32 gives slot 2.
    EXPECT_EQ(reuseport_select_sock(first, 0xC0000000u, nullptr, 8), socks[2]) << "no packet: the hash";

    skb->data[0] = 0xff;
    sock *refused = reuseport_select_sock(first, 0, skb, 8);
    // A refusal is an error pointer, distinct from the null that means no member was found, so a
    // caller has to test for both.
    ASSERT_TRUE(IS_ERR(refused));
    EXPECT_EQ(PTR_ERR(refused), -ECONNREFUSED);

    // A socket filter in its place answers with an index.
    vtest::prog_buf fb({vtest::exit_()}, 1);
    bpf_prog *filter = fb.get();
    filter->run_entry = index_of_first_byte;
    atomic64_set(&filter->aux->refcnt, 2);
    ASSERT_EQ(reuseport_attach_prog(first, filter), 0);
    EXPECT_EQ(atomic64_read(&bp->aux->refcnt), 1) << "the replaced program was released";
    // Byte 0 would give index 255 if the header were not pulled. The byte after the 2 header bytes
    // holds 1, so getting slot 1 proves the offset.
    skb->data[0] = 0xff;
    skb->data[2] = 1;
    EXPECT_EQ(reuseport_select_sock(first, 0, skb, 2), socks[1]);
    EXPECT_EQ(skb->len, 20u);
    skb->data[2] = 3;
    EXPECT_EQ(reuseport_select_sock(first, 0, skb, 2), socks[0]) << "index 3 of 3: the hash decides";
    EXPECT_EQ(reuseport_detach_prog(first), 0);
    // Detaching drops the group's reference and leaves the one held by this test.
    EXPECT_EQ(atomic64_read(&filter->aux->refcnt), 1);
    kfree_skb(skb);
}

} // namespace
