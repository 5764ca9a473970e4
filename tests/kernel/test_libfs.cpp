// Library of simple file systems: transaction files, always-empty
// directories, 32-bit handle decoding and the addressability check.
#include <morvu/ktest.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/fs_stack.h>
#include <morvu/string.h>
#include "ktest_mmu.h"
#include "ktest_testfs.h"

namespace {

// The directory code is handed only the embedded ctx; dot_collect gets back from it to the listing
// around it.
struct dot_listing {
    dir_context ctx;
    int n;
    char names[4][4];
    int refuse_at; // the entry index the reader refuses, or -1
};

bool dot_collect(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    dot_listing *l = container_of(ctx, dot_listing, ctx);
    // Returning false ends the listing. The checks come before the copy, so at most four names are
    // stored, each of up to three characters plus its terminator.
    if (l->n == l->refuse_at || l->n >= 4 || len >= 4)
        return false;
    memcpy(l->names[l->n], name, (size_t)len);
    l->names[l->n][len] = 0;
    l->n++;
    return true;
}

struct handle_call {
    int calls;
    u64 ino;
    u32 gen;
};
constinit handle_call hc;
// Records what the decoder asked for and finds no inode. The decoder then answers -ESTALE, which
// the test can tell apart from a null result.
inode *handle_inode_none(super_block *, u64 ino, u32 gen)
{
    hc.calls++;
    hc.ino = ino;
    hc.gen = gen;
    return nullptr;
}

} // namespace

KTEST(libfs, a_transaction_takes_one_request_of_at_most_4091_bytes_per_open_file)
{
    ktest_user_page up;
    static file f;
    f = {};
    static char out[16];
    loff_t pos = 0;
    KT_EXPECT_EQ(simple_transaction_read(&f, up.user(0), 8, &pos), 0);
    // An oversized request is refused before anything is attached, so the file can still take a
    // request afterwards.
    KT_EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, up.user(0), 4092)), (long)-EFBIG);
    KT_EXPECT(f.private_data == nullptr);

    // The same page is written through its kernel address and read by the call through its user
    // address.
    memcpy(up.kernel(0), "ping", 4);
    char *req = simple_transaction_get(&f, up.user(0), 4091);
    KT_EXPECT(!IS_ERR(req));
    if (IS_ERR(req))
        return;
    KT_EXPECT_EQ(memcmp(req, "ping", 4), 0);
    // The second request is refused although it would fit, because the first still occupies the
    // file; its buffer stays attached.
    KT_EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, up.user(0), 4)), (long)-EBUSY);
    KT_EXPECT(f.private_data != nullptr);
    // Nothing is answered until the size is set.
    KT_EXPECT_EQ(simple_transaction_read(&f, up.user(100), 8, &pos), 0);
    // The answer overwrites the request in the same buffer, and only then is its size set, which
    // makes it readable.
    memcpy(req, "pong!", 5);
    simple_transaction_set(&f, 5);
    // The reads share pos: 3 bytes, then the remaining 2 of the 5, then 0 at the end. The
    // destinations 100 and 103 join the pieces into one string.
    KT_EXPECT_EQ(simple_transaction_read(&f, up.user(100), 3, &pos), 3);
    KT_EXPECT_EQ(simple_transaction_read(&f, up.user(103), 8, &pos), 2);
    KT_EXPECT_EQ(simple_transaction_read(&f, up.user(105), 8, &pos), 0);
    memcpy(out, up.kernel(100), 5);
    out[5] = 0;
    KT_EXPECT_STREQ(out, "pong!");
    KT_EXPECT_EQ(simple_transaction_release(nullptr, &f), 0);

    // A bad user address leaves the page attached for the release.
    f = {};
    KT_EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, up.user(4096), 8)), (long)-EFAULT);
    KT_EXPECT(f.private_data != nullptr);
    // Release is needed even after the failed copy, since the page is still attached to the file.
    KT_EXPECT_EQ(simple_transaction_release(nullptr, &f), 0);
}

KTEST(libfs, an_always_empty_directory_lists_only_the_dots_and_finds_nothing)
{
    dentry *root = ktest::testfs_mount();
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    dentry *d = ktest::testfs_child(root, "empty", S_IFDIR | 0777);
    inode *in = d_inode(d);
    KT_EXPECT(!inode_is_empty_dir(in));
    // The size and the xattr flag are set first so that the checks below can see the conversion
    // clear them.
    in->i_size = 77;
    in->i_opflags |= IOP_XATTR;
    inode_make_empty_dir(in);
    KT_EXPECT(inode_is_empty_dir(in));
    KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFDIR | 0555));
    KT_EXPECT_EQ(in->i_nlink, 2u);
    KT_EXPECT_EQ(in->i_size, (loff_t)0);
    KT_EXPECT_EQ(in->i_opflags & IOP_XATTR, 0);

    dentry *probe = d_alloc_name(d, "x");
    KT_EXPECT_EQ(PTR_ERR(in->i_op->lookup(in, probe, 0)), (long)-ENOENT);
    dput(probe);
    KT_EXPECT_EQ(in->i_op->setattr(d, nullptr), -EPERM);
    KT_EXPECT_EQ(in->i_op->listxattr(d, nullptr, 0), (ssize_t)-EOPNOTSUPP);

    static file f;
    f = {};
    // The file is filled in by hand rather than opened, as its methods are called directly through
    // i_fop.
    f.f_location = {nullptr, d};
    f.f_inode = in;
    static dot_listing l;
    l = {};
    l.ctx.actor = dot_collect;
    l.refuse_at = -1;
    KT_EXPECT_EQ(in->i_fop->readdir_shared(&f, &l.ctx), 0);
    KT_EXPECT_EQ(l.n, 2);
    KT_EXPECT_STREQ(l.names[0], ".");
    KT_EXPECT_STREQ(l.names[1], "..");
    KT_EXPECT_EQ(l.ctx.pos, (loff_t)2);
    // A reader refusing ".." gets it again from position 1.
    l = {};
    l.ctx.actor = dot_collect;
    l.refuse_at = 1;
    KT_EXPECT_EQ(in->i_fop->readdir_shared(&f, &l.ctx), 0);
    KT_EXPECT_EQ(l.ctx.pos, (loff_t)1);
    // Position 2 is just past both dots and is the last one accepted; 3 is refused.
    KT_EXPECT_EQ(in->i_fop->llseek(&f, 2, 0), (loff_t)2);
    KT_EXPECT_EQ(in->i_fop->llseek(&f, 3, 0), (loff_t)-EINVAL);
    KT_EXPECT_EQ(in->i_fop->read(&f, nullptr, 0, nullptr), (ssize_t)-EISDIR);
    dput(d);
    ktest::testfs_umount(root);
}

KTEST(libfs, handles_of_32_bit_numbers_decode_by_length_and_type)
{
    // The first two words are the object's inode number and generation, the last two its parent's.
    // A parent handle of three words lacks the generation, which then decodes as 0.
    const u32 fh[4] = {0x1234, 7, 0x99, 3};
    struct {
        bool parent;
        int len, type;
        bool null_result;
        int calls;
        u64 ino;
        u32 gen;
    } const cases[] = {
        {false, 1, FILEID_INO32_GEN, true, 0, 0, 0},        // too short
        {false, 2, FILEID_INO32_GEN, false, 1, 0x1234, 7},
        {false, 4, FILEID_INO32_GEN_PARENT, false, 1, 0x1234, 7},
        {false, 2, 0x81, false, 0, 0, 0},                   // unknown type: no inode
        {true, 2, FILEID_INO32_GEN_PARENT, true, 0, 0, 0},  // no parent in it
        {true, 3, FILEID_INO32_GEN_PARENT, false, 1, 0x99, 0},
        {true, 4, FILEID_INO32_GEN_PARENT, false, 1, 0x99, 3},
        {true, 4, FILEID_INO32_GEN, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so a call left over from the previous one cannot pass for this
        // one's.
        hc = {};
        dentry *d = c.parent ? generic_fh_to_parent(nullptr, fh, c.len, c.type, handle_inode_none)
                             : generic_fh_to_dentry(nullptr, fh, c.len, c.type, handle_inode_none);
        // Null means the handle was too short for what was asked. -ESTALE comes either from a type
        // that does not apply, with no call made, or from the callback finding no inode.
        if (c.null_result)
            KT_EXPECT(d == nullptr);
        else
            KT_EXPECT_EQ(PTR_ERR(d), (long)-ESTALE);
        KT_EXPECT_EQ(hc.calls, c.calls);
        KT_EXPECT_EQ(hc.ino, c.ino);
        KT_EXPECT_EQ(hc.gen, c.gen);
    }
}

KTEST(libfs, addressability_bounds_sectors_and_page_indexes)
{
    // Block sizes run from 512 bytes to the 4096-byte page, but zero blocks pass with any size. At
    // 9 bits, 2^35 blocks make 2^44 bytes, which is 2^32 pages, the most a 32-bit index can
    // number; one block more needs index 2^32.
    struct {
        unsigned bits;
        u64 blocks;
        int want;
    } const cases[] = {
        {10, 0, 0},
        {8, 1, -EINVAL},
        {13, 1, -EINVAL},
        {8, 0, 0},
        {12, 1ULL << 32, 0},              // last page index 2^32 - 1
        {12, (1ULL << 32) + 1, -EFBIG},   // one page index too many
        {9, 1ULL << 35, 0},
        {9, (1ULL << 35) + 1, -EFBIG},
        {10, 1ULL << 34, 0},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(generic_check_addressable(c.bits, c.blocks), c.want);
}

namespace {

// The three flags start true and the callback can only clear them, so a single bad entry spoils
// the result.
struct removal_seen {
    int n;
    char names[6][4];
    bool dead_dirs, no_links, unhashed;
};
constinit removal_seen rs;

void removal_callback(dentry *d)
{
    inode *in = d_inode(d);
    if (rs.n < 6)
        (void)strscpy(rs.names[rs.n], reinterpret_cast<const char *>(d->d_name.name), 4);
    // Counts past the six stored names too, so surplus calls still show up in n.
    rs.n++;
    if (S_ISDIR(in->i_mode) && !IS_DEADDIR(in))
        rs.dead_dirs = false;
    if (in->i_nlink)
        rs.no_links = false;
    if (!d_unhashed(d))
        rs.unhashed = false;
}

} // namespace

KTEST(libfs, recursive_removal_goes_bottom_up_and_unpins_every_entry)
{
    dentry *root = ktest::testfs_mount();
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    // Starts the root at 3 links so that the loss of directory "t" shows as 2 afterwards.
    set_nlink(d_inode(root), 3);
    dentry *top = ktest::testfs_child(root, "t", S_IFDIR | 0755);
    (void)ktest::testfs_child(top, "f1", S_IFREG | 0644);
    dentry *sub = ktest::testfs_child(top, "sub", S_IFDIR | 0755);
    (void)ktest::testfs_child(sub, "f2", S_IFREG | 0644);
    // A negative entry, a name with no inode. The removal must pass over it without a callback,
    // which would otherwise dereference a null inode; the count of 4 leaves it out.
    dentry *neg = d_alloc_name(top, "neg");
    d_add(neg, nullptr);
    dput(neg);
    int evicted = ktest::testfs.evictions;

    rs = {.n = 0, .names = {}, .dead_dirs = true, .no_links = true, .unhashed = true};
    simple_recursive_removal(top, removal_callback);
    KT_EXPECT_EQ(rs.n, 4);
    // Children come before their directory, and the newest child goes first: "sub" was made after
    // "f1", so it and its "f2" are finished before "f1".
    const char *want[] = {"f2", "sub", "f1", "t"};
    for (int i = 0; i < 4 && i < rs.n; i++)
        KT_EXPECT_STREQ(rs.names[i], want[i]);
    KT_EXPECT(rs.dead_dirs && rs.no_links && rs.unhashed);
    KT_EXPECT_EQ(d_inode(root)->i_nlink, 2u);
    // Four evictions show that no reference was left holding any of the removed inodes.
    KT_EXPECT_EQ(ktest::testfs.evictions - evicted, 4);
    KT_EXPECT_EQ(simple_empty(root), 1);
    ktest::testfs_umount(root);
}

KTEST(libfs, stacked_inodes_copy_size_and_every_attribute_from_below)
{
    dentry *root = ktest::testfs_mount();
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    inode *lower = ktest::testfs_inode(root->d_sb, S_IFCHR | 0640);
    inode *upper = ktest::testfs_inode(root->d_sb, S_IFREG | 0600);
    // Size and block count both need more than 32 bits, so a copy that went through a 32-bit long
    // would lose the top part.
    lower->i_size = 0x123456789LL;
    lower->i_blocks = 0x100000002ULL;
    lower->i_uid = 12;
    lower->i_gid = 34;
    lower->i_rdev = 0x00500007;
    lower->i_mtime = timespec64{5, 6};
    lower->i_blkbits = 10;
    lower->i_flags = IFL_IMMUTABLE;
    set_nlink(lower, 3);
    fsstack_copy_inode_size(upper, lower);
    KT_EXPECT_EQ(upper->i_size, (loff_t)0x123456789LL);
    KT_EXPECT_EQ(upper->i_blocks, 0x100000002ULL);
    // The size copy must leave other attributes alone: the upper inode is still a regular file
    // here and becomes a character device only with the full copy below.
    KT_EXPECT_EQ(upper->i_mode, (umode_t)(S_IFREG | 0600));
    fsstack_copy_attr_all(upper, lower);
    KT_EXPECT_EQ(upper->i_mode, (umode_t)(S_IFCHR | 0640));
    KT_EXPECT(upper->i_uid == 12 && upper->i_gid == 34);
    KT_EXPECT_EQ(upper->i_rdev, (dev_t)0x00500007);
    KT_EXPECT_EQ(timespec64(upper->i_mtime).tv_nsec, 6L);
    KT_EXPECT_EQ(upper->i_blkbits, 10);
    KT_EXPECT_EQ(upper->i_flags, IFL_IMMUTABLE);
    KT_EXPECT_EQ(upper->i_nlink, 3u);
    // No dentry was made for either inode, so the test drops both references itself before
    // unmounting.
    set_nlink(lower, 0);
    set_nlink(upper, 0);
    iput(lower);
    iput(upper);
    ktest::testfs_umount(root);
}
