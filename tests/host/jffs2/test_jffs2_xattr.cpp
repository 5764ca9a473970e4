// Extended attributes on a RAM flash: shared datums and their reference
// nodes, replacement and removal across remounts, the size and buffer
// errors, listing by privilege, duplicate bindings left by an interrupted
// update, the reclaim of loaded names and values, summaries, and the
// collector moving both node kinds.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>
#include "support/ram_mtd.h"
#include "../../../fs/jffs2/vfs.h"
#include "../../../fs/jffs2/xattr.h"
#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/summary.h"
#include "jffs2/jffs2_held.h"
#include "jffs2/jffs2_image.h"
#include <morvu/dcache.h>
#include <morvu/sprintf.h>
#include <morvu/xattr.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/errno.h>

const char *seam_log();
void seam_log_clear();
extern bool seam_capable;

namespace {

using jffs2_test::create;
using jffs2_test::held;

constexpr u32 SECTOR = 0x10000;
constexpr u32 NBLOCKS = 16;

struct medium : jffs2_test::medium {
    super_block sb{};

    explicit medium(ram_mtd &flash) : jffs2_test::medium(&flash.mtd, SECTOR, NBLOCKS) { sb.s_fs_info = &c; }
    jffs2_inode_cache *ic(u32 ino) { return jffs2_inocache_find(&c, ino); }
    int set(u32 ino, int xprefix, const char *name, const std::string *value, int flags = 0)
    {
        return do_jffs2_setxattr(&c, ic(ino), xprefix, name, value ? value->data() : nullptr,
                                 value ? value->size() : 0, flags);
    }
    std::string get(u32 ino, int xprefix, const char *name, int *err = nullptr)
    {
        static char buf[8192];
        int n = jffs2_xattr_read(&c, ic(ino), xprefix, name, buf, sizeof(buf));
        if (err)
            *err = n < 0 ? n : 0;
        return n < 0 ? std::string() : std::string(buf, (size_t)n);
    }
};

// The valid nodes of a type on the flash, in flash order.
std::vector<u32> nodes_of(const ram_mtd &flash, u16 type)
{
    std::vector<u32> out;
    for (u32 ofs = 0; ofs + 12 <= flash.data.size();) {
        jffs2_node_header h;
        memcpy(&h, &flash.data[ofs], sizeof(h));
        if (h.magic != JFFS2_NODE_MAGIC || jffs2_hdr_crc(&h) != h.hdr_crc || h.totlen < 12) {
            ofs += 4;
            continue;
        }
        if (h.nodetype == type)
            out.push_back(ofs);
        ofs += PAD(h.totlen);
    }
    return out;
}

u32 put_xattr(std::vector<u8> &img, u32 ofs, u32 xid, u32 version, u8 xprefix, const std::string &name,
              const std::string &value)
{
    std::vector<u8> n(PAD(32 + (u32)name.size() + 1 + (u32)value.size()));
    auto *rx = reinterpret_cast<jffs2_raw_xattr *>(n.data());
    rx->magic = JFFS2_NODE_MAGIC;
    rx->nodetype = JFFS2_NODETYPE_XATTR;
    rx->totlen = (u32)n.size();
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(rx));
    rx->xid = xid;
    rx->version = version;
    rx->xprefix = xprefix;
    rx->name_len = (u8)name.size();
    rx->value_len = (u16)value.size();
    memcpy(rx->data, name.data(), name.size());
    memcpy(rx->data + name.size() + 1, value.data(), value.size());
    rx->data_crc = jffs2_crc(rx->data, name.size() + 1 + value.size());
    rx->node_crc = jffs2_crc(rx, 28);
    memcpy(&img[ofs], n.data(), n.size());
    return (u32)n.size();
}

u32 put_xref(std::vector<u8> &img, u32 ofs, u32 ino, u32 xid, u32 xseqno)
{
    jffs2_raw_xref rr{};
    rr.magic = JFFS2_NODE_MAGIC;
    rr.nodetype = JFFS2_NODETYPE_XREF;
    rr.totlen = sizeof(rr);
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(&rr));
    rr.ino = ino;
    rr.xid = xid;
    rr.xseqno = xseqno;
    rr.node_crc = jffs2_crc(&rr, 24);
    memcpy(&img[ofs], &rr, sizeof(rr));
    return sizeof(rr);
}

class Jffs2Xattr : public jffs2_test::flash_test<SECTOR, NBLOCKS> {
protected:
    void TearDown() override
    {
        seam_capable = true;
        flash_test::TearDown();
    }
    // Two files "a" and "b" under the root of an erased medium.
    void two_files(u32 *a, u32 *b)
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        held root(&m.c, 1);
        held fa(&m.c), fb(&m.c);
        *a = create(&m.c, root, fa, "a");
        *b = create(&m.c, root, fb, "b");
    }
    // The hand-made image: root entries for inodes 2 and 3, then nodes.
    std::vector<u8> image_with_files()
    {
        std::vector<u8> img(flash.data.size(), 0xff);
        u32 ofs = 0;
        ofs += jffs2_img::put_inode(img, ofs, 2, 1, "");
        ofs += jffs2_img::put_dirent(img, ofs, 1, 2, "a", 1);
        ofs += jffs2_img::put_inode(img, ofs, 3, 1, "");
        ofs += jffs2_img::put_dirent(img, ofs, 1, 3, "b", 2);
        next_ofs = ofs;
        return img;
    }
    u32 next_ofs = 0;
};

TEST_F(Jffs2Xattr, one_pair_on_two_inodes_shares_a_datum_and_outlives_a_remount)
{
    u32 a, b;
    two_files(&a, &b);
    const std::string v = "blue";
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "colour", &v));
        ASSERT_EQ(0, m.set(b, JFFS2_XPREFIX_USER, "colour", &v));
        EXPECT_EQ(v, m.get(a, JFFS2_XPREFIX_USER, "colour"));
        // A name in the other name space is another attribute.
        int err;
        m.get(a, JFFS2_XPREFIX_TRUSTED, "colour", &err);
        EXPECT_EQ(-ENODATA, err);
        m.check();
    }
    EXPECT_EQ(1u, nodes_of(flash, JFFS2_NODETYPE_XATTR).size());
    EXPECT_EQ(2u, nodes_of(flash, JFFS2_NODETYPE_XREF).size());
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        EXPECT_EQ(v, m.get(a, JFFS2_XPREFIX_USER, "colour"));
        EXPECT_EQ(v, m.get(b, JFFS2_XPREFIX_USER, "colour"));
        // Removal from one inode writes a dead reference; the datum stays.
        ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "colour", nullptr));
        int err;
        m.get(a, JFFS2_XPREFIX_USER, "colour", &err);
        EXPECT_EQ(-ENODATA, err);
        EXPECT_EQ(-ENODATA, m.set(a, JFFS2_XPREFIX_USER, "colour", nullptr));
        m.check();
    }
    const std::vector<u32> refs = nodes_of(flash, JFFS2_NODETYPE_XREF);
    ASSERT_EQ(3u, refs.size());
    jffs2_raw_xref last;
    memcpy(&last, &flash.data[refs.back()], sizeof(last));
    EXPECT_EQ(a, last.ino);
    EXPECT_EQ(1u, last.xseqno & XREF_DELETED_MARK);
    EXPECT_EQ(1u, nodes_of(flash, JFFS2_NODETYPE_XATTR).size());
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        int err;
        m.get(a, JFFS2_XPREFIX_USER, "colour", &err);
        EXPECT_EQ(-ENODATA, err);
        EXPECT_EQ(v, m.get(b, JFFS2_XPREFIX_USER, "colour"));
    }
}

TEST_F(Jffs2Xattr, replacing_a_value_and_the_create_and_replace_flags)
{
    u32 a, b;
    two_files(&a, &b);
    const std::string v1 = "one", v2 = "two";
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        EXPECT_EQ(-ENODATA, m.set(a, JFFS2_XPREFIX_USER, "k", &v1, XATTR_REPLACE));
        ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "k", &v1, XATTR_CREATE));
        EXPECT_EQ(-EEXIST, m.set(a, JFFS2_XPREFIX_USER, "k", &v2, XATTR_CREATE));
        ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "k", &v2, XATTR_REPLACE));
        EXPECT_EQ(v2, m.get(a, JFFS2_XPREFIX_USER, "k"));
        // The same pair set on b reuses the loaded datum of a.
        ASSERT_EQ(0, m.set(b, JFFS2_XPREFIX_USER, "k", &v2));
        EXPECT_EQ(v2, m.get(b, JFFS2_XPREFIX_USER, "k"));
    }
    // Two datums (one dead now), and no dead reference node for the
    // replaced binding: only the three live-binding writes.
    EXPECT_EQ(2u, nodes_of(flash, JFFS2_NODETYPE_XATTR).size());
    EXPECT_EQ(3u, nodes_of(flash, JFFS2_NODETYPE_XREF).size());
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    EXPECT_EQ(v2, m.get(a, JFFS2_XPREFIX_USER, "k"));
    EXPECT_EQ(v2, m.get(b, JFFS2_XPREFIX_USER, "k"));
    // Both bindings of a are found again; the older goes at first access.
    EXPECT_NE(nullptr, strstr(seam_log(), "complete building xattr subsystem, 2 of xdatum (0 unchecked, 0 orphan) "
                                          "and 3 of xref (0 dead, 0 orphan) found."))
        << seam_log();
    int refs = 0;
    for (jffs2_xattr_ref *r = m.ic(a)->xref; r; r = r->next)
        refs++;
    EXPECT_EQ(1, refs);
}

TEST_F(Jffs2Xattr, sizes_and_buffers)
{
    u32 a, b;
    two_files(&a, &b);
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    // A node that cannot fit a block less its clean marker is refused
    // before any space is taken.
    const u32 free_before = m.c.free_size;
    const std::string huge(SECTOR - 12 - 32 - 2 + 1, 'x');
    EXPECT_EQ(-ERANGE, m.set(a, JFFS2_XPREFIX_USER, "n", &huge));
    EXPECT_EQ(free_before, m.c.free_size);
    const std::string fits(SECTOR - 12 - 32 - 2 - 3, 'y');
    EXPECT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "n", &fits));

    const std::string v = "0123456789";
    ASSERT_EQ(0, m.set(b, JFFS2_XPREFIX_USER, "ten", &v));
    char small[4];
    EXPECT_EQ(-ERANGE, jffs2_xattr_read(&m.c, m.ic(b), JFFS2_XPREFIX_USER, "ten", small, sizeof(small)));
    EXPECT_EQ(10, jffs2_xattr_read(&m.c, m.ic(b), JFFS2_XPREFIX_USER, "ten", nullptr, 0));
    m.check();
}

TEST_F(Jffs2Xattr, trusted_names_are_listed_only_to_the_privileged)
{
    u32 a, b;
    two_files(&a, &b);
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    const std::string v = "v";
    ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "u", &v));
    ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_TRUSTED, "t", &v));
    held f(&m.c, a);
    f.ii->vfs_inode.i_sb = &m.sb;
    dentry d{};
    d.d_inode = &f.ii->vfs_inode;
    auto names = [&] {
        char buf[64];
        ssize_t n = jffs2_listxattr(&d, buf, sizeof(buf));
        std::set<std::string> out;
        for (ssize_t i = 0; i < n; i += (ssize_t)strlen(buf + i) + 1)
            out.insert(buf + i);
        EXPECT_EQ(n, jffs2_listxattr(&d, nullptr, 0));
        return out;
    };
    EXPECT_EQ((std::set<std::string>{"user.u", "trusted.t"}), names());
    seam_capable = false;
    EXPECT_EQ((std::set<std::string>{"user.u"}), names());
    seam_capable = true;
    char tiny[8];
    EXPECT_EQ(-ERANGE, jffs2_listxattr(&d, tiny, sizeof(tiny)));
}

TEST_F(Jffs2Xattr, duplicate_bindings_keep_the_later_sequence_number)
{
    std::vector<u8> img = image_with_files();
    u32 ofs = next_ofs;
    ofs += put_xattr(img, ofs, 1, 1, JFFS2_XPREFIX_USER, "k", "old");
    ofs += put_xattr(img, ofs, 2, 1, JFFS2_XPREFIX_USER, "k", "new");
    ofs += put_xref(img, ofs, 2, 2, 8);
    ofs += put_xref(img, ofs, 2, 1, 6);
    // An orphan binding to a missing inode and one to a missing datum.
    ofs += put_xref(img, ofs, 9, 1, 10);
    ofs += put_xref(img, ofs, 3, 7, 12);
    flash.data.assign(img.begin(), img.end());
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    EXPECT_NE(nullptr, strstr(seam_log(), "complete building xattr subsystem, 2 of xdatum (0 unchecked, 0 orphan) "
                                          "and 4 of xref (0 dead, 2 orphan) found."))
        << seam_log();
    EXPECT_EQ("new", m.get(2, JFFS2_XPREFIX_USER, "k"));
    int n = 0;
    for (jffs2_xattr_ref *r = m.ic(2)->xref; r; r = r->next)
        n++;
    EXPECT_EQ(1, n);
    EXPECT_TRUE(m.ic(2)->flags & ICACHE_XATTR_CHECKED);
    // New sequence numbers start above every one seen.
    EXPECT_EQ(12u, m.c.highest_xseqno);
    const std::string v = "x";
    ASSERT_EQ(0, m.set(3, JFFS2_XPREFIX_USER, "z", &v));
    EXPECT_EQ(3u, m.c.highest_xid);
    EXPECT_EQ(14u, m.c.highest_xseqno);
    m.check();
}

TEST_F(Jffs2Xattr, damaged_nodes_drop_their_bindings)
{
    std::vector<u8> img = image_with_files();
    u32 ofs = next_ofs;
    // Datum 1's data CRC is wrong: it is found, then refused when loaded.
    const u32 bad = ofs;
    ofs += put_xattr(img, ofs, 1, 1, JFFS2_XPREFIX_USER, "k", "value");
    img[bad + 32 + 2] ^= 0x20;
    ofs += put_xattr(img, ofs, 2, 1, JFFS2_XPREFIX_USER, "j", "fine");
    ofs += put_xref(img, ofs, 2, 1, 2);
    ofs += put_xref(img, ofs, 2, 2, 4);
    // A reference whose node CRC is wrong is dirt to the scan.
    const u32 bad_ref = ofs;
    ofs += put_xref(img, ofs, 3, 2, 6);
    img[bad_ref + 24] ^= 1;
    flash.data.assign(img.begin(), img.end());
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    EXPECT_NE(nullptr, strstr(seam_log(), "jffs2_scan_xref_node: node CRC failed at")) << seam_log();
    int err;
    m.get(2, JFFS2_XPREFIX_USER, "k", &err);
    EXPECT_EQ(-ENODATA, err);
    EXPECT_NE(nullptr, strstr(seam_log(), "node CRC failed (JFFS2_NODETYPE_XATTR) at")) << seam_log();
    EXPECT_EQ("fine", m.get(2, JFFS2_XPREFIX_USER, "j"));
    m.get(3, JFFS2_XPREFIX_USER, "j", &err);
    EXPECT_EQ(-ENODATA, err);
    m.check();
}

TEST_F(Jffs2Xattr, loaded_data_past_the_limit_is_reclaimed_sparing_recent_use)
{
    u32 a, b;
    two_files(&a, &b);
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    m.c.xdatum_mem_limit = 4096;
    const std::string v(500, 'v');
    char name[8];
    // The ninth passes the limit: the pass takes the recent-use mark of
    // every datum and unloads none. The tenth is spared; older ones go
    // until 80 % of the usage is left.
    for (int i = 0; i < 9; i++) {
        snprintf(name, sizeof(name), "n%d", i);
        ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, name, &v));
    }
    EXPECT_EQ(9u * 503, m.c.xdatum_mem_usage);
    EXPECT_NE(nullptr, strstr(seam_log(), "xdatum_mem_usage from 4527 byte to 4527 byte (0 byte reclaimed)"))
        << seam_log();
    ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "n9", &v));
    EXPECT_LE(m.c.xdatum_mem_usage, 10u * 503 * 4 / 5);
    EXPECT_NE(nullptr, m.ic(a)->xref->xd->xname); // the newest binding's datum
    // Unloaded data comes back from flash.
    for (int i = 0; i < 10; i++) {
        snprintf(name, sizeof(name), "n%d", i);
        EXPECT_EQ(v, m.get(a, JFFS2_XPREFIX_USER, name)) << name;
    }
    EXPECT_LE(m.c.xdatum_mem_usage, 4096u + 503);
}

TEST_F(Jffs2Xattr, summaries_carry_both_node_kinds)
{
    u32 a, b;
    two_files(&a, &b);
    const std::string v(3000, 's');
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        // Enough datums to close the first blocks with summaries.
        char name[8];
        for (int i = 0; i < 50; i++) {
            snprintf(name, sizeof(name), "s%d", i);
            const std::string value = v + name;
            ASSERT_EQ(0, m.set(i % 2 ? a : b, JFFS2_XPREFIX_USER, name, &value));
        }
        m.check();
    }
    ASSERT_FALSE(nodes_of(flash, JFFS2_NODETYPE_SUMMARY).empty());
    seam_log_clear();
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    // Datums known from a summary wait for their check; a full scan
    // would have read their headers.
    EXPECT_FALSE(list_empty(&m.c.unchecked_datum_list));
    char name[8];
    for (int i = 0; i < 50; i++) {
        snprintf(name, sizeof(name), "s%d", i);
        EXPECT_EQ(v + name, m.get(i % 2 ? a : b, JFFS2_XPREFIX_USER, name)) << name;
    }
    // Datums from summaries are checked by the collector's first pass.
    EXPECT_EQ(0, jffs2_garbage_collect_pass(&m.c));
    EXPECT_EQ(1, jffs2_xattr_verify_pending(&m.c));
    m.check();
}

TEST_F(Jffs2Xattr, the_collector_moves_datums_and_references)
{
    u32 a, b;
    two_files(&a, &b);
    const std::string v(2000, 'g');
    char name[8];
    {
        medium m(flash);
        ASSERT_EQ(0, m.mount());
        for (int i = 0; i < 6; i++) {
            snprintf(name, sizeof(name), "g%d", i);
            const std::string value = v + name;
            ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, name, &value));
        }
        ASSERT_EQ(0, m.set(a, JFFS2_XPREFIX_USER, "g5", nullptr));
        jffs2_xattr_ref *dead = m.c.dead_xref_list;
        ASSERT_NE(nullptr, dead);
        mutex_lock(&m.c.alloc_sem);
        // A node that is not the newest of its record only goes.
        jffs2_node_ref *older = dead->node->next_of_owner;
        ASSERT_EQ(0, jffs2_garbage_collect_xattr_ref(&m.c, dead, older));
        EXPECT_TRUE(ref_obsolete(older));
        for (jffs2_xattr_ref *r = m.ic(a)->xref; r; r = r->next) {
            jffs2_node_ref *d = r->xd->node, *x = r->node;
            ASSERT_EQ(0, jffs2_garbage_collect_xattr_datum(&m.c, r->xd, d));
            ASSERT_EQ(0, jffs2_garbage_collect_xattr_ref(&m.c, r, x));
            EXPECT_TRUE(ref_obsolete(d));
            EXPECT_TRUE(ref_obsolete(x));
            EXPECT_NE(d, r->xd->node);
            EXPECT_EQ(2u, r->xd->version);
        }
        mutex_unlock(&m.c.alloc_sem);
        m.check();
    }
    // A remount takes the moved copies, the newer versions.
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    for (int i = 0; i < 5; i++) {
        snprintf(name, sizeof(name), "g%d", i);
        EXPECT_EQ(v + name, m.get(a, JFFS2_XPREFIX_USER, name)) << name;
    }
    int live = 0;
    for (jffs2_xattr_ref *r = m.ic(a)->xref; r; r = r->next, live++)
        EXPECT_EQ(2u, r->xd->version);
    EXPECT_EQ(5, live);
    int err;
    m.get(a, JFFS2_XPREFIX_USER, "g5", &err);
    EXPECT_EQ(-ENODATA, err);
}

// An image mkfs.jffs2 made with --with-xattr from a tree with attributes:
// every value reads back, the pair on two files is one datum, and the
// tool's second binding of the directory's attribute is reduced to one.
TEST_F(Jffs2Xattr, an_image_made_with_attributes_by_the_real_tool_reads_them_back)
{
    const bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    std::ifstream in(std::string(MORVU_JFFS2_FIXTURES) + (big_endian ? "/xattr-be.img" : "/xattr-le.img"),
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    std::vector<u8> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(flash.data.size(), img.size());
    flash.data.assign(img.begin(), img.end());
    medium m(flash);
    ASSERT_EQ(0, m.mount());
    EXPECT_FALSE(strstr(seam_log(), "CRC")) << seam_log();
    u32 a, c, dir, b;
    {
        held root(&m.c, 1);
        ASSERT_EQ(0, root.ret);
        a = root.lookup("a");
        c = root.lookup("c");
        dir = root.lookup("dir");
        held d(&m.c, dir);
        ASSERT_EQ(0, d.ret);
        b = d.lookup("b");
    }
    ASSERT_TRUE(a && c && dir && b);
    std::string long_value;
    for (int i = 0; i < 300; i++)
        long_value += (char)(65 + i % 26);
    EXPECT_EQ("blue", m.get(a, JFFS2_XPREFIX_USER, "colour"));
    EXPECT_EQ("lead", m.get(a, JFFS2_XPREFIX_TRUSTED, "owner"));
    EXPECT_EQ("blue", m.get(b, JFFS2_XPREFIX_USER, "colour"));
    EXPECT_EQ(long_value, m.get(dir, JFFS2_XPREFIX_USER, "long"));
    int err = 0;
    EXPECT_EQ("", m.get(c, JFFS2_XPREFIX_USER, "colour", &err));
    EXPECT_EQ(-ENODATA, err);
    EXPECT_EQ("", m.get(a, JFFS2_XPREFIX_TRUSTED, "colour", &err));
    EXPECT_EQ(-ENODATA, err);
    auto colour = [&](u32 ino) -> jffs2_xattr_datum * {
        for (jffs2_xattr_ref *r = m.ic(ino)->xref; r; r = r->next)
            if (r->xd->name_len == 6 && !memcmp(r->xd->xname, "colour", 6))
                return r->xd;
        return nullptr;
    };
    ASSERT_NE(nullptr, colour(a));
    EXPECT_EQ(colour(a), colour(b));
    int refs = 0;
    for (jffs2_xattr_ref *r = m.ic(dir)->xref; r; r = r->next)
        refs++;
    EXPECT_EQ(1, refs);
    m.check();
}

} // namespace
