// Mount contexts: everything needed to create or reconfigure a super block.
#pragma once
#include <morvu/types.h>
#include <morvu/mutex.h>
#include <morvu/compiler.h>
#include <morvu/refcount.h>

struct fs_type;
struct dentry;
struct user_namespace;
struct credentials;
struct net_namespace;
struct fc_log;
struct fs_context;
struct fs_parameter;
struct super_block;

enum fs_context_purpose : u8 {
    FS_CONTEXT_FOR_MOUNT = 0,
    FS_CONTEXT_FOR_SUBMOUNT = 1,
    FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase : u8 {
    FS_CONTEXT_CREATE_PARAMS = 0,
    FS_CONTEXT_CREATING = 1,
    FS_CONTEXT_AWAITING_MOUNT = 2,
    FS_CONTEXT_AWAITING_RECONF = 3,
    FS_CONTEXT_RECONF_PARAMS = 4,
    FS_CONTEXT_RECONFIGURING = 5,
    FS_CONTEXT_FAILED = 6,
};

struct fs_context_ops {
    void (*free)(fs_context *fc) = nullptr;
    int (*dup)(fs_context *fc, fs_context *src_fc) = nullptr;
    int (*parse_param)(fs_context *fc, fs_parameter *param) = nullptr;
    int (*parse_monolithic)(fs_context *fc, void *data) = nullptr;
    int (*get_tree)(fs_context *fc) = nullptr;
    int (*reconfigure)(fs_context *fc) = nullptr;
};

enum fs_value_type : u8 {
    fs_value_is_undefined = 0,
    fs_value_is_flag = 1,
    fs_value_is_string = 2,
    fs_value_is_blob = 3,
    fs_value_is_filename = 4,
    fs_value_is_file = 5,
};

struct fs_parameter {
    const char *key;
    fs_value_type type;
    union {
        char *string;
        void *blob;
        struct filename *name;
        struct file *file;
    };
    size_t size;
    int dirfd;
};

struct fs_context {
    const fs_context_ops *ops;
    sleep_mutex uapi_mutex;
    struct fs_type *fs_type;
    void *fs_private;
    void *sget_key;
    dentry *root;
    user_namespace *user_ns;
    net_namespace *net_ns;
    const credentials *cred;
    const char *log_prefix;
    fc_log *log;
    const char *source;
    void *security;
    void *s_fs_info;
    u32 sb_flags;
    u32 sb_flags_mask;
    u32 s_iflags;
    u32 lsm_flags;
    fs_context_purpose purpose;
    fs_context_phase phase;
    bool need_free : 1;
    bool global : 1;
    bool oldapi : 1;
};

// The message log shared by a context and its copies: eight slots.
struct fc_log {
    refcount_t usage;
    u8 head;
    u8 tail;
    u8 need_free;
    struct module *owner;
    char *buffer[8];
};

// Without a log the message goes to the kernel log.
__printf(4, 5) void logfc(fc_log *log, const char *prefix, char level, const char *fmt, ...);
#define errorf(fc, fmt, ...) logfc((fc)->log, nullptr, 'e', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) logfc((fc)->log, nullptr, 'w', fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) logfc((fc)->log, nullptr, 'i', fmt, ##__VA_ARGS__)

fs_context *fs_context_alloc(struct fs_type *type, dentry *reference, u32 sb_flags, u32 sb_flags_mask,
                             fs_context_purpose purpose);
fs_context *fs_context_for_mount(struct fs_type *type, u32 sb_flags);
fs_context *fs_context_for_reconfigure(dentry *d, u32 sb_flags, u32 sb_flags_mask);
fs_context *fs_context_for_submount(struct fs_type *type, dentry *reference);
fs_context *vfs_dup_fs_context(fs_context *fc);
void put_fs_context(fs_context *fc);
void fs_context_drop_root(fs_context *fc);
void fs_context_clean(fs_context *fc);
[[nodiscard]] int fs_context_finish_clean(fs_context *fc);
[[nodiscard]] int vfs_parse_fs_param(fs_context *fc, fs_parameter *param);
[[nodiscard]] int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size);
[[nodiscard]] int generic_parse_monolithic(fs_context *fc, void *data);
[[nodiscard]] int legacy_parse_options(fs_context *fc, void *data);
[[nodiscard]] int vfs_get_tree(fs_context *fc);

// The private record of a legacy type's context.
constexpr int LEGACY_FS_UNSET_PARAMS = 0, LEGACY_FS_MONOLITHIC_PARAMS = 1, LEGACY_FS_INDIVIDUAL_PARAMS = 2;
struct legacy_fs_context {
    char *legacy_data;
    size_t data_size;
    int param_type; // unset, monolithic (the caller's block), individual (an owned page)
};

// Whether the context runs the legacy operations of a type without its own
// context initialiser.
bool fs_context_is_legacy(const fs_context *fc);

// The "[fscontext]" descriptors of the configuration calls.
struct file;
struct file_operations;
extern const file_operations fscontext_fops;
// The context behind a configuration descriptor, or null for any other file.
fs_context *fscontext_of(file *f);
long fsopen_syscall(const char *fs_name, unsigned int flags);
long fspick_syscall(int dfd, const char *path, unsigned int flags);
long fsconfig_syscall(int fd, unsigned int cmd, const char *key, const void *value, int aux);
// One fsconfig command (0 to 7) on a context under its user-interface
// mutex; the parameter (for commands 0 to 5) stays the caller's.
[[nodiscard]] int fscontext_command(fs_context *fc, unsigned int cmd, fs_parameter *param);

// Reconfigures the super block of the context's root (the freeze and
// reconfiguration core's name).
[[nodiscard]] int super_reconfigure(fs_context *fc);

// The context of a pseudo file system: the file system fills the first three
// fields after init_pseudo; null super operations mean the simple ones.
struct super_ops;
struct xattr_handler_rec;
struct dentry_operations;
struct pseudo_fs_context {
    const super_ops *ops;
    const xattr_handler_rec *const *xattr;
    const dentry_operations *dops;
    unsigned long magic;
};
// Makes the context one of a device-less, never user-mounted pseudo file
// system; null when out of memory.
pseudo_fs_context *init_pseudo(fs_context *fc, unsigned long magic);
