// The write buffer on a medium programmed a page at a time (a UBI volume
// with 512-byte pages): data read back while it is still in RAM and after
// a flush, padding of a partly filled page, a power cut losing only the
// unflushed tail, and a failed page write moved to a fresh block.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "support/ram_mtd.h"
#include "../../../fs/jffs2/vfs.h"
#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/summary.h"
#include "jffs2/jffs2_held.h"
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/uio.h>

const char *seam_log();
void seam_log_clear();

namespace {

using jffs2_test::create;
using jffs2_test::held;
using jffs2_test::noise;

constexpr u32 SECTOR = 0x4000;
constexpr u32 NBLOCKS = 16;
constexpr u32 PAGE = 512;

struct medium {
    jffs2_mount_info c{};
    std::vector<jffs2_inode_cache *> hash = std::vector<jffs2_inode_cache *>(16);

    explicit medium(ram_mtd &flash)
    {
        c.mtd = &flash.mtd;
        c.sector_size = SECTOR;
        c.flash_size = SECTOR * NBLOCKS;
        c.cleanmarker_size = 12;
        init_waitqueue_head(&c.inocache_wq);
        init_waitqueue_head(&c.erase_wait);
        mutex_init(&c.erase_free_sem);
        mutex_init(&c.alloc_sem);
        c.inocache_hashsize = (int)hash.size();
        c.inocache_list = hash.data();
        EXPECT_EQ(0, jffs2_wbuf_setup(&c));
    }
    // Dropping the record without a flush is what a power cut does.
    ~medium()
    {
        if (c.blocks) {
            jffs2_inocache_free_all(&c);
            jffs2_all_refs_free(&c);
            jffs2_sum_free(&c);
            kvfree(c.blocks);
        }
        jffs2_wbuf_cleanup(&c);
    }
    int mount()
    {
        int ret = jffs2_mount_build(&c);
        if (!ret)
            jffs2_erase_queued(&c, -1);
        return ret;
    }
    int flush()
    {
        mutex_lock(&c.alloc_sem);
        int ret = jffs2_wbuf_flush_padded(&c);
        mutex_unlock(&c.alloc_sem);
        return ret;
    }
    void check()
    {
        for (u32 i = 0; i < c.nr_blocks; i++)
            jffs2_accounting_check(&c, &c.blocks[i]);
    }
};




void write(jffs2_mount_info *c, held &f, const std::string &data, u32 offset)
{
    jffs2_raw_inode ri{};
    ri.mode = S_IFREG | 0644;
    ri.isize = offset + (u32)data.size();
    u32 written = 0;
    ASSERT_EQ(0, jffs2_write_inode_range(c, f.f, &ri, reinterpret_cast<const u8 *>(data.data()), offset,
                                         (u32)data.size(), &written));
    ASSERT_EQ(data.size(), written);
}

bool erased(const ram_mtd &flash, u32 from, u32 to)
{
    for (u32 i = from; i < to; i++)
        if (flash.data[i] != 0xff)
            return false;
    return true;
}

class Jffs2Wbuf : public testing::Test {
protected:
    ram_mtd flash{geometry()};

    static ram_mtd_geometry geometry()
    {
        ram_mtd_geometry g;
        g.type = mtd_type_ubi;
        g.size = SECTOR * NBLOCKS;
        g.erasesize = SECTOR;
        g.writesize = PAGE;
        g.flags = mtd_flag_writable;
        return g;
    }
    void SetUp() override
    {
        ASSERT_EQ(0, jffs2_create_slab_caches());
        ASSERT_EQ(0, jffs2_compressors_init());
        seam_log_clear();
    }
    void TearDown() override
    {
        jffs2_compressors_exit();
        jffs2_destroy_slab_caches();
    }
    // Every write the device saw covered whole pages at page offsets.
    void expect_page_writes() const
    {
        EXPECT_EQ(0u, flash.last_write_to % PAGE);
        EXPECT_EQ(0u, flash.last_write_len % PAGE);
    }
};

TEST_F(Jffs2Wbuf, set_up_follows_the_device_kind)
{
    struct row {
        u8 type;
        u32 flags, writesize;
        u32 pagesize, cleanmarker;
    };
    const row rows[] = {
        {mtd_type_ubi, mtd_flag_writable, 512, 512, 0},
        {mtd_type_ubi, mtd_flag_writable, 1, 0, 0},
        {mtd_type_nor, mtd_flag_writable, 8, 8, 16},
        {mtd_type_nor, mtd_flag_writable, 32, 32, 32},
        {mtd_type_nor, mtd_flag_writable | mtd_flag_bit_writable, 1, 0, 12},
    };
    for (const row &r : rows) {
        ram_mtd_geometry g = geometry();
        g.type = r.type;
        g.flags = r.flags;
        g.writesize = r.writesize;
        ram_mtd dev(g);
        medium m(dev);
        EXPECT_EQ(r.pagesize, m.c.wbuf_pagesize) << (int)r.type << " " << r.writesize;
        EXPECT_EQ(r.cleanmarker, m.c.cleanmarker_size) << (int)r.type << " " << r.writesize;
        EXPECT_EQ(r.pagesize != 0, m.c.wbuf != nullptr);
    }
}

TEST_F(Jffs2Wbuf, data_reads_back_from_the_buffer_then_from_flash_and_after_a_remount)
{
    std::string small = noise(100, 3), big = noise(1500, 4);
    u32 ino;
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        held root(&m.c, 1);
        ASSERT_EQ(0, root.ret);
        held f(&m.c);
        ino = create(&m.c, root, f, "file");
        write(&m.c, f, small, 0);
        // Less than a page so far: nothing has reached the flash.
        EXPECT_EQ(0, flash.writes);
        ASSERT_NE(0u, m.c.wbuf_len);
        EXPECT_EQ(small, f.data(100));

        // A node longer than a page: its whole pages go to flash, its tail
        // stays behind; a read spans both.
        write(&m.c, f, big, 100);
        EXPECT_GT(flash.writes, 0);
        expect_page_writes();
        ASSERT_NE(0u, m.c.wbuf_len);
        EXPECT_TRUE(erased(flash, m.c.wbuf_ofs, m.c.wbuf_ofs + PAGE));
        EXPECT_EQ(small + big, f.data(1600));

        u32 ofs = m.c.wbuf_ofs, len = PAD(m.c.wbuf_len);
        ASSERT_EQ(0, m.flush());
        expect_page_writes();
        EXPECT_EQ(0u, m.c.wbuf_len);
        EXPECT_EQ(ofs + PAGE, m.c.wbuf_ofs);
        EXPECT_FALSE(erased(flash, ofs, ofs + len));
        EXPECT_EQ(small + big, f.data(1600));
        m.check();
    }
    medium again(flash);
    ASSERT_EQ(0, again.mount());
    EXPECT_FALSE(strstr(seam_log(), "CRC")) << seam_log();
    held root(&again.c, 1);
    EXPECT_EQ(ino, root.lookup("file"));
    held f(&again.c, ino);
    ASSERT_EQ(0, f.ret);
    EXPECT_EQ(1600u, f.latest.isize);
    EXPECT_EQ(small + big, f.data(1600));
    again.check();
}

// A padded flush ends the page with a padding node when more than a node
// header is left, with zero bytes otherwise; either way the tail is wasted.
TEST_F(Jffs2Wbuf, a_padded_flush_fills_the_page_and_wastes_the_tail)
{
    for (u32 len : {100u, 496u, 499u}) {
        ram_mtd dev(geometry());
        medium m(dev);
        ASSERT_EQ(0, m.mount());
        u32 room = 0;
        ASSERT_EQ(0, jffs2_reserve_space(&m.c, len, &room, RESERVE_NORMAL, SUMMARY_DISABLED_SIZE));
        u32 ofs = ref_totlen_end(&m.c, m.c.nextblock);
        ASSERT_EQ(0u, ofs % PAGE);
        std::vector<u8> node(len, 0x5a);
        jffs2_node_header h{JFFS2_NODE_MAGIC, JFFS2_NODETYPE_PADDING, len, 0};
        jffs2_fill_hdr_crc(&h);
        memcpy(node.data(), &h, sizeof(h));
        kvec v{node.data(), len};
        size_t retlen = 0;
        ASSERT_EQ(0, jffs2_flash_writev(&m.c, &v, 1, ofs, &retlen, 0));
        ASSERT_EQ(len, retlen);
        ASSERT_FALSE(IS_ERR(jffs2_file_written_node(&m.c, ofs | REF_OBSOLETE, PAD(len), nullptr)));
        jffs2_reservation_done(&m.c);
        EXPECT_EQ(0, dev.writes);

        u32 wasted = m.c.wasted_size;
        ASSERT_EQ(0, m.flush());
        const u32 tail = PAGE - PAD(len);
        EXPECT_EQ(wasted + tail, m.c.wasted_size) << len;
        EXPECT_EQ(0, memcmp(dev.data.data() + ofs, node.data(), len)) << len;
        jffs2_node_header pad;
        memcpy(&pad, dev.data.data() + ofs + PAD(len), sizeof(pad));
        if (tail > sizeof(jffs2_node_header)) {
            EXPECT_EQ(JFFS2_NODE_MAGIC, pad.magic) << len;
            EXPECT_EQ(JFFS2_NODETYPE_PADDING, pad.nodetype) << len;
            EXPECT_EQ(tail, pad.totlen) << len;
            EXPECT_EQ(jffs2_crc(&pad, 8), pad.hdr_crc) << len;
        } else {
            for (u32 i = ofs + PAD(len); i < ofs + PAGE; i++)
                EXPECT_EQ(0, dev.data[i]) << len << " at " << i;
        }
        m.check();
    }
}

TEST_F(Jffs2Wbuf, a_power_cut_loses_only_the_unflushed_tail)
{
    std::string first = noise(300, 5), more = noise(200, 6);
    u32 ino;
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        held root(&m.c, 1);
        held f(&m.c);
        ino = create(&m.c, root, f, "file");
        write(&m.c, f, first, 0);
        ASSERT_EQ(0, m.flush());
        write(&m.c, f, more, 300);
        ASSERT_NE(0u, m.c.wbuf_len);
        EXPECT_EQ(first + more, f.data(500));
    }
    seam_log_clear();
    medium again(flash);
    ASSERT_EQ(0, again.mount());
    again.check();
    held root(&again.c, 1);
    EXPECT_EQ(ino, root.lookup("file"));
    held f(&again.c, ino);
    ASSERT_EQ(0, f.ret);
    EXPECT_EQ(300u, f.latest.isize);
    EXPECT_EQ(first, f.data(300));
    // The file system takes new writes after the cut.
    write(&again.c, f, more, 300);
    ASSERT_EQ(0, again.flush());
    EXPECT_EQ(first + more, f.data(500));
    again.check();
}

// The page write of a flush fails: the nodes of that page, and the node
// that began in the pages before it, move to a fresh block and the retry
// writes them there.
TEST_F(Jffs2Wbuf, a_failed_page_write_moves_the_nodes_to_a_fresh_block)
{
    for (u32 size : {100u, 1500u}) {
        ram_mtd dev(geometry());
        std::string data = noise(size, size);
        u32 ino, bad_block;
        {
            medium m(dev);
            ASSERT_EQ(0, m.mount());
            {
                held root(&m.c, 1);
                held f(&m.c);
                ino = create(&m.c, root, f, "file");
                write(&m.c, f, data, 0);
            }
            bad_block = m.c.wbuf_ofs / SECTOR;
            ASSERT_NE(0u, m.c.wbuf_len);
            seam_log_clear();
            dev.fail_write_nth = dev.writes + 1;
            ASSERT_EQ(0, m.flush()) << size;
            EXPECT_TRUE(strstr(seam_log(), "Write failed with -5")) << seam_log();
            EXPECT_EQ(size > PAGE, strstr(seam_log(), "Recovery of wbuf succeeded") != nullptr) << seam_log();
            ASSERT_TRUE(m.c.nextblock);
            EXPECT_NE(bad_block, m.c.nextblock->offset / SECTOR);
            // The failed block waits to be collected with priority. Nodes
            // wholly before the failed page stay in it; the rest moved.
            jffs2_erase_block_info *jeb = &m.c.blocks[bad_block];
            EXPECT_TRUE(jffs2_block_on_list(&m.c.bad_in_use_list, jeb)) << size;
            if (size < PAGE) {
                EXPECT_EQ(0u, jeb->used_size);
            }
            m.check();
            held f(&m.c, ino);
            ASSERT_EQ(0, f.ret);
            EXPECT_EQ(data, f.data(size));
            jffs2_node_frag *frag = frag_first(&f.f->fragtree);
            ASSERT_TRUE(frag && frag->node);
            EXPECT_NE(bad_block, ref_offset(frag->node->raw) / SECTOR) << size;
        }
        medium again(dev);
        ASSERT_EQ(0, again.mount());
        again.check();
        held root(&again.c, 1);
        EXPECT_EQ(ino, root.lookup("file")) << size;
        held f(&again.c, ino);
        ASSERT_EQ(0, f.ret);
        EXPECT_EQ(data, f.data(size)) << size;
    }
}

// DataFlash: pages of 1056 bytes, each its own erase unit, grouped into
// sectors of eight (8448 bytes, at least 8192); the medium is cut to
// whole sectors. Files written through the page-sized buffer read back
// after a remount.
TEST_F(Jffs2Wbuf, dataflash_groups_pages_into_sectors_and_keeps_files)
{
    constexpr u32 DF_PAGE = 1056, DF_SECTOR = 8 * DF_PAGE;
    ram_mtd_geometry g;
    g.type = mtd_type_dataflash;
    g.size = DF_SECTOR * 12 + 3 * DF_PAGE;
    g.erasesize = DF_PAGE;
    g.writesize = DF_PAGE;
    g.flags = mtd_flag_writable;
    ram_mtd dev(g);
    const std::string data = noise(20000, 11);
    u32 ino;
    {
        medium m(dev);
        EXPECT_EQ(DF_PAGE, m.c.wbuf_pagesize);
        EXPECT_EQ(DF_SECTOR, m.c.sector_size);
        EXPECT_EQ(DF_SECTOR * 12, m.c.flash_size);
        EXPECT_EQ(0u, m.c.cleanmarker_size);
        EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: flash size adjusted to 99KiB")) << seam_log();
        EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: write-buffering enabled buffer (1056) erasesize (8448)"));
        ASSERT_EQ(0, m.mount());
        EXPECT_EQ(12u, m.c.nr_blocks);
        held root(&m.c, 1);
        held f(&m.c);
        ino = create(&m.c, root, f, "file");
        write(&m.c, f, data, 0);
        ASSERT_EQ(0, m.flush());
        m.check();
    }
    // Nothing past the last whole sector was touched.
    for (u32 i = DF_SECTOR * 12; i < g.size; i++)
        ASSERT_EQ(0xff, dev.data[i]) << i;
    medium again(dev);
    ASSERT_EQ(0, again.mount());
    again.check();
    held root(&again.c, 1);
    EXPECT_EQ(ino, root.lookup("file"));
    held f(&again.c, ino);
    ASSERT_EQ(0, f.ret);
    EXPECT_EQ(data, f.data((u32)data.size()));
}

// NAND: pages of 512 bytes with 8 of their 16 out-of-band bytes free.
ram_mtd_geometry nand_geometry()
{
    ram_mtd_geometry g;
    g.type = mtd_type_nand;
    g.size = SECTOR * NBLOCKS;
    g.erasesize = SECTOR;
    g.writesize = PAGE;
    g.oobsize = 16;
    g.oobavail = 8;
    g.flags = mtd_flag_writable;
    g.oob_methods = true;
    g.bad_block_methods = true;
    return g;
}

bool oob_marker(const ram_mtd &dev, u32 block)
{
    static const u8 marker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
    return !memcmp(&dev.oob[(size_t)block * (SECTOR / PAGE) * 16], marker, 8);
}

TEST_F(Jffs2Wbuf, nand_set_up_keeps_markers_out_of_band)
{
    {
        ram_mtd dev(nand_geometry());
        medium m(dev);
        EXPECT_EQ(PAGE, m.c.wbuf_pagesize);
        EXPECT_EQ(0u, m.c.cleanmarker_size);
        EXPECT_EQ(8u, m.c.oobavail);
        EXPECT_NE(nullptr, m.c.oobbuf);
    }
    {
        // Without an out-of-band area: no buffer, markers in band.
        ram_mtd_geometry g = nand_geometry();
        g.oobsize = g.oobavail = 0;
        ram_mtd dev(g);
        medium m(dev);
        EXPECT_EQ(nullptr, m.c.wbuf);
        EXPECT_EQ(12u, m.c.cleanmarker_size);
    }
    ram_mtd_geometry g = nand_geometry();
    g.oobavail = 0;
    ram_mtd dev(g);
    jffs2_mount_info c{};
    c.mtd = &dev.mtd;
    EXPECT_EQ(-EINVAL, jffs2_wbuf_setup(&c));
    EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: inconsistent device description"));
}

// A medium with a file on it, and a block that is only free space.
struct nand_with_file {
    ram_mtd dev{nand_geometry()};
    std::string data = noise(9000, 5);
    u32 ino = 0;
    static constexpr u32 SPARE = NBLOCKS - 1;

    explicit nand_with_file(Jffs2Wbuf *)
    {
        dev.bad.insert(5);
        medium m(dev);
        EXPECT_EQ(0, m.mount());
        EXPECT_EQ(SECTOR, m.c.bad_size);
        EXPECT_TRUE(jffs2_block_on_list(&m.c.bad_list, &m.c.blocks[5]));
        for (u32 b = 0; b < NBLOCKS; b++) {
            if (b != 5) {
                EXPECT_TRUE(oob_marker(dev, b)) << b;
            }
        }
        held root(&m.c, 1);
        held f(&m.c);
        ino = create(&m.c, root, f, "file");
        write(&m.c, f, data, 0);
        EXPECT_EQ(0, m.flush());
        m.check();
        EXPECT_TRUE(jffs2_block_on_list(&m.c.free_list, &m.c.blocks[SPARE]));
    }
};

TEST_F(Jffs2Wbuf, nand_blocks_take_out_of_band_markers_and_keep_files)
{
    nand_with_file w(this);
    // The spare block's spare area is no longer erased: it is dirty, and
    // the mount erases it and writes its marker again.
    const size_t junk = (size_t)nand_with_file::SPARE * (SECTOR / PAGE) * 16 + 20;
    w.dev.oob[junk] = 0x00;
    const int erases = w.dev.erases;
    medium again(w.dev);
    ASSERT_EQ(0, again.mount());
    again.check();
    EXPECT_EQ(erases + 1, w.dev.erases);
    EXPECT_EQ(0xff, w.dev.oob[junk]);
    EXPECT_TRUE(oob_marker(w.dev, nand_with_file::SPARE));
    held root(&again.c, 1);
    EXPECT_EQ(w.ino, root.lookup("file"));
    held f(&again.c, w.ino);
    ASSERT_EQ(0, f.ret);
    EXPECT_EQ(w.data, f.data((u32)w.data.size()));
}

TEST_F(Jffs2Wbuf, a_nand_block_failing_to_erase_twice_is_marked_bad)
{
    nand_with_file w(this);
    constexpr u32 spare = nand_with_file::SPARE;
    // Junk in the spare block sends it to be erased; the chip fails that
    // erase twice, at a known place.
    memset(&w.dev.data[spare * SECTOR + 100], 0x00, 64);
    w.dev.fail_erase_nth = w.dev.erases + 1;
    w.dev.fail_erase_run = 2;
    w.dev.fail_erase_at = spare * SECTOR;
    seam_log_clear();
    medium m(w.dev);
    ASSERT_EQ(0, m.mount());
    for (int i = 0; i < 4 && m.c.nr_erasing_blocks; i++)
        (void)jffs2_erase_queued(&m.c, -1);
    jffs2_erase_block_info *jeb = &m.c.blocks[spare];
    EXPECT_EQ(2, jeb->bad_count);
    EXPECT_EQ(1, w.dev.markbads);
    EXPECT_TRUE(jffs2_block_on_list(&m.c.bad_list, jeb));
    EXPECT_EQ(2 * SECTOR, m.c.bad_size);
    EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: marking eraseblock at 0003c000 as bad")) << seam_log();
    // The medium's sums; a block taken out of use keeps no counts of its own.
    jffs2_accounting_check(&m.c, nullptr);
}

} // namespace
