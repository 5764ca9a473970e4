// What the files of /proc share: the entry record, the inode record, the
// per-mount settings and the steps the tree, the inodes and the root use.
#pragma once
#include <morvu/proc_fs.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/rbtree.h>
#include <morvu/completion.h>

struct sysctl_table_header;
struct sysctl_entry;
struct pid_object;
struct kmem_cache;

constexpr unsigned int PROC_NAME_INLINE = 24;
constexpr int PROC_DRAIN_BIAS = (int)0x80000000u;
constexpr unsigned int PROC_SUPER_MAGIC = 0x9fa0;
constexpr unsigned int PROC_ROOT_INO = 1;
constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000u;
// The path walk's lock-free mode, in which revalidation may not sleep.
constexpr unsigned int PROC_LOOKUP_RCU = 0x0040;

struct proc_dir_entry {
    atomic_t call_count;
    refcount_t ref_count;
    list_head openers;
    spinlock_t openers_lock;
    completion_event *drain_done;
    const inode_operations *inode_ops;
    union {
        const proc_ops *ops;                // regular file
        const file_operations *dir_fops;    // directory
    };
    const dentry_operations *dentry_ops;
    union {
        const seq_operations *seq_table;
        int (*show)(seq_file *m, void *v);
    };
    int (*write)(file *f, char *buf, size_t len);
    void *data;
    u32 private_size;
    u32 inode_number;
    u32 link_count;
    u32 uid, gid;
    loff_t size;
    proc_dir_entry *parent;
    rb_root children;
    rb_node sibling_node;
    char *name;
    umode_t mode;
    u8 flags;
    u8 name_len;
    char name_area[PROC_NAME_INLINE];
};
static_assert(sizeof(proc_dir_entry) - (__builtin_offsetof(proc_dir_entry, name_area) + PROC_NAME_INLINE) <
                  alignof(proc_dir_entry),
              "only tail padding follows the inline name area");
#if __SIZEOF_POINTER__ == 4
static_assert(__builtin_offsetof(proc_dir_entry, name_area) == 108 && sizeof(proc_dir_entry) == 136,
              "the entry record of the 32-bit build");
#endif

// One open file whose entry has a release operation.
struct proc_opener {
    list_head link;
    file *f;
    bool closing;
    completion_event *close_done;
};

struct task_struct;
struct pid_namespace;
// What a process entry does: a show function or a link resolver.
union proc_pid_kind {
    const void *none;
    int (*show)(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
    int (*resolve)(task_struct *task, dentry *d, path *out);
};

struct proc_inode_info {
    pid_object *owner_pid;
    u32 fd_number;
    proc_pid_kind kind_op;
    proc_dir_entry *entry;
    sysctl_table_header *sysctl_header;
    const sysctl_entry *sysctl_item;
    list_head sibling_link;
    hlist_node pid_link; // on the owner pid's inode list
    const void *ns_ops_table;
    inode vfs_inode;
};

inline proc_inode_info *PROC_I(const inode *in)
{
    return container_of(const_cast<inode *>(in), proc_inode_info, vfs_inode);
}
inline proc_dir_entry *PDE(const inode *in) { return PROC_I(in)->entry; }

struct pid_namespace;
struct proc_mount_options {
    pid_namespace *pid_ns;
    u32 set_mask;
    u32 hide_pid;
    u32 gid;
    u32 pid_only;
};

struct proc_mount_info {
    pid_namespace *pid_ns;
    dentry *self_dentry;
    dentry *thread_self_dentry;
    u32 pid_gid;
    u32 hide_pid;
    u32 pid_only;
};

inline proc_mount_info *proc_sb_info(const super_block *sb) { return static_cast<proc_mount_info *>(sb->s_fs_info); }
inline bool proc_is_permanent(const proc_dir_entry *de) { return de->flags & PROC_FLAG_PERMANENT; }
inline bool proc_entry_is_dir(const proc_dir_entry *de) { return S_ISDIR(de->mode); }

extern proc_dir_entry proc_root_entry;
extern kmem_cache *proc_inode_cachep;
extern kmem_cache *proc_opener_cachep;
extern kmem_cache *proc_entry_cachep;
extern fs_type proc_fs_type;
extern const fs_parameter_spec proc_fs_parameters[];

// The three caches; start-up step 1.
void proc_caches_create();

// Entry tree.
[[nodiscard]] int proc_path_resolve(const char *path, proc_dir_entry **parent, const char **last);
proc_dir_entry *proc_child_find(proc_dir_entry *dir, const char *name, unsigned int len);
proc_dir_entry *proc_entry_new(proc_dir_entry **parent, const char *name, umode_t mode, u32 link_count);
proc_dir_entry *proc_file_entry_new(const char *name, umode_t mode, proc_dir_entry **parent, void *data);
proc_dir_entry *proc_entry_register(proc_dir_entry *parent, proc_dir_entry *de);
proc_dir_entry *proc_entry_get(proc_dir_entry *de);
void proc_entry_put(proc_dir_entry *de);
// A call into the entry's operations may start unless removal began. One
// processor without kernel preemption, and no entry is called from an
// interrupt: nothing runs between the load and the store of the count, and
// a compiler barrier keeps the call inside the counted section.
[[nodiscard]] inline bool proc_entry_enter(proc_dir_entry *de)
{
    // Counted in unsigned words: the count after the increment is not
    // positive exactly when it was negative before (a draining entry).
    const int v = (int)((unsigned)READ_ONCE(de->call_count.counter) + 1u);
    if (v <= 0)
        return false;
    WRITE_ONCE(de->call_count.counter, v);
    barrier();
    return true;
}
// Drops the count and answers the new one: negative only while a removal
// drains the entry, and the leave that lands exactly on the bias must
// signal the remover.
inline int proc_entry_drop(proc_dir_entry *de)
{
    barrier();
    const int v = (int)((unsigned)READ_ONCE(de->call_count.counter) - 1u);
    WRITE_ONCE(de->call_count.counter, v);
    return v;
}
inline void proc_entry_leave(proc_dir_entry *de)
{
    if (unlikely(proc_entry_drop(de) == PROC_DRAIN_BIAS))
        complete(de->drain_done);
}
void proc_opener_close(proc_dir_entry *de, proc_opener *op);
dentry *proc_entry_lookup(inode *dir, dentry *d, proc_dir_entry *de);
int proc_entry_readdir(file *f, dir_context *ctx, proc_dir_entry *de);
dentry *proc_dir_inode_lookup(inode *dir, dentry *d, unsigned int flags);
int proc_dir_readdir(file *f, dir_context *ctx);
int proc_entry_getattr(const path *p, stat_record *stat, u32 request_mask, unsigned int flags);
int proc_entry_setattr(dentry *d, iattr *attr);
extern const inode_operations proc_dir_inode_ops;
extern const file_operations proc_dir_file_ops;
extern const inode_operations proc_file_inode_ops;
extern const inode_operations proc_link_inode_ops;
extern const dentry_operations proc_entry_dentry_ops;
extern const dentry_operations proc_net_entry_dentry_ops;
extern const proc_ops proc_seq_file_ops;
extern const proc_ops proc_single_file_ops;

// Inodes and wrapped files.
void proc_pid_inode_release(proc_inode_info *ei);
inode *proc_inode_alloc(super_block *sb);
void proc_inode_free(inode *in);
void proc_inode_evict(inode *in);
inode *proc_inode_for_entry(super_block *sb, proc_dir_entry *de);
extern const file_operations proc_entry_iter_fops;
extern const file_operations proc_entry_plain_fops;
loff_t proc_wrap_llseek(file *f, loff_t offset, int whence);
ssize_t proc_wrap_read(file *f, char *ubuf, size_t count, loff_t *pos);
ssize_t proc_wrap_read_iter(kiocb *iocb, iov_iter *to);
ssize_t proc_wrap_write(file *f, const char *ubuf, size_t count, loff_t *pos);
unsigned int proc_wrap_poll(file *f, poll_request *req);
long proc_wrap_ioctl(file *f, unsigned int cmd, unsigned long arg);
int proc_wrap_mmap(file *f, vm_area_struct *vma);
unsigned long proc_wrap_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                          unsigned long flags);
int proc_wrap_open(inode *in, file *f);
int proc_wrap_release(inode *in, file *f);

// "." and ".." at positions 0 and 1; false when the consumer is full.
bool proc_emit_dots(file *f, dir_context *ctx);
// The read of a directory.
ssize_t proc_dir_read_refused(file *f, char *ubuf, size_t count, loff_t *pos);

// The seek of files whose table has none: set, current and end offsets.
loff_t proc_default_llseek(file *f, loff_t offset, int whence);

// Mount and root.
int proc_init_mount_context(fs_context *fc);
int proc_option_parse(fs_context *fc, fs_parameter *param);
int proc_tree_get(fs_context *fc);
int proc_fill_super(super_block *sb, fs_context *fc);
int proc_remount_apply(fs_context *fc);
int proc_options_show(seq_file *m, dentry *root);
void proc_kill_super(super_block *sb);
void proc_mount_context_free(fs_context *fc);
dentry *proc_rootdir_lookup(inode *dir, dentry *d, unsigned int flags);
int proc_rootdir_getattr(const path *p, stat_record *st, u32 request_mask, unsigned int flags);
int proc_rootdir_readdir(file *f, dir_context *ctx);
