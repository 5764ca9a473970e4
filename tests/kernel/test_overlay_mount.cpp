// Overlay mounts over tmpfs layers in the running root: names found in the
// right layer, whiteouts and opaque directories hiding what is below,
// merged listings, attributes and data of the topmost object, and the
// refused option sets.
#include <morvu/ktest.h>
#include "ktest_assert.h"
#include <morvu/boot_calls.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/readdir.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/xattr.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/printk.h>
#include <morvu/mount.h>
#include <morvu/sched.h>
#include <morvu/statfs.h>
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_wq.h"
#include "ktest_mount.h"

namespace {

// Each case mounts a tmpfs at /ktov, fills it with layer directories, mounts an overlay over them
// and compares what shows through it with what each layer holds. The scratch object owns that
// tmpfs: its constructor mounts it, build_layers fills it, and its destructor drains deferred
// releases before unmounting it. A case therefore unmounts its own overlays before it ends. Files
// are written and read through put and get, while list collects names into a names_sink that has
// can search.
int flush_thread(void *done)
{
    mount_delayed_free_flush();
    // The flag lives on the stack of flush_mounts, which may return once it is set, so nothing
    // touches it after this.
    ktest::mark_done(static_cast<int *>(done));
    do_exit(0);
}

// The overlay's references on its layers go with its super block, after
// the deferred cleanups of the detached mount.
void flush_mounts()
{
    // Late file releases come first because they can drop the last hold on a mount, whose own
    // cleanup is then left for the steps below.
    flush_delayed_fput();
    ktest::rcu_flush();
    int done = 0;
    // The wait happens only if the thread started; otherwise nobody would ever set the flag.
    if (ktest::thread_start(flush_thread, &done, "ktest-ovlflush"))
        ktest::idle_until(&done, 1);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// A case must check ok before using /ktov: it is false when either the directory or the tmpfs
// mount failed, and the mount is not tried without the directory.
struct scratch {
    bool ok;
    scratch() { ok = boot_mkdir("/ktov", 0755) == 0 && kt_mount_page("none", "/ktov", "tmpfs", 0, nullptr) == 0; }
    ~scratch()
    {
        // An overlay the case has just unmounted may still hold the tmpfs; without this the umount
        // below could find it busy.
        flush_mounts();
        int err = boot_umount("/ktov", 0);
        if (err)
            printk("ktest: scratch umount %d\n", err);
        (void)boot_rmdir("/ktov");
    }
};

// True only when the whole text was written. The open creates but does not truncate, so a shorter
// text put over a longer file would keep the old tail; build_layers gives every file a fresh name.
bool put(const char *name, const char *text)
{
    file *f = filp_open(name, (int)(open_creat | open_write_only), 0644);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return n == (ssize_t)strlen(text);
}

// The file's text, or the error as a string.
const char *get(const char *name, char *buf, size_t size)
{
    file *f = filp_open(name, O_RDONLY, 0);
    // Only a missing name is told apart. Any other failure to open reads "error", so a case can
    // tell a hidden name from a path that runs through a file.
    if (IS_ERR(f))
        return PTR_ERR(f) == -ENOENT ? "ENOENT" : "error";
    loff_t pos = 0;
    // One byte is kept for the terminator, so a longer file is cut: a 32-byte buffer takes at most
    // 31 characters.
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    fput(f);
    if (n < 0)
        return "read error";
    buf[n] = 0;
    return buf;
}

// The name must be the layer's own path, since an overlay refuses to set this attribute through
// itself.
bool opaque(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return false;
    int err = vfs_setxattr(p.dentry, "trusted.overlay.opaque", "y", 1, 0);
    path_put(&p);
    return !err;
}

// The context is embedded so that the callback, which is handed only the context, can get back to
// the sink with container_of.
struct names_sink {
    dir_context ctx;
    char got[24][16];
    unsigned n = 0;
    bool zero_ino = false;
};

bool names_actor(dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned)
{
    names_sink *s = container_of(ctx, names_sink, ctx);
    if (!ino)
        s->zero_ino = true;
    // A name past the 24th or of 16 or more characters is skipped without being counted, so a
    // larger layer set needs a larger table. The callback still returns true, which keeps the
    // iteration going.
    if (s->n < 24 && len < 16) {
        memcpy(s->got[s->n], name, len);
        s->got[s->n][len] = 0;
        s->n++;
    }
    return true;
}

bool has(const names_sink &s, const char *name)
{
    for (unsigned i = 0; i < s.n; i++)
        if (!strcmp(s.got[i], name))
            return true;
    return false;
}

// Returns 0 or a negative error; s holds the names of the first pass only.
int list(const char *dir, names_sink *s)
{
    file *f = filp_open(dir, (int)(O_RDONLY | open_directory), 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    s->ctx.actor = names_actor;
    s->ctx.pos = 0;
    int err = iterate_dir(f, &s->ctx);
    // A second pass over the same open directory from the start.
    if (!err) {
        names_sink again;
        again.ctx.actor = names_actor;
        (void)vfs_llseek(f, 0, seek_set);
        again.ctx.pos = 0;
        err = iterate_dir(f, &again.ctx);
        // Only the counts are compared: a lost or repeated name on the second pass gives -EIO, a
        // different order does not.
        if (!err && again.n != s->n)
            err = -EIO;
    }
    fput(f);
    return err;
}

// The leftmost lower is the higher one, so the order of precedence is u, l1, l2.
char opts[] = "lowerdir=/ktov/l1:/ktov/l2,upperdir=/ktov/u,workdir=/ktov/w";

bool build_layers()
{
    // Parents stand before their children, as each call makes one level. d exists in all three
    // layers, o only in the two lowers.
    static const char *const dirs[] = {"/ktov/l1", "/ktov/l2", "/ktov/u", "/ktov/w", "/ktov/m",
                                       "/ktov/l2/d", "/ktov/l1/d", "/ktov/u/d", "/ktov/l2/o", "/ktov/l1/o"};
    for (const char *d : dirs)
        if (boot_mkdir(d, 0755))
            return false;
    // Each name exercises one rule. f is in every layer and d/a in both lowers, so the higher copy
    // must win. gone is a file in l2 under a whiteout in l1, a character device numbered 0. o is
    // opaque in l1, so o/hidden from l2 must not show. The chain stops at the first failure.
    return put("/ktov/l2/f", "lower2") && put("/ktov/l1/f", "lower1") && put("/ktov/u/f", "upper") &&
           put("/ktov/l2/only2", "from l2") && put("/ktov/l2/gone", "hidden") &&
           boot_mknod("/ktov/l1/gone", S_IFCHR, 0) == 0 && put("/ktov/l2/d/a", "a2") && put("/ktov/l2/d/x", "x2") &&
           put("/ktov/l1/d/b", "b1") && put("/ktov/u/d/c", "c0") && put("/ktov/l1/d/a", "a1") &&
           put("/ktov/l2/o/hidden", "h") && put("/ktov/l1/o/seen", "s") && opaque("/ktov/l1/o") &&
           // A file in the upper over a lower directory ends the lookup.
           boot_mkdir("/ktov/l2/dir_or_file", 0755) == 0 && put("/ktov/l2/dir_or_file/under", "u") &&
           put("/ktov/u/dir_or_file", "file") &&
           // A link resolves in the overlay, to the upper's file.
           boot_symlink("f", "/ktov/l2/ln") == 0 && boot_mkdir("/ktov/u/uonly", 0755) == 0 &&
           put("/ktov/u/uonly/k", "k0");
}

} // namespace

KTEST(overlay_mount, names_and_data_come_from_the_topmost_layer)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT(build_layers());
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktov/m", "overlay", 0, opts), 0);

    char buf[32];
    // For example, d/x exists only in l2 and is reached through the merge of three d directories,
    // while dir_or_file/under gives "error" rather than "ENOENT" because its parent is now the
    // upper's file.
    static const struct {
        const char *name, *want;
    } cases[] = {
        {"/ktov/m/f", "upper"},
        {"/ktov/m/only2", "from l2"},
        {"/ktov/m/gone", "ENOENT"},
        {"/ktov/m/d/a", "a1"},
        {"/ktov/m/d/x", "x2"},
        {"/ktov/m/d/b", "b1"},
        {"/ktov/m/d/c", "c0"},
        {"/ktov/m/o/seen", "s"},
        {"/ktov/m/o/hidden", "ENOENT"},
        {"/ktov/m/dir_or_file", "file"},
        {"/ktov/m/dir_or_file/under", "error"},
        {"/ktov/m/ln", "upper"},
        {"/ktov/m/uonly/k", "k0"},
    };
    for (const auto &c : cases)
        KT_EXPECT_STREQ(get(c.name, buf, sizeof(buf)), c.want);

    // A non-directory keeps the real object's number; directories are the
    // overlay's device.
    stat_record ov = {}, real = {}, dir = {};
    KT_EXPECT_EQ(boot_stat("/ktov/m/only2", &ov, 0), 0);
    KT_EXPECT_EQ(boot_stat("/ktov/l2/only2", &real, 0), 0);
    KT_EXPECT_EQ(ov.ino, real.ino);
    KT_EXPECT_EQ(ov.size, 7u);
    KT_EXPECT(S_ISREG(ov.mode));
    KT_EXPECT_EQ(boot_stat("/ktov/m/d", &dir, 0), 0);
    KT_EXPECT(S_ISDIR(dir.mode));
    // real was taken from a file in l2, so its device is that of the tmpfs.
    KT_EXPECT(dir.dev != real.dev);

    // Files closed by get may still be waiting for their final release and would keep the overlay
    // busy at the umount.
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktov/m", 0), 0);
}

KTEST(overlay_mount, merged_listings_hide_whiteouts_and_opaque_contents)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT(build_layers());
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktov/m", "overlay", 0, opts), 0);

    names_sink d;
    KT_EXPECT_EQ(list("/ktov/m/d", &d), 0);
    // ".", "..", a, x, b, c: each once.
    KT_EXPECT_EQ(d.n, 6u);
    KT_EXPECT(has(d, "a") && has(d, "x") && has(d, "b") && has(d, "c") && has(d, ".") && has(d, ".."));
    KT_EXPECT(!d.zero_ino);

    names_sink top;
    KT_EXPECT_EQ(list("/ktov/m", &top), 0);
    KT_EXPECT(has(top, "f") && has(top, "only2") && has(top, "d") && has(top, "o") && has(top, "dir_or_file"));
    KT_EXPECT(!has(top, "gone"));
    KT_EXPECT(has(top, "ln") && has(top, "uonly"));
    // The nine are ".", "..", f, only2, d, o, dir_or_file, ln and uonly.
    KT_EXPECT_EQ(top.n, 9u);

    names_sink u;
    // This directory exists only in the upper, so there is nothing below to merge.
    KT_EXPECT_EQ(list("/ktov/m/uonly", &u), 0);
    KT_EXPECT(has(u, "k"));
    KT_EXPECT_EQ(u.n, 3u);

    names_sink o;
    KT_EXPECT_EQ(list("/ktov/m/o", &o), 0);
    KT_EXPECT(has(o, "seen") && !has(o, "hidden"));
    KT_EXPECT_EQ(o.n, 3u);

    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktov/m", 0), 0);
}

KTEST(overlay_mount, refused_layer_sets)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT(build_layers());
    // Each row breaks one rule, among them no lower at all, a single lower without an upper, an
    // empty name between colons, an upper without a work directory, the same layer twice, and
    // layers or work directories that overlap the upper.
    static const struct {
        const char *opts;
        int err;
    } cases[] = {
        {"upperdir=/ktov/u,workdir=/ktov/w", -EINVAL},
        {"lowerdir=/ktov/l1", -EINVAL},
        {"lowerdir=/ktov/l1::/ktov/l2", -EINVAL},
        {"lowerdir=/ktov/l1:/ktov/none", -ENOENT},
        {"lowerdir=/ktov/l2:/ktov/l1/f", -ENOTDIR},
        {"lowerdir=/ktov/l1,upperdir=/ktov/u", -EINVAL},
        {"lowerdir=/ktov/l1:/ktov/l1", -ELOOP},
        {"lowerdir=/ktov/l1:/ktov/l2,bogus", -EINVAL},
        {"lowerdir=/ktov/u/d,upperdir=/ktov/u,workdir=/ktov/w", -ELOOP},
        {"lowerdir=/ktov/l1,upperdir=/ktov/u,workdir=/ktov/u/uonly", -EINVAL},
        {"lowerdir=/ktov/l1,upperdir=/ktov/u,workdir=/ktov/u", -EINVAL},
    };
    for (const auto &c : cases) {
        // The longest row has 56 characters. One of 64 or more would be cut silently and test a
        // different option string.
        char text[64];
        (void)strscpy(text, c.opts, sizeof(text));
        KT_EXPECT_EQ(kt_mount_page("overlay", "/ktov/m", "overlay", 0, text), c.err);
    }
    // A lower-only mount works and shows the two lowers merged.
    char lower_only[] = "lowerdir=/ktov/l1:/ktov/l2";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktov/m", "overlay", 0, lower_only), 0);
    char buf[16];
    KT_EXPECT_STREQ(get("/ktov/m/f", buf, sizeof(buf)), "lower1");
    KT_EXPECT_STREQ(get("/ktov/m/d/a", buf, sizeof(buf)), "a1");
    KT_EXPECT_STREQ(get("/ktov/m/gone", buf, sizeof(buf)), "ENOENT");
    // Without an upper layer nothing is written.
    file *w = filp_open("/ktov/m/f", (int)open_write_only, 0);
    KT_EXPECT(IS_ERR(w) && PTR_ERR(w) == -EROFS);
    // If the open wrongly succeeds, the file is still released so that it cannot hold the mount.
    if (!IS_ERR(w))
        fput(w);
    KT_EXPECT_EQ(boot_mkdir("/ktov/m/new", 0755), -EROFS);
    // Nor can a remount make it writable.
    KT_EXPECT_EQ(kt_mount_page(nullptr, "/ktov/m", nullptr, 0x20 /* remount */, nullptr), -EROFS);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktov/m", 0), 0);
}

KTEST(overlay_mount, one_upper_per_mount_and_what_statfs_reports)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT(build_layers());
    char xino[] = "lowerdir=/ktov/l1:/ktov/l2,upperdir=/ktov/u,workdir=/ktov/w,xino=on";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktov/m", "overlay", 0, xino), 0);
    path p;
    KT_ASSERT_EQ(kern_path("/ktov/m", 0, &p), 0);
    kstatfs st = {};
    KT_EXPECT_EQ(vfs_statfs(&p, &st), 0);
    path_put(&p);
    KT_EXPECT_EQ(st.f_type, 0x794c7630L);
    KT_EXPECT_EQ(st.f_namelen, 255);

    // The same upper again: refused with the index on, a warning without.
    KT_ASSERT_EQ(boot_mkdir("/ktov/m2", 0755), 0);
    char again_index[] = "lowerdir=/ktov/l2,upperdir=/ktov/u,workdir=/ktov/w,index=on";
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktov/m2", "overlay", 0, again_index), -EBUSY);
    // A work directory of its own leaves the upper as the only thing the two mounts share.
    KT_ASSERT_EQ(boot_mkdir("/ktov/w2", 0755), 0);
    char again[] = "lowerdir=/ktov/l2,upperdir=/ktov/u,workdir=/ktov/w2";
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktov/m2", "overlay", 0, again), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktov/m2", 0), 0);
    // Two passes, because releasing an overlay queues the release of its private layer mounts, and
    // the active count read below must have settled.
    flush_mounts();
    flush_mounts();
    // An upper in use as a lower with the index on: refused, and the
    // refused mount keeps no private mount of the layers behind.
    KT_ASSERT(kern_path("/ktov", 0, &p) == 0);
    // The pointer stays valid after path_put because the scratch mount keeps this super block
    // alive.
    super_block *tsb = p.dentry->d_sb;
    path_put(&p);
    const int active = atomic_read(&tsb->s_active);
    char as_lower[] = "lowerdir=/ktov/u,upperdir=/ktov/l1,workdir=/ktov/w2,index=on";
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktov/m2", "overlay", 0, as_lower), -EBUSY);
    flush_mounts();
    flush_mounts();
    KT_EXPECT_EQ(atomic_read(&tsb->s_active), active);
    KT_EXPECT_EQ(boot_umount("/ktov/m", 0), 0);
    flush_mounts();
    // Released at unmount: the first options mount again.
    char first[] = "lowerdir=/ktov/l2,upperdir=/ktov/u,workdir=/ktov/w,index=on";
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktov/m", "overlay", 0, first), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktov/m", 0), 0);
    (void)boot_rmdir("/ktov/m2");
    (void)boot_rmdir("/ktov/w2");
}

KTEST(overlay_mount, overlays_stack_two_deep_and_copy_up_from_one)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT(build_layers());
    char first[] = "lowerdir=/ktov/l1:/ktov/l2";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktov/m", "overlay", 0, first), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktov/m2", 0755), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktov/m3", 0755), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktov/w2", 0755), 0);
    // An overlay is no upper layer, but it is a lower one.
    char as_upper[] = "lowerdir=/ktov/l1,upperdir=/ktov/m/d,workdir=/ktov/w2";
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktov/m2", "overlay", 0, as_upper), -EINVAL);
    char second[] = "lowerdir=/ktov/m,upperdir=/ktov/u,workdir=/ktov/w";
    KT_ASSERT_EQ(kt_mount_page("overlay", "/ktov/m2", "overlay", 0, second), 0);
    // /ktov/m2 is already an overlay on an overlay, so this would be a third level. The second
    // lower is there because a lone one without an upper is refused with the same error.
    char third[] = "lowerdir=/ktov/m2:/ktov/l1";
    KT_EXPECT_EQ(kt_mount_page("overlay", "/ktov/m3", "overlay", 0, third), -EINVAL);

    // A file of the lower overlay is copied into the upper one's layer.
    char buf[16];
    KT_EXPECT_STREQ(get("/ktov/m2/only2", buf, sizeof(buf)), "from l2");
    file *f = filp_open("/ktov/m2/only2", (int)open_write_only, 0);
    KT_ASSERT(!IS_ERR(f));
    loff_t pos = 0;
    // Four bytes over "from l2" without truncation give "FROM l2"; the untouched tail shows that
    // the lower data was copied before the write.
    KT_EXPECT_EQ(kernel_write(f, "FROM", 4, &pos), 4);
    fput(f);
    KT_EXPECT_STREQ(get("/ktov/u/only2", buf, sizeof(buf)), "FROM l2");
    KT_EXPECT_STREQ(get("/ktov/l2/only2", buf, sizeof(buf)), "from l2");
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktov/m2", 0), 0);
    // The upper overlay uses /ktov/m as a layer, so its references must be gone before /ktov/m can
    // be unmounted.
    flush_mounts();
    KT_EXPECT_EQ(boot_umount("/ktov/m", 0), 0);
    (void)boot_rmdir("/ktov/m2");
    (void)boot_rmdir("/ktov/m3");
    (void)boot_rmdir("/ktov/w2");
}
