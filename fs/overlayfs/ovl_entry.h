// Overlay in-memory records: the mount, its layers and the file systems
// under them, the private record of every overlay dentry, and the overlay
// inode.
#pragma once
#include "overlayfs.h"
#include <morvu/atomic.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/errseq.h>
#include <morvu/fs.h>
#include <morvu/mutex.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>
#include <morvu/slab.h>

struct mount;
struct export_operations;

struct ovl_layer_fs {
    super_block *real_sb;
    dev_t anon_dev;
    bool uuid_unusable;
    bool has_lower;
};

struct ovl_stack_layer {
    mount *private_mnt;
    inode *root_trap;
    ovl_layer_fs *fs_entry;
    u32 position;
    int fs_index;
};

struct ovl_super_info {
    u32 layer_count;
    u32 fs_count;
    ovl_stack_layer *layers;
    ovl_layer_fs *fs_table;
    dentry *work_base;
    dentry *work_dir;
    dentry *index_dir;
    long name_max;
    ovl_options opts;
    const credentials *mounter_cred;
    bool has_tmpfile;
    bool no_xattr;
    bool upper_in_use_held;
    bool work_in_use_held;
    bool whiteout_sharing;
    inode *work_base_trap;
    inode *work_dir_trap;
    inode *index_dir_trap;
    int ino_mode;
    atomic_t next_ino; // a long is 32 bits here
    dentry *shared_whiteout;
    errseq_t upper_err_cursor;
};

struct ovl_lower_ref {
    ovl_stack_layer *layer_ref;
    dentry *real_dentry;
};

constexpr unsigned OVL_ENTRY_UPPER_ALIAS = 0;
constexpr unsigned OVL_ENTRY_OPAQUE = 1;
constexpr unsigned OVL_ENTRY_CONNECTED = 2;

struct ovl_dentry_info {
    union {
        unsigned long entry_flags;
        rcu_callback_node rcu;
    };
    u32 lower_count;
    ovl_lower_ref lowers[];
};

constexpr unsigned OVL_STATE_IMPURE = 0;
constexpr unsigned OVL_STATE_WHITEOUTS = 1;
constexpr unsigned OVL_STATE_INDEXED = 2;
constexpr unsigned OVL_STATE_UPPERDATA = 3;
constexpr unsigned OVL_STATE_CONST_INO = 4;

struct ovl_inode {
    union {
        ovl_dir_listing *dir_cache;
        inode *lowerdata_inode;
    };
    char *redirect_path;
    u64 dir_version;
    unsigned long state_bits;
    inode base_inode;
    dentry *upper_dentry;
    inode *lower_inode;
    sleep_mutex copy_lock;
};

struct ovl_inode_args {
    inode *fresh_inode;
    dentry *upper_dentry;
    ovl_lower_ref *lower_refs;
    bool indexed;
    u32 lower_count;
    char *redirect_path;
    dentry *lowerdata_dentry;
};

inline ovl_inode *OVL_I(inode *in) { return container_of(in, ovl_inode, base_inode); }
inline ovl_super_info *OVL_FS(super_block *sb) { return static_cast<ovl_super_info *>(sb->s_fs_info); }

// Attribute readers (shared operations). The real dentries are read with
// the caller's credentials: callers run under the mounter's.
bool ovl_is_whiteout_node(const dentry *real);
bool ovl_has_origin_attr(dentry *real);
bool ovl_dir_attr_is_set(super_block *sb, dentry *real, ovl_attr_kind kind);
[[nodiscard]] int ovl_check_metacopy_xattr(ovl_super_info *ofs, dentry *real);
// An allocated text with room for padding more bytes, none, or an error
// pointer (-EINVAL for an invalid value).
char *ovl_get_redirect_xattr(ovl_super_info *ofs, dentry *real, int padding);

// Origin handles (lookup): an allocated handle, none, or -ENOMEM.
ovl_file_handle *ovl_get_fh(dentry *real, ovl_attr_kind kind);
[[nodiscard]] int ovl_compare_fh_attr(dentry *real, ovl_attr_kind kind, const ovl_file_handle *fh);

// Link counts (inodes): the overlay count stored relative to a real inode.
unsigned ovl_get_nlink(ovl_super_info *ofs, dentry *lower, dentry *upper, unsigned fallback);

// File-handle support of a real file system: 0 none, 1 the default 32-bit
// inode encoding, -1 its own encoding.
int ovl_handle_support(super_block *sb);
bool ovl_dentry_unsupported(const dentry *d);
// The record of a real dentry as stored (copy-up), or an error pointer.
ovl_file_handle *ovl_make_real_fh(dentry *real, bool is_upper);
[[nodiscard]] int ovl_verify_set_fh(ovl_super_info *ofs, dentry *d, ovl_attr_kind kind, dentry *real, bool is_upper,
                                    bool set);
[[nodiscard]] int ovl_index_name(dentry *lower, char **name);
// The real dentry a handle names in a layer's mount, none, or an error.
dentry *ovl_decode_origin(const ovl_file_handle *fh, mount *mnt, bool connected);

// In-use marks of layer directories: true when the mark was free and is
// now this caller's.
bool ovl_in_use_take(dentry *d);
void ovl_in_use_release(dentry *d);
bool ovl_in_use_test(dentry *d);

// Origins and the inode index (lookup).
[[nodiscard]] int ovl_check_origin_fh(ovl_super_info *ofs, const ovl_file_handle *fh, bool connected, dentry *upper,
                                      ovl_lower_ref **result);
dentry *ovl_lookup_index(ovl_super_info *ofs, dentry *upper, dentry *origin, bool verify);
dentry *ovl_index_upper(ovl_super_info *ofs, dentry *index);
[[nodiscard]] int ovl_verify_index(ovl_super_info *ofs, dentry *index);
dentry *ovl_index_by_handle(ovl_super_info *ofs, const ovl_file_handle *fh);

// Credentials, locks and real files (shared operations).
const credentials *ovl_creds_override(super_block *sb);
[[nodiscard]] int ovl_lock_work_and_upper(dentry *work, dentry *upper);
// flags: the access mode (not read-write) and the large-file flag only.
file *ovl_open_real_path(const path *p, u32 flags);

// Reading real directories into a merged listing (directory reading).
[[nodiscard]] int ovl_dir_read(const path *real, ovl_read_state *rs);
// cred: the mounter's credentials.
[[nodiscard]] int ovl_mark_whiteouts(dentry *dir, ovl_read_state *rs, const credentials *cred);
[[nodiscard]] int ovl_probe_dtype(const path *real);

// Work-directory primitives (directory changes). Callers hold the locks of
// the directories named.
struct ovl_create_attrs {
    u32 rdev;
    u16 mode;
    const char *link;
    dentry *hardlink;
};
dentry *ovl_lookup_work_name(dentry *workdir);
dentry *ovl_create_in(inode *dir, dentry *newd, const ovl_create_attrs *attr);
dentry *ovl_create_work_temp(dentry *workdir, const ovl_create_attrs *attr);
[[nodiscard]] int ovl_mkdir_rehash(inode *dir, dentry **newd, u16 mode);
int ovl_remove_real(inode *dir, dentry *d);
[[nodiscard]] int ovl_replace_with_whiteout(ovl_super_info *ofs, inode *dir, dentry *d);

// Empties and removes a leftover work entry; the caller holds dir's lock.
// A non-empty "incompat" directory at level 1 is -EINVAL.
[[nodiscard]] int ovl_clean_work_entry(inode *dir, mount *mnt, dentry *d, int level);
// The "work" or "index" directory below work_base: none when it cannot be
// made (the mount goes read-only), or -EINVAL for an incompatible one.
dentry *ovl_make_work_subdir(ovl_super_info *ofs, const char *name, bool persistent);

// Trap inodes of layer directories (inodes).
bool ovl_is_layer_trap(super_block *sb, dentry *real);

// One lookup through the layers.
struct ovl_lookup_state {
    super_block *overlay_sb;
    struct {
        const char *name;
        u32 len;
    } name;
    bool found_dir;
    bool found_opaque;
    bool stop_here;
    bool last_layer;
    char *redirect_path;
    bool found_metacopy;
};
[[nodiscard]] int ovl_lookup_component(dentry *base, ovl_lookup_state *st, const char *name, u32 len,
                                       size_t prefix_len, const char *rest, dentry **result, bool drop_negative);
[[nodiscard]] int ovl_lookup_in_layer(dentry *base, ovl_lookup_state *st, dentry **result, bool drop_negative);

// 1: a real sync is needed; for a volatile mount 0, or the upper's
// writeback error since the mount sampled it.
[[nodiscard]] int ovl_volatile_sync_state(ovl_super_info *ofs);
// Another mount holds the in-use mark of name: -EBUSY with the index on,
// else 0 after the warning.
[[nodiscard]] int ovl_in_use_report(bool index_on, const char *name);

// Overlay inodes (super-block operations) and trap inodes.
extern kmem_cache *ovl_inode_cachep;
inode *ovl_alloc_inode(super_block *sb);
void ovl_destroy_inode(inode *in);
void ovl_free_inode(inode *in);
int ovl_inode_key_match(inode *in, void *key);
int ovl_inode_key_set(inode *in, void *key);
inode *ovl_layer_trap_get(super_block *sb, dentry *dir);

// Dentry records (shared operations).
inline ovl_dentry_info *OVL_E(const dentry *d) { return static_cast<ovl_dentry_info *>(d->d_fsdata); }
ovl_dentry_info *ovl_dentry_info_alloc(u32 n);
void ovl_entry_flag_set(unsigned flag, dentry *d);
bool ovl_entry_flag_test(unsigned flag, const dentry *d);
inline bool ovl_entry_is_opaque(const dentry *d) { return ovl_entry_flag_test(OVL_ENTRY_OPAQUE, d); }
inline void ovl_entry_set_opaque(dentry *d) { ovl_entry_flag_set(OVL_ENTRY_OPAQUE, d); }
inline bool ovl_entry_has_upper_alias(const dentry *d) { return ovl_entry_flag_test(OVL_ENTRY_UPPER_ALIAS, d); }
inline void ovl_entry_set_upper_alias(dentry *d) { ovl_entry_flag_set(OVL_ENTRY_UPPER_ALIAS, d); }
inline bool ovl_entry_is_whiteout(const dentry *d) { return !d->d_inode && ovl_entry_is_opaque(d); }
dentry *ovl_upper_dentry(const dentry *d);
// The dentry operations' release: the lowers go at once, the record after
// a grace period.
void ovl_dentry_release(dentry *d);
bool ovl_lower_has_entry(dentry *d);

// Attribute writers (shared operations, copy-up, inodes). With the upper
// refusing attributes the write is skipped from then on.
[[nodiscard]] int ovl_set_attr_checked(dentry *d, dentry *upper, ovl_attr_kind kind, const void *value, size_t size,
                                       int fallback);
[[nodiscard]] int ovl_mark_impure(dentry *d, dentry *upper);
[[nodiscard]] int ovl_store_origin(dentry *d, dentry *lower, dentry *upper);
[[nodiscard]] int ovl_store_link_count(dentry *d, inode *real, char base);
[[nodiscard]] int ovl_store_link_count_upper(dentry *d);
[[nodiscard]] int ovl_store_link_count_lower(dentry *d);

// Path kinds and the real objects behind an overlay dentry or inode.
constexpr int OVL_KIND_UPPER = 1;
constexpr int OVL_KIND_MERGE = 2;
constexpr int OVL_KIND_ORIGIN = 4;
bool ovl_inode_has_upper_data(inode *in);
int ovl_path_kind(dentry *d);
void ovl_upper_path(dentry *d, path *p);
void ovl_lower_path(dentry *d, path *p);
void ovl_lowerdata_path(dentry *d, path *p);
int ovl_real_path(dentry *d, path *p);
dentry *ovl_lower_dentry(dentry *d);
dentry *ovl_lowerdata_dentry(dentry *d);
dentry *ovl_real_dentry(dentry *d);
inode *ovl_upper_inode(inode *in);
inode *ovl_lower_inode(inode *in);
inode *ovl_real_inode(inode *in);
inode *ovl_lowerdata_inode(inode *in);
inode *ovl_realdata_inode(inode *in);
bool ovl_needs_data_copy_up(dentry *d, u32 flags);
bool ovl_dentry_is_metacopy(dentry *d);

// Inode state changes (shared operations).
void ovl_inode_attach_upper(inode *in, dentry *upper);
bool ovl_copied_up_already(dentry *d, u32 flags);
// 1 when already copied up (the lock is not kept), 0 with copy_lock held,
// or -EINTR.
[[nodiscard]] int ovl_copy_up_lock(dentry *d, u32 flags);
void ovl_copy_up_unlock(dentry *d);
void ovl_dir_changed(dentry *d, bool impurity);
u64 ovl_dir_version(dentry *d);

// The mountable overlay: lookup through the layers, inodes over the topmost
// real object, merged directory reading.
extern const inode_operations ovl_dir_inode_operations;
extern const file_operations ovl_dir_operations;
extern const dentry_operations ovl_dentry_operations;
// A new overlay inode for upper (may be none) over the n lowers, or an
// error pointer.
inode *ovl_get_inode(super_block *sb, dentry *upper, ovl_lower_ref *lowers, u32 n);
// The overlay inode for the real objects a lookup found, from the inode
// cache when it is there; consumes the upper reference and the redirect.
inode *ovl_get_inode_args(super_block *sb, ovl_inode_args *a);
void ovl_inode_setup(inode *in, const ovl_inode_args *a, unsigned long ino, int fsid);
void ovl_dentry_release_now(ovl_dentry_info *oe);
dentry *ovl_lookup(inode *dir, dentry *d, unsigned flags);

// Write access on the upper layer's mount.
[[nodiscard]] int ovl_upper_write_begin(dentry *d);
void ovl_upper_write_end(dentry *d);
void ovl_inode_mark_upper_data(inode *in);
void ovl_dentry_copy_reval(dentry *d, dentry *real);
// The dentry's flags in the mask become those of its real dentries.
void ovl_dentry_merge_flags(dentry *d, dentry *upper, u32 mask);
void ovl_dentry_reval_from_layers(dentry *d, dentry *upper);
bool ovl_needs_data_copy_up_locked(dentry *d, u32 flags);
bool ovl_wants_index(dentry *d);
// Around link, unlink, rmdir and rename: 0 with copy_lock held.
[[nodiscard]] int ovl_link_count_begin(dentry *d);
void ovl_link_count_end(dentry *d);

// Copy-up.
[[nodiscard]] int ovl_copy_up_entry(dentry *d);
[[nodiscard]] int ovl_copy_up_full(dentry *d);
[[nodiscard]] int ovl_copy_up_for_open(dentry *d, u32 flags);
[[nodiscard]] int ovl_copy_up_path(dentry *d, u32 flags);
[[nodiscard]] int ovl_copy_up_single(dentry *parent, dentry *d, u32 flags);
[[nodiscard]] int ovl_copy_file_data(ovl_super_info *ofs, const path *oldp, const path *newp, loff_t len);
[[nodiscard]] int ovl_copy_xattrs(super_block *sb, dentry *old, dentry *newd);
[[nodiscard]] int ovl_apply_attrs(dentry *upper, const stat_record *st);
int ovl_apply_times(dentry *upper, const stat_record *st);

// Inodes: a new unhashed inode of the type, and the attributes of the
// topmost real one.
inode *ovl_inode_new(super_block *sb, umode_t mode, dev_t rdev);
void ovl_copyattr(const inode *from, inode *to);
extern const xattr_handler_rec *const ovl_xattr_handlers[];

// Directory changes and reading.
[[nodiscard]] int ovl_check_empty(dentry *d, list_head *list);
void ovl_cleanup_whiteouts(dentry *upper, list_head *list);
[[nodiscard]] int ovl_clean_index_dir(ovl_super_info *ofs);
extern const file_operations ovl_file_operations;
int ovl_dir_create(inode *dir, dentry *d, umode_t mode, bool excl);
int ovl_dir_mkdir(inode *dir, dentry *d, umode_t mode);
int ovl_dir_mknod(inode *dir, dentry *d, umode_t mode, dev_t rdev);
int ovl_dir_symlink(inode *dir, dentry *d, const char *target);
int ovl_dir_link(dentry *old, inode *dir, dentry *newd);
int ovl_dir_unlink(inode *dir, dentry *d);
int ovl_dir_rmdir(inode *dir, dentry *d);
int ovl_dir_rename(inode *olddir, dentry *old, inode *newdir, dentry *newd, unsigned flags);

// File handles.
inode *ovl_inode_find(super_block *sb, dentry *real, bool is_upper);
dentry *ovl_fh_to_dentry(super_block *sb, const u32 *fid, int fh_len, int fh_type);
extern const export_operations ovl_export_operations;
long ovl_file_ioctl(file *f, unsigned cmd, unsigned long arg);

// An asynchronous read or write handed to a real file that may complete it
// later: the real request, one reference for the submitter and one for the
// completion, and the caller's request.
struct ovl_aio_req {
    kiocb iocb;
    refcount_t ref;
    kiocb *orig_iocb;
};
// 48 bytes on this 32-bit system; host builds have wider pointers.
constexpr unsigned ovl_aio_req_size = sizeof(void *) == 4 ? 48 : sizeof(ovl_aio_req);
static_assert(sizeof(ovl_aio_req) <= ovl_aio_req_size, "ovl_aio_req records are 48 bytes");
extern kmem_cache *ovl_aio_request_cachep;
void ovl_aio_cache_destroy();
// The real directory behind an open overlay directory: none, a file or an error.
file *ovl_dir_file_real(file *f, bool want_upper);
