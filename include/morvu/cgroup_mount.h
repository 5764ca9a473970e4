// Control groups: the mount context both file-system types fill, and the
// v1 hierarchies' mount-time operations.
#pragma once
#include <morvu/cgroup.h>
#include <morvu/fs_context.h>
#include <morvu/kernfs.h>

// Keeps a mount's choices in one cgroup_mount_context hung on fs_private of the generic
// fs_context, so that steps handed only the fs_context can reach them through cgroup_fc2context.
// Parameters arrive one per cgroup1_param_parse call, which is why rules about their combination
// need a step of their own, cgroup1_options_check.
struct fs_context;
struct fs_parameter;
struct fs_type;

struct cgroup_mount_context {
    kernfs_mount_ctx kfc;
    cgroup_hierarchy_root *root;
    cgroup_ns_record *ns;
    unsigned int flags;
    bool cpuset_clone_children;
    bool none;
    bool all;
    u16 subsys_mask;
    char *name;
    char *release_agent;
};

inline cgroup_mount_context *cgroup_fc2context(fs_context *fc)
{
    // The cast is unchecked: fs_private must already point to a cgroup_mount_context. A null
    // pointer comes back as null.
    return static_cast<cgroup_mount_context *>(fc->fs_private);
}

extern fs_type cgroup_fs_type;
extern const fs_context_ops cgroup1_fs_context_ops;
extern u16 cgroup_no_v1_mask;
extern bool cgroup_no_v1_named;

[[nodiscard]] int cgroup_fs_get_tree_common(fs_context *fc);
void cgroup_mount_ctx_free(fs_context *fc);
bool cgroup1_controller_excluded(int ssid);
[[nodiscard]] int cgroup1_param_parse(fs_context *fc, fs_parameter *param);
[[nodiscard]] int cgroup1_options_check(fs_context *fc);
[[nodiscard]] int cgroup1_tree_get(fs_context *fc);
[[nodiscard]] int cgroup1_remount(fs_context *fc);
int cgroup1_show_mount_options(seq_file *sf, kernfs_hierarchy *kf_root);
int cgroup1_rename_dir(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
// Frees a v1 root once its root cgroup is released.
void cgroup_destroy_root(cgroup_hierarchy_root *root);
