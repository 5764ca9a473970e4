// Space budgeting over a volume whose totals the tests set by hand: the
// growths of each request kind, the index LEB minimum, the reserved pool
// and the no-space bits, and the free space reported to users.
#include "journal_test.h"
#include <morvu/mm_util.h>

void cred_standin_ids_set(u32 euid, bool in_group0);

namespace {

struct budget_fs {
    ubifs_test_fs fs{8, 126976, 2048, 2048};
    ubifs_fs_info *c = fs.c;
    explicit budget_fs(int fanout = 8)
    {
        c->fanout = fanout;
        c->key_len = UBIFS_SK_LEN;
        c->max_idx_node_sz = ALIGN(UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + UBIFS_SK_LEN) * fanout, 8);
        c->idx_leb_bytes = c->leb_size - c->max_idx_node_sz;
        c->main_lebs = 100;
        c->main_area_bytes = 100LL * c->leb_size;
        c->jhead_cnt = UBIFS_JHEAD_CNT;
        c->bi.page_budget = UBIFS_PAGE_BUDGET;
        c->bi.inode_budget = UBIFS_INODE_BUDGET;
        c->bi.dent_budget = UBIFS_DENT_BUDGET;
        c->lst.empty_lebs = 90;
        c->lst.idx_lebs = 1;
        init_rwsem(&c->commit_sem);
        init_waitqueue_head(&c->cmt_wq);
        c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    }
    ~budget_fs() { cred_standin_ids_set(0, true); }
    // Data and dirty-data space left before the reserved pool.
    long long headroom()
    {
        return ubifs_calc_available_space(c, c->bi.min_idx_lebs) - c->bi.data_growth - c->bi.dd_growth;
    }
};

ubifs_budget_request big_request()
{
    ubifs_budget_request r = {};
    r.new_ino = 1;
    r.new_ino_d = 4096;
    r.new_page = 1;
    r.new_dent = 1;
    return r; // 160 + 4096 + 4144 + 312 = 8712 bytes of data growth
}

ubifs_budget_request small_request()
{
    ubifs_budget_request r = {};
    r.dirtied_ino = 1;
    return r;
}

} // namespace

TEST(UbifsBudget, growths_of_each_request_are_granted_and_given_back)
{
    struct row {
        const char *what;
        ubifs_budget_request req;
        int idx, data, dd;
    };
    auto req = [](auto fill) {
        ubifs_budget_request r = {};
        fill(r);
        return r;
    };
    const row rows[] = {
        {"create", req([](auto &r) { r.new_ino = 1, r.new_dent = 1, r.dirtied_ino = 1; }), 2 * 192, 160 + 312, 160},
        {"symlink", req([](auto &r) { r.new_ino = 1, r.new_dent = 1, r.new_ino_d = 16, r.dirtied_ino = 1; }), 384,
         488, 160},
        {"new page", req([](auto &r) { r.new_page = 1; }), 192, 4144, 0},
        {"dirtied page", req([](auto &r) { r.dirtied_page = 1; }), 0, 0, 4144},
        {"unlink", req([](auto &r) { r.changed_dent = 1, r.dirtied_ino = 2; }), 0, 0, 312 + 320},
        {"link", req([](auto &r) { r.new_dent = 1, r.dirtied_ino = 2, r.dirtied_ino_d = 24; }), 192, 312, 344},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.what);
        budget_fs b;
        ubifs_budget_request r = t.req;
        ASSERT_EQ(ubifs_budget_acquire(b.c, &r), 0);
        EXPECT_EQ(r.idx_growth, t.idx);
        EXPECT_EQ(r.data_growth, t.data);
        EXPECT_EQ(r.dd_growth, t.dd);
        EXPECT_EQ(b.c->bi.idx_growth, t.idx);
        EXPECT_EQ(b.c->bi.data_growth, t.data);
        EXPECT_EQ(b.c->bi.dd_growth, t.dd);
        ubifs_budget_release(b.c, &r);
        EXPECT_EQ(b.c->bi.idx_growth, 0);
        EXPECT_EQ(b.c->bi.data_growth, 0);
        EXPECT_EQ(b.c->bi.dd_growth, 0);
        // The index growth waits for the next commit.
        EXPECT_EQ(b.c->bi.uncommitted_idx, t.idx);
    }
}

TEST(UbifsBudget, request_without_growth_touches_nothing)
{
    budget_fs b;
    b.c->bi.nospace = 1;
    ubifs_budget_request r = {};
    r.idx_growth = 123;
    r.data_growth = 456;
    ASSERT_EQ(ubifs_budget_acquire(b.c, &r), 0);
    EXPECT_EQ(r.idx_growth, 123);
    EXPECT_EQ(r.data_growth, 456);
    EXPECT_EQ(b.c->bi.data_growth, 0);
    // A release of nothing leaves the no-space bit alone.
    ubifs_budget_request none = {};
    ubifs_budget_release(b.c, &none);
    EXPECT_EQ(b.c->bi.nospace, 1u);
}

TEST(UbifsBudget, recalculated_release_and_page_conversion)
{
    budget_fs b;
    ubifs_budget_request r = {};
    r.new_page = 1;
    ASSERT_EQ(ubifs_budget_acquire(b.c, &r), 0);
    ubifs_budget_convert_page(b.c);
    EXPECT_EQ(b.c->bi.idx_growth, 0);
    EXPECT_EQ(b.c->bi.data_growth, 0);
    EXPECT_EQ(b.c->bi.dd_growth, 4144);
    ubifs_budget_request dirty = {};
    dirty.dirtied_page = 1;
    dirty.recalculate = 1;
    ubifs_budget_release(b.c, &dirty);
    EXPECT_EQ(dirty.dd_growth, 4144);
    EXPECT_EQ(b.c->bi.dd_growth, 0);

    // A dirty inode gives back its node and its inline data rounded to 8.
    b.c->bi.dd_growth = 160 + 24;
    struct ubifs_inode ui = {};
    ui.data_len = 17;
    b.c->bi.nospace = 1;
    ubifs_budget_release_dirty_inode(b.c, &ui);
    EXPECT_EQ(b.c->bi.dd_growth, 0);
    EXPECT_EQ(b.c->bi.nospace, 0u);
}

TEST(UbifsBudget, min_idx_lebs_is_three_copies_plus_one_and_never_below_two)
{
    budget_fs b;
    const long long per_leb = b.c->idx_leb_bytes;
    struct row {
        unsigned long long old_sz;
        long long growth, uncommitted;
        int lebs;
    } rows[] = {
        {0, 0, 0, 2},
        {8, 0, 0, 2},
        {static_cast<unsigned long long>(per_leb / 3), 0, 0, 2},
        {static_cast<unsigned long long>(per_leb / 3), 8, 0, 3},
        {static_cast<unsigned long long>(per_leb), 0, 0, 4},
        {0, per_leb, per_leb, 7},
    };
    for (const row &t : rows) {
        b.c->bi.old_idx_sz = t.old_sz;
        b.c->bi.idx_growth = t.growth;
        b.c->bi.uncommitted_idx = t.uncommitted;
        EXPECT_EQ(ubifs_calc_min_idx_lebs(b.c), t.lebs) << t.old_sz << " " << t.growth;
    }
}

TEST(UbifsBudget, available_space_takes_index_heads_dead_and_dark_space)
{
    budget_fs b;
    ubifs_fs_info *c = b.c;
    c->lst.total_used = 1000;
    c->lst.total_dead = 200;
    c->lst.total_dark = 3000;
    // Two index LEBs above the minimum each keep a dark watermark back.
    c->lst.idx_lebs = 4;
    EXPECT_EQ(ubifs_calc_available_space(c, 2), 100LL * 126976 - 1000 - 7 * 126976 - 200 - 3000 - 2 * c->dark_wm);
    c->lst.total_used = c->main_area_bytes;
    EXPECT_EQ(ubifs_calc_available_space(c, 2), 0);
}

TEST(UbifsBudget, too_few_lebs_for_the_index_is_a_shortage)
{
    budget_fs b;
    ubifs_fs_info *c = b.c;
    // The index needs 4 LEBs, has 1 and only 2 are usable.
    c->bi.old_idx_sz = c->idx_leb_bytes;
    c->lst.empty_lebs = 2;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    ubifs_budget_request r = small_request();
    r.fast = 1;
    EXPECT_EQ(ubifs_budget_acquire(c, &r), -ENOSPC);
    EXPECT_EQ(c->bi.dd_growth, 0);
    // Freeable and collected index LEBs count as usable.
    c->freeable_cnt = 1;
    EXPECT_EQ(ubifs_budget_acquire(c, &r), 0);
    ubifs_budget_release(c, &r);
}

// Making room runs the collector and commits on a real volume.
struct mounted_budget : journal_fs {
    mounted_budget()
    {
        EXPECT_EQ(ubifs_lprops_change_one(c, c->gc_lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
        c->bi.page_budget = UBIFS_PAGE_BUDGET;
        c->bi.inode_budget = UBIFS_INODE_BUDGET;
        c->bi.dent_budget = UBIFS_DENT_BUDGET;
    }
    ~mounted_budget() { cred_standin_ids_set(0, true); }
    long long headroom()
    {
        return ubifs_calc_available_space(c, c->bi.min_idx_lebs) - c->bi.data_growth - c->bi.dd_growth;
    }
};

TEST(UbifsBudget, reserved_pool_and_the_no_space_bits)
{
    mounted_budget b;
    ubifs_fs_info *c = b.c;
    c->rp_size = b.headroom() - 8000;
    cred_standin_ids_set(1000, false);
    ubifs_budget_request big = big_request();
    EXPECT_EQ(ubifs_budget_acquire(c, &big), -ENOSPC) << seam_log();
    EXPECT_EQ(c->bi.data_growth, 0);
    EXPECT_EQ(c->bi.nospace, 1u);
    EXPECT_EQ(c->bi.nospace_rp, 0u);
    // Fits, but the bit refuses an ordinary task at once.
    ubifs_budget_request small = small_request();
    EXPECT_EQ(ubifs_budget_acquire(c, &small), -ENOSPC);

    // The reserve's owner passes the same test and its release clears the bits.
    cred_standin_ids_set(0, true);
    ASSERT_EQ(ubifs_budget_acquire(c, &big), 0);
    EXPECT_LE(b.headroom(), c->rp_size);
    ubifs_budget_release(c, &big);
    EXPECT_EQ(c->bi.nospace, 0u);

    cred_standin_ids_set(1000, false);
    ASSERT_EQ(ubifs_budget_acquire(c, &small), 0);
    ubifs_budget_release(c, &small);

    // A group named as the reserve's owner may use it too.
    c->rp_gid = 65534;
    big = big_request();
    EXPECT_EQ(ubifs_budget_acquire(c, &big), 0);
    ubifs_budget_release(c, &big);
}

TEST(UbifsBudget, full_volume_sets_both_bits_until_a_release)
{
    mounted_budget b;
    ubifs_fs_info *c = b.c;
    std::vector<ubifs_budget_request> granted;
    int err;
    for (;;) {
        ubifs_budget_request r = big_request();
        err = ubifs_budget_acquire(c, &r);
        if (err)
            break;
        granted.push_back(r);
        ASSERT_LT(granted.size(), 10000u);
    }
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_GT(granted.size(), 100u);
    // Without a reserve the owner's failure exhausts it too.
    EXPECT_EQ(c->bi.nospace, 1u);
    EXPECT_EQ(c->bi.nospace_rp, 1u);
    ubifs_budget_request small = small_request();
    EXPECT_EQ(ubifs_budget_acquire(c, &small), -ENOSPC);
    EXPECT_EQ(c->bi.dd_growth, 0);
    ubifs_budget_release(c, &granted.back());
    granted.pop_back();
    EXPECT_EQ(c->bi.nospace, 0u);
    EXPECT_EQ(ubifs_budget_acquire(c, &small), 0);
    ubifs_budget_release(c, &small);
    for (auto &r : granted)
        ubifs_budget_release(c, &r);
    EXPECT_EQ(c->bi.data_growth, 0);
    EXPECT_EQ(c->bi.idx_growth, 0);
}

TEST(UbifsBudget, reported_space_divisor_follows_the_fanout)
{
    // fanout 3: index nodes of 28 + 3 x 20 = 88 bytes, divisor 4144 + 3 x 88.
    budget_fs three(3);
    EXPECT_EQ(three.c->max_idx_node_sz, 88);
    EXPECT_EQ(ubifs_space_to_report(three.c, 4408LL * 10), 40960);
    // fanout 8: 192-byte nodes, divisor 4144 + 576 / 3.
    budget_fs eight(8);
    EXPECT_EQ(ubifs_space_to_report(eight.c, 4336LL * 5), 20480);
    EXPECT_EQ(ubifs_space_to_report(eight.c, 4335), 4095);
}

TEST(UbifsBudget, free_space_counts_spare_lebs_and_is_zero_when_overbooked)
{
    budget_fs b;
    ubifs_fs_info *c = b.c;
    // 93 LEBs available after the index, the GC LEB and four heads' worth,
    // and 89 spare empty LEBs each adding dark_wm - tail waste.
    long long avail = 93LL * 126976 + 89LL * (c->dark_wm - 126976 % 4144);
    EXPECT_EQ(ubifs_free_space_get(c), ubifs_space_to_report(c, avail));
    EXPECT_EQ(ubifs_free_space_nolock(c), avail * 4096 / 4336);
    c->bi.dd_growth = avail;
    EXPECT_EQ(ubifs_free_space_nolock(c), 0);
    c->bi.dd_growth = avail - 4336;
    EXPECT_EQ(ubifs_free_space_nolock(c), 4096);
    c->bi.dd_growth = 0;
}
