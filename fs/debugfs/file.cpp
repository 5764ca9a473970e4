// Debugfs files: guarded access that removal waits for, the proxies that
// put every call into an owner's operations inside one, and the ready-made
// value, boolean, blob, array and register files.
#include <morvu/seq_file_ops.h>
#include <morvu/devres.h>
#include <asm/io.h>
#include <morvu/bug.h>
#include <morvu/dcache.h>
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/kstrtox.h>
#include <morvu/module.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/seq_file_ops.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include "internal.h"

static dentry *file_dentry_of(const file *f) { return f->f_location.dentry; }

// ---- guarded access ----

int debugfs_file_get(dentry *d)
{
    if (WARN_ON(!d_is_reg(d)))
        return -EINVAL;
    void *word = __atomic_load_n(&d->d_fsdata, __ATOMIC_ACQUIRE);
    debugfs_file_guard *guard;
    if (reinterpret_cast<uintptr_t>(word) & DEBUGFS_FSDATA_DIRECT) {
        guard = static_cast<debugfs_file_guard *>(kmalloc(sizeof(*guard), GFP_KERNEL));
        if (!guard)
            return -ENOMEM;
        guard->real_fops =
            reinterpret_cast<const file_operations *>(reinterpret_cast<uintptr_t>(word) & ~DEBUGFS_FSDATA_DIRECT);
        atomic_set(&guard->active_users, 1);
        init_completion(&guard->drained);
        // Concurrent first accesses agree on one guard.
        if (!__atomic_compare_exchange_n(&d->d_fsdata, &word, guard, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            kfree(guard);
            guard = static_cast<debugfs_file_guard *>(word);
        }
    } else {
        guard = static_cast<debugfs_file_guard *>(word);
    }
    // Unlinked: removal has begun and no new access may start.
    if (d_unhashed(d) && !IS_ROOT(d))
        return -EIO;
    int c = atomic_read(&guard->active_users);
    do {
        if (c == 0)
            return -EIO;
    } while (!__atomic_compare_exchange_n(&guard->active_users.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return 0;
}

void debugfs_file_put(dentry *d)
{
    auto *guard = static_cast<debugfs_file_guard *>(READ_ONCE(d->d_fsdata));
    if (atomic_dec_and_test(&guard->active_users))
        complete(&guard->drained);
}

const file_operations *debugfs_real_fops(const file *f)
{
    auto word = reinterpret_cast<uintptr_t>(READ_ONCE(file_dentry_of(f)->d_fsdata));
    if (word & DEBUGFS_FSDATA_DIRECT) {
        // Only a proxy's guarded access installs the guard.
        WARN_ON(1);
        return nullptr;
    }
    return reinterpret_cast<debugfs_file_guard *>(word)->real_fops;
}

// ---- the no-operations file ----

static ssize_t debugfs_noop_read(file *, char *, size_t, loff_t *) { return 0; }
static ssize_t debugfs_noop_write(file *, const char *, size_t count, loff_t *) { return static_cast<ssize_t>(count); }

constinit const file_operations debugfs_noop_ops = {
    .llseek = noop_llseek,
    .read = debugfs_noop_read,
    .write = debugfs_noop_write,
    .open = simple_open,
};

// ---- proxies ----

// A module reference on the owner of the real operations; -ENXIO when it
// is gone.
static int debugfs_owner_get(file *f, const file_operations *real)
{
    if (try_module_get(real->owner))
        return 0;
    if (module_is_live(real->owner))
        pr_warn("debugfs file owner did not clean up at exit: %pd", file_dentry_of(f));
    return -ENXIO;
}

static int debugfs_open_only_proxy_open(inode *in, file *f)
{
    dentry *d = file_dentry_of(f);
    int r = debugfs_file_get(d);
    if (r)
        return r == -EIO ? -ENOENT : r;
    const file_operations *real = debugfs_real_fops(f);
    r = debugfs_owner_get(f, real);
    if (!r) {
        f->f_ops = real;
        if (real->open)
            r = real->open(in, f);
    }
    debugfs_file_put(d);
    return r;
}

constinit const file_operations debugfs_open_proxy_ops = {
    .open = debugfs_open_only_proxy_open,
};

#define DEBUGFS_GUARDED(f, call)                      \
    ({                                                \
        dentry *d_ = file_dentry_of(f);               \
        int r_ = debugfs_file_get(d_);                \
        decltype(call) ret_;                          \
        if (r_) {                                     \
            ret_ = r_;                                \
        } else {                                      \
            ret_ = (call);                            \
            debugfs_file_put(d_);                     \
        }                                             \
        ret_;                                         \
    })

static loff_t debugfs_proxy_llseek(file *f, loff_t offset, int whence)
{
    return DEBUGFS_GUARDED(f, debugfs_real_fops(f)->llseek(f, offset, whence));
}

static ssize_t debugfs_proxy_read(file *f, char *buf, size_t count, loff_t *ppos)
{
    return DEBUGFS_GUARDED(f, debugfs_real_fops(f)->read(f, buf, count, ppos));
}

static ssize_t debugfs_proxy_write(file *f, const char *buf, size_t count, loff_t *ppos)
{
    return DEBUGFS_GUARDED(f, debugfs_real_fops(f)->write(f, buf, count, ppos));
}

static long debugfs_proxy_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    return DEBUGFS_GUARDED(f, debugfs_real_fops(f)->ioctl_op(f, cmd, arg));
}

static unsigned int debugfs_proxy_poll(file *f, poll_request *req)
{
    dentry *d = file_dentry_of(f);
    if (debugfs_file_get(d))
        return 0x10; // hang-up
    unsigned int r = debugfs_real_fops(f)->poll(f, req);
    debugfs_file_put(d);
    return r;
}

// Not guarded: release runs even after removal.
static int debugfs_proxy_release(inode *in, file *f)
{
    const file_operations *real = debugfs_real_fops(f);
    const file_operations *proxy = f->f_ops;
    int r = real->release ? real->release(in, f) : 0;
    f->f_ops = in->i_fop;
    kfree(const_cast<file_operations *>(proxy));
    module_put(real->owner);
    return r;
}

static int debugfs_full_proxy_open(inode *in, file *f)
{
    dentry *d = file_dentry_of(f);
    int r = debugfs_file_get(d);
    if (r)
        return r == -EIO ? -ENOENT : r;
    const file_operations *real = debugfs_real_fops(f);
    r = debugfs_owner_get(f, real);
    if (r)
        goto out;
    {
        auto *proxy = static_cast<file_operations *>(kzalloc(sizeof(file_operations), GFP_KERNEL));
        if (!proxy) {
            module_put(real->owner);
            r = -ENOMEM;
            goto out;
        }
        proxy->release = debugfs_proxy_release;
        if (real->llseek)
            proxy->llseek = debugfs_proxy_llseek;
        if (real->read)
            proxy->read = debugfs_proxy_read;
        if (real->write)
            proxy->write = debugfs_proxy_write;
        if (real->poll)
            proxy->poll = debugfs_proxy_poll;
        if (real->ioctl_op)
            proxy->ioctl_op = debugfs_proxy_ioctl;
        f->f_ops = proxy;
        if (real->open) {
            r = real->open(in, f);
            if (r) {
                f->f_ops = in->i_fop;
                kfree(proxy);
                module_put(real->owner);
            } else if (f->f_ops != proxy) {
                pr_warn("debugfs file owner replaced proxy fops: %pd", d);
                kfree(proxy);
                module_put(real->owner);
            }
        }
    }
out:
    debugfs_file_put(d);
    return r;
}

constinit const file_operations debugfs_full_proxy_ops = {
    .open = debugfs_full_proxy_open,
};

// ---- value files ----

ssize_t debugfs_attr_read(file *f, char *buf, size_t len, loff_t *ppos)
{
    return DEBUGFS_GUARDED(f, simple_attr_read(f, buf, len, ppos));
}

ssize_t debugfs_attr_write(file *f, const char *buf, size_t len, loff_t *ppos)
{
    return DEBUGFS_GUARDED(f, simple_attr_write(f, buf, len, ppos));
}

ssize_t debugfs_attr_write_signed(file *f, const char *buf, size_t len, loff_t *ppos)
{
    return DEBUGFS_GUARDED(f, simple_attr_write_signed(f, buf, len, ppos));
}

namespace {
using attr_get_t = int (*)(void *, u64 *);
using attr_set_t = int (*)(void *, u64);
using attr_write_t = ssize_t (*)(file *, const char *, size_t, loff_t *);

template <typename T> int value_get(void *data, u64 *val)
{
    *val = *static_cast<T *>(data);
    return 0;
}
template <typename T> int value_set(void *data, u64 val)
{
    *static_cast<T *>(data) = static_cast<T>(val);
    return 0;
}
int atomic_value_get(void *data, u64 *val)
{
    *val = static_cast<u64>(static_cast<s64>(atomic_read(static_cast<atomic_t *>(data))));
    return 0;
}
int atomic_value_set(void *data, u64 val)
{
    atomic_set(static_cast<atomic_t *>(data), static_cast<int>(val));
    return 0;
}

constexpr char fmt_dec[] = "%llu\n";
constexpr char fmt_x8[] = "0x%02llx\n";
constexpr char fmt_x16[] = "0x%04llx\n";
constexpr char fmt_x32[] = "0x%08llx\n";
constexpr char fmt_x64[] = "0x%016llx\n";
constexpr char fmt_signed[] = "%lld\n";

template <attr_get_t G, attr_set_t S, const char *F> int value_open(inode *in, file *f)
{
    return simple_attr_open(in, f, G, S, F);
}

template <attr_get_t G, attr_set_t S, const char *F, attr_write_t W>
constexpr file_operations value_fops = {
    .llseek = no_llseek,
    .read = debugfs_attr_read,
    .write = W,
    .open = value_open<G, S, F>,
    .release = simple_attr_release,
};

// The read-only, write-only or read-write table, by the mode's bits.
template <attr_get_t G, attr_set_t S, const char *F, attr_write_t W = debugfs_attr_write>
void value_create(const char *name, umode_t mode, dentry *parent, void *value)
{
    const file_operations *fops = !(mode & 0222)   ? &value_fops<G, nullptr, F, W>
                                  : !(mode & 0444) ? &value_fops<nullptr, S, F, W>
                                                   : &value_fops<G, S, F, W>;
    (void)debugfs_create_file_unsafe(name, mode, parent, value, fops);
}
} // namespace

void debugfs_create_u8(const char *name, umode_t mode, dentry *parent, u8 *value)
{
    value_create<value_get<u8>, value_set<u8>, fmt_dec>(name, mode, parent, value);
}
void debugfs_create_u16(const char *name, umode_t mode, dentry *parent, u16 *value)
{
    value_create<value_get<u16>, value_set<u16>, fmt_dec>(name, mode, parent, value);
}
void debugfs_create_u32(const char *name, umode_t mode, dentry *parent, u32 *value)
{
    value_create<value_get<u32>, value_set<u32>, fmt_dec>(name, mode, parent, value);
}
void debugfs_create_u64(const char *name, umode_t mode, dentry *parent, u64 *value)
{
    value_create<value_get<u64>, value_set<u64>, fmt_dec>(name, mode, parent, value);
}
void debugfs_create_ulong(const char *name, umode_t mode, dentry *parent, unsigned long *value)
{
    value_create<value_get<unsigned long>, value_set<unsigned long>, fmt_dec>(name, mode, parent, value);
}
void debugfs_create_size_t(const char *name, umode_t mode, dentry *parent, size_t *value)
{
    value_create<value_get<size_t>, value_set<size_t>, fmt_dec>(name, mode, parent, value);
}
void debugfs_create_x8(const char *name, umode_t mode, dentry *parent, u8 *value)
{
    value_create<value_get<u8>, value_set<u8>, fmt_x8>(name, mode, parent, value);
}
void debugfs_create_x16(const char *name, umode_t mode, dentry *parent, u16 *value)
{
    value_create<value_get<u16>, value_set<u16>, fmt_x16>(name, mode, parent, value);
}
void debugfs_create_x32(const char *name, umode_t mode, dentry *parent, u32 *value)
{
    value_create<value_get<u32>, value_set<u32>, fmt_x32>(name, mode, parent, value);
}
void debugfs_create_x64(const char *name, umode_t mode, dentry *parent, u64 *value)
{
    value_create<value_get<u64>, value_set<u64>, fmt_x64>(name, mode, parent, value);
}
void debugfs_create_atomic_t(const char *name, umode_t mode, dentry *parent, atomic_t *value)
{
    value_create<atomic_value_get, atomic_value_set, fmt_signed, debugfs_attr_write_signed>(name, mode, parent,
                                                                                           value);
}

// ---- booleans ----

ssize_t debugfs_read_file_bool(file *f, char *buf, size_t count, loff_t *ppos)
{
    dentry *d = file_dentry_of(f);
    int r = debugfs_file_get(d);
    if (r)
        return r;
    bool v = *static_cast<bool *>(file_inode(f)->i_private);
    debugfs_file_put(d);
    char text[2] = {v ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(buf, count, ppos, text, 2);
}

// A word that does not parse changes nothing and still consumes the count.
ssize_t debugfs_write_file_bool(file *f, const char *buf, size_t count, loff_t *)
{
    bool v;
    if (kstrtobool_from_user(buf, count, &v))
        return static_cast<ssize_t>(count);
    dentry *d = file_dentry_of(f);
    int r = debugfs_file_get(d);
    if (r)
        return r;
    *static_cast<bool *>(file_inode(f)->i_private) = v;
    debugfs_file_put(d);
    return static_cast<ssize_t>(count);
}

namespace {
constexpr file_operations bool_fops = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};
constexpr file_operations bool_ro_fops = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .open = simple_open,
};
constexpr file_operations bool_wo_fops = {
    .llseek = default_llseek,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};
} // namespace

void debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value)
{
    const file_operations *fops = !(mode & 0222) ? &bool_ro_fops : !(mode & 0444) ? &bool_wo_fops : &bool_fops;
    (void)debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

// ---- blobs ----

static ssize_t debugfs_blob_read(file *f, char *buf, size_t count, loff_t *ppos)
{
    dentry *d = file_dentry_of(f);
    int r = debugfs_file_get(d);
    if (r)
        return r;
    auto *blob = static_cast<debugfs_blob *>(file_inode(f)->i_private);
    ssize_t n = simple_read_from_buffer(buf, count, ppos, blob->data, blob->size);
    debugfs_file_put(d);
    return n;
}

static constexpr file_operations blob_fops = {
    .llseek = default_llseek,
    .read = debugfs_blob_read,
    .open = simple_open,
};

dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob *blob)
{
    return debugfs_create_file_unsafe(name, mode, parent, blob, &blob_fops);
}

// ---- 32-bit arrays: a text snapshot taken at open ----

namespace {
struct array_text {
    size_t len;
    char text[];
};
} // namespace

static int debugfs_u32_array_open(inode *in, file *f)
{
    auto *list = static_cast<debugfs_u32_list *>(in->i_private);
    size_t size = static_cast<size_t>(list->n_elements) * 11 + 1;
    auto *t = static_cast<array_text *>(kmalloc(sizeof(array_text) + size, GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    size_t len = 0;
    t->text[0] = '\0';
    for (u32 i = 0; i < list->n_elements; i++)
        len += scnprintf(t->text + len, size - len, "%u%c", list->array[i],
                         i + 1 == list->n_elements ? '\n' : ' ');
    t->len = len;
    f->private_data = t;
    return nonseekable_open(in, f);
}

static ssize_t debugfs_u32_array_read(file *f, char *buf, size_t count, loff_t *ppos)
{
    auto *t = static_cast<array_text *>(f->private_data);
    return simple_read_from_buffer(buf, count, ppos, t->text, t->len);
}

static int debugfs_u32_array_release(inode *, file *f)
{
    kfree(f->private_data);
    return 0;
}

static constexpr file_operations u32_array_fops = {
    .llseek = no_llseek,
    .read = debugfs_u32_array_read,
    .open = debugfs_u32_array_open,
    .release = debugfs_u32_array_release,
};

void debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, debugfs_u32_list *list)
{
    (void)debugfs_create_file_unsafe(name, mode, parent, list, &u32_array_fops);
}

// ---- register sets ----

void debugfs_print_regs32(seq_file *s, const debugfs_reg_desc *regs, int nregs, void *base, const char *prefix)
{
    for (int i = 0; i < nregs; i++, regs++) {
        if (prefix)
            seq_printf(s, "%s", prefix);
        seq_printf(s, "%s = 0x%08x\n", regs->name, ioread32(static_cast<char *>(base) + regs->offset));
        if (seq_has_overflowed(s))
            break;
    }
}

static int debugfs_regset32_show(seq_file *s, void *)
{
    auto *set = static_cast<debugfs_reg_set *>(s->private_data);
    debugfs_print_regs32(s, set->regs, set->nregs, set->base, "");
    return 0;
}

void debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_reg_set *regset)
{
    (void)debugfs_create_file(name, mode, parent, regset, &single_show_fops<debugfs_regset32_show>);
}

namespace {

struct debugfs_devm_rec {
    int (*read)(seq_file *s, void *data);
    device *dev;
};

int devm_entry_show(seq_file *s, void *)
{
    auto *rec = static_cast<debugfs_devm_rec *>(s->private_data);
    return rec->read(s, rec->dev);
}

} // namespace

void debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent, int (*read)(seq_file *s, void *data))
{
    if (IS_ERR(parent))
        return;
    auto *rec = static_cast<debugfs_devm_rec *>(devm_kzalloc(dev, sizeof(debugfs_devm_rec), GFP_KERNEL));
    if (!rec)
        return;
    rec->read = read;
    rec->dev = dev;
    (void)debugfs_create_file(name, 0444, parent, rec, &single_show_fops<devm_entry_show>);
}
