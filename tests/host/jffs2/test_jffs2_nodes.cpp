// The in-memory index and its accounting: reference blocks and lengths,
// the inode-cache hash, directory-entry duplicates, fragment trees (splits,
// holes, overwrites, truncation) and how obsoleted nodes move space and
// blocks between lists.
#include <gtest/gtest.h>
#include <vector>
#include "../seam/host_names.h"
#include "../../../fs/jffs2/nodelist.h"
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

const char *seam_log();
void seam_log_clear();
void seam_jiffies_set(u32 value);

namespace {

constexpr u32 SECTOR = 0x10000;
constexpr u32 NBLOCKS = 5;

class Jffs2Model : public testing::Test {
protected:
    jffs2_mount_info c{};
    jffs2_erase_block_info blocks[NBLOCKS]{};
    jffs2_inode_cache *hash[16]{};
    jffs2_core_inode f{};
    jffs2_inode_cache ic{};

    void SetUp() override
    {
        ASSERT_EQ(0, jffs2_create_slab_caches());
        c.sector_size = SECTOR;
        c.nr_blocks = NBLOCKS;
        c.flash_size = SECTOR * NBLOCKS;
        c.free_size = c.flash_size;
        c.blocks = blocks;
        for (list_head *l = &c.clean_list; l <= &c.bad_in_use_list; l++)
            INIT_LIST_HEAD(l);
        init_waitqueue_head(&c.inocache_wq);
        c.inocache_hashsize = 16;
        c.inocache_list = hash;
        for (u32 i = 0; i < NBLOCKS; i++) {
            blocks[i].offset = i * SECTOR;
            blocks[i].free_size = SECTOR;
            INIT_LIST_HEAD(&blocks[i].list);
        }
        ic.nodes = reinterpret_cast<jffs2_node_ref *>(&ic);
        ic.ino = 2;
        f.inocache = &ic;
        f.fragtree = RB_ROOT;
    }

    void TearDown() override
    {
        jffs2_fragtree_free(&f.fragtree, nullptr);
        jffs2_all_refs_free(&c);
        jffs2_destroy_slab_caches();
    }

    jffs2_node_ref *link(u32 blk, u32 len, u32 state, jffs2_inode_cache *owner = nullptr)
    {
        jffs2_erase_block_info *jeb = &blocks[blk];
        EXPECT_EQ(0, jffs2_refs_prealloc(&c, jeb, 1));
        u32 ofs = jeb->offset + SECTOR - jeb->free_size;
        return jffs2_link_node_ref(&c, jeb, ofs | state, len, owner);
    }

    // A data node of [ofs, ofs + size), 68 + size bytes on flash in block 1.
    jffs2_full_dnode *dnode(u32 ofs, u32 size)
    {
        jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
        fn->raw = link(1, PAD(68 + size), REF_PRISTINE, &ic);
        fn->ofs = ofs;
        fn->size = size;
        fn->frags = 0;
        return fn;
    }

    struct span {
        u32 ofs, size;
        jffs2_full_dnode *node;
        bool operator==(const span &o) const { return ofs == o.ofs && size == o.size && node == o.node; }
    };
    std::vector<span> frags()
    {
        std::vector<span> v;
        for (jffs2_node_frag *fr = frag_first(&f.fragtree); fr; fr = frag_next(fr))
            v.push_back({fr->ofs, fr->size, fr->node});
        return v;
    }

    void add(jffs2_full_dnode *fn) { ASSERT_EQ(0, jffs2_fragtree_add_dnode(&c, &f, fn)); }
};

TEST_F(Jffs2Model, refs_span_reference_blocks_and_lengths_come_from_neighbours)
{
    // More nodes than one reference block holds: the chain grows across
    // its link slot.
    std::vector<jffs2_node_ref *> refs;
    for (int i = 0; i < 40; i++)
        refs.push_back(link(0, 100, REF_NORMAL));
    EXPECT_EQ(&blocks[0].first_node[0], refs[0]);
    EXPECT_EQ(REF_LINK_SLOT, blocks[0].first_node[REFS_PER_BLOCK].flash_offset);
    EXPECT_EQ(refs[30], blocks[0].first_node[REFS_PER_BLOCK].next_of_owner);
    EXPECT_EQ(refs[30], ref_next(refs[29]));
    EXPECT_EQ(refs[39], blocks[0].last_node);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(100u, jffs2_ref_length(&c, &blocks[0], refs[i])) << i;
    EXPECT_EQ(4000u, blocks[0].used_size);
    EXPECT_EQ(SECTOR - 4000, blocks[0].free_size);
    EXPECT_EQ(4000u, c.used_size);
    EXPECT_EQ(c.flash_size - 4000, c.free_size);
}

TEST_F(Jffs2Model, owner_chains_are_newest_first_and_end_at_the_owner)
{
    jffs2_node_ref *a = link(0, 68, REF_UNCHECKED, &ic);
    jffs2_node_ref *b = link(0, 68, REF_UNCHECKED, &ic);
    jffs2_node_ref *dirt = link(0, 12, REF_OBSOLETE);
    EXPECT_EQ(b, ic.nodes);
    EXPECT_EQ(a, b->next_of_owner);
    EXPECT_EQ(&ic, jffs2_raw_ref_to_ic(a));
    EXPECT_EQ(nullptr, dirt->next_of_owner);
    EXPECT_EQ(136u, c.unchecked_size);
    EXPECT_EQ(12u, c.dirty_size);
}

TEST_F(Jffs2Model, skipped_dirt_grows_an_obsolete_last_node)
{
    // The scan reserves reference slots before it accounts anything.
    ASSERT_EQ(0, jffs2_refs_prealloc(&c, &blocks[0], 2));
    jffs2_scan_add_dirt(&c, &blocks[0], 0);
    EXPECT_EQ(nullptr, blocks[0].first_node);
    EXPECT_EQ(0, jffs2_scan_add_dirt(&c, &blocks[0], 8));
    jffs2_node_ref *first = blocks[0].last_node;
    EXPECT_TRUE(ref_obsolete(first));
    EXPECT_EQ(0, jffs2_scan_add_dirt(&c, &blocks[0], 4));
    EXPECT_EQ(first, blocks[0].last_node);
    EXPECT_EQ(12u, jffs2_ref_length(&c, &blocks[0], first));
    EXPECT_EQ(12u, blocks[0].dirty_size);
    jffs2_node_ref *live = link(0, 68, REF_NORMAL);
    ASSERT_EQ(0, jffs2_refs_prealloc(&c, &blocks[0], 1));
    EXPECT_EQ(0, jffs2_scan_add_dirt(&c, &blocks[0], 4));
    // After a live node the dirt takes a reference of its own.
    EXPECT_EQ(live, ref_next(first));
    EXPECT_EQ(ref_next(live), blocks[0].last_node);
    EXPECT_TRUE(ref_obsolete(blocks[0].last_node));
    EXPECT_EQ(16u, c.dirty_size);
}

TEST_F(Jffs2Model, small_obsoletions_are_wasted_until_they_pass_196_bytes)
{
    jffs2_node_ref *a = link(2, 100, REF_NORMAL);
    jffs2_node_ref *b = link(2, 100, REF_NORMAL);
    jffs2_node_ref *keep = link(2, 1000, REF_NORMAL);
    list_add_tail(&blocks[2].list, &c.clean_list);

    jffs2_mark_node_obsolete(&c, a);
    EXPECT_EQ(100u, blocks[2].wasted_size);
    EXPECT_EQ(0u, blocks[2].dirty_size);
    EXPECT_TRUE(jffs2_block_on_list(&c.clean_list, &blocks[2]));

    // 100 wasted + 100 more passes 196: all of it becomes dirt.
    jffs2_mark_node_obsolete(&c, b);
    EXPECT_EQ(0u, blocks[2].wasted_size);
    EXPECT_EQ(200u, blocks[2].dirty_size);
    EXPECT_EQ(200u, c.dirty_size);
    EXPECT_EQ(0u, c.wasted_size);
    EXPECT_TRUE(jffs2_block_on_list(&c.dirty_list, &blocks[2]));

    // Obsoleting twice changes nothing; a null reference is reported.
    jffs2_mark_node_obsolete(&c, b);
    EXPECT_EQ(200u, c.dirty_size);
    seam_log_clear();
    jffs2_mark_node_obsolete(&c, nullptr);
    EXPECT_NE(nullptr, strstr(seam_log(), "EEEEEK. jffs2_mark_node_obsolete called with NULL node"));
    EXPECT_EQ(1000u, c.used_size);
    (void)keep;
}

TEST_F(Jffs2Model, obsoleting_the_last_live_node_queues_the_block_for_erasure)
{
    jffs2_node_ref *a = link(3, 40000, REF_NORMAL);
    list_add_tail(&blocks[3].list, &c.dirty_list);
    // The write buffer holds data: erase only after it is flushed.
    c.wbuf_len = 10;
    jffs2_mark_node_obsolete(&c, a);
    EXPECT_TRUE(jffs2_block_on_list(&c.erasable_after_flush_list, &blocks[3]));
    EXPECT_EQ(0u, c.nr_erasing_blocks);

    // During the scan counters move but blocks stay put.
    c.wbuf_len = 0;
    jffs2_node_ref *b = link(4, 30000, REF_NORMAL);
    c.flags |= MOUNT_SCANNING;
    jffs2_mark_node_obsolete(&c, b);
    EXPECT_TRUE(list_empty(&blocks[4].list));
    EXPECT_EQ(30000u, blocks[4].dirty_size);
}

TEST_F(Jffs2Model, dirt_reaching_half_the_block_makes_it_very_dirty)
{
    jffs2_node_ref *a = link(2, 300, REF_NORMAL);
    jffs2_node_ref *big = link(2, SECTOR / 2, REF_NORMAL);
    link(2, 1000, REF_NORMAL);
    list_add_tail(&blocks[2].list, &c.clean_list);
    jffs2_mark_node_obsolete(&c, a);
    EXPECT_TRUE(jffs2_block_on_list(&c.dirty_list, &blocks[2]));
    jffs2_mark_node_obsolete(&c, big);
    EXPECT_TRUE(jffs2_block_on_list(&c.very_dirty_list, &blocks[2]));

    // Closing the block being filled files it by its dirt.
    link(0, 152, REF_NORMAL);
    jffs2_node_ref *w = link(0, 100, REF_NORMAL);
    c.nextblock = &blocks[0];
    jffs2_mark_node_obsolete(&c, w);
    EXPECT_EQ(100u, blocks[0].wasted_size); // nextblock: always wasted
    jffs2_nextblock_close(&c, &blocks[0]);
    EXPECT_TRUE(jffs2_block_on_list(&c.clean_list, &blocks[0]));
    EXPECT_EQ(nullptr, c.nextblock);
}

// The collector's choice by the low 7 bits of the tick counter: mostly
// the dirtiest lists, now and then a clean block to spread wear, and
// blocks with bad spots first while a free block is left.
TEST_F(Jffs2Model, the_collector_picks_its_block_by_the_tick_counter)
{
    enum { ERASABLE = 1, VERY_DIRTY = 2, DIRTY = 4, CLEAN = 8, BAD = 16, AFTER_FLUSH = 32 };
    list_head *lists[] = {&c.erasable_list, &c.very_dirty_list, &c.dirty_list, &c.clean_list, &c.bad_in_use_list};
    // Block i belongs on lists[i]; block 0 has only an obsolete node.
    link(0, 500, REF_OBSOLETE);
    for (u32 i = 1; i < NBLOCKS; i++)
        link(i, 1000, REF_NORMAL);
    // 100 bytes obsoleted in the clean block stay wasted until it is chosen.
    jffs2_node_ref *small = link(3, 100, REF_NORMAL);
    link(3, 1000, REF_NORMAL);
    jffs2_mark_node_obsolete(&c, small);
    ASSERT_EQ(100u, blocks[3].wasted_size);
    const u32 dirty_before = c.dirty_size;

    const struct {
        u32 n;
        int on;
        u32 free_blocks;
        int want; // block index, -1 for none
    } cases[] = {
        {30, ERASABLE | VERY_DIRTY | DIRTY | CLEAN, 1, 0},
        {30, VERY_DIRTY | DIRTY | CLEAN, 1, 1},
        {49, ERASABLE | VERY_DIRTY, 1, 0},
        {50, ERASABLE | VERY_DIRTY, 1, 1},
        {109, VERY_DIRTY | DIRTY, 1, 1},
        {110, VERY_DIRTY | DIRTY | CLEAN, 1, 2},
        {125, DIRTY | CLEAN, 1, 2},
        {126, DIRTY | CLEAN, 1, 3},
        {127, ERASABLE | VERY_DIRTY | DIRTY | CLEAN, 1, 3},
        // Without a clean block the fall-back order is dirty, very dirty,
        // erasable.
        {127, ERASABLE | VERY_DIRTY | DIRTY, 1, 2},
        {127, ERASABLE | VERY_DIRTY, 1, 1},
        {127, ERASABLE, 1, 0},
        {30, BAD | ERASABLE | CLEAN, 1, 4},
        {127, BAD | CLEAN, 2, 4},
        {30, BAD | ERASABLE, 0, 0},
        {127, BAD, 0, -1},
        // Blocks waiting for a flush are released and chosen from.
        {127, AFTER_FLUSH, 1, 0},
        {0, 0, 1, -1},
    };
    u32 base = 0x12345600;
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "n " << k.n << " lists " << k.on << " free " << k.free_blocks);
        for (auto &b : blocks)
            list_del_init(&b.list);
        c.gc_block = nullptr;
        for (u32 i = 0; i < NBLOCKS; i++)
            if (k.on & (1 << i))
                list_add_tail(&blocks[i].list, lists[i]);
        if (k.on & AFTER_FLUSH)
            list_add_tail(&blocks[0].list, &c.erasable_after_flush_list);
        c.nr_free_blocks = k.free_blocks;
        // Only the low 7 bits count.
        base += 0x80;
        seam_jiffies_set(base + k.n);
        jffs2_erase_block_info *got = jffs2_gc_pick_block(&c);
        if (k.want < 0) {
            EXPECT_EQ(nullptr, got);
            EXPECT_EQ(nullptr, c.gc_block);
            continue;
        }
        ASSERT_EQ(&blocks[k.want], got);
        EXPECT_EQ(got, c.gc_block);
        EXPECT_EQ(got->first_node, got->gc_node);
        EXPECT_TRUE(list_empty(&got->list));
        EXPECT_TRUE(list_empty(&c.erasable_after_flush_list));
    }
    // Choosing the clean block turned its wasted bytes into dirt.
    EXPECT_EQ(0u, blocks[3].wasted_size);
    EXPECT_EQ(100u, blocks[3].dirty_size);
    EXPECT_EQ(0u, c.wasted_size);
    EXPECT_EQ(dirty_before + 100, c.dirty_size);
    c.gc_block = nullptr;
}

TEST_F(Jffs2Model, inode_cache_hash_is_sorted_and_numbers_new_records)
{
    jffs2_inode_cache *recs[4];
    u32 inos[] = {33, 1, 17, 0};
    c.highest_ino = 40;
    for (int i = 0; i < 4; i++) {
        recs[i] = jffs2_alloc_inode_cache();
        memset(recs[i], 0, sizeof(*recs[i]));
        recs[i]->ino = inos[i];
        jffs2_inocache_add(&c, recs[i]);
    }
    EXPECT_EQ(41u, recs[3]->ino);
    EXPECT_EQ(41u, c.highest_ino);
    // 1, 17, 33 share bucket 1, in ascending order.
    EXPECT_EQ(recs[1], hash[1]);
    EXPECT_EQ(recs[2], hash[1]->next);
    EXPECT_EQ(recs[0], hash[1]->next->next);
    EXPECT_EQ(recs[2], jffs2_inocache_find(&c, 17));
    EXPECT_EQ(nullptr, jffs2_inocache_find(&c, 49));
    EXPECT_EQ(nullptr, jffs2_inocache_find(&c, 9));

    // A record being read stays allocated for its reader.
    recs[2]->state = ICACHE_READING;
    jffs2_inocache_del(&c, recs[2]);
    EXPECT_EQ(nullptr, jffs2_inocache_find(&c, 17));
    EXPECT_EQ(recs[0], hash[1]->next);
    jffs2_free_inode_cache(recs[2]);
    jffs2_inocache_free_all(&c);
    EXPECT_EQ(nullptr, hash[1]);
    EXPECT_EQ(nullptr, hash[9]);
}

TEST_F(Jffs2Model, duplicate_names_keep_the_higher_version_and_the_later_on_a_tie)
{
    auto entry = [&](const char *name, u32 version, u32 hashv) {
        jffs2_name_entry *e = jffs2_alloc_name_entry((u32)strlen(name));
        e->raw = link(0, PAD(40 + (u32)strlen(name)), REF_NORMAL, &ic);
        e->next = nullptr;
        e->version = version;
        e->ino = 5;
        e->nhash = hashv;
        e->type = 8;
        strcpy(reinterpret_cast<char *>(e->name), name);
        return e;
    };
    jffs2_name_entry *list = nullptr;
    jffs2_name_entry *b = entry("b", 3, 20), *a = entry("a", 1, 10), *c2 = entry("c", 1, 20);
    jffs2_dirent_list_add(&c, b, &list);
    jffs2_dirent_list_add(&c, a, &list);
    jffs2_dirent_list_add(&c, c2, &list);
    ASSERT_EQ(a, list);
    EXPECT_EQ(b, list->next);
    EXPECT_EQ(c2, list->next->next);

    // Lower version: the newcomer's node is obsoleted and it is dropped.
    jffs2_name_entry *old = entry("b", 2, 20);
    jffs2_node_ref *old_raw = old->raw;
    jffs2_dirent_list_add(&c, old, &list);
    EXPECT_TRUE(ref_obsolete(old_raw));
    EXPECT_EQ(b, list->next);
    // Same version: the later one replaces it.
    jffs2_node_ref *b_raw = b->raw;
    jffs2_name_entry *tie = entry("b", 3, 20);
    jffs2_dirent_list_add(&c, tie, &list);
    EXPECT_TRUE(ref_obsolete(b_raw));
    EXPECT_EQ(tie, list->next);
    EXPECT_EQ(c2, tie->next);
    while (list) {
        jffs2_name_entry *n = list->next;
        jffs2_free_name_entry(list);
        list = n;
    }
}

TEST_F(Jffs2Model, fragments_of_holes_and_beyond_the_end)
{
    jffs2_full_dnode *a = dnode(0, 4096);
    add(a);
    EXPECT_EQ((std::vector<span>{{0, 4096, a}}), frags());
    EXPECT_EQ(REF_PRISTINE, ref_flags(a->raw));

    jffs2_fragtree_free(&f.fragtree, &c);
    jffs2_full_dnode *small = dnode(0, 100), *next = dnode(4096, 4096);
    add(small);
    add(next);
    EXPECT_EQ((std::vector<span>{{0, 100, small}, {100, 3996, nullptr}, {4096, 4096, next}}), frags());
    EXPECT_EQ(jffs2_fragtree_lookup(&f.fragtree, 50)->node, small);
    EXPECT_EQ(jffs2_fragtree_lookup(&f.fragtree, 9000)->ofs, 4096u);
    EXPECT_EQ(nullptr, jffs2_fragtree_lookup(&f.fragtree, 9000)->rb.rb_right);

    // A zero-sized node adds nothing.
    jffs2_full_dnode *empty = dnode(50, 0);
    add(empty);
    EXPECT_EQ(3u, frags().size());
    jffs2_free_full_dnode(empty);
}

TEST_F(Jffs2Model, overwrites_split_shorten_and_obsolete)
{
    jffs2_full_dnode *big = dnode(0, 100);
    add(big);
    jffs2_full_dnode *mid = dnode(10, 10);
    add(mid);
    EXPECT_EQ((std::vector<span>{{0, 10, big}, {10, 10, mid}, {20, 80, big}}), frags());
    EXPECT_EQ(2u, big->frags);
    EXPECT_EQ(REF_NORMAL, ref_flags(big->raw));
    EXPECT_EQ(REF_NORMAL, ref_flags(mid->raw));

    // Covering the front: big shrinks from the front, keeps one fragment.
    jffs2_full_dnode *front = dnode(0, 15);
    add(front);
    EXPECT_EQ((std::vector<span>{{0, 15, front}, {15, 5, mid}, {20, 80, big}}), frags());
    EXPECT_EQ(1u, big->frags);

    // Covering everything: the old nodes' references are obsoleted.
    jffs2_node_ref *big_raw = big->raw, *mid_raw = mid->raw, *front_raw = front->raw;
    jffs2_full_dnode *all = dnode(0, 4096);
    add(all);
    EXPECT_EQ((std::vector<span>{{0, 4096, all}}), frags());
    EXPECT_TRUE(ref_obsolete(big_raw));
    EXPECT_TRUE(ref_obsolete(mid_raw));
    EXPECT_TRUE(ref_obsolete(front_raw));
    // 3 nodes in block 1: PAD(168) + PAD(78) + PAD(83) bytes are now dirt.
    EXPECT_EQ(168u + 80 + 84, blocks[1].dirty_size + blocks[1].wasted_size);
}

TEST_F(Jffs2Model, a_tail_overlap_cuts_the_next_fragment)
{
    jffs2_full_dnode *a = dnode(0, 50), *b = dnode(50, 50);
    add(a);
    add(b);
    jffs2_full_dnode *x = dnode(40, 20);
    add(x);
    EXPECT_EQ((std::vector<span>{{0, 40, a}, {40, 20, x}, {60, 40, b}}), frags());
    EXPECT_EQ(REF_NORMAL, ref_flags(b->raw));
}

TEST_F(Jffs2Model, truncation_returns_what_the_tree_covers)
{
    jffs2_full_dnode *p0 = dnode(0, 4096), *p1 = dnode(4096, 904);
    add(p0);
    add(p1);
    jffs2_node_ref *p1_raw = p1->raw;
    EXPECT_EQ(4096u, jffs2_fragtree_truncate(&c, &f.fragtree, 4096));
    EXPECT_EQ((std::vector<span>{{0, 4096, p0}}), frags());
    EXPECT_TRUE(ref_obsolete(p1_raw));
    // The last node starts a page: it holds only that page and is pristine.
    EXPECT_EQ(REF_PRISTINE, ref_flags(p0->raw));

    EXPECT_EQ(100u, jffs2_fragtree_truncate(&c, &f.fragtree, 100));
    EXPECT_EQ((std::vector<span>{{0, 100, p0}}), frags());
    // A file shorter than the size asked for.
    EXPECT_EQ(100u, jffs2_fragtree_truncate(&c, &f.fragtree, 4096));
    EXPECT_EQ(0u, jffs2_fragtree_truncate(&c, &f.fragtree, 0));
    EXPECT_TRUE(frags().empty());
}

TEST_F(Jffs2Model, reserve_levels_follow_the_medium)
{
    struct {
        u32 blocks, sector;
        u8 write, trigger;
        u32 floor;
    } cases[] = {
        // 5 x 64 KiB: P = (500 + 65536 + 6553 - 1) / 65536 = 1.
        {5, 0x10000, 3, 4, 65536 + 3276},
        // 16 MiB of 128 KiB blocks: P = (12800 + 131072 + 335544 - 1) / 131072 = 3.
        {128, 0x20000, 5, 6, 131072 + 167772},
    };
    for (auto &t : cases) {
        jffs2_mount_info m{};
        m.nr_blocks = t.blocks;
        m.sector_size = t.sector;
        m.flash_size = t.blocks * t.sector;
        jffs2_set_reserve_levels(&m);
        EXPECT_EQ(2, m.reserve_deletion_blocks);
        EXPECT_EQ(t.write, m.reserve_write_blocks);
        EXPECT_EQ(t.trigger, m.gc_trigger_free_blocks);
        EXPECT_EQ(t.trigger, m.gc_trigger_very_dirty_blocks);
        EXPECT_EQ(3, m.gc_merge_free_blocks);
        EXPECT_EQ(0, m.gc_bad_free_blocks);
        EXPECT_EQ(t.floor, m.no_space_dirt_floor);
    }
}

TEST_F(Jffs2Model, lists_rotate_by_the_scan_version)
{
    for (u32 i = 0; i < 4; i++)
        list_add_tail(&blocks[i].list, &c.clean_list);
    list_add_tail(&blocks[4].list, &c.free_list);
    c.nr_free_blocks = 1;
    sum_scan_version = 6; // 6 mod 4 = 2: the fourth block comes first
    jffs2_lists_rotate(&c);
    std::vector<u32> order;
    for (list_head *p = c.clean_list.next; p != &c.clean_list; p = p->next)
        order.push_back(list_entry(p, jffs2_erase_block_info, list)->offset / SECTOR);
    EXPECT_EQ((std::vector<u32>{3, 0, 1, 2}), order);
    EXPECT_EQ(&blocks[4].list, c.free_list.next);
    EXPECT_EQ(&blocks[4].list, c.free_list.prev);
    sum_scan_version = 0;
}

TEST_F(Jffs2Model, dropping_an_unlinked_directory_orphans_its_only_children)
{
    // ic (ino 2) is an unreached directory holding "a" -> 3 (linked once)
    // and "b" -> 4 (linked twice), and a deletion entry.
    jffs2_inode_cache kids[2]{};
    kids[0].ino = 3;
    kids[0].parent_or_nlink = 1;
    kids[1].ino = 4;
    kids[1].parent_or_nlink = 2;
    for (auto &k : kids)
        jffs2_inocache_add(&c, &k);
    jffs2_node_ref *own = link(0, 68, REF_UNCHECKED, &ic);
    auto entry = [&](const char *name, u32 ino, jffs2_inode_cache *) {
        jffs2_name_entry *e = jffs2_alloc_name_entry((u32)strlen(name));
        e->raw = nullptr;
        e->ino = ino;
        e->next = ic.scan_dirents;
        strcpy(reinterpret_cast<char *>(e->name), name);
        ic.scan_dirents = e;
    };
    entry("a", 3, &kids[0]);
    entry("b", 4, &kids[1]);
    entry("gone", 0, nullptr);
    jffs2_name_entry *dead = nullptr;
    c.flags |= MOUNT_BUILDING;
    jffs2_build_drop_unlinked(&c, &ic, &dead);
    EXPECT_TRUE(ref_obsolete(own));
    EXPECT_EQ(nullptr, ic.scan_dirents);
    EXPECT_EQ(0u, kids[0].parent_or_nlink);
    EXPECT_EQ(1u, kids[1].parent_or_nlink);
    ASSERT_NE(nullptr, dead);
    EXPECT_STREQ("a", reinterpret_cast<const char *>(dead->name));
    EXPECT_EQ(nullptr, dead->next);
    jffs2_free_name_entry(dead);
    // The records are the test's own: out of the hash before it is freed.
    for (auto *&bucket : hash)
        for (jffs2_inode_cache **p = &bucket; *p;)
            if (*p == &kids[0] || *p == &kids[1])
                *p = (*p)->next;
            else
                p = &(*p)->next;
}

} // namespace
