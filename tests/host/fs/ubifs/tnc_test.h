// Shared by the index tests: an index built in memory (leaves of length 0,
// so nothing is read or counted as dirt), an index read from a fixture
// image, key makers and a whole-tree check.
#pragma once
#include <map>
#include <sstream>
#include "ubifs_test.h"

inline ubifs_key ik(u32 inum)
{
    ubifs_key k;
    ino_key_init(&k, inum);
    return k;
}
inline ubifs_key dk(u32 inum, u32 block)
{
    ubifs_key k;
    data_key_init(&k, inum, block);
    return k;
}
inline ubifs_key ek(u32 inum, u32 hash)
{
    ubifs_key k;
    entry_key_init(&k, UBIFS_DENT_KEY, inum, hash);
    return k;
}
inline std::pair<u32, u32> kp(const ubifs_key &k) { return {k.u32s[0], k.u32s[1]}; }

// A level-0 znode of the given keys, dirty, not linked.
inline znode *tnc_test_leaf_znode(ubifs_fs_info *c, std::initializer_list<ubifs_key> keys, int lnum = 100)
{
    auto *zn = static_cast<znode *>(kzalloc(c->znode_bytes, GFP_KERNEL));
    zn->flags = 1UL << ZN_DIRTY;
    for (const ubifs_key &k : keys) {
        zbranch &b = zn->zbranch[zn->child_cnt];
        b.key = k;
        b.lnum = lnum;
        b.offs = 8 * zn->child_cnt;
        zn->child_cnt++;
    }
    atomic_inc(&c->dirty_zn_cnt);
    return zn;
}

// A dirty znode over children, keys from the children unless given.
inline znode *tnc_test_parent(ubifs_fs_info *c, std::initializer_list<znode *> kids,
                              std::initializer_list<ubifs_key> keys = {})
{
    auto *zn = static_cast<znode *>(kzalloc(c->znode_bytes, GFP_KERNEL));
    zn->flags = 1UL << ZN_DIRTY;
    auto kit = keys.begin();
    for (znode *k : kids) {
        zbranch &b = zn->zbranch[zn->child_cnt];
        b.key = kit != keys.end() ? *kit++ : k->zbranch[0].key;
        b.znode = k;
        k->parent = zn;
        k->iip = zn->child_cnt;
        zn->level = k->level + 1;
        zn->child_cnt++;
    }
    atomic_inc(&c->dirty_zn_cnt);
    return zn;
}

// A file system record with an in-memory index of the given fanout whose
// root holds the root directory's inode key.
struct mem_tnc {
    ubifs_test_fs fs{8, 126976, 2048, 2048};
    ubifs_fs_info *c = fs.c;
    explicit mem_tnc(int fanout)
    {
        c->fanout = fanout;
        c->key_len = UBIFS_SK_LEN;
        c->main_first = 1;
        c->znode_bytes = static_cast<int>(sizeof(znode) + fanout * sizeof(zbranch));
        c->dirty_path_buf = static_cast<int *>(kmalloc(sizeof(int) * UBIFS_DIRTY_PATH_LEVELS, GFP_KERNEL));
        set_root(tnc_test_leaf_znode(c, {ik(1)}));
    }
    void set_root(znode *root)
    {
        ubifs_tnc_teardown(c);
        c->zroot = {};
        c->zroot.znode = root;
        // teardown reset the counts: count what the new tree holds.
        recount();
    }
    void recount()
    {
        int dirty = 0;
        for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z))
            dirty += ubifs_zn_dirty(z);
        atomic_set(&c->dirty_zn_cnt, dirty);
    }
};

// Checks order, links, levels, the dirty rule and the counts of every
// in-memory znode; empty string when all hold.
inline std::string tnc_test_check(ubifs_fs_info *c)
{
    std::ostringstream err;
    int dirty = 0, clean = 0;
    for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z)) {
        ubifs_zn_dirty(z) ? dirty++ : clean++;
        if (z->child_cnt < 1 || z->child_cnt > c->fanout)
            err << "znode " << z << " has " << z->child_cnt << " branches\n";
        for (int i = 0; i + 1 < z->child_cnt; i++) {
            int cmp = keys_cmp(&z->zbranch[i].key, &z->zbranch[i + 1].key);
            if (cmp > 0 || (cmp == 0 && !is_hash_key(c, &z->zbranch[i].key)))
                err << "level " << z->level << " keys " << i << "," << i + 1 << " out of order\n";
        }
        if (z->parent) {
            if (z->parent->zbranch[z->iip].znode != z)
                err << "znode " << z << " iip " << z->iip << " wrong\n";
            if (z->parent->level != z->level + 1)
                err << "level mismatch\n";
            if (keys_cmp(&z->parent->zbranch[z->iip].key, &z->zbranch[0].key) > 0)
                err << "parent key above first key at level " << z->level << "\n";
            if (ubifs_zn_dirty(z) && !ubifs_zn_dirty(z->parent))
                err << "dirty znode under a clean parent\n";
        }
    }
    if (dirty != atomic_read(&c->dirty_zn_cnt))
        err << "dirty count " << atomic_read(&c->dirty_zn_cnt) << ", tree has " << dirty << "\n";
    if (clean != atomic_read(&c->clean_zn_cnt))
        err << "clean count " << atomic_read(&c->clean_zn_cnt) << ", tree has " << clean << "\n";
    return err.str();
}

// Every level-0 branch in key order, walked with the stepping operations.
inline std::vector<zbranch> tnc_test_leaves(ubifs_fs_info *c)
{
    std::vector<zbranch> out;
    ubifs_key lo = {};
    znode *zn;
    int n;
    int found = ubifs_tnc_find_level0(c, &lo, &zn, &n);
    EXPECT_GE(found, 0);
    if (found < 0)
        return out;
    if (!found && ubifs_tnc_step_next(c, &zn, &n))
        return out;
    do
        out.push_back(zn->zbranch[n]);
    while (!ubifs_tnc_step_next(c, &zn, &n));
    return out;
}

// Level-0 znodes and levels of the in-memory tree, left to right per level.
inline std::vector<std::vector<znode *>> tnc_test_levels(ubifs_fs_info *c)
{
    std::vector<std::vector<znode *>> lv;
    for (znode *z = ubifs_znode_levelorder_next(c, c->zroot.znode, nullptr); z;
         z = ubifs_znode_levelorder_next(c, c->zroot.znode, z)) {
        if (lv.empty() || lv.back().front()->level != z->level)
            lv.emplace_back();
        lv.back().push_back(z);
    }
    return lv;
}

// An index read from a fixture image with its LEB properties set up.
struct image_tnc {
    ubifs_image_fs fs;
    ubifs_fs_info *c = fs.c;
    explicit image_tnc(const char *name = "small-lzo.img", int leb_size = 126976, int min_io = 2048)
        : fs(name, 40, leb_size, min_io)
    {
        setup();
    }
    // A new instance over the bytes another one left, as after a reboot.
    explicit image_tnc(std::vector<u8> bytes, int leb_size = 126976, int min_io = 2048)
        : fs(std::move(bytes), 0, leb_size, min_io)
    {
        setup();
    }
    void setup()
    {
        EXPECT_EQ(ubifs_superblock_read(c), 0);
        EXPECT_EQ(ubifs_test_sb_geometry(c), 0);
        EXPECT_EQ(ubifs_master_read(c), 0);
        EXPECT_EQ(ubifs_lpt_setup(c, 1, 1), 0) << seam_log();
    }
    int leb_dirty(int lnum)
    {
        ubifs_leb_props lp;
        EXPECT_EQ(ubifs_lprops_read_one(c, lnum, &lp), 0);
        return lp.dirty;
    }
};
