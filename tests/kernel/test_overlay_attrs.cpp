// Overlay attribute readers over tmpfs: values planted with setxattr as a
// damaged or foreign upper layer would hold them. Bad ones degrade to "no
// origin", "no redirect" or the fallback link count, with their warning.
#include <morvu/ktest.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/xattr.h>
#include "../../fs/overlayfs/ovl_entry.h"
#include "ktest_tmpfs.h"

namespace {

struct layer : ktest::tmpfs_mount {
    dentry *make(const char *name, umode_t mode, dev_t dev = 0)
    {
        if (!root)
            return nullptr;
        dentry *d = d_alloc_name(root, name);
        if (!d)
            return nullptr;
        inode *dir = root->d_inode;
        (void)dir->i_op->lookup(dir, d, 0);
        int err = S_ISDIR(mode) ? dir->i_op->mkdir(dir, d, mode & 07777)
                  : S_ISREG(mode) ? dir->i_op->create(dir, d, mode & 07777, true)
                                  : dir->i_op->mknod(dir, d, mode, dev);
        dput(d);
        return err ? nullptr : d;
    }
    dentry *link(dentry *old, const char *name)
    {
        dentry *d = d_alloc_name(root, name);
        if (!d)
            return nullptr;
        inode *dir = root->d_inode;
        (void)dir->i_op->lookup(dir, d, 0);
        int err = dir->i_op->link(old, dir, d);
        dput(d);
        return err ? nullptr : d;
    }
};

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

int set(dentry *d, ovl_attr_kind kind, const void *v, size_t n)
{
    return vfs_setxattr(d, ovl_attr_names[kind], v, n, 0);
}

// A record as this system writes it, with an 8-byte fid.
void good_record(u8 *r)
{
    memset(r, 0x11, 29);
    r[0] = 0;
    r[1] = 0xfb;
    r[2] = 29;
    r[3] = 1;
    r[4] = 1;
}

} // namespace

KTEST(overlay_attrs, stored_origins_degrade_to_none_when_invalid_or_unknown)
{
    layer m;
    dentry *f = m.make("f", S_IFREG | 0644);
    dentry *g = m.make("g", S_IFREG | 0644);
    KT_EXPECT(f && g);
    if (!f || !g)
        return;
    u8 r[40];
    good_record(r);
    KT_EXPECT_EQ(ovl_get_fh(f, OVL_ATTR_ORIGIN), nullptr); // absent
    KT_EXPECT_EQ(set(f, OVL_ATTR_ORIGIN, r, 29), 0);
    ovl_file_handle *fh = ovl_get_fh(f, OVL_ATTR_ORIGIN);
    KT_EXPECT(fh && !IS_ERR(fh));
    if (fh && !IS_ERR(fh)) {
        KT_EXPECT_EQ(fh->pad[0] | fh->pad[1] | fh->pad[2], 0);
        KT_EXPECT_EQ(memcmp(&fh->rec, r, 29), 0);
        KT_EXPECT_EQ(ovl_compare_fh_attr(f, OVL_ATTR_ORIGIN, fh), 0);
        KT_EXPECT_EQ(ovl_compare_fh_attr(g, OVL_ATTR_ORIGIN, fh), -ENODATA);
        r[28] ^= 1;
        KT_EXPECT_EQ(set(g, OVL_ATTR_ORIGIN, r, 29), 0);
        KT_EXPECT_EQ(ovl_compare_fh_attr(g, OVL_ATTR_ORIGIN, fh), -ESTALE);
        kfree(fh);
    }

    struct {
        u8 byte, value;
        size_t len;
        bool logged;
    } bad[] = {
        {2, 30, 29, true},    // rec_len past the value
        {2, 3, 29, true},     // rec_len inside the head
        {1, 0xfc, 29, true},  // magic
        {0, 1, 29, false},    // version 1: unknown, silent
        {3, 9, 29, false},    // flag bit 3
        {3, 0, 29, false},    // no byte order
        {0, 0, 20, true},     // shorter than the head
    };
    for (auto &b : bad) {
        good_record(r);
        r[b.byte] = b.value;
        KT_EXPECT_EQ(set(f, OVL_ATTR_ORIGIN, r, b.len), 0);
        u64 seq = log_seq();
        KT_EXPECT_EQ(ovl_get_fh(f, OVL_ATTR_ORIGIN), nullptr);
        KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: invalid origin (") == 1, b.logged);
    }
    // Zero length: copied up, origin unknown; the attribute is still there.
    KT_EXPECT_EQ(set(f, OVL_ATTR_ORIGIN, r, 0), 0);
    KT_EXPECT_EQ(ovl_get_fh(f, OVL_ATTR_ORIGIN), nullptr);
    KT_EXPECT(ovl_has_origin_attr(f));
    dentry *h = m.make("h", S_IFREG | 0644);
    KT_EXPECT(h && !ovl_has_origin_attr(h));
}

KTEST(overlay_attrs, redirect_values_are_validated)
{
    layer m;
    dentry *d = m.make("d", S_IFDIR | 0755);
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    KT_EXPECT_EQ(ovl_get_redirect_xattr(nullptr, d, 0), nullptr);
    struct {
        const char *v;
        bool valid;
    } cases[] = {{"/a/b", true}, {"a", true}, {"/", false}, {"a/", false}, {"a//b", false}, {"a/b", false},
                 {"", false}};
    for (auto &c : cases) {
        KT_EXPECT_EQ(set(d, OVL_ATTR_REDIRECT, c.v, strlen(c.v)), 0);
        u64 seq = log_seq();
        char *r = ovl_get_redirect_xattr(nullptr, d, 8);
        if (c.valid) {
            KT_EXPECT(r && !IS_ERR(r));
            if (r && !IS_ERR(r)) {
                KT_EXPECT_STREQ(r, c.v);
                // Room for the lookup to extend the text in place.
                memset(r + strlen(r), 'x', 8);
                kfree(r);
            }
        } else {
            KT_EXPECT_EQ(PTR_ERR(r), -EINVAL);
            KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: invalid redirect ("), 1);
        }
    }
}

KTEST(overlay_attrs, directory_marks_metacopy_and_whiteouts)
{
    layer m;
    dentry *d = m.make("d", S_IFDIR | 0755);
    dentry *f = m.make("f", S_IFREG | 0644);
    dentry *wh = m.make("wh", S_IFCHR | 0, 0);
    dentry *tty = m.make("tty", S_IFCHR | 0666, MKDEV(5, 0));
    KT_EXPECT(d && f && wh && tty);
    if (!d || !f || !wh || !tty)
        return;
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    KT_EXPECT_EQ(set(d, OVL_ATTR_OPAQUE, "y", 1), 0);
    KT_EXPECT(ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    KT_EXPECT_EQ(set(d, OVL_ATTR_OPAQUE, "yy", 2), 0);
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    KT_EXPECT_EQ(set(d, OVL_ATTR_OPAQUE, "0", 1), 0);
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    KT_EXPECT_EQ(set(f, OVL_ATTR_IMPURE, "y", 1), 0);
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, f, OVL_ATTR_IMPURE)); // only directories

    KT_EXPECT_EQ(ovl_check_metacopy_xattr(nullptr, f), 0);
    KT_EXPECT_EQ(set(f, OVL_ATTR_METACOPY, "", 0), 0);
    KT_EXPECT_EQ(ovl_check_metacopy_xattr(nullptr, f), 1);
    KT_EXPECT_EQ(set(d, OVL_ATTR_METACOPY, "", 0), 0);
    KT_EXPECT_EQ(ovl_check_metacopy_xattr(nullptr, d), 0);

    KT_EXPECT(ovl_is_whiteout_node(wh));
    KT_EXPECT(!ovl_is_whiteout_node(tty));
    KT_EXPECT(!ovl_is_whiteout_node(f));
}

KTEST(overlay_attrs, index_link_counts_fall_back_on_bad_texts)
{
    layer lower, upper;
    dentry *lo = lower.make("lo", S_IFREG | 0644);
    dentry *lo2 = lo ? lower.link(lo, "lo2") : nullptr;
    dentry *single = lower.make("single", S_IFREG | 0644);
    dentry *up = upper.make("up", S_IFREG | 0644);
    dentry *up2 = up ? upper.link(up, "up2") : nullptr;
    KT_EXPECT(lo && lo2 && single && up && up2);
    if (!lo || !lo2 || !single || !up || !up2)
        return;
    KT_EXPECT_EQ(d_inode(lo)->i_nlink, 2u);
    KT_EXPECT_EQ(d_inode(up)->i_nlink, 2u);
    KT_EXPECT_EQ(set(up, OVL_ATTR_NLINK, "L+1", 3), 0);
    KT_EXPECT_EQ(ovl_get_nlink(nullptr, lo, up, 7), 3u);
    KT_EXPECT_EQ(ovl_get_nlink(nullptr, single, up, 7), 7u); // one lower link: nothing to read
    KT_EXPECT_EQ(ovl_get_nlink(nullptr, nullptr, up, 7), 7u);

    struct {
        const char *text;
        const char *log;
    } bad[] = {
        {"U-5", "overlayfs: failed to get index nlink (/up, err=0)"},
        {"X+1", "overlayfs: failed to get index nlink (/up, err=3)"},
        {"L1", "overlayfs: failed to get index nlink (/up, err=2)"},
        {"U+1z", "overlayfs: failed to get index nlink (/up, err=4)"},
        {"U+123456789012", "overlayfs: failed to get index nlink (/up, err=-34)"},
    };
    for (auto &b : bad) {
        KT_EXPECT_EQ(set(up, OVL_ATTR_NLINK, b.text, strlen(b.text)), 0);
        u64 seq = log_seq();
        KT_EXPECT_EQ(ovl_get_nlink(nullptr, lo, up, 7), 7u);
        KT_EXPECT_EQ(ktest_log_count(seq, b.log), 1);
    }
    KT_EXPECT_EQ(vfs_removexattr(up, ovl_attr_names[OVL_ATTR_NLINK]), 0);
    u64 seq = log_seq();
    KT_EXPECT_EQ(ovl_get_nlink(nullptr, lo, up, 7), 7u);
    KT_EXPECT_EQ(ktest_log_count(seq, "failed to get index nlink (/up, err=-61)"), 1);
}

KTEST(overlay_attrs, origin_handles_verify_store_and_decode)
{
    layer lower, upper;
    dentry *lf = lower.make("lf", S_IFREG | 0644);
    dentry *lg = lower.make("lg", S_IFREG | 0644);
    dentry *ld = lower.make("ld", S_IFDIR | 0755);
    dentry *uf = upper.make("uf", S_IFREG | 0644);
    KT_EXPECT(lf && lg && ld && uf && lower.mnt);
    if (!lf || !lg || !ld || !uf || !lower.mnt)
        return;
    KT_EXPECT(ovl_handle_support(lf->d_sb) != 0);
    ovl_file_handle *fh = ovl_make_real_fh(lf, false);
    KT_EXPECT(!IS_ERR(fh));
    if (IS_ERR(fh))
        return;
    KT_EXPECT(fh->rec.rec_len > OVL_ORIGIN_HEAD && (fh->rec.rec_len - OVL_ORIGIN_HEAD) % 4 == 0);
    KT_EXPECT_EQ(fh->rec.flag_bits, OVL_ORIGIN_BIG_ENDIAN);
    KT_EXPECT_EQ(memcmp(fh->rec.fs_uuid, lf->d_sb->s_uuid, 16), 0);

    // Verify without storing, store, verify again, a different object.
    u64 seq = log_seq();
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, false, false), -ENODATA);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: failed to verify origin (/lf, ino="), 1);
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, false, true), 0);
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, false, false), 0);
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lg, false, true), -ESTALE);
    KT_EXPECT_EQ(ovl_compare_fh_attr(uf, OVL_ATTR_ORIGIN, fh), 0);
    // An upper record differs from the lower one by its flag.
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, true, false), -ESTALE);

    char *name = nullptr, *want = nullptr;
    KT_EXPECT_EQ(ovl_index_name(lf, &name), 0);
    KT_EXPECT_EQ(ovl_index_name_from_handle(fh, &want), 0);
    if (name && want) {
        KT_EXPECT_EQ(strlen(name), 2u * fh->rec.rec_len);
        KT_EXPECT_STREQ(name, want);
    }
    kfree(name);
    kfree(want);

    for (int connected = 0; connected < 2; connected++) {
        dentry *d = ovl_decode_origin(fh, lower.mnt, connected);
        KT_EXPECT(d == lf);
        if (d && !IS_ERR(d))
            dput(d);
    }
    ovl_file_handle *dh = ovl_make_real_fh(ld, false);
    KT_EXPECT(!IS_ERR(dh));
    if (!IS_ERR(dh)) {
        dentry *d = ovl_decode_origin(dh, lower.mnt, true);
        KT_EXPECT(d == ld);
        if (d && !IS_ERR(d))
            dput(d);
        kfree(dh);
    }

    // Forged handles: another file system's UUID, a wrong fid (gone: no
    // origin for a lower record, stale for an upper one).
    fh->rec.fs_uuid[0] ^= 0xff;
    KT_EXPECT_EQ(ovl_decode_origin(fh, lower.mnt, false), nullptr);
    fh->rec.fs_uuid[0] ^= 0xff;
    for (unsigned i = 0; i < fh->rec.rec_len - OVL_ORIGIN_HEAD; i++)
        fh->rec.fid_bytes[i] ^= 0x5a;
    KT_EXPECT_EQ(ovl_decode_origin(fh, lower.mnt, false), nullptr);
    fh->rec.flag_bits |= OVL_ORIGIN_UPPER;
    KT_EXPECT_EQ(PTR_ERR(ovl_decode_origin(fh, lower.mnt, false)), -ESTALE);
    kfree(fh);
}

KTEST(overlay_attrs, in_use_mark_is_taken_once)
{
    layer m;
    dentry *d = m.make("upper", S_IFDIR | 0755);
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    KT_EXPECT(!ovl_in_use_test(d));
    KT_EXPECT(ovl_in_use_take(d));
    KT_EXPECT(!ovl_in_use_take(d)); // a second mount of the same directory
    KT_EXPECT(ovl_in_use_test(d));
    KT_EXPECT(d_inode(d)->i_state & ISTATE_IN_USE);
    ovl_in_use_release(d);
    ovl_in_use_release(nullptr);
    KT_EXPECT(!ovl_in_use_test(d));
    KT_EXPECT(ovl_in_use_take(d));
    ovl_in_use_release(d);
}
