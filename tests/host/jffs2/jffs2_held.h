// Inodes held in memory as the VFS holds them, files made by the create
// path and repeatable noise, for the JFFS2 write tests.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "../../../fs/jffs2/vfs.h"
#include "../../../fs/jffs2/summary.h"
#include "../../../fs/jffs2/compr.h"
#include "support/ram_mtd.h"
#include "../../../fs/jffs2/xattr.h"
#include <morvu/mm_util.h>
#include <vector>
#include <morvu/slab.h>
#include <morvu/stat.h>

void seam_log_clear();

namespace jffs2_test {

// An inode in memory as the VFS holds one: read from flash, or new.
struct held {
    jffs2_mount_info *c;
    std::unique_ptr<jffs2_inode_info> ii = std::make_unique<jffs2_inode_info>();
    jffs2_core_inode *f = &ii->f;
    int ret = 0;
    jffs2_raw_inode latest{};

    explicit held(jffs2_mount_info *m) : c(m)
    {
        mutex_init(&f->sem);
        f->fragtree = RB_ROOT;
    }
    held(jffs2_mount_info *m, u32 ino) : held(m)
    {
        mutex_lock(&f->sem);
        ret = jffs2_do_read_inode(c, f, ino, &latest);
        mutex_unlock(&f->sem);
        ii->vfs_inode.i_mode = (umode_t)latest.mode;
    }
    ~held()
    {
        jffs2_inode_teardown(c, f);
        kfree(f->target);
    }
    std::string data(u32 size)
    {
        std::string out(size, '?');
        EXPECT_EQ(0, jffs2_inode_range_read(c, f, reinterpret_cast<u8 *>(out.data()), 0, size));
        return out;
    }
    u32 lookup(const std::string &name)
    {
        for (jffs2_name_entry *fd = f->dents; fd; fd = fd->next)
            if (name == (const char *)fd->name)
                return fd->ino;
        return 0;
    }
};

// A new regular file in dir by the create path; its number.
inline u32 create(jffs2_mount_info *c, held &dir, held &f, const std::string &name)
{
    jffs2_raw_inode ri{};
    EXPECT_EQ(0, jffs2_inode_init_new(c, f.f, S_IFREG | 0644, &ri));
    f.ii->vfs_inode.i_mode = S_IFREG | 0644;
    ri.ctime = ri.mtime = ri.atime = 1700000000;
    ri.node_crc = jffs2_crc(&ri, 60);
    EXPECT_EQ(0, jffs2_write_create(c, dir.f, f.f, &ri, reinterpret_cast<const u8 *>(name.data()),
                                    (u32)name.size()));
    return ri.ino;
}

inline std::string noise(size_t n, u32 seed)
{
    std::string s(n, 0);
    for (char &ch : s) {
        seed = seed * 1103515245u + 12345u;
        ch = (char)(seed >> 23);
    }
    return s;
}

// A mount record over a flash as fill-super sets it up (clean markers of
// 12 bytes, a 16-bucket inode hash); everything the medium build made is
// freed with it.
struct medium {
    jffs2_mount_info c{};
    std::vector<jffs2_inode_cache *> hash = std::vector<jffs2_inode_cache *>(16);

    medium(mtd_device *mtd, u32 sector, u32 nblocks)
    {
        c.mtd = mtd;
        c.sector_size = sector;
        c.flash_size = sector * nblocks;
        c.cleanmarker_size = 12;
        init_waitqueue_head(&c.inocache_wq);
        init_waitqueue_head(&c.erase_wait);
        mutex_init(&c.erase_free_sem);
        mutex_init(&c.alloc_sem);
        c.inocache_hashsize = (int)hash.size();
        c.inocache_list = hash.data();
    }
    ~medium()
    {
        jffs2_mends_free(&c);
        if (!c.blocks)
            return;
        jffs2_inocache_free_all(&c);
        jffs2_all_refs_free(&c);
        jffs2_sum_free(&c);
        kvfree(c.blocks);
        jffs2_xattr_teardown(&c);
    }
    medium(const medium &) = delete;
    medium &operator=(const medium &) = delete;
    int mount()
    {
        // As a read-write mount: what the build undid is written first.
        int ret = jffs2_mount_build(&c);
        if (!ret) {
            (void)jffs2_mends_write(&c);
            jffs2_erase_queued(&c, -1);
        }
        return ret;
    }
    void check()
    {
        for (u32 i = 0; i < c.nr_blocks; i++)
            jffs2_accounting_check(&c, &c.blocks[i]);
    }
};

// A test over a bit-writeable NOR-like RAM flash of `Blocks` erase blocks
// of `Sector` bytes, with the node caches and compressors set up.
template <u32 Sector, u32 Blocks> class flash_test : public testing::Test {
protected:
    ram_mtd flash{geometry()};

    static ram_mtd_geometry geometry()
    {
        ram_mtd_geometry g;
        g.size = Sector * Blocks;
        g.erasesize = Sector;
        g.flags = mtd_flag_writable | mtd_flag_bit_writable;
        return g;
    }
    void SetUp() override
    {
        ASSERT_EQ(0, jffs2_create_slab_caches());
        ASSERT_EQ(0, jffs2_compressors_init());
        ::seam_log_clear();
    }
    void TearDown() override
    {
        jffs2_compressors_exit();
        jffs2_destroy_slab_caches();
    }
};

} // namespace jffs2_test
