// Path names: hashing of name components and the limits of the walk.
#pragma once
#include <morvu/types.h>

// The C library's values, so host builds see the same.
#ifndef PATH_MAX
#define PATH_MAX 4096
#endif
#ifndef NAME_MAX
#define NAME_MAX 255
#endif

// The hash of one component, salted with the parent dentry's address.
u32 full_name_hash(const void *salt, const char *name, unsigned len);
// Hash and length of a NUL-terminated name: the length in the upper half.
u64 hashlen_string(const void *salt, const char *name);

// Lookup flags.
constexpr unsigned walk_follow = 0x1;
constexpr unsigned walk_directory = 0x2;
constexpr unsigned walk_automount = 0x4;
constexpr unsigned walk_root_grabbed = 0x8;
constexpr unsigned walk_parent = 0x10;
constexpr unsigned walk_reval = 0x20;
constexpr unsigned walk_rcu = 0x40;
constexpr unsigned walk_mountpoint = 0x80;
constexpr unsigned walk_open = 0x100;
constexpr unsigned walk_create = 0x200;
constexpr unsigned walk_excl = 0x400;
constexpr unsigned walk_rename_target = 0x800;
constexpr unsigned walk_jumped = 0x1000;
constexpr unsigned walk_root = 0x2000;
constexpr unsigned walk_empty = 0x4000;
constexpr unsigned walk_down = 0x8000;
constexpr unsigned walk_no_symlinks = 0x10000;
constexpr unsigned walk_no_magiclinks = 0x20000;
constexpr unsigned walk_no_xdev = 0x40000;
constexpr unsigned walk_beneath = 0x80000;
constexpr unsigned walk_in_root = 0x100000;
constexpr unsigned walk_cached = 0x200000;

// The starting descriptor that means the working directory.
constexpr int AT_FDCWD = -100;

// A path name copied in for one call; short names live in the record's own
// 4096-byte buffer, longer ones in a second one.
struct filename {
    const char *name;
    const char *uptr;
    int refcnt;
    void *aname;
    char iname[];
};

filename *filename_from_user_flags(const char *uptr, unsigned flags, int *empty);
filename *filename_from_user(const char *uptr);
filename *filename_from_kernel(const char *name);
void filename_put(filename *name);

struct path;
struct dentry;
struct mount;
struct qstr;
struct delayed_call;
void path_get(const path *p);
void path_put(const path *p);

// The walk entry points consume the name record they are given.
[[nodiscard]] int filename_resolve(int dfd, filename *name, unsigned flags, path *out, const path *root);
filename *filename_resolve_parent(int dfd, filename *name, unsigned flags, path *parent, qstr *last, int *type);
[[nodiscard]] int kern_path(const char *name, unsigned flags, path *out);
[[nodiscard]] int vfs_path_lookup(dentry *d, mount *m, const char *name, unsigned flags, path *out);
[[nodiscard]] int user_path_at_empty(int dfd, const char *name, unsigned flags, path *out, int *empty);
dentry *try_lookup_one_len(const char *name, dentry *base, int len);
dentry *lookup_one_len(const char *name, dentry *base, int len);
dentry *lookup_one_len_unlocked(const char *name, dentry *base, int len);
dentry *lookup_positive_unlocked(const char *name, dentry *base, int len);
dentry *lookup_dcache_revalidate(const qstr *name, dentry *dir, unsigned flags);
dentry *lookup_hash_locked(const qstr *name, dentry *base, unsigned flags);
int follow_up(path *p);
int follow_down_one(path *p);
[[nodiscard]] int follow_down(path *p);
[[nodiscard]] int walk_jump_to_link(path *p);
const char *vfs_get_link(dentry *d, delayed_call *done);

// Path texts, built from the end of the caller's buffer.
char *d_path(const path *p, char *buf, int buflen);
char *path_text_below_root(const path *p, const path *root, char *buf, int buflen);
char *dentry_path_raw(dentry *d, char *buf, int buflen);
char *dentry_path_marked(dentry *d, char *buf, int buflen);
__attribute__((format(printf, 4, 5))) char *dynamic_dname(dentry *d, char *buffer, int buflen, const char *fmt, ...);
char *pseudo_dname(dentry *d, char *buffer, int buflen);
long getcwd_syscall(char *buf, unsigned long size);

// Permission mask bits.
constexpr int perm_exec = 1;
constexpr int perm_write = 2;
constexpr int perm_read = 4;
constexpr int perm_append = 8;
constexpr int perm_access = 16;
constexpr int perm_open = 32;
constexpr int perm_chdir = 64;
constexpr int perm_no_block = 128;

struct inode;
struct dentry;
struct path;
[[nodiscard]] int generic_permission(inode *in, int mask);
[[nodiscard]] int inode_permission(inode *in, int mask);
bool __check_sticky(inode *dir, inode *in);
[[nodiscard]] int delete_access_check(inode *dir, dentry *victim, bool is_dir);
[[nodiscard]] int create_access_check(inode *dir, dentry *d);
[[nodiscard]] int open_access_check(const path *p, int acc_mode, int flag);
[[nodiscard]] int link_source_check(const path *old);
extern int sysctl_protected_symlinks, sysctl_protected_hardlinks, sysctl_protected_fifos, sysctl_protected_regular;
// The owner and mode of the directory that held the link.
[[nodiscard]] int symlink_follow_check(u32 dir_uid, u16 dir_mode, const inode *link, bool rcu);
[[nodiscard]] int sticky_create_check(u16 dir_mode, u32 dir_uid, const inode *in);

// Name operations on a locked directory; 0 or a negative error.
struct inode;
constexpr unsigned rename_noreplace = 0x1;
constexpr unsigned rename_exchange = 0x2;
constexpr unsigned rename_whiteout = 0x4;

struct rename_request {
    inode *old_dir;
    dentry *old_dentry;
    inode *new_dir;
    dentry *new_dentry;
    // Receives an inode whose delegation must be broken; may be null.
    inode **delegated;
    unsigned flags;
};

[[nodiscard]] int vfs_mknod(inode *dir, dentry *d, u16 mode, u32 dev);
[[nodiscard]] int vfs_mkdir(inode *dir, dentry *d, u16 mode);
[[nodiscard]] int vfs_rmdir(inode *dir, dentry *d);
[[nodiscard]] int vfs_unlink(inode *dir, dentry *d, inode **delegated);
[[nodiscard]] int vfs_symlink(inode *dir, dentry *d, const char *target);
[[nodiscard]] int vfs_link(dentry *old, inode *dir, dentry *d, inode **delegated);
[[nodiscard]] int vfs_rename(rename_request *rd);
[[nodiscard]] int vfs_mkobj(dentry *d, u16 mode, int (*f)(dentry *, u16, void *), void *arg);
// The trap: the dentry a rename must neither move nor replace, or null.
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);

// The create walk: on success the caller holds the negative dentry, the
// parent's lock, mount write access and the parent path, all given back by
// done_path_create.
// Consumes the name record.
dentry *path_create_prepare(int dfd, filename *name, path *parent, unsigned flags);
dentry *kern_path_create(int dfd, const char *name, path *parent, unsigned flags);
dentry *user_path_create(int dfd, const char *name, path *parent, unsigned flags);
void done_path_create(path *parent, dentry *d);

// Link texts copied to user space without a terminator: the byte count.
[[nodiscard]] int readlink_copy_out(char *buffer, int buflen, const char *link);
[[nodiscard]] int vfs_readlink(dentry *d, char *buffer, int buflen);
[[nodiscard]] int page_readlink(dentry *d, char *buffer, int buflen);
