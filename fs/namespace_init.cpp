// Start-up of the mount core: the record cache, the two hash tables and
// the initial tree with its "rootfs" mount. Runs once, before any mount
// exists.
#include <morvu/nsproxy.h>
#include <morvu/mount.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/cred.h>
#include <morvu/do_mounts.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/kstrtox.h>
#include <morvu/moduleparam.h>
#include <morvu/page_alloc.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

// Prepares the storage the mount code depends on, then builds the first mount tree. mnt_init
// creates the record cache and both hash tables, sized by the boot options parsed earlier, brings
// up the file systems the root may need, and lets init_mount_tree mount "rootfs" and make it the
// current task's root and working directory.
extern kmem_cache *mnt_cache;
extern hlist_head *mount_hash_table, *mountpoint_hash_table;
extern unsigned int m_hash_shift, m_hash_mask, mp_hash_shift, mp_hash_mask;
// Stays 0 without the boot option, which leaves the table size to the allocator.
static constinit unsigned long mhash_entries;
static constinit unsigned long mphash_entries;
kobject *fs_kobj;

// Returns 1 when the option was taken and 0 when it has no value. Base 0 accepts prefixes, so
// "0x4000" gives 16384.
static int __init mhash_entries_setup(char *str)
{
    if (!str)
        return 0;
    mhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
boot_option("mhash_entries=", mhash_entries_setup);

static int __init mphash_entries_setup(char *str)
{
    if (!str)
        return 0;
    mphash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
boot_option("mphash_entries=", mphash_entries_setup);

static void __init init_mount_tree()
{
    mount *m = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
    if (IS_ERR(m))
        panic("Can't create rootfs");
    mnt_ns *ns = mnt_ns_alloc(&init_user_ns, false);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    m->mnt_namespace = ns;
    ns->root = m;
    ns->mounts = 1;
    list_add(&m->mnt_list, &ns->list);
    init_mnt_ns = ns;
    // The initial set's reference: every task's set names its tree, so
    // CLONE_NEWNS and setns have one to copy or leave.
    atomic_inc(&ns->count);
    init_nsproxy.mount_ns = ns;
    // A locked mount is refused by mount_path_umount, so the bottom of the tree cannot be taken
    // away.
    m->mnt_flags |= MNTF_LOCKED;

    task_struct *tsk = get_current();
    if (!tsk->fs)
        tsk->fs = &init_fs;
    path root = {m, m->mnt_root};
    fs_set_pwd(tsk->fs, &root);
    fs_set_root(tsk->fs, &root);
}

void __init mnt_init()
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mount_hash_table = static_cast<hlist_head *>(large_hash_table_alloc(
        "Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0));
    mountpoint_hash_table = static_cast<hlist_head *>(large_hash_table_alloc(
        "Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift, &mp_hash_mask, 0, 0));
    // Nothing can be mounted without these tables, so boot stops here, while the sysfs and kobject
    // failures below just log a warning.
    if (!mount_hash_table || !mountpoint_hash_table)
        panic("Failed to allocate mount hash table\n");
    fs_struct_cache_init();

    int err = kernfs_caches_init();
    if (!err)
        err = sysfs_boot_init();
    if (err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
    (void)shmem_fs_start();
    // The choice must precede init_mount_tree, which mounts rootfs_fs_type straight away.
    rootfs_choose_tmpfs();
    init_mount_tree();
}
