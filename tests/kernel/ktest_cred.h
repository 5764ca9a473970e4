// Runs a test under another file-system identity: assigning an identity
// overrides the current task's credentials with it, null goes back.
#pragma once
#include <morvu/cred.h>
#include <morvu/bug.h>

struct cred_fs_identity {
    kuid_t fsuid;
    kgid_t fsgid;
    unsigned ngroups;
    kgid_t groups[8];
    unsigned long long caps; // bit per capability
};

class ktest_cred_switch {
public:
    constexpr ktest_cred_switch() = default;
    ktest_cred_switch(const ktest_cred_switch &) = delete;
    ktest_cred_switch &operator=(const cred_fs_identity *id)
    {
        if (saved_) {
            revert_creds(saved_);
            saved_ = nullptr;
        }
        if (!id)
            return *this;
        credentials *c = prepare_creds();
        BUG_ON(!c);
        c->uid = c->euid = c->suid = c->fsuid = id->fsuid;
        c->gid = c->egid = c->sgid = c->fsgid = id->fsgid;
        const unsigned n = id->ngroups < 8 ? id->ngroups : 8;
        group_list *g = groups_alloc((int)n);
        BUG_ON(!g);
        for (unsigned i = 0; i < n; i++)
            g->gid[i] = id->groups[i];
        groups_sort(g);
        set_groups(c, g);
        put_group_list(g);
        const cap_set caps = {{(u32)id->caps, (u32)(id->caps >> 32) & CAP_WORD1_VALID}};
        c->cap_effective = c->cap_permitted = caps;
        saved_ = override_creds(c);
        put_cred(c);
        return *this;
    }

private:
    const credentials *saved_ = nullptr;
};
inline constinit ktest_cred_switch cred_fs_override;
