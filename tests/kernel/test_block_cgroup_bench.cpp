// The block-cgroup hot paths in guest instructions: the throttle's test of a
// bio whose group has no limits, of one passing a limited one-level group
// (lock, budget test, charge, trim), a bio's association with the root
// group, and a bad-block check over a full list of 512 entries.
#include <morvu/badblocks.h>
#include <morvu/bio.h>
#include <morvu/blk-cgroup.h>
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include "ktest_blkcg.h"
#include "ktest_block.h"
#include "ktest_threads.h"
#include "../../block/blk-throttle.h"

using namespace ktest_block;

namespace {

constexpr unsigned rounds = 64, batches = 5;

template <typename Timed> unsigned long best_of(Timed timed) { return ktest::smallest_per_op(batches, rounds, timed); }

ktd::disk *registered_disk(const char *name)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 4096;
    c.name = name;
    c.unlogged = true;
    return ktd::create(c);
}

} // namespace

KTEST(block_cgroup_bench, throttle_association_and_bad_block_paths)
{
    ktd::disk *d = registered_disk("ktbn0");
    KT_REQUIRE(d);
    pages pg;
    KT_REQUIRE(pg.pg);
    blkcg *cg = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(cg);
    bio *b = ktest_blkcg::make_bio(d, cg, req_op_read, 0, 4096, pg.pg);
    KT_REQUIRE(b->blkg);
    constexpr u16 flag = 1u << bio_flag_throttled;
    const unsigned long empty = best_of([&] {
        b->flags &= (u16)~flag;
        asm volatile("" ::: "memory");
    });
    bool held = false;
    const unsigned long unlimited = best_of([&] {
        b->flags &= (u16)~flag;
        held |= throttle_bio(b);
    }) - empty;
    KT_EXPECT(!held);

    // A byte rate (below 2^32) no 320 rounds come near: every bio passes and is charged.
    char in[64];
    KT_EXPECT_EQ(throttle_max_set(cg, ktest_blkcg::conf_text(in, sizeof(in), d, "rbps=4000000000")), 0);
    const unsigned long limited = best_of([&] {
        b->flags &= (u16)~flag;
        held |= throttle_bio(b);
    }) - empty;
    KT_EXPECT(!held);
    KT_EXPECT(blkg_to_tg(ktest_blkcg::group_of(b))->bytes_dispatched[0] > 0);
    bio_put(b);

    // A fresh bio of a root-cgroup task: each call takes one reference.
    b = ktest_blkcg::make_bio(d, &blkcg_root, req_op_read, 0, 4096, pg.pg);
    auto *root = static_cast<blkg *>(d->q->root_group);
    KT_EXPECT(b->blkg == root);
    const unsigned long bare = best_of([&] {
        b->blkg = nullptr;
        asm volatile("" ::: "memory");
    });
    const unsigned long assoc = best_of([&] {
        b->blkg = nullptr;
        bio_associate_blkg(b);
    }) - bare;
    KT_EXPECT(b->blkg == root);
    for (unsigned i = 0; i < batches * rounds; i++)
        blkg_put(root);
    bio_put(b);

    badblocks bb;
    KT_REQUIRE(badblocks_init(&bb, 1) == 0);
    for (int i = 0; i < 512; i++)
        KT_EXPECT_EQ(badblocks_set(&bb, 16ull * (u64)i, 8, 1), 0);
    KT_EXPECT_EQ(bb.count, 512);
    u64 first = 0;
    int n = 0, rv = 0;
    const unsigned long check = best_of([&] { rv = badblocks_check(&bb, 16 * 300 + 4, 8, &first, &n); });
    KT_EXPECT_EQ(rv, 1);
    KT_EXPECT_EQ(first, 16ull * 300);
    KT_EXPECT_EQ(n, 8);
    badblocks_exit(&bb);

    printk("bench: blkcg throttle_bio without limits %lu instructions\n", unlimited);
    printk("bench: blkcg throttle_bio passing a limited one-level group %lu instructions\n", limited);
    printk("bench: blkcg bio_associate_blkg in the root blkcg %lu instructions\n", assoc);
    printk("bench: blkcg badblocks_check over 512 entries %lu instructions\n", check);
    ktest_blkcg::offline(cg);
    ktd::destroy(d);
}
