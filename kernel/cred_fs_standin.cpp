// Stand-in for the file-system side of credentials: root, unless a test
// installed another identity for the current task.
#include <morvu/cred_standin.h>

constinit const cred_fs_identity *cred_fs_override;

kuid_t current_fsuid() { return cred_fs_override ? cred_fs_override->fsuid : 0; }
kgid_t current_fsgid() { return cred_fs_override ? cred_fs_override->fsgid : 0; }

bool in_group_p(kgid_t gid)
{
    if (!cred_fs_override)
        return gid == 0;
    if (gid == cred_fs_override->fsgid)
        return true;
    for (unsigned i = 0; i < cred_fs_override->ngroups && i < 8; i++)
        if (cred_fs_override->groups[i] == gid)
            return true;
    return false;
}

user_namespace *current_user_ns() { return &init_user_ns; }

bool ns_capable(user_namespace *, int cap)
{
    if (!cred_fs_override)
        return true;
    return cap >= 0 && cap < 64 && (cred_fs_override->caps >> cap) & 1;
}

// Only the initial namespace exists: every id is mapped except the invalid one.
bool kuid_has_mapping(const user_namespace *, kuid_t uid) { return uid != 0xffffffffu; }
bool kgid_has_mapping(const user_namespace *, kgid_t gid) { return gid != 0xffffffffu; }

bool capable_wrt_inode_uidgid(const inode *, int cap) { return ns_capable(&init_user_ns, cap); }
