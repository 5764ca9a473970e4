// Ramfs and the character devices of major 1 on the running machine:
// mounts through mount contexts, objects through the directory operations,
// and opens of device inodes through the default device operations.
#include <morvu/ktest.h>
#include <morvu/cdev.h>
#include <morvu/dcache.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/cred.h>
#include <morvu/file_table.h>
#include <morvu/file_stat.h>
#include <morvu/file_open.h>
#include <morvu/fs_context.h>
#include <morvu/kdev_t.h>
#include <morvu/random.h>
#include <morvu/pagemap.h>
#include <morvu/page_alloc.h>
#include <morvu/ramfs.h>
#include <morvu/rwsem.h>
#include <morvu/seq_file.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/miscdevice.h>
#include <morvu/kobject.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include "ktest_rcu.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "../../drivers/char/mem_internal.h"
#include "ktest_scratch.h"

namespace {

// Owns one ramfs instance for the length of a test. mount() fills fc, then root, then mnt, and the
// destructor gives them back. dir(), shown() and child() use root unchecked, so they may be called
// only once mount() has set it.
struct ramfs_mount {
    fs_context *fc = nullptr;
    dentry *root = nullptr;
    struct mount *mnt = nullptr;

    int mount(const char *options)
    {
        fs_type *type = get_fs_type("ramfs");
        if (!type)
            return -ENODEV;
        fc = fs_context_for_mount(type, 0);
        // Nothing below uses type, so one release placed before the error check serves both
        // outcomes.
        release_fs_type(type);
        if (IS_ERR(fc)) {
            const int err = (int)PTR_ERR(fc);
            // The destructor puts any non-null fc, so an error pointer must not stay in the field.
            fc = nullptr;
            return err;
        }
        int err = 0;
        if (options) {
            // The option string is const while the parsers take a plain char buffer, so they get a
            // copy. 63 characters and the terminator fit.
            char buf[64];
            (void)strscpy(buf, options, sizeof(buf));
            err = fc->ops->parse_monolithic ? fc->ops->parse_monolithic(fc, buf) : generic_parse_monolithic(fc, buf);
        }
        if (!err)
            err = vfs_get_tree(fc);
        // A failure here leaves fc set for the destructor and root null, which is how a caller can
        // tell that there is no tree to look at.
        if (err)
            return err;
        root = fc->root;
        // vfs_get_tree returns with s_umount held for writing. It must be released before the tree
        // is used and torn down, or the next taker would block.
        up_write(&root->d_sb->s_umount);
        mnt = ktest::mount_record(root);
        return mnt ? 0 : -ENOMEM;
    }
    // Also runs after a failed mount(), with mnt and perhaps fc still null. The workqueue flush
    // comes after the RCU flush so that work queued by an RCU callback is waited for too.
    ~ramfs_mount()
    {
        ktest::mount_record_put(mnt);
        if (fc)
            put_fs_context(fc);
        ktest::rcu_flush();
        ktest::wq_flush();
    }
    inode *dir() const { return root->d_inode; }
    void shown(char *out, size_t len) const
    {
        seq_file m;
        m.buf = out;
        m.size = len;
        root->d_sb->s_op->show_options(&m, root);
        // The count is where the text ends: ",mode=1777" puts the terminator at out[10]. When the
        // buffer is full, its last byte is given up instead. len must be at least 1.
        out[m.count < len ? m.count : len - 1] = '\0';
    }
    dentry *child(const char *name)
    {
        dentry *d = d_alloc_name(root, name);
        // The tests call the inode operations directly, with no path walk before them, so the
        // lookup a walk would have done is run by hand. The caller owns the returned reference and
        // drops it with dput.
        if (d)
            (void)dir()->i_op->lookup(dir(), d, 0);
        return d;
    }
};

} // namespace

KTEST(ramfs, mode_option_sets_the_root_and_unknown_options_are_ignored)
{
    // Only a mode other than the default 0755 is shown. In the third row 017777 is masked with
    // 07777, so the excess high bit is lost and 07777 remains.
    struct {
        const char *options;
        umode_t mode;
        const char *shown;
    } cases[] = {
        {nullptr, 0755, ""},
        {"mode=1777", 01777, ",mode=1777"},
        {"size=1M,mode=17777", 07777, ",mode=7777"},
        {"size=1M", 0755, ""},
    };
    for (const auto &c : cases) {
        ramfs_mount m;
        KT_EXPECT_EQ(m.mount(c.options), 0);
        if (!m.root)
            continue;
        KT_EXPECT_EQ(m.dir()->i_mode, (umode_t)(S_IFDIR | c.mode));
        KT_EXPECT_EQ(m.root->d_sb->s_magic, RAMFS_MAGIC);
        // This is 2^32 - 1 pages of 4096 bytes, one page short of 2^44.
        KT_EXPECT_EQ(m.root->d_sb->s_maxbytes, ((loff_t)1 << 44) - 4096);
        char buf[32];
        m.shown(buf, sizeof(buf));
        KT_EXPECT_STREQ(buf, c.shown);
    }
    ramfs_mount bad;
    // The mode is read as octal, and 9 is not an octal digit.
    KT_EXPECT_EQ(bad.mount("mode=9"), -EINVAL);
}

KTEST(ramfs, objects_are_made_pinned_and_a_link_target_lives_in_its_page_cache)
{
    ramfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *sub = m.child("sub");
    KT_EXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), sub, 0700), 0);
    // An empty directory has two links, its name and its own "."; the ".." of sub adds the third
    // to the root.
    KT_EXPECT_EQ(m.dir()->i_nlink, 3u);
    KT_EXPECT_EQ(sub->d_inode->i_nlink, 2u);
    // The page cache is the only copy of ramfs data, so reclaim must not take these pages.
    KT_EXPECT(sub->d_inode->i_mapping->flags & (1ul << AS_UNEVICTABLE));
    // This drops only the reference from child(). mkdir took one of its own, which is why sub may
    // still be read below.
    dput(sub); // the pin keeps it
    KT_EXPECT(sub->d_inode != nullptr);

    dentry *ln = m.child("ln");
    KT_EXPECT_EQ(m.dir()->i_op->symlink(m.dir(), ln, "abc"), 0);
    inode *in = ln->d_inode;
    KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFLNK | 0777));
    page *pg = find_get_page(in->i_mapping, 0);
    KT_EXPECT(pg != nullptr);
    if (pg) {
        // Four bytes are compared so that the stored terminator is checked along with the text.
        KT_EXPECT_EQ(memcmp(page_address(pg), "abc\0", 4), 0);
        put_page(pg);
    }
    delayed_call done = {};
    const char *target = in->i_op->get_link(ln, in, &done);
    KT_EXPECT(!IS_ERR(target));
    if (!IS_ERR(target))
        KT_EXPECT_STREQ(target, "abc");
    // Releases what get_link left in done, so target must not be read after this point.
    do_delayed_call(&done);
    dput(ln);

    dentry *node = m.child("null");
    KT_EXPECT_EQ(m.dir()->i_op->mknod(m.dir(), node, S_IFCHR | 0666, MKDEV(1, 3)), 0);
    KT_EXPECT_EQ(node->d_inode->i_rdev, MKDEV(1, 3));
    // mknod only records the number. The driver's operations take the place of these defaults at
    // open.
    KT_EXPECT(node->d_inode->i_fop == &chrdev_default_fops);
    dput(node);
}

KTEST(ramfs, a_link_text_filling_its_page_reads_back_cut_to_4095_bytes)
{
    ramfs_mount m;
    if (m.mount(nullptr))
        return;
    KT_SCRATCH(char, text, [4097]);
    memset(text, 'x', 4096);
    dentry *ln = m.child("full");
    KT_EXPECT_EQ(m.dir()->i_op->symlink(m.dir(), ln, text), 0);
    inode *in = ln->d_inode;
    // The size counts all 4096 characters, which leaves no room in the page for a terminator.
    // get_link ends the string in the last byte, hence the 4095 below.
    KT_EXPECT_EQ(in->i_size, (loff_t)4096);
    delayed_call done = {};
    const char *target = in->i_op->get_link(ln, in, &done);
    KT_EXPECT(!IS_ERR(target));
    if (!IS_ERR(target))
        KT_EXPECT_EQ(strlen(target), (size_t)4095);
    do_delayed_call(&done);
    dput(ln);
}

KTEST(ramfs, a_regular_file_reports_its_cached_pages_as_blocks_and_maps)
{
    ramfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *d = m.child("f");
    KT_EXPECT_EQ(m.dir()->i_op->create(m.dir(), d, S_IFREG | 0644, false), 0);
    path p = {m.mnt, d};
    file *f = dentry_open(&p, open_read_write, current_cred());
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f)) {
        dput(d);
        return;
    }
    KT_EXPECT(f->f_ops->mmap != nullptr);
    // 5000 bytes run past the first page by 904, so the write has to fill a second one.
    KT_SCRATCH(char, data, [5000]);
    memset(data, 'x', sizeof data);
    kvec v = {data, sizeof data};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, sizeof data);
    kiocb iocb = {};
    iocb.ki_filp = f;
    KT_EXPECT_EQ(f->f_ops->write_iter(&iocb, &it), (ssize_t)sizeof data);
    stat_record st = {};
    KT_EXPECT_EQ(vfs_getattr(&f->f_location, &st, statx_basic_stats, 0), 0);
    // Size follows the bytes written and blocks follow the pages: 5000 bytes alone would need 10
    // units of 512, while two whole pages make 16.
    KT_EXPECT_EQ(st.size, (s64)sizeof data);
    // Two pages in the cache, counted in 512-byte units.
    KT_EXPECT_EQ(st.blocks, (u64)16);
    KT_EXPECT_EQ(st.blksize, 4096u);
    fput(f);
    dput(d);
}

namespace {

// A character inode of the given number, as a device file system makes it.
struct char_node {
    // Declared first and so destroyed last: the destructor body drops d while the file system is
    // still mounted.
    ramfs_mount m;
    dentry *d = nullptr;
    // Filled in by hand and never passed to fput, so no release runs for it. A test whose open
    // succeeded must drop the cdev reference itself.
    file f = {};
    explicit char_node(dev_t dev)
    {
        if (m.mount(nullptr))
            return;
        d = m.child("dev");
        if (m.dir()->i_op->mknod(m.dir(), d, S_IFCHR | 0600, dev))
            d = nullptr;
        if (d) {
            f.f_inode = d->d_inode;
            f.f_ops = d->d_inode->i_fop;
        }
    }
    ~char_node()
    {
        if (d)
            dput(d);
    }
    // Open replaces f.f_ops with the driver's table, so later calls through f reach the driver.
    // -ENOENT marks a node that was never made and cannot be mistaken for the -ENXIO some tests
    // expect.
    int open() { return d ? f.f_ops->open(d->d_inode, &f) : -ENOENT; }
};

} // namespace

KTEST(chardev, opens_of_major_1_reach_the_minor_operations)
{
    static constexpr unsigned empty_minors[] = {1, 6, 12};
    for (unsigned minor : empty_minors) {
        char_node n(MKDEV(1, minor));
        KT_EXPECT_EQ(n.open(), -ENXIO);
    }
    char_node n(MKDEV(1, 7));
    KT_EXPECT_EQ(n.open(), 0);
    KT_EXPECT(n.d->d_inode->i_cdev != nullptr);
    // Starts as ones so that zeros afterwards prove the read wrote to the buffer.
    char buf[4] = {1, 1, 1, 1};
    kvec kv = {buf, sizeof(buf)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
    kiocb iocb = {};
    iocb.ki_filp = &n.f;
    KT_EXPECT_EQ(n.f.f_ops->read_iter(&iocb, &it), (ssize_t)4);
    KT_EXPECT_EQ(buf[0] | buf[3], 0);
    KT_EXPECT_EQ(n.f.f_ops->write(&n.f, buf, 1, nullptr), (ssize_t)-ENOSPC);
    cdev_release_ref(n.d->d_inode->i_cdev);
}

KTEST(chardev, random_minors_open_non_blocking_and_read_generator_bytes)
{
    static constexpr unsigned random_minors[] = {8, 9};
    for (unsigned minor : random_minors) {
        char_node n(MKDEV(1, minor));
        KT_EXPECT_EQ(n.open(), 0);
        KT_EXPECT(n.f.f_modebits & fm_nowait);
        KT_EXPECT(n.f.f_ops == (minor == 8 ? &random_dev_ops : &urandom_dev_ops));
        // Only /dev/random polls; both answer the entropy-count ioctl.
        KT_EXPECT_EQ(n.f.f_ops->poll != nullptr, minor == 8);
        u8 buf[32] = {};
        kvec kv = {buf, sizeof(buf)};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
        kiocb iocb = {};
        iocb.ki_filp = &n.f;
        iocb.ki_flags = iocb_nowait;
        const ssize_t got = n.f.f_ops->read_iter(&iocb, &it);
        // Minor 8 has to wait until the generator is seeded, and a non-blocking read reports that
        // as -EAGAIN. Minor 9 delivers bytes in either state.
        if (minor == 8 && !rng_is_initialized()) {
            KT_EXPECT_EQ(got, (ssize_t)-EAGAIN);
        } else {
            KT_EXPECT_EQ(got, (ssize_t)sizeof(buf));
            unsigned nonzero = 0;
            for (u8 b : buf)
                nonzero += b != 0;
            // A random byte is zero once in 256, about 0.125 times in 32 bytes, so more than 16
            // nonzero bytes will not fail by chance.
            KT_EXPECT(nonzero > 16);
        }
        KT_EXPECT_EQ(n.f.f_ops->ioctl_op(&n.f, 0x12345678, 0), -EINVAL);
        cdev_release_ref(n.d->d_inode->i_cdev);
    }
}

KTEST(chardev, an_unregistered_number_fails_with_enxio)
{
    char_node n(MKDEV(200, 7));
    KT_EXPECT_EQ(n.open(), -ENXIO);
    // Checking d shows that the error came from the open and not from a failed mknod.
    KT_EXPECT(n.d && !n.d->d_inode->i_cdev);
}

namespace {

// Whether the device's event keys, as its kset makes them, hold key.
bool has_event_key(device *d, const char *key)
{
    // The zeroed block makes envp_idx start at 0, so the loop below sees only keys added by this
    // call. A failed allocation looks the same to the caller as a missing key.
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return false;
    bool found = false;
    if (d->kobj.kset && d->kobj.kset->uevent_ops && d->kobj.kset->uevent_ops->uevent) {
        (void)d->kobj.kset->uevent_ops->uevent(d->kobj.kset, &d->kobj, env);
        for (int i = 0; i < env->envp_idx; i++)
            found |= !strcmp(env->envp[i], key);
    }
    kfree(env);
    return found;
}

} // namespace

KTEST(chardev, class_mem_holds_the_memory_devices_with_their_modes)
{
    struct {
        unsigned minor;
        const char *name;
        umode_t mode;
    } devs[] = {{3, "null", 0666}, {4, "port", 0}, {5, "zero", 0666}, {7, "full", 0666}, {8, "random", 0666}, {9, "urandom", 0666}, {11, "kmsg", 0644}};
    KT_EXPECT(mem_class != nullptr);
    if (!mem_class)
        return;
    for (const auto &c : devs) {
        // Carries the wanted number into the callback and the device back out. Returning 1 ends
        // the walk at the first match.
        struct match {
            dev_t devt;
            device *found;
        } want = {MKDEV(1, c.minor), nullptr};
        (void)class_for_each_device(mem_class, nullptr, &want, [](device *d, void *data) {
            auto *w = static_cast<match *>(data);
            if (d->devt != w->devt)
                return 0;
            w->found = d;
            return 1;
        });
        KT_EXPECT(want.found != nullptr);
        if (!want.found)
            continue;
        KT_EXPECT_STREQ(dev_name(want.found), c.name);
        // Must start at 0: devnode leaves it alone for a device without a mode of its own, as the
        // row for "port" expects.
        umode_t mode = 0;
        (void)mem_class->devnode(want.found, &mode);
        KT_EXPECT_EQ(mode, c.mode);
        char key[32];
        snprintf(key, sizeof(key), "DEVNAME=%s", c.name);
        KT_EXPECT(has_event_key(want.found, key));
        snprintf(key, sizeof(key), "DEVMODE=%#o", c.mode);
        // "%#o" writes 0666 as "DEVMODE=0666". For mode 0 the key must be absent, not present with
        // the value 0.
        KT_EXPECT_EQ(has_event_key(want.found, key), c.mode != 0);
    }
}

KTEST(chardev, class_misc_holds_hw_random_under_its_node_name)
{
    KT_EXPECT(misc_class != nullptr);
    if (!misc_class)
        return;
    // Matched by number because the device name and the node name differ, as the checks below
    // show.
    device *d = class_find_device(misc_class, nullptr, nullptr, [](device *dev, const void *) {
        return dev->devt == MKDEV(MISC_MAJOR, 183) ? 1 : 0;
    });
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    KT_EXPECT_STREQ(dev_name(d), "hw_random");
    KT_EXPECT(has_event_key(d, "DEVNAME=hwrng"));
    KT_EXPECT(has_event_key(d, "MINOR=183"));
    // class_find_device returned the device with a reference held.
    put_device(d);
}

namespace {

// Shared by the tests below. Each resets it before its first open, because the second call counted
// from there fails with -EIO.
int counting_open_calls;
int counting_open(inode *, file *)
{
    counting_open_calls++;
    return counting_open_calls == 2 ? -EIO : 0;
}
constexpr file_operations counting_ops = {.open = counting_open};

} // namespace

KTEST(chardev, a_record_that_goes_detaches_the_inodes_that_opened_it)
{
    const dev_t dev = MKDEV(240, 3);
    cdev *p = cdev_alloc();
    KT_EXPECT(p != nullptr);
    if (!p)
        return;
    p->ops = &counting_ops;
    KT_EXPECT_EQ(cdev_add(p, dev, 1), 0);
    char_node n(dev);
    counting_open_calls = 0;
    KT_EXPECT_EQ(n.open(), 0);
    KT_EXPECT(n.d->d_inode->i_cdev == p);
    KT_EXPECT(n.f.f_ops == &counting_ops);
    // A failing driver open gives its reference back.
    file again = {};
    // n.f already points at counting_ops, so a second file starting from the defaults is needed to
    // go through the character device open again.
    again.f_ops = &chrdev_default_fops;
    KT_EXPECT_EQ(again.f_ops->open(n.d->d_inode, &again), -EIO);
    // The number is gone from here on, but the record lives on through the reference of the first
    // open, so the inode still points at it.
    cdev_del(p);
    KT_EXPECT(n.d->d_inode->i_cdev == p);
    // Had the failed open kept its reference, this would not be the last one and i_cdev would stay
    // set. p must not be used afterwards.
    cdev_release_ref(p); // the first open's: the last reference
    KT_EXPECT(n.d->d_inode->i_cdev == nullptr);
}

KTEST(chardev, a_device_added_with_its_cdev_opens_until_both_are_deleted)
{
    static device dev;
    static cdev c;
    device_initialize(&dev);
    // The device has static storage, so there is nothing to free when its last reference goes.
    dev.release = [](device *) {};
    dev.devt = MKDEV(241, 0);
    dev.class_ = mem_class;
    KT_EXPECT_EQ(dev_set_name(&dev, "ktest-cdev"), 0);
    cdev_init(&c, &counting_ops);
    KT_EXPECT_EQ(cdev_device_add(&c, &dev), 0);
    // As parent, the device cannot go away before the cdev does.
    KT_EXPECT(c.kobj.parent == &dev.kobj);
    {
        char_node n(dev.devt);
        counting_open_calls = 0;
        KT_EXPECT_EQ(n.open(), 0);
        KT_EXPECT(n.f.f_ops == &counting_ops);
        cdev_release_ref(n.d->d_inode->i_cdev);
    }
    cdev_device_del(&c, &dev);
    // mknod needs no driver behind the number, so the node is still made and only the open fails.
    char_node gone(dev.devt);
    KT_EXPECT_EQ(gone.open(), -ENXIO);
    // Drops the reference that device_initialize set up; cdev_device_del does not take it.
    put_device(&dev);
}
