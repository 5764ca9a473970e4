// The index shrinker over a mounted-like instance of a mkfs.ubifs image:
// old clean subtrees go first, a busy volume is skipped, and with only
// dirty znodes a background commit is asked for.
#include "tnc_test.h"
#include <morvu/shrinker.h>
#include <morvu/timekeeping.h>

namespace {

struct shrink_fs : image_tnc {
    shrink_fs()
    {
        mutex_init(&c->umount_mutex);
        spin_lock(&ubifs_mounted_lock);
        list_add_tail(&c->infos_list, &ubifs_mounted_list);
        spin_unlock(&ubifs_mounted_lock);
        // Every inode and data key the image can hold loads its path.
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        for (u32 inum = 1; inum < 100; inum++) {
            ubifs_key k = ik(inum);
            (void)ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr);
            for (u32 b = 0; b < 80; b++) {
                k = dk(inum, b);
                (void)ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr);
            }
        }
    }
    ~shrink_fs()
    {
        spin_lock(&ubifs_mounted_lock);
        list_del_init(&c->infos_list);
        spin_unlock(&ubifs_mounted_lock);
    }
    void age_all(s64 when)
    {
        for (znode *zn = ubifs_znode_levelorder_next(c, c->zroot.znode, nullptr); zn;
             zn = ubifs_znode_levelorder_next(c, c->zroot.znode, zn))
            zn->access_time = when;
    }
    unsigned long scan(unsigned long nr)
    {
        shrink_control sc{};
        sc.nr_to_scan = nr;
        return ubifs_tnc_shrink_scan(&ubifs_tnc_shrinker, &sc);
    }
    int clean() { return atomic_read(&c->clean_zn_cnt); }
};

TEST(UbifsShrinker, old_subtrees_go_first_and_the_counts_follow)
{
    shrink_fs t;
    ASSERT_NE(t.c->zroot.znode, nullptr);
    ASSERT_GT(t.clean(), 2) << "the image's index has more than a root";
    s64 now = ktime_get_seconds();
    t.age_all(now - 30);
    t.c->zroot.znode->access_time = now;
    int before = t.clean(), global = atomic_read(&ubifs_global_clean_zn_cnt);
    shrink_control sc{};
    EXPECT_EQ(ubifs_tnc_shrink_count(&ubifs_tnc_shrinker, &sc), static_cast<unsigned long>(global));
    unsigned long freed = t.scan(1);
    ASSERT_GE(freed, 1u);
    ASSERT_LT(static_cast<int>(freed), before);
    // The recently used root stays; the oldest subtree went.
    EXPECT_NE(t.c->zroot.znode, nullptr);
    EXPECT_EQ(t.clean(), before - static_cast<int>(freed));
    EXPECT_EQ(atomic_read(&ubifs_global_clean_zn_cnt), global - static_cast<int>(freed));
    // Everything recent: the 20- and 5-second passes free nothing, the
    // last pass any clean znode.
    t.age_all(now);
    int remaining = t.clean();
    freed = t.scan(100000);
    EXPECT_EQ(static_cast<int>(freed), remaining);
    EXPECT_EQ(t.c->zroot.znode, nullptr);
    EXPECT_EQ(t.clean(), 0);
    // The index loads again from flash.
    std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
    ubifs_key k = ik(1);
    EXPECT_EQ(ubifs_tnc_read_leaf(t.c, &k, buf.data(), nullptr, nullptr), 0);
}

TEST(UbifsShrinker, a_volume_being_unmounted_is_skipped)
{
    shrink_fs t;
    t.age_all(ktime_get_seconds() - 30);
    int before = t.clean();
    mutex_lock(&t.c->umount_mutex);
    EXPECT_EQ(t.scan(10), shrinker_scan_stop);
    mutex_unlock(&t.c->umount_mutex);
    EXPECT_EQ(t.clean(), before);
    mutex_lock(&t.c->tnc_mutex);
    EXPECT_EQ(t.scan(10), shrinker_scan_stop);
    mutex_unlock(&t.c->tnc_mutex);
    EXPECT_EQ(t.clean(), before);
}

TEST(UbifsShrinker, only_dirty_znodes_ask_for_a_background_commit)
{
    shrink_fs t;
    // Nothing clean anywhere: the znodes of this instance count as dirty.
    int global = atomic_read(&ubifs_global_clean_zn_cnt);
    int clean = t.clean();
    atomic_set(&ubifs_global_clean_zn_cnt, 0);
    atomic_set(&t.c->dirty_zn_cnt, clean);
    t.c->cmt_state = COMMIT_IDLE;
    EXPECT_EQ(t.scan(10), shrinker_scan_stop);
    EXPECT_EQ(t.c->cmt_state, COMMIT_BG_REQUESTED);
    // While that commit is pending the answer stays the same.
    EXPECT_EQ(t.scan(10), shrinker_scan_stop);
    // A read-only volume is not asked.
    t.c->cmt_state = COMMIT_IDLE;
    t.c->ro_mount = 1;
    EXPECT_EQ(t.scan(10), 0u);
    EXPECT_EQ(t.c->cmt_state, COMMIT_IDLE);
    t.c->ro_mount = 0;
    atomic_set(&t.c->dirty_zn_cnt, 0);
    atomic_set(&ubifs_global_clean_zn_cnt, global);
}

TEST(UbifsShrinker, nothing_mounted_frees_nothing_and_a_negative_count_reads_one)
{
    shrink_control sc{};
    sc.nr_to_scan = 10;
    EXPECT_EQ(ubifs_tnc_shrink_scan(&ubifs_tnc_shrinker, &sc), 0u);
    int global = atomic_read(&ubifs_global_clean_zn_cnt);
    atomic_set(&ubifs_global_clean_zn_cnt, -3);
    EXPECT_EQ(ubifs_tnc_shrink_count(&ubifs_tnc_shrinker, &sc), 1u);
    atomic_set(&ubifs_global_clean_zn_cnt, global);
}

} // namespace
