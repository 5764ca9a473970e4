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
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/readdir.h>
#include <morvu/bitops.h>
#include <morvu/errseq.h>
#include <morvu/fs_context.h>
#include <morvu/rwsem.h>
#include "ktest_cred.h"
#include "ktest_tmpfs.h"

namespace {

// Drives the overlay helpers directly over small tmpfs mounts: a case builds real files, plants
// attributes on them, calls a helper, and checks the return value and, where a warning is due, the
// log. The layer type makes those files by calling the inode operations itself, and the dentries
// it returns are borrowed, not owned. Log checks take log_seq() before the call and count matches
// from that point, so the sample has to come first. Cases that need overlay inodes mount a small
// test super block whose private data is the shared trap_ofs, and they clear what they set there
// at their end.
struct layer : ktest::tmpfs_mount {
    dentry *make(const char *name, umode_t mode, dev_t dev = 0) { return make_in(root, name, mode, dev); }
    dentry *make_in(dentry *parent, const char *name, umode_t mode, dev_t dev = 0)
    {
        // A null parent gives null, so a case can build a chain such as directory, then child, and
        // test the results together afterwards instead of after each step.
        if (!parent)
            return nullptr;
        dentry *d = d_alloc_name(parent, name);
        if (!d)
            return nullptr;
        // The new dentry goes through the directory's own lookup before the create operation sees
        // it, in the order a path walk would use. The lookup result is ignored because err below
        // decides the outcome.
        inode *dir = parent->d_inode;
        (void)dir->i_op->lookup(dir, d, 0);
        // mkdir and create imply the file type, so they get only the permission bits; anything
        // else goes to mknod with its full mode and device number. S_IFDIR | 0755 thus becomes
        // mkdir with 0755, while S_IFCHR with dev 0 becomes the 0:0 character device that serves
        // as a whiteout. dev has no effect on the first two branches.
        int err = S_ISDIR(mode) ? dir->i_op->mkdir(dir, d, mode & 07777)
                  : S_ISREG(mode) ? dir->i_op->create(dir, d, mode & 07777, true)
                                  : dir->i_op->mknod(dir, d, mode, dev);
        // The reference from d_alloc_name is dropped even on success, so callers must not dput the
        // result. They rely on the mounted tmpfs to keep the entry for as long as the layer lives.
        dput(d);
        return err ? nullptr : d;
    }
    dentry *link(dentry *old, const char *name) { return link_in(old, root, name); }
    // Has the same borrowed result as make_in, but parent is not checked for null here, so callers
    // must have a valid directory and a valid old dentry first.
    dentry *link_in(dentry *old, dentry *parent, const char *name)
    {
        dentry *d = d_alloc_name(parent, name);
        if (!d)
            return nullptr;
        inode *dir = parent->d_inode;
        (void)dir->i_op->lookup(dir, d, 0);
        // A successful link raises the link count of old's inode and makes both names share its
        // attributes; the link count and index cases build on both effects.
        int err = dir->i_op->link(old, dir, d);
        dput(d);
        return err ? nullptr : d;
    }
};

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// Flags of 0 allow both creating and replacing, which is what lets the loops below plant one value
// after another on the same object. n is passed separately because values need not be text and may
// have length zero.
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
    // Byte 2 holds the length of the whole record: 21 bytes of head plus the 8-byte fid make 29.
    // It has to agree with the size filled above and with the length later passed to set().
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
        // The handle in memory carries three pad bytes that are not part of the stored value. They
        // must read as zero, while rec must equal the 29 planted bytes exactly.
        KT_EXPECT_EQ(fh->pad[0] | fh->pad[1] | fh->pad[2], 0);
        KT_EXPECT_EQ(memcmp(&fh->rec, r, 29), 0);
        KT_EXPECT_EQ(ovl_compare_fh_attr(f, OVL_ATTR_ORIGIN, fh), 0);
        KT_EXPECT_EQ(ovl_compare_fh_attr(g, OVL_ATTR_ORIGIN, fh), -ENODATA);
        // Byte 28 is the last byte of the fid, so the record put on g stays well formed and merely
        // names another object. That is why the comparison gives -ESTALE here, where the missing
        // attribute just above gave -ENODATA.
        r[28] ^= 1;
        KT_EXPECT_EQ(set(g, OVL_ATTR_ORIGIN, r, 29), 0);
        KT_EXPECT_EQ(ovl_compare_fh_attr(g, OVL_ATTR_ORIGIN, fh), -ESTALE);
        kfree(fh);
    }

    // Each row changes one byte of a good record and then stores len bytes of it. Value 9 in byte
    // 3 is 8 | 1, so the byte order bit stays and only the unknown bit is at fault. The last row
    // writes the 0 that is already there, so only its length of 20, one less than the head,
    // matters. Damaged records are logged; those of an unknown format are passed over silently.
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
        // Both the damaged and the unknown records must give a null pointer, not an error pointer:
        // to the caller they look just like a file that never had an origin.
        KT_EXPECT_EQ(ovl_get_fh(f, OVL_ATTR_ORIGIN), nullptr);
        KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: invalid origin (") == 1, b.logged);
    }
    // Zero length: copied up, origin unknown; the attribute is still there.
    KT_EXPECT_EQ(set(f, OVL_ATTR_ORIGIN, r, 0), 0);
    KT_EXPECT_EQ(ovl_get_fh(f, OVL_ATTR_ORIGIN), nullptr);
    // Presence and content are separate questions: the same attribute that yields no handle still
    // counts as there. A file that never had it, h, is the counterexample.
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
    // An absolute value may have several components, a relative one must be a single name, and no
    // component may be empty. So "a/b" fails for its slash alone, and "/" and "a//b" fail for the
    // empty component.
    struct {
        const char *v;
        bool valid;
    } cases[] = {{"/a/b", true}, {"a", true}, {"/", false}, {"a/", false}, {"a//b", false}, {"a/b", false},
                 {"", false}};
    for (auto &c : cases) {
        KT_EXPECT_EQ(set(d, OVL_ATTR_REDIRECT, c.v, strlen(c.v)), 0);
        u64 seq = log_seq();
        // The last argument asks for 8 spare bytes behind the text. The fill below starts on the
        // terminator, so r is no longer a string afterwards and the text comparison has to come
        // before it.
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
            // This holds for the zero-length value too: an empty redirect is an error, whereas a
            // missing one, checked before the loop, is simply null.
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
    // A whiteout is a character device with device number 0. tty has the same file type but the
    // number 5:0, so the check must look at the number as well as the type.
    dentry *wh = m.make("wh", S_IFCHR | 0, 0);
    dentry *tty = m.make("tty", S_IFCHR | 0666, MKDEV(5, 0));
    KT_EXPECT(d && f && wh && tty);
    if (!d || !f || !wh || !tty)
        return;
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    KT_EXPECT_EQ(set(d, OVL_ATTR_OPAQUE, "y", 1), 0);
    KT_EXPECT(ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    // Only the single byte "y" counts as set. "yy" begins correctly but is too long, and "0" below
    // has the right length but the wrong byte; both read as not set, with no error.
    KT_EXPECT_EQ(set(d, OVL_ATTR_OPAQUE, "yy", 2), 0);
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    KT_EXPECT_EQ(set(d, OVL_ATTR_OPAQUE, "0", 1), 0);
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, d, OVL_ATTR_OPAQUE));
    KT_EXPECT_EQ(set(f, OVL_ATTR_IMPURE, "y", 1), 0);
    KT_EXPECT(!ovl_dir_attr_is_set(nullptr, f, OVL_ATTR_IMPURE)); // only directories

    // The result is 0 for no mark and 1 for a mark. The mark has no content, so its zero-length
    // value is enough, and on a directory the same attribute is ignored.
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
    // These counts are the bases of the relative texts below: "L" counts from the lower inode and
    // "U" from the upper one, so both files need the second link made above.
    KT_EXPECT_EQ(d_inode(lo)->i_nlink, 2u);
    KT_EXPECT_EQ(d_inode(up)->i_nlink, 2u);
    KT_EXPECT_EQ(set(up, OVL_ATTR_NLINK, "L+1", 3), 0);
    // "L+1" over a lower inode with 2 links gives 2 + 1 = 3. The last argument, 7, is the
    // fallback, chosen so that it cannot be mistaken for a computed count.
    KT_EXPECT_EQ(ovl_get_nlink(nullptr, lo, up, 7), 3u);
    KT_EXPECT_EQ(ovl_get_nlink(nullptr, single, up, 7), 7u); // one lower link: nothing to read
    KT_EXPECT_EQ(ovl_get_nlink(nullptr, nullptr, up, 7), 7u);

    // The err in the message tells how far the read got. "U-5" parses, so err is 0, but 2 - 5 = -3
    // is no valid count. For the malformed texts err is the length that was read: 3 for "X+1", 2
    // for "L1", 4 for "U+1z". The last text fails with -34, which is -ERANGE.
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
    // With the attribute removed the read itself fails, and -61 in the log is -ENODATA. Since lo
    // has two links the attribute is expected, so its absence is logged, unlike the single-link
    // case above.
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
    // A file handle is measured in 32-bit words, so what remains of the record after its head must
    // be a non-empty multiple of four bytes.
    KT_EXPECT(fh->rec.rec_len > OVL_ORIGIN_HEAD && (fh->rec.rec_len - OVL_ORIGIN_HEAD) % 4 == 0);
    // An exact comparison, not a bit test: a record made for a lower object must not carry the
    // upper flag.
    KT_EXPECT_EQ(fh->rec.flag_bits, OVL_ORIGIN_BIG_ENDIAN);
    KT_EXPECT_EQ(memcmp(fh->rec.fs_uuid, lf->d_sb->s_uuid, 16), 0);

    // Verify without storing, store, verify again, a different object.
    u64 seq = log_seq();
    // The last argument allows storing the record if there is none; the one before it marks the
    // record as an upper object's. With storing off, a missing record is reported as -ENODATA and
    // logged. The expected text stops at "ino=" because the inode number is not known in advance.
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, false, false), -ENODATA);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: failed to verify origin (/lf, ino="), 1);
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, false, true), 0);
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, false, false), 0);
    // Storing is allowed here, yet a record that is already present and names another object is
    // not overwritten. The comparison on the next line confirms that uf still carries the record
    // of lf.
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lg, false, true), -ESTALE);
    KT_EXPECT_EQ(ovl_compare_fh_attr(uf, OVL_ATTR_ORIGIN, fh), 0);
    // An upper record differs from the lower one by its flag.
    KT_EXPECT_EQ(ovl_verify_set_fh(nullptr, uf, OVL_ATTR_ORIGIN, lf, true, false), -ESTALE);

    char *name = nullptr, *want = nullptr;
    KT_EXPECT_EQ(ovl_index_name(lf, &name), 0);
    KT_EXPECT_EQ(ovl_index_name_from_handle(fh, &want), 0);
    if (name && want) {
        // An index name is the record written in hexadecimal, two digits for each byte. The name
        // built from the object and the one built from its handle must be identical, or entries
        // could not be found by handle.
        KT_EXPECT_EQ(strlen(name), 2u * fh->rec.rec_len);
        KT_EXPECT_STREQ(name, want);
    }
    kfree(name);
    kfree(want);

    for (int connected = 0; connected < 2; connected++) {
        // Decoding must give back the very dentry that is already cached, whether or not a
        // connected one is asked for. Unlike the result of make(), this one carries its own
        // reference and has to be dropped.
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
    // Applying the same exclusive-or again restores the UUID, so that from here on the handle
    // fails because of its fid alone.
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
    // Taking the mark is a test and set in one step: the second caller gets false and does not
    // become an owner, so it has nothing to release.
    KT_EXPECT(!ovl_in_use_take(d)); // a second mount of the same directory
    KT_EXPECT(ovl_in_use_test(d));
    // The mark is a bit in the state of the directory's inode, which is why it excludes other
    // users of the same directory whatever path they come by.
    KT_EXPECT(d_inode(d)->i_state & ISTATE_IN_USE);
    ovl_in_use_release(d);
    // Release accepts null, so a caller may release a directory it never got as far as looking up.
    ovl_in_use_release(nullptr);
    KT_EXPECT(!ovl_in_use_test(d));
    KT_EXPECT(ovl_in_use_take(d));
    ovl_in_use_release(d);
}

namespace {

// An overlay's layer table over two tmpfs mounts, with an index directory
// in the upper one.
struct index_world {
    layer lower, upper;
    // Slot 0 of both tables is the upper and slot 1 the lower. layers points into fs, and ofs into
    // both, so an index_world must stay where it was built and must not be copied.
    ovl_layer_fs fs[2] = {};
    ovl_stack_layer layers[2] = {};
    ovl_super_info ofs = {};
    index_world()
    {
        fs[0].real_sb = upper.root ? upper.root->d_sb : nullptr;
        fs[1].real_sb = lower.root ? lower.root->d_sb : nullptr;
        fs[1].has_lower = true;
        layers[0] = {upper.mnt, nullptr, &fs[0], 0, 0};
        layers[1] = {lower.mnt, nullptr, &fs[1], 1, 1};
        ofs.layers = layers;
        ofs.fs_table = fs;
        ofs.layer_count = ofs.fs_count = 2;
        ofs.index_dir = upper.make("index", S_IFDIR | 0700);
    }
    // Says only that the two mounts and the index directory exist; files made afterwards have to
    // be checked by the case itself.
    bool ready() const { return lower.mnt && upper.mnt && ofs.index_dir; }
    // An index entry for origin: a hard link of up named by its record.
    dentry *index_link(dentry *origin, dentry *up)
    {
        char *name = nullptr;
        // A non-zero result means that no name was produced, so there is nothing to free on this
        // path. On success the name belongs to the caller and can be freed once the dentry has
        // been made, since the dentry keeps its own copy.
        if (ovl_index_name(origin, &name))
            return nullptr;
        dentry *d = upper.link_in(up, ofs.index_dir, name);
        kfree(name);
        return d;
    }
    // Makes a new object under origin's index name instead of linking an existing one. With
    // S_IFCHR the device number defaults to 0, which gives a whiteout entry; a regular file starts
    // without any origin attribute.
    dentry *index_make(dentry *origin, umode_t mode)
    {
        char *name = nullptr;
        if (ovl_index_name(origin, &name))
            return nullptr;
        dentry *d = upper.make_in(ofs.index_dir, name, mode);
        kfree(name);
        return d;
    }
};

// A resolved reference is a separate allocation that also holds its real dentry, so both must go,
// the dentry first. Null is accepted for lookups that found nothing.
void put_ref(ovl_lower_ref *r)
{
    if (r) {
        dput(r->real_dentry);
        kfree(r);
    }
}

} // namespace

KTEST(overlay_attrs, origins_resolve_in_the_lower_layers_with_type_checks)
{
    index_world w;
    KT_EXPECT(w.ready());
    dentry *lf = w.lower.make("lf", S_IFREG | 0644);
    dentry *uf = w.upper.make("uf", S_IFREG | 0644);
    dentry *ud = w.upper.make("ud", S_IFDIR | 0755);
    dentry *wh = w.upper.make("wh", S_IFCHR, 0);
    if (!w.ready() || !lf || !uf || !ud || !wh)
        return;
    ovl_file_handle *fh = ovl_make_real_fh(lf, false);
    if (IS_ERR(fh))
        return;
    ovl_lower_ref *ref = nullptr;
    KT_EXPECT_EQ(ovl_check_origin_fh(&w.ofs, fh, false, uf, &ref), 0);
    KT_EXPECT(ref && ref->real_dentry == lf && ref->layer_ref == &w.layers[1]);
    put_ref(ref);
    // The pointer is cleared after each release, so that the failing lookup further down can be
    // seen to leave it null instead of holding an old value.
    ref = nullptr;
    // A whiteout names no type to compare.
    KT_EXPECT_EQ(ovl_check_origin_fh(&w.ofs, fh, false, wh, &ref), 0);
    put_ref(ref);
    ref = nullptr;
    u64 seq = log_seq();
    KT_EXPECT_EQ(ovl_check_origin_fh(&w.ofs, fh, false, ud, &ref), -EIO);
    // The types are printed in hexadecimal: 4000 is S_IFDIR, octal 040000, for ud, and 8000 is
    // S_IFREG, octal 0100000, for the origin lf.
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: invalid origin (/ud, ftype=4000, origin ftype=8000)."), 1);
    KT_EXPECT(ref == nullptr);
    // A lower file system whose UUID cannot be trusted is not searched.
    w.fs[1].uuid_unusable = true;
    KT_EXPECT_EQ(ovl_check_origin_fh(&w.ofs, fh, false, uf, &ref), -ESTALE);
    // The flag is reset before the fid is changed, so that the next -ESTALE can come only from the
    // unknown object and not from the UUID being unusable.
    w.fs[1].uuid_unusable = false;
    fh->rec.fid_bytes[0] ^= 0x40;
    KT_EXPECT_EQ(ovl_check_origin_fh(&w.ofs, fh, false, uf, &ref), -ESTALE);
    kfree(fh);
}

KTEST(overlay_attrs, index_entries_are_found_checked_and_verified)
{
    index_world w;
    KT_EXPECT(w.ready());
    dentry *lf = w.lower.make("lf", S_IFREG | 0644);
    dentry *lg = w.lower.make("lg", S_IFREG | 0644);
    dentry *lh = w.lower.make("lh", S_IFREG | 0644);
    dentry *uf = w.upper.make("uf", S_IFREG | 0644);
    dentry *ug = w.upper.make("ug", S_IFREG | 0644);
    if (!w.ready() || !lf || !lg || !lh || !uf || !ug)
        return;
    // uf is the copy of lf, linked into the index.
    KT_EXPECT_EQ(ovl_verify_set_fh(&w.ofs, uf, OVL_ATTR_ORIGIN, lf, false, true), 0);
    // The entry is a hard link of uf, so it shares uf's inode and with it the origin attribute
    // stored just before. A separate file of the same name would have no origin.
    dentry *ix = w.index_link(lf, uf);
    KT_EXPECT(ix != nullptr);
    if (!ix)
        return;
    dentry *found = ovl_lookup_index(&w.ofs, uf, lf, true);
    KT_EXPECT(found == ix);
    if (!IS_ERR_OR_NULL(found))
        dput(found);
    // The name exists in the index, but the entry's inode is not that of ug. This is treated as no
    // entry at all, not as an error, just like the missing name on the next line.
    KT_EXPECT_EQ(ovl_lookup_index(&w.ofs, ug, lf, true), nullptr); // another upper's entry
    KT_EXPECT_EQ(ovl_lookup_index(&w.ofs, ug, lg, true), nullptr); // no entry
    KT_EXPECT_EQ(ovl_verify_index(&w.ofs, ix), 0);

    ovl_file_handle *fh = ovl_make_real_fh(lf, false);
    if (!IS_ERR(fh)) {
        // Finding an entry by handle needs neither the lower dentry nor the upper one, because the
        // name is derived from the handle alone.
        found = ovl_index_by_handle(&w.ofs, fh);
        KT_EXPECT(found == ix);
        if (!IS_ERR_OR_NULL(found))
            dput(found);
        kfree(fh);
    }

    // A deleted object's entry is a whiteout: stale, or bad when verifying.
    dentry *wh = w.index_make(lg, S_IFCHR);
    KT_EXPECT(wh != nullptr);
    // The last argument turns verification on. The same whiteout gives -ESTALE without it, and
    // -EIO with a warning when it is set, as on the following lines.
    KT_EXPECT_EQ(PTR_ERR(ovl_lookup_index(&w.ofs, nullptr, lg, false)), -ESTALE);
    u64 seq = log_seq();
    KT_EXPECT_EQ(PTR_ERR(ovl_lookup_index(&w.ofs, nullptr, lg, true)), -EIO);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: bad index found (index=index/"), 1);
    // A whiteout is still a legitimate index entry when the index itself is checked, although a
    // lookup through it fails.
    KT_EXPECT_EQ(ovl_verify_index(&w.ofs, wh), 0);

    // Only the index holds lh's copy, and lh has one link: an orphan.
    dentry *orphan = w.index_make(lh, S_IFREG | 0644);
    KT_EXPECT(orphan != nullptr);
    if (orphan) {
        // The origin is stored first so that the entry passes the origin check and the missing
        // links are what gets it reported. The result is then -ENOENT and not the -ENODATA of an
        // entry without a valid origin.
        KT_EXPECT_EQ(ovl_verify_set_fh(&w.ofs, orphan, OVL_ATTR_ORIGIN, lh, false, true), 0);
        seq = log_seq();
        KT_EXPECT_EQ(ovl_verify_index(&w.ofs, orphan), -ENOENT);
        KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: orphan index entry (index/"), 1);
    }

    // Names that are no record, and an entry whose object names another origin.
    dentry *short_name = w.upper.make_in(w.ofs.index_dir, "0fb15010100000000000000000000000000000000",
                                         S_IFREG | 0644);
    dentry *not_hex = w.upper.make_in(w.ofs.index_dir, "00fb1501zz00000000000000000000000000000000", S_IFREG | 0644);
    KT_EXPECT(short_name && not_hex);
    if (short_name && not_hex) {
        // The length of 41 is the point of this name: hexadecimal uses two digits for each byte,
        // so an odd count cannot be a record. The other name fails because it contains digits that
        // are not hexadecimal.
        KT_EXPECT_EQ(strlen(reinterpret_cast<const char *>(short_name->d_name.name)), 41u);
        KT_EXPECT_EQ(ovl_verify_index(&w.ofs, short_name), -EINVAL);
        KT_EXPECT_EQ(ovl_verify_index(&w.ofs, not_hex), -EINVAL);
    }
    // The origin is emptied through uf, but ix is a link to the same inode and loses it as well.
    // Its name still encodes lf, so verification finds nothing to compare it with.
    KT_EXPECT_EQ(vfs_setxattr(uf, ovl_attr_names[OVL_ATTR_ORIGIN], "", 0, 0), 0);
    seq = log_seq();
    KT_EXPECT_EQ(ovl_verify_index(&w.ofs, ix), -ENODATA);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: failed to verify index (index/"), 1);
}

namespace {

// Collects names from a directory read. The actor gets only the ctx pointer and finds the sink
// around it through container_of, so ctx has to be embedded here and not pointed to.
struct names_sink {
    dir_context ctx;
    char got[16][16];
    unsigned n = 0;
};

bool names_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    names_sink *s = container_of(ctx, names_sink, ctx);
    // The name comes with a length and is not assumed to be terminated, so a name of up to 15
    // bytes leaves room for the zero. Longer names, and any after the sixteenth, are dropped
    // without a sign, so cases must stay within these limits.
    if (s->n < 16 && len < 16) {
        memcpy(s->got[s->n], name, len);
        s->got[s->n][len] = 0;
        s->n++;
    }
    // Returns true even for a dropped name, since false would end the directory read early.
    return true;
}

bool has(const names_sink &s, const char *name)
{
    for (unsigned i = 0; i < s.n; i++)
        if (!strcmp(s.got[i], name))
            return true;
    return false;
}

} // namespace

KTEST(overlay_attrs, real_directories_merge_with_whiteouts_marked)
{
    layer lower, upper;
    dentry *ld = lower.make("d", S_IFDIR | 0755);
    dentry *ud = upper.make("d", S_IFDIR | 0755);
    KT_EXPECT(ld && ud);
    if (!ld || !ud)
        return;
    KT_EXPECT(lower.make_in(ld, "b", S_IFREG | 0644) && lower.make_in(ld, "gone", S_IFREG | 0644) &&
              lower.make_in(ld, "a", S_IFREG | 0644));
    // Each upper entry covers one merge rule: a exists in both layers, gone hides a lower file,
    // tty is a character device that is not a whiteout, and u exists only here.
    KT_EXPECT(upper.make_in(ud, "a", S_IFREG | 0644) && upper.make_in(ud, "gone", S_IFCHR, 0) &&
              upper.make_in(ud, "tty", S_IFCHR | 0600, MKDEV(5, 0)) && upper.make_in(ud, "u", S_IFDIR | 0755));
    path up = {upper.mnt, ud}, lp = {lower.mnt, ld};
    KT_EXPECT_EQ(ovl_probe_dtype(&up), 1);

    list_head list;
    INIT_LIST_HEAD(&list);
    rb_root root = RB_ROOT;
    // One state serves both reads, so names from the upper are already in the tree and list when
    // the lower is read, and duplicates can be recognised.
    ovl_read_state rs = {};
    rs.ctx.actor = ovl_fill_merge;
    rs.root = &root;
    rs.list = &list;
    rs.is_upper = true;
    KT_EXPECT_EQ(ovl_dir_read(&up, &rs), 0);
    // Whiteouts are sorted out after the upper has been read and while is_upper is still set,
    // before the lower layer adds its names. The directory given is the one the entries were read
    // from.
    KT_EXPECT_EQ(ovl_mark_whiteouts(ud, &rs, current_cred()), 0);
    rs.is_upper = false;
    // The begin and end calls must enclose the read of the lowest layer alone; this is what puts
    // its names ahead of those from above.
    ovl_merge_lowest_begin(&rs);
    KT_EXPECT_EQ(ovl_dir_read(&lp, &rs), 0);
    ovl_merge_lowest_end(&rs);

    names_sink s;
    s.ctx.actor = names_actor;
    s.ctx.pos = 0;
    list_head *cursor = ovl_listing_seek(&list, 0);
    // The upper gives ".", "..", a, gone, tty and u; the lower adds only b. That makes seven
    // names, and leaving out the whiteout gives the six expected below.
    KT_EXPECT_EQ(ovl_listing_emit(&list, &cursor, &s.ctx, nullptr, nullptr), 0);
    // ".", "..", a, b, tty, u: each once, the whiteout and what it hides absent.
    KT_EXPECT_EQ(s.n, 6u);
    KT_EXPECT(has(s, "a") && has(s, "b") && has(s, "tty") && has(s, "u") && has(s, ".") && has(s, ".."));
    KT_EXPECT(!has(s, "gone"));
    // The lowest layer's names lead, in its own order.
    names_sink plain;
    plain.ctx.actor = names_actor;
    plain.ctx.pos = 0;
    file *f = ovl_open_real_path(&lp, 0);
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(iterate_dir(f, &plain.ctx), 0);
        fput(f);
        unsigned j = 0;
        // Reads the lower directory on its own and compares it with the front of the merged
        // listing. It holds ".", "..", b, gone and a; skipping gone leaves four names, which must
        // match in order.
        for (unsigned i = 0; i < plain.n; i++) {
            if (!strcmp(plain.got[i], "gone"))
                continue;
            KT_EXPECT_STREQ(s.got[j], plain.got[i]);
            j++;
        }
        KT_EXPECT_EQ(j, 4u);
    }
    // Not empty; only the upper whiteout would be removed with it.
    KT_EXPECT_EQ(ovl_check_empty_list(&list), -ENOTEMPTY);
    // The list is released only after the emptiness check, its last user. The tree in rs refers to
    // the same entries and must not be used after this.
    ovl_free_entries(&list);
}

KTEST(overlay_attrs, real_files_open_with_the_callers_rights)
{
    layer m;
    dentry *f = m.make("f", S_IFREG | 0600);
    dentry *w = m.make("w", S_IFDIR | 0755);
    dentry *sub = m.make_in(w, "s", S_IFDIR | 0755);
    KT_EXPECT(f && w && sub);
    if (!f || !w || !sub)
        return;
    path p = {m.mnt, f};
    file *rf = ovl_open_real_path(&p, 0);
    KT_EXPECT(!IS_ERR(rf));
    if (!IS_ERR(rf)) {
        KT_EXPECT(rf->f_oflags & open_no_atime); // the caller owns it
        fput(rf);
    }
    static constexpr cred_fs_identity plain_user = {1000, 1000, 0, {}, 0};
    dentry *shared = m.make("r", S_IFREG | 0644);
    path sp = {m.mnt, shared};
    // The identity is replaced only around the two opens and put back before the results are
    // checked, so that nothing else in the case runs as user 1000. Mode 0600 on f refuses that
    // user, while 0644 on r lets it read.
    cred_fs_override = &plain_user;
    file *denied = ovl_open_real_path(&p, open_write_only);
    // Readable but not owned: opened, access times kept.
    file *read = shared ? ovl_open_real_path(&sp, 0) : nullptr;
    cred_fs_override = nullptr;
    KT_EXPECT_EQ(PTR_ERR(denied), -EACCES);
    KT_EXPECT(read && !IS_ERR(read));
    if (read && !IS_ERR(read)) {
        KT_EXPECT(!(read->f_oflags & open_no_atime));
        fput(read);
    }
    // The pair must be two directories of which neither contains the other: the same one twice and
    // nesting in either direction are all refused. Only the successful call further down is
    // followed by unlock_rename.
    KT_EXPECT_EQ(ovl_lock_work_and_upper(w, w), -EIO);
    KT_EXPECT_EQ(ovl_lock_work_and_upper(sub, w), -EIO);
    KT_EXPECT_EQ(ovl_lock_work_and_upper(w, sub), -EIO);
    dentry *other = m.make("o", S_IFDIR | 0755);
    KT_EXPECT(other != nullptr);
    if (other) {
        KT_EXPECT_EQ(ovl_lock_work_and_upper(sub, other), 0);
        unlock_rename(sub, other);
    }
}

namespace {

// lookup_one_len needs the directory's inode lock, which is held just for the call. The caller
// gets a reference to drop, or an error pointer; a name that does not exist gives a dentry without
// an inode, not an error.
dentry *lookup_locked(dentry *dir, const char *name)
{
    inode_lock(d_inode(dir));
    dentry *d = lookup_one_len(name, dir, (int)strlen(name));
    inode_unlock(d_inode(dir));
    return d;
}

} // namespace

KTEST(overlay_attrs, whiteouts_replace_entries_sharing_one_inode)
{
    layer m;
    dentry *work = m.make("work", S_IFDIR);
    dentry *dir = m.make("dir", S_IFDIR | 0755);
    KT_EXPECT(work && dir);
    if (!work || !dir)
        return;
    KT_EXPECT(m.make_in(dir, "f", S_IFREG | 0644) && m.make_in(dir, "g", S_IFREG | 0644) &&
              m.make_in(dir, "h", S_IFREG | 0644) && m.make_in(dir, "sub", S_IFDIR | 0755));
    ovl_super_info ofs = {};
    ofs.work_dir = work;
    ofs.whiteout_sharing = true;

    const char *names[] = {"f", "g", "sub"};
    for (const char *n : names) {
        // The lookup has to come before the pair of directories is locked: lookup_locked takes the
        // lock of dir itself and would wait for its own task otherwise.
        dentry *d = lookup_locked(dir, n);
        KT_EXPECT(!IS_ERR(d) && d->d_inode);
        if (IS_ERR(d))
            return;
        KT_EXPECT_EQ(ovl_lock_work_and_upper(work, dir), 0);
        KT_EXPECT_EQ(ovl_replace_with_whiteout(&ofs, d_inode(dir), d), 0);
        unlock_rename(work, dir);
        dput(d);
    }
    KT_EXPECT(ofs.shared_whiteout != nullptr);
    if (!ofs.shared_whiteout)
        return;
    // The inode is noted while the spare is still recorded in ofs. The pointer stays usable after
    // the spare is consumed below, because the replaced names still link to the inode.
    inode *spare = d_inode(ofs.shared_whiteout);
    // The spare and three names share one whiteout inode.
    KT_EXPECT_EQ(spare->i_nlink, 4u);
    // A fresh lookup is needed, since the dentries used above stood for the objects that were
    // replaced. Comparing inodes shows that the names are links to one whiteout, not three
    // separate ones.
    for (const char *n : names) {
        dentry *d = lookup_locked(dir, n);
        KT_EXPECT(!IS_ERR(d) && ovl_is_whiteout_node(d) && d_inode(d) == spare);
        if (!IS_ERR(d))
            dput(d);
    }
    // Without sharing the spare itself is used up.
    ofs.whiteout_sharing = false;
    dentry *h = lookup_locked(dir, "h");
    KT_EXPECT(!IS_ERR(h));
    if (!IS_ERR(h)) {
        KT_EXPECT_EQ(ovl_lock_work_and_upper(work, dir), 0);
        // With sharing off the spare is moved into place instead of being linked. So h ends up
        // with the same inode as the other names, and ofs no longer has a spare.
        KT_EXPECT_EQ(ovl_replace_with_whiteout(&ofs, d_inode(dir), h), 0);
        unlock_rename(work, dir);
        dput(h);
    }
    KT_EXPECT(ofs.shared_whiteout == nullptr);
    h = lookup_locked(dir, "h");
    KT_EXPECT(!IS_ERR(h) && d_inode(h) == spare);
    if (!IS_ERR(h))
        dput(h);
    // The directory exchanged out into the work directory was removed.
    KT_EXPECT_EQ(d_inode(work)->i_nlink, 2u);
}

KTEST(overlay_attrs, real_objects_are_made_under_temporary_names)
{
    layer m;
    dentry *work = m.make("work", S_IFDIR);
    KT_EXPECT(work != nullptr);
    if (!work)
        return;
    // The lock on work is held from here until the last temporary object is gone, because the
    // lookups, creations and removals in between all act on this directory.
    inode_lock(d_inode(work));
    ovl_create_attrs reg = {0, S_IFREG, nullptr, nullptr};
    dentry *t = ovl_create_work_temp(work, &reg);
    KT_EXPECT(!IS_ERR(t) && t->d_inode && S_ISREG(t->d_inode->i_mode));
    if (!IS_ERR(t)) {
        KT_EXPECT_EQ(t->d_name.name[0], '#');
        // The same name again is positive: refused as stale.
        dentry *again = lookup_one_len(reinterpret_cast<const char *>(t->d_name.name), work, (int)t->d_name.len);
        KT_EXPECT_EQ(PTR_ERR(ovl_create_in(d_inode(work), again, &reg)), -ESTALE);
        KT_EXPECT_EQ(ovl_remove_real(d_inode(work), t), 0);
        dput(t);
    }
    ovl_create_attrs dir = {0, S_IFDIR, nullptr, nullptr};
    dentry *d = ovl_create_work_temp(work, &dir);
    KT_EXPECT(!IS_ERR(d) && d_is_dir(d));
    if (!IS_ERR(d)) {
        // The mode asked for was a bare S_IFDIR, so the new directory must have no permission bits
        // at all rather than some default.
        KT_EXPECT_EQ(d->d_inode->i_mode & 07777, 0);
        KT_EXPECT_EQ(ovl_remove_real(d_inode(work), d), 0);
        dput(d);
    }
    ovl_create_attrs lnk = {0, S_IFLNK | 0777, "target", nullptr};
    dentry *l = ovl_create_work_temp(work, &lnk);
    KT_EXPECT(!IS_ERR(l) && l->d_inode && S_ISLNK(l->d_inode->i_mode));
    if (!IS_ERR(l)) {
        KT_EXPECT_EQ(ovl_remove_real(d_inode(work), l), 0);
        dput(l);
    }
    // A mode without a file type matches no kind of object that can be made, so it is refused and
    // no entry is left behind.
    ovl_create_attrs odd = {0, 0, nullptr, nullptr};
    KT_EXPECT_EQ(PTR_ERR(ovl_create_work_temp(work, &odd)), -EPERM);
    inode_unlock(d_inode(work));
    // An empty directory has two links and each subdirectory adds one, so 2 shows that the
    // temporary directory was really removed.
    KT_EXPECT_EQ(d_inode(work)->i_nlink, 2u);
}

KTEST(overlay_attrs, work_directories_are_emptied_and_incompat_ones_refused)
{
    layer m;
    dentry *base = m.make("wb", S_IFDIR | 0755);
    KT_EXPECT(base != nullptr);
    if (!base)
        return;
    // The one layer present is the upper. Making the subdirectories changes the file system, and
    // the mount to do that through is taken from layer 0.
    ovl_stack_layer upper_layer = {m.mnt, nullptr, nullptr, 0, 0};
    ovl_super_info ofs = {};
    ofs.work_base = base;
    ofs.layers = &upper_layer;
    ofs.layer_count = 1;
    char spec[] = "/wb";
    ofs.opts.work_spec = spec;

    dentry *work = ovl_make_work_subdir(&ofs, "work", false);
    KT_EXPECT(!IS_ERR_OR_NULL(work));
    if (IS_ERR_OR_NULL(work))
        return;
    // The work directory is made without permission bits, so the mode must equal the bare type.
    KT_EXPECT_EQ(d_inode(work)->i_mode, (umode_t)S_IFDIR);
    // Leftovers of an earlier mount, nested.
    dentry *sub = m.make_in(work, "d", S_IFDIR | 0755);
    KT_EXPECT(m.make_in(work, "a", S_IFREG | 0644) && sub && m.make_in(sub, "x", S_IFREG | 0644) &&
              m.make_in(sub, "y", S_IFDIR | 0700));
    // The first reference is dropped before the same directory is asked for again, as each
    // successful call returns one of its own.
    dput(work);
    work = ovl_make_work_subdir(&ofs, "work", false);
    KT_EXPECT(!IS_ERR_OR_NULL(work));
    if (IS_ERR_OR_NULL(work))
        return;
    // A count of 2 means that no subdirectory is left, so d and the y inside it are gone. Plain
    // files do not show in the count, which is why a is looked up separately.
    KT_EXPECT_EQ(d_inode(work)->i_nlink, 2u);
    dentry *a = lookup_locked(work, "a");
    KT_EXPECT(!IS_ERR(a) && !a->d_inode);
    if (!IS_ERR(a))
        dput(a);

    // A persistent directory keeps what it holds.
    dentry *index = ovl_make_work_subdir(&ofs, "index", true);
    KT_EXPECT(!IS_ERR_OR_NULL(index));
    if (IS_ERR_OR_NULL(index))
        return;
    KT_EXPECT(m.make_in(index, "keep", S_IFREG | 0644) != nullptr);
    dentry *again = ovl_make_work_subdir(&ofs, "index", true);
    // With the last argument true an existing directory is reused, so the second call gives the
    // same dentry. It still adds a reference, and both are dropped below.
    KT_EXPECT(again == index);
    dentry *keep = lookup_locked(index, "keep");
    KT_EXPECT(!IS_ERR(keep) && keep->d_inode);
    if (!IS_ERR(keep))
        dput(keep);
    if (!IS_ERR_OR_NULL(again))
        dput(again);
    dput(index);

    // A volatile mount's mark: this system cannot take such an upper.
    dentry *inc = m.make_in(work, "incompat", S_IFDIR);
    dentry *vol = inc ? m.make_in(inc, "volatile", S_IFDIR) : nullptr;
    KT_EXPECT(vol && m.make_in(vol, "dirty", S_IFREG));
    dput(work);
    u64 seq = log_seq();
    // A non-empty incompat/volatile inside work must not be swept away like ordinary leftovers:
    // the whole call fails, and the log names the feature.
    KT_EXPECT_EQ(PTR_ERR(ovl_make_work_subdir(&ofs, "work", false)), -EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: overlay with incompat feature 'volatile' cannot be mounted"), 1);
}

namespace {

// Runs one lookup in its constructor and holds what came out of it: the state, a reference to the
// result, and a redirect text that may have been allocated. The destructor releases both, so
// neither the result nor a name rewritten by a redirect may be used after the object's scope.
struct lookup_run {
    ovl_lookup_state st = {};
    dentry *result = nullptr;
    int err = 0;
    lookup_run(dentry *base, const char *name, bool last_layer = false)
    {
        st.name.name = name;
        st.name.len = (u32)strlen(name);
        st.last_layer = last_layer;
        err = ovl_lookup_in_layer(base, &st, &result, false);
    }
    ~lookup_run()
    {
        if (!IS_ERR_OR_NULL(result))
            dput(result);
        kfree(st.redirect_path);
    }
};

} // namespace

KTEST(overlay_attrs, one_layer_lookups_follow_whiteouts_opacity_and_redirects)
{
    layer up, low;
    dentry *p = up.make("p", S_IFDIR | 0755);
    dentry *q = p ? up.make_in(p, "q", S_IFDIR | 0755) : nullptr;
    dentry *o = up.make("o", S_IFDIR | 0755);
    dentry *s = o ? up.make_in(o, "s", S_IFDIR | 0755) : nullptr;
    dentry *rel = up.make("rel", S_IFDIR | 0755);
    dentry *f = up.make("f", S_IFREG | 0644);
    dentry *mc = up.make("mc", S_IFREG | 0644);
    dentry *wh = up.make("wh", S_IFCHR, 0);
    dentry *lp = low.make("p", S_IFDIR | 0755);
    dentry *lr = lp ? low.make_in(lp, "r", S_IFDIR | 0755) : nullptr;
    KT_EXPECT(q && s && rel && f && mc && wh && lr);
    if (!q || !s || !rel || !f || !mc || !wh || !lr)
        return;
    KT_EXPECT_EQ(set(q, OVL_ATTR_REDIRECT, "r", 1), 0);
    KT_EXPECT_EQ(set(o, OVL_ATTR_OPAQUE, "y", 1), 0);
    KT_EXPECT_EQ(set(s, OVL_ATTR_REDIRECT, "/t", 2), 0);
    KT_EXPECT_EQ(set(rel, OVL_ATTR_REDIRECT, "elsewhere", 9), 0);
    KT_EXPECT_EQ(set(mc, OVL_ATTR_METACOPY, "", 0), 0);

    {
        // A regular file ends the search: nothing below can be merged with it. It is not marked
        // opaque, since it hides nothing by a mark of its own.
        lookup_run r(up.root, "f");
        KT_EXPECT(!r.err && r.result == f && r.st.stop_here && !r.st.found_dir && !r.st.found_opaque);
    }
    {
        lookup_run r(up.root, "wh");
        // Compare with the absent name below: both give no result and no error, but the whiteout
        // also sets stop_here and found_opaque, while for an absent name the next layer is still
        // to be searched.
        KT_EXPECT(!r.err && !r.result && r.st.found_opaque && r.st.stop_here);
    }
    {
        lookup_run r(up.root, "absent");
        KT_EXPECT(!r.err && !r.result && !r.st.stop_here && !r.st.found_opaque);
    }
    {
        lookup_run r(up.root, "o");
        KT_EXPECT(!r.err && r.result == o && r.st.found_dir && r.st.found_opaque && r.st.stop_here);
    }
    {
        lookup_run r(up.root, "rel");
        KT_EXPECT(!r.err && r.result == rel);
        // A redirect changes the name in the state, not the result: this layer still returns rel,
        // and the next layer is to be searched for "elsewhere".
        KT_EXPECT_STREQ(r.st.name.name, "elsewhere");
    }
    {
        // q carries the relative redirect "r": the walk of /p/q goes on as /p/r.
        lookup_run r(up.root, "/p/q");
        KT_EXPECT(!r.err && r.result == q && r.st.found_dir && !r.st.stop_here);
        KT_EXPECT_STREQ(r.st.name.name, "/p/r");
        // The rewritten name is fed to the layer below, as a search through several layers would
        // do. r has to outlive this call because the name is read from its state; below is
        // declared later and so is destroyed first.
        lookup_run below(low.root, r.st.name.name, true);
        KT_EXPECT(!below.err && below.result == lr && below.st.found_dir);
    }
    {
        // An absolute redirect below an opaque directory still merges.
        lookup_run r(up.root, "/o/s");
        // The walk passes o, whose opaque mark would end the search, but the redirect "/t" on s
        // starts again from the root of the next layer. Both flags must therefore be clear at the
        // end.
        KT_EXPECT(!r.err && r.result == s && !r.st.stop_here && !r.st.found_opaque);
        KT_EXPECT_STREQ(r.st.name.name, "/t");
    }
    {
        lookup_run r(up.root, "/f/x");
        // The walk meets a regular file where it needs a directory. That is no error, but f hides
        // whatever the layers below have under that path, so the search stops.
        KT_EXPECT(!r.err && !r.result && r.st.stop_here);
    }
    {
        lookup_run r(up.root, "mc");
        // The file is found, yet its data must come from further down, so the search goes on. The
        // second lookup says that this is the last layer, and even then the file is returned with
        // its mark.
        KT_EXPECT(!r.err && r.result == mc && r.st.found_metacopy && !r.st.stop_here);
        lookup_run last(up.root, "mc", true);
        KT_EXPECT(!last.err && last.result == mc && last.st.found_metacopy);
    }
    {
        // A bad redirect fails the lookup.
        KT_EXPECT_EQ(set(rel, OVL_ATTR_REDIRECT, "a/b", 3), 0);
        lookup_run r(up.root, "rel");
        KT_EXPECT_EQ(r.err, -EINVAL);
        KT_EXPECT(!r.result);
    }
}

KTEST(overlay_attrs, sync_state_and_in_use_reports)
{
    layer m;
    KT_EXPECT(m.mnt != nullptr);
    if (!m.mnt)
        return;
    ovl_stack_layer upper_layer = {m.mnt, nullptr, nullptr, 0, 0};
    ovl_super_info ofs = {};
    ofs.layers = &upper_layer;
    ofs.layer_count = 1;
    // The three kinds of result are 1 when a sync has to be done, 0 when it can be skipped, and a
    // negative error when skipping is no longer allowed.
    KT_EXPECT_EQ(ovl_volatile_sync_state(&ofs), 1);
    ofs.opts.is_volatile = true;
    // The error state is sampled as a mount would do it. Only an error recorded after this point
    // counts, which is why the next check still gives 0.
    ofs.upper_err_cursor = errseq_sample(&m.root->d_sb->s_wb_err);
    KT_EXPECT_EQ(ovl_volatile_sync_state(&ofs), 0);
    // A writeback error on the upper after the mount sampled it.
    errseq_set(&m.root->d_sb->s_wb_err, -EIO);
    KT_EXPECT_EQ(ovl_volatile_sync_state(&ofs), -EIO);
    upper_layer.private_mnt = nullptr;
    // Without an upper mount there is nothing to sync, so the result is 0 even though the error
    // recorded above is still there.
    KT_EXPECT_EQ(ovl_volatile_sync_state(&ofs), 0);

    u64 seq = log_seq();
    KT_EXPECT_EQ(ovl_in_use_report(true, "upperdir"), -EBUSY);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: upperdir is in-use as upperdir/workdir of another mount, mount "
                                      "with '-o index=off' to override exclusive upperdir protection."),
                 1);
    seq = log_seq();
    KT_EXPECT_EQ(ovl_in_use_report(false, "workdir"), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: workdir is in-use as upperdir/workdir of another mount, accessing "
                                      "files from both mounts will result in undefined behavior."),
                 1);
}

namespace {

// A super block whose inodes are overlay inodes, standing for a mount's.
ovl_super_info trap_ofs;
// The overlay's own inode allocation makes OVL_I valid on inodes of this super block, and its own
// destruction releases what they hold. With generic_delete_inode an inode goes at its last iput
// instead of staying cached, which the trap case depends on.
constexpr super_ops ovl_test_sops = {.alloc_inode = ovl_alloc_inode,
                                     .destroy_inode = ovl_destroy_inode,
                                     .free_inode = ovl_free_inode,
                                     .drop_inode = generic_delete_inode};

int ovl_test_fill(super_block *sb, fs_context *)
{
    sb->s_op = &ovl_test_sops;
    sb->s_fs_info = &trap_ofs;
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_mode = S_IFDIR;
    // d_make_root takes over the inode, on failure as well, so there is no iput for it here.
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

constinit fs_type ovl_test_type = {.name = "ktestovl", .kill_sb = kill_anon_super};

dentry *ovl_test_mount()
{
    fs_context fc = {};
    fc.fs_type = &ovl_test_type;
    fc.user_ns = &init_user_ns;
    fc.log_prefix = "ktestovl";
    if (get_tree_nodev(&fc, ovl_test_fill))
        return nullptr;
    super_block *sb = fc.root->d_sb;
    // get_tree_nodev is called directly, without vfs_get_tree around it, so SB_BORN is set by
    // hand. The super block arrives with s_umount held for writing and has to be unlocked before
    // use. The caller owns the returned root and the active super block, and ends them with dput
    // and then deactivate_super.
    sb->s_flags |= SB_BORN;
    up_write(&sb->s_umount);
    return fc.root;
}

} // namespace

KTEST(overlay_attrs, layer_traps_catch_overlapping_layers)
{
    layer m;
    dentry *a = m.make("a", S_IFDIR | 0755);
    dentry *inner = a ? m.make_in(a, "inner", S_IFDIR | 0755) : nullptr;
    dentry *f = m.make("f", S_IFREG | 0644);
    dentry *root = ovl_test_mount();
    KT_EXPECT(a && inner && f && root);
    if (!a || !inner || !f || !root)
        return;
    super_block *sb = root->d_sb;
    inode *trap = ovl_layer_trap_get(sb, a);
    KT_EXPECT(!IS_ERR(trap));
    if (!IS_ERR(trap)) {
        KT_EXPECT(ovl_is_layer_trap(sb, a));
        KT_EXPECT(!ovl_is_layer_trap(sb, inner));
        // The directory already has a trap in this super block, so claiming it again means that
        // two layers overlap.
        KT_EXPECT_EQ(PTR_ERR(ovl_layer_trap_get(sb, a)), -ELOOP);
        // A lookup that meets the trapped directory is refused.
        ovl_lookup_state st = {};
        // overlay_sb tells the lookup whose traps to check. The name has 8 characters, and its
        // first component is the trapped directory, so the walk fails before it reaches inner.
        st.overlay_sb = sb;
        st.name.name = "/a/inner";
        st.name.len = 8;
        dentry *res = nullptr;
        KT_EXPECT_EQ(ovl_lookup_in_layer(m.root, &st, &res, false), -ELOOP);
        KT_EXPECT(res == nullptr);
        iput(trap);
        // The trap lives just as long as its inode: once the last reference is dropped, the
        // directory is free to be claimed again.
        KT_EXPECT(!ovl_is_layer_trap(sb, a));
    }
    KT_EXPECT_EQ(PTR_ERR(ovl_layer_trap_get(sb, f)), -ENOTDIR);

    // An inode's listing and redirect go with it.
    inode *dir = new_inode(sb);
    KT_EXPECT(dir != nullptr);
    if (dir) {
        dir->i_mode = S_IFDIR;
        ovl_inode *oi = OVL_I(dir);
        KT_EXPECT(!oi->dir_cache && !oi->redirect_path && !oi->upper_dentry && !oi->lower_inode && !oi->state_bits);
        // Both allocations are handed to the overlay inode, which frees them when it goes. The
        // list head must be initialised because freeing a listing walks its entries.
        oi->redirect_path = static_cast<char *>(kmalloc(8, GFP_KERNEL));
        auto *l = static_cast<ovl_dir_listing *>(kzalloc(sizeof(ovl_dir_listing), GFP_KERNEL));
        if (l) {
            INIT_LIST_HEAD(&l->entries);
            oi->dir_cache = l;
        }
        iput(dir);
    }
    dput(root);
    deactivate_super(sb);
}

namespace {

constexpr dentry_operations ovl_test_dops = {.d_release = ovl_dentry_release};

// An overlay dentry below parent with its own record; a positive one has
// an overlay inode, holding the upper object when one is given.
dentry *ovl_test_child(dentry *parent, const char *name, bool positive, dentry *upper, bool opaque)
{
    // The result is an owned reference that the caller must drop, unlike the dentries from layer.
    // The record starts with no lowers; attach_lowers can replace it. The inode is always given
    // type S_IFREG, whatever the upper object is.
    dentry *d = d_alloc_name(parent, name);
    if (!d)
        return nullptr;
    d->d_fsdata = ovl_dentry_info_alloc(0);
    d_set_d_op(d, &ovl_test_dops);
    if (opaque)
        ovl_entry_set_opaque(d);
    inode *in = positive ? new_inode(parent->d_sb) : nullptr;
    if (in) {
        in->i_mode = S_IFREG;
        // The overlay inode keeps its own reference to the upper dentry and drops it when it is
        // destroyed, so the caller's borrowed pointer has to be counted here.
        if (upper)
            OVL_I(in)->upper_dentry = dentry_get(upper);
    }
    d_add(d, in);
    return d;
}

} // namespace

KTEST(overlay_attrs, lower_entries_behind_overlay_names)
{
    layer low, up;
    dentry *ld = low.make("d", S_IFDIR | 0755);
    dentry *uf = up.make("uf", S_IFREG | 0644);
    KT_EXPECT(ld && uf && low.make_in(ld, "x", S_IFREG | 0644) && low.make_in(ld, "w", S_IFCHR, 0));
    dentry *root = ld && uf ? ovl_test_mount() : nullptr;
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    // The count is taken before the root's record refers to ld, so that the end of the case can
    // show that every reference was given back.
    unsigned before = d_count(ld);
    // Looking into the lower layer is done with the mounter's credentials, so they have to be in
    // place before the first question is asked.
    trap_ofs.mounter_cred = get_cred(current_cred());
    ovl_dentry_info *oe = ovl_dentry_info_alloc(1);
    KT_EXPECT(oe && oe->lower_count == 1);
    if (oe) {
        oe->lowers[0].real_dentry = dentry_get(ld);
        root->d_fsdata = oe;
        d_set_d_op(root, &ovl_test_dops);
    }
    struct {
        const char *name;
        bool upper, opaque, has;
    } cases[] = {
        {"x", true, false, true},   // the lower file is there
        {"w", true, false, false},  // only a lower whiteout
        {"n", true, false, false},  // nothing below
        {"lo", false, false, true}, // no upper object: it came from below
        {"gone", false, true, true},  // negative and opaque: a whiteout hides something
        {"none", false, false, false}, // negative
    };
    for (auto &c : cases) {
        // "lo" is the one positive name without an upper object; the last two names stay negative,
        // and only the opaque mark tells them apart.
        bool positive = c.upper || !strcmp(c.name, "lo");
        dentry *d = ovl_test_child(root, c.name, positive, c.upper ? uf : nullptr, c.opaque);
        KT_EXPECT(d != nullptr);
        if (!d)
            continue;
        KT_EXPECT_EQ(ovl_lower_has_entry(d), c.has);
        KT_EXPECT_EQ(ovl_entry_is_whiteout(d), !strcmp(c.name, "gone"));
        dput(d);
    }
    // The one extra reference is the one in the root's record. More than that would mean that a
    // lookup in the loop had kept its own.
    KT_EXPECT_EQ(d_count(ld), before + 1);
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
    // Part of the release is deferred until after a grace period, so the count of ld can only be
    // compared once this flush is done.
    ktest::rcu_flush();
    // The records let their lower dentries go with them.
    KT_EXPECT_EQ(d_count(ld), before);
    put_cred(trap_ofs.mounter_cred);
    trap_ofs.mounter_cred = nullptr;
}

namespace {

// A ramfs of the case's own: an upper layer without attributes.
struct ramfs_layer {
    fs_context *fc = nullptr;
    dentry *root = nullptr;
    ramfs_layer()
    {
        fs_type *type = get_fs_type("ramfs");
        if (!type)
            return;
        fc = fs_context_for_mount(type, 0);
        release_fs_type(type);
        // After a failure fc is set to null, so the destructor has nothing to release, and root
        // stays null for the case to notice.
        if (IS_ERR(fc) || vfs_get_tree(fc)) {
            if (!IS_ERR(fc))
                put_fs_context(fc);
            fc = nullptr;
            return;
        }
        root = fc->root;
        up_write(&root->d_sb->s_umount);
    }
    ~ramfs_layer()
    {
        // The context holds the reference to the root, so dropping it lets the file system go. The
        // flush then waits for the deferred part, so that nothing is left over for the next case.
        if (fc)
            put_fs_context(fc);
        ktest::rcu_flush();
    }
};

} // namespace

KTEST(overlay_attrs, attribute_writes_fall_back_on_uppers_without_them)
{
    layer low, up;
    ramfs_layer bare;
    dentry *lf = low.make("lf", S_IFREG | 0644);
    dentry *lf2 = lf ? low.link(lf, "lf2") : nullptr;
    dentry *uf = up.make("uf", S_IFREG | 0644);
    dentry *ud = up.make("ud", S_IFDIR | 0755);
    dentry *root = ovl_test_mount();
    KT_EXPECT(lf2 && uf && ud && root && bare.root);
    if (!lf2 || !uf || !ud || !root || !bare.root)
        return;
    // Clears trap_ofs from earlier cases, above all no_xattr: if it were already set, no attribute
    // would be written and no warning logged.
    trap_ofs = {};
    dentry *d = ovl_test_child(root, "d", true, uf, false);
    dentry *dir = ovl_test_child(root, "dir", true, ud, false);
    KT_EXPECT(d && dir);
    if (d && dir) {
        // Origin stored as the record of the lower object.
        KT_EXPECT_EQ(ovl_store_origin(d, lf, uf), 0);
        ovl_file_handle *fh = ovl_make_real_fh(lf, false);
        KT_EXPECT(!IS_ERR(fh) && ovl_compare_fh_attr(uf, OVL_ATTR_ORIGIN, fh) == 0);
        if (!IS_ERR(fh))
            kfree(fh);
        // Impure marked once.
        KT_EXPECT_EQ(ovl_mark_impure(dir, ud), 0);
        KT_EXPECT(ovl_dir_attr_is_set(nullptr, ud, OVL_ATTR_IMPURE));
        KT_EXPECT(test_bit(OVL_STATE_IMPURE, &OVL_I(d_inode(dir))->state_bits));
        // Link counts relative to a real inode: overlay 3 over a 2-link lower.
        OVL_I(d_inode(d))->lower_inode = d_inode(lf);
        ihold(d_inode(lf));
        set_nlink(d_inode(d), 3);
        // The overlay count is 3. Against the lower inode with 2 links that is "L+1"; against uf,
        // which has 1 link, the same count becomes "U+2". Reading back takes 1 + 2 = 3, not the
        // fallback of 9.
        KT_EXPECT_EQ(ovl_store_link_count_lower(d), 0);
        char text[16] = {};
        KT_EXPECT_EQ(vfs_getxattr(uf, ovl_attr_names[OVL_ATTR_NLINK], text, sizeof(text)), 3);
        KT_EXPECT_STREQ(text, "L+1");
        KT_EXPECT_EQ(ovl_store_link_count_upper(d), 0);
        KT_EXPECT_EQ(vfs_getxattr(uf, ovl_attr_names[OVL_ATTR_NLINK], text, sizeof(text)), 3);
        KT_EXPECT_STREQ(text, "U+2");
        KT_EXPECT_EQ(ovl_get_nlink(&trap_ofs, lf, uf, 9), 3u);
    }
    if (d)
        dput(d);
    if (dir)
        dput(dir);

    // A ramfs upper refuses attributes: one warning, then silence.
    dentry *rf = d_alloc_name(bare.root, "rf");
    KT_EXPECT(rf != nullptr);
    if (rf) {
        inode *bdir = bare.root->d_inode;
        (void)bdir->i_op->lookup(bdir, rf, 0);
        KT_EXPECT_EQ(bdir->i_op->mkdir(bdir, rf, 0755), 0);
        dentry *rd = ovl_test_child(root, "rd", true, rf, false);
        u64 seq = log_seq();
        KT_EXPECT(rd != nullptr);
        if (rd) {
            // The call succeeds although nothing can be stored: the state bit is set on the
            // overlay inode anyway, and no_xattr records that this upper takes no attributes.
            KT_EXPECT_EQ(ovl_mark_impure(rd, rf), 0);
            KT_EXPECT(test_bit(OVL_STATE_IMPURE, &OVL_I(d_inode(rd))->state_bits));
            KT_EXPECT(trap_ofs.no_xattr);
            KT_EXPECT_EQ(ovl_store_origin(rd, lf, rf), 0);
            // The last argument is the error to return when attributes are not available. A caller
            // that cannot do without the mark thus gets -EPERM, while the calls above carry on
            // with 0.
            KT_EXPECT_EQ(ovl_set_attr_checked(rd, rf, OVL_ATTR_OPAQUE, "y", 1, -EPERM), -EPERM);
            KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: cannot set trusted.overlay.impure xattr on upper"), 1);
            // The shorter text would match a warning about any attribute, so a count of 1 shows
            // that the origin and opaque attempts added none.
            KT_EXPECT_EQ(ktest_log_count(seq, "xattr on upper"), 1);
            dput(rd);
        }
        dput(rf);
    }
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
    trap_ofs = {};
}

namespace {

// Replaces the record of a fresh test dentry by one with these lowers.
void attach_lowers(dentry *d, ovl_stack_layer *layer, dentry *const *lowers, u32 n)
{
    // Freeing the old record directly is enough because a fresh one has no lowers and so holds no
    // references. layer[i] is paired with lowers[i], so callers pass the address of the first
    // lower layer, &layers[1], and not the start of the table.
    kfree(OVL_E(d));
    ovl_dentry_info *oe = ovl_dentry_info_alloc(n);
    for (u32 i = 0; oe && i < n; i++)
        oe->lowers[i] = {&layer[i], dentry_get(lowers[i])};
    d->d_fsdata = oe;
}

} // namespace

KTEST(overlay_attrs, path_kinds_and_the_real_objects_behind_a_dentry)
{
    layer low1, low2, up;
    dentry *top = low1.make("f", S_IFREG | 0644);
    dentry *bottom = low2.make("f", S_IFREG | 0644);
    dentry *uf = up.make("f", S_IFREG | 0644);
    dentry *ud = up.make("d", S_IFDIR | 0755);
    dentry *ld = low1.make("d", S_IFDIR | 0755);
    dentry *root = ovl_test_mount();
    KT_EXPECT(top && bottom && uf && ud && ld && root);
    if (!top || !bottom || !uf || !ud || !ld || !root)
        return;
    ovl_stack_layer layers[3] = {{up.mnt, nullptr, nullptr, 0, 0},
                                 {low1.mnt, nullptr, nullptr, 1, 1},
                                 {low2.mnt, nullptr, nullptr, 2, 2}};
    trap_ofs = {};
    trap_ofs.layers = layers;
    trap_ofs.layer_count = 3;
    dentry *both_lowers[] = {top, bottom};
    path p;

    dentry *pure = ovl_test_child(root, "pure", true, uf, false);
    dentry *lower_only = ovl_test_child(root, "lo", true, nullptr, false);
    dentry *meta = ovl_test_child(root, "meta", true, uf, false);
    KT_EXPECT(pure && lower_only && meta);
    if (!pure || !lower_only || !meta)
        return;
    KT_EXPECT_EQ(ovl_path_kind(pure), OVL_KIND_UPPER);
    KT_EXPECT_EQ(ovl_real_path(pure, &p), OVL_KIND_UPPER);
    KT_EXPECT(p.mnt == up.mnt && p.dentry == uf);
    KT_EXPECT(ovl_real_inode(d_inode(pure)) == d_inode(uf));
    KT_EXPECT(!ovl_dentry_is_metacopy(pure));

    // Found in two lower layers: merged, data from the bottom one.
    attach_lowers(lower_only, &layers[1], both_lowers, 2);
    OVL_I(d_inode(lower_only))->lower_inode = d_inode(top);
    ihold(d_inode(top));
    // Two lower layers are enough for the merge kind, even with no upper object. The real path is
    // then the topmost lower.
    KT_EXPECT_EQ(ovl_path_kind(lower_only), OVL_KIND_MERGE);
    KT_EXPECT_EQ(ovl_real_path(lower_only, &p), OVL_KIND_MERGE);
    KT_EXPECT(p.mnt == low1.mnt && p.dentry == top);
    ovl_lowerdata_path(lower_only, &p);
    KT_EXPECT(p.mnt == low2.mnt && p.dentry == bottom);
    KT_EXPECT(ovl_lower_dentry(lower_only) == top && ovl_lowerdata_dentry(lower_only) == bottom);
    KT_EXPECT(ovl_real_dentry(lower_only) == top);
    // A file found in more than one lower layer has its metadata in the top one and its data in
    // the bottom one, so it counts as metadata-only although nothing has been copied up.
    KT_EXPECT(ovl_dentry_is_metacopy(lower_only));

    // A metadata-only copy: upper without its data yet.
    attach_lowers(meta, &layers[1], both_lowers, 1);
    ovl_inode *oi = OVL_I(d_inode(meta));
    oi->lower_inode = d_inode(top);
    ihold(d_inode(top));
    KT_EXPECT(!ovl_inode_has_upper_data(d_inode(meta)));
    // With the upper's data still missing, the file depends on both layers, so both bits are set
    // and its data is read from the lower inode.
    KT_EXPECT_EQ(ovl_path_kind(meta), OVL_KIND_UPPER | OVL_KIND_MERGE);
    KT_EXPECT(ovl_dentry_is_metacopy(meta));
    KT_EXPECT(ovl_realdata_inode(d_inode(meta)) == d_inode(top));
    // Only opens that may change the data need it copied: write, read-write and truncate. Plain
    // reads do not, and the large-file flag has no influence.
    KT_EXPECT(ovl_needs_data_copy_up(meta, open_write_only));
    KT_EXPECT(ovl_needs_data_copy_up(meta, open_read_write));
    KT_EXPECT(ovl_needs_data_copy_up(meta, open_trunc));
    KT_EXPECT(!ovl_needs_data_copy_up(meta, 0));
    KT_EXPECT(!ovl_needs_data_copy_up(meta, open_large_file));
    // Setting this bit is what completes the copy: the merge kind goes away and the data comes
    // from the upper. The second bit marks an inode number kept from the lower file, which shows
    // as the origin kind.
    set_bit(OVL_STATE_UPPERDATA, &oi->state_bits);
    set_bit(OVL_STATE_CONST_INO, &oi->state_bits);
    KT_EXPECT_EQ(ovl_path_kind(meta), OVL_KIND_UPPER | OVL_KIND_ORIGIN);
    KT_EXPECT(ovl_realdata_inode(d_inode(meta)) == d_inode(uf));
    KT_EXPECT(!ovl_needs_data_copy_up(meta, open_write_only));
    dput(pure);
    dput(lower_only);
    dput(meta);

    // A directory in the upper and a lower layer is merged.
    dentry *dir = d_alloc_name(root, "d");
    // Built by hand because ovl_test_child gives its inodes type S_IFREG, while a directory is
    // merged through its lowers regardless of the data bit.
    if (dir) {
        dir->d_fsdata = ovl_dentry_info_alloc(0);
        d_set_d_op(dir, &ovl_test_dops);
        inode *in = new_inode(root->d_sb);
        if (in) {
            in->i_mode = S_IFDIR;
            OVL_I(in)->upper_dentry = dentry_get(ud);
        }
        d_add(dir, in);
        attach_lowers(dir, &layers[1], &ld, 1);
        KT_EXPECT_EQ(ovl_path_kind(dir), OVL_KIND_UPPER | OVL_KIND_MERGE);
        dput(dir);
    }
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
    trap_ofs = {};
}

KTEST(overlay_attrs, upper_attach_copy_up_lock_and_directory_versions)
{
    layer low, up;
    dentry *lf = low.make("f", S_IFREG | 0644);
    dentry *uf = up.make("f", S_IFREG | 0600);
    dentry *ud = up.make("d", S_IFDIR | 0711);
    dentry *root = ovl_test_mount();
    KT_EXPECT(lf && uf && ud && root);
    if (!lf || !uf || !ud || !root)
        return;
    ovl_stack_layer layers[2] = {{up.mnt, nullptr, nullptr, 0, 0}, {low.mnt, nullptr, nullptr, 1, 1}};
    trap_ofs = {};
    trap_ofs.layers = layers;
    trap_ofs.layer_count = 2;

    // A lower-only file gets its upper: the inode is then found by it.
    dentry *d = ovl_test_child(root, "f", true, nullptr, false);
    KT_EXPECT(d != nullptr);
    if (d) {
        attach_lowers(d, &layers[1], &lf, 1);
        inode *in = d_inode(d);
        OVL_I(in)->lower_inode = d_inode(lf);
        ihold(d_inode(lf));
        // A result of 0 means that there is work to do and the lock is held, so an unlock must
        // follow. A result of 1, seen further down, means that the copy exists already and no lock
        // is held.
        KT_EXPECT_EQ(ovl_copy_up_lock(d, 0), 0); // nothing above yet
        ovl_inode_attach_upper(in, dentry_get(uf));
        ovl_entry_set_upper_alias(d);
        ovl_copy_up_unlock(d);
        // Attaching the upper makes the inode findable by the address of the upper inode, which is
        // its key in the inode table. The lookup returns a reference of its own, dropped below.
        inode *found = ilookup5(root->d_sb, (unsigned long)d_inode(uf), ovl_inode_key_match, d_inode(uf));
        KT_EXPECT(found == in);
        if (found)
            iput(found);
        // Metadata only so far: a writer still has to copy the data.
        KT_EXPECT(!ovl_copied_up_already(d, open_write_only));
        KT_EXPECT(ovl_copied_up_already(d, 0));
        // The upper is attached, but a writer also needs its data, so the lock is granted a second
        // time. After the data bit is set, the same request returns 1.
        KT_EXPECT_EQ(ovl_copy_up_lock(d, open_write_only), 0);
        set_bit(OVL_STATE_UPPERDATA, &OVL_I(in)->state_bits);
        ovl_copy_up_unlock(d);
        KT_EXPECT_EQ(ovl_copy_up_lock(d, open_write_only), 1);
        KT_EXPECT(ovl_copied_up_already(d, open_write_only));
        dput(d);
    }

    dentry *dir = d_alloc_name(root, "d");
    if (dir) {
        dir->d_fsdata = ovl_dentry_info_alloc(0);
        d_set_d_op(dir, &ovl_test_dops);
        inode *in = new_inode(root->d_sb);
        if (in) {
            in->i_mode = S_IFDIR;
            OVL_I(in)->upper_dentry = dentry_get(ud);
        }
        d_add(dir, in);
        if (in) {
            // The directory's lock is held around the version reads and the changes, so the
            // differences checked here come from these calls alone.
            inode_lock(in);
            u64 v = ovl_dir_version(dir);
            ovl_dir_changed(dir, false);
            KT_EXPECT_EQ(ovl_dir_version(dir), v); // never merged: no listing to renew
            // The attributes are copied from the real directory even when the version stays the
            // same: the inode was made with a bare S_IFDIR and now has the 0711 of ud.
            KT_EXPECT_EQ(in->i_mode, d_inode(ud)->i_mode);
            ovl_dir_changed(dir, true);
            KT_EXPECT_EQ(ovl_dir_version(dir), v + 1);
            // Once the directory is marked as holding whiteouts, a change counts for its listing
            // even with the argument false, so the version moves from v + 1 to v + 2.
            set_bit(OVL_STATE_WHITEOUTS, &OVL_I(in)->state_bits);
            ovl_dir_changed(dir, false);
            KT_EXPECT_EQ(ovl_dir_version(dir), v + 2);
            inode_unlock(in);
        }
        dput(dir);
    }
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
    trap_ofs = {};
}
