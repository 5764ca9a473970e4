// The objects of the file system layer: inodes, super blocks, file-system
// types, open files and their operation tables.
#pragma once
#include <morvu/delayed_call.h>
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/atomic64.h>
#include <morvu/list.h>
#include <morvu/list_lru.h>
#include <morvu/shrinker.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>
#include <morvu/errseq.h>
#include <morvu/kdev_t.h>
#include <morvu/stat.h>
#include <morvu/ktime.h>
#include <morvu/timekeeping.h>
#include <morvu/address_space.h>
#include <morvu/dcache.h>
#include <morvu/path.h>
#include <morvu/mount.h>

using umode_t = unsigned short;
#include <morvu/uidgid.h>
using kgid_t = u32;

// Declarations are enough for these types because the operation tables below use them only through
// pointers. Several, such as inode, file, super_block, kiocb and kstatfs, are completed further
// down in this header. Code that needs a member of the others has to include the header that
// defines them.
struct fs_type;
struct fs_context;
struct fs_parameter_spec;
struct super_block;
struct module;
struct user_namespace;
struct credentials;
struct posix_acl;
struct file_lock;
struct file_lock_ctx;
struct pipe_info;
struct poll_request;
struct seq_file;
struct vm_area_struct;
struct iov_iter;
struct kstatfs;
struct stat_record;
struct fiemap_extent_info;
struct xattr_handler_rec;
struct block_device;
struct backing_dev_info;
struct mtd_device;
struct fsnotify_mark_connector;
struct bdi_writeback;
struct cdev;
struct page;
struct kiocb;
struct dir_context;
struct iattr;
struct file;
struct inode;
struct writeback_control;
struct export_operations;

// Inode operation flags (cached facts about the tables).
constexpr u16 IOP_FASTPERM = 0x0001;
constexpr u16 IOP_LOOKUP = 0x0002;
constexpr u16 IOP_NOFOLLOW = 0x0004;
constexpr u16 IOP_XATTR = 0x0008;
constexpr u16 IOP_DEFAULT_READLINK = 0x0010;

// Inode flags.
constexpr u32 IFL_SYNC = 0x0001;
constexpr u32 IFL_NOATIME = 0x0002;
constexpr u32 IFL_APPEND = 0x0004;
constexpr u32 IFL_IMMUTABLE = 0x0008;
constexpr u32 IFL_DEAD = 0x0010;
constexpr u32 IFL_DIRSYNC = 0x0040;
constexpr u32 IFL_NOCMTIME = 0x0080;
constexpr u32 IFL_SWAPFILE = 0x0100;
constexpr u32 IFL_PRIVATE = 0x0200;
constexpr u32 IFL_AUTOMOUNT = 0x0800;
constexpr u32 IFL_NOSEC = 0x1000;

// Inode states.
constexpr u32 ISTATE_DIRTY_SYNC = 0x0001;
constexpr u32 ISTATE_DIRTY_DATASYNC = 0x0002;
constexpr u32 ISTATE_DIRTY_PAGES = 0x0004;
constexpr int ISTATE_NEW_BIT = 3;
// The mask must stay 1 << ISTATE_NEW_BIT, here 1 << 3 = 0x8. The bit number is the form that
// bit-wait and bit-wake calls take, while tests of i_state use the mask, so the two have to change
// together.
constexpr u32 ISTATE_NEW = 0x0008;
constexpr u32 ISTATE_WILL_FREE = 0x0010;
constexpr u32 ISTATE_FREEING = 0x0020;
constexpr u32 ISTATE_CLEAR = 0x0040;
constexpr u32 ISTATE_SYNC = 0x0080;
constexpr u32 ISTATE_REFERENCED = 0x0100;
constexpr int ISTATE_DIO_WAKEUP_BIT = 9;
// Same pairing as for the new state: 1 << 9 = 0x200.
constexpr u32 ISTATE_DIO_WAKEUP = 0x0200;
constexpr u32 ISTATE_LINKABLE = 0x0400;
constexpr u32 ISTATE_DIRTY_TIME = 0x0800;
// Bit number of ISTATE_SYNC: 1 << 7 = 0x80.
constexpr int ISTATE_SYNC_BIT = 7;
// Moving to another writeback context.
constexpr u32 ISTATE_WB_SWITCH = 0x2000;
// A layer directory of an overlay mount; changed under the inode lock.
constexpr u32 ISTATE_IN_USE = 0x4000;
constexpr u32 ISTATE_CREATING = 0x8000;
constexpr u32 ISTATE_DONTCACHE = 0x10000;
// On the io list of a running writeback pass, which places it afterwards.
constexpr u32 ISTATE_SYNC_QUEUED = 0x20000;
// Works out to 0x1 | 0x2 = 0x3: the inode's own record is dirty in some way, whatever the state of
// its pages.
constexpr u32 ISTATE_DIRTY_INODE = ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC;
// Works out to 0x3 | 0x4 | 0x800 = 0x807. A mask test against it tells whether there is anything
// to write back, lazily kept time stamps included.
constexpr u32 ISTATE_DIRTY_ALL = ISTATE_DIRTY_INODE | ISTATE_DIRTY_PAGES | ISTATE_DIRTY_TIME;

// Update flags of the update_time operation.
constexpr int S_ATIME = 1;
// The S_ values are separate bits, so one update_time call can cover several stamps: modification
// plus change time is 2 | 4 = 6. They are unrelated to the CHG_ bits, which describe an attribute
// change.
constexpr int S_MTIME = 2;
constexpr int S_CTIME = 4;
constexpr int S_VERSION = 8;

// Each slot starts out null, so a file system names just the operations it has, and the caller has
// to test a slot before calling through it. Directory operations take the parent directory's inode
// first and the entry's dentry after it, while operations on the object itself take its inode,
// dentry or path.
struct inode_operations {
    dentry *(*lookup)(inode *dir, dentry *d, unsigned int flags) = nullptr;
    // The returned string may live in memory that has to be given back after use. The operation
    // records the release step in done, and the caller runs it once it has finished with the
    // string, not before.
    const char *(*get_link)(dentry *d, inode *in, delayed_call *done) = nullptr;
    int (*permission)(inode *in, int mask) = nullptr;
    posix_acl *(*get_acl)(inode *in, int type) = nullptr;
    int (*readlink)(dentry *d, char *ubuf, int buflen) = nullptr;
    int (*create)(inode *dir, dentry *d, umode_t mode, bool excl) = nullptr;
    int (*link)(dentry *old_dentry, inode *dir, dentry *d) = nullptr;
    int (*unlink)(inode *dir, dentry *d) = nullptr;
    int (*symlink)(inode *dir, dentry *d, const char *target) = nullptr;
    int (*mkdir)(inode *dir, dentry *d, umode_t mode) = nullptr;
    int (*rmdir)(inode *dir, dentry *d) = nullptr;
    int (*mknod)(inode *dir, dentry *d, umode_t mode, dev_t dev) = nullptr;
    int (*rename)(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags) = nullptr;
    int (*setattr)(dentry *d, iattr *attr) = nullptr;
    int (*getattr)(const path *p, stat_record *stat, u32 request_mask, unsigned int flags) = nullptr;
    ssize_t (*listxattr)(dentry *d, char *list, size_t size) = nullptr;
    int (*fiemap)(inode *in, fiemap_extent_info *fieinfo, u64 start, u64 len) = nullptr;
    int (*update_time)(inode *in, timespec64 *time, int flags) = nullptr;
    int (*atomic_open)(inode *dir, dentry *d, file *f, unsigned open_flag, umode_t create_mode) = nullptr;
    int (*tmpfile)(inode *dir, dentry *d, umode_t mode) = nullptr;
    int (*set_acl)(inode *in, posix_acl *acl, int type) = nullptr;
};

// A missing slot selects the generic behaviour or "not supported".
struct file_operations {
    module *owner = nullptr;
    loff_t (*llseek)(file *f, loff_t offset, int whence) = nullptr;
    ssize_t (*read)(file *f, char *ubuf, size_t count, loff_t *pos) = nullptr;
    ssize_t (*write)(file *f, const char *ubuf, size_t count, loff_t *pos) = nullptr;
    // The iterator forms get their file and position from the kiocb (ki_filp, ki_pos), whereas
    // read and write above are handed the file and a pointer to the position. Code that supports
    // both has to carry the position between the two forms.
    ssize_t (*read_iter)(kiocb *iocb, iov_iter *to) = nullptr;
    ssize_t (*write_iter)(kiocb *iocb, iov_iter *from) = nullptr;
    int (*completion_poll)(kiocb *iocb, bool spin) = nullptr;
    int (*readdir_locked)(file *f, dir_context *ctx) = nullptr;
    int (*readdir_shared)(file *f, dir_context *ctx) = nullptr;
    unsigned int (*poll)(file *f, poll_request *req) = nullptr;
    long (*ioctl_op)(file *f, unsigned int cmd, unsigned long arg) = nullptr;
    long (*ioctl32_op)(file *f, unsigned int cmd, unsigned long arg) = nullptr;
    int (*mmap)(file *f, vm_area_struct *vma) = nullptr;
    // The one plain value among the function slots. Its default of 0 means that the table declares
    // no extra mmap flags.
    unsigned long mmap_flags_supported = 0;
    int (*open)(inode *in, file *f) = nullptr;
    int (*flush)(file *f, void *owner_id) = nullptr;
    int (*release)(inode *in, file *f) = nullptr;
    int (*fsync)(file *f, loff_t start, loff_t end, int datasync) = nullptr;
    int (*fasync)(int fd, file *f, int on) = nullptr;
    int (*lock)(file *f, int cmd, file_lock *fl) = nullptr;
    ssize_t (*sendpage)(file *f, page *pg, int offset, size_t size, loff_t *pos, int more) = nullptr;
    unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                       unsigned long flags) = nullptr;
    int (*flags_check)(int flags) = nullptr;
    int (*flock)(file *f, int cmd, file_lock *fl) = nullptr;
    // Position arguments differ among the transfer operations. The splice slots get a loff_t
    // pointer and can move the caller's position themselves; copy_file_range and remap_file_range
    // below get offsets by value, so there the caller has to advance its positions by the returned
    // length.
    ssize_t (*splice_write)(pipe_info *pipe, file *out, loff_t *pos, size_t len, unsigned int flags) = nullptr;
    ssize_t (*splice_read)(file *in, loff_t *pos, pipe_info *pipe, size_t len, unsigned int flags) = nullptr;
    int (*setlease)(file *f, long arg, file_lock **lease, void **priv) = nullptr;
    long (*fallocate)(file *f, int mode, loff_t offset, loff_t len) = nullptr;
    void (*fdinfo_show)(seq_file *m, file *f) = nullptr;
    ssize_t (*copy_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned int flags) = nullptr;
    loff_t (*remap_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t len,
                               unsigned int remap_flags) = nullptr;
    int (*fadvise)(file *f, loff_t offset, loff_t len, int advice) = nullptr;
};

// A time stamp of the inode in 12 bytes (seconds, nanoseconds) so that the
// record fits its cache's objects.
struct __attribute__((packed, aligned(4))) inode_time {
    // Where s64 is aligned to 8 bytes, an ordinary struct would be padded from 12 to 16 bytes,
    // costing an inode 12 bytes over its three stamps. The price of packing is that tv_sec may sit
    // at an address that is only a multiple of 4: copy it by value and don't form an s64 pointer
    // to it.
    s64 tv_sec;
    s32 tv_nsec;
    // Narrows the nanoseconds to 32 bits. Nothing is lost for a normalised time, since 999,999,999
    // is below the s32 maximum of 2,147,483,647; a value that is not normalised is neither checked
    // nor corrected here.
    inode_time &operator=(const timespec64 &t)
    {
        tv_sec = t.tv_sec;
        tv_nsec = t.tv_nsec;
        return *this;
    }
    // Yields a copy, so changing the resulting timespec64 leaves the inode untouched. To alter a
    // stamp, convert it, change the copy and assign it back through the operator above.
    operator timespec64() const { return {tv_sec, tv_nsec}; }
};

// The in-memory record of one file system object. It is tightly sized: time stamps are packed and
// several unions let fields share storage when they are not needed at the same moment. Before
// using a union member, make sure that no other member of that union is still live, because
// storing one overwrites the others.
struct inode {
    umode_t i_mode;
    u16 i_opflags;
    kuid_t i_uid;
    kgid_t i_gid;
    u32 i_flags;
    posix_acl *i_acl;
    posix_acl *i_default_acl;
    // The IOP_ bits in i_opflags describe this table. Code that points i_op at another table must
    // also refresh those bits, or later checks go on answering for the old one.
    const inode_operations *i_op;
    super_block *i_sb;
    address_space *i_mapping;
    unsigned long i_ino;
    unsigned int i_nlink;
    dev_t i_rdev;
    loff_t i_size;
    inode_time i_atime;
    inode_time i_mtime;
    inode_time i_ctime;
    u16 i_bytes;
    u8 i_blkbits;
    u8 i_write_hint;
    u64 i_blocks;
    u32 i_state;
    rw_sem i_rwsem;
    unsigned long dirtied_when;
    unsigned long dirtied_time_when;
    hlist_node i_hash;
    list_head i_io_list;
    bdi_writeback *i_wb;
    int i_wb_frn_winner;
    u16 i_wb_frn_avg_time;
    u16 i_wb_frn_history;
    // The inode carries a separate link for each list it can be on, so being on one does not
    // exclude another. i_sb_list, i_lru and i_wb_list go with the super block's s_inodes,
    // s_inode_lru and s_inodes_wb. Before the inode's memory is released it has to be off all of
    // them, or a list would be left pointing into freed memory.
    list_head i_lru;
    list_head i_sb_list;
    list_head i_wb_list;
    union {
        hlist_head i_dentry;
        // Shares storage with the list of dentries, so the inode may be queued for an RCU callback
        // only when no dentry is attached any more. From then on i_dentry must not be read.
        rcu_callback_node i_rcu;
    };
    atomic64_t i_version;
    atomic64_t i_sequence;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    atomic_t i_readcount;
    union {
        const file_operations *i_fop;
        // Takes the place of i_fop at the end of the inode's life, when file operations are no
        // longer needed but the release function still is. It has the same signature as the
        // free_inode slot of super_ops, so that slot's value can be kept here without going back
        // to the super block.
        void (*free_inode)(inode *in);
    };
    file_lock_ctx *i_flctx;
    // The mapping embedded in the inode itself, while i_mapping above is a pointer that can lead
    // to this one or to another inode's. Code that wants the file's pages should go through
    // i_mapping.
    address_space i_data;
    list_head i_devices;
    // Which member is valid depends on the kind of inode, so check the file type in i_mode before
    // reading one. Nothing in the union itself records the choice, and reading the wrong member
    // would take, say, a sequence number for a pointer.
    union {
        pipe_info *i_pipe;
        block_device *i_bdev;
        cdev *i_cdev;
        char *i_link;
        unsigned i_dir_seq;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    fsnotify_mark_connector *i_fsnotify_marks;
    void *i_private;
};
#if __SIZEOF_POINTER__ == 4
// Checked on targets with 4-byte pointers only. Adding or widening a field can therefore build
// cleanly for a 64-bit host and still fail for a 32-bit target; build for both after changing the
// struct or a type embedded in it.
static_assert(sizeof(inode) <= 360, "an inode fits the inode cache's 360-byte objects");
#endif

// Attribute-change record and its valid bits.
constexpr u32 CHG_MODE = 0x00001;
constexpr u32 CHG_UID = 0x00002;
constexpr u32 CHG_GID = 0x00004;
constexpr u32 CHG_SIZE = 0x00008;
constexpr u32 CHG_ATIME = 0x00010;
constexpr u32 CHG_MTIME = 0x00020;
constexpr u32 CHG_CTIME = 0x00040;
constexpr u32 CHG_ATIME_SET = 0x00080;
constexpr u32 CHG_MTIME_SET = 0x00100;
constexpr u32 CHG_FORCE = 0x00200;
constexpr u32 CHG_KILL_SUID = 0x00800;
constexpr u32 CHG_KILL_SGID = 0x01000;
constexpr u32 CHG_KILL_PRIV = 0x04000;
constexpr u32 CHG_TIMES_SET = 0x10000;
constexpr u32 CHG_TOUCH = 0x20000;

// A field counts only when its bit is set in ia_valid. A request that changes mode and size
// carries CHG_MODE | CHG_SIZE = 0x9, and whatever the owner and time fields hold is then to be
// ignored. Set the bit and the field together.
struct iattr {
    u32 ia_valid;
    umode_t ia_mode;
    kuid_t ia_uid;
    kgid_t ia_gid;
    loff_t ia_size;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    file *ia_file;
};

// Super-block flags.
constexpr u32 SB_RDONLY = 0x1;
constexpr u32 SB_SYNCHRONOUS = 0x10;
constexpr u32 SB_MANDLOCK = 0x40;
constexpr u32 SB_DIRSYNC = 0x80;
constexpr u32 SB_SILENT = 0x8000;
constexpr u32 SB_POSIXACL = 0x10000;
constexpr u32 SB_NOATIME = 0x400;
constexpr u32 SB_NODIRATIME = 0x800;
constexpr u32 SB_I_VERSION = 0x800000;
constexpr u32 SB_LAZYTIME = 0x2000000;
constexpr u32 SB_KERNMOUNT = 0x400000;
constexpr u32 SB_SUBMOUNT = 0x4000000;
constexpr u32 SB_FORCE = 0x8000000;
constexpr u32 SB_NOSEC = 0x10000000;
constexpr u32 SB_BORN = 0x20000000;
constexpr u32 SB_ACTIVE = 0x40000000;
// This is bit 31, which fits u32 but is the sign bit of an int. Test it with a mask, not by
// comparing flag words held in signed variables.
constexpr u32 SB_NOUSER = 0x80000000;
constexpr u32 SB_RMT_MASK = SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME;
// The low flags give 0x1 + 0x10 + 0x40 = 0x51 and the high ones 0x800000 + 0x2000000 = 0x2800000.
// The assertion pins the sum, so renumbering one of the five flags, or adding another to the mask,
// stops the build until this number is reconsidered.
static_assert(SB_RMT_MASK == 0x2800051);

// Internal super-block flags.
constexpr u32 SB_I_CGROUPWB = 0x1;
constexpr u32 SB_I_NOEXEC = 0x2;
constexpr u32 SB_I_NODEV = 0x4;
constexpr u32 SB_I_STABLE_WRITES = 0x8;
constexpr u32 SB_I_USERNS_VISIBLE = 0x10;
// sync(2) leaves this super block's sync-fs operation alone.
constexpr u32 SB_I_SKIP_SYNC = 0x100;

// Freeze levels.
constexpr int SB_UNFROZEN = 0;
// The levels are ordered, so a freeze moves upwards through them and a stored level can be
// compared with another. The numbers also select locks: level n uses rw_sem[n - 1] in sb_writers.
constexpr int SB_FREEZE_WRITE = 1;
constexpr int SB_FREEZE_PAGEFAULT = 2;
constexpr int SB_FREEZE_FS = 3;
constexpr int SB_FREEZE_COMPLETE = 4;
// Gives 4 - 1 = 3, one lock each for the write, page-fault and fs levels. SB_UNFROZEN and
// SB_FREEZE_COMPLETE have no lock, so neither may be turned into an index: they would give -1 and
// 3, both outside the array.
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

// Per-file-system operations on the super block and its inodes. As with the other tables, an unset
// slot is null and must be tested before the call.
struct super_ops {
    inode *(*alloc_inode)(super_block *sb) = nullptr;
    void (*destroy_inode)(inode *in) = nullptr;
    void (*free_inode)(inode *in) = nullptr;
    void (*dirty_inode)(inode *in, int flags) = nullptr;
    int (*write_inode)(inode *in, writeback_control *wbc) = nullptr;
    int (*drop_inode)(inode *in) = nullptr;
    void (*evict_inode)(inode *in) = nullptr;
    void (*put_super)(super_block *sb) = nullptr;
    int (*sync_fs)(super_block *sb, int wait) = nullptr;
    int (*freeze_super)(super_block *sb) = nullptr;
    int (*freeze_fs)(super_block *sb) = nullptr;
    int (*thaw_super)(super_block *sb) = nullptr;
    int (*unfreeze_fs)(super_block *sb) = nullptr;
    int (*statfs)(dentry *d, kstatfs *buf) = nullptr;
    int (*remount_fs)(super_block *sb, int *flags, char *data) = nullptr;
    void (*umount_begin)(super_block *sb) = nullptr;
    int (*show_options)(seq_file *m, dentry *root) = nullptr;
    int (*show_devname)(seq_file *m, dentry *root) = nullptr;
    int (*show_path)(seq_file *m, dentry *root) = nullptr;
    int (*show_stats)(seq_file *m, dentry *root) = nullptr;
    int (*bdev_try_to_free_page)(super_block *sb, page *pg, gfp_t gfp) = nullptr;
    // Goes with free_cached_objects below: one reports how many private cached objects could be
    // freed, the other frees some, and both receive the shrink_control of the pass. A file system
    // that sets one needs the other for its cache to shrink.
    long (*nr_cached_objects)(super_block *sb, shrink_control *sc) = nullptr;
    long (*free_cached_objects)(super_block *sb, shrink_control *sc) = nullptr;
};

// Freeze state of one super block. Writers hold the lock of their level for reading for as long as
// they modify something. A freeze takes the same lock for writing, which waits for the writers
// already inside and holds back new ones until the thaw.
struct sb_writers {
    int frozen;
    wait_queue wait_unfrozen;
    percpu_rw_sem rw_sem[SB_FREEZE_LEVELS];
};

struct quota_info {
    sleep_mutex dqio_sem;
};

// One mounted file system instance, shared by all its mounts. It ties together the type it belongs
// to, its operation tables, the root dentry, the lists of its inodes and mounts, and the freeze
// state.
struct super_block {
    list_head s_list;
    dev_t s_dev;
    u8 s_blocksize_bits;
    // Must agree with s_blocksize_bits, being 1 << bits: 12 bits go with 4096 bytes. Change both
    // together, since code may shift by the one and divide by the other.
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    fs_type *s_type;
    const super_ops *s_op;
    // This pointer and s_qcop are untyped here, so the compiler does not check what is stored in
    // them. Code that sets them and code that uses them must agree on the real type.
    const void *dq_op;
    const void *s_qcop;
    const export_operations *s_export_op;
    u32 s_flags;
    u32 s_iflags;
    u32 s_magic;
    dentry *s_root;
    rw_sem s_umount;
    // There are two counts. s_active covers active use of the file system and is atomic; s_count
    // keeps the structure itself in memory and is a plain int, so it may be changed only under a
    // lock that its other users take too.
    int s_count;
    atomic_t s_active;
    const xattr_handler_rec *const *s_xattr;
    hlist_head s_roots;
    list_head s_mounts;
    block_device *s_bdev;
    backing_dev_info *s_bdi;
    mtd_device *s_mtd;
    hlist_node s_instances;
    u32 s_quota_types;
    quota_info s_dquot;
    sb_writers s_writers;
    void *s_fs_info;
    u32 s_time_gran;
    s64 s_time_min;
    s64 s_time_max;
    u32 s_fsnotify_mask;
    fsnotify_mark_connector *s_fsnotify_marks;
    // Room for 31 characters and the terminator; longer names have to be cut to fit.
    char s_id[32];
    u8 s_uuid[16];
    u32 s_max_links;
    u32 s_mode;
    sleep_mutex s_vfs_rename_mutex;
    const char *s_subtype;
    const dentry_operations *s_d_op;
    int cleancache_poolid;
    // Embedded rather than pointed to, so a callback that is handed only the shrinker, such as
    // sb_shrink_count, can work out the super block from its address. It has to be unregistered
    // before the super block is freed.
    shrinker s_shrink;
    atomic_t s_remove_count;
    atomic_t s_fsnotify_connectors;
    int s_readonly_remount;
    errseq_t s_wb_err;
    workqueue *s_dio_done_wq;
    hlist_head s_pins;
    user_namespace *s_user_ns;
    list_lru s_dentry_lru;
    list_lru s_inode_lru;
    rcu_callback_node rcu;
    work_item destroy_work;
    sleep_mutex s_sync_lock;
    int s_stack_depth;
    list_head s_inodes;
    list_head s_inodes_wb;
};

// Looks at the super block's own flag only. A single mount can be read-only while this returns
// false, so it does not replace a check of the mount.
inline bool sb_rdonly(const super_block *sb) { return sb->s_flags & SB_RDONLY; }

// File-system type flags.
constexpr u32 FS_REQUIRES_DEV = 0x1;
constexpr u32 FS_HAS_SUBTYPE = 0x4;
constexpr u32 FS_USERNS_MOUNT = 0x8;
constexpr u32 FS_DISALLOW_NOTIFY_PERM = 0x10;
constexpr u32 FS_THP_SUPPORT = 0x2000;
constexpr u32 FS_RENAME_DOES_D_MOVE = 0x8000;

// Describes one kind of file system. There are two ways to create an instance: init_fs_context,
// which works through an fs_context, and the older mount slot, which returns the root dentry
// directly. The registry links the object itself through next, so it must stay in place, with its
// name, until it has been unregistered.
struct fs_type {
    const char *name = nullptr;
    u32 fs_flags = 0;
    int (*init_fs_context)(fs_context *fc) = nullptr;
    const fs_parameter_spec *parameters = nullptr;
    dentry *(*mount)(fs_type *type, int flags, const char *dev_name, void *data) = nullptr;
    void (*kill_sb)(super_block *sb) = nullptr;
    module *owner = nullptr;
    fs_type *next = nullptr;
    hlist_head fs_supers = {nullptr};
};

// Open flags the permission checks read (the C library's values on host
// builds).
#ifndef O_ACCMODE
#define O_ACCMODE 03
// The access mode in the low two bits is a number, not a set of flags, and O_RDONLY is 0. A test
// for read-only therefore has to be (flags & O_ACCMODE) == O_RDONLY, as flags & O_RDONLY is 0 for
// every file. Only O_ACCMODE is tested above, so a C library header that defines these names must
// be included before this one.
#define O_RDONLY 00
#define O_TRUNC 01000
#define O_APPEND 02000
#define O_NOATIME 01000000
#endif

// Open-file mode bits.
constexpr u32 fm_read = 0x1;
constexpr u32 fm_write = 0x2;
constexpr u32 fm_seek = 0x4;
constexpr u32 fm_pread = 0x8;
constexpr u32 fm_pwrite = 0x10;
constexpr u32 fm_unsigned_offset = 0x2000;
constexpr u32 fm_path = 0x4000;
constexpr u32 fm_atomic_pos = 0x8000;
constexpr u32 fm_writer = 0x10000;
constexpr u32 fm_can_read = 0x20000;
constexpr u32 fm_can_write = 0x40000;
constexpr u32 fm_opened = 0x80000;
constexpr u32 fm_created = 0x100000;
constexpr u32 fm_stream = 0x200000;
constexpr u32 fm_no_notify = 0x4000000;
constexpr u32 fm_nowait = 0x8000000;
constexpr u32 fm_need_unmount = 0x10000000;
constexpr u32 fm_no_account = 0x20000000;

struct pid_object;
struct fown_record {
    pid_object *pid_ref;
    int pid_type;
    kuid_t uid, euid;
    int signum;
};

#include <morvu/file_ra_state.h>

// One open file description: position, mode bits and credentials belong to the open, while size,
// times and pages belong to the inode, which other open files may share.
struct file {
    union {
        list_head f_release_link;
        // Shares storage with f_release_link, so a file waiting to be released can use one way of
        // deferral or the other, never both at once.
        rcu_callback_node f_rcu;
    };
    path f_location;
    inode *f_inode;
    const file_operations *f_ops;
    u32 f_write_hint;
    atomic_t f_refcnt;
    u32 f_oflags;
    u32 f_modebits;
    // Serialises users of f_offset, so that two reads through the same open file do not start from
    // the same position. Calls that bring their own position, as a kiocb does in ki_pos, have no
    // need of f_offset.
    sleep_mutex f_pos_lock;
    loff_t f_offset;
    fown_record f_owner;
    const credentials *f_creds;
    file_ra_state f_ra;
    u64 f_version;
    void *private_data;
    list_head f_ep_links;
    list_head f_tfile_llink;
    address_space *f_pagecache;
    // This open file's place in the error sequence of its mapping, with f_sb_err as its place in
    // that of the super block (s_wb_err). Keeping the place per open file lets each one learn of a
    // write-back error once, even when another has already reported it.
    errseq_t f_wb_err;
    errseq_t f_sb_err;
};

// Returns the inode without taking a reference. It is good for as long as the caller keeps the
// file open; take a reference with ihold to use it longer.
inline inode *file_inode(const file *f) { return f->f_inode; }

// I/O control block of iterator reads and writes.
constexpr u32 iocb_high_priority = 0x1;
constexpr u32 iocb_data_sync = 0x2;
constexpr u32 iocb_sync = 0x4;
constexpr u32 iocb_nowait = 0x8;
constexpr u32 iocb_append = 0x10;
constexpr u32 iocb_direct = 0x20000;
constexpr u32 iocb_write = 0x40000;
constexpr u32 iocb_waitq = 0x80000;
constexpr u32 iocb_no_io = 0x100000;

// One read or write request. It has its own position and flags, so several requests can be under
// way on one file without disturbing f_offset or each other.
struct kiocb {
    file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(kiocb *iocb, long ret, long ret2);
    void *private_data;
    u32 ki_flags;
    u16 ki_hint;
    u16 ki_ioprio;
    union {
        unsigned int ki_cookie;
        // Shares storage with ki_cookie, so a request can carry a wait entry or a polling cookie
        // but not both. Check ki_flags, where iocb_waitq stands for the wait entry, before reading
        // it.
        void *ki_waitq;
    };
};

// Directory-reading context handed to a directory's iterate operation.
using filldir_t = bool (*)(dir_context *ctx, const char *name, int namelen, loff_t pos, u64 ino, unsigned type);
// The directory operation calls actor for the entries and keeps its place in pos, so a listing can
// stop and be resumed. The actor receives the context pointer itself, which lets a caller embed
// this struct in a larger record and reach its buffer from there. Names come with a length; the
// actor should rely on namelen and not on a terminator.
struct dir_context {
    filldir_t actor;
    loff_t pos;
};

// Inode cache.
extern const address_space_operations empty_aops;
void address_space_init_once(address_space *mapping);
inode *inode_alloc(super_block *sb);
int inode_init_always(super_block *sb, inode *in);
inode *inode_new_unlisted(super_block *sb);
inode *new_inode(super_block *sb);
void inode_sb_list_add(inode *in);
void inode_init_once(inode *in);
void inode_nohighmem(inode *in);
unsigned long iunique(super_block *sb, unsigned long max_reserved);
void __insert_inode_hash(inode *in, unsigned long hashval);
// Uses the inode number as the hash value, so i_ino must be set before the call. A file system
// that identifies inodes by something else calls __insert_inode_hash with its own value and must
// look them up with that same value.
inline void insert_inode_hash(inode *in) { __insert_inode_hash(in, in->i_ino); }
void __remove_inode_hash(inode *in);
// Two kinds of inode are left alone: one that is not hashed, where pprev is null, and one marked
// by inode_fake_hash, where pprev points at its own next field. The second is on no chain, so
// there is nothing to unlink, and its mark stays in place. It is therefore harmless to call this
// twice.
inline void remove_inode_hash(inode *in)
{
    if (!hlist_unhashed(&in->i_hash) && in->i_hash.pprev != &in->i_hash.next)
        __remove_inode_hash(in);
}
// Also false for an inode marked by inode_fake_hash, since its pprev is not null. A false result
// does not prove that a lookup could find the inode.
inline bool inode_unhashed(const inode *in) { return hlist_unhashed(&in->i_hash); }
// Makes the inode look hashed without putting it on a chain, by pointing pprev at its own next
// field. Use it on an unhashed inode only: on a hashed one it would overwrite the link to the
// predecessor, and the inode could no longer be taken off its chain.
inline void inode_fake_hash(inode *in) { in->i_hash.pprev = &in->i_hash.next; }
inode *iget_locked(super_block *sb, unsigned long ino);
// hashval only narrows the search, as different inodes can share it; test decides whether a
// candidate is the wanted one, and set gives a fresh inode the identity that test will look for
// later. Both get the same data, so they must agree on its type and on the fields they use.
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data);
inode *inode_insert5(inode *in, unsigned long hashval, int (*test)(inode *, void *),
                     int (*set)(inode *, void *), void *data);
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *ilookup(super_block *sb, unsigned long ino);
[[nodiscard]] int insert_inode_locked(inode *in);
[[nodiscard]] int insert_inode_locked4(inode *in, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data);
inode *find_inode_rcu(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *find_inode_by_ino_rcu(super_block *sb, unsigned long ino);
void unlock_new_inode(inode *in);
void discard_new_inode(inode *in);
inode *igrab(inode *in);
void ihold(inode *in);
// Increments without looking at i_state or at the old count. It is for callers that already hold a
// reference; where the inode might be on its way out, use igrab and check its result.
inline void inode_ref_inc(inode *in) { atomic_inc(&in->i_count); }
void iput(inode *in);
void clear_inode(inode *in);
void evict_inodes(super_block *sb);
int inode_invalidate_sb(super_block *sb, bool kill_dirty);
long inode_prune_sb_lru(super_block *sb, shrink_control *sc);
void inode_lru_add_if_unused(inode *in);
void free_inode_nonrcu(inode *in);
int generic_delete_inode(inode *in);
void inode_dio_wait(inode *in);
// Direct I/O in flight on an inode: truncation waits for the count to drop.
inline void inode_dio_begin(inode *in) { atomic_inc(&in->i_dio_count); }
// Call it exactly once for each inode_dio_begin, on error paths too. A missing call leaves
// i_dio_count above zero and inode_dio_wait waiting; an extra one lets truncation go ahead while
// I/O is still running.
void inode_dio_end(inode *in);
void lock_two_nondirectories(inode *a, inode *b);
void unlock_two_nondirectories(inode *a, inode *b);
void inode_cache_init();
unsigned long inode_hash_bucket(const super_block *sb, unsigned long hashval, unsigned shift, unsigned mask);
long count_inodes_in_use();
extern long inode_count_total;
extern long inode_count_unused;
// The order and size of this record are what the sysctl files show: the first two longs make up
// inode-nr and all 2 + 5 = 7 make up inode-state. Keep nr_inodes and nr_unused in front and the
// total at seven.
struct inode_state_record {
    long nr_inodes, nr_unused, dummy[5];
};
extern inode_state_record inode_state;
void inode_state_refresh();
// Forced read-only remount and thaw of every super block, run later.
void start_emergency_remount();
void start_emergency_thaw();
// Queues a sync of every file system (safe in any context).
void sync_emergency_queue();
void bdev_thaw_emergency(super_block *sb);
struct sysctl_entry;
// fs.inode-nr (the first two words) and fs.inode-state (all seven).
int inode_state_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);

// Exclusive hold of the inode, for changes; it may sleep. Release it with inode_unlock, and a
// shared hold with inode_unlock_shared, because the two kinds of hold are counted differently in
// the semaphore.
inline void inode_lock(inode *in) { down_write(&in->i_rwsem); }
inline void inode_unlock(inode *in) { up_write(&in->i_rwsem); }
inline void inode_lock_shared(inode *in) { down_read(&in->i_rwsem); }
inline void inode_unlock_shared(inode *in) { up_read(&in->i_rwsem); }
// Does not wait. Only a true result may be followed by inode_unlock_shared.
inline bool inode_trylock_shared(inode *in) { return down_read_trylock(&in->i_rwsem); }
// True when anyone holds the semaphore, as a reader or as the writer. It can support an assertion
// but does not show that the caller is the holder.
inline bool inode_is_locked(inode *in) { return rwsem_is_locked(&in->i_rwsem); }

// Dirty marking and write-back entry points (the write-back core's names).
void __mark_inode_dirty(inode *in, int flags);
// Passes 0x807 & ~0x800 = 0x007: both inode bits and the pages bit. The time-only state is left
// out because it stands for stamps whose writing may be put off, which would contradict a request
// for a full write.
inline void mark_inode_dirty(inode *in) { __mark_inode_dirty(in, ISTATE_DIRTY_ALL & ~ISTATE_DIRTY_TIME); }
// Passes 0x1 alone. The datasync bit stays clear, so a data-only sync does not have to write the
// inode for this change; use mark_inode_dirty when the change is needed to read the data back, as
// a new size is.
inline void mark_inode_dirty_sync(inode *in) { __mark_inode_dirty(in, ISTATE_DIRTY_SYNC); }
int write_inode_now(inode *in, int sync);
int sync_filesystem(super_block *sb);

// Time stamps, link counts and ownership.
void inode_init_owner(inode *in, const inode *dir, umode_t mode);
void init_special_inode(inode *in, umode_t mode, dev_t rdev);
unsigned int get_next_ino();
void set_nlink(inode *in, unsigned int nlink);
void inc_nlink(inode *in);
void drop_nlink(inode *in);
void clear_nlink(inode *in);
timespec64 current_time(inode *in);
timespec64 timestamp_truncate(timespec64 t, inode *in);
timespec64 inode_set_ctime_current(inode *in);
int generic_update_time(inode *in, timespec64 *time, int flags);
int inode_update_time(inode *in, timespec64 *time, int flags);
void touch_atime(const path *p);
[[nodiscard]] int file_update_time(file *f);
void file_update_time_unfrozen(file *f);
[[nodiscard]] int file_modified(file *f);
[[nodiscard]] int file_remove_privs(file *f);
bool inode_needs_sync(inode *in);
bool inode_owner_or_capable(const inode *in);
umode_t mode_strip_sgid(const inode *dir, umode_t mode);
void inode_set_flags(inode *in, unsigned int flags, unsigned int mask);
[[nodiscard]] int vfs_ioc_setflags_prepare(inode *in, unsigned int oldflags, unsigned int flags);
struct fsxattr {
    u32 fsx_xflags;
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
};
// fa is not const, unlike old_fa, so the check may adjust the requested values. Apply what fa
// holds after the call, not a copy made before it.
[[nodiscard]] int vfs_ioc_fssetxattr_check(inode *in, const fsxattr *old_fa, fsxattr *fa);
[[nodiscard]] int bmap(inode *in, u64 *block);
bool atime_needs_update(const path *p, inode *in);

// Answers for the whole file system through i_sb, unlike the tests below, which read the inode's
// own flags.
inline bool IS_RDONLY(const inode *in) { return sb_rdonly(in->i_sb); }
inline bool IS_APPEND(const inode *in) { return in->i_flags & IFL_APPEND; }
inline bool IS_IMMUTABLE(const inode *in) { return in->i_flags & IFL_IMMUTABLE; }
// The masked value is 0x1000 when set. Conversion to bool turns that into true; storing the masked
// value in an 8-bit variable instead would cut it to 0.
inline bool IS_NOSEC(const inode *in) { return in->i_flags & IFL_NOSEC; }
inline bool IS_SWAPFILE(const inode *in) { return in->i_flags & IFL_SWAPFILE; }
inline bool IS_AUTOMOUNT(const inode *in) { return in->i_flags & IFL_AUTOMOUNT; }
inline bool IS_DEADDIR(const inode *in) { return in->i_flags & IFL_DEAD; }
inline bool IS_PRIVATE(const inode *in) { return in->i_flags & IFL_PRIVATE; }

// Attribute changes and bad inodes.
[[nodiscard]] int notify_change(dentry *d, iattr *attr, inode **delegated_inode);
[[nodiscard]] int setattr_prepare(dentry *d, iattr *attr);
// Returns nothing and so cannot refuse a change. Call setattr_prepare first and copy only when it
// returned 0.
void setattr_copy(inode *in, const iattr *attr);
[[nodiscard]] int inode_newsize_ok(const inode *in, loff_t offset);
u32 setattr_should_drop_suidgid(inode *in);
u32 setattr_sgid_drop_check(const inode *in);
bool group_member_or_capable(const inode *in, kgid_t gid);
int dentry_privs_to_remove(dentry *d);
void make_bad_inode(inode *in);
bool is_bad_inode(const inode *in);
void iget_failed(inode *in);

// Helpers of simple file systems used by the layers above.
[[nodiscard]] int simple_setattr(dentry *d, iattr *attr);
[[nodiscard]] int simple_getattr(const path *p, stat_record *st, u32 request_mask, unsigned int flags);

// Helpers for simple file systems.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    u32 f_fsid[2];
    long f_namelen;
    long f_frsize;
    long f_flags;
    long f_spare[4];
};
// One file of a table-filled super block; a table ends with an empty name.
struct tree_descr {
    const char *name = nullptr;
    const file_operations *ops = nullptr;
    int mode = 0;
};
extern const dentry_operations simple_dentry_operations;
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const inode_operations simple_symlink_inode_operations;
int always_delete_dentry(const dentry *d);
ssize_t generic_read_dir(file *f, char *ubuf, size_t count, loff_t *pos);
int simple_open(inode *in, file *f);
int noop_fsync(file *f, loff_t start, loff_t end, int datasync);
// Writes and waits for the range, then the inode's metadata when it is
// dirty (for a data-only sync, only when the data needs it); the generic
// form also flushes the super block's device.
int __generic_file_fsync(file *f, loff_t start, loff_t end, int datasync);
int generic_file_fsync(file *f, loff_t start, loff_t end, int datasync);
// Seek that leaves the position and returns it.
loff_t noop_llseek(file *f, loff_t offset, int whence);
// Page-cache operations of memory-only file systems.
int simple_readpage(file *f, page *pg);
[[nodiscard]] int simple_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                     page **pagep, void **fsdata);
// Finishes what simple_write_begin started and takes the page that call returned through pagep.
// copied can be smaller than len when copying from the caller stopped early, so it is copied, not
// len, that says how much new data the page has.
int simple_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                     void *fsdata);
// Link targets kept in page 0 of the link's page cache.
const char *page_get_link(dentry *d, inode *in, delayed_call *done);
[[nodiscard]] int __page_symlink(inode *in, const char *symname, int len, int nofs);
[[nodiscard]] int page_symlink(inode *in, const char *symname, int len);
extern const inode_operations page_symlink_inode_operations;
const char *simple_get_link(dentry *d, inode *in, delayed_call *done);
// Takes a void pointer so that it can serve as the release step recorded in a delayed_call, for
// link targets held in allocated memory.
void kfree_link(void *p);
dentry *simple_lookup(inode *dir, dentry *d, unsigned int flags);
int simple_empty(dentry *d);
int simple_link(dentry *old_dentry, inode *dir, dentry *d);
int simple_unlink(inode *dir, dentry *d);
[[nodiscard]] int simple_rmdir(inode *dir, dentry *d);
[[nodiscard]] int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                                unsigned int flags);
int dcache_dir_open(inode *in, file *f);
int dcache_dir_close(inode *in, file *f);
int dcache_readdir(file *f, dir_context *ctx);
loff_t dcache_dir_lseek(file *f, loff_t offset, int whence);
int simple_statfs(dentry *d, kstatfs *buf);
[[nodiscard]] int simple_fill_super(super_block *s, unsigned long magic, const tree_descr *files);
[[nodiscard]] int simple_pin_fs(fs_type *type, mount **slot, int *count);
// Give it the same slot and count as the matching simple_pin_fs. The count tells when the last
// user has gone and the mount can be dropped, so each successful pin needs exactly one release.
void simple_release_fs(mount **slot, int *count);
inode *alloc_anon_inode(super_block *s);
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
// The two sizes trade places compared with simple_read_from_buffer: here available is the second
// argument and count the last, there it is the other way round. Both are size_t, so the compiler
// accepts them swapped.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
[[nodiscard]] int simple_attr_open(inode *in, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64),
                                   const char *fmt);
int simple_attr_release(inode *in, file *f);
ssize_t simple_attr_read(file *f, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(file *f, const char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(file *f, const char *buf, size_t len, loff_t *ppos);
// Transaction files: a request of at most 4,091 bytes per open file, its
// answer computed in the same page.
constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(u32);
// The steps for one open file are: get takes in the request, the caller computes the answer, set
// records its length n, reads hand it out and release frees the page. As the answer overwrites the
// request in the same page, finish parsing before writing. n must not exceed
// SIMPLE_TRANSACTION_LIMIT, 4096 - 4 = 4092.
char *simple_transaction_get(file *f, const char *buf, size_t size);
void simple_transaction_set(file *f, size_t n);
ssize_t simple_transaction_read(file *f, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(inode *in, file *f);
// Directories that stay empty: lookups fail, listings show only the dots.
// Removes the tree below and including top; the callback sees each entry
// before its pinning reference is dropped.
void simple_recursive_removal(dentry *top, void (*callback)(dentry *));
void inode_make_empty_dir(inode *in);
bool inode_is_empty_dir(const inode *in);
// Handle types of 32-bit numbers with generation, without and with parent.
constexpr int FILEID_INO32_GEN = 1;
constexpr int FILEID_INO32_GEN_PARENT = 2;
using fh_get_inode_t = inode *(*)(super_block *sb, u64 ino, u32 gen);
// The handle's generation is passed to get_inode next to the number, so that a number reused for a
// new file is not mistaken for the file the handle was made for. generic_fh_to_parent needs a
// handle of the type with parent, as the other type says nothing about it.
dentry *generic_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type, fh_get_inode_t get_inode);
dentry *generic_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type, fh_get_inode_t get_inode);
[[nodiscard]] int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
ssize_t noop_direct_IO(kiocb *iocb, iov_iter *iter);
void noop_invalidatepage(page *pg, unsigned int offset, unsigned int length);

// File-system type registry.
[[nodiscard]] int register_filesystem(fs_type *fs);
[[nodiscard]] int unregister_filesystem(fs_type *fs);
fs_type *get_fs_type(const char *name);
fs_type *hold_fs_type(fs_type *fs);
void release_fs_type(fs_type *fs);
[[nodiscard]] int freeze_super(super_block *sb);
[[nodiscard]] int thaw_super(super_block *sb);
[[nodiscard]] int super_thaw_locked(super_block *sb);
int fill_fs_type_list(char *buf);
int filesystems_show(seq_file *m, void *v);

// Super blocks.
extern list_head super_blocks;
// test looks for an existing super block that can be shared, and set gives a new one its identity
// when none is found. sget below does the same with an untyped data pointer in place of the
// context, which is why set_anon_super and set_anon_super_fc exist side by side: each fits the set
// argument of one of them.
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
                     int (*set)(super_block *, fs_context *));
super_block *sget(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data);
[[nodiscard]] int set_anon_super(super_block *s, void *data);
[[nodiscard]] int set_anon_super_fc(super_block *s, fs_context *fc);
[[nodiscard]] int get_anon_bdev(dev_t *p);
// Returns a number obtained from get_anon_bdev. Do it once, after the super block has stopped
// using the number, because it may be handed out again at once.
void free_anon_bdev(dev_t dev);
using fill_super_fc_t = int (*)(super_block *sb, fs_context *fc);
[[nodiscard]] int get_tree_nodev(fs_context *fc, fill_super_fc_t fill);
[[nodiscard]] int get_tree_single(fs_context *fc, fill_super_fc_t fill);
[[nodiscard]] int get_tree_single_reconf(fs_context *fc, fill_super_fc_t fill);
[[nodiscard]] int get_tree_keyed(fs_context *fc, fill_super_fc_t fill, void *key);
[[nodiscard]] int vfs_get_super(fs_context *fc, int keying, fill_super_fc_t fill);
[[nodiscard]] int get_tree_bdev(fs_context *fc, fill_super_fc_t fill);
using fill_super_legacy_t = int (*)(super_block *sb, void *data, int silent);
// The mount_ helpers lack the exact signature of the mount slot in fs_type: they take the fill
// function as well. A file system's own mount function calls one of them and passes its fill
// function along.
dentry *mount_nodev(fs_type *type, int flags, void *data, fill_super_legacy_t fill);
dentry *mount_single(fs_type *type, int flags, void *data, fill_super_legacy_t fill);
dentry *mount_bdev(fs_type *type, int flags, const char *dev_name, void *data, fill_super_legacy_t fill);
void deactivate_locked_super(super_block *s);
void deactivate_super(super_block *s);
void generic_shutdown_super(super_block *sb);
// This and the two functions after it have the signature of the kill_sb slot, so a file system can
// put one there directly. Choose the one that matches how the super block was created, as
// mount_bdev goes with kill_block_super.
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);
void kill_block_super(super_block *sb);
void drop_super(super_block *sb);
void drop_super_exclusive(super_block *sb);
void super_get_passive(super_block *sb);
void super_put_passive(super_block *sb);
super_block *get_super(block_device *bdev);
super_block *get_super_thawed(block_device *bdev);
super_block *get_super_exclusive_thawed(block_device *bdev);
super_block *super_find_by_dev(dev_t dev);
super_block *super_get_active(block_device *bdev);
bool super_trylock_live(super_block *sb);
void for_each_live_super(void (*f)(super_block *, void *), void *arg);
void iterate_supers_type(fs_type *type, void (*f)(super_block *, void *), void *arg);
bool fs_context_may_mount(fs_context *fc);
// The attribute has the compiler check the arguments from the third on against fmt, the second. A
// name from elsewhere should be passed as an argument to "%s", since a percent sign in it would
// otherwise be read as a conversion.
__printf(2, 3) int super_setup_bdi_name(super_block *sb, const char *fmt, ...);
int super_setup_bdi(super_block *sb);
unsigned long sb_shrink_count(shrinker *s, shrink_control *sc);
unsigned long sb_shrink_scan(shrinker *s, shrink_control *sc);
extern int sysctl_vfs_cache_pressure;
[[nodiscard]] int break_deleg(inode *in, inode **delegated_inode);

// Freeze protection of writes (taken for reading by writers).
inline bool sb_start_write_trylock(super_block *sb) { return percpu_down_read_trylock(&sb->s_writers.rw_sem[0]); }
// Uses index SB_FREEZE_WRITE - 1 = 0 and can sleep for as long as the file system is frozen. Each
// call needs one sb_end_write on every way out, or the next freeze waits without end. The trylock
// form above needs it only after returning true.
inline void sb_start_write(super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[0]); }
inline void sb_end_write(super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[0]); }
// Page faults that dirty pages take the page-fault freeze level.
inline void sb_start_pagefault(super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }
// Index 2 - 1 = 1, a different lock from that of ordinary writes. A write can fault while copying
// its data; if the fault took the write lock again, it could wait behind a starting freeze that is
// itself waiting for the outer write to finish.
inline void sb_end_pagefault(super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }
