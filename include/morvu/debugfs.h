// Debugfs: debugging entries published by kernel code on one internal
// mount. Removal waits for guarded calls into a file's operations, so the
// data behind a file may be freed once debugfs_remove returns.
#pragma once
#include <morvu/atomic.h>
#include <morvu/completion.h>
#include <morvu/types.h>

struct dentry;
struct file;
struct inode;
struct seq_file;
struct device;
struct file_operations;
struct fs_type;
using umode_t = unsigned short;

// Permission word bits.
constexpr unsigned int DEBUGFS_API_ALLOWED = 0x1;
constexpr unsigned int DEBUGFS_MOUNT_ALLOWED = 0x2;
// In a file dentry's private word: the real operations, no guard yet.
constexpr uintptr_t DEBUGFS_FSDATA_DIRECT = 0x1;
constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;

extern unsigned int debugfs_allow_bits;
extern fs_type debugfs_fs_type;

struct mount;
// Called when the automount point is followed; the mount to cross into.
using debugfs_automount_t = mount *(*)(dentry *d, void *data);

struct debugfs_file_guard {
    const file_operations *real_fops;
    union {
        atomic_t active_users;
        debugfs_automount_t automount; // of an automount point
    };
    completion_event drained;
};

struct debugfs_blob {
    void *data;
    unsigned long size;
};

struct debugfs_u32_list {
    u32 *array;
    u32 n_elements;
};

struct debugfs_reg_desc {
    const char *name;
    unsigned long offset;
};

struct debugfs_reg_set {
    const debugfs_reg_desc *regs;
    int nregs;
    void *base;
    device *dev;
};

// Creation returns an error pointer on failure (-EPERM, -ENOENT, -EEXIST,
// -ENOMEM); an error-pointer parent is handed back.
bool debugfs_initialized();
dentry *debugfs_create_dir(const char *name, dentry *parent);
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data, const file_operations *fops);
dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, dentry *parent, void *data,
                                   const file_operations *fops);
dentry *debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                                 const file_operations *fops, loff_t size);
dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target);
dentry *debugfs_lookup(const char *name, dentry *parent);
void debugfs_remove(dentry *d);
void debugfs_lookup_and_remove(const char *name, dentry *parent);
int debugfs_boot_option(char *value);

// Guarded access to a file's data (open-only proxy owners call these).
[[nodiscard]] int debugfs_file_get(dentry *d);
void debugfs_file_put(dentry *d);
const file_operations *debugfs_real_fops(const file *f);

ssize_t debugfs_attr_read(file *f, char *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write(file *f, const char *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write_signed(file *f, const char *buf, size_t len, loff_t *ppos);
ssize_t debugfs_read_file_bool(file *f, char *buf, size_t count, loff_t *ppos);
ssize_t debugfs_write_file_bool(file *f, const char *buf, size_t count, loff_t *ppos);

void debugfs_create_u8(const char *name, umode_t mode, dentry *parent, u8 *value);
void debugfs_create_u16(const char *name, umode_t mode, dentry *parent, u16 *value);
void debugfs_create_u32(const char *name, umode_t mode, dentry *parent, u32 *value);
void debugfs_create_u64(const char *name, umode_t mode, dentry *parent, u64 *value);
void debugfs_create_ulong(const char *name, umode_t mode, dentry *parent, unsigned long *value);
void debugfs_create_size_t(const char *name, umode_t mode, dentry *parent, size_t *value);
void debugfs_create_x8(const char *name, umode_t mode, dentry *parent, u8 *value);
void debugfs_create_x16(const char *name, umode_t mode, dentry *parent, u16 *value);
void debugfs_create_x32(const char *name, umode_t mode, dentry *parent, u32 *value);
void debugfs_create_x64(const char *name, umode_t mode, dentry *parent, u64 *value);
void debugfs_create_atomic_t(const char *name, umode_t mode, dentry *parent, atomic_t *value);
void debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value);
dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob *blob);
void debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, debugfs_u32_list *list);
void debugfs_print_regs32(seq_file *s, const debugfs_reg_desc *regs, int nregs, void *base, const char *prefix);
void debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_reg_set *regset);

dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t fn, void *data);
// Moves old_dentry from old_dir to new_dir under new_name: the moved dentry
// or an error pointer.
dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name);

struct device;
// A read-only seq file whose one record read(s, dev) produces; its record
// goes with the device's managed resources.
void debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                 int (*read)(seq_file *s, void *data));
