// Kernfs: the in-memory tree of directories, attribute files and links
// behind sysfs. Owners may remove a node while its operations run: removal
// waits for them and no new one can start (the active count).
#pragma once
#include <morvu/exportfs.h>
#include <morvu/atomic.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/ktime.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/types.h>
#include <morvu/uidgid.h>
#include <morvu/wait.h>
#include <morvu/xattr.h>
#include <morvu/mutex.h>
#include <morvu/mm_types.h>
#include <morvu/workqueue.h>

struct seq_file;
struct kmem_cache;
struct sleep_mutex;
struct kernfs_file_ops;
struct kernfs_open_set;
struct kernfs_hierarchy;

// Node flags.
constexpr u16 KNODE_TYPE_MASK = 0x000f;
constexpr u16 KNODE_DIR = 0x0001;
constexpr u16 KNODE_FILE = 0x0002;
constexpr u16 KNODE_LINK = 0x0004;
constexpr u16 KNODE_ACTIVATED = 0x0010;
constexpr u16 KNODE_NS = 0x0020;
constexpr u16 KNODE_HAS_SEQ_SHOW = 0x0040;
constexpr u16 KNODE_HAS_MMAP = 0x0080;
constexpr u16 KNODE_SUICIDAL = 0x0400;
constexpr u16 KNODE_SUICIDED = 0x0800;
constexpr u16 KNODE_EMPTY_DIR = 0x1000;
constexpr u16 KNODE_HAS_RELEASE = 0x2000;

// Added to the active count to deactivate a node. Not INT_MIN: the count
// still records the users in flight and equals the bias when the last left.
constexpr int KNODE_INACTIVE_BIAS = -2147483647;

// Hierarchy flags.
constexpr unsigned int KHIER_START_HIDDEN = 1;
constexpr unsigned int KHIER_OPEN_PERM_CHECK = 2;
constexpr unsigned int KHIER_EXPORTABLE = 4;
constexpr unsigned int KHIER_USER_XATTR = 8;

struct kernfs_iattrs {
    kuid_t uid;
    kgid_t gid;
    timespec64 atime;
    timespec64 mtime;
    timespec64 ctime;
    mem_xattrs xattrs;
    atomic_t nr_user_xattrs;
    atomic_t user_xattr_size;
};

struct kernfs_dir_data {
    unsigned long subdirs;
    rb_root children;
    kernfs_hierarchy *hierarchy;
};

struct kernfs_link_data {
    struct kernfs_node *target;
};

// The node's two 64-bit fields on a 4-byte boundary: a node is 80 bytes in
// its cache instead of 88, and a boot makes some 4,500 of them.
typedef loff_t kernfs_loff_a4 __attribute__((aligned(4)));
typedef u64 kernfs_u64_a4 __attribute__((aligned(4)));

struct kernfs_file_data {
    const kernfs_file_ops *ops;
    kernfs_open_set *open;
    kernfs_loff_a4 size;
    struct kernfs_node *notify_next;
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    kernfs_node *parent;
    const char *name;
    rb_node rb; // cleared (self-pointing) while not linked
    const void *ns;
    unsigned int hash;
    union {
        kernfs_dir_data dir;
        kernfs_link_data link;
        kernfs_file_data file;
    };
    void *priv;
    kernfs_u64_a4 id; // low word: inode number and id-map key; high word: generation
    unsigned short flags;
    umode_t mode;
    kernfs_iattrs *iattr;
};
static_assert(sizeof(kernfs_node) <= 80 || sizeof(void *) != 4, "kernfs_node grew past its cache slot");

struct kernfs_hierarchy_ops {
    int (*show_options)(seq_file *sf, kernfs_hierarchy *root);
    int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(kernfs_node *kn);
    int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
    int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_hierarchy *root);
};

struct kernfs_hierarchy {
    kernfs_node *root_node;
    unsigned int flags;
    idr id_map;
    u32 last_low_id;
    u32 generation;
    const kernfs_hierarchy_ops *hier_ops;
    list_head supers; // kernfs_sb_info records, under kernfs_tree_mutex
    wait_queue deactivate_waitq;
};

extern sleep_mutex kernfs_tree_mutex;
extern kmem_cache *kernfs_node_cache;
extern kmem_cache *kernfs_iattrs_cache;

inline unsigned int kernfs_type(const kernfs_node *kn) { return kn->flags & KNODE_TYPE_MASK; }
inline u32 kernfs_low_id(const kernfs_node *kn) { return static_cast<u32>(kn->id); }
inline u32 kernfs_generation(const kernfs_node *kn) { return static_cast<u32>(kn->id >> 32); }
inline bool kernfs_node_linked(const kernfs_node *kn) { return !RB_EMPTY_NODE(&kn->rb); }
// The hierarchy a node belongs to (a directory records it; others ask their parent).
kernfs_hierarchy *kernfs_hierarchy_of(const kernfs_node *kn);

unsigned int kernfs_sibling_hash(const char *name, const void *ns);

[[nodiscard]] kernfs_hierarchy *kernfs_root_create(const kernfs_hierarchy_ops *ops, unsigned int flags, void *priv);
void kernfs_root_destroy(kernfs_hierarchy *root);
[[nodiscard]] kernfs_node *kernfs_dir_create(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                             kgid_t gid, void *priv, const void *ns);
[[nodiscard]] kernfs_node *kernfs_empty_dir_create(kernfs_node *parent, const char *name);
kernfs_node *kernfs_node_new(kernfs_hierarchy *root, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned int flags);
kernfs_node *kernfs_child_new(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                              unsigned int flags);
[[nodiscard]] int kernfs_node_add(kernfs_node *kn);
void kernfs_subtree_activate(kernfs_node *kn);
void kernfs_node_remove(kernfs_node *kn);
int kernfs_child_remove(kernfs_node *parent, const char *name, const void *ns);
bool kernfs_node_remove_self(kernfs_node *kn);
void kernfs_active_protection_drop(kernfs_node *kn);
void kernfs_active_protection_restore(kernfs_node *kn);
[[nodiscard]] int kernfs_node_rename(kernfs_node *kn, kernfs_node *new_parent, const char *new_name,
                                     const void *new_ns);
kernfs_node *kernfs_child_find(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_path_walk_get(kernfs_node *parent, const char *path, const void *ns);
kernfs_node *kernfs_node_by_id_get(kernfs_hierarchy *root, u64 id);
void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_active_get(kernfs_node *kn);
void kernfs_active_put(kernfs_node *kn);
kernfs_node *kernfs_parent_get(kernfs_node *kn);
int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen);
void kernfs_print_path_cont(kernfs_node *kn);

// The node's attribute record, made on first need (null when that fails).
kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn);
// Stores an attribute change in the node (mode) and its record (the rest).
[[nodiscard]] int kernfs_attrs_apply(kernfs_node *kn, const iattr *attr);
[[nodiscard]] int kernfs_node_setattr(kernfs_node *kn, const iattr *attr);
[[nodiscard]] int kernfs_caches_init();

// ---- attribute files ----

struct kernfs_open_handle;
struct vm_area_struct;
struct poll_request;

struct kernfs_file_ops {
    int (*open)(kernfs_open_handle *of) = nullptr;
    void (*release)(kernfs_open_handle *of) = nullptr;
    int (*seq_show)(seq_file *sf, void *v) = nullptr;
    void *(*seq_start)(seq_file *sf, loff_t *ppos) = nullptr;
    void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos) = nullptr;
    void (*seq_stop)(seq_file *sf, void *v) = nullptr;
    ssize_t (*read)(kernfs_open_handle *of, char *buf, size_t bytes, loff_t off) = nullptr;
    size_t atomic_write_len = 0;
    bool prealloc = false;
    ssize_t (*write)(kernfs_open_handle *of, char *buf, size_t bytes, loff_t off) = nullptr;
    unsigned int (*poll)(kernfs_open_handle *of, poll_request *pt) = nullptr;
    int (*mmap)(kernfs_open_handle *of, vm_area_struct *vma) = nullptr;
};

struct kernfs_open_handle {
    kernfs_node *kn;
    struct file *file;
    struct seq_file *seq_file;
    void *priv;
    sleep_mutex mutex;
    sleep_mutex prealloc_mutex;
    int event;
    list_head list;
    char *prealloc_buf;
    size_t atomic_write_len;
    bool mmapped : 1;
    bool released : 1;
    const vm_operations_struct *vm_ops;
};

struct kernfs_open_set {
    atomic_t refcnt;
    atomic_t event;
    wait_queue poll;
    list_head files;
};

extern const file_operations kernfs_attr_file_ops;

inline const kernfs_file_ops *kernfs_ops(const kernfs_node *kn) { return kn->file.ops; }
// The node behind an inode of a kernfs super block.
inline kernfs_node *kernfs_inode_node(const inode *in) { return static_cast<kernfs_node *>(in->i_private); }
kernfs_open_handle *kernfs_handle_of(file *f);

[[nodiscard]] kernfs_node *kernfs_file_create(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                              kgid_t gid, loff_t size, const kernfs_file_ops *ops, void *priv,
                                              const void *ns);
[[nodiscard]] kernfs_node *kernfs_link_create(kernfs_node *parent, const char *name, kernfs_node *target);
// The text of a link at kn, relative to its directory ("../c/d").
[[nodiscard]] int kernfs_link_text(kernfs_node *kn, char *buf, size_t buflen);
void kernfs_notify(kernfs_node *kn);
unsigned int kernfs_poll_default(kernfs_open_handle *of, poll_request *pt);
void kernfs_notify_work_fn(work_item *work);

// Unmaps and releases what is still open on a removed node.
void kernfs_open_files_drain(kernfs_node *kn);

// ---- the file-system face ----

struct fs_context;
struct xattr_handler_rec;
struct delayed_call;

// One per super block.
struct kernfs_sb_info {
    super_block *sb;
    kernfs_hierarchy *root;
    const void *ns;
    list_head node; // in root->supers, under kernfs_tree_mutex
};

// The private part of a mount context, filled by the file system over kernfs.
struct kernfs_mount_ctx {
    kernfs_hierarchy *root;
    void *ns; // the mount's reference on the tag; taken over by a new super block
    unsigned long magic;
    bool new_sb_created;
};

// The file-handle operations of an exportable hierarchy.
using kernfs_export_table = export_operations;

extern const file_operations kernfs_dir_file_ops;
extern const dentry_operations kernfs_dentry_ops;
extern const kernfs_export_table kernfs_fh_ops;
extern const xattr_handler_rec *const kernfs_xattr_handler_list[];

// Callers hold kernfs_tree_mutex.
inode *kernfs_inode_get(super_block *sb, kernfs_node *kn);
void kernfs_inode_evict(inode *in);
int kernfs_inode_permission(inode *in, int mask);
int kernfs_inode_getattr(const path *p, stat_record *st, u32 request_mask, unsigned int flags);
int kernfs_inode_setattr(dentry *d, iattr *attr);
ssize_t kernfs_inode_listxattr(dentry *d, char *buf, size_t size);
int kernfs_xattr_get_op(const xattr_handler_rec *h, dentry *d, inode *in, const char *suffix, void *buf,
                        size_t size);
int kernfs_xattr_set_op(const xattr_handler_rec *h, dentry *d, inode *in, const char *suffix, const void *value,
                        size_t size, int flags);
int kernfs_user_xattr_set(const xattr_handler_rec *h, dentry *d, inode *in, const char *suffix, const void *value,
                          size_t size, int flags);

dentry *kernfs_dir_lookup(inode *dir, dentry *d, unsigned int flags);
int kernfs_dir_mkdir_op(inode *dir, dentry *d, umode_t mode);
int kernfs_dir_rmdir_op(inode *dir, dentry *d);
int kernfs_dir_rename_op(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                         unsigned int flags);
const char *kernfs_link_get_target(dentry *d, inode *in, delayed_call *done);

int kernfs_fh_encode(inode *in, u32 *fh, int *max_len, inode *parent);
dentry *kernfs_fh_to_dentry_op(super_block *sb, const u32 *fh, int fh_len, int fh_type);
dentry *kernfs_fh_to_parent_op(super_block *sb, const u32 *fh, int fh_len, int fh_type);
dentry *kernfs_fh_get_parent(dentry *child);

[[nodiscard]] int kernfs_mount_get_tree(fs_context *fc);
void kernfs_mount_ctx_free(fs_context *fc);
void kernfs_super_kill(super_block *sb);
const void *kernfs_super_ns_tag(super_block *sb);
// The hierarchy of a kernfs super block; null for any other.
kernfs_hierarchy *kernfs_root_of_super(super_block *sb);
// Null for a negative dentry or one of another file system.
kernfs_node *kernfs_node_of_dentry(dentry *d);
dentry *kernfs_node_dentry_get(kernfs_node *kn, super_block *sb);
