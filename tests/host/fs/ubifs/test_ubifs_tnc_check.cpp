// The index self-checks over a mkfs.ubifs image with its whole index
// loaded: the walk, the index size, each rule of the in-memory index check
// by one planted fault, the order of colliding entries, and the order
// checks of the collector's sorted lists.
#include "tnc_test.h"

namespace {

struct index_fs : image_tnc {
    long long leaves = 0;
    index_fs()
    {
        ubifs_dbg_global.chk_index = 1;
        EXPECT_EQ(ubifs_index_walk(c, count_leaf, nullptr, &leaves), 0) << seam_log();
    }
    ~index_fs() { ubifs_dbg_global.chk_index = 0; }
    static int count_leaf(ubifs_fs_info *, zbranch *, void *priv)
    {
        ++*static_cast<long long *>(priv);
        return 0;
    }
    // The leftmost leaf znode and its parent.
    znode *leaf() { return ubifs_znode_postorder_first(c->zroot.znode); }
    int check(int extra = 0)
    {
        mutex_lock(&c->tnc_mutex);
        int err = ubifs_check_tnc(c, extra);
        mutex_unlock(&c->tnc_mutex);
        return err;
    }
};

// Two neighbouring level-0 branches with one hashed key, or nulls.
std::pair<zbranch *, zbranch *> colliding(ubifs_fs_info *c)
{
    zbranch *prev = nullptr;
    for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z)) {
        if (z->level)
            continue;
        for (int i = 0; i < z->child_cnt; i++) {
            zbranch *b = &z->zbranch[i];
            if (prev && keys_eq(&prev->key, &b->key))
                return {prev, b};
            prev = b;
        }
    }
    return {nullptr, nullptr};
}

// A level-0 znode whose parent has a free slot, or null.
znode *leaf_under_a_partial_parent(index_fs &t)
{
    for (znode *z = ubifs_znode_postorder_first(t.c->zroot.znode); z; z = ubifs_znode_postorder_next(z))
        if (z->level == 0 && z->parent && z->parent->child_cnt < t.c->fanout)
            return z;
    return nullptr;
}

// A level-0 znode with two neighbouring directory-entry branches (the
// first at *at), or null.
znode *leaf_with_two_entries(index_fs &t, int *at)
{
    for (znode *z = ubifs_znode_postorder_first(t.c->zroot.znode); z; z = ubifs_znode_postorder_next(z)) {
        if (z->level)
            continue;
        for (int n = 0; n + 1 < z->child_cnt; n++)
            if (key_type(&z->zbranch[n].key) == UBIFS_DENT_KEY && key_type(&z->zbranch[n + 1].key) == UBIFS_DENT_KEY &&
                !keys_eq(&z->zbranch[n].key, &z->zbranch[n + 1].key)) {
                *at = n;
                return z;
            }
    }
    return nullptr;
}

struct fault {
    const char *name;
    void (*plant)(index_fs &, znode *);
    const char *message;
    // The znode the fault is planted at; the leftmost leaf when null.
    znode *(*target)(index_fs &) = nullptr;
};

} // namespace

TEST(UbifsTncCheck, walk_and_index_size)
{
    index_fs t;
    ubifs_fs_info *c = t.c;
    EXPECT_GT(t.leaves, 20);
    ASSERT_TRUE(c->zroot.znode);
    ASSERT_GT(c->zroot.znode->level, 0);
    EXPECT_EQ(t.check(1), 0) << seam_log();
    EXPECT_EQ(ubifs_check_index_size(c, static_cast<long long>(c->bi.old_idx_sz)), 0) << seam_log();
    seam_log_clear();
    EXPECT_EQ(ubifs_check_index_size(c, static_cast<long long>(c->bi.old_idx_sz) + 8), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("index size check failed: calculated size is")) << seam_log();
    // A callback's error ends the walk with it and dumps where it stopped.
    seam_log_clear();
    auto refuse = [](ubifs_fs_info *, znode *zn, void *) { return zn->level == 0 ? 5 : 0; };
    EXPECT_EQ(ubifs_index_walk(c, nullptr, refuse, nullptr), 5);
    EXPECT_TRUE(ubifs_log_has("znode checking function returned error 5")) << seam_log();
    EXPECT_TRUE(ubifs_log_has("dump of znode at LEB")) << seam_log();
    auto refuse_leaf = [](ubifs_fs_info *, zbranch *, void *) { return 6; };
    seam_log_clear();
    EXPECT_EQ(ubifs_index_walk(c, refuse_leaf, nullptr, nullptr), 6);
    EXPECT_TRUE(ubifs_log_has("leaf checking function returned error 6, for leaf at LEB")) << seam_log();
    // Off, nothing is walked.
    ubifs_dbg_global.chk_index = 0;
    EXPECT_EQ(ubifs_check_index_size(c, 1), 0);
}

TEST(UbifsTncCheck, each_rule_reports_its_number)
{
    // A copy of a parent for the child that points at it instead.
    static std::vector<u8> parent_copy;
    const fault rows[] = {
        {"no branches", [](index_fs &, znode *z) { z->child_cnt = 0; }, "failed, error 1"},
        {"negative level", [](index_fs &, znode *z) { z->level = -1; }, "failed, error 2"},
        {"slot", [](index_fs &t, znode *z) { z->iip = t.c->fanout; }, "failed, error 3"},
        {"clean without length", [](index_fs &, znode *z) { z->parent->zbranch[z->iip].len = 0; }, "failed, error 4"},
        {"dirty under clean", [](index_fs &, znode *z) { z->flags |= 1UL << ZN_DIRTY; }, "failed, error 5"},
        {"level", [](index_fs &, znode *z) { z->level = z->parent->level; }, "failed, error 6"},
        // The slot's key above every key of the parent: the search ends
        // at the last branch, not on the key. Rule 9 (the search lands on
        // another branch with another key) cannot follow a search that
        // found the key exactly: each such slot is caught here.
        {"key not in the parent", [](index_fs &, znode *z) {
             znode *p = z->parent;
             ubifs_key k = p->zbranch[p->child_cnt - 1].key;
             k.u32s[1]++;
             p->zbranch[z->iip].key = k;
         },
         "failed, error 7"},
        // A slot past the parent's count whose stale branch repeats one
        // of the live ones.
        {"slot past the count", [](index_fs &, znode *z) {
             znode *p = z->parent;
             p->zbranch[p->child_cnt] = p->zbranch[z->iip];
             z->iip = p->child_cnt;
         },
         "failed, error 8", leaf_under_a_partial_parent},
        {"parent key", [](index_fs &, znode *z) { z->parent->zbranch[z->iip].key.u32s[1]++; }, "failed, error 10"},
        {"next parent key", [](index_fs &, znode *z) { z->parent->zbranch[z->iip + 1].key = z->zbranch[0].key; },
         "failed, error 11"},
        {"orphan znode", [](index_fs &, znode *z) { z->parent = nullptr; }, "failed, error 12"},
        {"decreasing keys", [](index_fs &, znode *z) { std::swap(z->zbranch[1].key, z->zbranch[2].key); },
         "failed, error 13"},
        // Branch 0 holds the root directory's inode key.
        {"equal plain keys", [](index_fs &, znode *z) { z->zbranch[1].key = z->zbranch[0].key; }, "failed, error 14"},
        // Two entries under one hashed key, the second's node holding
        // another key: the collision order check refuses them.
        {"equal entry keys out of order", [](index_fs &t, znode *z) {
             int n = 0;
             (void)leaf_with_two_entries(t, &n);
             z->zbranch[n + 1].key = z->zbranch[n].key;
         },
         "failed, error 15", [](index_fs &t) { int n; return leaf_with_two_entries(t, &n); }},
        {"leaf without length", [](index_fs &, znode *z) { z->zbranch[1].len = 0; }, "failed, error 16"},
        {"child without length", [](index_fs &, znode *z) {
             z->parent->zbranch[z->iip].len = 0;
             for (znode *p = z; p; p = p->parent)
                 p->flags |= 1UL << ZN_DIRTY;
         },
         "failed, error 17"},
        {"child at LEB 0", [](index_fs &, znode *z) { z->parent->zbranch[z->iip].lnum = 0; }, "failed, error 18"},
        {"child at LEB 0 with an offset", [](index_fs &, znode *z) {
             zbranch &b = z->parent->zbranch[z->iip];
             b.lnum = 0;
             b.len = 0;
             b.offs = 8;
             for (znode *p = z; p; p = p->parent)
                 p->flags |= 1UL << ZN_DIRTY;
         },
         "failed, error 19"},
        // The child points at a copy of its parent: whichever of the two
        // the walk reaches has a child in memory that is not its own.
        {"child of another parent", [](index_fs &t, znode *z) {
             parent_copy.assign(reinterpret_cast<u8 *>(z->parent),
                                reinterpret_cast<u8 *>(z->parent) + t.c->znode_bytes);
             z->parent = reinterpret_cast<znode *>(parent_copy.data());
         },
         "failed, error 20"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        index_fs t;
        ASSERT_EQ(t.check(), 0) << seam_log();
        znode *z = row.target ? row.target(t) : t.leaf();
        ASSERT_TRUE(z && z->parent && z->parent->child_cnt >= 2 && z->child_cnt >= (row.target ? 2 : 3));
        // The znode and its ancestors as they were, for the teardown.
        std::vector<std::pair<znode *, std::vector<u8>>> saved;
        for (znode *p = z; p; p = p->parent)
            saved.emplace_back(p, std::vector<u8>(reinterpret_cast<u8 *>(p),
                                                  reinterpret_cast<u8 *>(p) + t.c->znode_bytes));
        row.plant(t, z);
        seam_log_clear();
        EXPECT_EQ(t.check(), -EINVAL);
        EXPECT_TRUE(ubifs_log_has(row.message)) << seam_log();
        EXPECT_TRUE(ubifs_log_has("dump of the znode")) << seam_log();
        for (auto &[p, bytes] : saved)
            memcpy(p, bytes.data(), bytes.size());
        EXPECT_EQ(t.check(), 0) << seam_log();
    }
}

TEST(UbifsTncCheck, counts_and_colliding_entries)
{
    {
        index_fs t;
        atomic_inc(&t.c->clean_zn_cnt);
        seam_log_clear();
        EXPECT_EQ(t.check(1), -EINVAL);
        EXPECT_TRUE(ubifs_log_has("incorrect clean_zn_cnt")) << seam_log();
        EXPECT_EQ(t.check(0), 0);
        atomic_dec(&t.c->clean_zn_cnt);
        atomic_inc(&t.c->dirty_zn_cnt);
        seam_log_clear();
        EXPECT_EQ(t.check(1), -EINVAL);
        EXPECT_TRUE(ubifs_log_has("incorrect dirty_zn_cnt")) << seam_log();
        atomic_dec(&t.c->dirty_zn_cnt);
    }
    index_fs t;
    ubifs_fs_info *c = t.c;
    auto [a, b] = colliding(c);
    ASSERT_TRUE(a && b) << "the fixture tree has two names with one hash";
    EXPECT_EQ(ubifs_check_key_order(c, a, b), 0) << seam_log();
    seam_log_clear();
    EXPECT_EQ(ubifs_check_key_order(c, b, a), 1);
    EXPECT_TRUE(ubifs_log_has("bad order of colliding key")) << seam_log();
    EXPECT_TRUE(ubifs_log_has("first node at")) << seam_log();
    seam_log_clear();
    EXPECT_EQ(ubifs_check_key_order(c, a, a), 1);
    EXPECT_TRUE(ubifs_log_has("2 xent/dent nodes with the same name")) << seam_log();
    // The tree with the pair swapped fails the whole check.
    std::swap(a->lnum, b->lnum);
    std::swap(a->offs, b->offs);
    std::swap(a->len, b->len);
    seam_log_clear();
    EXPECT_EQ(t.check(), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("bad order of colliding key")) << seam_log();
    std::swap(a->lnum, b->lnum);
    std::swap(a->offs, b->offs);
    std::swap(a->len, b->len);
    // A branch whose node has another key.
    zbranch wrong = *a;
    wrong.key.u32s[1] ^= 1;
    zbranch wrong2 = wrong;
    wrong2.lnum = b->lnum, wrong2.offs = b->offs, wrong2.len = b->len;
    seam_log_clear();
    EXPECT_EQ(ubifs_check_key_order(c, &wrong, &wrong2), 1);
    EXPECT_TRUE(ubifs_log_has("1st entry at")) << seam_log();
    EXPECT_TRUE(ubifs_log_has("but it should have key")) << seam_log();
}

namespace {

// Scanned nodes of given types and keys, each with a node to dump.
struct snod_list {
    list_head head;
    std::vector<std::vector<u8>> nodes;
    std::vector<ubifs_scanned_node> snods;
    snod_list(std::initializer_list<std::tuple<int, ubifs_key, int>> items)
    {
        INIT_LIST_HEAD(&head);
        snods.reserve(items.size());
        for (const auto &[type, key, len] : items) {
            nodes.push_back(ubifs_test_node(type, len));
            key_write(&key, nodes.back().data() + UBIFS_CH_SZ);
            ubifs_test_recrc(nodes.back().data());
            ubifs_scanned_node s{};
            s.type = type;
            s.key = key;
            s.len = len;
            s.node = nodes.back().data();
            snods.push_back(s);
        }
        for (auto &s : snods)
            list_add_tail(&s.list, &head);
    }
};

} // namespace

TEST(UbifsTncCheck, collector_list_orders)
{
    ubifs_test_fs fs(8, 126976, 2048, 2048);
    ubifs_fs_info *c = fs.c;
    c->key_len = UBIFS_SK_LEN;
    ubifs_dbg_global.chk_gen = 1;
    const int D = UBIFS_DATA_NODE, I = UBIFS_INO_NODE, E = UBIFS_DENT_NODE;
    const int DL = UBIFS_DATA_NODE_SZ + 8, IL = UBIFS_INO_NODE_SZ, EL = UBIFS_DENT_NODE_SZ + 8;
    struct row {
        const char *name;
        bool data;
        snod_list list;
        const char *message;
    };
    row rows[] = {
        {"sound data", true, {{D, dk(4, 0), DL}, {D, dk(4, 1), DL}, {D, dk(5, 0), DL}}, nullptr},
        {"inum", true, {{D, dk(5, 0), DL}, {D, dk(4, 0), DL}}, "larger inum 5 goes before inum 4"},
        {"block", true, {{D, dk(4, 3), DL}, {D, dk(4, 2), DL}}, "larger block 3 goes before 2"},
        {"same block", true, {{D, dk(4, 3), DL}, {D, dk(4, 3), DL}}, "two data nodes for the same block"},
        {"not data", true, {{D, dk(4, 3), DL}, {E, ek(4, 9), EL}}, "bad node type 2"},
        {"sound others", false, {{I, ik(9), IL + 8}, {I, ik(3), IL}, {E, ek(3, 5), EL}, {E, ek(3, 6), EL}}, nullptr},
        {"entry first", false, {{E, ek(3, 5), EL}, {I, ik(3), IL}}, "non-inode node goes before inode node"},
        {"small inode", false, {{I, ik(3), IL}, {I, ik(4), IL + 8}}, "smaller inode node goes first"},
        {"entry inum", false, {{E, ek(7, 5), EL}, {E, ek(6, 5), EL}}, "larger inum 7 goes before inum 6"},
        {"entry hash", false, {{E, ek(6, 9), EL}, {E, ek(6, 8), EL}}, "larger hash 9 goes before 8"},
        {"truncation", false, {{I, ik(3), IL}, {UBIFS_TRUN_NODE, ik(3), UBIFS_TRUN_NODE_SZ}}, "bad node type 4"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        seam_log_clear();
        int err = r.data ? ubifs_check_data_nodes_order(c, &r.list.head)
                         : ubifs_check_nondata_nodes_order(c, &r.list.head);
        EXPECT_EQ(err, r.message ? -EINVAL : 0) << seam_log();
        if (r.message) {
            EXPECT_TRUE(ubifs_log_has(r.message)) << seam_log();
        }
    }
    ubifs_dbg_global.chk_gen = 0;
    EXPECT_EQ(ubifs_check_data_nodes_order(c, &rows[1].list.head), 0);
}
