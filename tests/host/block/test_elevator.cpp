// The scheduler framework's shared structures: the merge hash by end
// sector, the sort tree by start sector, merge lookups and kind lookup.
#include <vector>
#include "block_fixture.h"

namespace {

// Checks the elevator helpers on a fake queue with hand-made requests, no scheduler running. This
// holder attaches a scheduler instance of a private, unregistered kind to the queue and drops its
// reference on destruction, before the queue and kind it points to go away. Tests declare it ahead
// of their bios and requests, so those are destroyed first. A request enters the hash or the sort
// tree through the add calls, and lookups then return it, skip it or, in the hash, throw it out.
struct elv_queue {
    fake_queue fq;
    iosched_kind kind{};
    elv_queue()
    {
        kind.name = "tst";
        INIT_LIST_HEAD(&kind.list);
        fq.q.elevator = elevator_alloc(&fq.q, &kind);
    }
    ~elv_queue() { kobject_put(&fq.q.elevator->kobj); }
};

// Must give the same bucket as the elevator's hash, or the collision test below would collide
// nothing. It keeps the top six bits of a 32-bit product, so results run from 0 to 63; key 8 falls
// in bucket 3.
unsigned bucket_of(u64 key) { return ((u32)key * 0x61C88647u) >> 26; }

} // namespace

TEST(elevator, the_hash_finds_requests_by_end_and_drops_unmergeable_ones)
{
    fake_pages pg;
    elv_queue e;
    test_bio b1(&e.fq.disk, req_op_write, 0), b2(&e.fq.disk, req_op_write, 64);
    b1.add(pg[0], 4096);
    b2.add(pg[1], 4096);
    test_rq r1(e.fq, &b1.b), r2(e.fq, &b2.b);
    elv_rqhash_add(&e.fq.q, &r1.r);
    elv_rqhash_add(&e.fq.q, &r2.r);
    EXPECT_TRUE(r1.r.state_flags & rqf::hashed);
    // 4096 bytes are eight sectors, so r1 ends at 8 and r2 at 72. Sector 64 is where r2 starts,
    // which the hash does not know.
    EXPECT_EQ(elv_rqhash_lookup(&e.fq.q, 8), &r1.r);
    EXPECT_EQ(elv_rqhash_lookup(&e.fq.q, 72), &r2.r);
    EXPECT_EQ(elv_rqhash_lookup(&e.fq.q, 64), nullptr);
    // A request that may no longer merge leaves the hash when met.
    r1.r.state_flags |= rqf::started;
    EXPECT_EQ(elv_rqhash_lookup(&e.fq.q, 8), nullptr);
    EXPECT_FALSE(r1.r.state_flags & rqf::hashed);
    elv_rqhash_del(&e.fq.q, &r2.r);
    EXPECT_EQ(elv_rqhash_lookup(&e.fq.q, 72), nullptr);
}

TEST(elevator, a_bucket_lookup_skips_a_stale_entry_and_finds_the_next)
{
    fake_pages pg;
    elv_queue e;
    // Two end sectors in one bucket.
    u64 k1 = 8, k2 = 16;
    // Steps of 8 keep the sectors aligned to 4096 bytes. The search stops at 152, the next
    // multiple that shares bucket 3 with 8.
    while (bucket_of(k2) != bucket_of(k1))
        k2 += 8;
    test_bio b1(&e.fq.disk, req_op_write, k1 - 8), b2(&e.fq.disk, req_op_write, k2 - 8);
    b1.add(pg[0], 4096);
    b2.add(pg[1], 4096);
    test_rq r1(e.fq, &b1.b), r2(e.fq, &b2.b);
    elv_rqhash_add(&e.fq.q, &r1.r);
    elv_rqhash_add(&e.fq.q, &r2.r); // the newer is met first
    r2.r.op_flags |= op_nomerge;
    // r2 is thrown out although its key is not the one sought: a lookup tests whether an entry may
    // merge before it compares the end sector.
    EXPECT_EQ(elv_rqhash_lookup(&e.fq.q, k1), &r1.r);
    EXPECT_FALSE(r2.r.state_flags & rqf::hashed);
}

TEST(elevator, the_tree_keeps_equal_starts_and_orders_them_by_arrival)
{
    fake_pages pg;
    elv_queue e;
    std::vector<test_bio *> bios;
    std::vector<test_rq *> rqs;
    const u64 starts[] = {100, 50, 100, 200};
    rb_root root = {nullptr};
    for (u64 s : starts) {
        // Allocated one by one because the tree links the requests in place; their addresses must
        // not move when the vectors grow.
        bios.push_back(new test_bio(&e.fq.disk, req_op_write, s));
        bios.back()->add(pg[0], 512);
        rqs.push_back(new test_rq(e.fq, &bios.back()->b));
        elv_rb_add(&root, &rqs.back()->r);
    }
    EXPECT_EQ(elv_rb_latter_request(&e.fq.q, &rqs[0]->r), &rqs[2]->r);
    EXPECT_EQ(elv_rb_former_request(&e.fq.q, &rqs[0]->r), &rqs[1]->r);
    EXPECT_EQ(elv_rb_latter_request(&e.fq.q, &rqs[2]->r), &rqs[3]->r);
    EXPECT_EQ(elv_rb_find(&root, 200), &rqs[3]->r);
    EXPECT_EQ(elv_rb_find(&root, 150), nullptr);
    elv_rb_del(&root, &rqs[1]->r);
    EXPECT_TRUE(RB_EMPTY_NODE(&rqs[1]->r.sort_node));
    EXPECT_EQ(elv_rb_former_request(&e.fq.q, &rqs[0]->r), nullptr);
    for (size_t i = 0; i < rqs.size(); i++) {
        // The request was built over the bio, so it goes first.
        delete rqs[i];
        delete bios[i];
    }
}

TEST(elevator, merge_lookup_tries_the_hint_then_the_hash_unless_merging_is_off)
{
    fake_pages pg;
    elv_queue e;
    test_bio b1(&e.fq.disk, req_op_write, 0);
    b1.add(pg[0], 4096);
    test_rq r1(e.fq, &b1.b);
    elv_rqhash_add(&e.fq.q, &r1.r);
    test_bio nb(&e.fq.disk, req_op_write, 8);
    nb.add(pg[1], 4096);
    request *found = nullptr;
    EXPECT_EQ(elevator_merge_lookup(&e.fq.q, &found, &nb.b), elv_back_merge);
    EXPECT_EQ(found, &r1.r);
    // Only the hint when extended merges are off.
    blk_queue_flag_set(qflag_no_extended_merges, &e.fq.q);
    // Cleared so that a request left from the previous lookup cannot pass for a new result.
    found = nullptr;
    EXPECT_EQ(elevator_merge_lookup(&e.fq.q, &found, &nb.b), elv_no_merge);
    e.fq.q.last_merge = &r1.r;
    EXPECT_EQ(elevator_merge_lookup(&e.fq.q, &found, &nb.b), elv_back_merge);
    blk_queue_flag_set(qflag_nomerges, &e.fq.q);
    EXPECT_EQ(elevator_merge_lookup(&e.fq.q, &found, &nb.b), elv_no_merge);
    blk_queue_flag_clear(qflag_nomerges, &e.fq.q);
    // Merging is allowed again and the hint still fits, so the refusal rests on the flush flag
    // alone.
    nb.b.opf |= op_preflush;
    EXPECT_EQ(elevator_merge_lookup(&e.fq.q, &found, &nb.b), elv_no_merge);
    // r1 is destroyed at the end of the test before the queue, which must not keep a pointer to
    // it.
    e.fq.q.last_merge = nullptr;
}

TEST(elevator, kinds_are_found_by_name_or_alias_with_their_features)
{
    iosched_kind k{};
    k.name = "hostk";
    k.alias = "hk";
    k.features = 0x3;
    INIT_LIST_HEAD(&k.list);
    ASSERT_EQ(elv_register(&k), 0);
    EXPECT_EQ(elevator_type_lookup("hostk", 0), &k);
    EXPECT_EQ(elevator_type_lookup("hk", 0x1), &k);
    // All the features asked for must be present: 0x1 is part of 0x3, 0x4 is not.
    EXPECT_EQ(elevator_type_lookup("hk", 0x4), nullptr);
    iosched_kind dup{};
    // A new name is also checked against the aliases already taken.
    dup.name = "hk";
    INIT_LIST_HEAD(&dup.list);
    EXPECT_EQ(elv_register(&dup), -EBUSY);
    seam_log_clear();
    iosched_kind small{};
    small.name = "small";
    small.icq_size = 27;
    small.icq_align = 8;
    EXPECT_EQ(elv_register(&small), -EINVAL);
    EXPECT_TRUE(block_log_has("WARNING"));
    // k lives on the stack, so it must leave the global list before the test returns.
    elv_unregister(&k);
    EXPECT_EQ(elevator_type_lookup("hostk", 0), nullptr);
}
