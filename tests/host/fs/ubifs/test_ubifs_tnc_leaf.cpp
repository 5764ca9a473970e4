// Entries by name over hash collisions (the fixture's pair and cached
// entries in a built index), dangling branches during replay, the next
// entry, cookies without double hashing, and bulk reads.
#include <set>
#include "tnc_test.h"

namespace {

// An entry node with the given name, as a cached leaf (kfree'd with the tree).
void *cached_dent(const ubifs_key &k, const char *name)
{
    int nlen = static_cast<int>(strlen(name));
    // The extra byte is the terminating zero. kzalloc supplies it, since the memcpy below copies
    // only nlen bytes; "mmm" makes a node of UBIFS_DENT_NODE_SZ + 4, and ch.len must say the same.
    auto *d = static_cast<ubifs_dent_node *>(kzalloc(UBIFS_DENT_NODE_SZ + nlen + 1, GFP_KERNEL));
    d->ch.magic = cpu_to_le32(UBIFS_MAGIC_WORD);
    d->ch.node_type = UBIFS_DENT_NODE;
    d->ch.len = cpu_to_le32(UBIFS_DENT_NODE_SZ + nlen + 1);
    key_write_slot(&k, d->key);
    d->inum = cpu_to_le64(50);
    d->nlen = cpu_to_le16(nlen);
    memcpy(d->name, name, nlen);
    return d;
}

// Holds its own copy of the name, so it outlives the scan that found it. The position lets a test
// put a deleted entry back into the index without writing a node.
struct pair_entry {
    ubifs_key key;
    std::string name;
    int lnum, offs, len;
};

// The two directory entries of the fixture whose names share an R5 hash.
std::vector<pair_entry> colliding_pair(ubifs_fs_info *c)
{
    std::map<std::pair<u32, u32>, std::vector<pair_entry>> by_key;
    for (int l = c->main_first; l < c->leb_cnt; l++) {
        // Each LEB is scanned into the same c->sbuf, so what is needed later is copied out before
        // the next pass. A LEB that does not scan is skipped, not reported.
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, l, 0, c->sbuf, 0);
        if (IS_ERR(sleb))
            continue;
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            if (snod->type != UBIFS_DENT_NODE)
                continue;
            auto *d = static_cast<ubifs_dent_node *>(snod->node);
            by_key[kp(snod->key)].push_back(
                {snod->key, std::string(reinterpret_cast<char *>(d->name), le16_to_cpu(d->nlen)), l, snod->offs,
                 snod->len});
        }
        ubifs_scan_free(sleb);
    }
    // Exactly two nodes must share the key: a group of three is passed over. The pair comes in
    // scan order, by LEB first, which says nothing about the order of its branches in the tree.
    // With no such group the result is empty, so callers assert a size of 2 before indexing.
    for (auto &e : by_key)
        if (e.second.size() == 2)
            return e.second;
    return {};
}

int read_entry(ubifs_fs_info *c, const pair_entry &e, std::vector<u8> &buf)
{
    return ubifs_tnc_read_entry(c, &e.key, buf.data(), e.name.data(), static_cast<int>(e.name.size()));
}

int branches_with_key(ubifs_fs_info *c, const ubifs_key &k)
{
    int n = 0;
    // Compares keys only and never looks at a node, so a branch whose node is gone counts too.
    for (const auto &b : tnc_test_leaves(c))
        n += keys_eq(&b.key, &k);
    return n;
}

} // namespace

TEST(UbifsTncLeaf, colliding_names_are_found_and_removed_by_name)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    auto pair = colliding_pair(c);
    ASSERT_EQ(pair.size(), 2u);
    std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
    for (const auto &e : pair) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(read_entry(c, e, buf), 0);
        auto *d = reinterpret_cast<ubifs_dent_node *>(buf.data());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(d->name), le16_to_cpu(d->nlen)), e.name);
    }
    // Keeps the key of a real entry, so the hash matches and only the name comparison can give
    // -ENOENT.
    pair_entry missing = pair[0];
    missing.name = "zzzzzzzz";
    EXPECT_EQ(read_entry(c, missing, buf), -ENOENT);
    EXPECT_EQ(ubifs_tnc_read_entry_cookie(c, &pair[0].key, buf.data(), 1), -EOPNOTSUPP);
    EXPECT_EQ(ubifs_tnc_delete_entry_cookie(c, &pair[0].key, 1), -EOPNOTSUPP);

    // An empty name gives the entry at the key itself.
    ubifs_dent_node *at = ubifs_tnc_entry_after(c, &pair[0].key, "", 0);
    ASSERT_FALSE(IS_ERR(at));
    ubifs_key got;
    key_read(at->key, &got);
    EXPECT_TRUE(keys_eq(&got, &pair[0].key));
    kfree(at);

    // Removing a missing name changes nothing; then both go by name.
    ASSERT_EQ(ubifs_tnc_delete_entry(c, &missing.key, missing.name.data(), 8), 0);
    EXPECT_EQ(branches_with_key(c, pair[0].key), 2);
    // The literal 8 is the name length, so these calls fit only names of eight bytes. After this
    // removal the key is still in the tree through pair[0], so the -ENOENT below must come from
    // the name.
    ASSERT_EQ(ubifs_tnc_delete_entry(c, &pair[1].key, pair[1].name.data(), 8), 0);
    EXPECT_EQ(read_entry(c, pair[1], buf), -ENOENT);
    EXPECT_EQ(read_entry(c, pair[0], buf), 0);
    ASSERT_EQ(ubifs_tnc_delete_entry(c, &pair[0].key, pair[0].name.data(), 8), 0);
    EXPECT_EQ(read_entry(c, pair[0], buf), -ENOENT);
    EXPECT_EQ(branches_with_key(c, pair[0].key), 0);
    EXPECT_EQ(tnc_test_check(c), "");
}

TEST(UbifsTncLeaf, entries_of_a_directory_in_order_and_inode_removal)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    auto pair = colliding_pair(c);
    ASSERT_EQ(pair.size(), 2u);
    u32 dir = key_inum(&pair[0].key);
    std::set<std::string> names;
    ubifs_key k;
    // Starts below the directory's entries, with an empty name in prev for the first call.
    lowest_dent_key(&k, dir);
    std::string prev;
    for (;;) {
        // Key and name of the last entry together mark the place. The key alone could not tell
        // which of the two colliding entries was already returned, and so could repeat one or skip
        // the other.
        ubifs_dent_node *d = ubifs_tnc_entry_after(c, &k, prev.data(), static_cast<int>(prev.size()));
        if (IS_ERR(d)) {
            EXPECT_EQ(PTR_ERR(d), -ENOENT);
            break;
        }
        // Both halves of the position are copied out before kfree, because the returned node
        // belongs to the caller and is gone by the next call.
        key_read(d->key, &k);
        prev.assign(reinterpret_cast<char *>(d->name), le16_to_cpu(d->nlen));
        EXPECT_TRUE(names.insert(prev).second) << prev;
        kfree(d);
    }
    // small, sub, the 255-byte name and the pair.
    EXPECT_EQ(names.size(), 5u);
    EXPECT_TRUE(names.count(pair[0].name) && names.count(pair[1].name) && names.count("small"));

    // Removal goes by inode number, so the directory's entries must vanish along with its inode:
    // no leaf of any key type may keep dir.
    ASSERT_EQ(ubifs_tnc_delete_inode(c, dir), 0);
    for (const auto &b : tnc_test_leaves(c))
        EXPECT_NE(key_inum(&b.key), dir);
    EXPECT_EQ(tnc_test_check(c), "");
}

TEST(UbifsTncLeaf, replay_insert_removes_a_dangling_branch_of_the_same_hash)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    auto pair = colliding_pair(c);
    ASSERT_EQ(pair.size(), 2u);
    const pair_entry &a = pair[0];
    ASSERT_EQ(ubifs_tnc_delete_entry(c, &a.key, a.name.data(), 8), 0);
    // A branch of the same key whose node is gone (erased flash).
    int empty = c->leb_cnt - 1;
    {
        znode *zn;
        int n;
        // The 1 means the key was found: pair[1] still has a branch with this hash, and n is its
        // slot.
        ASSERT_EQ(ubifs_tnc_find_level0_dirty(c, &a.key, &zn, &n), 1);
        zbranch d = {};
        d.key = a.key;
        d.lnum = empty;
        d.len = a.len;
        // Slot n + 1 puts the new branch right behind the live one, so equal keys stay neighbours.
        ASSERT_EQ(ubifs_znode_insert(c, zn, &d, n + 1), 0);
    }
    ASSERT_EQ(branches_with_key(c, a.key), 2);
    c->replaying = 1;
    // Reuses the old position, as the deletion above took away the branch and not the node on
    // flash; the reads at the end depend on that.
    ASSERT_EQ(ubifs_tnc_insert_entry(c, &a.key, a.lnum, a.offs, a.len, a.name.data(), 8), 0);
    c->replaying = 0;
    // Two branches before, one added and the dangling one dropped: 2 + 1 - 1 = 2. The count alone
    // would also fit an insert that did nothing, hence the look at each LEB number below.
    EXPECT_EQ(branches_with_key(c, a.key), 2);
    for (const auto &b : tnc_test_leaves(c))
        if (keys_eq(&b.key, &a.key)) {
            EXPECT_NE(b.lnum, empty);
        }
    std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
    EXPECT_EQ(read_entry(c, pair[0], buf), 0);
    EXPECT_EQ(read_entry(c, pair[1], buf), 0);
    EXPECT_EQ(tnc_test_check(c), "");
}

// Entries cached on the branches stand for flash: a name below every name
// of a run that starts a znode belongs at slot 0 of that znode.
TEST(UbifsTncLeaf, resolution_off_a_znode_end_inserts_at_the_next_znode_start)
{
    mem_tnc m(4);
    ubifs_key h = ek(2, 100);
    znode *left = tnc_test_leaf_znode(m.c, {ik(1), ik(2)});
    znode *right = tnc_test_leaf_znode(m.c, {h, h});
    right->zbranch[0].leaf = cached_dent(h, "mmm");
    right->zbranch[1].leaf = cached_dent(h, "zzz");
    m.set_root(tnc_test_parent(m.c, {left, right}));
    // "bbb" sorts before "mmm", so the search backs out of right and ends on the last slot of
    // left. Inserting after that slot would grow left to 3; the branch must instead take slot 0 of
    // right, moving "mmm" to 1 and "zzz" to 2.
    ASSERT_EQ(ubifs_tnc_insert_entry(m.c, &h, 7, 0, 0, "bbb", 3), 0);
    EXPECT_EQ(left->child_cnt, 2);
    ASSERT_EQ(right->child_cnt, 3);
    EXPECT_EQ(right->zbranch[0].lnum, 7);
    // Re-pointing by name finds the middle one and frees its cached copy.
    ASSERT_EQ(ubifs_tnc_insert_entry(m.c, &h, 8, 0, 0, "zzz", 3), 0);
    EXPECT_EQ(right->zbranch[2].lnum, 8);
    EXPECT_EQ(right->zbranch[2].leaf, nullptr);
    EXPECT_EQ(right->child_cnt, 3);
    EXPECT_EQ(tnc_test_check(m.c), "");
}

TEST(UbifsTncLeaf, bulk_keys_stop_at_gaps_holes_the_cap_and_file_end)
{
    struct blk {
        u32 block;
        int offs; // -1: right after the previous node
    };
    // count is the number of branches gathered; span is the number of file blocks they cover,
    // holes included.
    struct bulk_case {
        const char *what;
        std::vector<blk> blocks;
        bool then_other_inode;
        int count, span, end_seen;
    };
    std::vector<bulk_case> cases;
    {
        std::vector<blk> forty;
        for (u32 b = 0; b < 40; b++)
            forty.push_back({b, -1});
        cases.push_back({"32 blocks", forty, false, 32, 32, 0});
    }
    // Nodes 0 to 2 lie at 0, 104 and 208, so the next should start at 312. Block 3 at 4000 breaks
    // the run, leaving three.
    cases.push_back({"not adjacent", {{0, -1}, {1, -1}, {2, -1}, {3, 4000}}, false, 3, 3, 0});
    // Block 40 lies beyond the 32-block window, so the hole after block 1 fills the span up to 32
    // with only two branches.
    cases.push_back({"hole reaching 32", {{0, -1}, {1, -1}, {40, -1}}, false, 2, 32, 0});
    // Blocks 0 to 5 make a span of 6 for three nodes. The following key belongs to another inode,
    // which marks the end of the file.
    cases.push_back({"holes counted", {{0, -1}, {3, -1}, {5, -1}}, true, 3, 6, 1});
    cases.push_back({"end of index", {{0, -1}, {1, -1}}, false, 2, 2, 1});
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        mem_tnc m(8);
        int offs = 0;
        for (const auto &b : t.blocks) {
            if (b.offs >= 0)
                offs = b.offs;
            ubifs_key k = dk(5, b.block);
            ASSERT_EQ(ubifs_tnc_insert_leaf(m.c, &k, 3, offs, 100), 0);
            // A node of 100 bytes takes 104 on flash, rounded up to 8, so this keeps the nodes
            // adjacent.
            offs += 104;
        }
        ubifs_key other = ik(6);
        if (t.then_other_inode) {
            ASSERT_EQ(ubifs_tnc_insert_leaf(m.c, &other, 3, 8000, 0), 0);
        }
        ubifs_bulk_read_info bu = {};
        bu.key = dk(5, 0);
        // 132608 bytes, far more than 32 nodes of 104 need, so the buffer size does not limit any
        // case.
        bu.buf_len = 32 * 4144;
        ASSERT_EQ(ubifs_tnc_bulk_keys(m.c, &bu), 0);
        EXPECT_EQ(bu.branch_count, t.count);
        EXPECT_EQ(bu.block_span, t.span);
        EXPECT_EQ(bu.file_end_seen, t.end_seen);
        // A buffer smaller than the first node.
        bu.buf_len = 64;
        // The first node needs 100 bytes, and 64 cannot hold even that: an error, not an empty
        // result.
        EXPECT_EQ(ubifs_tnc_bulk_keys(m.c, &bu), -EINVAL);
    }
}

TEST(UbifsTncLeaf, bulk_fetch_reads_a_file_and_notices_the_collector)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    // The file with the most data nodes.
    std::map<u32, int> blocks;
    for (const auto &b : tnc_test_leaves(c))
        if (key_type(&b.key) == UBIFS_DATA_KEY)
            blocks[key_inum(&b.key)]++;
    auto best = std::max_element(blocks.begin(), blocks.end(),
                                 [](const auto &a, const auto &b) { return a.second < b.second; });
    ASSERT_GE(best->second, 8);
    std::vector<u8> buf(32 * 4144);
    ubifs_bulk_read_info bu = {};
    bu.key = dk(best->first, 0);
    bu.buf = buf.data();
    bu.buf_len = static_cast<int>(buf.size());
    ASSERT_EQ(ubifs_tnc_bulk_keys(c, &bu), 0);
    // The last check below alters zbranch[1], so there must be a second branch.
    ASSERT_GE(bu.branch_count, 2);
    ASSERT_EQ(ubifs_tnc_bulk_fetch(c, &bu), 0) << seam_log();
    std::vector<u8> one(UBIFS_MAX_DATA_NODE_SZ);
    const u8 *p = buf.data();
    for (int i = 0; i < bu.branch_count; i++) {
        ASSERT_EQ(ubifs_tnc_read_leaf(c, &bu.zbranch[i].key, one.data(), nullptr, nullptr), 0);
        EXPECT_EQ(memcmp(p, one.data(), bu.zbranch[i].len), 0) << i;
        // The bulk buffer keeps the flash layout, padding included, so the step is the aligned
        // length while the comparison covers only the node's own bytes.
        p += ALIGN(bu.zbranch[i].len, 8);
    }
    // One more collection of another LEB since: still good.
    c->gced_lnum = bu.zbranch[0].lnum + 1;
    c->gc_seq = bu.gc_generation + 1;
    EXPECT_EQ(ubifs_tnc_bulk_fetch(c, &bu), 0);
    // This LEB collected, or two collections: the nodes may have moved.
    c->gced_lnum = bu.zbranch[0].lnum;
    EXPECT_EQ(ubifs_tnc_bulk_fetch(c, &bu), -EAGAIN);
    c->gced_lnum = bu.zbranch[0].lnum + 1;
    // gced_lnum names a single LEB. Two collections on, the earlier one may have been this LEB, so
    // another number there no longer proves anything.
    c->gc_seq = bu.gc_generation + 2;
    EXPECT_EQ(ubifs_tnc_bulk_fetch(c, &bu), -EAGAIN);
    // A branch that does not match its node.
    c->gc_seq = bu.gc_generation;
    // With gc_seq back at the recorded generation the fetch gets past the collector check, and the
    // key mismatch gives -EINVAL, not -EAGAIN.
    bu.zbranch[1].key = dk(best->first, 77);
    EXPECT_EQ(ubifs_tnc_bulk_fetch(c, &bu), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("bad key in node at LEB"));
    seam_log_clear();
}
