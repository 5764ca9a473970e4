// Stand-in for mount propagation until peer groups and slaves are built:
// exact for trees without shared mounts, which are all there are so far.
#include <morvu/mount.h>

int propagate_new_mount(mount *, mountpoint_rec *, mount *, list_head *) { return 0; }
void propagate_tree_umount(list_head *) {}
void propagate_unlock_children(mount *) {}

// Busy when the mount is referenced beyond what the tree itself holds or has
// children.
bool propagate_busy_check(mount *m, int refcnt)
{
    if (!list_empty(&m->mnt_mounts))
        return true;
    return mount_count_read(m) > refcnt;
}

int peer_group_ids_assign(mount *, mount *) { return 0; }
void peer_group_ids_release(mount *, mount *) {}

void mount_set_propagation(mount *m, int type)
{
    if (type == MS_PROP_PRIVATE) {
        m->mnt_flags &= ~MNTF_SHARED;
        m->mnt_group_id = 0;
    }
}
