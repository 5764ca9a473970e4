// Squashfs over images made by mksquashfs and gensquashfs: listings and
// bytes against unsquashfs, the super block's checks, damaged tables and
// blocks, the block reader's bounds, the index cache and file handles.
#include <gtest/gtest.h>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <set>
#include <sstream>
#include <unistd.h>
#include "fs/squashfs_fixture.h"
#include <morvu/exportfs.h>
#include <morvu/statfs.h>
#include <morvu/kdev_t.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>

const char *seam_log();
void seam_log_clear();

namespace {

// Each case runs in a child of its own over a world of its own (pages,
// per-CPU areas, object caches and hashes): the other host tests reset
// that state as they go. The child's failures decide its exit code.
[[noreturn]] void run_in_world(void (*body)())
{
    // The world must exist before the body runs, since mounting and page allocation draw on it.
    sqt::world_setup();
    body();
    // The child's results go nowhere else: its stderr is the message the
    // parent shows.
    const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
    // Failures are recorded in the child's copy of the test result, which the parent cannot see,
    // so they are printed to stderr here.
    for (int i = 0; i < r->total_part_count(); i++) {
        const testing::TestPartResult &part = r->GetTestPartResult(i);
        if (part.failed())
            fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(), part.message());
    }
    fflush(stderr);
    // _exit ends the child without running exit handlers or static destructors inherited from the
    // parent, and its code is the verdict that in_world checks.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The empty pattern matches whatever the child wrote, so the exit code alone decides the outcome.
void in_world(void (*body)()) { EXPECT_EXIT(run_in_world(body), ::testing::ExitedWithCode(0), ""); }

// The body is declared first because the TEST that calls it comes before its definition; the
// braces after the macro become the function's body. Since that is an ordinary void function, a
// failed ASSERT returns from it to run_in_world, which still reports the failure.
#define SQ_TEST(name)                                                                                                  \
    void name##_body();                                                                                                \
    TEST(Squashfs, name) { in_world(name##_body); }                                                                    \
    void name##_body()

// Searches everything logged since the last clear. Opening an image clears the log, so with
// several images open the text covers the time since the newest was opened.
bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

// A file that cannot be opened yields an empty string and no error, so callers need a check of
// their own that something was read.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One listing line as unsquashfs -lln prints it, from the mounted objects.
std::string lln_line(const std::string &path, inode *in, const std::string &target)
{
    char mode[11];
    umode_t m = in->i_mode;
    mode[0] = S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : S_ISCHR(m) ? 'c' : S_ISBLK(m) ? 'b' : S_ISFIFO(m) ? 'p' : S_ISSOCK(m) ? 's' : '-';
    const char *rwx = "rwxrwxrwx";
    // The mask starts at the owner's read bit, 0400, and moves right one bit per column, ending at
    // 01 for others' execute.
    for (int i = 0; i < 9; i++)
        mode[1 + i] = (m & (0400 >> i)) ? rwx[i] : '-';
    // The set-id and sticky bits take over the execute column: lower case when the execute bit is
    // also set, upper case when it is not. Mode 4755 gives "rws", 4644 gives "rwS". This must
    // follow the loop, which fills the same columns.
    if (m & S_ISUID)
        mode[3] = (m & 0100) ? 's' : 'S';
    if (m & S_ISGID)
        mode[6] = (m & 010) ? 's' : 'S';
    if (m & S_ISVTX)
        mode[9] = (m & 01) ? 't' : 'T';
    mode[10] = 0;
    char owner[32];
    snprintf(owner, sizeof(owner), "%u/%u", (unsigned)in->i_uid, (unsigned)in->i_gid);
    char size[32];
    // Device nodes show their major and minor numbers in the place of the size.
    if (S_ISCHR(m) || S_ISBLK(m))
        snprintf(size, sizeof(size), "%3u,%3u", MAJOR(in->i_rdev), MINOR(in->i_rdev));
    else
        snprintf(size, sizeof(size), "%llu", (unsigned long long)in->i_size);
    time_t t = (time_t)in->i_mtime.tv_sec;
    struct tm tm;
    // UTC is used so that the text does not depend on the time zone of the machine running the
    // test.
    gmtime_r(&t, &tm);
    char when[32];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &tm);
    char line[8192];
    // Owner and size together fill 27 columns. An owner of "0/0" takes three, so the size is
    // right-aligned in the remaining 24.
    int pad = 27 - (int)strlen(owner);
    snprintf(line, sizeof(line), "%s %s%*s %s squashfs-root%s%s%s%s", mode, owner, pad, size, when,
             path.empty() ? "" : "/", path.c_str(), target.empty() ? "" : " -> ", target.c_str());
    return line;
}

// Ties a disk and its mount to a scope. A failed mount is no error here: m.err holds the reason,
// and sb, msblk and lookup may be used only after a mount that succeeded, as they go through
// m.root.
struct image {
    sqt::disk *d = nullptr;
    sqt::mounted m;
    explicit image(const std::string &name, u64 size = 0) { open(sqt::load(name + ".sqfs"), size); }
    explicit image(const std::vector<u8> &bytes, u64 size = 0) { open(bytes, size); }
    void open(const std::vector<u8> &bytes, u64 size)
    {
        // Cleared before the mount so that messages from the mount itself are what a case finds in
        // the log.
        seam_log_clear();
        d = sqt::disk_create(bytes, size);
        m = sqt::mount(d);
    }
    ~image()
    {
        // The file system goes before the disk it reads from. After a failed mount there is no
        // root, and the disk alone is released.
        if (m.root)
            sqt::umount(m.root);
        sqt::disk_destroy(d);
    }
    super_block *sb() { return m.root->d_sb; }
    squashfs_sb_info *msblk() { return squashfs_sb(sb()); }
    // Walks the path one component at a time, holding a single reference: the parent's is dropped
    // once the child is looked up. The caller must dput the result. A missing last name gives a
    // dentry with a null d_inode rather than an error, so tests check both. An empty path returns
    // the root with a reference of its own.
    dentry *lookup(const std::string &path)
    {
        dentry *d = dentry_get(m.root);
        size_t pos = 0;
        while (pos < path.size()) {
            size_t end = path.find('/', pos);
            if (end == std::string::npos)
                end = path.size();
            dentry *next = lookup_one_len_unlocked(path.c_str() + pos, d, (int)(end - pos));
            dput(d);
            if (IS_ERR(next))
                return next;
            d = next;
            pos = end + 1;
        }
        return d;
    }
};

// Overwrites bytes in a copy of the image without changing its length, so off plus the patch must
// lie inside the image.
std::vector<u8> patched(const std::string &name, size_t off, std::vector<u8> bytes)
{
    std::vector<u8> img = sqt::load(name + ".sqfs");
    for (size_t i = 0; i < bytes.size(); i++)
        img[off + i] = bytes[i];
    return img;
}

// Squashfs 4.0 stores its fields little-endian, so these helpers put the low byte first whatever
// the host's order: le16(0x1234) gives 34 12.
std::vector<u8> le16(unsigned v) { return {(u8)v, (u8)(v >> 8)}; }
std::vector<u8> le32(u32 v) { return {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)}; }
std::vector<u8> le64(u64 v)
{
    std::vector<u8> r;
    for (int i = 0; i < 8; i++)
        r.push_back((u8)(v >> (8 * i)));
    return r;
}
u64 get_le64(const std::vector<u8> &img, size_t off)
{
    u64 v = 0;
    // Runs from the top byte down, shifting the earlier ones up as it goes; the reverse of le64.
    for (int i = 7; i >= 0; i--)
        v = v << 8 | img[off + (size_t)i];
    return v;
}

// Both listings are compared as sets of whole lines, so order does not matter, but a difference in
// mode, owner, size, time, name or link target does.
SQ_TEST(every_image_lists_and_reads_as_unsquashfs_and_sqfscat_say)
{
    for (const char *name : {"xz", "b4096", "dict", "bcj", "stored", "nofrag", "noexp", "sparse"}) {
        image im(name);
        ASSERT_EQ(im.m.err, 0) << name << seam_log();
        std::set<std::string> ours;
        // The root's line has no path after "squashfs-root" and is put in before the walk.
        ours.insert(lln_line("", im.m.root->d_inode, ""));
        std::string files = sqt::fixture_path(std::string(name) + ".files/");
        int files_checked = 0;
        int err = sqt::walk(im.m.root, [&](const std::string &path, dentry *d) {
            inode *in = d->d_inode;
            std::string target;
            if (S_ISLNK(in->i_mode) || S_ISREG(in->i_mode)) {
                std::string bytes;
                EXPECT_EQ(sqt::read_all(in, &bytes), 0) << name << " " << path;
                EXPECT_EQ((loff_t)bytes.size(), in->i_size) << name << " " << path;
                // A link's page contents are its target, which the listing line needs after the
                // arrow.
                if (S_ISLNK(in->i_mode)) {
                    target = bytes;
                } else if (path.rfind("owners/", 0) != 0 && path.rfind("big/", 0) != 0) {
                    // Files under owners/ and big/ are checked for size but not for content. The
                    // comparison sits inside EXPECT_TRUE so that a mismatch reports the path and
                    // not the whole contents.
                    EXPECT_TRUE(bytes == read_file(files + path)) << name << " " << path;
                    files_checked++;
                }
            }
            ours.insert(lln_line(path, in, target));
        });
        EXPECT_EQ(err, 0) << name;
        std::set<std::string> theirs;
        std::istringstream lls(read_file(sqt::fixture_path(std::string(name) + ".lls")));
        for (std::string line; std::getline(lls, line);)
            if (!line.empty())
                theirs.insert(line);
        // Guards against a missing listing, which read_file would turn into an empty set. The
        // count of files checked further down does the same for the content comparison.
        EXPECT_GT(theirs.size(), 1u) << name;
        EXPECT_TRUE(ours == theirs) << name << ": " << ours.size() << " lines against " << theirs.size()
                                    << "\nfirst of ours: " << *ours.begin() << "\nfirst of theirs: " << *theirs.begin();
        EXPECT_GT(files_checked, 0) << name;
        EXPECT_FALSE(log_has("SQUASHFS error")) << name << seam_log();
    }
}

SQ_TEST(an_unmount_leaves_no_page_inode_or_cache_entry_held)
{
    // The first mount fills the per-CPU chunks the next ones reuse.
    {
        image warm("xz");
        ASSERT_EQ(warm.m.err, 0);
    }
    // Taken after the warm-up mount is gone, so that the per-CPU chunks, which stay allocated, are
    // already part of the figure.
    const long before = sqt::pages_in_use();
    {
        image im("xz");
        ASSERT_EQ(im.m.err, 0);
        int files = 0;
        EXPECT_EQ(sqt::walk(im.m.root, [&](const std::string &, dentry *d) {
            std::string bytes;
            // Reading every file and link makes the mount take pages and cache entries; without
            // that the test would have nothing to see released.
            if (S_ISREG(d->d_inode->i_mode) || S_ISLNK(d->d_inode->i_mode))
                files += sqt::read_all(d->d_inode, &bytes) == 0;
        }), 0);
        EXPECT_GT(files, 2000);
        EXPECT_GT(sqt::pages_in_use(), before);
        squashfs_sb_info *msblk = im.msblk();
        // A cache whose unused count equals its entries has had each one handed back; a lower
        // count would mean that some reader kept its entry.
        for (squashfs_cache *c : {msblk->block_cache, msblk->fragment_cache, msblk->read_page})
            EXPECT_EQ(c->unused, c->entries) << c->name;
    }
    // The image went out of scope just above, so the unmount is complete and the page count must
    // be back at its starting value.
    EXPECT_EQ(sqt::pages_in_use(), before);
    EXPECT_FALSE(log_has("Busy inodes")) << seam_log();
}

// Each row patches one field of a good image, so the refusal can be put down to that field. The
// offsets are those of the Squashfs super block, and the expected message tells apart checks that
// share an error code.
SQ_TEST(the_super_block_checks_refuse_with_their_messages)
{
    struct {
        const char *what;
        size_t off;
        std::vector<u8> bytes;
        int err;
        const char *message; // null: none expected
    } cases[] = {
        {"minor 1", 30, le16(1), -EINVAL, "Major/Minor mismatch, trying to mount newer 4.1 filesystem"},
        {"major 3", 28, le16(3), -EINVAL, "Major/Minor mismatch, older Squashfs 3.0 filesystems are unsupported"},
        {"major 5", 28, le16(5), -EINVAL, "Please update your kernel"},
        {"compression 0", 20, le16(0), -EINVAL, "Filesystem uses \"unknown\" compression. This is not supported"},
        {"compression 1", 20, le16(1), -EINVAL, "Filesystem uses \"zlib\" compression. This is not supported"},
        {"compression 7", 20, le16(7), -EINVAL, "Filesystem uses \"unknown\" compression. This is not supported"},
        {"block size 4095", 12, le32(4095), -EINVAL, "Page size > filesystem block size (4095)"},
        {"block size 2^21", 12, le32(1u << 21), -EINVAL, "squashfs image failed sanity check"},
        {"block log 16", 22, le16(16), -EINVAL, "squashfs image failed sanity check"},
        {"block log 21", 22, le16(21), -EINVAL, nullptr},
        {"root offset 8193", 32, le16(8193), -EINVAL, "squashfs image failed sanity check"},
        {"bytes used negative", 40, le64(~0ull), -EINVAL, nullptr},
        {"bytes used past the device", 40, le64(1ull << 30), -EINVAL, nullptr},
        {"id index one byte short", 40, {}, -EINVAL, "unable to read id index table"},
        {"options flag on a compressed block", 24, {}, -EIO, "squashfs image failed sanity check"},
    };
    for (auto &c : cases) {
        std::vector<u8> img = sqt::load("xz.sqfs");
        std::vector<u8> bytes = c.bytes;
        // Two rows have no fixed bytes because their value depends on the image: the stored
        // bytes-used figure plus one, and the flags word with bit 10 added to those already set.
        if (!strcmp(c.what, "id index one byte short"))
            bytes = le64(get_le64(img, 40) + 1);
        if (!strcmp(c.what, "options flag on a compressed block"))
            bytes = le16((unsigned)(img[24] | img[25] << 8) | 1u << 10);
        for (size_t i = 0; i < bytes.size(); i++)
            img[c.off + i] = bytes[i];
        image im(img);
        EXPECT_EQ(im.m.err, c.err) << c.what;
        if (c.message) {
            EXPECT_TRUE(log_has(c.message)) << c.what << "\n" << seam_log();
        } else {
            // Rows without a message demand silence, so an added or misplaced log line fails them
            // too.
            EXPECT_FALSE(log_has("squashfs")) << c.what << "\n" << seam_log();
        }
    }
}

SQ_TEST(a_wrong_magic_is_reported_unless_the_mount_is_silent)
{
    {
        image im(patched("xz", 0, le32(0)));
        EXPECT_EQ(im.m.err, -EINVAL);
        EXPECT_TRUE(log_has("Can't find a SQUASHFS superblock on sqt0"));
    }
    seam_log_clear();
    sqt::disk *d = sqt::disk_create(patched("xz", 0, le32(0)));
    // Mounted directly, as the image struct has no way to pass SB_SILENT. The log is cleared by
    // hand for the same reason.
    sqt::mounted m = sqt::mount(d, SB_RDONLY | SB_SILENT);
    EXPECT_EQ(m.err, -EINVAL);
    EXPECT_FALSE(log_has("SQUASHFS")) << seam_log();
    // The mount failed, so there is no root to unmount and just the disk is released.
    sqt::disk_destroy(d);
}

SQ_TEST(gzip_images_are_refused_and_xattr_images_mount_without_attributes)
{
    {
        image im("gzip");
        EXPECT_EQ(im.m.err, -EINVAL);
        EXPECT_TRUE(log_has("Filesystem uses \"zlib\" compression. This is not supported"));
    }
    image im("xattr");
    ASSERT_EQ(im.m.err, 0) << seam_log();
    // The attributes are dropped with two messages but the mount goes on: s_xattr stays null and
    // file contents read as usual.
    EXPECT_TRUE(log_has("SQUASHFS error: squashfs: Xattrs in filesystem, these will be ignored")) << seam_log();
    EXPECT_TRUE(log_has("unable to read xattr id index table"));
    EXPECT_EQ(im.sb()->s_xattr, nullptr);
    dentry *a = im.lookup("a");
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_TRUE(a->d_inode);
    std::string bytes;
    EXPECT_EQ(sqt::read_all(a->d_inode, &bytes), 0);
    EXPECT_EQ(bytes, read_file(sqt::fixture_path("xattr.files/a")));
    dput(a);
}

// Optional parts follow what the image holds: without an export table there are no export
// operations, and with zero fragments no fragment cache is made.
SQ_TEST(export_fragments_and_statfs_follow_the_image)
{
    image noexp("noexp");
    ASSERT_EQ(noexp.m.err, 0);
    EXPECT_EQ(noexp.sb()->s_export_op, nullptr);
    image nofrag("nofrag");
    ASSERT_EQ(nofrag.m.err, 0);
    EXPECT_EQ(nofrag.msblk()->fragments, 0u);
    EXPECT_EQ(nofrag.msblk()->fragment_cache, nullptr);

    image im("xz");
    ASSERT_EQ(im.m.err, 0);
    EXPECT_EQ(im.sb()->s_export_op, &squashfs_export_ops);
    EXPECT_NE(im.msblk()->fragment_cache, nullptr);
    kstatfs st{};
    ASSERT_EQ(im.sb()->s_op->statfs(im.m.root, &st), 0);
    EXPECT_EQ(st.f_type, 0x73717368);
    EXPECT_EQ(st.f_bsize, 131072);
    // Blocks are counted by rounding up, so a partly filled last block counts as one.
    EXPECT_EQ(st.f_blocks, (u64)((im.msblk()->bytes_used + 131071) / 131072));
    EXPECT_EQ(st.f_files, im.msblk()->inodes);
    EXPECT_EQ(st.f_namelen, 256);
    EXPECT_EQ(st.f_fsid[0], (31u << 8) | 3u);

    // 4097 bytes in 4096-byte blocks are two blocks.
    s64 saved = im.msblk()->bytes_used;
    unsigned short log = im.msblk()->block_log;
    // statfs works from these two fields on every call, so changing them in memory is enough:
    // (4097 + 4095) / 4096 = 2. Both are put back before the unmount, which should see the real
    // values.
    im.msblk()->bytes_used = 4097;
    im.msblk()->block_log = 12;
    ASSERT_EQ(im.sb()->s_op->statfs(im.m.root, &st), 0);
    EXPECT_EQ(st.f_blocks, 2u);
    im.msblk()->bytes_used = saved;
    im.msblk()->block_log = log;
}

SQ_TEST(file_handles_decode_by_number_and_parents_through_the_stored_parent)
{
    image im("xz");
    ASSERT_EQ(im.m.err, 0);
    dentry *sub = im.lookup("dir/sub");
    ASSERT_FALSE(IS_ERR(sub));
    dentry *dir = im.lookup("dir");
    // The handle's words are the inode number, its generation, the parent's number and the
    // parent's generation.
    u32 fh[4] = {(u32)sub->d_inode->i_ino, 0, (u32)dir->d_inode->i_ino, 0};
    const export_operations *ops = im.sb()->s_export_op;
    dentry *got = ops->fh_to_dentry(im.sb(), fh, 3, FILEID_INO32_GEN_PARENT);
    ASSERT_FALSE(IS_ERR_OR_NULL(got));
    EXPECT_EQ(got->d_inode, sub->d_inode);
    dput(got);
    // Three words are enough to find the object, but the parent needs all four, even though its
    // number is already in the third.
    EXPECT_EQ(ops->fh_to_parent(im.sb(), fh, 3, FILEID_INO32_GEN_PARENT), nullptr);
    got = ops->fh_to_parent(im.sb(), fh, 4, FILEID_INO32_GEN_PARENT);
    ASSERT_FALSE(IS_ERR_OR_NULL(got));
    EXPECT_EQ(got->d_inode, dir->d_inode);
    dput(got);
    // A handle that is too short or of an unknown type gives null, while a well-formed one whose
    // inode number does not exist gives -ENOENT, as below. Callers must therefore handle both.
    EXPECT_EQ(ops->fh_to_dentry(im.sb(), fh, 1, FILEID_INO32_GEN), nullptr);
    EXPECT_EQ(ops->fh_to_dentry(im.sb(), fh, 2, 3), nullptr);
    got = ops->get_parent(sub);
    ASSERT_FALSE(IS_ERR_OR_NULL(got));
    EXPECT_EQ(got->d_inode, dir->d_inode);
    dput(got);
    // Inode numbers run from 1 to the image's inode count, so 0 and count + 1 are the nearest
    // values outside on either side.
    u32 bad[2] = {0, 0};
    EXPECT_EQ(ops->fh_to_dentry(im.sb(), bad, 2, FILEID_INO32_GEN), ERR_PTR(-ENOENT));
    bad[0] = im.msblk()->inodes + 1;
    EXPECT_EQ(ops->fh_to_dentry(im.sb(), bad, 2, FILEID_INO32_GEN), ERR_PTR(-ENOENT));
    dput(dir);
    dput(sub);
}

SQ_TEST(directories_list_in_pieces_and_lookups_stop_at_the_first_larger_name)
{
    image im("xz");
    ASSERT_EQ(im.m.err, 0);
    dentry *big = im.lookup("big");
    ASSERT_FALSE(IS_ERR(big));
    // Makes sure the directory carries an index; without one the late names below would be found
    // by a plain scan and the index path would go untested.
    EXPECT_GT(squashfs_i(big->d_inode)->dir_idx_cnt, 0);
    std::vector<sqt::entry> whole, pieces;
    ASSERT_EQ(sqt::list(big, &whole), 0);
    // 600 files plus "." and "..".
    ASSERT_EQ(whole.size(), 602u);
    EXPECT_EQ(whole[0].name, ".");
    EXPECT_EQ(whole[1].name, "..");
    EXPECT_EQ(whole[1].ino, im.m.root->d_inode->i_ino);
    // Whatever the size of the pieces, joining them must give the full listing with no entry lost
    // or repeated. A Squashfs directory header covers at most 256 entries, so 255, 256 and 300
    // stop just before, at and beyond that number.
    for (unsigned per : {1u, 7u, 255u, 256u, 300u}) {
        pieces.clear();
        ASSERT_EQ(sqt::list(big, &pieces, per), 0);
        ASSERT_EQ(pieces.size(), whole.size()) << per;
        for (size_t i = 0; i < whole.size(); i++) {
            EXPECT_EQ(pieces[i].name, whole[i].name) << per;
            EXPECT_EQ(pieces[i].ino, whole[i].ino) << per;
        }
    }
    // Starts after the two dot entries; 8 is DT_REG, a regular file.
    for (size_t i = 2; i < whole.size(); i++)
        EXPECT_EQ(whole[i].type, 8u);

    // Every name is found, the last ones through the index; a name before
    // the first entry ends the search at that entry.
    for (size_t i : {2ul, 300ul, 601ul}) {
        dentry *d = lookup_one_len_unlocked(whole[i].name.c_str(), big, (int)whole[i].name.size());
        ASSERT_FALSE(IS_ERR(d));
        ASSERT_TRUE(d->d_inode) << whole[i].name;
        EXPECT_EQ(d->d_inode->i_ino, whole[i].ino);
        dput(d);
    }
    // Names are stored sorted, and "a" comes before the first of them. The search can stop at
    // once, and what it needs is already in memory, so the device's read count must not move.
    unsigned reads = im.d->reads;
    dentry *none = lookup_one_len_unlocked("a", big, 1);
    ASSERT_FALSE(IS_ERR(none));
    // A name that is absent is no error: the lookup returns a dentry without an inode.
    EXPECT_EQ(none->d_inode, nullptr);
    EXPECT_EQ(im.d->reads, reads);
    dput(none);
    // One more than the 256 that statfs reports as the longest name.
    std::string longname(257, 'n');
    EXPECT_EQ(lookup_one_len_unlocked(longname.c_str(), big, 257), ERR_PTR(-ENAMETOOLONG));
    dput(big);
}

SQ_TEST(link_targets_of_4096_and_4097_bytes_take_one_and_two_pages)
{
    image im("xz");
    ASSERT_EQ(im.m.err, 0);
    for (unsigned n : {4096u, 4097u}) {
        dentry *d = im.lookup("long" + std::to_string(n));
        ASSERT_FALSE(IS_ERR(d));
        ASSERT_TRUE(d->d_inode);
        EXPECT_EQ(d->d_inode->i_size, (loff_t)n);
        std::string bytes;
        EXPECT_EQ(sqt::read_all(d->d_inode, &bytes), 0);
        EXPECT_EQ(bytes, std::string(n, n == 4096 ? 'a' : 'b'));
        // The page count shows how far the target reaches: byte 4097 is the first that needs a
        // second page.
        EXPECT_EQ(d->d_inode->i_mapping->nrpages, n == 4096 ? 1ul : 2ul);
        if (n == 4097) {
            // Takes a reference on the page, dropped by put_page below. The page holds the
            // target's last byte, and the rest must have been zeroed rather than left with old
            // data.
            page *pg = find_get_page(d->d_inode->i_mapping, 1);
            ASSERT_TRUE(pg);
            const u8 *p = static_cast<const u8 *>(page_address(pg));
            EXPECT_EQ(p[0], 'b');
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(p[4095], 0);
            put_page(pg);
        }
        dput(d);
    }
}

SQ_TEST(an_empty_file_reads_zeros_without_the_device_and_holes_read_as_zeros)
{
    image im("xz");
    ASSERT_EQ(im.m.err, 0);
    dentry *e = im.lookup("empty");
    ASSERT_FALSE(IS_ERR(e));
    // Noted after the lookup, which may itself read metadata, so the comparison covers the page
    // read alone.
    unsigned reads = im.d->reads;
    page *pg = read_cache_page_gfp(e->d_inode->i_mapping, 0, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_TRUE(PageFlag(pg, PG_uptodate));
    const u8 *p = static_cast<const u8 *>(page_address(pg));
    EXPECT_EQ(std::string((const char *)p, 4096), std::string(4096, '\0'));
    EXPECT_EQ(im.d->reads, reads);
    put_page(pg);
    dput(e);

    // The exact multiple has no fragment: its last block is in the list,
    // and a page past the end is zeros.
    dentry *x = im.lookup("exact");
    // A file whose size is a whole number of blocks has no tail to keep in a fragment.
    EXPECT_EQ(squashfs_i(x->d_inode)->fragment_block, SQUASHFS_INVALID_BLK);
    // With 4096-byte pages, index 64 starts at byte 262144.
    pg = read_cache_page_gfp(x->d_inode->i_mapping, 64, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_EQ(std::string((const char *)page_address(pg), 4096), std::string(4096, '\0'));
    put_page(pg);
    dput(x);
}

// A block list entry takes four bytes, so a metadata block of 8192 bytes holds 2048 of them. Block
// 6144 lies 6144 / 2048 = 3 such steps into the list, which gives the three points.
SQ_TEST(a_6145_block_file_builds_one_index_slot_of_three_points)
{
    image im("sparse");
    ASSERT_EQ(im.m.err, 0);
    dentry *h = im.lookup("holes");
    ASSERT_FALSE(IS_ERR(h));
    inode *in = h->d_inode;
    EXPECT_EQ(in->i_size, 6144 * 4096 + 4096);
    // The slots are allocated on first use, so nothing exists until a block far into a file is
    // read.
    EXPECT_EQ(im.msblk()->meta_slots, nullptr);
    // Blocks and pages are both 4096 bytes in this image, so page 6144 is the last block, the one
    // with data after the hole.
    page *pg = read_cache_page_gfp(in->i_mapping, 6144, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_EQ(std::string((const char *)page_address(pg), 16), "end of the hole\n");
    put_page(pg);
    meta_index *slots = im.msblk()->meta_slots;
    ASSERT_NE(slots, nullptr);
    int used = 0;
    for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
        // An inode number of zero marks a free slot, which works because no inode has that number.
        if (!slots[i].inode_number)
            continue;
        used++;
        EXPECT_EQ(slots[i].inode_number, in->i_ino);
        EXPECT_EQ(slots[i].offset, 1u);
        EXPECT_EQ(slots[i].entries, 3);
        EXPECT_EQ(slots[i].skip, 1);
        // The slot must be unlocked once the read is over, or later reads could not reuse it.
        EXPECT_EQ(slots[i].locked, 0);
        // Every block before is a hole: the data position has not moved.
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(slots[i].entry[k].data_block, squashfs_i(in)->start);
    }
    EXPECT_EQ(used, 1);
    // A hole in the middle is zeros.
    pg = read_cache_page_gfp(in->i_mapping, 3000, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_EQ(std::string((const char *)page_address(pg), 4096), std::string(4096, '\0'));
    EXPECT_TRUE(PageFlag(pg, PG_uptodate));
    put_page(pg);
    dput(h);
}

SQ_TEST(the_block_reader_bounds_every_read_before_the_device)
{
    image im("xz");
    ASSERT_EQ(im.m.err, 0);
    super_block *sb = im.sb();
    void *buf = malloc(4096);
    // The sink has room for one 4096-byte page, the limit that the oversized requests below run
    // into.
    squashfs_page_sink *sink = squashfs_sink_buffers(&buf, 1, 0);
    // Compared again after the four refused reads: the bounds must be checked before anything is
    // asked of the device.
    unsigned reads = im.d->reads;
    // A stored data block larger than the sink.
    EXPECT_EQ(squashfs_block_read(sb, 96, 4097 | (1 << 24), nullptr, sink), -EIO);
    // A size word with bit 25: too large for any sink.
    EXPECT_EQ(squashfs_block_read(sb, 96, (1 << 25) | 10, nullptr, sink), -EIO);
    // Past the image's end.
    EXPECT_EQ(squashfs_block_read(sb, (u64)im.msblk()->bytes_used - 1, 0, nullptr, sink), -EIO);
    // Bit 24 marks a data block as stored uncompressed. These 100 bytes start 8 before the image's
    // end, so the start is valid but the end is not.
    EXPECT_EQ(squashfs_block_read(sb, (u64)im.msblk()->bytes_used - 8, 100 | (1 << 24), nullptr, sink), -EIO);
    EXPECT_EQ(im.d->reads, reads);
    EXPECT_TRUE(log_has("SQUASHFS error: Failed to read block"));

    // Length words of 0 and 0x8000 stand for 32768 bytes: refused.
    for (unsigned w : {0u, 0x8000u}) {
        // A length argument of 0 asks for a metadata block, whose size comes from the two-byte
        // word in front of it. The word is written into the disk's image directly, low byte first.
        im.d->image[5000] = (u8)w;
        im.d->image[5001] = (u8)(w >> 8);
        EXPECT_EQ(squashfs_block_read(sb, 5000, 0, nullptr, sink), -EIO) << w;
    }
    // A stored metadata block whose length word straddles two pages.
    std::string data = "straddled";
    im.d->image[4095] = (u8)data.size();
    // The high byte's top bit marks the block as stored, so the word is 0x8009: nine plain bytes.
    // Its low byte is the last of one page and its high byte the first of the next.
    im.d->image[4096] = 0x80;
    memcpy(&im.d->image[4097], data.data(), data.size());
    u64 next = 0;
    EXPECT_EQ(squashfs_block_read(sb, 4095, 0, &next, sink), (int)data.size());
    EXPECT_EQ(std::string((char *)buf, data.size()), data);
    // The next block begins right after this one's data: 4097 + 9 = 4106.
    EXPECT_EQ(next, 4097 + data.size());
    squashfs_sink_free(sink);
    free(buf);
}

SQ_TEST(xz_options_take_two_powers_and_three_halves_only)
{
    squashfs_sb_info msblk{};
    msblk.block_size = 4096;
    // Builds an eight-byte options record with the dictionary size in front and zeros behind, and
    // returns the accepted size or the negative error. The parsed record belongs to the caller and
    // is freed here.
    auto dict = [&](u32 v) -> long {
        std::vector<u8> b = le32(v);
        b.resize(8);
        void *o = squashfs_xz_options(&msblk, b.data(), 8);
        if (IS_ERR(o))
            return PTR_ERR(o);
        long d = static_cast<squashfs_xz_options_rec *>(o)->dict_size;
        kfree(o);
        return d;
    };
    // 196608 is 2^17 + 2^16, a power of two plus its half. By contrast 5 x 2^16 is 2^18 + 2^16,
    // whose bits are not neighbours, and 7 x 2^12 has three bits set; both are refused.
    EXPECT_EQ(dict(196608), 196608);
    EXPECT_EQ(dict(131072), 131072);
    EXPECT_EQ(dict(3 << 20), 3 << 20);
    EXPECT_EQ(dict(5 << 16), -EIO);
    EXPECT_EQ(dict(7 << 12), -EIO);
    EXPECT_EQ(dict(0), -EIO);
    u8 shortopts[4] = {0, 0, 2, 0};
    EXPECT_EQ(squashfs_xz_options(&msblk, shortopts, 4), ERR_PTR(-EIO));
    // Without options the dictionary defaults to the larger of the block size and the 8192 bytes
    // of a metadata block, here 8192.
    void *o = squashfs_xz_options(&msblk, nullptr, 0);
    EXPECT_EQ(static_cast<squashfs_xz_options_rec *>(o)->dict_size, 8192);
    kfree(o);

    // The real image with 196608 mounts; 5 x 2^16 patched into its stored
    // options block fails the mount.
    image good("dict");
    EXPECT_EQ(good.m.err, 0);
    std::vector<u8> img = sqt::load("dict.sqfs");
    // These two checks make the patch below meaningful: the flags must announce an options block,
    // and the top bit of its length word at 96 must say that it is stored. The dictionary size
    // then sits in plain bytes at 98.
    ASSERT_TRUE((img[24] | img[25] << 8) & (1 << 10));
    ASSERT_TRUE(img[97] & 0x80);
    image bad(patched("dict", 98, le32(5 << 16)));
    EXPECT_EQ(bad.m.err, -EIO);
}

SQ_TEST(damaged_tables_and_blocks_fail_alone)
{
    // The stored image's inode table is plain: damage the root inode.
    std::vector<u8> img = sqt::load("stored.sqfs");
    // The root reference packs two numbers: the low 16 bits are the offset inside the metadata
    // block, and the bits above give that block's distance from the table's start. The extra 2
    // added below steps over the block's length word.
    u64 inode_table = get_le64(img, 64), root = get_le64(img, 32);
    // Stored blocks: the reference's block part is the byte distance.
    size_t root_at = (size_t)(inode_table + (root >> 16) + 2 + (root & 0xffff));
    // Valid inode types run from 1 to 14, so these are the values just outside. The type field is
    // 16 bits wide, so its high byte is cleared as well.
    for (unsigned type : {0u, 15u}) {
        std::vector<u8> b = img;
        b[root_at] = (u8)type;
        b[root_at + 1] = 0;
        image im(b);
        EXPECT_EQ(im.m.err, -EINVAL) << type;
        EXPECT_TRUE(log_has(("Unknown inode type " + std::to_string(type) + " in squashfs_iget!").c_str()));
    }
    // The length word of the root inode's block made 0.
    {
        std::vector<u8> b = img;
        // A zero length word stands for 32768 bytes, which the block reader refuses, so the mount
        // ends with -EIO and not the -EINVAL of a bad type.
        b[inode_table + (root >> 16)] = 0;
        b[inode_table + (root >> 16) + 1] = 0;
        image im(b);
        EXPECT_EQ(im.m.err, -EIO);
    }
    // A flipped byte in the first xz stream (stored blocks come first:
    // random bytes do not pack): the check catches it, one file fails and
    // every other reads as before.
    image clean("xz");
    ASSERT_EQ(clean.m.err, 0);
    // The contents from the clean image are kept by path, to show that files away from the damage
    // are unchanged.
    std::map<std::string, std::string> good;
    (void)sqt::walk(clean.m.root, [&](const std::string &path, dentry *d) {
        if (S_ISREG(d->d_inode->i_mode))
            (void)sqt::read_all(d->d_inode, &good[path]);
    });
    std::vector<u8> b = sqt::load("xz.sqfs");
    const u8 magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    // The search starts behind the 96-byte super block.
    size_t stream = std::search(b.begin() + 96, b.end(), magic, magic + 6) - b.begin();
    // If the signature is not found, std::search returns the end and this check stops the test. It
    // also keeps the byte at +40 inside the image.
    ASSERT_LT(stream + 64, b.size());
    b[stream + 40] ^= 0x10;
    image im(b);
    // The damage lies in file data, so the mount itself must still succeed.
    ASSERT_EQ(im.m.err, 0);
    int failed = 0, same = 0;
    (void)sqt::walk(im.m.root, [&](const std::string &path, dentry *d) {
        if (!S_ISREG(d->d_inode->i_mode))
            return;
        std::string bytes;
        int err = sqt::read_all(d->d_inode, &bytes);
        if (err) {
            EXPECT_EQ(err, -EIO);
            failed++;
        } else {
            EXPECT_TRUE(bytes == good[path]) << path;
            same++;
        }
    });
    // One block may hold the tails of several files, so more than one can fail; the count of good
    // files below keeps the damage from spreading widely unnoticed.
    EXPECT_GE(failed, 1);
    EXPECT_GT(same, 2000);
    EXPECT_TRUE(log_has("SQUASHFS error: xz decompression failed, data probably corrupt"));
    // Rounds the image's length up to the next 1024 bytes, for example 1025 to 2048, as the device
    // is read in whole blocks. No read may have gone beyond that, even with damaged data.
    EXPECT_LE(im.d->highest, (im.msblk()->bytes_used + 1023) & ~1023ll);
}

} // namespace
