// Reading file data from flash: a range assembled from overlapping nodes,
// gaps and hole nodes, a window inside a compressed node, and the node and
// data checks that fail a read with -EIO and zeros rather than wrong bytes.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "jffs2/jffs2_image.h"
#include "support/ram_mtd.h"
#include "../../../fs/jffs2/nodelist.h"
#include "../../../fs/jffs2/compr.h"
#include <morvu/string.h>
#include <morvu/errno.h>

const char *seam_log();
void seam_log_clear();

namespace {

constexpr u32 SECTOR = 0x10000;

class Jffs2Read : public testing::Test {
protected:
    ram_mtd flash{geometry()};
    jffs2_mount_info c{};
    jffs2_core_inode f{};
    std::vector<jffs2_node_ref> refs = std::vector<jffs2_node_ref>(16);
    std::vector<jffs2_full_dnode *> fns;
    u32 at = 0;

    static ram_mtd_geometry geometry()
    {
        ram_mtd_geometry g;
        g.size = SECTOR * 4;
        g.erasesize = SECTOR;
        return g;
    }
    void SetUp() override
    {
        ASSERT_EQ(0, jffs2_create_slab_caches());
        ASSERT_EQ(0, jffs2_compressors_init());
        c.mtd = &flash.mtd;
        c.sector_size = SECTOR;
        c.flash_size = SECTOR * 4;
        f.fragtree = RB_ROOT;
        seam_log_clear();
    }
    void TearDown() override
    {
        jffs2_fragtree_free(&f.fragtree, nullptr);
        jffs2_compressors_exit();
        jffs2_destroy_slab_caches();
    }

    // Writes an inode node at the next offset and adds it to the tree.
    jffs2_raw_inode *put(u32 version, u32 offset, const std::vector<u8> &stored, u32 dsize, u8 compr,
                         u8 usercompr = 0)
    {
        std::vector<u8> n(sizeof(jffs2_raw_inode) + stored.size());
        auto *ri = reinterpret_cast<jffs2_raw_inode *>(n.data());
        ri->magic = JFFS2_NODE_MAGIC;
        ri->nodetype = JFFS2_NODETYPE_INODE;
        ri->totlen = (u32)n.size();
        ri->ino = 2;
        ri->version = version;
        ri->mode = 0100644;
        ri->isize = offset + dsize;
        ri->offset = offset;
        ri->csize = (u32)stored.size();
        ri->dsize = dsize;
        ri->compr = compr;
        ri->usercompr = usercompr;
        if (!stored.empty())
            memcpy(ri->data, stored.data(), stored.size());
        jffs2_fill_inode_crcs(ri, ri->data);
        memcpy(&flash.data[at], n.data(), n.size());
        jffs2_node_ref *r = &refs[fns.size()];
        r->flash_offset = at | REF_NORMAL;
        auto *fn = jffs2_alloc_full_dnode();
        fn->raw = r;
        fn->ofs = offset;
        fn->size = dsize;
        fn->frags = 0;
        fns.push_back(fn);
        EXPECT_EQ(0, jffs2_fragtree_add_dnode(&c, &f, fn));
        auto *stored_ri = reinterpret_cast<jffs2_raw_inode *>(&flash.data[at]);
        at += PAD(ri->totlen);
        return stored_ri;
    }
    static std::vector<u8> bytes(const std::string &s) { return {s.begin(), s.end()}; }
    std::string read(u32 offset, u32 len, int *ret)
    {
        std::string out(len, '?');
        *ret = jffs2_inode_range_read(&c, &f, reinterpret_cast<u8 *>(out.data()), offset, len);
        return out;
    }
};

TEST_F(Jffs2Read, ranges_join_newer_data_gaps_holes_and_compressed_nodes)
{
    put(1, 0, bytes(std::string(100, 'a')), 100, JFFS2_COMPR_NONE);
    put(2, 50, bytes("bbbbbbbbbb"), 10, JFFS2_COMPR_NONE);
    // rtime: 'c' then a run of 5 more from the previous 'c'.
    put(3, 200, {'c', 5}, 6, JFFS2_COMPR_RTIME);
    put(4, 300, {}, 20, JFFS2_COMPR_ZERO);
    put(5, 320, bytes("tail"), 4, JFFS2_COMPR_NONE);

    int ret = -1;
    std::string want = std::string(50, 'a') + std::string(10, 'b') + std::string(40, 'a') + std::string(100, '\0') +
                       "cccccc" + std::string(94, '\0') + std::string(20, '\0') + "tail" + std::string(6, '\0');
    EXPECT_EQ(want, read(0, 330, &ret));
    EXPECT_EQ(0, ret);

    // Windows that start inside a fragment, inside a compressed node, in a
    // gap and before every fragment.
    struct { u32 ofs, len; } cases[] = {{45, 20}, {202, 3}, {150, 60}, {318, 12}, {0, 1}, {329, 1}};
    for (auto &k : cases) {
        EXPECT_EQ(want.substr(k.ofs, k.len), read(k.ofs, k.len, &ret)) << k.ofs;
        EXPECT_EQ(0, ret);
    }
}

TEST_F(Jffs2Read, a_tree_that_starts_late_reads_zeros_before_it)
{
    put(1, 4096, bytes("late"), 4, JFFS2_COMPR_NONE);
    int ret = -1;
    EXPECT_EQ(std::string(4094, '\0') + "la", read(2, 4096, &ret));
    EXPECT_EQ(0, ret);
}

TEST_F(Jffs2Read, damaged_or_unreadable_nodes_fail_with_zeros)
{
    struct row {
        const char *what;
        void (*damage)(jffs2_raw_inode *);
        u8 compr;
        const char *msg;
    } rows[] = {
        {"data crc", [](jffs2_raw_inode *ri) { ri->data[0] ^= 1; }, JFFS2_COMPR_NONE, "Data CRC"},
        {"node crc", [](jffs2_raw_inode *ri) { ri->mtime ^= 1; }, JFFS2_COMPR_NONE, "Node CRC"},
        {"zlib", nullptr, 6, "compression type 0x06 not available"},
        {"rtime past its output", nullptr, JFFS2_COMPR_RTIME, "Decompressor"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        jffs2_fragtree_free(&f.fragtree, nullptr);
        f.fragtree = RB_ROOT;
        seam_log_clear();
        // For rtime: 'x' then a run of 200 into a 6-byte output.
        std::vector<u8> stored = r.compr == JFFS2_COMPR_RTIME ? std::vector<u8>{'x', 200} : bytes("xyzxyz");
        jffs2_raw_inode *ri = put(1, 0, stored, 6, r.compr);
        if (r.damage)
            r.damage(ri);
        int ret = 0;
        EXPECT_EQ(std::string(6, '\0') + "!", read(0, 6, &ret) + "!");
        EXPECT_EQ(-EIO, ret);
        EXPECT_NE(nullptr, strstr(seam_log(), r.msg)) << seam_log();
    }
}

TEST_F(Jffs2Read, stored_data_longer_than_the_node_decodes_to_is_refused)
{
    // A node whose CRCs hold but whose uncompressed data is longer than its
    // size: reading it must not run past the caller's buffer.
    jffs2_raw_inode *ri = put(1, 0, bytes("0123456789"), 4, JFFS2_COMPR_NONE);
    (void)ri;
    std::vector<u8> buf(4 + 16, 0x5a);
    EXPECT_EQ(-EIO, jffs2_inode_range_read(&c, &f, buf.data(), 0, 4));
    for (size_t i = 4; i < buf.size(); i++)
        EXPECT_EQ(0x5a, buf[i]) << i;
}

} // namespace
