// The in-memory index: splits, collapse, hashed runs, stepping, copy-on-write
// under a commit, the old-index record, a random model against an ordered
// map, index nodes that fail validation, and a mkfs.ubifs index read back.
#include <random>
#include <set>
#include "tnc_test.h"

namespace {

// Drives the index through lookups, inserts, removals, moves, loads and walks, and compares it
// with expected shapes, counters or an ordered map. Some tests build an index in memory with a
// chosen fanout; the others load an image and, for damaged input, write index nodes into its last
// LEB. tnc_test_check returns an empty string when it has no complaint, and the clean and dirty
// counters are compared with the znodes touched. A position is a znode and a slot, where slot -1
// stands before the first branch.
int insert(ubifs_fs_info *c, const ubifs_key &k, int lnum = 200, int offs = 0)
{
    return ubifs_tnc_insert_leaf(c, &k, lnum, offs, 0);
}

std::vector<std::pair<u32, u32>> keys_of(const znode *zn)
{
    std::vector<std::pair<u32, u32>> v;
    for (int i = 0; i < zn->child_cnt; i++)
        v.push_back(kp(zn->zbranch[i].key));
    return v;
}

} // namespace

TEST(UbifsTnc, full_znode_splits_by_slot_and_run)
{
    struct split_case {
        const char *what;
        std::vector<ubifs_key> full;
        ubifs_key add;
        size_t left, right;
        int new_slot_right; // -1: the new key ends up on the left
    };
    // Eight branches plus the new one give nine. Slot 2: 15 joins 1, 10 and 20 on the left, and 30
    // to 70 go right. Slot 5: 1 to 30 stay, and 45 lands at slot 1 on the right, after 40. The
    // entry key splits the znode as the unique key at the same slot does.
    std::vector<split_case> cases = {
        {"unique key at slot 2", {ik(1), ik(10), ik(20), ik(30), ik(40), ik(50), ik(60), ik(70)}, ik(15), 4, 5, -1},
        {"unique key at slot 5", {ik(1), ik(10), ik(20), ik(30), ik(40), ik(50), ik(60), ik(70)}, ik(45), 4, 5, 1},
        {"entry key at slot 2", {ik(1), ik(10), ik(20), ik(30), ik(40), ik(50), ik(60), ik(70)}, ek(10, 9), 4, 5, -1},
        // A file's blocks followed by another inode: the split is at the
        // end of the run and the new block ends the old znode.
        {"data run", {dk(2, 0), dk(2, 1), dk(2, 2), dk(2, 3), dk(2, 4), dk(2, 5), ik(3), ik(4)}, dk(2, 6), 7, 2, -1},
        // Appending a file's next block leaves the full znode alone.
        {"append", {ik(2), dk(2, 0), dk(2, 1), dk(2, 2), dk(2, 3), dk(2, 4), dk(2, 5), dk(2, 6)}, dk(2, 7), 8, 1, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        mem_tnc m(8);
        auto *root = static_cast<znode *>(kzalloc(m.c->znode_bytes, GFP_KERNEL));
        root->flags = 1UL << ZN_DIRTY;
        for (const auto &k : t.full)
            root->zbranch[root->child_cnt++].key = k;
        m.set_root(root);
        ASSERT_EQ(insert(m.c, t.add), 0);
        znode *top = m.c->zroot.znode;
        // A split of the root adds a znode above it, which is why the dirty count below is 3: two
        // halves and the new root.
        ASSERT_EQ(top->level, 1);
        ASSERT_EQ(top->child_cnt, 2);
        znode *l = top->zbranch[0].znode, *r = top->zbranch[1].znode;
        EXPECT_EQ(static_cast<size_t>(l->child_cnt), t.left);
        EXPECT_EQ(static_cast<size_t>(r->child_cnt), t.right);
        if (t.new_slot_right >= 0)
            EXPECT_EQ(kp(r->zbranch[t.new_slot_right].key), kp(t.add));
        else
            EXPECT_NE(std::find(keys_of(l).begin(), keys_of(l).end(), kp(t.add)), keys_of(l).end());
        EXPECT_EQ(atomic_read(&m.c->dirty_zn_cnt), 3);
        EXPECT_EQ(tnc_test_check(m.c), "");
    }
}

TEST(UbifsTnc, appending_blocks_leaves_full_znodes_on_every_level)
{
    mem_tnc m(4);
    ASSERT_EQ(insert(m.c, ik(2)), 0);
    // With the key of inode 1 that a new index starts with, inode 2 and 300 blocks, there are 302
    // leaves.
    for (u32 b = 0; b < 300; b++)
        ASSERT_EQ(insert(m.c, dk(2, b), 200, 8 * static_cast<int>(b)), 0);
    auto lv = tnc_test_levels(m.c);
    ASSERT_GE(lv.size(), 4u);
    // The last znode of each level is still being filled, so it is left out.
    for (const auto &level : lv)
        for (size_t i = 0; i + 1 < level.size(); i++)
            EXPECT_EQ(level[i]->child_cnt, 4) << "level " << level[i]->level << " znode " << i;
    EXPECT_EQ(tnc_test_check(m.c), "");
    EXPECT_EQ(tnc_test_leaves(m.c).size(), 302u);
}

TEST(UbifsTnc, root_splits_to_two_branches_and_collapses_back)
{
    mem_tnc m(4);
    // Keys 1 to 4 fill the one znode of fanout 4; key 5 splits it.
    for (u32 i = 2; i <= 5; i++)
        ASSERT_EQ(insert(m.c, ik(i)), 0);
    EXPECT_EQ(m.c->zroot.znode->level, 1);
    EXPECT_EQ(m.c->zroot.znode->child_cnt, 2);
    for (u32 i = 6; i <= 200; i++)
        ASSERT_EQ(insert(m.c, ik(i)), 0);
    // Three levels of fanout 4 hold at most 64 leaves, so 200 keys need a root at level 3 or
    // higher.
    EXPECT_GE(m.c->zroot.znode->level, 3);
    std::mt19937 rng(71);
    std::vector<u32> order;
    for (u32 i = 2; i <= 200; i++)
        order.push_back(i);
    std::shuffle(order.begin(), order.end(), rng);
    for (u32 i : order) {
        ubifs_key k = ik(i);
        ASSERT_EQ(ubifs_tnc_delete_key(m.c, &k), 0);
        // The root never keeps a single branch above level 0.
        ASSERT_TRUE(m.c->zroot.znode->level == 0 || m.c->zroot.znode->child_cnt >= 2);
    }
    // Inode 1 was not in the shuffled list, so one branch in one dirty znode remains.
    EXPECT_EQ(m.c->zroot.znode->level, 0);
    EXPECT_EQ(m.c->zroot.znode->child_cnt, 1);
    EXPECT_EQ(atomic_read(&m.c->dirty_zn_cnt), 1);
    EXPECT_EQ(tnc_test_check(m.c), "");
    // The last key stays: removing it would empty the index.
    ubifs_key root_key = ik(1);
    EXPECT_EQ(ubifs_tnc_delete_key(m.c, &root_key), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("UBIFS assert failed: zn->parent"));
    EXPECT_EQ(m.c->zroot.znode->child_cnt, 1);
    seam_log_clear();
}

TEST(UbifsTnc, hashed_runs_across_znodes_and_slot_minus_one)
{
    mem_tnc m(4);
    ubifs_key h = ek(2, 100), h2 = ek(2, 150), j = ek(2, 300);
    // The right znode's first branch (also h) was removed: its parent key
    // still says h, the run of h now ends the left znode.
    znode *left = tnc_test_leaf_znode(m.c, {ik(1), ik(2), h, h});
    znode *right = tnc_test_leaf_znode(m.c, {j, ek(2, 400)});
    // h equals the second branch's key, so a descent by key enters the right znode, whose first
    // key is already larger. The lookup has to go back into the left one to find h at slot 3.
    m.set_root(tnc_test_parent(m.c, {left, right}, {ik(1), h}));
    for (int dirty = 0; dirty < 2; dirty++) {
        znode *zn;
        int n;
        int found = dirty ? ubifs_tnc_find_level0_dirty(m.c, &h, &zn, &n) : ubifs_tnc_find_level0(m.c, &h, &zn, &n);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(zn, left);
        EXPECT_EQ(n, 3);
        // h2 lies between h and the right znode's first key, so it is missing, and its place is
        // slot -1 of the right znode.
        found = dirty ? ubifs_tnc_find_level0_dirty(m.c, &h2, &zn, &n) : ubifs_tnc_find_level0(m.c, &h2, &zn, &n);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(zn, right);
        EXPECT_EQ(n, -1);
    }
    // Stepping off either end leaves the position alone.
    znode *zn = left;
    int n = 0;
    EXPECT_EQ(ubifs_tnc_step_prev(m.c, &zn, &n), -ENOENT);
    EXPECT_EQ(zn, left);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(ubifs_tnc_step_next(m.c, &zn, &(n = 3)), 0);
    EXPECT_EQ(zn, right);
    EXPECT_EQ(n, 0);
    n = 1;
    EXPECT_EQ(ubifs_tnc_step_next(m.c, &zn, &n), -ENOENT);
    EXPECT_EQ(zn, right);
    EXPECT_EQ(n, 1);
    // A re-point by old position finds the second of the equal keys.
    ASSERT_EQ(ubifs_tnc_move_leaf(m.c, &h, 100, 16, 101, 64, 0), 0);
    // The helper gave the two equal keys the positions 100:16 and 100:24 at slots 2 and 3. The
    // move names 100:16, so slot 2 changes and slot 3 stays, though a plain lookup of h returns
    // slot 3.
    EXPECT_EQ(left->zbranch[2].lnum, 101);
    EXPECT_EQ(left->zbranch[3].lnum, 100);
    EXPECT_EQ(ubifs_tnc_node_is_live(m.c, &h, 0, 101, 64, 0), 1);
    EXPECT_EQ(ubifs_tnc_node_is_live(m.c, &h, 0, 100, 24, 0), 1);
    EXPECT_EQ(ubifs_tnc_node_is_live(m.c, &h, 0, 100, 16, 0), 0);
    EXPECT_EQ(tnc_test_check(m.c), "");
}

// Random inserts, re-points, single and range removals of inode, data and
// entry keys against an ordered map; the walk, lookups and counts agree.
TEST(UbifsTnc, random_changes_match_an_ordered_map)
{
    for (int fanout : {3, 8}) {
        SCOPED_TRACE(fanout);
        mem_tnc m(fanout);
        ubifs_fs_info *c = m.c;
        std::map<std::pair<u32, u32>, std::pair<int, int>> model;
        // The new index holds inode 1. The random inode numbers start at 2, so this key is not
        // removed and the index does not become empty.
        model[kp(ik(1))] = {100, 0};
        std::mt19937 rng(71 + fanout);
        auto rnd_key = [&]() {
            u32 inum = 2 + rng() % 60;
            switch (rng() % 3) {
            case 0:
                return ik(inum);
            case 1:
                return dk(inum, rng() % 40);
            default:
                return ek(inum, 3 + rng() % 50);
            }
        };
        for (int op = 0; op < 10000; op++) {
            unsigned what = rng() % 10;
            // Of ten draws, six insert, two remove one key, one removes a whole inode and one a
            // run of up to ten blocks.
            if (what < 6) {
                ubifs_key k = rnd_key();
                int lnum = 1 + static_cast<int>(rng() % 7), offs = 8 * static_cast<int>(rng() % 1000);
                ASSERT_EQ(ubifs_tnc_insert_leaf(c, &k, lnum, offs, 0), 0);
                // An insert of a key already present re-points it, entry keys included, so the
                // map's one value per key is enough.
                model[kp(k)] = {lnum, offs};
            } else if (what < 8) {
                ubifs_key k = rnd_key();
                // Removing a key that is not there also returns 0.
                ASSERT_EQ(ubifs_tnc_delete_key(c, &k), 0);
                model.erase(kp(k));
            } else {
                u32 inum = 2 + rng() % 60;
                ubifs_key from, to;
                if (what == 8) {
                    lowest_ino_key(&from, inum);
                    highest_ino_key(&to, inum);
                } else {
                    from = dk(inum, rng() % 40);
                    to = dk(inum, key_block(&from) + rng() % 10);
                }
                ASSERT_EQ(ubifs_tnc_delete_range(c, &from, &to), 0);
                // Both ends are part of the range, hence upper_bound for the last key.
                model.erase(model.lower_bound(kp(from)), model.upper_bound(kp(to)));
            }
            if (op % 1000 != 999)
                continue;
            ASSERT_EQ(tnc_test_check(c), "") << "after op " << op;
            auto leaves = tnc_test_leaves(c);
            ASSERT_EQ(leaves.size(), model.size());
            auto it = model.begin();
            for (const auto &b : leaves) {
                ASSERT_EQ(kp(b.key), it->first);
                ASSERT_EQ(std::make_pair(b.lnum, b.offs), it->second);
                ++it;
            }
            for (int q = 0; q < 200; q++) {
                ubifs_key k = rnd_key();
                znode *zn;
                int n;
                int found = ubifs_tnc_find_level0(c, &k, &zn, &n);
                ASSERT_EQ(found, static_cast<int>(model.count(kp(k))));
                // On a miss the slot holds a smaller key, or is -1 when the key belongs before the
                // znode's first branch.
                if (!found && n >= 0) {
                    ASSERT_LT(keys_cmp(&zn->zbranch[n].key, &k), 0);
                }
            }
        }
    }
}

TEST(UbifsTnc, bad_index_nodes_are_refused_and_nothing_is_linked)
{
    struct br {
        int lnum, offs, len;
        ubifs_key key;
    };
    struct bad_case {
        int error;
        int level, child_cnt; // child_cnt 0: the branches' count; -1: a count of 0
        std::vector<br> branches;
    };
    image_tnc t;
    ubifs_fs_info *c = t.c;
    int mf = c->main_first;
    // 1 is a child count or level out of range; 2 a branch position that is unaligned, before the
    // main area or past the LEB's end (leb_size - 80 + 160); 3 an unknown key type, here 4 in the
    // top three bits; 5 a length that does not suit the key type; 6 keys in falling order; 7 equal
    // keys of a type that cannot collide.
    std::vector<bad_case> cases = {
        {1, 0, c->fanout + 1, {{mf, 0, 160, ik(1)}}},
        {1, 513, 0, {{mf, 0, 160, ik(1)}}},
        {1, 0, -1, {{mf, 0, 160, ik(1)}}},
        {2, 0, 0, {{mf, 4, 160, ik(1)}}},
        {2, 1, 0, {{mf - 1, 0, 200, ik(1)}}},
        {2, 0, 0, {{mf, c->leb_size - 80, 160, ik(1)}}},
        {3, 0, 0, {{mf, 0, 160, ik(1)}, {mf, 160, 48, [] { ubifs_key k = ik(1); k.u32s[1] = 4u << 29; return k; }()}}},
        {5, 0, 0, {{mf, 0, 100, ik(1)}}},
        {6, 0, 0, {{mf, 0, 160, ik(5)}, {mf, 160, 160, ik(4)}}},
        {7, 0, 0, {{mf, 0, 60, dk(5, 1)}, {mf, 160, 60, dk(5, 1)}}},
    };
    int lnum = c->leb_cnt - 1;
    for (const auto &bc : cases) {
        SCOPED_TRACE(bc.error);
        int bsz = UBIFS_BRANCH_SZ + c->key_len;
        int len = UBIFS_IDX_NODE_SZ + bsz * static_cast<int>(bc.branches.size());
        std::vector<u8> node = ubifs_test_node(UBIFS_IDX_NODE, len);
        auto *idx = reinterpret_cast<ubifs_idx_node *>(node.data());
        idx->child_cnt = cpu_to_le16(bc.child_cnt < 0 ? 0 : bc.child_cnt ? bc.child_cnt : static_cast<int>(bc.branches.size()));
        idx->level = cpu_to_le16(bc.level);
        for (size_t i = 0; i < bc.branches.size(); i++) {
            auto *b = reinterpret_cast<ubifs_branch *>(idx->branches + i * bsz);
            b->lnum = cpu_to_le32(bc.branches[i].lnum);
            b->offs = cpu_to_le32(bc.branches[i].offs);
            b->len = cpu_to_le32(bc.branches[i].len);
            key_write(&bc.branches[i].key, b->key);
        }
        // With a valid CRC the node gets past the checksum, so the refusal has to come from the
        // check of its contents.
        ubifs_test_recrc(node.data());
        std::fill(t.fs.vol.lebs[lnum].begin(), t.fs.vol.lebs[lnum].end(), 0xFF);
        std::copy(node.begin(), node.end(), t.fs.vol.lebs[lnum].begin());
        c->zroot = {};
        c->zroot.lnum = lnum;
        c->zroot.len = len;
        seam_log_clear();
        znode *zn;
        int n;
        ubifs_key k = ik(1);
        EXPECT_EQ(ubifs_tnc_find_level0(c, &k, &zn, &n), -EINVAL);
        std::string msg = "bad indexing node at LEB " + std::to_string(lnum) + ":0, error " + std::to_string(bc.error);
        EXPECT_TRUE(ubifs_log_has(msg.c_str())) << seam_log();
        // A refused node leaves no pointer and no count behind, so the next case can overwrite
        // zroot without freeing anything.
        EXPECT_EQ(c->zroot.znode, nullptr);
        EXPECT_EQ(atomic_read(&c->clean_zn_cnt), 0);
    }
}

// The image's index read back: every leaf at its scanned position, every
// index node live, clean counts exact.
TEST(UbifsTnc, mkfs_index_reads_back_with_every_node_in_place)
{
    for (const char *img : {"small-lzo.img", "small-f3.img"}) {
        SCOPED_TRACE(img);
        image_tnc t(img);
        ubifs_fs_info *c = t.c;
        int leaves = 0, idx_nodes = 0;
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        // The scan is an independent view of the flash: each index, inode, data and entry node it
        // finds is looked up in the index, and the totals at the end show that the index holds no
        // others.
        for (int l = c->main_first; l < c->leb_cnt; l++) {
            ubifs_scanned_leb *sleb = ubifs_leb_scan(c, l, 0, c->sbuf, 0);
            ASSERT_FALSE(IS_ERR(sleb));
            ubifs_scanned_node *snod;
            list_for_each_entry(snod, &sleb->nodes, list)
            {
                if (snod->type == UBIFS_IDX_NODE) {
                    auto *idx = static_cast<ubifs_idx_node *>(snod->node);
                    ubifs_key k;
                    // The first branch's key follows the fixed part of that branch; key, level and
                    // position together name an index node.
                    key_read(idx->branches + UBIFS_BRANCH_SZ, &k);
                    EXPECT_EQ(ubifs_tnc_node_is_live(c, &k, le16_to_cpu(idx->level), l, snod->offs, 1), 1);
                    idx_nodes++;
                } else if (snod->type <= UBIFS_XENT_NODE) {
                    int lnum = -1, offs = -1;
                    // Entries are read by name, since different names can share a hashed key.
                    // Their position is not returned, so the liveness call below checks it.
                    if (snod->type >= UBIFS_DENT_NODE) {
                        auto *d = static_cast<ubifs_dent_node *>(snod->node);
                        ASSERT_EQ(ubifs_tnc_read_entry(c, &snod->key, buf.data(),
                                                       reinterpret_cast<const char *>(d->name), le16_to_cpu(d->nlen)),
                                  0);
                    } else {
                        ASSERT_EQ(ubifs_tnc_read_leaf(c, &snod->key, buf.data(), &lnum, &offs), 0);
                        EXPECT_EQ(lnum, l);
                        EXPECT_EQ(offs, snod->offs);
                    }
                    EXPECT_EQ(memcmp(buf.data(), snod->node, snod->len), 0);
                    EXPECT_EQ(ubifs_tnc_node_is_live(c, &snod->key, 0, l, snod->offs, 0), 1);
                    leaves++;
                }
            }
            ubifs_scan_free(sleb);
        }
        EXPECT_GT(leaves, 20);
        EXPECT_EQ(static_cast<int>(tnc_test_leaves(c).size()), leaves);
        int in_memory = 0;
        // The lookups above have loaded the whole index by now, so znodes in memory and index
        // nodes on flash match in number.
        for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z))
            in_memory++;
        EXPECT_EQ(in_memory, idx_nodes);
        EXPECT_EQ(atomic_read(&c->dirty_zn_cnt), 0);
        EXPECT_EQ(tnc_test_check(c), "");
    }
}

TEST(UbifsTnc, dirtying_counts_index_space_as_dirt_once)
{
    image_tnc t("small-f3.img");
    ubifs_fs_info *c = t.c;
    ubifs_key k = dk(9999, 0);
    znode *zn;
    int n;
    ASSERT_GE(ubifs_tnc_find_level0(c, &k, &zn, &n), 0);
    std::map<int, int> expect;
    long long idx_sz = c->calc_idx_sz;
    long long aligned = 0;
    int path = 0;
    // Goes from the leaf znode up to the root, which has no parent and is held by zroot. Each
    // index node on this path becomes dirt when the path is dirtied; the map adds up those that
    // share a LEB.
    for (znode *z = zn; z; z = z->parent, path++) {
        zbranch *b = z->parent ? &z->parent->zbranch[z->iip] : &c->zroot;
        expect[b->lnum] += ALIGN(b->len, 8);
        aligned += ALIGN(b->len, 8);
    }
    std::map<int, int> before;
    for (auto &e : expect)
        before[e.first] = t.leb_dirty(e.first);
    int clean = atomic_read(&c->clean_zn_cnt);
    // The second insert finds the path already dirty, so it must not count the same space again.
    // The leaf length is 0, so the replaced leaf adds no dirt either.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(ubifs_tnc_insert_leaf(c, &k, c->main_first, 0, 0), 0);
    for (auto &e : expect)
        EXPECT_EQ(t.leb_dirty(e.first) - before[e.first], e.second) << "LEB " << e.first;
    EXPECT_EQ(idx_sz - c->calc_idx_sz, aligned);
    EXPECT_EQ(atomic_read(&c->clean_zn_cnt), clean - path);
    EXPECT_EQ(tnc_test_check(c), "");

    // A move from a position nothing points at: the copy is dirt.
    ubifs_key live = tnc_test_leaves(c)[0].key;
    zbranch was = tnc_test_leaves(c)[0];
    int l = was.lnum, d0 = t.leb_dirty(l);
    // No branch is at offs + 8, so the call still returns 0, the 160 bytes at the new place count
    // as dirt and the leaf keeps its position.
    ASSERT_EQ(ubifs_tnc_move_leaf(c, &live, was.lnum, was.offs + 8, l, 0, 160), 0);
    EXPECT_EQ(t.leb_dirty(l) - d0, 160);
    EXPECT_EQ(tnc_test_leaves(c)[0].lnum, was.lnum);
    EXPECT_EQ(tnc_test_leaves(c)[0].offs, was.offs);
}

TEST(UbifsTnc, change_under_commit_copies_and_records_old_position)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    ubifs_key k = dk(9999, 0);
    ASSERT_EQ(ubifs_tnc_insert_leaf(c, &k, c->main_first, 0, 0), 0);
    // As a commit would: the dirty root is on the commit list, being written.
    znode *old = c->zroot.znode;
    zbranch root_pos = c->zroot;
    old->flags |= 1UL << ZN_COW;
    // The commit list is a ring through cnext, so a list of one points to itself.
    old->cnext = old;
    c->commit_list = old;
    int dirty = atomic_read(&c->dirty_zn_cnt);
    ubifs_key k2 = dk(9999, 1);
    ASSERT_EQ(ubifs_tnc_insert_leaf(c, &k2, c->main_first, 8, 0), 0);
    // The znode being written must not change, so the insert works on a copy and marks the old one
    // obsolete. Being on the commit list, the old one is kept.
    EXPECT_NE(c->zroot.znode, old);
    EXPECT_TRUE(ubifs_zn_obsolete(old));
    EXPECT_EQ(old->cnext, old);
    EXPECT_FALSE(ubifs_zn_cow(c->zroot.znode));
    // The copy has no place on flash yet. The place of the old one is put in old_idx_tree, exactly
    // once.
    EXPECT_EQ(c->zroot.len, 0);
    // The old znode still counts as dirty next to its copy.
    EXPECT_EQ(atomic_read(&c->dirty_zn_cnt), dirty + 1);
    rb_node *r = rb_first(&c->old_idx_tree);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rb_entry(r, ubifs_old_idx_pos, rb)->lnum, root_pos.lnum);
    EXPECT_EQ(rb_entry(r, ubifs_old_idx_pos, rb)->offs, root_pos.offs);
    EXPECT_EQ(rb_next(r), nullptr);
    if (c->zroot.znode->level)
        for (int i = 0; i < c->zroot.znode->child_cnt; i++)
            if (c->zroot.znode->zbranch[i].znode) {
                // Loaded children have to follow the copy, or they would point up to a znode that
                // is about to be freed.
                EXPECT_EQ(c->zroot.znode->zbranch[i].znode->parent, c->zroot.znode);
            }
    // The commit's end frees what it obsoleted.
    c->commit_list = nullptr;
    kfree(old);
    atomic_dec(&c->dirty_zn_cnt);
    EXPECT_EQ(tnc_test_check(c), "");
}

TEST(UbifsTnc, repeated_old_index_position_is_reported_once)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    ubifs_key k = ik(1);
    znode *zn;
    int n;
    ASSERT_GE(ubifs_tnc_find_level0(c, &k, &zn, &n), 0);
    seam_log_clear();
    ASSERT_EQ(ubifs_old_idx_add_znode(c, c->zroot.znode), 0);
    EXPECT_FALSE(ubifs_log_has("old idx added twice!"));
    // A repeat is reported in the log but not returned as an error, and adds no second record.
    ASSERT_EQ(ubifs_old_idx_add_znode(c, c->zroot.znode), 0);
    std::string log = seam_log();
    // The first and last match being the same place means the text is there once, or not at all,
    // which the next line rules out.
    EXPECT_EQ(log.find("old idx added twice!"), log.rfind("old idx added twice!"));
    EXPECT_NE(log.find("old idx added twice!"), std::string::npos);
    int records = 0;
    for (rb_node *r = rb_first(&c->old_idx_tree); r; r = rb_next(r))
        records++;
    EXPECT_EQ(records, 1);
}

TEST(UbifsTnc, walks_over_a_root_alone)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    znode *root = ubifs_znode_load(c, &c->zroot, nullptr, 0);
    ASSERT_FALSE(IS_ERR(root));
    EXPECT_EQ(ubifs_znode_postorder_first(root), root);
    EXPECT_EQ(ubifs_znode_postorder_next(root), nullptr);
    EXPECT_EQ(ubifs_znode_levelorder_next(c, root, nullptr), root);
    EXPECT_EQ(ubifs_znode_levelorder_next(c, root, root), nullptr);
    EXPECT_EQ(ubifs_znode_subtree_free(c, root), 1);
    // The call above freed the root, so the pointer left in zroot has to be cleared and the znode
    // taken out of both clean counters by hand.
    c->zroot.znode = nullptr;
    atomic_set(&c->clean_zn_cnt, 0);
    atomic_dec(&ubifs_global_clean_zn_cnt);
}

// Random two-level indexes, some nodes with one byte changed before their
// CRC is computed: lookups and walks give answers or errors, never an
// assertion, a crash or a leak.
TEST(UbifsTnc, random_and_damaged_index_nodes_give_errors_only)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    std::mt19937 rng(7171);
    int bsz = UBIFS_BRANCH_SZ + c->key_len;
    int lnum = c->leb_cnt - 1;
    auto rnd_key = [&](u32 lo) {
        switch (rng() % 3) {
        case 0:
            return ik(lo + rng() % 4);
        case 1:
            return dk(lo + rng() % 4, rng() % 8);
        default:
            return ek(lo + rng() % 4, rng() % 8);
        }
    };
    bool damaged = false;
    // Writes an index node at offs of the scratch LEB; returns its length.
    auto write_idx = [&](int offs, int level, std::vector<zbranch> br, bool damage) {
        int len = UBIFS_IDX_NODE_SZ + bsz * static_cast<int>(br.size());
        std::vector<u8> node = ubifs_test_node(UBIFS_IDX_NODE, len);
        auto *idx = reinterpret_cast<ubifs_idx_node *>(node.data());
        idx->child_cnt = cpu_to_le16(br.size());
        idx->level = cpu_to_le16(level);
        for (size_t i = 0; i < br.size(); i++) {
            auto *b = reinterpret_cast<ubifs_branch *>(idx->branches + i * bsz);
            b->lnum = cpu_to_le32(br[i].lnum);
            b->offs = cpu_to_le32(br[i].offs);
            b->len = cpu_to_le32(br[i].len);
            key_write(&br[i].key, b->key);
        }
        if (damage) {
            // Changes one byte after the common header. The XOR value is 1 to 255, so the byte
            // really differs, and the CRC is computed afterwards, so the damage reaches the
            // content checks.
            node[UBIFS_CH_SZ + rng() % (len - UBIFS_CH_SZ)] ^= static_cast<u8>(1 + rng() % 255);
            damaged = true;
        }
        ubifs_test_recrc(node.data());
        std::copy(node.begin(), node.end(), t.fs.vol.lebs[lnum].begin() + offs);
        return len;
    };
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        damaged = false;
        ubifs_tnc_teardown(c);
        std::fill(t.fs.vol.lebs[lnum].begin(), t.fs.vol.lebs[lnum].end(), 0xFF);
        int kids = 1 + static_cast<int>(rng() % c->fanout);
        std::vector<zbranch> top;
        // The children start at 4096; the root goes to offset 0 last, when their positions and
        // lengths are known.
        int offs = 4096;
        for (int k = 0; k < kids; k++) {
            std::vector<zbranch> leaves;
            int n = 1 + static_cast<int>(rng() % c->fanout);
            // Child k draws its inode numbers from 10 + 4k to 13 + 4k, so the children's key
            // ranges follow each other without overlap.
            std::vector<ubifs_key> keys;
            for (int i = 0; i < n; i++)
                keys.push_back(rnd_key(10 + 4 * k));
            std::stable_sort(keys.begin(), keys.end(), [](const ubifs_key &a, const ubifs_key &b) { return kp(a) < kp(b); });
            // Equal keys only where names may collide.
            keys.erase(std::unique(keys.begin(), keys.end(),
                                   [&](const ubifs_key &a, const ubifs_key &b) {
                                       // Index validation refuses equal keys of other types, so
                                       // leaving them in would make an undamaged round fail.
                                       return keys_eq(&a, &b) && !is_hash_key(c, &a);
                                   }),
                       keys.end());
            for (const auto &key : keys) {
                zbranch b = {};
                b.key = key;
                b.lnum = c->main_first;
                b.offs = 8 * static_cast<int>(rng() % 1000);
                // Lengths that suit each key type, so that an undamaged node passes the length
                // check.
                b.len = key_type(&key) == UBIFS_DATA_KEY ? 100 : key_type(&key) == UBIFS_INO_KEY ? 160 : 70;
                leaves.push_back(b);
            }
            zbranch child = {};
            child.key = keys[0];
            child.lnum = lnum;
            child.offs = offs;
            child.len = write_idx(offs, 0, leaves, rng() % 4 == 0);
            offs = ALIGN(offs + child.len, 8);
            top.push_back(child);
        }
        c->zroot = {};
        c->zroot.lnum = lnum;
        c->zroot.len = write_idx(0, 1, top, rng() % 6 == 0);
        seam_log_clear();
        for (int q = 0; q < 20; q++) {
            ubifs_key k = rnd_key(10);
            // Moves the inode number on by up to 4 * kids - 1, so the lookups can reach every
            // child and a little past the last.
            k.u32s[0] += static_cast<u32>(rng() % (4 * kids));
            znode *zn;
            int n;
            int found = ubifs_tnc_find_level0(c, &k, &zn, &n);
            ASSERT_TRUE(found == 0 || found == 1 || found == -EINVAL || found == -EUCLEAN) << found;
            if (found >= 0) {
                ASSERT_TRUE(n >= -1 && n < zn->child_cnt && zn->level == 0);
            }
        }
        // A walk over every branch ends at the last one or at an error;
        // without damage it sees the keys in order.
        ubifs_key lo = {};
        znode *zn;
        int n, steps = 0, err = ubifs_tnc_find_level0(c, &lo, &zn, &n);
        std::vector<std::pair<u32, u32>> seen;
        // After a miss the position is before the wanted branch, so one step comes first; after a
        // hit the slot itself is taken.
        if (err >= 0 && (err || !(err = ubifs_tnc_step_next(c, &zn, &n)))) {
            do
                seen.push_back(kp(zn->zbranch[n].key));
            while (++steps < 10000 && !(err = ubifs_tnc_step_next(c, &zn, &n)));
        }
        // The bound of 10000 steps catches a walk that does not end: err would still be 0 and fail
        // here.
        ASSERT_TRUE(err == 1 || err == -ENOENT || err == -EINVAL || err == -EUCLEAN) << err;
        if (!damaged) {
            ASSERT_EQ(err, -ENOENT);
            ASSERT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        }
        ASSERT_FALSE(ubifs_log_has("UBIFS assert failed")) << seam_log();
    }
    seam_log_clear();
}

// What garbage collection asks: an index node dirtied through its first
// key and position is no longer live; a size check finds data past a size.
TEST(UbifsTnc, dirtied_index_node_stops_being_live_and_size_check)
{
    image_tnc t("small-f3.img");
    ubifs_fs_info *c = t.c;
    // A level-0 index node of the image, by a scan of its LEB.
    ubifs_key first = {};
    int lnum = -1, offs = 0;
    for (int l = c->main_first; l < c->leb_cnt && lnum < 0; l++) {
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, l, 0, c->sbuf, 0);
        ASSERT_FALSE(IS_ERR(sleb));
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            auto *idx = static_cast<ubifs_idx_node *>(snod->node);
            if (snod->type == UBIFS_IDX_NODE && !le16_to_cpu(idx->level)) {
                key_read(idx->branches + UBIFS_BRANCH_SZ, &first);
                lnum = l;
                offs = snod->offs;
                // Leaves the list loop alone, so the scan result is still freed; the outer loop
                // then stops because lnum is set.
                break;
            }
        }
        ubifs_scan_free(sleb);
    }
    ASSERT_GE(lnum, 0);
    mutex_lock(&c->tnc_mutex);
    // The state is 2 for a clean node, 1 for a dirty one and 0 when the index has no node at that
    // position. This call is made with tnc_mutex held, unlike the liveness call.
    EXPECT_EQ(ubifs_tnc_index_node_state(c, &first, 0, lnum, offs), 2);
    mutex_unlock(&c->tnc_mutex);
    EXPECT_EQ(ubifs_tnc_node_is_live(c, &first, 0, lnum, offs, 1), 1);
    ASSERT_EQ(ubifs_tnc_dirty_index_node(c, &first, 0, lnum, offs), 0);
    mutex_lock(&c->tnc_mutex);
    EXPECT_EQ(ubifs_tnc_index_node_state(c, &first, 0, lnum, offs), 1);
    EXPECT_EQ(ubifs_tnc_index_node_state(c, &first, 0, lnum, offs + 8), 0);
    mutex_unlock(&c->tnc_mutex);
    // A dirty znode will be written elsewhere, so the copy on flash no longer counts as live.
    EXPECT_EQ(ubifs_tnc_node_is_live(c, &first, 0, lnum, offs, 1), 0);
    EXPECT_EQ(tnc_test_check(c), "");

    // The file with data: no data at or past the block holding its size.
    zbranch data = {};
    // Leaves come in key order, so the last data key found is the highest block of its inode.
    for (const auto &b : tnc_test_leaves(c))
        if (key_type(&b.key) == UBIFS_DATA_KEY)
            data = b;
    ASSERT_EQ(key_type(&data.key), UBIFS_DATA_KEY);
    u32 inum = key_inum(&data.key);
    // For block 2 and 4096-byte blocks end is 12288: that size covers the block, while 8192 leaves
    // it wholly outside.
    long long end = (static_cast<long long>(key_block(&data.key)) + 1) * UBIFS_BLOCK_SIZE;
    ubifs_dbg_global.chk_gen = 1;
    EXPECT_EQ(ubifs_tnc_check_size(c, inum, 1, end), 0);
    seam_log_clear();
    EXPECT_EQ(ubifs_tnc_check_size(c, inum, 1, end - UBIFS_BLOCK_SIZE), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("but there are data at offset")) << seam_log();
    // With the third argument 0, a size of 0 passes although the inode has data.
    EXPECT_EQ(ubifs_tnc_check_size(c, inum, 0, 0), 0);
    ubifs_dbg_global.chk_gen = 0;
    seam_log_clear();
}
