// What the files of the file-system core share among themselves.
#pragma once
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/mount.h>

struct kmem_cache;
extern kmem_cache *names_cachep;
extern unsigned long ihash_entries;

// Bucket formulas of the dentry, in-lookup and inode hash tables. The
// dentry's takes the top shift bits in two steps, so that a one-bucket
// table (shift 0) needs no test of its own: each step stays below the
// word's width.
inline unsigned long dentry_hash_bucket(u32 hash, unsigned shift) { return (hash >> (31 - shift)) >> 1; }
// The same with the first step's count (31 - shift) given, as the table
// keeps it beside its shift.
inline unsigned long dentry_hash_bucket_down(u32 hash, unsigned down) { return (hash >> down) >> 1; }
unsigned long in_lookup_bucket(const void *parent, u32 hash);
void inode_hash_early_init(unsigned long entries);

// Mount records (the mount core's names).
mount *mount_hash_find(mount *parent, dentry *d);
extern hlist_head *mount_hash_table;
extern unsigned int m_hash_shift, m_hash_mask;
inline unsigned long mount_hash_bucket(const mount *p, const dentry *d)
{
    unsigned long t = reinterpret_cast<uintptr_t>(p) / 32 + reinterpret_cast<uintptr_t>(d) / 32;
    t += t >> m_hash_shift;
    return t & m_hash_mask;
}
// The look-up itself, in line where the walk crosses a mount.
inline mount *mount_hash_find_inline(mount *parent, dentry *d)
{
    mount *p;
    hlist_for_each_entry(p, &mount_hash_table[mount_hash_bucket(parent, d)], mnt_hash) {
        if (p->mnt_parent == parent && p->mnt_mountpoint == d)
            return p;
    }
    return nullptr;
}
bool mount_is_mounted_here(mount *parent, dentry *d);
void mounts_detach_at(dentry *d);
extern list_head mountpoint_release_list;
extern hlist_head mount_unmounted_list;
struct rw_sem;
extern rw_sem mount_tree_sem;
struct ida;
extern ida peer_group_id_map;
struct kobject;
extern kobject *fs_kobj;

// What the mount start-up needs of its neighbours: /proc inode numbers, the
// per-user name-space counts, the kernfs and sysfs start-up, tmpfs and the
// initial root's type.
[[nodiscard]] int proc_inum_alloc(unsigned int *inum);
void proc_inum_free(unsigned int inum);
[[nodiscard]] int kernfs_caches_init();
[[nodiscard]] int sysfs_boot_init();
int shmem_fs_start();
extern fs_type rootfs_fs_type;
[[nodiscard]] int rootfs_context_init(fs_context *fc);

// The descriptor table's light lookup: the file in the word, bit 0 asks
// for an fput when done.
unsigned long fdget_raw_light(int fd);

// Start-up steps of the owners of the later object caches.
void files_caches_init();
void mnt_init();
void chrdev_registry_init();

// Registry lock and the super-block list lock are empty on this build.
void inode_sb_list_del(inode *in);
void inode_evict_list(list_head *head);
void inode_destroy_unhashed(inode *in);

// The super operations of simple and pseudo file systems: statfs only.
extern const super_ops simple_super_operations;
// Emits "." and ".." as far as the position asks; false when the reader
// refused one.
bool dir_emit_dots(file *f, dir_context *ctx);
