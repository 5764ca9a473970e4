// The mount scan over the RAM flash: block classes and lists, the refusal
// of media that hold no JFFS2 nodes, the end marker, and the table of
// damaged nodes (each becomes dirt, or fails the scan as it should,
// without losing the good node after it). The accounting holds after
// every scan; the direct mapping and the read buffer give the same result.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include "jffs2/jffs2_image.h"
#include "support/ram_mtd.h"
#include "../../../fs/jffs2/nodelist.h"
#include "../../../fs/jffs2/xattr.h"
#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/summary.h"
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/uio.h>

const char *seam_log();
void seam_log_clear();

namespace {

using namespace jffs2_img;

constexpr u32 SECTOR = 0x10000;
constexpr u32 NBLOCKS = 16;

struct scan_world {
    ram_mtd flash;
    jffs2_mount_info c{};
    std::vector<jffs2_erase_block_info> blocks;
    jffs2_inode_cache *hash[16]{};

    explicit scan_world(bool point) : flash(geometry(point)), blocks(NBLOCKS)
    {
        c.mtd = &flash.mtd;
        c.sector_size = SECTOR;
        c.nr_blocks = NBLOCKS;
        c.flash_size = SECTOR * NBLOCKS;
        c.free_size = c.flash_size;
        c.cleanmarker_size = 12;
        c.blocks = blocks.data();
        c.highest_ino = 1;
        for (list_head *l = &c.clean_list; l <= &c.bad_in_use_list; l++)
            INIT_LIST_HEAD(l);
        init_waitqueue_head(&c.inocache_wq);
        init_waitqueue_head(&c.erase_wait);
        mutex_init(&c.erase_free_sem);
        c.inocache_hashsize = 16;
        c.inocache_list = hash;
        jffs2_xattr_setup(&c);
        for (u32 i = 0; i < NBLOCKS; i++) {
            blocks[i].offset = i * SECTOR;
            blocks[i].free_size = SECTOR;
            INIT_LIST_HEAD(&blocks[i].list);
        }
    }
    ~scan_world()
    {
        for (auto *ic : hash)
            for (; ic; ic = ic->next)
                while (jffs2_name_entry *fd = ic->scan_dirents) {
                    ic->scan_dirents = fd->next;
                    if (fd->replaced)
                        jffs2_free_name_entry(fd->replaced);
                    jffs2_free_name_entry(fd);
                }
        jffs2_mends_free(&c);
        jffs2_inocache_free_all(&c);
        jffs2_all_refs_free(&c);
        jffs2_xattr_teardown(&c);
    }
    static ram_mtd_geometry geometry(bool point)
    {
        ram_mtd_geometry g;
        g.size = SECTOR * NBLOCKS;
        g.erasesize = SECTOR;
        g.point = point;
        return g;
    }
    std::vector<u8> &img() { return flash.data; }

    int scan()
    {
        c.flags |= MOUNT_SCANNING;
        int r = jffs2_scan_medium(&c);
        c.flags &= ~MOUNT_SCANNING;
        for (auto &b : blocks)
            jffs2_accounting_check(&c, &b);
        return r;
    }
    u32 count(list_head *l)
    {
        u32 n = 0;
        for (list_head *p = l->next; p != l; p = p->next)
            n++;
        return n;
    }
    u32 refs_of(u32 ino)
    {
        jffs2_inode_cache *ic = jffs2_inocache_find(&c, ino);
        if (!ic)
            return 0;
        u32 n = 0;
        for (jffs2_node_ref *r = ic->nodes; r != reinterpret_cast<jffs2_node_ref *>(ic); r = r->next_of_owner)
            n++;
        return n;
    }
};

class Jffs2Scan : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, jffs2_create_slab_caches());
        seam_log_clear();
    }
    void TearDown() override { jffs2_destroy_slab_caches(); }
    bool logged(const char *s) { return strstr(seam_log(), s) != nullptr; }
};

TEST_P(Jffs2Scan, a_small_tree_gives_caches_entries_and_lists)
{
    scan_world w(GetParam());
    u32 ofs = put_cleanmarker(w.img(), 0);
    ofs += put_dirent(w.img(), ofs, 1, 2, "hello", 1);
    ofs += put_inode(w.img(), ofs, 2, 1, "hi");
    ofs += put_dirent(w.img(), ofs, 1, 0, "gone", 2, 0);
    // Block 1 holds only its clean marker.
    put_cleanmarker(w.img(), SECTOR);
    const u32 used_end = ofs;

    ASSERT_EQ(0, w.scan());
    EXPECT_EQ(&w.blocks[0], w.c.nextblock);
    EXPECT_EQ(SECTOR - used_end, w.blocks[0].free_size);
    EXPECT_EQ(1u, w.c.nr_free_blocks);
    EXPECT_TRUE(jffs2_block_on_list(&w.c.free_list, &w.blocks[1]));
    EXPECT_EQ(14u, w.c.nr_erasing_blocks);
    EXPECT_EQ(14u, w.count(&w.c.erase_queue_list));
    EXPECT_EQ(2u, w.c.highest_ino);
    EXPECT_EQ(PAD(68 + 2), w.c.unchecked_size);
    // Clean markers and the two entries: checked, live.
    EXPECT_EQ(12u + 12 + PAD(45) + PAD(44), w.c.used_size);

    jffs2_inode_cache *root = jffs2_inocache_find(&w.c, 1);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(1u, root->parent_or_nlink);
    EXPECT_EQ(2u, w.refs_of(1));
    EXPECT_EQ(1u, w.refs_of(2));
    // Entries sorted by name hash, both kept: the deletion entry too.
    int n = 0;
    for (jffs2_name_entry *fd = root->scan_dirents; fd; fd = fd->next) {
        n++;
        if (!strcmp((const char *)fd->name, "hello")) {
            EXPECT_EQ(2u, fd->ino);
            EXPECT_EQ(REF_PRISTINE, ref_flags(fd->raw));
        } else {
            EXPECT_STREQ("gone", (const char *)fd->name);
            EXPECT_EQ(REF_NORMAL, ref_flags(fd->raw));
        }
    }
    EXPECT_EQ(2, n);
    EXPECT_EQ(0, w.flash.writes);
    EXPECT_EQ(0, w.flash.erases);
    EXPECT_EQ(GetParam() ? 1 : 0, w.flash.points);
}

TEST_P(Jffs2Scan, an_erased_medium_is_queued_for_erasure)
{
    scan_world w(GetParam());
    ASSERT_EQ(0, w.scan());
    EXPECT_EQ(NBLOCKS, w.c.nr_erasing_blocks);
    EXPECT_EQ(0u, w.c.used_size + w.c.unchecked_size + w.c.dirty_size);
}

TEST_P(Jffs2Scan, media_without_nodes_are_refused_untouched)
{
    scan_world w(GetParam());
    u32 seed = 5;
    for (auto &b : w.img()) {
        seed = seed * 1103515245 + 12345;
        b = (u8)(seed >> 16);
    }
    std::vector<u8> before = w.img();
    EXPECT_EQ(-EIO, w.scan());
    EXPECT_TRUE(logged("Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes"));
    EXPECT_TRUE(logged("empty_blocks 0, bad_blocks 0, c->nr_blocks 16"));
    EXPECT_EQ(before, w.img());
    EXPECT_EQ(0, w.flash.writes + w.flash.erases);
    // Ten complaints per block at most.
    EXPECT_TRUE(logged("Further such events for this erase block will not be printed"));
}

// A cut while the erase code wrote a block's clean marker, or in the first
// node after it: no valid node anywhere, yet the medium was formatted.
TEST_P(Jffs2Scan, a_medium_only_erased_or_formatted_mounts_empty)
{
    for (bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "with one block of other data" : "erased and marked only");
        seam_log_clear();
        scan_world w(GetParam());
        // Block 0: a torn marker, half its bits programmed. Block 1: a
        // torn marker then a node header torn after its first word.
        std::vector<u8> m(12);
        put_cleanmarker(m, 0);
        for (u32 i = 0; i < 12; i++)
            w.img()[i] = (u8)(m[i] | (i & 1 ? 0xf0 : 0x0f));
        for (u32 i = 0; i < 12; i++)
            w.img()[SECTOR + i] = i < 6 ? m[i] : 0xff;
        put_header(m, 0, JFFS2_NODETYPE_INODE, 100);
        memcpy(&w.img()[SECTOR + 12], m.data(), 4);
        if (stray)
            for (u32 i = 0; i < 64; i++)
                w.img()[5 * SECTOR + i] = (u8)(i * 7);
        std::vector<u8> before = w.img();
        if (stray) {
            EXPECT_EQ(-EIO, w.scan());
            EXPECT_TRUE(logged("Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes"));
            EXPECT_EQ(before, w.img());
        } else {
            ASSERT_EQ(0, w.scan()) << seam_log();
            EXPECT_EQ(NBLOCKS, w.c.nr_erasing_blocks);
            EXPECT_EQ(0u, w.c.used_size + w.c.unchecked_size);
        }
        EXPECT_EQ(0, w.flash.writes + w.flash.erases);
    }
}

TEST_P(Jffs2Scan, an_image_of_the_other_byte_order_is_refused)
{
    scan_world w(GetParam());
    u32 ofs = put_cleanmarker(w.img(), 0);
    put_inode(w.img(), ofs, 2, 1, "data");
    // Swap every 16- and 32-bit field of the two nodes' headers the way a
    // writer of the other order would have stored them: the magic reads
    // 0x8519.
    for (u32 o = 0; o < ofs + 12; o += ofs) {
        std::swap(w.img()[o], w.img()[o + 1]);
        std::swap(w.img()[o + 2], w.img()[o + 3]);
    }
    EXPECT_EQ(-EIO, w.scan());
    EXPECT_TRUE(logged("Magic bitmask is backwards at offset 0x00000000. Wrong endian filesystem?"));
    EXPECT_TRUE(logged("Cowardly refusing"));
}

TEST_P(Jffs2Scan, the_end_marker_empties_the_rest_of_the_medium)
{
    scan_world w(GetParam());
    for (u32 b = 0; b < 3; b++)
        put_inode(w.img(), b * SECTOR, 2, b + 1, std::string(100, 'x'));
    memcpy(&w.img()[3 * SECTOR], "\xde\xad\xc0\xde", 4);
    put_inode(w.img(), 4 * SECTOR, 2, 9, "stale");
    ASSERT_EQ(0, w.scan());
    EXPECT_TRUE(w.c.flags & MOUNT_EOF_MARKER_SEEN);
    EXPECT_TRUE(logged("jffs2_scan_eraseblock(): End of filesystem marker found at 0x30000"));
    for (u32 b = 3; b < NBLOCKS; b++)
        EXPECT_TRUE(jffs2_block_on_list(&w.c.erase_queue_list, &w.blocks[b])) << b;
    // The node behind the marker is not read.
    EXPECT_EQ(3u, w.refs_of(2));
}

TEST_P(Jffs2Scan, the_partly_dirty_block_with_most_room_is_filled_next)
{
    scan_world w(GetParam());
    put_inode(w.img(), 0, 2, 1, std::string(SECTOR - 1000 - 68, 'a'));
    put_inode(w.img(), SECTOR, 3, 1, std::string(SECTOR - 3000 - 68, 'b'));
    ASSERT_EQ(0, w.scan());
    EXPECT_EQ(&w.blocks[1], w.c.nextblock);
    EXPECT_EQ(3000u, w.blocks[1].free_size);
    // The other one's rest is dirt now, on a dirty list.
    EXPECT_TRUE(jffs2_block_on_list(&w.c.dirty_list, &w.blocks[0]));
    EXPECT_EQ(0u, w.blocks[0].free_size);
    EXPECT_EQ(1000u, w.blocks[0].dirty_size);
}

struct damage {
    const char *name;
    // Writes the damaged node at ofs, returns the bytes it covers.
    u32 (*put)(std::vector<u8> &img, u32 ofs);
    int result;
    const char *msg;
    u32 dirt; // expected dirt of the block (0: the node was kept)
};

u32 bad_hdr_crc(std::vector<u8> &img, u32 ofs)
{
    u32 n = put_inode(img, ofs, 7, 1, "abcd");
    img[ofs + 8] ^= 1;
    return n;
}
u32 old_magic(std::vector<u8> &img, u32 ofs)
{
    u16 m = JFFS2_OLD_MAGIC;
    memcpy(&img[ofs], &m, 2);
    memset(&img[ofs + 2], 0x11, 2);
    return 4;
}
u32 zero_word(std::vector<u8> &img, u32 ofs)
{
    memset(&img[ofs], 0, 8);
    return 8;
}
u32 bad_inode_crc(std::vector<u8> &img, u32 ofs)
{
    u32 n = put_inode(img, ofs, 7, 1, "abcd");
    img[ofs + 20] ^= 1; // mode
    return n;
}
u32 bad_dirent_crc(std::vector<u8> &img, u32 ofs)
{
    u32 n = put_dirent(img, ofs, 1, 7, "name", 1);
    img[ofs + 20] ^= 1; // ino
    return n;
}
u32 bad_name_crc(std::vector<u8> &img, u32 ofs)
{
    u32 n = put_dirent(img, ofs, 1, 7, "name", 1);
    img[ofs + 40] ^= 1;
    return n;
}
u32 obsolete_node(std::vector<u8> &img, u32 ofs)
{
    return put_header(img, ofs, JFFS2_NODETYPE_INODE & ~JFFS2_NODE_ACCURATE_BIT, 100);
}
u32 padding_node(std::vector<u8> &img, u32 ofs)
{
    return put_header(img, ofs, JFFS2_NODETYPE_PADDING, 30);
}
u32 rwcompat_delete(std::vector<u8> &img, u32 ofs)
{
    return put_header(img, ofs, 0x200f, 20);
}
u32 second_cleanmarker(std::vector<u8> &img, u32 ofs)
{
    put_cleanmarker(img, ofs);
    return 12;
}
u32 cleanmarker_size_16(std::vector<u8> &img, u32 ofs)
{
    put_cleanmarker(img, ofs, 16);
    return 16;
}
u32 too_long(std::vector<u8> &img, u32 ofs)
{
    // The header's other words are no magic, then 0xFF up to the next node.
    put_header(img, ofs, JFFS2_NODETYPE_INODE, 2 * SECTOR);
    return 16;
}
u32 incompat(std::vector<u8> &img, u32 ofs)
{
    return put_header(img, ofs, 0xe00f, 16);
}
u32 rocompat(std::vector<u8> &img, u32 ofs)
{
    return put_header(img, ofs, 0xa00f, 16);
}

const damage damages[] = {
    {"header_crc", bad_hdr_crc, 0, "has invalid CRC", PAD(68 + 4)},
    {"old_magic", old_magic, 0, "Old JFFS2 bitmask found at 0x00000010", 4},
    {"zero_word", zero_word, 0, nullptr, 8},
    {"inode_crc", bad_inode_crc, 0, "CRC failed on node at 0x00000010", PAD(68 + 4)},
    {"dirent_crc", bad_dirent_crc, 0, "Node CRC failed on node at 0x00000010", PAD(44)},
    {"name_crc", bad_name_crc, 0, "Name CRC failed on node at 0x00000010", PAD(44)},
    {"obsolete", obsolete_node, 0, nullptr, 100},
    {"padding", padding_node, 0, nullptr, 32},
    {"rwcompat_delete", rwcompat_delete, 0, nullptr, 20},
    {"cleanmarker_not_first", second_cleanmarker, 0, "CLEANMARKER node found at 0x00000010, not first node in block", 12},
    {"cleanmarker_size", cleanmarker_size_16, 0, "CLEANMARKER node found at 0x00000010 has totlen 0x10 != normal 0xc",
     16},
    {"too_long", too_long, 0, "would run over the end of the erase block", 16},
    {"incompat", incompat, -EINVAL, "Incompatible feature node (0xe00f) found at offset 0x00000010", 0},
    {"rocompat", rocompat, -EROFS, "Read-only compatible feature node (0xa00f) found at offset 0x00000010", 0},
};

TEST_P(Jffs2Scan, damaged_nodes_become_dirt_and_the_next_node_survives)
{
    for (const damage &d : damages) {
        SCOPED_TRACE(d.name);
        seam_log_clear();
        scan_world w(GetParam());
        // A good node first, then the damage at 0x10, then a good node.
        u32 ofs = put_cleanmarker(w.img(), 0);
        ofs += put_header(w.img(), ofs, JFFS2_NODETYPE_PADDING, 4);
        ASSERT_EQ(0x10u, ofs);
        ofs += d.put(w.img(), ofs);
        put_inode(w.img(), ofs, 5, 1, "kept");

        int r = w.scan();
        EXPECT_EQ(d.result, r);
        if (d.msg) {
            EXPECT_TRUE(logged(d.msg)) << seam_log();
        }
        if (r == -EROFS) {
            EXPECT_TRUE(w.c.flags & MOUNT_READ_ONLY);
        }
        if (r)
            continue;
        EXPECT_EQ(1u, w.refs_of(5));
        EXPECT_EQ(PAD(68 + 4), w.c.unchecked_size);
        // The 4-byte padding node and the damage are dirt.
        EXPECT_EQ(4u + d.dirt, w.blocks[0].dirty_size + w.blocks[0].wasted_size);
        // The damaged node is no reference of inode 7's.
        EXPECT_EQ(0u, w.refs_of(7));
    }
}

TEST_P(Jffs2Scan, zero_bytes_cut_a_name_that_then_must_match_its_crc)
{
    scan_world w(GetParam());
    // The CRC over the shortened name: the entry survives as "ab".
    std::vector<u8> n(40 + 4);
    auto *rd = reinterpret_cast<jffs2_raw_dirent *>(n.data());
    rd->magic = JFFS2_NODE_MAGIC;
    rd->nodetype = JFFS2_NODETYPE_DIRENT;
    rd->totlen = 44;
    rd->pino = 1;
    rd->ino = 3;
    rd->version = 1;
    rd->nsize = 4;
    memcpy(rd->name, "ab\0c", 4);
    jffs2_fill_dirent_crcs(rd, rd->name);
    rd->name_crc = jffs2_crc("ab", 2);
    memcpy(&w.img()[12], n.data(), n.size());
    put_cleanmarker(w.img(), 0);
    ASSERT_EQ(0, w.scan());
    EXPECT_TRUE(logged("Dirent at 0000000c has zeroes in name. Truncating to 2 chars"));
    jffs2_inode_cache *root = jffs2_inocache_find(&w.c, 1);
    ASSERT_NE(nullptr, root);
    ASSERT_NE(nullptr, root->scan_dirents);
    EXPECT_STREQ("ab", (const char *)root->scan_dirents->name);
}

TEST_P(Jffs2Scan, an_erased_block_is_verified_marked_and_freed)
{
    scan_world w(GetParam());
    ASSERT_EQ(0, w.scan());
    ASSERT_EQ(NBLOCKS, w.c.nr_erasing_blocks);
    // One block at a time: erase, then verify and mark on the next round.
    EXPECT_EQ(1, jffs2_erase_queued(&w.c, 1));
    EXPECT_EQ(1u, w.c.nr_free_blocks);
    jffs2_erase_block_info *jeb = list_entry(w.c.free_list.next, jffs2_erase_block_info, list);
    EXPECT_EQ(SECTOR - 12, jeb->free_size);
    EXPECT_EQ(12u, jeb->used_size);
    jffs2_node_header h;
    memcpy(&h, &w.img()[jeb->offset], sizeof(h));
    EXPECT_EQ(JFFS2_NODE_MAGIC, h.magic);
    EXPECT_EQ(JFFS2_NODETYPE_CLEANMARKER, h.nodetype);
    EXPECT_EQ(12u, h.totlen);
    EXPECT_EQ(jffs2_hdr_crc(&h), h.hdr_crc);

    EXPECT_EQ((int)NBLOCKS - 1, jffs2_erase_queued(&w.c, -1));
    EXPECT_EQ(NBLOCKS, w.c.nr_free_blocks);
    EXPECT_EQ(0u, w.c.nr_erasing_blocks);
    EXPECT_EQ(0u, w.c.erasing_size);
    for (auto &b : w.blocks)
        jffs2_accounting_check(&w.c, &b);
    // Erased once more, the medium scans as free blocks.
    scan_world again(GetParam());
    again.img() = w.img();
    ASSERT_EQ(0, again.scan());
    EXPECT_EQ(NBLOCKS, again.c.nr_free_blocks);
}

TEST_P(Jffs2Scan, erase_failures_put_the_block_on_the_bad_list)
{
    struct {
        int error;
        s64 stuck;
        const char *msg;
    } cases[] = {
        {-EROFS, -1, "Erase at 0x00000000 failed immediately: -EROFS. Is the sector locked?"},
        {-EIO, -1, "Erase at 0x00000000 failed immediately: errno -5"},
        {0, 0x40, "at offset 0x00000040"},
    };
    for (auto &t : cases) {
        seam_log_clear();
        scan_world w(GetParam());
        ASSERT_EQ(0, w.scan());
        if (t.error) {
            w.flash.fail_erase_nth = w.flash.erases + 1;
            w.flash.fail_erase_error = t.error;
        }
        w.flash.erase_stuck_at = t.stuck;
        // The scan queued every block, block 15 at the head.
        list_move(&w.blocks[0].list, &w.c.erase_queue_list);
        // A failed erase does not count as done: the next queued block is
        // erased and finished in the same call.
        EXPECT_EQ(1, jffs2_erase_queued(&w.c, 1));
        EXPECT_TRUE(logged(t.msg)) << seam_log();
        EXPECT_TRUE(jffs2_block_on_list(&w.c.bad_list, &w.blocks[0]));
        EXPECT_EQ(SECTOR, w.c.bad_size);
        EXPECT_EQ(t.error ? 1u : 0u, w.c.nr_free_blocks);
        EXPECT_EQ(NBLOCKS - 1 - w.c.nr_free_blocks, w.c.nr_erasing_blocks);
        jffs2_accounting_check(&w.c, nullptr);
    }
}

TEST_P(Jffs2Scan, erasing_the_last_nodes_of_an_unlinked_inode_drops_its_cache)
{
    scan_world w(GetParam());
    u32 ofs = put_cleanmarker(w.img(), 0);
    put_inode(w.img(), ofs, 1, 1, "", 0, 040755);
    ofs = put_cleanmarker(w.img(), SECTOR);
    ofs += put_inode(w.img(), SECTOR + ofs, 7, 1, "old");
    put_inode(w.img(), SECTOR + ofs, 7, 2, "older");
    ASSERT_EQ(0, w.scan());
    ASSERT_NE(nullptr, jffs2_inocache_find(&w.c, 7));
    // Nothing links inode 7: its nodes go, then the block with them.
    jffs2_inode_cache *ic = jffs2_inocache_find(&w.c, 7);
    for (jffs2_node_ref *r = ic->nodes; r != reinterpret_cast<jffs2_node_ref *>(ic); r = r->next_of_owner)
        jffs2_mark_node_obsolete(&w.c, r);
    list_del(&w.blocks[1].list);
    list_add(&w.blocks[1].list, &w.c.erase_queue_list);
    w.c.nr_erasing_blocks++;
    while (jffs2_erase_queued(&w.c, 1) && !jffs2_block_on_list(&w.c.free_list, &w.blocks[1])) {
    }
    EXPECT_TRUE(jffs2_block_on_list(&w.c.free_list, &w.blocks[1]));
    EXPECT_EQ(nullptr, jffs2_inocache_find(&w.c, 7));
    EXPECT_NE(nullptr, jffs2_inocache_find(&w.c, 1));
}

std::vector<u8> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const std::string fixtures = MORVU_JFFS2_FIXTURES;
const bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

std::vector<u8> fixture(const char *kind)
{
    return slurp(fixtures + "/" + kind + (big_endian ? "-be.img" : "-le.img"));
}

// The files rebuilt from the scanned nodes' data (CRC-checked,
// decompressed) equal the source tree.
void expect_tree(scan_world &w, const std::vector<u8> &image)
{
    const std::string &dir = fixtures;
    ASSERT_EQ(0, jffs2_compressors_init());

    // Every inode's data from its nodes.
    std::map<u32, std::string> data;
    std::map<u32, u32> modes;
    int rtime_nodes = 0;
    for (auto *bucket : w.hash)
        for (jffs2_inode_cache *ic = bucket; ic; ic = ic->next)
            for (jffs2_node_ref *r = ic->nodes; r != reinterpret_cast<jffs2_node_ref *>(ic); r = r->next_of_owner) {
                jffs2_raw_inode ri;
                memcpy(&ri, &image[ref_offset(r)], sizeof(ri));
                if (ri.nodetype != JFFS2_NODETYPE_INODE)
                    continue;
                ASSERT_EQ(jffs2_crc(&ri, 60), ri.node_crc);
                const u8 *payload = &image[ref_offset(r) + sizeof(ri)];
                ASSERT_EQ(ri.csize ? jffs2_crc(payload, ri.csize) : 0u, ri.data_crc);
                std::string &d = data[ri.ino];
                modes[ri.ino] = ri.mode;
                if (d.size() < ri.isize)
                    d.resize(ri.isize);
                rtime_nodes += ri.compr == JFFS2_COMPR_RTIME;
                std::vector<u8> page(ri.dsize);
                ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, (u16)(ri.compr | ri.usercompr << 8), payload,
                                              page.data(), ri.csize, ri.dsize));
                d.replace(ri.offset, ri.dsize, std::string(page.begin(), page.end()));
            }

    // Names from the directories' entries, walked from the root.
    std::map<std::string, u32> paths;
    std::vector<std::pair<std::string, u32>> todo{{"", 1}};
    while (!todo.empty()) {
        auto [prefix, ino] = todo.back();
        todo.pop_back();
        jffs2_inode_cache *ic = jffs2_inocache_find(&w.c, ino);
        ASSERT_NE(nullptr, ic);
        for (jffs2_name_entry *fd = ic->scan_dirents; fd; fd = fd->next) {
            std::string p = prefix + (const char *)fd->name;
            paths[p] = fd->ino;
            if (fd->type == 4)
                todo.push_back({p + "/", fd->ino});
        }
    }
    std::map<std::string, std::string> want = {
        {"noise", ""}, {"runs", ""}, {"text", ""}, {"empty", ""}, {"dir/small", ""}, {"dir/sub/page", ""}};
    for (auto &[name, content] : want) {
        std::vector<u8> f = slurp(dir + "/tree/" + name);
        ASSERT_TRUE(paths.count(name)) << name;
        EXPECT_EQ(std::string(f.begin(), f.end()), data[paths[name]]) << name;
        EXPECT_EQ(0100000u, modes[paths[name]] & 0170000) << name;
    }
    ASSERT_TRUE(paths.count("link"));
    EXPECT_EQ("dir/small", data[paths["link"]]);
    EXPECT_EQ(0120000u, modes[paths["link"]] & 0170000);
    EXPECT_TRUE(paths.count("dir") && paths.count("dir/sub"));
    // The tool coded the compressible files with rtime.
    EXPECT_GT(rtime_nodes, 4);
    jffs2_compressors_exit();
}

// An image of mkfs.jffs2 in this host's byte order: every node is found
// without a complaint.
TEST_P(Jffs2Scan, images_of_the_real_tool_scan_clean_and_hold_the_tree)
{
    std::vector<u8> image = fixture("rtime");
    ASSERT_EQ(SECTOR * NBLOCKS, image.size());
    scan_world w(GetParam());
    w.img() = image;
    ASSERT_EQ(0, w.scan());
    EXPECT_FALSE(logged("CRC")) << seam_log();
    EXPECT_FALSE(logged("Magic")) << seam_log();
    EXPECT_EQ(0u, w.c.dirty_size);
    expect_tree(w, image);
}

// The summary of block 0 of a sumtool image: its offset in the block.
u32 summary_of_block0(const std::vector<u8> &img)
{
    jffs2_sum_marker m;
    memcpy(&m, &img[SECTOR - 8], 8);
    EXPECT_EQ(JFFS2_SUM_MAGIC, m.magic);
    return m.offset;
}

// The first directory-entry record of that summary.
u32 first_dirent_record(const std::vector<u8> &img, u32 sum)
{
    u32 p = sum + sizeof(jffs2_raw_summary);
    for (;;) {
        u16 t;
        memcpy(&t, &img[p], 2);
        if (t == JFFS2_NODETYPE_DIRENT)
            return p;
        EXPECT_EQ(JFFS2_NODETYPE_INODE, t);
        if (t != JFFS2_NODETYPE_INODE)
            return 0;
        p += sizeof(jffs2_sum_inode_flash);
    }
}

void refresh_sum_crc(std::vector<u8> &img, u32 sum)
{
    jffs2_raw_summary h;
    memcpy(&h, &img[sum], sizeof(h));
    h.sum_crc = jffs2_crc(&img[sum + sizeof(h)], SECTOR - sum - sizeof(h));
    memcpy(&img[sum], &h, sizeof(h));
}

// A sumtool image: the summarised blocks are taken from their summaries
// (a node damaged behind a good summary is not even read), the same tree
// results, and a summary whose records fail their CRC is skipped for the
// nodes themselves.
TEST_P(Jffs2Scan, summaries_stand_for_their_blocks)
{
    std::vector<u8> image = fixture("sum");
    ASSERT_EQ(SECTOR * NBLOCKS, image.size());
    u32 sum = summary_of_block0(image);
    {
        scan_world w(GetParam());
        w.img() = image;
        ASSERT_EQ(0, w.scan());
        EXPECT_FALSE(logged("Summary node crc error")) << seam_log();
        EXPECT_FALSE(logged("CRC failed")) << seam_log();
        expect_tree(w, image);
    }
    // Damage the first inode node of block 0 (after the clean marker and
    // the first entry) behind its summary.
    std::vector<u8> damaged = image;
    u32 node = 0;
    for (u32 o = 12; o < sum; o += 4) {
        u16 t;
        memcpy(&t, &damaged[o + 2], 2);
        if (t == JFFS2_NODETYPE_INODE) {
            node = o;
            break;
        }
    }
    ASSERT_NE(0u, node);
    damaged[node + 20] ^= 1;
    {
        seam_log_clear();
        scan_world w(GetParam());
        w.img() = damaged;
        ASSERT_EQ(0, w.scan());
        EXPECT_FALSE(logged("CRC failed")) << seam_log();
    }
    // With the summary's records damaged, the nodes are read: the damaged
    // one is found and becomes dirt.
    damaged[sum + sizeof(jffs2_raw_summary) + 1] ^= 0x40;
    {
        seam_log_clear();
        scan_world w(GetParam());
        w.img() = damaged;
        ASSERT_EQ(0, w.scan());
        EXPECT_TRUE(logged("jffs2: warning: (")) << seam_log();
        EXPECT_TRUE(logged("jffs2_sum_scan_sumnode: Summary node crc error, skipping summary information."));
        EXPECT_TRUE(logged("CRC failed on node at")) << seam_log();
        EXPECT_LT(0u, w.blocks[0].dirty_size + w.blocks[0].wasted_size);
    }
}

TEST_P(Jffs2Scan, summarised_names_with_zero_bytes)
{
    std::vector<u8> image = fixture("sum");
    u32 sum = summary_of_block0(image);
    u32 rec = first_dirent_record(image, sum);
    ASSERT_NE(0u, rec);
    jffs2_sum_dirent_flash d;
    memcpy(&d, &image[rec], sizeof(d));
    ASSERT_GE(d.nsize, 3);

    // A zero after the first byte cuts the name.
    std::vector<u8> cut = image;
    cut[rec + sizeof(d) + 1] = 0;
    refresh_sum_crc(cut, sum);
    {
        scan_world w(GetParam());
        w.img() = cut;
        ASSERT_EQ(0, w.scan());
        EXPECT_TRUE(logged("has zeroes in name. Truncating to 1 chars")) << seam_log();
        jffs2_inode_cache *parent = jffs2_inocache_find(&w.c, d.pino);
        ASSERT_NE(nullptr, parent);
        bool found = false;
        for (jffs2_name_entry *fd = parent->scan_dirents; fd; fd = fd->next)
            found |= fd->ino == d.ino && strlen((const char *)fd->name) == 1;
        EXPECT_TRUE(found);
    }
    // A name that starts with zero fails the scan.
    std::vector<u8> empty = image;
    empty[rec + sizeof(d)] = 0;
    refresh_sum_crc(empty, sum);
    {
        seam_log_clear();
        scan_world w(GetParam());
        w.img() = empty;
        EXPECT_EQ(-EIO, w.scan());
        EXPECT_TRUE(logged("has zero at start of name. Aborting mount.")) << seam_log();
    }
}

TEST_P(Jffs2Scan, the_build_counts_links_and_removes_what_no_directory_reaches)
{
    scan_world w(GetParam());
    u32 ofs = put_cleanmarker(w.img(), 0);
    auto node = [&](u32 ino, u32 mode) { ofs += put_inode(w.img(), ofs, ino, 1, "", 0, mode); };
    auto entry = [&](u32 pino, u32 ino, const char *name, u8 type, u32 version = 1) {
        ofs += put_dirent(w.img(), ofs, pino, ino, name, version, type);
    };
    node(1, 040755);
    node(2, 040755);
    node(3, 0100644);
    node(4, 040755);
    node(9, 040755);
    node(10, 0100644);
    entry(1, 2, "d", 4);
    entry(2, 3, "f", 8);
    entry(1, 3, "hard", 8, 2);
    entry(1, 11, "dangling", 8, 3);
    entry(9, 10, "orphan", 8);
    // Directory 4 is entered from both 1 and 2, as a move across
    // directories cut between its entries leaves it; the entries have the
    // same time, so the first met stays and the other is undone: one
    // parent, and a deletion of "y" for a writable mount to write.
    entry(1, 4, "x", 4, 4);
    entry(2, 4, "y", 4, 2);
    ASSERT_EQ(0, jffs2_build_filesystem(&w.c));
    EXPECT_FALSE(logged("is also hard linked from dir ino #")) << seam_log();
    EXPECT_TRUE(logged("entry \"y\" of dir ino #2 was cut short by a power loss: undone")) << seam_log();
    auto ic = [&](u32 ino) { return jffs2_inocache_find(&w.c, ino); };
    EXPECT_EQ(1u, ic(2)->parent_or_nlink);
    EXPECT_EQ(2u, ic(3)->parent_or_nlink);
    EXPECT_EQ(1u, ic(4)->parent_or_nlink);
    EXPECT_TRUE(ic(4)->flags & ICACHE_FLAG_IS_DIR);
    ASSERT_NE(nullptr, w.c.mends);
    EXPECT_EQ(2u, w.c.mends->pino);
    EXPECT_EQ(0u, w.c.mends->ino);
    EXPECT_EQ(2u, w.c.mends->cut_version);
    EXPECT_EQ(nullptr, w.c.mends->next);
    // 9 is reached by no entry, so neither is 10: all their nodes are dirt.
    for (u32 ino : {9u, 10u}) {
        ASSERT_NE(nullptr, ic(ino));
        EXPECT_EQ(0u, ic(ino)->parent_or_nlink);
        for (jffs2_node_ref *r = ic(ino)->nodes; r != reinterpret_cast<jffs2_node_ref *>(ic(ino));
             r = r->next_of_owner)
            EXPECT_TRUE(ref_obsolete(r)) << ino;
    }
    // Every scan list is consumed.
    for (auto *bucket : w.hash)
        for (jffs2_inode_cache *i = bucket; i; i = i->next)
            EXPECT_EQ(nullptr, i->scan_dirents);
    EXPECT_FALSE(w.c.flags & (MOUNT_SCANNING | MOUNT_BUILDING));
}

TEST_P(Jffs2Scan, an_end_marker_erases_the_rest_at_build)
{
    scan_world w(GetParam());
    put_inode(w.img(), 0, 1, 1, "", 0, 040755);
    memcpy(&w.img()[3 * SECTOR], "\xde\xad\xc0\xde", 4);
    put_inode(w.img(), 5 * SECTOR, 2, 9, "stale");
    ASSERT_EQ(0, jffs2_build_filesystem(&w.c));
    EXPECT_TRUE(logged("jffs2_build_filesystem(): unlocking the mtd device... ")) << seam_log();
    EXPECT_TRUE(logged("jffs2_build_filesystem(): erasing all blocks after the end marker... "));
    EXPECT_EQ(1, w.flash.unlocks);
    EXPECT_EQ(NBLOCKS - 1, w.c.nr_free_blocks);
    EXPECT_EQ(0xff, w.img()[3 * SECTOR + 12]);
    EXPECT_EQ(0x1985, *reinterpret_cast<u16 *>(&w.img()[5 * SECTOR]));
    EXPECT_EQ(JFFS2_NODETYPE_CLEANMARKER, *reinterpret_cast<u16 *>(&w.img()[5 * SECTOR + 2]));
}

TEST_P(Jffs2Scan, writes_without_a_buffer_are_recorded_for_the_summary)
{
    scan_world w(GetParam());
    ASSERT_EQ(0, jffs2_sum_init(&w.c));
    std::vector<u8> img(SECTOR, 0xff);
    u32 at = 2 * SECTOR + 12;
    u32 n_inode = put_inode(img, 0, 5, 3, "data");
    u32 n_dirent = put_dirent(img, n_inode, 1, 5, "name", 4);
    put_header(img, n_inode + n_dirent, JFFS2_NODETYPE_PADDING, 20);
    put_cleanmarker(img, 200);
    size_t len = 0;
    kvec one[1] = {{&img[0], 72}};
    ASSERT_EQ(0, jffs2_direct_writev(&w.c, one, 1, at, &len));
    // A directory entry as its writer gives it: fixed part, then the name.
    kvec two[2] = {{&img[n_inode], 40}, {&img[n_inode + 40], 4}};
    ASSERT_EQ(0, jffs2_direct_writev(&w.c, two, 2, at + n_inode, &len));
    kvec pad[1] = {{&img[n_inode + n_dirent], 12}};
    ASSERT_EQ(0, jffs2_direct_writev(&w.c, pad, 1, at + n_inode + n_dirent, &len));
    kvec cm[1] = {{&img[200], 12}};
    ASSERT_EQ(0, jffs2_direct_writev(&w.c, cm, 1, 3 * SECTOR, &len));

    jffs2_summary_collector *s = w.c.summary;
    EXPECT_EQ(2u, s->sum_num);
    EXPECT_EQ(18u + 24 + 4, s->sum_size);
    EXPECT_EQ(20u, s->sum_padded);
    ASSERT_NE(nullptr, s->sum_list_head);
    EXPECT_EQ(5u, u32(s->sum_list_head->i.inode)); // packed: compared as a copy
    EXPECT_EQ(12u, u32(s->sum_list_head->i.offset));
    jffs2_sum_record *d = s->sum_list_head->next;
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(12u + n_inode, u32(d->d.offset));
    EXPECT_EQ(0, memcmp(d->d.name, "name", 4));
    EXPECT_EQ(0, memcmp(&w.img()[at], &img[0], 72));

    // A stopped collector records nothing.
    jffs2_sum_stop(s);
    ASSERT_EQ(0, jffs2_direct_writev(&w.c, one, 1, at + 1000, &len));
    EXPECT_TRUE(jffs2_sum_stopped(s));
    EXPECT_EQ(0u, s->sum_num);
    jffs2_sum_free(&w.c);
}

INSTANTIATE_TEST_SUITE_P(PointOnOff, Jffs2Scan, testing::Bool());

} // namespace
