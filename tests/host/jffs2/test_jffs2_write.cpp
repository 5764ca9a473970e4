// Writing nodes on an erased medium and reading them back after a fresh
// mount: byte ranges split at pages with rising versions, the reference
// states the collector relies on, new files and links, deletion entries,
// a failed write retried once, and summaries written as blocks fill.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "support/ram_mtd.h"
#include "../../../fs/jffs2/vfs.h"
#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/summary.h"
#include "jffs2/jffs2_held.h"
#include <morvu/err.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/errno.h>

const char *seam_log();
void seam_log_clear();

namespace {

using jffs2_test::create;
using jffs2_test::held;
using jffs2_test::noise;

constexpr u32 SECTOR = 0x10000;
constexpr u32 NBLOCKS = 16;

struct medium : jffs2_test::medium {
    explicit medium(ram_mtd &flash) : jffs2_test::medium(&flash.mtd, SECTOR, NBLOCKS)
    {
        // NAND takes a write buffer and out-of-band markers.
        if (flash.geo.type == mtd_type_nand) {
            EXPECT_EQ(0, jffs2_wbuf_setup(&c));
        }
    }
    ~medium() { jffs2_wbuf_cleanup(&c); }
    // What fsync does with a write buffer; nothing without one.
    int flush()
    {
        if (!c.wbuf)
            return 0;
        mutex_lock(&c.alloc_sem);
        int ret = jffs2_wbuf_flush_padded(&c);
        mutex_unlock(&c.alloc_sem);
        return ret;
    }
};


int write(jffs2_mount_info *c, held &f, const std::string &data, u32 offset, u32 isize, u32 *written)
{
    jffs2_raw_inode ri{};
    ri.mode = S_IFREG | 0644;
    ri.isize = isize;
    return jffs2_write_inode_range(c, f.f, &ri, reinterpret_cast<const u8 *>(data.data()), offset,
                                   (u32)data.size(), written);
}

class Jffs2Write : public jffs2_test::flash_test<SECTOR, NBLOCKS> {};

TEST_F(Jffs2Write, a_range_splits_at_pages_and_survives_a_remount)
{
    std::string data = noise(10000, 7);
    u32 ino;
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        held root(&m.c, 1);
        ASSERT_EQ(0, root.ret);
        held f(&m.c);
        ino = create(&m.c, root, f, "file");
        u32 written = 0;
        ASSERT_EQ(0, write(&m.c, f, data, 1000, 0, &written));
        EXPECT_EQ(10000u, written);
        // Fragments [1000, 4096), [4096, 8192), [8192, 11000) from nodes of
        // rising versions after the creation's version 1.
        std::vector<std::pair<u32, u32>> frags;
        std::vector<u32> versions;
        for (jffs2_node_frag *fr = frag_first(&f.f->fragtree); fr; fr = frag_next(fr)) {
            if (!fr->node)
                continue;
            frags.push_back({fr->ofs, fr->ofs + fr->size});
            jffs2_raw_inode on{};
            memcpy(&on, &flash.data[ref_offset(fr->node->raw)], sizeof(on));
            versions.push_back(on.version);
        }
        std::vector<std::pair<u32, u32>> want = {{1000, 4096}, {4096, 8192}, {8192, 11000}};
        EXPECT_EQ(want, frags);
        EXPECT_EQ((std::vector<u32>{2, 3, 4}), versions);
        // The data nodes carry the attributes now: the creation's metadata
        // node went.
        EXPECT_EQ(nullptr, f.f->metadata);
        m.check();
    }
    medium again(flash);
    ASSERT_EQ(0, jffs2_mount_build(&again.c));
    EXPECT_FALSE(strstr(seam_log(), "CRC")) << seam_log();
    held root(&again.c, 1);
    EXPECT_EQ(ino, root.lookup("file"));
    held f(&again.c, ino);
    ASSERT_EQ(0, f.ret);
    EXPECT_EQ(11000u, f.latest.isize);
    EXPECT_EQ(std::string(1000, '\0') + data, f.data(11000));
    again.check();
}

TEST_F(Jffs2Write, node_states_mark_what_the_collector_may_copy_whole)
{
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    held root(&m.c, 1);
    held f(&m.c);
    create(&m.c, root, f, "f");
    struct {
        u32 offset, len, isize;
        u32 state;
    } cases[] = {
        {8192, 4096, 12288, REF_PRISTINE},
        {0, 100, 4096, REF_NORMAL},
        {4096, 100, 4196, REF_PRISTINE},
        {4200, 50, 4300, REF_NORMAL},
    };
    for (auto &k : cases) {
        u32 len;
        ASSERT_EQ(0, jffs2_reserve_space(&m.c, 68 + k.len, &len, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE));
        mutex_lock(&f.f->sem);
        std::string d(k.len, 'x');
        jffs2_raw_inode ri{};
        ri.magic = JFFS2_NODE_MAGIC;
        ri.nodetype = JFFS2_NODETYPE_INODE;
        ri.totlen = 68 + k.len;
        ri.ino = f.f->inocache->ino;
        ri.version = ++f.f->highest_version;
        ri.mode = S_IFREG | 0644;
        ri.isize = k.isize;
        ri.offset = k.offset;
        ri.csize = ri.dsize = k.len;
        jffs2_fill_inode_crcs(&ri, d.data());
        jffs2_full_dnode *fn = jffs2_write_dnode(&m.c, f.f, &ri, reinterpret_cast<const u8 *>(d.data()), k.len,
                                                 RESERVE_NORMAL);
        mutex_unlock(&f.f->sem);
        jffs2_reservation_done(&m.c);
        ASSERT_FALSE(IS_ERR(fn));
        EXPECT_EQ(k.state, ref_flags(fn->raw)) << k.offset << "+" << k.len;
        jffs2_mark_node_obsolete(&m.c, fn->raw);
        jffs2_free_full_dnode(fn);
    }
    m.check();
}

TEST_F(Jffs2Write, links_and_deletion_entries)
{
    u32 a;
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        held root(&m.c, 1);
        held f(&m.c);
        a = create(&m.c, root, f, "a");
        ASSERT_EQ(0, jffs2_write_link(&m.c, root.f, a, S_IFREG >> 12, reinterpret_cast<const u8 *>("b"), 1, 5));
        EXPECT_EQ(a, root.lookup("b"));
        // The VFS counts the new name.
        f.f->inocache->parent_or_nlink++;
        u32 used = m.c.used_size;
        ASSERT_EQ(0, jffs2_write_unlink(&m.c, root.f, reinterpret_cast<const u8 *>("a"), 1, f.f, 6));
        // A 44-byte deletion entry in use, the live entry it replaced dirt.
        EXPECT_EQ(used, m.c.used_size);
        EXPECT_EQ(0u, root.lookup("a"));
        bool deletion = false;
        for (jffs2_name_entry *fd = root.f->dents; fd; fd = fd->next)
            deletion |= !strcmp((const char *)fd->name, "a") && fd->ino == 0;
        EXPECT_TRUE(deletion);
        // Two names less one.
        EXPECT_EQ(1u, f.f->inocache->parent_or_nlink);
        m.check();
    }
    medium again(flash);
    ASSERT_EQ(0, jffs2_mount_build(&again.c));
    held root(&again.c, 1);
    EXPECT_EQ(0u, root.lookup("a"));
    EXPECT_EQ(a, root.lookup("b"));
    EXPECT_EQ(1u, jffs2_inocache_find(&again.c, a)->parent_or_nlink);
}

TEST_F(Jffs2Write, a_failed_write_is_retried_once_in_fresh_space)
{
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    held root(&m.c, 1);
    held f(&m.c);
    u32 ino = create(&m.c, root, f, "f");

    // The next program fails with nothing written: no dirt, one retry.
    flash.fail_write_nth = flash.writes + 1;
    u32 dirty = m.c.dirty_size, written = 0;
    ASSERT_EQ(0, write(&m.c, f, "retried", 0, 0, &written));
    EXPECT_EQ(7u, written);
    EXPECT_EQ(dirty, m.c.dirty_size);
    EXPECT_EQ("retried", f.data(7));

    // Both tries fail: the error comes back.
    flash.fail_write_nth = flash.writes + 1;
    int before = flash.writes;
    u32 alloclen;
    ASSERT_EQ(0, jffs2_reserve_space(&m.c, 68 + 4, &alloclen, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE));
    mutex_lock(&f.f->sem);
    jffs2_raw_inode ri{};
    ri.magic = JFFS2_NODE_MAGIC;
    ri.nodetype = JFFS2_NODETYPE_INODE;
    ri.totlen = 72;
    ri.ino = ino;
    ri.version = ++f.f->highest_version;
    ri.mode = S_IFREG | 0644;
    ri.isize = ri.csize = ri.dsize = 4;
    jffs2_fill_inode_crcs(&ri, "abcd");
    jffs2_full_dnode *fn = jffs2_write_dnode(&m.c, f.f, &ri, reinterpret_cast<const u8 *>("abcd"), 4,
                                             RESERVE_NO_RETRY);
    mutex_unlock(&f.f->sem);
    jffs2_reservation_done(&m.c);
    EXPECT_TRUE(IS_ERR(fn));
    EXPECT_EQ(before + 1, flash.writes);
    EXPECT_TRUE(strstr(seam_log(), "Write of 72 bytes at 0x")) << seam_log();
    m.check();
}

TEST_F(Jffs2Write, full_blocks_get_summaries_that_a_remount_takes_for_them)
{
    std::map<u32, std::string> files;
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        held root(&m.c, 1);
        // Enough incompressible data to fill three blocks.
        for (u32 i = 0; i < 5; i++) {
            held f(&m.c);
            std::string name = "f" + std::to_string(i);
            u32 ino = create(&m.c, root, f, name);
            std::string d = noise(40000, i);
            u32 written;
            ASSERT_EQ(0, write(&m.c, f, d, 0, 0, &written));
            files[ino] = d;
        }
        m.check();
    }
    // The first block written ends in a summary marker.
    u32 blocks_with_summary = 0;
    for (u32 b = 0; b < NBLOCKS; b++) {
        jffs2_sum_marker mk;
        memcpy(&mk, &flash.data[(b + 1) * SECTOR - 8], sizeof(mk));
        blocks_with_summary += mk.magic == JFFS2_SUM_MAGIC;
    }
    EXPECT_GE(blocks_with_summary, 2u);
    seam_log_clear();
    medium again(flash);
    ASSERT_EQ(0, jffs2_mount_build(&again.c));
    EXPECT_FALSE(strstr(seam_log(), "Summary node crc error")) << seam_log();
    for (auto &[ino, d] : files) {
        held f(&again.c, ino);
        ASSERT_EQ(0, f.ret);
        EXPECT_TRUE(d == f.data((u32)d.size())) << ino;
    }
    again.check();
}


// A summary node fills the rest of its block; one whose padding plus data
// pass 65536 bytes is not written and the block is walked at mount. A new
// file's two records (18 and 24 + name bytes) set the collected size and
// dirt brings the room to 32828 bytes: the figure checked is then
// 2 x room - collected - 72.
TEST_F(Jffs2Write, a_summary_of_65536_bytes_is_written_and_one_of_65537_is_not)
{
    constexpr u32 ROOM = 32828;
    const struct {
        std::string name;
        u32 figure;
        bool written;
    } cases[] = {{"sixsix", 65536, true}, {"fivev", 65537, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.figure);
        std::fill(flash.data.begin(), flash.data.end(), 0xff);
        u32 ino;
        u32 blk;
        {
            medium m(flash);
            ASSERT_EQ(0, m.mount());
            held root(&m.c, 1);
            held f(&m.c);
            ino = create(&m.c, root, f, k.name);
            mutex_lock(&m.c.alloc_sem);
            jffs2_erase_block_info *jeb = m.c.nextblock;
            ASSERT_NE(nullptr, jeb);
            blk = jeb->offset / SECTOR;
            const u32 collected = m.c.summary->sum_size;
            ASSERT_EQ(k.figure, 2 * ROOM - collected - 72);
            ASSERT_GT(jeb->free_size, ROOM);
            ASSERT_EQ(0, jffs2_refs_prealloc(&m.c, jeb, 1));
            jffs2_scan_add_dirt(&m.c, jeb, jeb->free_size - ROOM);
            seam_log_clear();
            ASSERT_EQ(0, jffs2_sum_write_sumnode(&m.c));
            EXPECT_EQ(!k.written, strstr(seam_log(), "Summary too big") != nullptr) << seam_log();
            EXPECT_EQ(!k.written, jffs2_sum_stopped(m.c.summary));
            EXPECT_EQ(k.written ? 0u : ROOM, jeb->free_size);
            jffs2_nextblock_close(&m.c, jeb);
            mutex_unlock(&m.c.alloc_sem);
            m.check();
        }
        jffs2_sum_marker mk;
        memcpy(&mk, &flash.data[(blk + 1) * SECTOR - 8], sizeof(mk));
        if (k.written) {
            EXPECT_EQ(JFFS2_SUM_MAGIC, mk.magic);
            EXPECT_EQ(SECTOR - ROOM, mk.offset);
            jffs2_raw_summary head;
            memcpy(&head, &flash.data[blk * SECTOR + SECTOR - ROOM], sizeof(head));
            EXPECT_EQ(JFFS2_NODETYPE_SUMMARY, head.nodetype);
            EXPECT_EQ(ROOM, head.totlen);
            EXPECT_EQ(2u, head.sum_num);
        } else {
            // Nothing at all past the dirt.
            bool erased = true;
            for (u32 i = SECTOR - ROOM; i < SECTOR; i++)
                erased &= flash.data[blk * SECTOR + i] == 0xff;
            EXPECT_TRUE(erased);
        }
        seam_log_clear();
        const u32 walked = jffs2_scan_walked_blocks;
        medium again(flash);
        ASSERT_EQ(0, again.mount());
        EXPECT_FALSE(strstr(seam_log(), "Summary node crc error")) << seam_log();
        // Every other block holds its clean marker and is walked.
        EXPECT_EQ(k.written ? NBLOCKS - 1 : NBLOCKS, jffs2_scan_walked_blocks - walked);
        held root(&again.c, 1);
        EXPECT_EQ(ino, root.lookup(k.name));
        held f(&again.c, ino);
        EXPECT_EQ(0, f.ret);
        EXPECT_EQ((u32)(S_IFREG | 0644), f.latest.mode);
        again.check();
    }
}
} // namespace

namespace {

TEST_F(Jffs2Write, reservations_keep_the_reserve_and_let_deletions_through)
{
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    ASSERT_EQ(NBLOCKS, m.c.nr_free_blocks);
    u32 len;
    // The first reservation in a block makes its clean marker dirt (12
    // bytes wasted), leaving the rest of the block.
    ASSERT_EQ(0, jffs2_reserve_space(&m.c, 100, &len, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE));
    jffs2_erase_block_info *jeb = m.c.nextblock;
    ASSERT_NE(nullptr, jeb);
    EXPECT_EQ(12u, jeb->wasted_size);
    EXPECT_EQ(0u, jeb->used_size);
    EXPECT_EQ(SECTOR - 12 - PAD(JFFS2_SUMMARY_INODE_SIZE + JFFS2_SUMMARY_FRAME_SIZE), len);
    jffs2_reservation_done(&m.c);

    // Fill all but two blocks with live data, as far as the counters go.
    while (m.c.nr_free_blocks > 2) {
        auto *b = list_entry(m.c.free_list.next, jffs2_erase_block_info, list);
        list_move_tail(&b->list, &m.c.clean_list);
        m.c.nr_free_blocks--;
        m.c.free_size -= b->free_size;
        m.c.used_size += b->free_size;
        b->used_size += b->free_size;
        b->free_size = 0;
    }
    m.check();
    // No dirt to collect: an ordinary write is refused, a deletion goes on.
    EXPECT_EQ(-ENOSPC, jffs2_reserve_space(&m.c, 100, &len, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE));
    ASSERT_EQ(0, jffs2_reserve_space(&m.c, 44, &len, RESERVE_DELETION, JFFS2_SUMMARY_DIRENT_SIZE + 1));
    jffs2_reservation_done(&m.c);
    m.check();

    // One free block left, below the deletion reserve: a deletion that fits
    // in the open block still goes on there and takes no block.
    auto *b = list_entry(m.c.free_list.next, jffs2_erase_block_info, list);
    list_move_tail(&b->list, &m.c.clean_list);
    m.c.nr_free_blocks--;
    m.c.free_size -= b->free_size;
    m.c.used_size += b->free_size;
    b->used_size += b->free_size;
    b->free_size = 0;
    m.check();
    EXPECT_EQ(-ENOSPC, jffs2_reserve_space(&m.c, 100, &len, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE));
    ASSERT_EQ(0, jffs2_reserve_space(&m.c, 44, &len, RESERVE_DELETION, JFFS2_SUMMARY_DIRENT_SIZE + 1));
    EXPECT_EQ(jeb, m.c.nextblock);
    EXPECT_EQ(1u, m.c.nr_free_blocks);
    jffs2_reservation_done(&m.c);
    // With the open block all but full, the deletion would take the last
    // free block, which the collector keeps: refused.
    const u32 take = jeb->free_size - 16;
    jeb->free_size -= take;
    jeb->used_size += take;
    m.c.free_size -= take;
    m.c.used_size += take;
    m.check();
    EXPECT_EQ(-ENOSPC, jffs2_reserve_space(&m.c, 44, &len, RESERVE_DELETION, JFFS2_SUMMARY_DIRENT_SIZE + 1));
    EXPECT_EQ(1u, m.c.nr_free_blocks);
    m.check();
}

} // namespace

namespace {

TEST(Jffs2Mount, hash_buckets_follow_the_medium_size)
{
    struct {
        u32 mib;
        int buckets;
    } cases[] = {{1, 128}, {64, 128}, {100, 192}, {512, 1024}, {4095, 1024}};
    for (auto &k : cases)
        EXPECT_EQ(k.buckets, jffs2_inocache_hashsize(k.mib << 20)) << k.mib << " MiB";
}

} // namespace

namespace {

using tree_state = std::map<std::string, std::string>;

// The files of the root directory and their bytes, read from the nodes.
tree_state read_tree(jffs2_mount_info *c)
{
    tree_state out;
    std::vector<std::pair<std::string, u32>> names;
    {
        held root(c, 1);
        EXPECT_EQ(0, root.ret);
        for (jffs2_name_entry *fd = root.f->dents; fd; fd = fd->next)
            if (fd->ino)
                names.push_back({(const char *)fd->name, fd->ino});
    }
    for (auto &[name, ino] : names) {
        held f(c, ino);
        EXPECT_EQ(0, f.ret) << name;
        out[name] = f.ret ? "<unreadable>" : f.data(f.latest.isize);
        if (f.ret)
            continue;
        char value[64];
        int n = jffs2_xattr_read(c, f.f->inocache, JFFS2_XPREFIX_USER, "k", value, sizeof(value));
        if (n != -ENODATA)
            out[name + "@k"] = n < 0 ? "<unreadable>" : std::string(value, (size_t)n);
    }
    return out;
}

// Truncation as setattr writes it: one node of the new size and no data,
// then the tree cut to it.
void truncate(jffs2_mount_info *c, held &f, u32 size)
{
    u32 len;
    if (jffs2_reserve_space(c, sizeof(jffs2_raw_inode), &len, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE))
        return;
    mutex_lock(&f.f->sem);
    jffs2_raw_inode ri{};
    ri.magic = JFFS2_NODE_MAGIC;
    ri.nodetype = JFFS2_NODETYPE_INODE;
    ri.totlen = sizeof(ri);
    ri.ino = f.f->inocache->ino;
    ri.version = ++f.f->highest_version;
    ri.mode = S_IFREG | 0644;
    ri.isize = size;
    jffs2_fill_inode_crcs(&ri, nullptr);
    jffs2_full_dnode *md = jffs2_write_dnode(c, f.f, &ri, nullptr, 0, RESERVE_NORMAL);
    if (!IS_ERR(md)) {
        jffs2_fragtree_truncate(c, &f.f->fragtree, size);
        if (f.f->metadata) {
            jffs2_mark_node_obsolete(c, f.f->metadata->raw);
            jffs2_free_full_dnode(f.f->metadata);
        }
        f.f->metadata = md;
    }
    mutex_unlock(&f.f->sem);
    jffs2_reservation_done(c);
}

// A workload of node writes; after each step the tree it leaves, and the
// step in progress when the flash lost power (-1: none). With a write
// buffer every step ends with a flush, as fsync would: only then has it
// returned to its caller.
struct workload {
    std::vector<tree_state> states{tree_state{}};
    int cut_in = -1;
    medium *m = nullptr;

    void step(ram_mtd &flash, const tree_state &after)
    {
        if (m)
            (void)m->flush();
        if (flash.power_off && cut_in < 0)
            cut_in = (int)states.size();
        states.push_back(after);
    }

    void run(ram_mtd &flash)
    {
        medium mm(flash);
        m = &mm;
        ASSERT_EQ(0, mm.mount());
        step(flash, {});
        jffs2_mount_info *c = &mm.c;
        held root(c, 1);
        std::string one(3000, 'a'), two = noise(900, 5);
        {
            held a(c);
            create(c, root, a, "a");
            step(flash, {{"a", ""}});
            u32 w;
            (void)write(c, a, one, 0, 0, &w);
            step(flash, {{"a", one}});
            (void)write(c, a, "BBBB", 100, 3000, &w);
            one.replace(100, 4, "BBBB");
            step(flash, {{"a", one}});
            // An attribute set, then replaced: the old value or the new.
            (void)do_jffs2_setxattr(c, a.f->inocache, JFFS2_XPREFIX_USER, "k", "first", 5, 0);
            step(flash, {{"a", one}, {"a@k", "first"}});
            (void)do_jffs2_setxattr(c, a.f->inocache, JFFS2_XPREFIX_USER, "k", "second value", 12, 0);
            step(flash, {{"a", one}, {"a@k", "second value"}});
            truncate(c, a, 1000);
            one.resize(1000);
            step(flash, {{"a", one}, {"a@k", "second value"}});
        }
        u32 b_ino;
        {
            held b(c);
            b_ino = create(c, root, b, "b");
            step(flash, {{"a", one}, {"a@k", "second value"}, {"b", ""}});
            u32 w;
            (void)write(c, b, two, 0, 0, &w);
            step(flash, {{"a", one}, {"a@k", "second value"}, {"b", two}});
        }
        // A rename as the directory code writes one: the new name, then the
        // old one's deletion entry.
        (void)jffs2_write_link(c, root.f, b_ino, S_IFREG >> 12, reinterpret_cast<const u8 *>("c"), 1, 7);
        step(flash, {{"a", one}, {"a@k", "second value"}, {"b", two}, {"c", two}});
        (void)jffs2_write_unlink(c, root.f, reinterpret_cast<const u8 *>("b"), 1, nullptr, 8);
        step(flash, {{"a", one}, {"a@k", "second value"}, {"c", two}});
        {
            held a(c, 2);
            a.ii->vfs_inode.i_mode = S_IFREG | 0644;
            (void)jffs2_write_unlink(c, root.f, reinterpret_cast<const u8 *>("a"), 1, a.f, 9);
        }
        step(flash, {{"c", two}});
        m = nullptr;
    }
};

// NAND with 512-byte pages, programmed only through the write buffer.
ram_mtd_geometry nand_geometry()
{
    ram_mtd_geometry g;
    g.type = mtd_type_nand;
    g.size = SECTOR * NBLOCKS;
    g.erasesize = SECTOR;
    g.writesize = 512;
    g.oobsize = 16;
    g.oobavail = 8;
    g.flags = mtd_flag_writable;
    g.oob_methods = true;
    return g;
}

// For every word of the workload's programs, the same workload cut there,
// then a mount: it succeeds, the counters hold, every step that ended
// before the cut is there and the step in progress is wholly there or not.
TEST_F(Jffs2Write, a_power_cut_at_any_word_loses_only_the_step_in_progress)
{
    for (bool nand : {false, true}) {
        SCOPED_TRACE(nand ? "NAND with a write buffer" : "NOR");
        const ram_mtd_geometry geo = nand ? nand_geometry() : geometry();
        u64 words;
        {
            ram_mtd flash(geo);
            workload w;
            w.run(flash);
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            words = flash.words_programmed;
            medium m(flash);
            ASSERT_EQ(0, jffs2_mount_build(&m.c));
            EXPECT_EQ(w.states.back(), read_tree(&m.c));
            // Whole pages only, through the buffer.
            if (nand) {
                EXPECT_NE(nullptr, m.c.wbuf);
                EXPECT_EQ(0u, flash.last_write_len % 512);
            }
        }
        ASSERT_GT(words, 100u);
        for (u64 k = 0; k < words; k++) {
            ram_mtd flash(geo);
            flash.cut_after_words = (s64)k;
            workload w;
            w.run(flash);
            ASSERT_GE(w.cut_in, 0) << k;
            flash.power_off = false;
            flash.cut_after_words = -1;
            medium m(flash);
            // Cut before the first node was whole (NOR: while the medium was
            // being formatted, NAND: in the first node, its markers being
            // out of band): no valid node anywhere, and such a medium is
            // refused as one that is not JFFS2.
            seam_log_clear();
            int r = jffs2_mount_build(&m.c);
            if (w.cut_in == 1 || (nand && w.cut_in == 2 && r == -EIO &&
                                  strstr(seam_log(), "Cowardly refusing to erase blocks")))
                continue;
            ASSERT_EQ(0, r) << "cut after word " << k;
            m.check();
            tree_state got = read_tree(&m.c);
            const tree_state &before = w.states[(size_t)w.cut_in - 1], &after = w.states[(size_t)w.cut_in];
            EXPECT_TRUE(got == before || got == after) << "cut after word " << k << " in step " << w.cut_in;
        }
    }
}

} // namespace
