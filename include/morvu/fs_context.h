// Mount contexts: everything needed to create or reconfigure a super block.
#pragma once
#include <morvu/types.h>
#include <morvu/mutex.h>
#include <morvu/compiler.h>

struct fs_type;
struct dentry;
struct user_namespace;
struct credentials;
struct net;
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
    net *net_ns;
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

// Messages of a mount context: logged with the context's prefix.
__printf(2, 3) void fc_log_error(fs_context *fc, const char *fmt, ...);
__printf(2, 3) void fc_log_warn(fs_context *fc, const char *fmt, ...);
// Reconfigures a mounted super block from a context, or, for the legacy
// mount callbacks, from flags and an option block.
[[nodiscard]] int super_reconfigure_from(fs_context *fc, super_block *sb);
[[nodiscard]] int super_reconfigure_legacy(super_block *sb, u32 flags, void *data);
