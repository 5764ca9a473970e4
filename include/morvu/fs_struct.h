// A task's root, working directory and umask, shared by threads that share
// their file-system state.
#pragma once
#include <morvu/path.h>
#include <morvu/vfs_seqlock.h>
#include <morvu/spinlock.h>

struct task_struct;

struct fs_struct {
    int users;
    seqcount_t seq;
    spinlock_t lock;
    int umask;
    int in_exec;
    path root;
    path pwd;
};

extern fs_struct init_fs;

void fs_set_root(fs_struct *fs, const path *p);
void fs_set_pwd(fs_struct *fs, const path *p);
// Counted copies of the root and the working directory.
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);
int current_umask();
fs_struct *fs_struct_copy(fs_struct *old);
void fs_struct_free(fs_struct *fs);
void fs_struct_exit(task_struct *tsk);
[[nodiscard]] int unshare_fs_struct();
void fs_replace_refs(const path *old_root, const path *new_root);
void fs_struct_cache_init();
