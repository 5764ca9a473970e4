// Changes through an overlay over tmpfs layers: copy-up before a change,
// whiteouts for removed lower names, objects replacing whiteouts, renames
// that keep their lower past through redirects, and attribute changes.
#include <morvu/ktest.h>
#include "ktest_assert.h"
#include <morvu/boot_calls.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/dcache.h>
#include <morvu/fcntl.h>
#include <morvu/ioctl.h>
#include <morvu/remap_range.h>
#include <morvu/pagemap.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/namei_calls.h>
#include <morvu/path.h>
#include <morvu/printk.h>
#include <morvu/readdir.h>
#include <morvu/sched.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/xattr.h>
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_wq.h"
#include "ktest_blkdisk.h"
#include "ktest_block.h"
#include "../../fs/overlayfs/ovl_entry.h"
#include "squashfs_ktest.h"
#include <morvu/crc32.h>
#include <morvu/sprintf.h>
#include <morvu/kdev_t.h>
#include <morvu/bio.h>
#include <morvu/completion.h>
#include <morvu/file_attr.h>
#include <morvu/jiffies.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>
#include <morvu/uio.h>
#include "ktest_cred.h"
#include "ktfs.h"
#include "ktest_scratch.h"
#include "ktest_mount.h"

extern u16 ovl_redirect_max;

namespace {

int flush_thread(void *done)
{
    mount_delayed_free_flush();
    ktest::mark_done(static_cast<int *>(done));
    do_exit(0);
}

void flush_mounts()
{
    flush_delayed_fput();
    ktest::rcu_flush();
    int done = 0;
    if (ktest::thread_start(flush_thread, &done, "ktest-ovwflush"))
        ktest::idle_until(&done, 1);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// Lower l, upper u, work w, overlay at m, all in one tmpfs.
struct layers {
    bool ok;
    explicit layers(bool lower_setup(), const char *extra = nullptr)
    {
        ok = boot_mkdir("/ktow", 0755) == 0 && kt_mount_page("none", "/ktow", "tmpfs", 0, nullptr) == 0;
        static const char *const dirs[] = {"/ktow/l", "/ktow/u", "/ktow/w", "/ktow/m"};
        for (const char *d : dirs)
            ok = ok && boot_mkdir(d, 0755) == 0;
        ok = ok && lower_setup();
        char opts[128] = "lowerdir=/ktow/l,upperdir=/ktow/u,workdir=/ktow/w";
        if (extra) {
            (void)strlcat(opts, ",", sizeof(opts));
            (void)strlcat(opts, extra, sizeof(opts));
        }
        ok = ok && kt_mount_page("overlay", "/ktow/m", "overlay", 0, opts) == 0;
    }
    ~layers()
    {
        flush_delayed_fput();
        // A case may have taken its layers down itself.
        int err = boot_umount("/ktow/m", 0);
        if (err && err != -EINVAL)
            printk("ktest: overlay umount %d\n", err);
        flush_mounts();
        err = boot_umount("/ktow", 0);
        if (err)
            printk("ktest: scratch umount %d\n", err);
        (void)boot_rmdir("/ktow");
    }
};

bool put(const char *name, const char *text, u32 flags = open_creat | open_write_only | open_trunc)
{
    file *f = filp_open(name, (int)flags, 0644);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return n == (ssize_t)strlen(text);
}

const char *get(const char *name, char *buf, size_t size)
{
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f) == -ENOENT ? "ENOENT" : "error";
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    fput(f);
    if (n < 0)
        return "read error";
    buf[n] = 0;
    return buf;
}

bool exists(const char *name)
{
    stat_record st = {};
    return boot_stat(name, &st, 0x100) == 0;
}

bool is_whiteout(const char *name)
{
    stat_record st = {};
    return boot_stat(name, &st, 0x100) == 0 && S_ISCHR(st.mode) && st.rdev == 0;
}

// The attribute's value as text ("" when absent).
const char *attr(const char *name, const char *key, char *buf, size_t size)
{
    path p;
    buf[0] = 0;
    if (kern_path(name, 0, &p))
        return "nopath";
    ssize_t n = vfs_getxattr(p.dentry, key, buf, size - 1);
    path_put(&p);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

int ren(const char *a, const char *b, unsigned flags = 0)
{
    return (int)path_renameat(AT_FDCWD, filename_from_kernel(a), AT_FDCWD, filename_from_kernel(b), flags);
}

struct names_sink {
    dir_context ctx;
    unsigned n = 0;
    bool seen_hidden = false;
    const char *hidden = nullptr;
};

bool names_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    names_sink *s = container_of(ctx, names_sink, ctx);
    if (s->hidden && (int)strlen(s->hidden) == len && !memcmp(name, s->hidden, len))
        s->seen_hidden = true;
    s->n++;
    return true;
}

// Entries of a directory, "." and ".." included.
int count(const char *dir, const char *hidden = nullptr, bool *seen = nullptr)
{
    file *f = filp_open(dir, (int)(O_RDONLY | open_directory), 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    names_sink s;
    s.ctx.actor = names_actor;
    s.hidden = hidden;
    int err = iterate_dir(f, &s.ctx);
    fput(f);
    if (seen)
        *seen = s.seen_hidden;
    return err ? err : (int)s.n;
}



bool files_lower()
{
    return boot_mkdir("/ktow/l/a", 0751) == 0 && boot_mkdir("/ktow/l/a/b", 0715) == 0 &&
           put("/ktow/l/a/b/deep", "deep lower") && boot_chmod("/ktow/l/a/b/deep", 0604) == 0 &&
           put("/ktow/l/f", "lower f") && put("/ktow/l/g", "lower g") && put("/ktow/l/t", "truncate me") &&
           boot_chown("/ktow/l/f", 12, 34, 0) == 0;
}

bool tree_lower()
{
    return boot_mkdir("/ktow/l/d", 0755) == 0 && put("/ktow/l/d/x", "x") && put("/ktow/l/d/y", "y") &&
           put("/ktow/l/one", "1") && put("/ktow/l/two", "2") && boot_mkdir("/ktow/l/e", 0755) == 0 &&
           put("/ktow/l/e/hidden", "h") && boot_mkdir("/ktow/l/p", 0755) == 0 &&
           boot_mkdir("/ktow/l/p/q", 0755) == 0 && put("/ktow/l/p/q/in", "in q") &&
           boot_mkdir("/ktow/l/p/qq", 0755) == 0 && boot_mkdir("/ktow/l/t", 0755) == 0 &&
           boot_mkdir("/ktow/l/s", 0755) == 0 && put("/ktow/l/s/in", "in s") && put("/ktow/l/file", "lf");
}

} // namespace

KTEST(overlay_write, writes_copy_the_object_up_first)
{
    layers s(files_lower);
    KT_ASSERT(s.ok);
    char buf[32];

    // A read-only open copies nothing.
    KT_EXPECT_STREQ(get("/ktow/m/f", buf, sizeof(buf)), "lower f");
    KT_EXPECT(!exists("/ktow/u/f"));

    // An opener from before the copy-up sees the upper data afterwards.
    file *early = filp_open("/ktow/m/g", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(early));
    KT_EXPECT(put("/ktow/m/g", "UPPER", open_write_only));
    loff_t pos = 0;
    ssize_t n = kernel_read(early, buf, sizeof(buf) - 1, &pos);
    fput(early);
    KT_ASSERT(n >= 0);
    buf[n] = 0;
    KT_EXPECT_STREQ(buf, "UPPER g");
    KT_EXPECT_STREQ(get("/ktow/l/g", buf, sizeof(buf)), "lower g");

    // Owner and mode come along; the write lands on the copy, and the
    // object keeps its number.
    stat_record before = {};
    KT_EXPECT_EQ(boot_stat("/ktow/m/f", &before, 0), 0);
    KT_EXPECT(put("/ktow/m/f", "new", open_write_only));
    stat_record up = {}, low = {}, after = {};
    KT_EXPECT_EQ(boot_stat("/ktow/m/f", &after, 0), 0);
    KT_EXPECT_EQ(after.ino, before.ino);
    KT_EXPECT_EQ(boot_stat("/ktow/u/f", &up, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/l/f", &low, 0), 0);
    KT_EXPECT_EQ(up.mode, low.mode);
    KT_EXPECT_EQ(after.ino, low.ino);
    KT_EXPECT(up.ino != low.ino);
    KT_EXPECT_EQ(up.uid, 12u);
    KT_EXPECT_EQ(up.gid, 34u);
    KT_EXPECT_STREQ(get("/ktow/m/f", buf, sizeof(buf)), "newer f");
    KT_EXPECT_STREQ(get("/ktow/l/f", buf, sizeof(buf)), "lower f");

    // A deep path: every directory on the way, with its lower mode.
    KT_EXPECT(put("/ktow/m/a/b/deep", "DEEP", open_write_only));
    stat_record da = {}, db = {}, df = {};
    KT_EXPECT_EQ(boot_stat("/ktow/u/a", &da, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/u/a/b", &db, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/u/a/b/deep", &df, 0), 0);
    KT_EXPECT_EQ(da.mode & 07777, 0751);
    KT_EXPECT_EQ(db.mode & 07777, 0715);
    KT_EXPECT_EQ(df.mode & 07777, 0604);
    KT_EXPECT_STREQ(get("/ktow/m/a/b/deep", buf, sizeof(buf)), "DEEP lower");

    // A truncating open copies no data at all.
    KT_EXPECT(put("/ktow/m/t", "T"));
    KT_EXPECT_STREQ(get("/ktow/u/t", buf, sizeof(buf)), "T");
    KT_EXPECT_STREQ(get("/ktow/l/t", buf, sizeof(buf)), "truncate me");

    // Nothing half-made is left in the work directory.
    KT_EXPECT_EQ(count("/ktow/w/work"), 2);
}

KTEST(overlay_write, attribute_changes_copy_up_and_hide_private_names)
{
    layers s(files_lower);
    KT_ASSERT(s.ok);
    char buf[32];

    KT_EXPECT_EQ(boot_chmod("/ktow/m/g", 0600), 0);
    stat_record st = {};
    KT_EXPECT_EQ(boot_stat("/ktow/u/g", &st, 0), 0);
    KT_EXPECT_EQ(st.mode & 07777, 0600);
    KT_EXPECT_EQ(boot_stat("/ktow/m/g", &st, 0), 0);
    KT_EXPECT_EQ(st.mode & 07777, 0600);
    KT_EXPECT_STREQ(get("/ktow/u/g", buf, sizeof(buf)), "lower g");
    KT_EXPECT_EQ(boot_stat("/ktow/l/g", &st, 0), 0);
    KT_EXPECT_EQ(st.mode & 07777, 0644);

    path p;
    KT_ASSERT_EQ(kern_path("/ktow/m/f", 0, &p), 0);
    // Removing what the lower file lacks copies nothing.
    KT_EXPECT_EQ(vfs_removexattr(p.dentry, "trusted.none"), -ENODATA);
    KT_EXPECT(!exists("/ktow/u/f"));
    // The overlay's own names are not reachable through it.
    KT_EXPECT_EQ(vfs_setxattr(p.dentry, "trusted.overlay.opaque", "y", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(vfs_setxattr(p.dentry, "trusted.k", "v1", 2, 0), 0);
    path_put(&p);
    KT_EXPECT_STREQ(attr("/ktow/u/f", "trusted.k", buf, sizeof(buf)), "v1");
    KT_EXPECT_STREQ(attr("/ktow/m/f", "trusted.k", buf, sizeof(buf)), "v1");
    KT_EXPECT_STREQ(get("/ktow/m/f", buf, sizeof(buf)), "lower f");

    // The copy carries an origin, which the listing through the overlay hides.
    KT_ASSERT_EQ(kern_path("/ktow/u/f", 0, &p), 0);
    KT_EXPECT(vfs_getxattr(p.dentry, "trusted.overlay.origin", nullptr, 0) >= 0);
    path_put(&p);
    char list[128];
    KT_ASSERT_EQ(kern_path("/ktow/m/f", 0, &p), 0);
    ssize_t full = vfs_listxattr(p.dentry, nullptr, 0);
    ssize_t len = vfs_listxattr(p.dentry, list, sizeof(list));
    path_put(&p);
    KT_EXPECT(len > 0 && full > len);
    bool private_seen = false, user_seen = false;
    for (ssize_t i = 0; i < len; i += (ssize_t)strlen(list + i) + 1) {
        private_seen |= !strncmp(list + i, "trusted.overlay.", 16);
        user_seen |= !strcmp(list + i, "trusted.k");
    }
    KT_EXPECT(!private_seen && user_seen);

    // A size change through the overlay reaches the copy.
    file *f = filp_open("/ktow/m/a/b/deep", (int)(open_write_only | open_trunc), 0);
    KT_ASSERT(!IS_ERR(f));
    fput(f);
    KT_EXPECT_EQ(boot_stat("/ktow/u/a/b/deep", &st, 0), 0);
    KT_EXPECT_EQ(st.size, 0);
    KT_EXPECT_EQ(boot_stat("/ktow/m/a/b/deep", &st, 0), 0);
    KT_EXPECT_EQ(st.size, 0);
}

KTEST(overlay_write, removals_leave_whiteouts_over_lower_names)
{
    layers s(tree_lower);
    KT_ASSERT(s.ok);

    KT_EXPECT_EQ(boot_unlink("/ktow/m/one"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktow/m/two"), 0);
    KT_EXPECT(!exists("/ktow/m/one"));
    KT_EXPECT(is_whiteout("/ktow/u/one") && is_whiteout("/ktow/u/two"));
    KT_EXPECT(exists("/ktow/l/one"));
    // Both whiteouts are links to one inode.
    stat_record a = {}, b = {};
    KT_EXPECT_EQ(boot_stat("/ktow/u/one", &a, 0x100), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/u/two", &b, 0x100), 0);
    KT_EXPECT_EQ(a.ino, b.ino);
    KT_EXPECT(a.nlink >= 2);
    bool seen = true;
    KT_EXPECT(count("/ktow/m", "one", &seen) > 0 && !seen);

    // An upper-only name just goes.
    KT_EXPECT(put("/ktow/m/fresh", "f"));
    KT_EXPECT(exists("/ktow/u/fresh"));
    KT_EXPECT_EQ(boot_unlink("/ktow/m/fresh"), 0);
    KT_EXPECT(!exists("/ktow/u/fresh"));

    // A merged directory goes only when empty; emptied, it becomes a whiteout.
    KT_EXPECT_EQ(boot_rmdir("/ktow/m/d"), -ENOTEMPTY);
    KT_EXPECT_EQ(boot_unlink("/ktow/m/d/x"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktow/m/d/y"), 0);
    KT_EXPECT(is_whiteout("/ktow/u/d/x"));
    KT_EXPECT_EQ(count("/ktow/m/d"), 2);
    KT_EXPECT_EQ(boot_rmdir("/ktow/m/d"), 0);
    KT_EXPECT(is_whiteout("/ktow/u/d"));
    KT_EXPECT(!exists("/ktow/m/d"));
    KT_EXPECT(exists("/ktow/l/d/x"));

    // mknod of a whiteout is refused.
    KT_EXPECT_EQ(boot_mknod("/ktow/m/wh", S_IFCHR | 0644, 0), -EPERM);
    KT_EXPECT_EQ(count("/ktow/w/work"), 2 + 1); // the spare whiteout
}

KTEST(overlay_write, new_objects_replace_whiteouts)
{
    layers s(tree_lower);
    KT_ASSERT(s.ok);
    char buf[32];

    KT_EXPECT_EQ(boot_unlink("/ktow/m/one"), 0);
    KT_EXPECT(put("/ktow/m/one", "again"));
    KT_EXPECT_STREQ(get("/ktow/m/one", buf, sizeof(buf)), "again");
    stat_record st = {};
    KT_EXPECT_EQ(boot_stat("/ktow/u/one", &st, 0), 0);
    KT_EXPECT(S_ISREG(st.mode));

    // A directory made over a removed lower one hides its old entries.
    KT_EXPECT_EQ(boot_unlink("/ktow/m/e/hidden"), 0);
    KT_EXPECT_EQ(boot_rmdir("/ktow/m/e"), 0);
    KT_EXPECT_EQ(boot_mkdir("/ktow/m/e", 0700), 0);
    KT_EXPECT_STREQ(attr("/ktow/u/e", "trusted.overlay.opaque", buf, sizeof(buf)), "y");
    KT_EXPECT_EQ(count("/ktow/m/e"), 2);
    KT_EXPECT_EQ(boot_stat("/ktow/m/e", &st, 0), 0);
    KT_EXPECT_EQ(st.mode & 07777, 0700);

    // New objects of every kind land in the upper directory of a merged one.
    KT_EXPECT_EQ(boot_mkdir("/ktow/m/p/nd", 0755), 0);
    KT_EXPECT_EQ(boot_symlink("q", "/ktow/m/p/ln"), 0);
    KT_EXPECT_EQ(boot_mknod("/ktow/m/p/fifo", S_IFIFO | 0644, 0), 0);
    KT_EXPECT(exists("/ktow/u/p/nd") && exists("/ktow/u/p/ln") && exists("/ktow/u/p/fifo"));
    KT_EXPECT_STREQ(attr("/ktow/u/p/nd", "trusted.overlay.opaque", buf, sizeof(buf)), "y");
    KT_EXPECT_STREQ(get("/ktow/m/p/ln/in", buf, sizeof(buf)), "in q");
    // A hard link to a lower file copies it up and links the copy.
    KT_EXPECT_EQ(boot_link("/ktow/m/file", "/ktow/m/p/hl"), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/u/p/hl", &st, 0), 0);
    KT_EXPECT_EQ(st.nlink, 2u);
    KT_EXPECT_STREQ(get("/ktow/m/p/hl", buf, sizeof(buf)), "lf");
}

KTEST(overlay_write, renames_keep_lower_directories_through_redirects)
{
    layers s(tree_lower, "redirect_dir=on");
    KT_ASSERT(s.ok);
    char buf[32];

    // Into another directory: an absolute redirect; the old name is whited out.
    KT_EXPECT_EQ(ren("/ktow/m/s", "/ktow/m/t/s2"), 0);
    KT_EXPECT_STREQ(attr("/ktow/u/t/s2", "trusted.overlay.redirect", buf, sizeof(buf)), "/s");
    KT_EXPECT_STREQ(get("/ktow/m/t/s2/in", buf, sizeof(buf)), "in s");
    KT_EXPECT(is_whiteout("/ktow/u/s"));
    KT_EXPECT(!exists("/ktow/m/s"));
    // Within its directory: the old name.
    KT_EXPECT_EQ(ren("/ktow/m/e", "/ktow/m/e2"), 0);
    KT_EXPECT_STREQ(attr("/ktow/u/e2", "trusted.overlay.redirect", buf, sizeof(buf)), "e");
    KT_EXPECT_STREQ(get("/ktow/m/e2/hidden", buf, sizeof(buf)), "h");

    // A file moves as a copy, leaving a whiteout.
    KT_EXPECT_EQ(ren("/ktow/m/one", "/ktow/m/uno"), 0);
    KT_EXPECT_STREQ(get("/ktow/m/uno", buf, sizeof(buf)), "1");
    KT_EXPECT(is_whiteout("/ktow/u/one"));

    // Exactly redirect_max characters fit, one more does not.
    u16 saved = ovl_redirect_max;
    ovl_redirect_max = 4;
    KT_EXPECT_EQ(ren("/ktow/m/p/q", "/ktow/m/t/q"), 0);
    KT_EXPECT_STREQ(attr("/ktow/u/t/q", "trusted.overlay.redirect", buf, sizeof(buf)), "/p/q");
    KT_EXPECT_EQ(ren("/ktow/m/p/qq", "/ktow/m/t/qq"), -EXDEV);
    ovl_redirect_max = saved;
    KT_EXPECT(exists("/ktow/m/p/qq"));
    KT_EXPECT_STREQ(get("/ktow/m/t/q/in", buf, sizeof(buf)), "in q");

    // An exchange swaps an upper file and a lower-only one.
    KT_EXPECT(put("/ktow/m/new", "N"));
    KT_EXPECT_EQ(ren("/ktow/m/new", "/ktow/m/two", rename_exchange), 0);
    KT_EXPECT_STREQ(get("/ktow/m/two", buf, sizeof(buf)), "N");
    KT_EXPECT_STREQ(get("/ktow/m/new", buf, sizeof(buf)), "2");
    KT_EXPECT_EQ(ren("/ktow/m/new", "/ktow/m/two", rename_whiteout), -EINVAL);
}

KTEST(overlay_write, directory_moves_need_redirects)
{
    layers s(tree_lower, "redirect_dir=off");
    KT_ASSERT(s.ok);
    KT_EXPECT_EQ(ren("/ktow/m/s", "/ktow/m/t/s2"), -EXDEV);
    KT_EXPECT_EQ(ren("/ktow/m/s", "/ktow/m/s3"), -EXDEV);
    KT_EXPECT(exists("/ktow/m/s/in"));
    // A pure upper directory moves freely.
    KT_EXPECT_EQ(boot_mkdir("/ktow/m/t/mine", 0755), 0);
    KT_EXPECT_EQ(ren("/ktow/m/t/mine", "/ktow/m/mine"), 0);
    KT_EXPECT(exists("/ktow/u/mine") && !exists("/ktow/u/t/mine"));
}

KTEST(overlay_write, metadata_only_copies_get_their_data_on_first_write)
{
    layers s(files_lower, "metacopy=on");
    KT_ASSERT(s.ok);
    char buf[32];

    KT_EXPECT_EQ(boot_chmod("/ktow/m/f", 0600), 0);
    stat_record up = {};
    KT_EXPECT_EQ(boot_stat("/ktow/u/f", &up, 0), 0);
    KT_EXPECT_EQ(up.size, 7);
    KT_EXPECT_EQ(up.mode & 07777, 0600);
    path p;
    KT_ASSERT_EQ(kern_path("/ktow/u/f", 0, &p), 0);
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "trusted.overlay.metacopy", nullptr, 0), 0);
    path_put(&p);
    // The upper holds no data yet; the overlay reads the lower's.
    KT_EXPECT_STREQ(get("/ktow/u/f", buf, sizeof(buf)), "");
    KT_EXPECT_STREQ(get("/ktow/m/f", buf, sizeof(buf)), "lower f");

    // Found again by a fresh mount over the same layers.
    flush_delayed_fput();
    KT_ASSERT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    char opts[] = "lowerdir=/ktow/l,upperdir=/ktow/u,workdir=/ktow/w,metacopy=on";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktow/m", "overlay", 0, opts), 0);
    KT_EXPECT_STREQ(get("/ktow/m/f", buf, sizeof(buf)), "lower f");
    stat_record st = {};
    KT_EXPECT_EQ(boot_stat("/ktow/m/f", &st, 0), 0);
    KT_EXPECT_EQ(st.mode & 07777, 0600);
    stat_record low = {};
    KT_EXPECT_EQ(boot_stat("/ktow/l/f", &low, 0), 0);
    KT_EXPECT_EQ(st.ino, low.ino);

    // The first write open copies the data and drops the mark.
    KT_EXPECT(put("/ktow/m/f", "L", open_write_only));
    KT_EXPECT_STREQ(get("/ktow/u/f", buf, sizeof(buf)), "Lower f");
    KT_ASSERT_EQ(kern_path("/ktow/u/f", 0, &p), 0);
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "trusted.overlay.metacopy", nullptr, 0), -ENODATA);
    path_put(&p);

    // A truncating open never makes a metadata-only copy.
    KT_EXPECT(put("/ktow/m/g", "G"));
    KT_ASSERT_EQ(kern_path("/ktow/u/g", 0, &p), 0);
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "trusted.overlay.metacopy", nullptr, 0), -ENODATA);
    path_put(&p);
    KT_EXPECT_STREQ(get("/ktow/m/g", buf, sizeof(buf)), "G");

    // Without metacopy on, such an upper is refused.
    flush_delayed_fput();
    KT_ASSERT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    KT_ASSERT_EQ(boot_chmod("/ktow/m/t", 0600), -ENOENT);
    char on[] = "lowerdir=/ktow/l,upperdir=/ktow/u,workdir=/ktow/w,metacopy=on";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktow/m", "overlay", 0, on), 0);
    KT_EXPECT_EQ(boot_chmod("/ktow/m/t", 0600), 0);
    flush_delayed_fput();
    KT_ASSERT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    char off[] = "lowerdir=/ktow/l,upperdir=/ktow/u,workdir=/ktow/w,redirect_dir=on";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktow/m", "overlay", 0, off), 0);
    KT_EXPECT_STREQ(get("/ktow/m/t", buf, sizeof(buf)), "error");
    KT_EXPECT_STREQ(get("/ktow/m/f", buf, sizeof(buf)), "Lower f");
}

namespace {

bool links_lower()
{
    return put("/ktow/l/h1", "linked") && boot_link("/ktow/l/h1", "/ktow/l/h2") == 0 &&
           boot_link("/ktow/l/h1", "/ktow/l/h3") == 0;
}

// The index entry of the three-link file: 0 none, 1 a file, 2 a whiteout.
int index_state()
{
    file *f = filp_open("/ktow/w/index", (int)(O_RDONLY | open_directory), 0);
    if (IS_ERR(f))
        return -1;
    struct sink {
        dir_context ctx;
        char name[300];
    } s = {};
    s.ctx.actor = [](dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) {
        auto *k = reinterpret_cast<sink *>(ctx);
        if (name[0] != '#' && name[0] != '.' && len < 300) {
            memcpy(k->name, name, len);
            k->name[len] = 0;
        }
        return true;
    };
    int err = iterate_dir(f, &s.ctx);
    fput(f);
    if (err || !s.name[0])
        return err ? -1 : 0;
    char full[320] = "/ktow/w/index/";
    (void)strlcat(full, s.name, sizeof(full));
    return is_whiteout(full) ? 2 : 1;
}

void hard_links_share_one_copy(ktest_ctx *kt, const char *extra, int after_last)
{
    layers s(links_lower, extra);
    KT_ASSERT(s.ok);
    char buf[32];
    stat_record a = {}, b = {};
    KT_EXPECT_EQ(boot_stat("/ktow/m/h1", &a, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/m/h2", &b, 0), 0);
    KT_EXPECT_EQ(a.ino, b.ino);
    KT_EXPECT_EQ(a.nlink, 3u);

    // The copy goes to the index and is linked under the name written.
    KT_EXPECT(put("/ktow/m/h1", "LINKED", open_write_only));
    KT_EXPECT_EQ(index_state(), 1);
    KT_EXPECT_STREQ(get("/ktow/m/h2", buf, sizeof(buf)), "LINKED");
    // A change through another name only links it up.
    KT_EXPECT_EQ(boot_chmod("/ktow/m/h2", 0600), 0);
    stat_record u1 = {}, u2 = {};
    KT_EXPECT_EQ(boot_stat("/ktow/u/h1", &u1, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/u/h2", &u2, 0), 0);
    KT_EXPECT_EQ(u1.ino, u2.ino);
    KT_EXPECT_EQ(u1.nlink, 3u);
    KT_EXPECT_EQ(boot_stat("/ktow/m/h3", &b, 0), 0);
    KT_EXPECT_EQ(b.mode & 07777, 0600);
    KT_EXPECT_EQ(b.nlink, 3u);

    KT_EXPECT_EQ(boot_unlink("/ktow/m/h1"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktow/m/h2"), 0);
    KT_EXPECT_EQ(index_state(), 1);
    KT_EXPECT_EQ(boot_stat("/ktow/m/h3", &b, 0), 0);
    KT_EXPECT_EQ(b.nlink, 1u);
    KT_EXPECT_EQ(boot_unlink("/ktow/m/h3"), 0);
    KT_EXPECT_EQ(index_state(), after_last);
    KT_EXPECT(is_whiteout("/ktow/u/h3"));
}

} // namespace

KTEST(overlay_write, hard_links_share_one_copy_through_the_index)
{
    hard_links_share_one_copy(kt, "index=on", 0);
    flush_mounts();
    // With objects exported, the entry stays as a whiteout.
    hard_links_share_one_copy(kt, "nfs_export=on", 2);
}

namespace {

struct handle {
    u32 words[40];
    int len = 40;
    int type = 0;
};

int encode(const char *name, handle *h, int connectable = 0)
{
    path p;
    int err = kern_path(name, 0, &p);
    if (err)
        return err;
    h->type = exportfs_encode_fh(p.dentry, h->words, &h->len, connectable);
    path_put(&p);
    return 0;
}

// 1 when the handle names the object at name, 0 when it names another,
// else the decode error.
int decodes_to(const handle *h, const char *name, int type = 0, int len = 0)
{
    path p;
    if (kern_path("/ktow/m", 0, &p))
        return -1000;
    dentry *d = exportfs_decode_fh_raw(p.mnt, h->words, len ? len : h->len, type ? type : h->type, nullptr, nullptr);
    path_put(&p);
    if (IS_ERR_OR_NULL(d))
        return d ? (int)PTR_ERR(d) : -1001;
    int res = 0;
    path q;
    if (!kern_path(name, 0, &q)) {
        res = d_inode(q.dentry) == d_inode(d);
        path_put(&q);
    }
    dput(d);
    return res;
}

u8 handle_flags(const handle *h) { return reinterpret_cast<const u8 *>(h->words)[6]; }

} // namespace

KTEST(overlay_write, file_handles_name_objects_across_copy_up_and_moves)
{
    layers s(tree_lower, "nfs_export=on,redirect_dir=on");
    KT_ASSERT(s.ok);
    KT_ASSERT(put("/ktow/m/pure", "p"));
    handle up, low;
    KT_ASSERT_EQ(encode("/ktow/m/pure", &up), 0);
    KT_ASSERT_EQ(encode("/ktow/m/file", &low), 0);
    KT_EXPECT_EQ(up.type, 0xf8);
    KT_EXPECT_EQ(low.type, 0xf8);
    KT_EXPECT(handle_flags(&up) & 4);
    KT_EXPECT(!(handle_flags(&low) & 4));
    KT_EXPECT_EQ(decodes_to(&up, "/ktow/m/pure"), 1);
    KT_EXPECT_EQ(decodes_to(&low, "/ktow/m/file"), 1);

    // The older form is the record without its three leading bytes.
    handle old;
    memcpy(old.words, reinterpret_cast<const u8 *>(low.words) + 3, low.len * 4 - 3);
    KT_EXPECT_EQ(decodes_to(&old, "/ktow/m/file", 0xfb, low.len), 1);

    // A copy-up changes nothing for a handle taken before it.
    KT_EXPECT(put("/ktow/m/file", "LF", open_write_only));
    KT_EXPECT_EQ(decodes_to(&low, "/ktow/m/file"), 1);

    // Connectable requests and short buffers.
    handle conn, shorty;
    KT_ASSERT_EQ(encode("/ktow/m/file", &conn, 1), 0);
    KT_EXPECT_EQ(conn.type, 255);
    shorty.len = 2;
    KT_ASSERT_EQ(encode("/ktow/m/file", &shorty), 0);
    KT_EXPECT_EQ(shorty.type, 255);
    KT_EXPECT_EQ(shorty.len, low.len);

    // A directory handle follows the directory when it moves.
    handle dir;
    KT_ASSERT_EQ(encode("/ktow/m/p/q", &dir), 0);
    KT_EXPECT_EQ(dir.type, 0xf8);
    KT_EXPECT_EQ(ren("/ktow/m/p/q", "/ktow/m/t/q2"), 0);
    KT_EXPECT_EQ(decodes_to(&dir, "/ktow/m/t/q2"), 1);

    // Handles outlive the mount: a fresh one finds through the index and
    // the real paths what no cache holds.
    flush_delayed_fput();
    KT_ASSERT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    char opts[] = "lowerdir=/ktow/l,upperdir=/ktow/u,workdir=/ktow/w,nfs_export=on,redirect_dir=on";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktow/m", "overlay", 0, opts), 0);
    KT_EXPECT_EQ(decodes_to(&dir, "/ktow/m/t/q2"), 1);
    KT_EXPECT_EQ(decodes_to(&low, "/ktow/m/file"), 1);
    KT_EXPECT_EQ(decodes_to(&up, "/ktow/m/pure"), 1);
    char buf[8];
    KT_EXPECT_STREQ(get("/ktow/m/t/q2/in", buf, sizeof(buf)), "in q");

    // A removed empty directory is gone for good.
    KT_ASSERT_EQ(boot_mkdir("/ktow/m/gone", 0755), 0);
    handle gone;
    KT_ASSERT_EQ(encode("/ktow/m/gone", &gone), 0);
    KT_EXPECT_EQ(boot_rmdir("/ktow/m/gone"), 0);
    int r = decodes_to(&gone, "/ktow/m");
    KT_EXPECT(r == -ENOENT || r == -ESTALE);

    // Forged handles: wrong type, too short, a bad record.
    handle bad = low;
    KT_EXPECT_EQ(decodes_to(&bad, "/ktow/m/file", 0x42), -EINVAL);
    KT_EXPECT_EQ(decodes_to(&bad, "/ktow/m/file", 0, 5), -EINVAL);
    reinterpret_cast<u8 *>(bad.words)[4] = 0x11;
    KT_EXPECT_EQ(decodes_to(&bad, "/ktow/m/file"), -EINVAL);

    path p;
    KT_ASSERT_EQ(kern_path("/ktow/m", 0, &p), 0);
    dentry *parent = p.dentry->d_sb->s_export_op->fh_to_parent(p.dentry->d_sb, low.words, low.len, low.type);
    path_put(&p);
    KT_EXPECT(IS_ERR(parent) && PTR_ERR(parent) == -EACCES);
}

KTEST(overlay_write, open_files_follow_flag_changes_and_pass_calls_on)
{
    layers s(files_lower);
    KT_ASSERT(s.ok);
    char buf[32];
    file *f = filp_open("/ktow/m/f", (int)open_write_only, 0);
    KT_ASSERT(!IS_ERR(f));
    loff_t pos = 0;
    KT_EXPECT_EQ(kernel_write(f, "L", 1, &pos), 1);
    // As fcntl sets it: the next write appends on the real file too.
    f->f_oflags |= open_append;
    pos = 0;
    KT_EXPECT_EQ(kernel_write(f, "!", 1, &pos), 1);
    KT_EXPECT_EQ(vfs_llseek(f, 0, seek_cur), f->f_offset);
    KT_EXPECT_EQ(vfs_fsync(f, 0), 0);
    KT_EXPECT_EQ(vfs_ioctl(f, 0x1234, 0), -ENOTTY);
    // A dedupe against an object still below copies nothing up.
    file *low = filp_open("/ktow/m/g", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(low));
    KT_EXPECT_EQ(vfs_dedupe_file_range_one(low, 0, f, 0, 4, 0), -EPERM);
    fput(low);
    fput(f);
    KT_EXPECT_STREQ(get("/ktow/u/f", buf, sizeof(buf)), "Lower f!");

    // A file still in the lower layer: nothing to sync, nothing copied.
    file *g = filp_open("/ktow/m/g", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(g));
    KT_EXPECT_EQ(vfs_fsync(g, 0), 0);
    KT_EXPECT_EQ(vfs_llseek(g, 3, seek_set), 3);
    loff_t at = 3;
    KT_EXPECT_EQ(kernel_read(g, buf, 4, &at), 4);
    buf[4] = 0;
    KT_EXPECT_STREQ(buf, "er g");
    fput(g);
    KT_EXPECT(!exists("/ktow/u/g"));
}

namespace {

struct pos_sink {
    dir_context ctx;
    unsigned n = 0, limit = 64;
    loff_t pos[64];
    u64 ino[64];
    char name[64][16];
};

bool pos_actor(dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned)
{
    auto *s = container_of(ctx, pos_sink, ctx);
    if (s->n >= s->limit || len >= 16)
        return false;
    s->pos[s->n] = pos;
    s->ino[s->n] = ino;
    memcpy(s->name[s->n], name, len);
    s->name[s->n][len] = 0;
    s->n++;
    return true;
}

int find_name(const pos_sink &s, const char *name)
{
    for (unsigned i = 0; i < s.n; i++)
        if (!strcmp(s.name[i], name))
            return (int)i;
    return -1;
}

int read_dir(file *f, pos_sink *s, unsigned limit = 64)
{
    s->ctx.actor = pos_actor;
    s->ctx.pos = f->f_offset;
    s->limit = limit;
    int err = iterate_dir(f, &s->ctx);
    return err;
}

} // namespace

KTEST(overlay_write, listings_keep_positions_and_report_kept_numbers)
{
    layers s(tree_lower, "redirect_dir=on");
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(boot_unlink("/ktow/m/one"), 0);

    // Positions count the hidden whiteout: a seek lands on the same entry.
    file *f = filp_open("/ktow/m", (int)(O_RDONLY | open_directory), 0);
    KT_ASSERT(!IS_ERR(f));
    // Kept off the kernel stack.
    static pos_sink all, one, head, rest, again, merged, pure;
    all = {};
    KT_EXPECT_EQ(read_dir(f, &all), 0);
    KT_EXPECT_EQ(find_name(all, "one"), -1);
    bool gap = false;
    for (unsigned i = 0; i + 1 < all.n; i++)
        gap |= all.pos[i + 1] != all.pos[i] + 1;
    KT_EXPECT(gap);
    for (unsigned i = 0; i < all.n; i++) {
        KT_EXPECT_EQ(vfs_llseek(f, all.pos[i], seek_set), all.pos[i]);
        one = {};
        KT_EXPECT_EQ(read_dir(f, &one, 1), 0);
        KT_EXPECT(one.n == 1 && !strcmp(one.name[0], all.name[i]));
    }

    // A reader going on keeps its listing; a rewind sees the new name.
    KT_EXPECT_EQ(vfs_llseek(f, 0, seek_set), 0);
    head = {};
    rest = {};
    again = {};
    KT_EXPECT_EQ(read_dir(f, &head, 2), 0);
    KT_EXPECT(put("/ktow/m/later", "l"));
    KT_EXPECT_EQ(read_dir(f, &rest), 0);
    KT_EXPECT_EQ(find_name(rest, "later"), -1);
    KT_EXPECT_EQ(vfs_llseek(f, 0, seek_set), 0);
    KT_EXPECT_EQ(read_dir(f, &again), 0);
    KT_EXPECT(find_name(again, "later") >= 0);
    fput(f);

    // Copied-up entries list the number they had below, in a merged
    // directory and in a pure upper one they were moved into.
    stat_record low = {};
    KT_ASSERT_EQ(boot_stat("/ktow/l/file", &low, 0), 0);
    KT_EXPECT(put("/ktow/m/file", "LF", open_write_only));
    f = filp_open("/ktow/m", (int)(O_RDONLY | open_directory), 0);
    KT_ASSERT(!IS_ERR(f));
    merged = {};
    KT_EXPECT_EQ(read_dir(f, &merged), 0);
    fput(f);
    int i = find_name(merged, "file");
    KT_EXPECT(i >= 0 && merged.ino[i] == low.ino);
    KT_EXPECT_EQ(boot_mkdir("/ktow/m/mine", 0755), 0);
    KT_EXPECT_EQ(ren("/ktow/m/file", "/ktow/m/mine/file"), 0);
    f = filp_open("/ktow/m/mine", (int)(O_RDONLY | open_directory), 0);
    KT_ASSERT(!IS_ERR(f));
    pure = {};
    KT_EXPECT_EQ(read_dir(f, &pure), 0);
    fput(f);
    i = find_name(pure, "file");
    KT_EXPECT(i >= 0 && pure.ino[i] == low.ino);
    stat_record st = {};
    KT_EXPECT_EQ(boot_stat("/ktow/m/mine/file", &st, 0), 0);
    KT_EXPECT_EQ(st.ino, low.ino);
}

KTEST(overlay_write, acls_need_them_in_the_work_directory)
{
    layers s(files_lower);
    KT_ASSERT(s.ok);
    path p;
    KT_ASSERT_EQ(kern_path("/ktow/m/f", 0, &p), 0);
    // tmpfs here keeps no ACLs: both are refused and nothing is copied.
    static const u8 acl[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff};
    KT_EXPECT_EQ(vfs_setxattr(p.dentry, "system.posix_acl_default", acl, sizeof(acl), 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(vfs_setxattr(p.dentry, "system.posix_acl_access", acl, sizeof(acl), 0), -EOPNOTSUPP);
    // A malformed value is refused before anything else.
    KT_EXPECT_EQ(vfs_setxattr(p.dentry, "system.posix_acl_access", acl, 3, 0), -EINVAL);
    path_put(&p);
    KT_EXPECT(!exists("/ktow/u/f"));
}

namespace {

ktd::disk *sq_disk;

// The test image of squashfs, on a RAM disk, mounted as the lower layer.
bool squashfs_lower()
{
    ktd::config c;
    c.sectors = (sizeof(squashfs_ktest_xz) + 4095) / 4096 * 8;
    // A name of its own each time: the last disk's debugfs directory may
    // still be going away.
    static char name[16];
    static unsigned serial;
    snprintf(name, sizeof(name), "ktovsq%u", serial++);
    c.name = name;
    c.register_disk = true;
    c.read_only = true;
    c.image = squashfs_ktest_xz;
    c.image_len = sizeof(squashfs_ktest_xz);
    sq_disk = ktd::create(c);
    return sq_disk && boot_mknod("/ktow/sq", S_IFBLK | 0600, new_encode_dev(ktd::devt(sq_disk))) == 0 &&
           kt_mount_page("/ktow/sq", "/ktow/l", "squashfs", 1 /* read-only */, nullptr) == 0;
}

u32 crc_of(const char *name, loff_t *size)
{
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return 0;
    KT_SCRATCH_ELSE(u8, chunk, [4096], fput(f); return 0);
    u32 c = ~0u;
    loff_t pos = 0;
    ssize_t n;
    while ((n = kernel_read(f, chunk, sizeof(chunk), &pos)) > 0)
        c = crc32_le(c, chunk, (size_t)n);
    fput(f);
    *size = pos;
    return ~c;
}

} // namespace

KTEST(overlay_write, a_squashfs_lower_under_a_tmpfs_upper)
{
    layers s(squashfs_lower);
    KT_ASSERT(s.ok);
    char buf[32];
    char want[32];
    KT_EXPECT_STREQ(get("/ktow/m/etc/hostname", buf, sizeof(buf)), get("/ktow/l/etc/hostname", want, sizeof(want)));
    loff_t size = 0;
    KT_EXPECT_EQ(crc_of("/ktow/m/bin/tool", &size), 0x5c468a39u);

    // Two file systems: directories are the overlay's, files keep their
    // layer's number on a device of the overlay's own for that layer.
    stat_record root = {}, dir = {}, fst = {}, real = {}, other = {};
    KT_EXPECT_EQ(boot_stat("/ktow/m", &root, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/m/bin", &dir, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/m/etc/hostname", &fst, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/l/etc/hostname", &real, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktow/m/empty", &other, 0), 0);
    KT_EXPECT_EQ(dir.dev, root.dev);
    KT_EXPECT_EQ(fst.ino, real.ino);
    KT_EXPECT(fst.dev != real.dev && fst.dev != root.dev);
    KT_EXPECT_EQ(other.dev, fst.dev);

    // A write of the same first byte copies 200000 bytes up unchanged.
    file *f = filp_open("/ktow/m/bin/tool", (int)open_read_write, 0);
    KT_ASSERT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, 0);
    loff_t pos = 0;
    u8 first = 0;
    KT_EXPECT_EQ(kernel_read(f, &first, 1, &pos), 1);
    pos = 0;
    KT_EXPECT_EQ(kernel_write(f, &first, 1, &pos), 1);
    fput(f);
    KT_EXPECT_EQ(crc_of("/ktow/u/bin/tool", &size), 0x5c468a39u);
    KT_EXPECT_EQ(size, 200000);

    KT_EXPECT_EQ(boot_unlink("/ktow/m/bin/deep/text"), 0);
    KT_EXPECT(is_whiteout("/ktow/u/bin/deep/text"));
    KT_EXPECT(!exists("/ktow/m/bin/deep/text") && exists("/ktow/l/bin/deep/text"));
    KT_EXPECT(put("/ktow/m/etc/hostname", "router"));
    KT_EXPECT_STREQ(get("/ktow/m/etc/hostname", buf, sizeof(buf)), "router");
    KT_EXPECT_STREQ(get("/ktow/m/bin/name", buf, sizeof(buf)), "router");

    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    KT_EXPECT_EQ(boot_umount("/ktow/l", 0), 0);
    flush_mounts();
    (void)boot_unlink("/ktow/sq");
    ktd::destroy(sq_disk);
}

namespace {

template <typename Setup, typename Timed> unsigned long best_of5(Setup setup, Timed timed)
{
    unsigned long best = ~0ul;
    for (int n = 0; n < 5; n++) {
        setup();
        const unsigned long t0 = ktest::tb();
        timed();
        const unsigned long t = ktest::tb() - t0;
        best = t < best ? t : best;
    }
    return ktest::per_op(best, 1);
}

dentry *walk(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    dentry *d = dentry_get(p.dentry);
    path_put(&p);
    return d;
}

bool hundred_each()
{
    if (!squashfs_lower())
        return false;
    char name[48];
    // Names in both layers of a merged directory of the upper.
    if (boot_mkdir("/ktow/u/bin", 0755))
        return false;
    for (int i = 0; i < 100; i++) {
        snprintf(name, sizeof(name), "/ktow/u/bin/upper-%03d", i);
        if (!put(name, "u"))
            return false;
    }
    return true;
}

} // namespace

KTEST(overlay_write, bench_lookups_reads_and_listings)
{
    layers s(hundred_each);
    KT_ASSERT(s.ok);
    dentry *root = walk("/ktow/m");
    dentry *bin = walk("/ktow/m/bin");
    KT_ASSERT(root && bin);
    // Real dentries stay warm; only the overlay's go between passes.
    auto lookup = [](dentry *dir, const char *name) {
        dentry *d = lookup_one_len_unlocked(name, dir, (int)strlen(name));
        if (!IS_ERR(d))
            dput(d);
    };
    lookup(root, "empty");
    const unsigned long lower_file = best_of5([&] { shrink_dcache_parent(root); }, [&] { lookup(root, "empty"); });
    // The lower-only file's lookup by stage, each made alone as the lookup
    // makes it: the mounter's credentials, the upper's negative answer,
    // the lower's answer (less its probe), the metadata-copy probe, the
    // overlay inode from the hash, and the splice; the rest is the VFS's
    // walk step, the dentry record and the clean-up.
    super_block *osb = root->d_sb;
    ovl_super_info *ofs = OVL_FS(osb);
    dentry *upperdir = ovl_upper_dentry(root);
    const ovl_lower_ref lower_ref = OVL_E(root)->lowers[0];
    auto state = [&](bool last) {
        ovl_lookup_state st = {};
        st.overlay_sb = osb;
        st.name.name = "empty";
        st.name.len = 5;
        st.last_layer = last;
        return st;
    };
    const unsigned long creds = best_of5([] {}, [&] { revert_creds(ovl_creds_override(osb)); });
    const credentials *old = ovl_creds_override(osb);
    dentry *found = nullptr;
    const unsigned long upper_neg = best_of5([] {}, [&] {
        ovl_lookup_state st = state(false);
        dentry *u = nullptr;
        (void)ovl_lookup_in_layer(upperdir, &st, &u, true);
        KT_EXPECT(!u);
    });
    const unsigned long lower_look = best_of5([] {}, [&] {
        ovl_lookup_state st = state(true);
        dentry *l = nullptr;
        (void)ovl_lookup_in_layer(lower_ref.real_dentry, &st, &l, false);
        if (l)
            dput(l);
    });
    {
        ovl_lookup_state st = state(true);
        KT_EXPECT_EQ(ovl_lookup_in_layer(lower_ref.real_dentry, &st, &found, false), 0);
    }
    KT_ASSERT(found);
    const unsigned long probes = best_of5([] {}, [&] { KT_EXPECT_EQ(ovl_check_metacopy_xattr(ofs, found), 0); });
    unsigned long inode_get = ~0ul, splice = ~0ul;
    for (int n = 0; n < 5; n++) {
        // No overlay inode of the name left from the passes before.
        shrink_dcache_parent(root);
        ovl_lower_ref ref = {lower_ref.layer_ref, found};
        ovl_inode_args args = {};
        args.lower_refs = &ref;
        args.lower_count = 1;
        unsigned long t0 = ktest::tb();
        inode *in = ovl_get_inode_args(osb, &args);
        unsigned long t = ktest::tb() - t0;
        KT_ASSERT(!IS_ERR(in));
        inode_get = min(inode_get, t);
        // A fresh overlay dentry of the name with its layer record, as the
        // walk step and the lookup leave it before the splice.
        qstr q = {};
        q.name = reinterpret_cast<const unsigned char *>("empty");
        q.len = 5;
        dentry *d = d_alloc(root, &q);
        ovl_dentry_info *oe = ovl_dentry_info_alloc(1);
        KT_ASSERT(d && oe);
        oe->lowers[0] = {lower_ref.layer_ref, dentry_get(found)};
        d->d_fsdata = oe;
        ovl_dentry_reval_from_layers(d, nullptr);
        t0 = ktest::tb();
        dentry *res = d_splice_alias(in, d);
        t = ktest::tb() - t0;
        KT_EXPECT(!res);
        splice = min(splice, t);
        dput(d);
    }
    shrink_dcache_parent(root);
    dput(found);
    revert_creds(old);
    inode_get = ktest::per_op(inode_get, 1);
    splice = ktest::per_op(splice, 1);

    lookup(root, "bin");
    dput(bin);
    const unsigned long dir = best_of5([&] { shrink_dcache_parent(root); }, [&] { lookup(root, "bin"); });
    bin = walk("/ktow/m/bin");

    // A cached walk with one overlay component, and the same walk in the layer.
    auto walk_put = [](const char *name) {
        path p;
        if (!kern_path(name, 0, &p))
            path_put(&p);
    };
    walk_put("/ktow/m/bin");
    walk_put("/ktow/l/bin");
    const unsigned long walk_via = best_of5([] {}, [&] { walk_put("/ktow/m/bin"); });
    const unsigned long walk_plain = best_of5([] {}, [&] { walk_put("/ktow/l/bin"); });

    // A cached 4 KiB page through the overlay and straight from the layer.
    KT_SCRATCH(u8, page_buf, [4096]);
    auto read4k = [&page_buf](file *f) {
        loff_t pos = 0;
        (void)kernel_read(f, page_buf, sizeof(page_buf), &pos);
    };
    file *of = filp_open("/ktow/m/bin/tool", O_RDONLY, 0);
    file *rf = filp_open("/ktow/l/bin/tool", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(of) && !IS_ERR(rf));
    read4k(of);
    const unsigned long via = best_of5([] {}, [&] { read4k(of); });
    const unsigned long plain = best_of5([] {}, [&] { read4k(rf); });
    fput(of);
    fput(rf);

    // The merged listing of 100 upper and the lower names, built and served.
    struct counter {
        dir_context ctx;
        unsigned n;
    } sink = {};
    file *df = filp_open("/ktow/m/bin", (int)(O_RDONLY | open_directory), 0);
    KT_ASSERT(!IS_ERR(df));
    unsigned names = 0;
    auto list_all = [&] {
        (void)vfs_llseek(df, 0, seek_set);
        sink.n = 0;
        sink.ctx.actor = [](dir_context *ctx, const char *, int, loff_t, u64, unsigned) {
            reinterpret_cast<counter *>(ctx)->n++;
            return true;
        };
        sink.ctx.pos = 0;
        (void)iterate_dir(df, &sink.ctx);
        names = sink.n;
    };
    // A change of the directory makes the next read build it again.
    const unsigned long built = best_of5([&] { OVL_I(d_inode(bin))->dir_version++; }, list_all);
    const unsigned long served = best_of5([] {}, list_all);
    fput(df);

    dput(bin);
    dput(root);
    printk("bench: overlay lookup of a lower-only file %lu instructions, of a merged directory %lu\n", lower_file, dir);
    printk("bench: overlay lookup stages of a lower-only file: credentials %lu, upper negative %lu, lower %ld, "
           "attribute probes %lu, inode hash %lu, splice %lu, the rest %ld\n",
           creds, upper_neg, (long)lower_look - (long)probes, probes, inode_get, splice,
           (long)lower_file - (long)(creds + upper_neg + lower_look + inode_get + splice));
    printk("bench: overlay 4 KiB cached read %lu instructions, plain %lu\n", via, plain);
    printk("bench: overlay cached walk %lu instructions, plain %lu, adds %ld\n", walk_via, walk_plain,
           (long)walk_via - (long)walk_plain);
    printk("bench: overlay merged listing of %u names built %lu instructions per name, served %lu\n", names,
           names ? built / names : 0, names ? served / names : 0);
    KT_EXPECT(names > 100);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    KT_EXPECT_EQ(boot_umount("/ktow/l", 0), 0);
    flush_mounts();
    (void)boot_unlink("/ktow/sq");
    ktd::destroy(sq_disk);
}

namespace {

using ktest_block::log_seq;

super_block *sb_of(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    super_block *sb = p.dentry->d_sb;
    path_put(&p);
    return sb;
}

inode *inode_of(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    inode *in = d_inode(p.dentry);
    path_put(&p);
    return in;
}

u64 ino_of(const char *name)
{
    stat_record st = {};
    return boot_stat(name, &st, 0x100) ? 0 : st.ino;
}

// Directories 0 to 500 under the lower, a name in the first and one in the
// 500th, and a second mount point.
bool numbered_lowers()
{
    char name[32];
    for (int i = 0; i <= 500; i++) {
        snprintf(name, sizeof(name), "/ktow/l/%d", i);
        if (boot_mkdir(name, 0755))
            return false;
    }
    return put("/ktow/l/0/top", "top") && put("/ktow/l/499/bottom", "bottom") && put("/ktow/l/499/top", "under") &&
           boot_mkdir("/ktow/n", 0755) == 0;
}

// "lowerdir=0:1:...:n-1", relative to the lower directory.
char *numbered_spec(int n)
{
    char *text = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    if (!text)
        return nullptr;
    size_t len = (size_t)snprintf(text, 4096, "lowerdir=0");
    for (int i = 1; i < n; i++)
        len += (size_t)snprintf(text + len, 4096 - len, ":%d", i);
    return text;
}

} // namespace

KTEST(overlay_write, five_hundred_lowers_mount_and_five_hundred_one_do_not)
{
    layers s(numbered_lowers);
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(boot_chdir("/ktow/l"), 0);
    char *spec = numbered_spec(500);
    char *more = numbered_spec(501);
    KT_EXPECT(spec && more);
    int err = spec ? kt_mount_page("overlay", "/ktow/n", "overlay", 0, spec) : -ENOMEM;
    KT_EXPECT_EQ(err, 0);
    if (!err) {
        // Names are found in the first and the last of them.
        char buf[16];
        KT_EXPECT_STREQ(get("/ktow/n/top", buf, sizeof(buf)), "top");
        KT_EXPECT_STREQ(get("/ktow/n/bottom", buf, sizeof(buf)), "bottom");
        KT_EXPECT_EQ(OVL_FS(sb_of("/ktow/n"))->layer_count, 501u);
        flush_delayed_fput();
        KT_EXPECT_EQ(boot_umount("/ktow/n", 0), 0);
        flush_mounts();
    }
    const u64 seq = log_seq();
    KT_EXPECT_EQ(more ? kt_mount_page("overlay", "/ktow/n", "overlay", 0, more) : -ENOMEM, -EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: too many lower directories, limit is 500"), 1);
    kfree(spec);
    kfree(more);
    KT_EXPECT_EQ(boot_chdir("/"), 0);
}

namespace {

int always_valid(dentry *, unsigned) { return 1; }
dentry_operations remote_dops;

bool files_and_ramfs()
{
    return files_lower() && boot_mkdir("/ktow/r", 0755) == 0 && kt_mount_page("none", "/ktow/r", "ramfs", 0, nullptr) == 0 &&
           boot_mkdir("/ktow/r/u", 0755) == 0 && boot_mkdir("/ktow/r/w", 0755) == 0 && boot_mkdir("/ktow/n", 0755) == 0;
}

} // namespace

KTEST(overlay_write, long_names_and_remote_uppers_without_the_work_features)
{
    layers s(files_and_ramfs);
    KT_ASSERT(s.ok);
    // Longer than the layers allow: refused before any layer is asked.
    static char longname[257];
    memset(longname, 'n', 256);
    path root;
    KT_ASSERT_EQ(kern_path("/ktow/m", 0, &root), 0);
    dentry *d = lookup_one_len_unlocked(longname, root.dentry, 256);
    KT_EXPECT(IS_ERR(d) && PTR_ERR(d) == -ENAMETOOLONG);
    if (!IS_ERR(d))
        dput(d);
    d = lookup_one_len_unlocked(longname, root.dentry, 255);
    KT_EXPECT(!IS_ERR(d) && !d->d_inode);
    if (!IS_ERR(d))
        dput(d);
    path_put(&root);

    // ramfs has no attributes: an upper that also revalidates its names
    // is a remote one and cannot do without them.
    super_block *rsb = sb_of("/ktow/r");
    KT_ASSERT(rsb != nullptr);
    const dentry_operations *saved = rsb->s_d_op;
    remote_dops = saved ? *saved : dentry_operations{};
    remote_dops.d_revalidate = always_valid;
    rsb->s_d_op = &remote_dops;
    char opts[] = "lowerdir=/ktow/l,upperdir=/ktow/r/u,workdir=/ktow/r/w";
    u64 seq = log_seq();
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktow/n", "overlay", 0, opts), -EINVAL);
    int level = -1;
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: upper fs missing required features.", &level), 1);
    KT_EXPECT_EQ(level, 3);
    rsb->s_d_op = saved;
    // Names made while it was set keep it: start from a fresh work base.
    KT_EXPECT_EQ(boot_mkdir("/ktow/r/w2", 0755), 0);
    char local[] = "lowerdir=/ktow/l,upperdir=/ktow/r/u,workdir=/ktow/r/w2";
    seq = log_seq();
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktow/n", "overlay", 0, local), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: upper fs does not support xattr, falling back to index=off"), 1);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktow/n", 0), 0);
    flush_mounts();
    KT_EXPECT_EQ(boot_umount("/ktow/r", 0), 0);
}

namespace {

bool two_tmpfs_lowers()
{
    return files_lower() && boot_mkdir("/ktow/a", 0755) == 0 && kt_mount_page("none", "/ktow/a", "tmpfs", 0, nullptr) == 0 &&
           boot_mkdir("/ktow/b", 0755) == 0 && kt_mount_page("none", "/ktow/b", "tmpfs", 0, nullptr) == 0 &&
           boot_mkdir("/ktow/r", 0755) == 0 && kt_mount_page("none", "/ktow/r", "ramfs", 0, nullptr) == 0 &&
           boot_mkdir("/ktow/u2", 0755) == 0 && boot_mkdir("/ktow/w2", 0755) == 0 && boot_mkdir("/ktow/n", 0755) == 0 &&
           put("/ktow/a/fa", "a") && put("/ktow/b/fb", "b");
}

// Mounts at /ktow/n and answers whether the index stayed on; -1 when the
// mount failed.
int index_after_mount(const char *lowers)
{
    char opts[128];
    snprintf(opts, sizeof(opts), "lowerdir=%s,upperdir=/ktow/u2,workdir=/ktow/w2,index=on", lowers);
    if (kt_mount_page("overlay", "/ktow/n", "overlay", 0, opts))
        return -1;
    const int on = OVL_FS(sb_of("/ktow/n"))->opts.index_on;
    flush_delayed_fput();
    if (boot_umount("/ktow/n", 0))
        return -1;
    flush_mounts();
    return on;
}

} // namespace

KTEST(overlay_write, shared_lower_uuids_and_lowers_without_handles_turn_the_index_off)
{
    layers s(two_tmpfs_lowers);
    KT_ASSERT(s.ok);
    super_block *a = sb_of("/ktow/a"), *b = sb_of("/ktow/b");
    KT_ASSERT(a && b && a != b);
    KT_EXPECT_EQ(index_after_mount("/ktow/a:/ktow/b"), 1);
    u8 saved[16];
    memcpy(saved, b->s_uuid, 16);
    memcpy(b->s_uuid, a->s_uuid, 16);
    u64 seq = log_seq();
    KT_EXPECT_EQ(index_after_mount("/ktow/a:/ktow/b"), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: conflicting uuid detected in lower fs '"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "falling back to index=off,nfs_export=off."), 1);
    memcpy(b->s_uuid, saved, 16);
    // ramfs makes no file handles.
    seq = log_seq();
    KT_EXPECT_EQ(index_after_mount("/ktow/r:/ktow/a"), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: fs on '/ktow/r' does not support file handles, falling back to "
                                      "index=off,nfs_export=off."),
                 1);
    KT_EXPECT_EQ(boot_umount("/ktow/r", 0), 0);
    KT_EXPECT_EQ(boot_umount("/ktow/b", 0), 0);
    KT_EXPECT_EQ(boot_umount("/ktow/a", 0), 0);
}

namespace {

bool linked_lower() { return put("/ktow/l/hl", "linked") && boot_link("/ktow/l/hl", "/ktow/l/hl2") == 0; }

int remount_index()
{
    char opts[] = "lowerdir=/ktow/l,upperdir=/ktow/u,workdir=/ktow/w,index=on";
    return kt_mount_page("overlay", "/ktow/m", "overlay", 0, opts);
}

int unmount_overlay()
{
    flush_delayed_fput();
    int err = boot_umount("/ktow/m", 0);
    flush_mounts();
    return err;
}

} // namespace

KTEST(overlay_write, the_mount_cleans_the_index_of_leftovers_and_stale_entries)
{
    layers s(linked_lower, "index=on");
    KT_ASSERT(s.ok);
    KT_ASSERT(put("/ktow/m/hl", "L", open_write_only));
    // ".", ".." and the copy of the two-link lower.
    KT_EXPECT_EQ(count("/ktow/w/index"), 3);
    KT_ASSERT_EQ(unmount_overlay(), 0);
    // The object goes from both layers while unmounted; a temporary name
    // is left over as after a crash.
    KT_EXPECT_EQ(boot_unlink("/ktow/u/hl"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktow/l/hl"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktow/l/hl2"), 0);
    KT_EXPECT(put("/ktow/w/index/#2a", "left"));
    KT_ASSERT_EQ(remount_index(), 0);
    KT_EXPECT_EQ(count("/ktow/w/index"), 2);
    KT_ASSERT_EQ(unmount_overlay(), 0);
    // A name that is no index name stops the mount before anything changes.
    KT_EXPECT(put("/ktow/w/index/nothex", "bad"));
    const u64 seq = log_seq();
    KT_EXPECT_EQ(remount_index(), -EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: failed index dir cleanup (-22)"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: try deleting index dir or mounting with '-o index=off' to disable "
                                      "inodes index."),
                 1);
    KT_EXPECT(exists("/ktow/w/index/nothex"));
    KT_EXPECT_EQ(boot_unlink("/ktow/w/index/nothex"), 0);
    KT_EXPECT_EQ(remount_index(), 0);
}

namespace {

bool immutable_lower()
{
    if (!put("/ktow/l/imm", "fixed"))
        return false;
    inode *in = inode_of("/ktow/l/imm");
    if (!in)
        return false;
    inode_set_flags(in, IFL_IMMUTABLE, IFL_IMMUTABLE);
    return true;
}

} // namespace

KTEST(overlay_write, an_immutable_lower_file_needs_capability_9_and_nothing_is_copied)
{
    layers s(immutable_lower);
    KT_ASSERT(s.ok);
    file *f = filp_open("/ktow/m/imm", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_EXPECT(IS_IMMUTABLE(file_inode(f)));
    static const cred_fs_identity root_without_9 = {0, 0, 0, {}, ~0ull & ~(1ull << CAP_IMMUTABLE)};
    static const cred_fs_identity other = {1000, 1000, 0, {}, 0};
    cred_fs_override = &root_without_9;
    // The argument is never read: the refusal comes first.
    KT_EXPECT_EQ(vfs_ioctl(f, 0x80046602 /* FS_IOC_SETFLAGS */, 0), -EPERM);
    KT_EXPECT_EQ(vfs_ioctl(f, 0x801c5820 /* FS_IOC_FSSETXATTR */, 0), -EPERM);
    cred_fs_override = &other;
    KT_EXPECT_EQ(vfs_ioctl(f, 0x80046602, 0), -EACCES);
    cred_fs_override = nullptr;
    fput(f);
    KT_EXPECT(!exists("/ktow/u/imm"));
    char buf[16];
    KT_EXPECT_STREQ(get("/ktow/m/imm", buf, sizeof(buf)), "fixed");
    inode_set_flags(inode_of("/ktow/l/imm"), 0, IFL_IMMUTABLE);
}

namespace {

// A version-2 capability record (little-endian): CAP_NET_RAW permitted.
constexpr u8 net_raw_cap[20] = {0, 0, 0, 2, 0, 0x20, 0, 0};

bool capable_lower()
{
    if (!put("/ktow/l/cap", "program"))
        return false;
    path p;
    if (kern_path("/ktow/l/cap", 0, &p))
        return false;
    const int err = vfs_setxattr(p.dentry, "security.capability", net_raw_cap, sizeof(net_raw_cap), 0);
    path_put(&p);
    return !err;
}

} // namespace

KTEST(overlay_write, the_file_capability_survives_the_data_copy_of_a_metadata_only_copy)
{
    layers s(capable_lower, "metacopy=on");
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(boot_chmod("/ktow/m/cap", 0700), 0);
    path p;
    KT_ASSERT_EQ(kern_path("/ktow/u/cap", 0, &p), 0);
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "trusted.overlay.metacopy", nullptr, 0), 0);
    path_put(&p);
    KT_EXPECT(put("/ktow/m/cap", "P", open_write_only));
    char buf[24];
    KT_EXPECT_STREQ(get("/ktow/u/cap", buf, sizeof(buf)), "Program");
    KT_ASSERT_EQ(kern_path("/ktow/u/cap", 0, &p), 0);
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "trusted.overlay.metacopy", nullptr, 0), -ENODATA);
    u8 cap[24] = {};
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "security.capability", cap, sizeof(cap)), (ssize_t)sizeof(net_raw_cap));
    KT_EXPECT_EQ(memcmp(cap, net_raw_cap, sizeof(net_raw_cap)), 0);
    path_put(&p);
}

namespace {

// Copy-up skips holes a chunk (1 MiB) at a time. A chunk that holds data
// is copied whole, and a tmpfs read for a stacked file system fills the
// lower file's holes in it: such a chunk costs 512 pages. Each file has one
// (beside a short piece that ends it), and each is copied in layers of its
// own, gone before the next: a small memory holds one at a time.
constexpr loff_t MiB = 1 << 20;

struct sparse_layout {
    loff_t size;
    struct {
        loff_t pos;
        const char *text;
    } pieces[2];
    struct {
        loff_t from;
        int whence;
        loff_t to;
    } seeks[3];
    // At most this much is written to the upper file.
    loff_t written;
    const char *last4;
};

const sparse_layout sparse_layouts[] = {
    // A leading hole, a chunk of data, a trailing hole.
    {3 * MiB, {{MiB, "middle"}, {}}, {{0, seek_data, MiB}, {MiB, seek_hole, 2 * MiB}, {2 * MiB, seek_data, -ENXIO}},
     MiB, "\0\0\0\0"},
    // Data, a hole, and data again that ends the file.
    {2 * MiB + 4, {{0, "head"}, {2 * MiB, "tail"}},
     {{0, seek_hole, MiB}, {MiB, seek_data, 2 * MiB}, {2 * MiB, seek_hole, 2 * MiB + 4}}, MiB + PAGE_SIZE, "tail"},
};

const sparse_layout *sparse_now;

bool sparse_lower()
{
    file *f = filp_open("/ktow/l/sparse", (int)(open_creat | open_write_only), 0644);
    if (IS_ERR(f))
        return false;
    bool ok = true;
    for (const auto &piece : sparse_now->pieces) {
        loff_t pos = piece.pos;
        if (piece.text)
            ok = ok && kernel_write(f, piece.text, strlen(piece.text), &pos) == (ssize_t)strlen(piece.text);
    }
    // Then the size, which may leave a trailing hole.
    fput(f);
    path p;
    if (!ok || kern_path("/ktow/l/sparse", 0, &p))
        return false;
    ok = vfs_truncate(&p, sparse_now->size) == 0;
    path_put(&p);
    return ok;
}

void sparse_copy_check(ktest_ctx *kt, const sparse_layout &l)
{
    sparse_now = &l;
    layers s(sparse_lower);
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(boot_chmod("/ktow/m/sparse", 0600), 0);
    stat_record up = {};
    KT_ASSERT_EQ(boot_stat("/ktow/u/sparse", &up, 0), 0);
    KT_EXPECT_EQ(up.size, l.size);
    KT_EXPECT(up.blocks <= (u64)(l.written / 512));
    file *f = filp_open("/ktow/u/sparse", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    for (const auto &seek : l.seeks)
        KT_EXPECT_EQ(vfs_llseek(f, seek.from, seek.whence), seek.to);
    char buf[8];
    for (const auto &piece : l.pieces) {
        if (!piece.text)
            continue;
        loff_t pos = piece.pos;
        const size_t len = strlen(piece.text);
        KT_EXPECT_EQ(kernel_read(f, buf, len, &pos), (ssize_t)len);
        KT_EXPECT_EQ(memcmp(buf, piece.text, len), 0);
    }
    loff_t pos = l.size - 4;
    KT_EXPECT_EQ(kernel_read(f, buf, 8, &pos), 4);
    KT_EXPECT_EQ(memcmp(buf, l.last4, 4), 0);
    fput(f);
}

} // namespace

KTEST(overlay_write, a_sparse_lower_file_keeps_its_size_and_holes_when_copied)
{
    for (const sparse_layout &l : sparse_layouts) {
        sparse_copy_check(kt, l);
        // The scratch tmpfs goes with its last reference, a release that
        // waits for deferred work: its pages are back before the next file.
        flush_mounts();
    }
}

namespace {

bool six_lowers()
{
    char name[24];
    for (int i = 1; i <= 6; i++) {
        snprintf(name, sizeof(name), "/ktow/l/w%d", i);
        if (!put(name, "w"))
            return false;
    }
    return true;
}

} // namespace

KTEST(overlay_write, capped_link_counts_start_a_fresh_shared_whiteout)
{
    layers s(six_lowers);
    KT_ASSERT(s.ok);
    super_block *usb = sb_of("/ktow/u");
    KT_ASSERT(usb != nullptr);
    usb->s_max_links = 3;
    const u64 seq = log_seq();
    char name[24];
    for (int i = 1; i <= 5; i++) {
        snprintf(name, sizeof(name), "/ktow/m/w%d", i);
        KT_EXPECT_EQ(boot_unlink(name), 0);
    }
    usb->s_max_links = 0;
    for (int i = 1; i <= 5; i++) {
        snprintf(name, sizeof(name), "/ktow/u/w%d", i);
        KT_EXPECT(is_whiteout(name));
    }
    // The spare and two links make three; the spare itself is the third
    // whiteout, and the fourth starts a new one.
    KT_EXPECT_EQ(ino_of("/ktow/u/w1"), ino_of("/ktow/u/w2"));
    KT_EXPECT_EQ(ino_of("/ktow/u/w1"), ino_of("/ktow/u/w3"));
    KT_EXPECT(ino_of("/ktow/u/w4") != ino_of("/ktow/u/w1"));
    KT_EXPECT_EQ(ino_of("/ktow/u/w4"), ino_of("/ktow/u/w5"));
    KT_EXPECT_EQ(ktest_log_count(seq, "Failed to link whiteout"), 0);
    KT_EXPECT(OVL_FS(sb_of("/ktow/m"))->whiteout_sharing);
}

namespace {

// Every real directory change of the upper and work directories checks,
// before and after, that the upper still holds the watched name.
struct name_watch {
    dentry *upper_dir;
    const char *name;
    const inode_operations *real;
    unsigned calls, missing;
} watch;
inode_operations watched_dir_ops;

void watch_name()
{
    watch.calls++;
    qstr q = QSTR_INIT(watch.name, strlen(watch.name));
    dentry *d = d_hash_and_lookup(watch.upper_dir, &q);
    if (IS_ERR_OR_NULL(d) || !d->d_inode)
        watch.missing++;
    if (!IS_ERR_OR_NULL(d))
        dput(d);
}

template <typename F> int watched(F call)
{
    watch_name();
    const int err = call();
    watch_name();
    return err;
}

int w_create(inode *dir, dentry *d, umode_t mode, bool excl)
{
    return watched([&] { return watch.real->create(dir, d, mode, excl); });
}
int w_mkdir(inode *dir, dentry *d, umode_t mode)
{
    return watched([&] { return watch.real->mkdir(dir, d, mode); });
}
int w_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev)
{
    return watched([&] { return watch.real->mknod(dir, d, mode, dev); });
}
int w_link(dentry *old, inode *dir, dentry *d)
{
    return watched([&] { return watch.real->link(old, dir, d); });
}
int w_unlink(inode *dir, dentry *d)
{
    return watched([&] { return watch.real->unlink(dir, d); });
}
int w_rmdir(inode *dir, dentry *d)
{
    return watched([&] { return watch.real->rmdir(dir, d); });
}
int w_rename(inode *od, dentry *o, inode *nd, dentry *n, unsigned flags)
{
    return watched([&] { return watch.real->rename(od, o, nd, n, flags); });
}

bool whiteout_lower() { return put("/ktow/l/wo", "lower"); }

} // namespace

KTEST(overlay_write, a_name_over_a_whiteout_never_leaves_the_upper)
{
    layers s(whiteout_lower);
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(boot_unlink("/ktow/m/wo"), 0);
    KT_ASSERT(is_whiteout("/ktow/u/wo"));
    path up, work;
    KT_ASSERT_EQ(kern_path("/ktow/u", 0, &up), 0);
    KT_ASSERT_EQ(kern_path("/ktow/w/work", 0, &work), 0);
    inode *udir = d_inode(up.dentry), *wdir = d_inode(work.dentry);
    KT_ASSERT(udir->i_op == wdir->i_op);
    watch = {up.dentry, "wo", udir->i_op, 0, 0};
    watched_dir_ops = *udir->i_op;
    watched_dir_ops.create = w_create;
    watched_dir_ops.mkdir = w_mkdir;
    watched_dir_ops.mknod = w_mknod;
    watched_dir_ops.link = w_link;
    watched_dir_ops.unlink = w_unlink;
    watched_dir_ops.rmdir = w_rmdir;
    watched_dir_ops.rename = w_rename;
    udir->i_op = wdir->i_op = &watched_dir_ops;
    // A file over the whiteout, a whiteout again, a directory, a whiteout.
    KT_EXPECT(put("/ktow/m/wo", "new"));
    KT_EXPECT_EQ(boot_unlink("/ktow/m/wo"), 0);
    KT_EXPECT_EQ(boot_mkdir("/ktow/m/wo", 0755), 0);
    KT_EXPECT_EQ(boot_rmdir("/ktow/m/wo"), 0);
    udir->i_op = wdir->i_op = watch.real;
    KT_EXPECT(watch.calls >= 8);
    KT_EXPECT_EQ(watch.missing, 0u);
    KT_EXPECT(is_whiteout("/ktow/u/wo"));
    KT_EXPECT(!exists("/ktow/m/wo"));
    path_put(&work);
    path_put(&up);
}

namespace {

ktd::disk *async_disk;
super_ops lower_sops;
const super_ops *lower_sops_saved;

// ktfs-blk's file "f" as the lower: its direct reads complete from the
// disk, later when the disk holds its requests.
bool ktfs_lower()
{
    async_disk = ktfs::make_disk("/ktow/kd");
    if (!async_disk || kt_mount_page("/ktow/kd", "/ktow/l", "ktfs-blk", 0, const_cast<char *>("ktfs")))
        return false;
    super_block *sb = sb_of("/ktow/l");
    // The overlay asks its layers for statfs.
    lower_sops_saved = sb->s_op;
    lower_sops = *sb->s_op;
    lower_sops.statfs = simple_statfs;
    sb->s_op = &lower_sops;
    u8 *block = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    if (!block)
        return false;
    for (unsigned i = 0; i < 4096; i++)
        block[i] = (u8)(i * 13 + 5);
    // File block 0 is disk block 16.
    const int err = ktd::rw(sb->s_bdev, req_op_write, 16 * 8, block, 4096);
    kfree(block);
    return !err;
}

struct aio_seen {
    completion_event done;
    long res;
    int calls;
} aio_done;

void aio_complete(kiocb *, long res, long)
{
    aio_done.res = res;
    aio_done.calls++;
    complete(&aio_done.done);
}

void count_super(super_block *, void *n) { ++*static_cast<unsigned *>(n); }

} // namespace

KTEST(overlay_write, asynchronous_reads_complete_the_callers_request_when_the_real_one_ends)
{
    layers s(ktfs_lower);
    KT_ASSERT(s.ok);
    // tmpfs has no direct I/O: an O_DIRECT open of an upper file is refused.
    KT_EXPECT(put("/ktow/m/upper", "u"));
    file *t = filp_open("/ktow/m/upper", (int)(O_RDONLY | open_direct), 0);
    KT_EXPECT(IS_ERR(t) && PTR_ERR(t) == -EINVAL);
    if (!IS_ERR(t))
        fput(t);

    file *f = filp_open("/ktow/m/f", (int)(O_RDONLY | open_direct), 0);
    KT_ASSERT(!IS_ERR(f));
    file *real = static_cast<file *>(f->private_data);
    KT_EXPECT_EQ(atomic_read(&real->f_refcnt), 1);
    page *pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(pg != nullptr);
    memset(page_address(pg), 0xee, PAGE_SIZE);
    bvec vec = {pg, PAGE_SIZE, 0};
    iov_iter it;
    iov_iter_bvec(&it, ITER_DEST, &vec, 1, PAGE_SIZE);
    kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_flags = iocb_direct;
    iocb.ki_complete = aio_complete;
    aio_done = {};
    init_completion(&aio_done.done);
    async_disk->hold = true;
    const ssize_t got = vfs_iocb_iter_read(f, &iocb, &it);
    KT_EXPECT_EQ(got, -EIOCBQUEUED);
    // Until the real request ends: no completion, the caller's position
    // kept, and the real file held by the request too.
    KT_EXPECT_EQ(aio_done.calls, 0);
    KT_EXPECT_EQ(iocb.ki_pos, 0);
    KT_EXPECT_EQ(atomic_read(&real->f_refcnt), 2);
    async_disk->hold = false;
    ktd::release_held(async_disk);
    if (got == -EIOCBQUEUED)
        KT_EXPECT(wait_for_completion_timeout(&aio_done.done, HZ) != 0);
    KT_EXPECT_EQ(aio_done.calls, 1);
    KT_EXPECT_EQ(aio_done.res, (long)PAGE_SIZE);
    KT_EXPECT_EQ(iocb.ki_pos, (loff_t)PAGE_SIZE);
    KT_EXPECT_EQ(atomic_read(&real->f_refcnt), 1);

    // Held requests end without data: read again from a disk that answers
    // at once, which the real file may report either way.
    memset(page_address(pg), 0xee, PAGE_SIZE);
    iov_iter_bvec(&it, ITER_DEST, &vec, 1, PAGE_SIZE);
    iocb.ki_pos = 0;
    aio_done = {};
    init_completion(&aio_done.done);
    const ssize_t again = vfs_iocb_iter_read(f, &iocb, &it);
    if (again == -EIOCBQUEUED)
        KT_EXPECT(wait_for_completion_timeout(&aio_done.done, HZ) != 0);
    KT_EXPECT_EQ(again == -EIOCBQUEUED ? aio_done.res : (long)again, (long)PAGE_SIZE);
    KT_EXPECT_EQ(aio_done.calls, again == -EIOCBQUEUED ? 1 : 0);
    KT_EXPECT_EQ(iocb.ki_pos, (loff_t)PAGE_SIZE);
    KT_EXPECT_EQ(atomic_read(&real->f_refcnt), 1);
    const u8 *data = static_cast<const u8 *>(page_address(pg));
    unsigned wrong = 0;
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        wrong += data[i] != (u8)(i * 13 + 5);
    KT_EXPECT_EQ(wrong, 0u);
    put_page(pg);
    fput(f);

    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    // The overlay's release queues its private mounts' own.
    flush_mounts();
    // The private mount of the lower is gone with the overlay: only the
    // lower's own mount keeps its super block active.
    super_block *lsb = sb_of("/ktow/l");
    KT_ASSERT(lsb != nullptr);
    KT_EXPECT_EQ(atomic_read(&lsb->s_active), 1);
    lsb->s_op = lower_sops_saved;
    KT_EXPECT_EQ(boot_umount("/ktow/l", 0), 0);
    flush_mounts();
    // So the lower's umount ends its super block and the disk can go.
    unsigned left = 0;
    iterate_supers_type(&ktfs::blk_type, count_super, &left);
    KT_EXPECT_EQ(left, 0u);
    ktfs::drop_disk(async_disk, "/ktow/kd");
}

namespace {

// The upper file's writes through a copy of tmpfs's file operations that
// records the request flags the real file is given.
file_operations flag_recording_fops;
const file_operations *upper_fops;
u32 real_write_flags;

ssize_t recording_write_iter(kiocb *iocb, iov_iter *from)
{
    // The top bit tells that the call came.
    real_write_flags = iocb->ki_flags | 0x80000000u;
    return upper_fops->write_iter(iocb, from);
}

bool upper_file() { return put("/ktow/u/v", "0123456789"); }

struct write_flags {
    u32 sync_call, async_call;
    ssize_t async_ret;
    loff_t async_pos, size;
    int completions;
};

write_flags sync_writes()
{
    write_flags w = {};
    // Opened without O_DSYNC: the real file adds no sync flags of its own.
    file *f = filp_open("/ktow/m/v", (int)open_write_only, 0);
    if (IS_ERR(f))
        return w;
    loff_t pos = 0;
    real_write_flags = 0;
    kvec kv = {const_cast<char *>("ab"), 2};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 2);
    if (vfs_iter_write(f, &it, &pos, rw_data_sync) == 2)
        w.sync_call = real_write_flags;
    kv = {const_cast<char *>("cdef"), 4};
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 4);
    kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = 10;
    iocb.ki_flags = iocb_data_sync | iocb_sync;
    iocb.ki_complete = aio_complete;
    aio_done = {};
    real_write_flags = 0;
    w.async_ret = vfs_iocb_iter_write(f, &iocb, &it);
    w.async_call = real_write_flags;
    w.async_pos = iocb.ki_pos;
    w.size = file_inode(f)->i_size;
    w.completions = aio_done.calls;
    fput(f);
    return w;
}

} // namespace

KTEST(overlay_write, writes_pass_their_sync_flags_on_except_on_volatile_mounts)
{
    layers s(upper_file);
    KT_ASSERT(s.ok);
    inode *real = inode_of("/ktow/u/v");
    KT_ASSERT(real != nullptr);
    upper_fops = real->i_fop;
    flag_recording_fops = *upper_fops;
    flag_recording_fops.write_iter = recording_write_iter;
    real->i_fop = &flag_recording_fops;

    write_flags w = sync_writes();
    KT_EXPECT(w.sync_call & iocb_data_sync);
    KT_EXPECT_EQ(w.async_call & (iocb_data_sync | iocb_sync), iocb_data_sync | iocb_sync);
    // The real file ended the request at once: the caller completes it,
    // with the position and the size already moved.
    KT_EXPECT_EQ(w.async_ret, 4);
    KT_EXPECT_EQ(w.completions, 0);
    KT_EXPECT_EQ(w.async_pos, 14);
    KT_EXPECT_EQ(w.size, 14);

    flush_delayed_fput();
    KT_ASSERT_EQ(boot_umount("/ktow/m", 0), 0);
    flush_mounts();
    char opts[] = "lowerdir=/ktow/l,upperdir=/ktow/u,workdir=/ktow/w,volatile";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktow/m", "overlay", 0, opts), 0);
    w = sync_writes();
    KT_EXPECT(w.async_ret == 4 && w.sync_call != 0 && w.async_call != 0);
    KT_EXPECT(w.async_call & iocb_write);
    KT_EXPECT_EQ(w.sync_call & (iocb_data_sync | iocb_sync), 0u);
    KT_EXPECT_EQ(w.async_call & (iocb_data_sync | iocb_sync), 0u);
    real->i_fop = upper_fops;
    char buf[24];
    KT_EXPECT_STREQ(get("/ktow/m/v", buf, sizeof(buf)), "ab23456789cdef");
}

namespace {

constexpr unsigned copy_bench_len = 64 * 1024;

// Five small and five 64 KiB lower files, one per pass of each copy-up.
bool copy_bench_lower()
{
    KT_SCRATCH_ELSE(u8, data, [copy_bench_len], return false);
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)i;
    char name[32];
    for (int i = 0; i < 5; i++) {
        snprintf(name, sizeof(name), "/ktow/l/meta%d", i);
        if (!put(name, "m"))
            return false;
        snprintf(name, sizeof(name), "/ktow/l/data%d", i);
        file *f = filp_open(name, (int)(open_creat | open_write_only), 0644);
        if (IS_ERR(f))
            return false;
        loff_t pos = 0;
        const bool ok = kernel_write(f, data, sizeof(data), &pos) == (ssize_t)sizeof(data);
        fput(f);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

KTEST(overlay_write, bench_copy_ups)
{
    layers s(copy_bench_lower, "metacopy=on");
    KT_ASSERT(s.ok);
    char name[32];
    int n = 0;
    // Metadata only: a mode change of a lower file.
    // Names are looked up before each pass.
    const unsigned long meta = best_of5(
        [&] {
            snprintf(name, sizeof(name), "/ktow/m/meta%d", n++);
            (void)exists(name);
        },
        [&] { (void)boot_chmod(name, 0600); });
    // The data: the first write open of a 64 KiB lower file.
    n = 0;
    file *f = nullptr;
    const unsigned long data = best_of5(
        [&] {
            if (f)
                fput(f);
            snprintf(name, sizeof(name), "/ktow/m/data%d", n++);
            (void)exists(name);
        },
        [&] { f = filp_open(name, (int)open_write_only, 0); });
    KT_EXPECT(!IS_ERR_OR_NULL(f));
    if (!IS_ERR_OR_NULL(f))
        fput(f);
    // What the upper's writes of that much cost on their own.
    KT_SCRATCH(u8, chunk, [copy_bench_len]);
    n = 0;
    file *w = nullptr;
    const unsigned long write = best_of5(
        [&] {
            if (w)
                fput(w);
            snprintf(name, sizeof(name), "/ktow/u/plain%d", n++);
            w = filp_open(name, (int)(open_creat | open_write_only), 0644);
        },
        [&] {
            loff_t pos = 0;
            (void)kernel_write(w, chunk, sizeof(chunk), &pos);
        });
    if (!IS_ERR_OR_NULL(w))
        fput(w);
    stat_record st = {};
    KT_EXPECT_EQ(boot_stat("/ktow/u/data4", &st, 0), 0);
    KT_EXPECT_EQ(st.size, (s64)copy_bench_len);
    KT_EXPECT(exists("/ktow/u/meta4"));
    printk("bench: overlay metadata-only copy-up %lu instructions\n", meta);
    printk("bench: overlay data copy-up of 64 KiB %lu instructions, the upper's 64 KiB write %lu, over it %ld\n", data,
           write, (long)data - (long)write);
}
