// LEB properties: categories, the change operation and the space totals,
// against a model of every LEB.
#include <random>
#include "ubifs_test.h"

namespace {

constexpr int LEB = 126976;

// A default file system on an empty volume with every pnode loaded.
struct lprops_fs : ubifs_test_fs {
    // The reads run from superblock to geometry to master to LPT, because each step uses what the
    // one before left in c. Failures are recorded with EXPECT, since a fatal ASSERT cannot be used
    // in a constructor.
    explicit lprops_fs(int lebs = 60) : ubifs_test_fs(lebs, LEB, 2048, 2048)
    {
        c->volume_empty = 1;
        EXPECT_EQ(ubifs_superblock_read(c), 0);
        EXPECT_EQ(ubifs_test_sb_geometry(c), 0);
        EXPECT_EQ(ubifs_master_read(c), 0);
        EXPECT_EQ(ubifs_lpt_setup(c, 1, 0), 0);
        // Looking up each main LEB loads its pnode and files its LEBs in categories, so later
        // changes start from a complete set. Both logs are then cleared, so the tests see just
        // their own messages and volume operations.
        for (int l = c->main_first; l < c->leb_cnt; l++)
            EXPECT_FALSE(IS_ERR(ubifs_lpt_lookup_clean(c, l)));
        seam_log_clear();
        vol.log.clear();
    }
    // Returns a copy, so a caller can hold the values across a later change to the same LEB.
    ubifs_leb_props props(int lnum)
    {
        ubifs_leb_props lp;
        EXPECT_EQ(ubifs_lprops_read_one(c, lnum, &lp), 0);
        return lp;
    }
    int cat(int lnum) { return props(lnum).flags & LPROPS_CAT_MASK; }
};

// Checks the stored category against the real container: a heap LEB must be found at its own hpos,
// a list LEB by walking the list that belongs to its category.
bool in_container(ubifs_fs_info *c, const ubifs_leb_props *lp)
{
    int cat = lp->flags & LPROPS_CAT_MASK;
    if (cat == LPROPS_DIRTY || cat == LPROPS_DIRTY_IDX || cat == LPROPS_FREE) {
        // Category 0 is LPROPS_UNCAT and has no heap, so the heap for category n sits at index n -
        // 1.
        ubifs_lprops_heap *h = &c->lprops_heaps[cat - 1];
        // The bound comes first, so a stale hpos is not used as an index. The pointer comparison
        // then proves that the slot holds this very record.
        return lp->hpos < h->cnt && h->arr[lp->hpos] == lp;
    }
    list_head *head = cat == LPROPS_UNCAT ? &c->uncat_list
                      : cat == LPROPS_EMPTY ? &c->empty_list
                      : cat == LPROPS_FREEABLE ? &c->freeable_list
                                               : &c->frdi_idx_list;
    const ubifs_leb_props *p;
    list_for_each_entry(p, head, list) {
        if (p == lp)
            return true;
    }
    return false;
}

} // namespace

TEST(UbifsLprops, dark_space_and_categories)
{
    lprops_fs fs;
    ubifs_fs_info *c = fs.c;
    // 48 bytes above the watermark is less than 56, so 56 is subtracted and the result is dark_wm
    // - 8. At 56 above, the result stays at dark_wm, and a small space of 64 is dark as a whole.
    EXPECT_EQ(ubifs_calc_dark_space(c, c->dark_wm + 48), c->dark_wm + 48 - 56);
    EXPECT_EQ(ubifs_calc_dark_space(c, c->dark_wm + 56), c->dark_wm);
    EXPECT_EQ(ubifs_calc_dark_space(c, 64), 64);

    int l = c->main_first + 4;
    // The rows run in order on one LEB, so flags carry over. The index flag set by the earlier
    // rows is cleared by "taken empty LEB", and the taken flag set there is cleared by the last
    // row.
    struct {
        const char *what;
        int free, dirty, set, clean, cat;
    } cases[] = {
        {"dirty equal to free is free", 8192, 8192, 0, 0, LPROPS_FREE},
        {"dirty above free and the dead mark", 4096, 8192, 0, 0, LPROPS_DIRTY},
        {"dirty above free below the dead mark", 0, 1024, 0, 0, LPROPS_UNCAT},
        {"whole LEB free and dirty", 4096, LEB - 4096, 0, 0, LPROPS_FREEABLE},
        {"small index LEB", 0, 40, LPROPS_INDEX, 0, LPROPS_UNCAT},
        {"index LEB with room", 0, 4096, LPROPS_INDEX, 0, LPROPS_DIRTY_IDX},
        {"freeable index LEB", 2048, LEB - 2048, LPROPS_INDEX, 0, LPROPS_FRDI_IDX},
        {"taken empty LEB", LEB, 0, LPROPS_TAKEN, LPROPS_INDEX, LPROPS_UNCAT},
        {"empty LEB", LEB, 0, 0, LPROPS_TAKEN, LPROPS_EMPTY},
    };
    for (auto &t : cases) {
        ubifs_lprops_stats before = c->lst;
        ASSERT_EQ(ubifs_lprops_change_one(c, l, t.free, t.dirty, t.set, t.clean, 0), 0) << t.what;
        EXPECT_EQ(fs.cat(l), t.cat) << t.what;
        // The row before left just 2048 bytes free, so this change turns a LEB that was not empty
        // into a taken empty one and the count rises by exactly one.
        if (t.set & LPROPS_TAKEN) {
            EXPECT_EQ(c->lst.taken_empty_lebs, before.taken_empty_lebs + 1);
        }
        EXPECT_EQ(ubifs_lprops_check_categories(c), 0) << t.what;
    }
    // The last row dropped the taken flag while the LEB stayed empty, which must undo the
    // increment.
    EXPECT_EQ(c->lst.taken_empty_lebs, 0);
    // Values are rounded up to 8; "no change" leaves them.
    ASSERT_EQ(ubifs_lprops_change_one(c, l, 2049 + 2047, 13, 0, 0, 0), 0);
    // 2049 + 2047 is 4096, already a multiple of 8, so free is stored as given; dirty 13 becomes
    // 16.
    EXPECT_EQ(fs.props(l).free, 4096);
    EXPECT_EQ(fs.props(l).dirty, 16);
    ubifs_lprops_stats before = c->lst;
    ASSERT_EQ(ubifs_lprops_change_one(c, l, LPROPS_NC, LPROPS_NC, 0, 0, 3), 0);
    // The last argument is the one that reaches idx_gc_cnt; the earlier calls passed 0, so the
    // count now reads 3.
    EXPECT_EQ(c->idx_gc_cnt, 3);
    EXPECT_EQ(c->lst.total_free, before.total_free);
    c->idx_gc_cnt = 0;
    // Here the dirty argument is added to the stored value, 16 + 8 = 24, whereas
    // ubifs_lprops_change_one replaces it.
    EXPECT_EQ(ubifs_lprops_update_one(c, l, LPROPS_NC, 8, 0, 0), 0);
    EXPECT_EQ(fs.props(l).dirty, 24);
    EXPECT_EQ(ubifs_lprops_fast_free(c) != nullptr, true);
    // Property changes stay in memory: nothing has altered the volume since the constructor
    // cleared this log.
    EXPECT_TRUE(fs.vol.log.empty());
}

TEST(UbifsLprops, full_heap_keeps_its_entries_on_an_equal_key)
{
    ubifs_test_fs fs(20, LEB, 2048, 2048);
    ubifs_fs_info *c = fs.c;
    c->main_lebs = 1000;
    c->leb_size = LEB;
    std::vector<ubifs_leb_props *> arr(LPT_HEAP_CAPACITY);
    // The heap borrows the storage of arr and starts with a count of zero.
    c->lprops_heaps[LPROPS_FREE - 1] = {arr.data(), 0, LPT_HEAP_CAPACITY};
    // Enough records to fill the heap, plus one with an equal key and one with a larger key. The
    // vector is not resized later, because the heap keeps pointers into it.
    std::vector<ubifs_leb_props> lebs(LPT_HEAP_CAPACITY + 2);
    for (int i = 0; i < LPT_HEAP_CAPACITY; i++) {
        // The keys rise by 8, so each new record beats all earlier ones and climbs to the root.
        // The last one, with 8 * LPT_HEAP_CAPACITY, therefore ends at arr[0].
        lebs[i].free = 8 * (i + 1);
        lebs[i].lnum = i;
        ubifs_lprops_add_to_category(c, &lebs[i], LPROPS_FREE);
    }
    ubifs_lprops_heap *h = &c->lprops_heaps[LPROPS_FREE - 1];
    ASSERT_EQ(h->cnt, LPT_HEAP_CAPACITY);
    EXPECT_EQ(h->arr[0]->free, 8 * LPT_HEAP_CAPACITY);
    // The victim position depends on the new record's address.
    ubifs_leb_props *eq = &lebs[LPT_HEAP_CAPACITY];
    // This must match the arithmetic of the insertion code. It gives a slot from 127 to 254; low
    // bits of 5, for example, give 132.
    int cpos = static_cast<int>(((reinterpret_cast<unsigned long>(eq) >> 4) & 127) + 127);
    std::vector<ubifs_leb_props *> snapshot(h->arr, h->arr + h->cnt);
    // With the same key as the victim the new record is not better, so it is turned away and no
    // heap slot may change.
    eq->free = h->arr[cpos]->free;
    ubifs_lprops_add_to_category(c, eq, LPROPS_FREE);
    EXPECT_EQ(eq->flags & LPROPS_CAT_MASK, LPROPS_UNCAT);
    EXPECT_EQ(std::vector<ubifs_leb_props *>(h->arr, h->arr + h->cnt), snapshot);
    // A larger key takes the victim's place; the victim becomes uncategorized.
    ubifs_leb_props *big = &lebs[LPT_HEAP_CAPACITY + 1];
    cpos = static_cast<int>(((reinterpret_cast<unsigned long>(big) >> 4) & 127) + 127);
    ubifs_leb_props *victim = h->arr[cpos];
    // This key is above all others in the heap, so the record must climb from the victim's slot to
    // the root.
    big->free = 1 << 20;
    ubifs_lprops_add_to_category(c, big, LPROPS_FREE);
    EXPECT_EQ(h->arr[0], big);
    EXPECT_EQ(victim->flags & LPROPS_CAT_MASK, LPROPS_UNCAT);
    // Turned away or displaced records still count, as uncategorized ones, so all
    // LPT_HEAP_CAPACITY + 2 insertions are included.
    EXPECT_EQ(c->in_a_category_cnt, LPT_HEAP_CAPACITY + 2);
    // Heap invariants: each record knows its own index, and no record has a larger key than its
    // parent. The parent of slot 5, for example, is slot 2.
    for (int i = 0; i < h->cnt; i++) {
        ASSERT_EQ(h->arr[i]->hpos, i);
        if (i) {
            ASSERT_LE(h->arr[i]->free, h->arr[(i - 1) / 2]->free);
        }
    }
    // arr is destroyed before fs, so the heap must let go of it before the fixture is torn down.
    c->lprops_heaps[LPROPS_FREE - 1] = {};
}

TEST(UbifsLprops, random_changes_keep_totals_and_categories)
{
    lprops_fs fs;
    ubifs_fs_info *c = fs.c;
    // The heap check runs on every insertion and removal.
    c->dbg->chk_lprops = 1;
    struct model {
        int free, dirty, flags;
    };
    // Indexed directly by LEB number; the entries below main_first stay unused.
    std::vector<model> m(c->leb_cnt);
    for (int l = c->main_first; l < c->leb_cnt; l++) {
        auto lp = fs.props(l);
        // The category is masked off because it is derived from the other values and is compared
        // separately below.
        m[l] = {lp.free, lp.dirty, lp.flags & ~LPROPS_CAT_MASK};
    }
    // A fixed seed repeats the same sequence in each run.
    std::mt19937 rng(70);
    for (int round = 0; round < 10000; round++) {
        int l = c->main_first + static_cast<int>(rng() % c->main_lebs);
        // Free space is a whole number of 2048-byte units, from 0 to 62 of them. Dirty space is a
        // multiple of 8 within the remainder, so the two never exceed the LEB; a free value of LEB
        // leaves 0 as the sole choice for dirty.
        int free = static_cast<int>(rng() % (LEB / 2048 + 1)) * 2048;
        int dirty = static_cast<int>(rng() % ((LEB - free) / 8 + 1)) * 8;
        int set = 0, clean = 0;
        switch (rng() % 4) {
        case 0: set = LPROPS_TAKEN; break;
        case 1: clean = LPROPS_TAKEN; break;
        case 2:
            // An empty LEB cannot hold index nodes.
            if (free < LEB)
                set = LPROPS_INDEX;
            break;
        default: clean = LPROPS_INDEX; break;
        }
        // The LEB may still carry an index flag from an earlier round, and it has to lose it on
        // becoming empty.
        if (free == LEB)
            clean |= LPROPS_INDEX;
        ASSERT_EQ(ubifs_lprops_change_one(c, l, free, dirty, set, clean, 0), 0);
        m[l] = {free, dirty, (m[l].flags | set) & ~clean};
        // The full comparison walks all main LEBs, so it runs on rounds 0, 250, 500 and so on, 40
        // times in all.
        if (round % 250)
            continue;
        // The totals are summed afresh from the model, so an error that builds up in the
        // incrementally kept c->lst shows here.
        ubifs_lprops_stats want = {};
        for (int k = c->main_first; k < c->leb_cnt; k++) {
            const model &e = m[k];
            want.total_free += e.free;
            want.total_dirty += e.dirty;
            if (e.free == LEB) {
                want.empty_lebs++;
                if (e.flags & LPROPS_TAKEN)
                    want.taken_empty_lebs++;
            }
            // Index LEBs count towards free and dirty but not towards used, dead or dark space.
            if (e.flags & LPROPS_INDEX) {
                want.idx_lebs++;
            } else {
                int spc = e.free + e.dirty;
                want.total_used += LEB - spc;
                if (spc < c->dead_wm)
                    want.total_dead += spc;
                else
                    want.total_dark += ubifs_calc_dark_space(c, spc);
            }
            ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, k);
            ASSERT_EQ(lp->free, e.free);
            ASSERT_EQ(lp->dirty, e.dirty);
            ASSERT_EQ(lp->flags & ~LPROPS_CAT_MASK, e.flags);
            ASSERT_EQ(lp->flags & LPROPS_CAT_MASK, ubifs_lprops_categorize(c, lp)) << k;
            ASSERT_TRUE(in_container(c, lp)) << k;
        }
        ASSERT_EQ(c->lst.total_free, want.total_free);
        ASSERT_EQ(c->lst.total_dirty, want.total_dirty);
        ASSERT_EQ(c->lst.total_used, want.total_used);
        ASSERT_EQ(c->lst.total_dead, want.total_dead);
        ASSERT_EQ(c->lst.empty_lebs, want.empty_lebs);
        ASSERT_EQ(c->lst.taken_empty_lebs, want.taken_empty_lebs);
        ASSERT_EQ(c->lst.idx_lebs, want.idx_lebs);
        ASSERT_EQ(ubifs_lprops_check_categories(c), 0);
        ASSERT_EQ(ubifs_lpt_check_cnodes(c, reinterpret_cast<ubifs_lpt_cnode *>(c->lpt_root), 0, 0), 0) << seam_log();
    }
    // Moving a LEB between categories must leave this count alone, with each main LEB counted
    // once.
    EXPECT_EQ(c->in_a_category_cnt, c->main_lebs);
    // The heap check reports through the log, so its message is searched for there.
    EXPECT_FALSE(ubifs_log_has("failed cat")) << seam_log();
    c->dbg->chk_lprops = 0;
}
