// Mount contexts: creation for a mount, a submount or a reconfiguration,
// parameters with the standard flag keywords, the message log, the legacy
// context that gathers options into one block, and the get-tree step.
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/cred.h>
#include <morvu/module.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/err.h>

// Sets up a mount context, feeds it parameters and turns it into a mounted root, or reuses it to
// reconfigure a super block. The mount, submount and reconfigure entry points go through
// fs_context_alloc, which takes references and runs the type's init hook, or the legacy one when
// the type has none. A named parameter tries the standard flag keywords first, then the context's
// parse_param, then the "source" fallback. vfs_get_tree finally asks the ops for fc->root.
// put_fs_context drops what the context holds, and the message log is reference counted because
// duplicated contexts share it.
struct sb_flag_keyword {
    const char *key;
    u32 set, clear;
};

static constexpr sb_flag_keyword common_set_sb_flag[] = {
    {"dirsync", SB_DIRSYNC, 0},  {"lazytime", SB_LAZYTIME, 0}, {"mand", SB_MANDLOCK, 0},
    {"ro", SB_RDONLY, 0},        {"sync", SB_SYNCHRONOUS, 0},  {"async", 0, SB_SYNCHRONOUS},
    {"nolazytime", 0, SB_LAZYTIME}, {"nomand", 0, SB_MANDLOCK}, {"rw", 0, SB_RDONLY},
};

// Besides changing sb_flags, a match records the bit in sb_flags_mask, so "rw" (which only clears
// SB_RDONLY) can be told apart from no mention of it. When "ro" and "rw" both arrive, the later
// one wins.
static bool vfs_parse_sb_flag(fs_context *fc, const char *key)
{
    for (const auto &k : common_set_sb_flag) {
        if (strcmp(key, k.key))
            continue;
        u32 bit = k.set | k.clear;
        fc->sb_flags = (fc->sb_flags & ~k.clear) | k.set;
        fc->sb_flags_mask |= bit;
        return true;
    }
    return false;
}

// The message log.

constexpr unsigned fc_log_slots = 8;

void logfc(fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    if (!log) {
        // Without a log the message goes straight to the kernel log, cut to 255 characters. Levels
        // other than 'w' and 'e' print as notices.
        char text[256];
        vsnprintf(text, sizeof(text), fmt, va);
        const char *lvl = level == 'w' ? KERN_WARNING : level == 'e' ? KERN_ERR : KERN_NOTICE;
        printk("%s%s%s%s\n", lvl, prefix ? prefix : "", prefix ? ": " : "", text);
        va_end(va);
        return;
    }
    va_format vaf = {fmt, &va};
    // A stored message starts with its level letter: level 'e', prefix "foo" and text "bad" give
    // "e foo: bad" and a newline. The arguments are consumed here, so va_end may follow at once.
    char *q = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix ? prefix : "", prefix ? ": " : "", &vaf);
    va_end(va);
    // The mask works as a modulo only while fc_log_slots is a power of two, and need_free has its
    // bits cast to u8, which leaves room for eight slots.
    unsigned index = log->head & (fc_log_slots - 1);
    // The cast keeps the fill count right after the counters wrap: head 2 minus tail 250 is -248,
    // which becomes 8, a full ring. The oldest message is then dropped; with head 8 and tail 0
    // that is slot 0, the one about to be reused.
    if ((u8)(log->head - log->tail) == fc_log_slots) {
        if (log->need_free & (1u << index))
            kfree(log->buffer[index]);
        log->tail++;
    }
    if (q) {
        log->buffer[index] = q;
        log->need_free |= (u8)(1u << index);
    } else {
        // This literal must never reach kfree, hence the cleared need_free bit for its slot.
        log->buffer[index] = const_cast<char *>("OOM: Can't store error string");
        log->need_free &= (u8)~(1u << index);
    }
    log->head++;
}

static void put_fc_log(fs_context *fc)
{
    fc_log *log = fc->log;
    if (!log)
        return;
    fc->log = nullptr;
    // Duplicated contexts hold the same log, so the messages are freed only with the last user.
    if (refcount_dec_and_test(&log->usage)) {
        for (unsigned i = 0; i < fc_log_slots; i++)
            if (log->need_free & (1u << i))
                kfree(log->buffer[i]);
        kfree(log);
    }
}

// The legacy context: options gathered into one comma-separated block.


static void legacy_fs_context_free(fs_context *fc)
{
    auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
    if (ctx) {
        // Only a block built by legacy_parse_param belongs to the context. Monolithic data is the
        // caller's pointer and is left alone.
        if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
            kfree(ctx->legacy_data);
        kfree(ctx);
    }
}

static int legacy_fs_context_dup(fs_context *fc, fs_context *src_fc)
{
    auto *src = static_cast<legacy_fs_context *>(src_fc->fs_private);
    auto *ctx = static_cast<legacy_fs_context *>(kmemdup(src, sizeof(*src), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // The kmemdup above copied just the pointer. An individually built block needs its own copy,
    // or both contexts would free the same memory; monolithic data stays shared.
    if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
        ctx->legacy_data = static_cast<char *>(kmemdup(src->legacy_data, src->data_size, GFP_KERNEL));
        if (!ctx->legacy_data) {
            kfree(ctx);
            return -ENOMEM;
        }
    }
    fc->fs_private = ctx;
    return 0;
}

// Appends one option to the block. With "uid" = "5" followed by the flag "quiet", data_size goes
// from 0 to 5 ("uid=5") and then to 11 ("uid=5,quiet").
static int legacy_parse_param(fs_context *fc, fs_parameter *param)
{
    auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
    if (strcmp(param->key, "source") == 0) {
        if (param->type != fs_value_is_string) {
            errorf(fc, "VFS: Legacy: Non-string source");
            return -EINVAL;
        }
        if (fc->source) {
            errorf(fc, "VFS: Legacy: Multiple sources");
            return -EINVAL;
        }
        // The context takes over the string. Clearing param->string keeps vfs_parse_fs_string from
        // freeing it as well.
        fc->source = param->string;
        param->string = nullptr;
        return 0;
    }
    if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS) {
        errorf(fc, "VFS: Legacy: Can't mix monolithic and individual options");
        return -EINVAL;
    }
    size_t len = 0;
    switch (param->type) {
    case fs_value_is_string:
        // The extra 1 pays for the '=' sign; the fallthrough then adds the key length.
        len = 1 + param->size;
        [[fallthrough]];
    case fs_value_is_flag:
        len += strlen(param->key);
        break;
    default:
        errorf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
        return -EINVAL;
    }
    if (len > PAGE_SIZE - 2 - ctx->data_size) {
        errorf(fc, "VFS: Legacy: Cumulative options too large");
        return -EINVAL;
    }
    // Commas separate options in the block, so a value such as "a,b" would later read as a second
    // option "b".
    if (strchr(param->key, ',') ||
        (param->type == fs_value_is_string && memchr(param->string, ',', param->size))) {
        errorf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
        return -EINVAL;
    }
    if (!ctx->legacy_data) {
        ctx->legacy_data = static_cast<char *>(__kmalloc(PAGE_SIZE, GFP_KERNEL));
        if (!ctx->legacy_data)
            return -ENOMEM;
    }
    if (ctx->data_size)
        ctx->legacy_data[ctx->data_size++] = ',';
    size_t klen = strlen(param->key);
    memcpy(ctx->legacy_data + ctx->data_size, param->key, klen);
    ctx->data_size += klen;
    if (param->type == fs_value_is_string) {
        ctx->legacy_data[ctx->data_size++] = '=';
        memcpy(ctx->legacy_data + ctx->data_size, param->string, param->size);
        ctx->data_size += param->size;
    }
    // The terminator is not counted in data_size, so the next option's comma overwrites it.
    ctx->legacy_data[ctx->data_size] = '\0';
    ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
    return 0;
}

// Stores the pointer without copying, so the data must stay valid until the mount or remount has
// read it. A second call is refused too, as the type is no longer unset.
static int legacy_parse_monolithic(fs_context *fc, void *data)
{
    auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
    if (ctx->param_type != LEGACY_FS_UNSET_PARAMS) {
        pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
        return -EINVAL;
    }
    ctx->legacy_data = static_cast<char *>(data);
    ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
    return 0;
}

static int legacy_get_tree(fs_context *fc)
{
    auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
    dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source, ctx->legacy_data);
    if (IS_ERR(root))
        return (int)PTR_ERR(root);
    BUG_ON(!root->d_sb);
    // The context now holds this root, and put_fs_context releases both the dentry and its super
    // block.
    fc->root = root;
    return 0;
}

static int legacy_reconfigure(fs_context *fc)
{
    auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
    super_block *sb = fc->root->d_sb;
    if (!sb->s_op->remount_fs)
        return 0;
    int flags = (int)fc->sb_flags;
    // After fs_context_clean fs_private is null until a new init has run, so ctx may be missing
    // here. The flags are copied back even when remount_fs fails.
    int err = sb->s_op->remount_fs(sb, &flags, ctx ? ctx->legacy_data : nullptr);
    fc->sb_flags = (u32)flags;
    return err;
}

static constexpr fs_context_ops legacy_fs_context_ops = {
    .free = legacy_fs_context_free,
    .dup = legacy_fs_context_dup,
    .parse_param = legacy_parse_param,
    .parse_monolithic = legacy_parse_monolithic,
    .get_tree = legacy_get_tree,
    .reconfigure = legacy_reconfigure,
};

bool fs_context_is_legacy(const fs_context *fc) { return fc->ops == &legacy_fs_context_ops; }

static int legacy_init_fs_context(fs_context *fc)
{
    fc->fs_private = __kmalloc(sizeof(legacy_fs_context), GFP_KERNEL_ACCOUNT | __GFP_ZERO);
    if (!fc->fs_private)
        return -ENOMEM;
    fc->ops = &legacy_fs_context_ops;
    return 0;
}

// Creation and release.

fs_context *fs_context_alloc(fs_type *type, dentry *reference, u32 sb_flags, u32 sb_flags_mask,
                             fs_context_purpose purpose)
{
    // Zeroed memory matters: if init fails, put_fs_context looks at root, log, source and
    // need_free, which must then read as empty.
    auto *fc = static_cast<fs_context *>(__kmalloc(sizeof(fs_context), GFP_KERNEL_ACCOUNT | __GFP_ZERO));
    if (!fc)
        return static_cast<fs_context *>(ERR_PTR(-ENOMEM));
    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    fc->fs_type = hold_fs_type(type);
    // A context set up by fsopen outlives a change of its maker's ids.
    fc->cred = get_cred(get_current()->cred);
    fc->net_ns = nullptr;
    fc->log_prefix = type->name;
    __mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex");
    switch (purpose) {
    case FS_CONTEXT_FOR_MOUNT:
        fc->user_ns = get_user_ns(current_user_ns());
        break;
    case FS_CONTEXT_FOR_SUBMOUNT:
        // A submount takes its user namespace from the super block it hangs under, not from the
        // current task.
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        break;
    case FS_CONTEXT_FOR_RECONFIGURE:
        // The active count and the dentry reference taken below are the pair that put_fs_context
        // gives back through fc->root.
        atomic_inc(&reference->d_sb->s_active);
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        fc->root = dentry_get(reference);
        break;
    }
    int (*init)(fs_context *) = fc->fs_type->init_fs_context;
    if (!init)
        init = legacy_init_fs_context;
    int ret = init(fc);
    if (ret < 0) {
        // need_free is still false, so the ops' free hook is not called; an init that fails must
        // release its own partial state.
        put_fs_context(fc);
        return static_cast<fs_context *>(ERR_PTR(ret));
    }
    fc->need_free = true;
    return fc;
}

fs_context *fs_context_for_mount(fs_type *type, u32 sb_flags)
{
    return fs_context_alloc(type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

fs_context *fs_context_for_reconfigure(dentry *d, u32 sb_flags, u32 sb_flags_mask)
{
    return fs_context_alloc(d->d_sb->s_type, d, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

fs_context *fs_context_for_submount(fs_type *type, dentry *reference)
{
    return fs_context_alloc(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

fs_context *vfs_dup_fs_context(fs_context *src_fc)
{
    if (!src_fc->ops->dup)
        return static_cast<fs_context *>(ERR_PTR(-EOPNOTSUPP));
    auto *fc = static_cast<fs_context *>(kmemdup(src_fc, sizeof(fs_context), GFP_KERNEL_ACCOUNT));
    if (!fc)
        return static_cast<fs_context *>(ERR_PTR(-ENOMEM));
    __mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex");
    // These pointers belong to the source context. They are cleared before anything can fail, so
    // that releasing the copy cannot free them a second time.
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->source = nullptr;
    fc->security = nullptr;
    hold_fs_type(fc->fs_type);
    get_user_ns(fc->user_ns);
    get_cred(fc->cred);
    if (fc->log)
        refcount_inc(&fc->log->usage);
    int ret = fc->ops->dup(fc, src_fc);
    if (ret < 0) {
        put_fs_context(fc);
        return static_cast<fs_context *>(ERR_PTR(ret));
    }
    return fc;
}

void put_fs_context(fs_context *fc)
{
    if (fc->root) {
        // The super block is read first because the root may not be touched after dput.
        super_block *sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    // The free hook runs while the context still holds its user namespace, credentials and file
    // system type.
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    put_user_ns(fc->user_ns);
    put_cred(fc->cred);
    put_fc_log(fc);
    release_fs_type(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

// Ends in deactivate_locked_super, so unlike put_fs_context it is for callers that already hold
// the super block's lock. fc->root must be set.
void fs_context_drop_root(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_locked_super(sb);
}

void fs_context_clean(fs_context *fc)
{
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    // With this cleared, a later put_fs_context does not run the free hook again. The context
    // stays without private data until fs_context_finish_clean runs init.
    fc->need_free = false;
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->sb_flags = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int fs_context_finish_clean(fs_context *fc)
{
    // Other phases return success untouched, so callers may call this before each use of a
    // context.
    if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
        return 0;
    int (*init)(fs_context *) = fc->fs_type->init_fs_context;
    if (!init)
        init = legacy_init_fs_context;
    int error = init(fc);
    if (unlikely(error)) {
        fc->phase = FS_CONTEXT_FAILED;
        return error;
    }
    fc->need_free = true;
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return 0;
}

// Parameters.

int vfs_parse_fs_param(fs_context *fc, fs_parameter *param)
{
    if (!param->key) {
        errorf(fc, "Unnamed parameter\n");
        return -EINVAL;
    }
    // Standard keywords are consumed here, so a file system's own parser does not see "ro" or
    // "sync".
    if (vfs_parse_sb_flag(fc, param->key))
        return 0;
    if (fc->ops->parse_param) {
        int ret = fc->ops->parse_param(fc, param);
        // -ENOPARAM means "not mine" and lets the source fallback try; other results, success
        // included, are final.
        if (ret != -ENOPARAM)
            return ret;
    }
    if (strcmp(param->key, "source") == 0) {
        if (param->type != fs_value_is_string) {
            errorf(fc, "VFS: Non-string source");
            return -EINVAL;
        }
        if (fc->source) {
            errorf(fc, "VFS: Multiple sources");
            return -EINVAL;
        }
        fc->source = param->string;
        param->string = nullptr;
        return 0;
    }
    errorf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
    return -EINVAL;
}

int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size)
{
    fs_parameter param = {};
    param.key = key;
    param.type = fs_value_is_flag;
    param.size = v_size;
    // A null value makes a flag, while an empty one makes an empty string. The copy adds a
    // terminator, so value need not have one.
    if (value) {
        param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
        if (!param.string)
            return -ENOMEM;
        param.type = fs_value_is_string;
    }
    int ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string);
    return ret;
}

// Splits the text in place, so data is modified. "uid=5,,=x,quiet" yields "uid" with "5" and the
// flag "quiet"; the empty piece and "=x" are skipped. An error stops the loop, but options already
// handled stay applied.
int generic_parse_monolithic(fs_context *fc, void *data)
{
    char *options = static_cast<char *>(data);
    if (!options)
        return 0;
    char *key;
    while ((key = strsep(&options, ",")) != nullptr) {
        if (!*key || *key == '=')
            continue;
        char *value = strchr(key, '=');
        size_t v_len = 0;
        if (value) {
            *value++ = 0;
            v_len = strlen(value);
        }
        int ret = vfs_parse_fs_string(fc, key, value, v_len);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int legacy_parse_options(fs_context *fc, void *data)
{
    if (fc->ops->parse_monolithic)
        return fc->ops->parse_monolithic(fc, data);
    return generic_parse_monolithic(fc, data);
}

int vfs_get_tree(fs_context *fc)
{
    if (fc->root)
        return -EBUSY;
    int error = fc->ops->get_tree(fc);
    if (error < 0)
        return error;
    if (!fc->root) {
        pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
        BUG();
    }
    super_block *sb = fc->root->d_sb;
    WARN_ON(!sb->s_bdi);
    // Orders the super block's setup before SB_BORN, so that a reader which sees the flag and uses
    // a matching barrier also sees the finished fields.
    smp_wmb();
    sb->s_flags |= SB_BORN;
    WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
         (long long)sb->s_maxbytes);
    return 0;
}
