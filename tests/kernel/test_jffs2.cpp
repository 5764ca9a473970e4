// JFFS2 on the target: the compressors with the kernel's allocators
// (lzma's match finder from vmalloc), and the mount scan and erasing over
// the test flash, nodes in the guest's big-endian order.
#include <morvu/ktest.h>
#include <morvu/mtd/mtd.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include "ktest_block.h"
#include "ktest_ram_flash.h"
#include "../../fs/jffs2/compr.h"
#include "../../fs/jffs2/nodelist.h"
#include "../../fs/jffs2/summary.h"
#include <morvu/mm_util.h>

namespace {

constexpr u32 SECTOR = 64 << 10;
constexpr u32 NBLOCKS = 16;

struct kt_mount {
    jffs2_mount_info c{};
    jffs2_erase_block_info blocks[NBLOCKS]{};
    jffs2_inode_cache *hash[16]{};

    explicit kt_mount(mtd_device *mtd)
    {
        c.mtd = mtd;
        c.sector_size = SECTOR;
        c.nr_blocks = NBLOCKS;
        c.flash_size = SECTOR * NBLOCKS;
        c.free_size = c.flash_size;
        c.cleanmarker_size = 12;
        c.blocks = blocks;
        c.highest_ino = 1;
        for (list_head *l = &c.clean_list; l <= &c.bad_in_use_list; l++)
            INIT_LIST_HEAD(l);
        init_waitqueue_head(&c.inocache_wq);
        init_waitqueue_head(&c.erase_wait);
        mutex_init(&c.erase_free_sem);
        c.inocache_hashsize = 16;
        c.inocache_list = hash;
        for (u32 i = 0; i < NBLOCKS; i++) {
            blocks[i].offset = i * SECTOR;
            blocks[i].free_size = SECTOR;
            INIT_LIST_HEAD(&blocks[i].list);
        }
    }
    ~kt_mount()
    {
        for (auto *ic : hash)
            for (; ic; ic = ic->next)
                while (jffs2_name_entry *fd = ic->scan_dirents) {
                    ic->scan_dirents = fd->next;
                    jffs2_free_name_entry(fd);
                }
        jffs2_inocache_free_all(&c);
        jffs2_all_refs_free(&c);
    }
    int scan()
    {
        c.flags |= MOUNT_SCANNING;
        int r = jffs2_scan_medium(&c);
        c.flags &= ~MOUNT_SCANNING;
        return r;
    }
};

} // namespace

KTEST(jffs2, compressors_round_trip_with_the_kernel_allocators)
{
    KT_REQUIRE(jffs2_compressors_init() == 0);
    static u8 page[4096], back[4096];
    for (u32 i = 0; i < sizeof(page); i++)
        page[i] = (u8)("jffs2 on a router "[i % 18] + (i / 1000));
    u32 dlen = sizeof(page), clen = sizeof(page);
    u8 *out = nullptr;
    u16 type = jffs2_compress(nullptr, nullptr, page, &out, &dlen, &clen);
    KT_EXPECT_EQ(type, JFFS2_COMPR_LZMA);
    KT_EXPECT(clen < 1024);
    KT_EXPECT_EQ(jffs2_decompress(nullptr, nullptr, type, out, back, clen, sizeof(back)), 0);
    KT_EXPECT(!memcmp(page, back, sizeof(page)));
    jffs2_compr_buf_free(out, page);

    const u8 run[4] = {0x61, 0x61, 0x61, 0x61};
    dlen = clen = 4;
    type = jffs2_compress(nullptr, nullptr, run, &out, &dlen, &clen);
    KT_EXPECT_EQ(type, JFFS2_COMPR_RTIME);
    KT_EXPECT_EQ(clen, 2u);
    KT_EXPECT(out[0] == 0x61 && out[1] == 0x03);
    jffs2_compr_buf_free(out, run);
    jffs2_compressors_exit();
}

KTEST(jffs2, scan_and_erase_on_the_test_flash)
{
    kt_flash_geometry geo;
    geo.size = SECTOR * NBLOCKS;
    kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2", true);
    KT_REQUIRE(f);
    KT_REQUIRE(jffs2_create_slab_caches() == 0);
    {
        // A clean marker, an entry "a" -> 2 in the root and inode 2's data.
        alignas(4) u8 img[12 + 44 + 72] = {};
        auto *cm = reinterpret_cast<jffs2_node_header *>(img);
        *cm = {JFFS2_NODE_MAGIC, JFFS2_NODETYPE_CLEANMARKER, 12, 0};
        jffs2_fill_hdr_crc(cm);
        auto *rd = reinterpret_cast<jffs2_raw_dirent *>(img + 12);
        *rd = {JFFS2_NODE_MAGIC, JFFS2_NODETYPE_DIRENT, 41, 0, 1, 1, 2, 0, 1, 8, {0, 0}, 0, 0};
        rd->name[0] = 'a';
        jffs2_fill_dirent_crcs(rd, rd->name);
        auto *ri = reinterpret_cast<jffs2_raw_inode *>(img + 12 + 44);
        memset(ri, 0, sizeof(*ri));
        ri->magic = JFFS2_NODE_MAGIC;
        ri->nodetype = JFFS2_NODETYPE_INODE;
        ri->totlen = 72;
        ri->ino = 2;
        ri->version = 1;
        ri->mode = 0100644;
        ri->isize = ri->csize = ri->dsize = 4;
        memcpy(ri->data, "data", 4);
        jffs2_fill_inode_crcs(ri, ri->data);
        size_t len = 0;
        KT_EXPECT_EQ(mtd_write(&f->mtd, 0, sizeof(img), &len, img), 0);
        // Host order on flash: big-endian here.
        KT_EXPECT(f->mem[0] == 0x19 && f->mem[1] == 0x85);

        kt_mount m(&f->mtd);
        KT_EXPECT_EQ(m.scan(), 0);
        KT_EXPECT(m.c.nextblock == &m.blocks[0]);
        KT_EXPECT_EQ(m.c.nr_erasing_blocks, NBLOCKS - 1);
        KT_EXPECT_EQ(m.c.unchecked_size, 72u);
        KT_EXPECT_EQ(m.c.used_size, 12u + 44u);
        jffs2_inode_cache *root = jffs2_inocache_find(&m.c, 1);
        KT_EXPECT(root && root->scan_dirents && !strcmp((const char *)root->scan_dirents->name, "a"));
        KT_EXPECT(jffs2_inocache_find(&m.c, 2) != nullptr);

        u32 erases = f->erases;
        KT_EXPECT_EQ(jffs2_erase_queued(&m.c, -1), (int)NBLOCKS - 1);
        KT_EXPECT_EQ(f->erases - erases, NBLOCKS - 1);
        KT_EXPECT_EQ(m.c.nr_free_blocks, NBLOCKS - 1);
        KT_EXPECT_EQ(m.c.erasing_size, 0u);
        for (auto &b : m.blocks)
            jffs2_accounting_check(&m.c, &b);
        // Every freed block starts with its clean marker.
        KT_EXPECT(f->mem[SECTOR] == 0x19 && f->mem[SECTOR + 3] == 0x03);
    }
    jffs2_destroy_slab_caches();
    kt_flash_destroy(f);
}

KTEST(jffs2, mount_build_over_an_erased_partition_queues_every_block)
{
    kt_flash_geometry geo;
    geo.size = SECTOR * NBLOCKS;
    kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2_build", true);
    KT_REQUIRE(f);
    KT_REQUIRE(jffs2_create_slab_caches() == 0);
    auto *c = static_cast<jffs2_mount_info *>(kzalloc(sizeof(jffs2_mount_info), GFP_KERNEL));
    jffs2_inode_cache *hash[16] = {};
    if (c) {
        c->mtd = &f->mtd;
        c->sector_size = SECTOR;
        c->flash_size = SECTOR * NBLOCKS;
        c->cleanmarker_size = 12;
        c->inocache_hashsize = 16;
        c->inocache_list = hash;
        init_waitqueue_head(&c->inocache_wq);
        init_waitqueue_head(&c->erase_wait);
        mutex_init(&c->erase_free_sem);
        KT_EXPECT_EQ(jffs2_mount_build(c), 0);
        KT_EXPECT_EQ(c->nr_blocks, NBLOCKS);
        KT_EXPECT_EQ(c->nr_erasing_blocks, NBLOCKS);
        KT_EXPECT_EQ(c->reserve_write_blocks, 3u);
        KT_EXPECT_EQ(jffs2_erase_queued(c, -1), (int)NBLOCKS);
        KT_EXPECT_EQ(c->nr_free_blocks, NBLOCKS);
        jffs2_inocache_free_all(c);
        jffs2_all_refs_free(c);
        jffs2_sum_free(c);
        kvfree(c->blocks);
        kfree(c);
    }
    KT_EXPECT(c != nullptr);
    jffs2_destroy_slab_caches();
    kt_flash_destroy(f);
}
