// The shared-memory file system: its mount records and mount options.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/uidgid.h>

struct fs_context;
struct fs_parameter;
struct fs_parameter_spec;
struct seq_file;
struct dentry;
struct mempolicy;
struct address_space;
struct fs_type;

// Large-page policy numbers of the "huge" option; only never is supported.
#define SHMEM_HUGE_NEVER 0
#define SHMEM_HUGE_ALWAYS 1
#define SHMEM_HUGE_WITHIN_SIZE 2
#define SHMEM_HUGE_ADVISE 3

// shmem_mount_options::seen
#define SHMEM_SEEN_BLOCKS 1u
#define SHMEM_SEEN_INODES 2u
#define SHMEM_SEEN_HUGE 4u
#define SHMEM_SEEN_INUMS 8u

// The magic of the super block and of statfs.
#define TMPFS_MAGIC 0x01021994u

// The per-super-block record; 0 limits mean unlimited.
struct shmem_mount_state {
    u32 max_blocks;
    s64 used_blocks;
    u32 max_inodes;
    u32 free_inodes;
    spinlock_t stat_lock;
    u16 mode;
    u8 huge;
    kuid_t uid;
    kgid_t gid;
    u8 full_inums;
    u32 next_ino;
    u32 ino_batch; // internal mount: next number of the current batch
    mempolicy *mpol;
    spinlock_t shrinklist_lock;
    list_head shrinklist;
    u32 shrinklist_len;
};

struct wait_queue;
// A running fallocate, published through the inode's private pointer.
struct shmem_fill_progress {
    wait_queue *waitq; // set only while punching a hole: faults in it wait
    u32 start;         // first page index
    u32 next;          // page index reached (exclusive end of a punch)
    u32 nr_falloced;
    u32 nr_unswapped;
};

// The mount context's private record.
struct shmem_mount_options {
    u64 blocks;
    u64 inodes;
    mempolicy *mpol;
    kuid_t uid;
    kgid_t gid;
    u16 mode;
    u8 full_inums;
    int huge;
    u32 seen;
};

extern const fs_parameter_spec shmem_mount_params[];

[[nodiscard]] int shmem_context_init(fs_context *fc);
void shmem_context_free(fs_context *fc);
[[nodiscard]] int shmem_option_parse(fs_context *fc, fs_parameter *param);
[[nodiscard]] int shmem_options_split(fs_context *fc, void *data);
[[nodiscard]] int shmem_remount_apply(fs_context *fc);
void shmem_options_show_state(seq_file *m, const shmem_mount_state *sbinfo);
// The default limits of a user mount: half the memory's pages each.
unsigned long shmem_default_max_blocks();
unsigned long shmem_default_max_inodes();

struct inode;
// Drops the pages and zeroes the partial pages of [lstart, lend]; lend -1
// means to the end.
void shmem_truncate_range(inode *in, loff_t lstart, loff_t lend);
// Creates the slab cache and registers "tmpfs".
int shmem_fs_start();
bool mapping_is_shmem(const address_space *mapping);
struct inode;
// The seal word of a shared-memory inode.
u32 *shmem_inode_seals(inode *in);
struct vm_area_struct;
struct vm_operations_struct;
extern const vm_operations_struct shmem_region_ops;
// File handles of tmpfs objects.
struct export_operations;
extern const export_operations shmem_handle_ops;
bool vma_is_shmem_backed(const vm_area_struct *vma);
extern fs_type shmem_fs_type;
struct mount;
// The internal mount, or the error from making it.
extern mount *shmem_internal_mount;
struct file;
// Unlinked files of the given size (error pointers on failure): on the
// internal mount, on a given one, and marked private for System V segments.
file *shmem_file_setup(const char *name, loff_t size, unsigned long vm_flags);
file *shmem_file_setup_with_mnt(mount *mnt, const char *name, loff_t size, unsigned long vm_flags);
file *shmem_private_file_setup(const char *name, loff_t size, unsigned long vm_flags);
struct uid_accounting;
// Locks or unlocks a file's pages in memory, charged to user: 0, or
// -ENOMEM over the user's locked-memory limit.
[[nodiscard]] int shmem_set_locked(file *f, bool lock, uid_accounting *user);
// Moves the pages of an unlocked mapping back to the evictable lists.
void shmem_make_mapping_evictable(address_space *mapping);
unsigned long shmem_swapped_pages(inode *in);
// Swapoff: brings back every page of this swap type that a file holds in
// swap; 0 or a negative error.
[[nodiscard]] int shmem_swapoff_unuse(unsigned int type, bool partial, unsigned long pages_to_unuse);
struct page;
// The page at index, unlocked with a reference, or an error pointer.
page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
// Turns a shared anonymous region into a mapping of a "dev/zero" file.
int shmem_zero_mapping_setup(vm_area_struct *vma);
