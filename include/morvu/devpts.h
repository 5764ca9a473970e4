// Devpts: one instance per mount, holding the "ptmx" node and one node per
// open Unix98 pseudo-terminal, with its own index space and options.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/idr.h>
#include <morvu/cred.h>

struct file;
struct dentry;
struct mount;
struct super_block;
struct seq_file;
struct fs_type;
using umode_t = unsigned short;

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr int DEVPTS_MAX_INDEXES = 1048576;
constexpr unsigned int DEVPTS_SLAVE_MAJOR = 136;
constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;
constexpr umode_t DEVPTS_DEFAULT_PTMX_MODE = 0000;

struct devpts_options {
    int setuid;
    int setgid;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    umode_t ptmxmode;
    int reserve;
    int max;
};

struct devpts_instance {
    ida allocator;
    devpts_options options;
    super_block *sb;
    dentry *ptmx_dentry;
};

// kernel/pty/{max,reserve,nr}.
extern int pty_limit;
extern int pty_reserve;
extern atomic_t pty_count;

constexpr int DEVPTS_PARSE_MOUNT = 1, DEVPTS_PARSE_REMOUNT = 2;
// Parses a writable option text (null: none); items before a failing one
// stay applied.
[[nodiscard]] int devpts_parse_options(char *data, int op, devpts_options *opts);
int devpts_show_opts(seq_file *m, dentry *root);

int devpts_start();
devpts_instance *devpts_instance_get(file *ptmx);
void devpts_fs_release(devpts_instance *fsi);
mount *devpts_find_mount(file *ptmx, devpts_instance *fsi);
[[nodiscard]] int devpts_index_alloc(devpts_instance *fsi);
void devpts_index_free(devpts_instance *fsi, int idx);
dentry *devpts_pty_node_new(devpts_instance *fsi, int index, void *priv);
void *devpts_pty_data(dentry *d);
void devpts_pty_node_kill(dentry *d);
extern fs_type devpts_fs_type;
