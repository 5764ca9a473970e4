// Reading inodes after a mount build: versions resolving overlaps, a bad
// data CRC falling back to the older node, pristine copies, entries, the
// special inodes, and images of the real tool read file by file.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include "jffs2/jffs2_image.h"
#include "support/ram_mtd.h"
#include "jffs2/jffs2_held.h"
#include "../../../fs/jffs2/nodelist.h"
#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/summary.h"
#include <morvu/mm_util.h>
#include <morvu/namei.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/errno.h>

// The log these functions share is searched by substring after a read. It is emptied before each
// test, and again inside tests that mount several damaged images, so that a message left by one
// case cannot satisfy the next.
const char *seam_log();
void seam_log_clear();

namespace {

using namespace jffs2_img;

constexpr u32 SECTOR = 0x10000;
// The image vector, the RAM flash and the mounted medium are all sized from these two constants,
// 0x10000 * 16 = 0x100000 bytes, and have to agree.
constexpr u32 NBLOCKS = 16;

// The flash comes first, so that the mount record can name it.
struct image_flash {
    ram_mtd flash;

    // Takes its own copy of the image, so a test must do its damage before constructing this;
    // later writes to the test's vector do not reach the flash. A short image is padded with 0xff,
    // the erased state, and one longer than the flash would be cut.
    explicit image_flash(const std::vector<u8> &image) : flash(geometry())
    {
        flash.data = image;
        flash.data.resize(SECTOR * NBLOCKS, 0xff);
    }
    // Static because it runs in the initialiser of flash, before the object has any constructed
    // member to use.
    static ram_mtd_geometry geometry()
    {
        ram_mtd_geometry g;
        g.size = SECTOR * NBLOCKS;
        g.erasesize = SECTOR;
        return g;
    }
};

// Bases are constructed in the order listed and destroyed in reverse, so flash.mtd exists before
// the medium takes its address and outlives it. Swapping the two bases would hand over a pointer
// into an unconstructed object.
struct mounted : image_flash, jffs2_test::medium {
    explicit mounted(const std::vector<u8> &image)
        : image_flash(image), jffs2_test::medium(&flash.mtd, SECTOR, NBLOCKS)
    {
    }
    void check_accounting() { check(); }
};

// One inode read into memory, torn down again when it goes.
struct reader {
    jffs2_mount_info *c;
    jffs2_core_inode f{};
    int ret;
    jffs2_raw_inode latest{};

    // Keeps the result in ret instead of asserting, because several tests expect the read to fail.
    // The semaphore and the empty tree have to be set up before jffs2_do_read_inode, which is
    // called with f.sem held.
    reader(mounted &m, u32 ino) : c(&m.c)
    {
        mutex_init(&f.sem);
        f.fragtree = RB_ROOT;
        mutex_lock(&f.sem);
        ret = jffs2_do_read_inode(c, &f, ino, &latest);
        mutex_unlock(&f.sem);
    }
    // Runs after failed reads too, so whatever state an error leaves in f must be fit for
    // teardown. Tests close the reader's scope on purpose when they want the effects of teardown,
    // and the link target is released here separately.
    ~reader()
    {
        jffs2_inode_teardown(c, &f);
        kfree(f.target);
    }
    // Reads the whole file as sized by latest.isize, so the size found by the inode read decides
    // how much is compared. The '?' filling makes a byte that the read never wrote show up as a
    // difference.
    std::string data()
    {
        std::string out(latest.isize, '?');
        EXPECT_EQ(0, jffs2_inode_range_read(c, &f, reinterpret_cast<u8 *>(out.data()), 0, latest.isize));
        return out;
    }
    // Deletion entries are not filtered out: a deleted name appears with inode number 0. A test
    // that asks whether a name is live has to look at the number and not just at the key.
    std::map<std::string, u32> names()
    {
        std::map<std::string, u32> out;
        for (jffs2_name_entry *fd = f.dents; fd; fd = fd->next)
            out[(const char *)fd->name] = fd->ino;
        return out;
    }
};

// Field order matters, since the tests fill this positionally: a fifth value is isize and not
// dsize. ~0u serves as the "not given" mark because 0 is a meaningful isize, used by the symlink
// case.
struct inode_spec {
    u32 ino, version, offset;
    std::string data;
    u32 isize = ~0u; // ~0: offset + data length
    u32 mode = S_IFREG | 0644;
    u32 dsize = ~0u; // ~0: the data length
};

// Builds the node in a zeroed buffer, so header fields not set below are 0, then copies it into
// the image. The caller must leave room for it at ofs. The return value is the padded length to
// advance by, not an offset.
u32 put_node(std::vector<u8> &img, u32 ofs, const inode_spec &s)
{
    std::vector<u8> n(sizeof(jffs2_raw_inode) + s.data.size());
    auto *ri = reinterpret_cast<jffs2_raw_inode *>(n.data());
    ri->magic = JFFS2_NODE_MAGIC;
    ri->nodetype = JFFS2_NODETYPE_INODE;
    ri->totlen = (u32)n.size();
    ri->ino = s.ino;
    ri->version = s.version;
    ri->mode = s.mode;
    // By default the file ends where this node ends: offset 300 with 300 bytes gives 600. A node
    // written into the middle of a longer file needs an explicit isize, or as the newest version
    // it would shorten the file.
    ri->isize = s.isize != ~0u ? s.isize : s.offset + (u32)s.data.size();
    ri->offset = s.offset;
    ri->csize = (u32)s.data.size();
    ri->dsize = s.dsize != ~0u ? s.dsize : ri->csize;
    ri->compr = JFFS2_COMPR_NONE;
    memcpy(ri->data, s.data.data(), s.data.size());
    // Has to come after every header field and the data are in place, since the checksums are
    // taken over them. Tests that want a bad CRC change the image afterwards.
    jffs2_fill_inode_crcs(ri, ri->data);
    // Only totlen bytes are copied; the padding up to the next node keeps the 0xff already in the
    // image.
    memcpy(&img[ofs], n.data(), n.size());
    return PAD(ri->totlen);
}

// Tests lay out nodes in img through node() and dirent(), optionally flip bytes, then construct a
// mounted from it, run jffs2_mount_build and open readers. The slab caches and compressors have to
// be up before any of that.
class Jffs2ReadInode : public testing::Test {
protected:
    std::vector<u8> img = std::vector<u8>(SECTOR * NBLOCKS, 0xff);
    // Next free offset in img, advanced by node() and dirent(). Write order on flash is therefore
    // call order, which some tests use to separate position from version.
    u32 at = 0;

    void SetUp() override
    {
        ASSERT_EQ(0, jffs2_create_slab_caches());
        ASSERT_EQ(0, jffs2_compressors_init());
        seam_log_clear();
        at = put_cleanmarker(img, 0);
    }
    // Runs after the test body has returned, so the body's readers and mounts have already given
    // back their objects when the caches are destroyed.
    void TearDown() override
    {
        jffs2_compressors_exit();
        jffs2_destroy_slab_caches();
    }
    // Returns where the node starts, not where the next one goes, so that a test can damage it or
    // look it up with obsolete_at().
    u32 node(const inode_spec &s)
    {
        u32 here = at;
        at += put_node(img, at, s);
        return here;
    }
    u32 dirent(u32 pino, u32 ino, const std::string &name, u32 version, u8 type = 8)
    {
        u32 here = at;
        at += put_dirent(img, at, pino, ino, name, version, type);
        return here;
    }
    bool logged(const char *s) { return strstr(seam_log(), s) != nullptr; }
    // Walks the inode's chain of node references, which ends by pointing back at the inode cache
    // itself and not at null. The inode must be in the cache, as ic is used unchecked. Obsolete
    // references are expected to stay on the chain; an offset not found there is recorded as a
    // test failure.
    static bool obsolete_at(mounted &m, u32 ino, u32 ofs)
    {
        jffs2_inode_cache *ic = jffs2_inocache_find(&m.c, ino);
        for (jffs2_node_ref *r = ic->nodes; r != reinterpret_cast<jffs2_node_ref *>(ic); r = r->next_of_owner)
            if (ref_offset(r) == ofs)
                return ref_obsolete(r);
        ADD_FAILURE() << "no node at " << ofs;
        return false;
    }
};

TEST_F(Jffs2ReadInode, newer_versions_win_where_they_overlap)
{
    dirent(1, 2, "a", 1);
    dirent(1, 3, "b", 2);
    dirent(1, 4, "c", 3);
    // Ino 2: version 5 then 7 over [0, 4096): only 7 survives.
    u32 v5 = node({2, 5, 0, std::string(4096, 'o')});
    u32 v7 = node({2, 7, 0, std::string(4096, 'n')});
    // Ino 3: version 4 inside version 3 splits it; written newest first.
    node({3, 4, 100, std::string(100, 'y'), 4096});
    node({3, 3, 0, std::string(4096, 'x')});
    // Ino 4: the newer node's data CRC is bad, the older one is read.
    node({4, 1, 0, std::string(200, 'p')});
    u32 bad = node({4, 2, 0, std::string(200, 'q')});
    // Flips a bit past the header and after the CRCs were computed, so the header still checks out
    // and only the data CRC fails.
    img[bad + sizeof(jffs2_raw_inode) + 7] ^= 1;

    mounted m(img);
    ASSERT_EQ(0, jffs2_mount_build(&m.c));
    {
        reader r(m, 2);
        ASSERT_EQ(0, r.ret);
        EXPECT_EQ(std::string(4096, 'n'), r.data());
        EXPECT_EQ(7u, r.latest.version);
        EXPECT_EQ(7u, r.f.highest_version);
        EXPECT_TRUE(obsolete_at(m, 2, v5));
        EXPECT_FALSE(obsolete_at(m, 2, v7));
    }
    {
        reader r(m, 3);
        ASSERT_EQ(0, r.ret);
        // Version 4 covers [100, 200) and version 3 shows on both sides: 100 + 100 + 3896 = 4096.
        // The newer node was given isize 4096 explicitly; the default of 200 would have made
        // data() stop there.
        EXPECT_EQ(std::string(100, 'x') + std::string(100, 'y') + std::string(3896, 'x'), r.data());
        u32 frags = 0;
        for (jffs2_node_frag *fr = frag_first(&r.f.fragtree); fr; fr = frag_next(fr))
            frags++;
        // One older node in two pieces around the newer one: [0, 100), [100, 200) and [200, 4096).
        EXPECT_EQ(3u, frags);
    }
    {
        reader r(m, 4);
        ASSERT_EQ(0, r.ret);
        EXPECT_EQ(std::string(200, 'p'), r.data());
        EXPECT_TRUE(logged("wrong data CRC in data node")) << seam_log();
        EXPECT_TRUE(obsolete_at(m, 4, bad));
    }
    m.check_accounting();
    // Everything read was checked; nothing is left unchecked.
    EXPECT_EQ(0u, m.c.unchecked_size);
}

// Both nodes carry version 3 and the same bytes, so the version cannot choose between them and the
// content would read the same either way. Only the obsolete marks tell which one was kept.
TEST_F(Jffs2ReadInode, a_pristine_copy_of_a_good_node_is_dropped)
{
    dirent(1, 2, "a", 1);
    u32 orig = node({2, 3, 0, "same data"});
    u32 copy = node({2, 3, 0, "same data"});
    mounted m(img);
    ASSERT_EQ(0, jffs2_mount_build(&m.c));
    reader r(m, 2);
    ASSERT_EQ(0, r.ret);
    EXPECT_EQ("same data", r.data());
    // The later-linked copy is met first; it stays, the other goes.
    EXPECT_TRUE(obsolete_at(m, 2, orig));
    EXPECT_FALSE(obsolete_at(m, 2, copy));
}

TEST_F(Jffs2ReadInode, directories_entries_and_faked_modes)
{
    dirent(1, 2, "dir", 1, 4);
    // Ino 2 has entries but no inode node; its entries: one replaced by a
    // later version, one deletion entry.
    dirent(2, 3, "f", 1);
    dirent(2, 4, "g", 2);
    dirent(2, 5, "f", 3);
    dirent(2, 0, "g", 4);
    node({3, 1, 0, "x"});
    node({5, 1, 0, "y"});
    mounted m(img);
    ASSERT_EQ(0, jffs2_mount_build(&m.c));
    reader r(m, 2);
    ASSERT_EQ(0, r.ret);
    EXPECT_TRUE(logged("no data nodes found for ino #2")) << seam_log();
    EXPECT_EQ(S_IFDIR | 0755u, r.latest.mode);
    EXPECT_EQ(0u, r.latest.isize);
    EXPECT_EQ(0u, r.latest.mtime);
    // "f" resolves to version 3 (inode 5) over version 1 (inode 3). The deletion of "g" at version
    // 4 beats version 2 but stays in the list with inode 0.
    std::map<std::string, u32> want = {{"f", 5}, {"g", 0}};
    EXPECT_EQ(want, r.names());
    // With no inode node to take it from, the highest version comes from the entries, whose
    // versions run from 1 to 4.
    EXPECT_EQ(4u, r.f.highest_version);
    m.check_accounting();
}

TEST_F(Jffs2ReadInode, special_inodes)
{
    // Each row gives the nodes of inode 2, the expected result and, unless null, a text the log
    // must contain. The 254 and 255 byte links stand on either side of the length limit.
    struct {
        const char *name;
        std::vector<inode_spec> nodes;
        int ret;
        const char *message;
    } cases[] = {
        {"link isize 0 takes dsize", {{2, 1, 0, "target", 0, S_IFLNK | 0777}}, 0, nullptr},
        {"254-byte link", {{2, 1, 0, std::string(254, 't'), ~0u, S_IFLNK | 0777}}, 0, nullptr},
        {"255-byte link", {{2, 1, 0, std::string(255, 't'), ~0u, S_IFLNK | 0777}}, -ENAMETOOLONG, nullptr},
        {"device", {{2, 1, 0, std::string("\x04\x40", 2), ~0u, S_IFCHR | 0600}}, 0, nullptr},
        {"device in two nodes",
         {{2, 1, 0, "ab", ~0u, S_IFBLK | 0600}, {2, 2, 4, "cd", ~0u, S_IFBLK | 0600}},
         -EIO,
         "had more than one node"},
        {"device without data", {{2, 1, 0, "", ~0u, S_IFCHR | 0600}}, -EIO, "had metadata node"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The rows share img, so the previous row's nodes must be erased and at rewound, or they
        // would be mounted along with the new ones.
        std::fill(img.begin(), img.end(), 0xff);
        at = put_cleanmarker(img, 0);
        seam_log_clear();
        dirent(1, 2, "s", 1, 2);
        for (auto &s : k.nodes)
            node(s);
        mounted m(img);
        ASSERT_EQ(0, jffs2_mount_build(&m.c));
        reader r(m, 2);
        EXPECT_EQ(k.ret, r.ret);
        if (k.message) {
            EXPECT_TRUE(logged(k.message)) << seam_log();
        }
        if (r.ret)
            continue;
        const inode_spec &s = k.nodes[0];
        // A link or device keeps its single node as metadata, outside the fragment tree, which
        // must stay empty.
        ASSERT_NE(nullptr, r.f.metadata);
        EXPECT_TRUE(RB_EMPTY_ROOT(&r.f.fragtree));
        // For the first row the node itself says isize 0, yet 6 is expected here, the length of
        // "target".
        EXPECT_EQ(s.data.size(), r.latest.isize);
        if ((s.mode & S_IFMT) == S_IFLNK) {
            EXPECT_EQ(s.data, (const char *)r.f.target);
        }
    }
}

TEST_F(Jffs2ReadInode, missing_inodes_and_the_root)
{
    // An inode that loses its only node to a bad data CRC is gone; the
    // root of a medium holding only a clean marker is an empty directory
    // made up for it.
    dirent(1, 2, "a", 1);
    u32 bad = node({2, 1, 0, "data"});
    img[bad + sizeof(jffs2_raw_inode)] ^= 1;
    mounted m(img);
    ASSERT_EQ(0, jffs2_mount_build(&m.c));
    {
        reader r(m, 7);
        // Nothing on the medium mentions inode 7, so it is unknown. Inode 2 below still has an
        // entry and a node on flash, but no usable one, and gives a different error.
        EXPECT_EQ(-ENOENT, r.ret);
    }
    {
        reader r(m, 2);
        EXPECT_EQ(-EIO, r.ret);
        EXPECT_TRUE(logged("no data nodes found for ino #2")) << seam_log();
    }
    // The first mount still exists but has its own copy of the image, so reusing img does not
    // disturb it.
    std::fill(img.begin(), img.end(), 0xff);
    put_cleanmarker(img, 0);
    mounted empty(img);
    ASSERT_EQ(0, jffs2_mount_build(&empty.c));
    reader root(empty, 1);
    ASSERT_EQ(0, root.ret);
    EXPECT_EQ(S_IFDIR | 0755u, root.latest.mode);
    EXPECT_TRUE(root.names().empty());
}

TEST_F(Jffs2ReadInode, tearing_down_an_unlinked_inode_obsoletes_its_nodes)
{
    dirent(1, 2, "a", 1);
    u32 n1 = node({2, 1, 0, std::string(300, 'a')});
    u32 n2 = node({2, 2, 300, std::string(300, 'b')});
    mounted m(img);
    ASSERT_EQ(0, jffs2_mount_build(&m.c));
    {
        reader r(m, 2);
        ASSERT_EQ(0, r.ret);
    }
    // A linked inode keeps its nodes across a read and teardown.
    EXPECT_FALSE(obsolete_at(m, 2, n1));
    EXPECT_FALSE(obsolete_at(m, 2, n2));
    {
        reader r(m, 2);
        ASSERT_EQ(0, r.ret);
        EXPECT_EQ(std::string(300, 'a') + std::string(300, 'b'), r.data());
        // Unlinked while in memory: its teardown obsoletes the nodes.
        r.f.inocache->parent_or_nlink = 0;
    }
    // Valid only once the reader's scope has closed, as the teardown does the marking. The lookup
    // also relies on the inode cache still being found afterwards with its references in place.
    EXPECT_TRUE(obsolete_at(m, 2, n1));
    EXPECT_TRUE(obsolete_at(m, 2, n2));
    m.check_accounting();
    // The clean marker and the root's entry are all that is in use.
    EXPECT_EQ(12u + 44u, m.c.used_size + m.c.unchecked_size);
}

// The images of the real tool, read back inode by inode from the root.
std::vector<u8> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // A missing file is recorded as a failure but does not stop the test; the caller goes on with
    // an empty vector.
    EXPECT_TRUE(f.good()) << path;
    return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Picks the image in the host's own byte order; on a little-endian host the kind "sum" becomes
// "sum-le.img".
const bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

std::vector<u8> fixture(const char *kind)
{
    return slurp(std::string(MORVU_JFFS2_FIXTURES) + "/" + kind + (big_endian ? "-be.img" : "-le.img"));
}

// Records files under their full path and links as "->" plus the target. Directories get no entry
// of their own and show only through their contents. The ASSERTs leave just the current call, so
// after a failure the callers carry on with the remaining names.
void walk(mounted &m, u32 ino, const std::string &prefix, std::map<std::string, std::string> &files)
{
    std::map<std::string, u32> names;
    {
        reader r(m, ino);
        ASSERT_EQ(0, r.ret) << prefix;
        // Copies the names out so that the directory's reader is torn down before any child is
        // read. The dir flag below serves the same end, letting the child's reader go before the
        // recursion.
        names = r.names();
    }
    for (auto &[name, child] : names) {
        std::string path = prefix + name;
        bool dir;
        {
            reader k(m, child);
            ASSERT_EQ(0, k.ret) << path;
            dir = (k.latest.mode & S_IFMT) == S_IFDIR;
            if ((k.latest.mode & S_IFMT) == S_IFLNK)
                files[path] = std::string("->") + (const char *)k.f.target;
            else if (!dir)
                files[path] = k.data();
        }
        if (dir)
            walk(m, child, path + "/", files);
    }
}

TEST_F(Jffs2ReadInode, images_of_the_real_tool_read_back_equal_to_their_tree)
{
    std::map<std::string, std::string> want;
    for (const char *name : {"noise", "big", "runs", "text", "empty", "dir/small", "dir/sub/page"}) {
        std::vector<u8> d = slurp(std::string(MORVU_JFFS2_FIXTURES) + "/tree/" + name);
        want[name] = std::string(d.begin(), d.end());
    }
    want["link"] = "->dir/small";
    for (const char *kind : {"rtime", "sum"}) {
        SCOPED_TRACE(kind);
        mounted m(fixture(kind));
        ASSERT_EQ(0, jffs2_mount_build(&m.c));
        std::map<std::string, std::string> got;
        walk(m, 1, "", got);
        // Equal counts plus finding every wanted path below prove the two sets of paths are the
        // same; without this, extra files in the image would go unnoticed.
        ASSERT_EQ(want.size(), got.size());
        for (auto &[path, content] : want) {
            ASSERT_TRUE(got.count(path)) << path;
            const std::string &g = got[path];
            // The form with both end iterators stops at the shorter string, so contents of
            // different length are compared without running past either one.
            size_t diff = std::mismatch(content.begin(), content.end(), g.begin(), g.end()).first - content.begin();
            EXPECT_TRUE(content == g) << path << ": " << g.size() << " bytes of " << content.size()
                                      << ", first difference at " << diff;
        }
        m.check_accounting();
        EXPECT_FALSE(logged("CRC")) << seam_log();
    }
}

TEST_F(Jffs2ReadInode, a_summarised_entry_name_is_checked_when_read)
{
    // Damage a name on flash behind a good summary: the scan never reads
    // it, the directory's read must drop the entry even when the name came
    // with the first read.
    std::vector<u8> image = fixture("sum");
    jffs2_sum_marker mk;
    // The last 8 bytes of the first block hold the marker that says where the summary starts.
    // Being block 0, offsets within the block serve directly as indexes into the image.
    memcpy(&mk, &image[SECTOR - 8], 8);
    ASSERT_EQ(JFFS2_SUM_MAGIC, mk.magic);
    u32 p = mk.offset + sizeof(jffs2_raw_summary);
    jffs2_sum_dirent_flash d{};
    // Finds the first entry record. Each record starts with its 16-bit type; inode records have a
    // fixed size and are stepped over, and another type ends the test because its length is not
    // known here.
    for (;;) {
        u16 t;
        memcpy(&t, &image[p], 2);
        if (t == JFFS2_NODETYPE_DIRENT) {
            memcpy(&d, &image[p], sizeof(d));
            break;
        }
        ASSERT_EQ(JFFS2_NODETYPE_INODE, t);
        p += sizeof(jffs2_sum_inode_flash);
    }
    std::string name((const char *)&image[p + sizeof(d)], d.nsize);
    // Changes the first byte of the name in the node itself; the summary's copy of the name and
    // the stored name CRC stay as they were.
    image[d.offset + sizeof(jffs2_raw_dirent)] ^= 0x20;

    mounted m(image);
    ASSERT_EQ(0, jffs2_mount_build(&m.c));
    // Read in whole pages, the name arrives with the entry's header.
    init_rwsem(&m.c.wbuf_sem);
    // Set only after the mount build, so it affects just the reads that follow.
    m.c.wbuf_pagesize = 512;
    reader r(m, d.pino);
    ASSERT_EQ(0, r.ret);
    EXPECT_TRUE(logged("name CRC failed on dirent node")) << seam_log();
    EXPECT_EQ(0u, r.names().count(name));
    m.check_accounting();
}

TEST_F(Jffs2ReadInode, a_read_entry_name_ends_at_its_first_zero_byte)
{
    // A name written with a zero byte in it, its CRC over every stored
    // byte, behind a summary that never had the scan read it: the entry is
    // the part before the zero, as the scan would have made it; a name
    // that starts with zero is dirt.
    std::vector<u8> fresh = fixture("sum");
    jffs2_sum_marker mk;
    memcpy(&mk, &fresh[SECTOR - 8], 8);
    ASSERT_EQ(JFFS2_SUM_MAGIC, mk.magic);
    u32 p = mk.offset + sizeof(jffs2_raw_summary);
    jffs2_sum_dirent_flash d{};
    for (;;) {
        u16 t;
        memcpy(&t, &fresh[p], 2);
        if (t == JFFS2_NODETYPE_DIRENT) {
            memcpy(&d, &fresh[p], sizeof(d));
            break;
        }
        ASSERT_EQ(JFFS2_NODETYPE_INODE, t);
        p += sizeof(jffs2_sum_inode_flash);
    }
    // The loop below puts a zero at index 1, which must lie within the name.
    ASSERT_GE(d.nsize, 2);
    const std::string name((const char *)&fresh[p + sizeof(d)], d.nsize);
    for (u32 zero_at : {1u, 0u}) {
        SCOPED_TRACE(zero_at);
        std::vector<u8> image = fresh;
        auto *rd = reinterpret_cast<jffs2_raw_dirent *>(&image[d.offset]);
        rd->name[zero_at] = 0;
        // Recomputed over the full nsize, zero included, so that the name passes its CRC check and
        // the read gets as far as looking at the zero.
        rd->name_crc = jffs2_crc(rd->name, rd->nsize);
        seam_log_clear();
        mounted m(image);
        ASSERT_EQ(0, jffs2_mount_build(&m.c));
        reader r(m, d.pino);
        ASSERT_EQ(0, r.ret);
        std::map<std::string, u32> names = r.names();
        EXPECT_EQ(0u, names.count(name));
        if (zero_at) {
            EXPECT_TRUE(logged("has zeroes in name. Truncating to 1 chars")) << seam_log();
            ASSERT_EQ(1u, names.count(name.substr(0, zero_at)));
            EXPECT_EQ(u32(d.ino), names[name.substr(0, zero_at)]);
            for (jffs2_name_entry *fd = r.f.dents; fd; fd = fd->next) {
                if (fd->ino == d.ino) {
                    // The hash must be that of the shortened name; one taken over all stored bytes
                    // would not match the name the entry now has.
                    EXPECT_EQ(full_name_hash(nullptr, name.data(), zero_at), fd->nhash);
                }
            }
        } else {
            EXPECT_TRUE(logged("has zero at start of name")) << seam_log();
            // Searches by inode number, since an entry wrongly kept would have an empty name and a
            // check for the original name would miss it.
            for (jffs2_name_entry *fd = r.f.dents; fd; fd = fd->next)
                EXPECT_NE(u32(d.ino), fd->ino);
        }
        m.check_accounting();
    }
}

} // namespace
