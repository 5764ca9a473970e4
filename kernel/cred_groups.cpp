// Supplementary group lists: allocation, sorting, search and the two calls
// that read and replace the current task's list.
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>
#include <morvu/mm_util.h>
#include <morvu/sort.h>
#include <morvu/uaccess.h>
#include <morvu/errno.h>

constexpr unsigned int NGROUPS_MAX = 65536;

constinit group_list empty_group_list = {.usage = {2}, .ngroups = 0};

group_list *groups_alloc(int count)
{
    const size_t size = sizeof(group_list) + sizeof(kgid_t) * (size_t)count;
    auto *g = static_cast<group_list *>(__kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY));
    if (!g)
        g = static_cast<group_list *>(__vmalloc(size, GFP_KERNEL_ACCOUNT));
    if (!g)
        return nullptr;
    atomic_set(&g->usage, 1);
    g->ngroups = count;
    return g;
}

void groups_free(group_list *g) { kvfree(g); }

void put_group_list(group_list *g)
{
    if (atomic_dec_and_test(&g->usage))
        groups_free(g);
}

static int gid_cmp(const kgid_t *a, const kgid_t *b) { return *a < *b ? -1 : *a > *b ? 1 : 0; }

void groups_sort(group_list *g) { sort_items(g->gid, (size_t)g->ngroups, gid_cmp); }

bool group_list_contains(const group_list *g, kgid_t gid)
{
    if (!g)
        return false;
    unsigned int low = 0, high = (unsigned int)g->ngroups;
    while (low < high) {
        unsigned int mid = (low + high) / 2;
        kgid_t probe = g->gid[mid];
        if (gid > probe)
            low = mid + 1;
        else if (gid < probe)
            high = mid;
        else
            return true;
    }
    return false;
}

void set_groups(credentials *c, group_list *g)
{
    put_group_list(c->groups);
    c->groups = get_group_list(g);
}

int set_current_groups(group_list *g)
{
    credentials *c = prepare_creds();
    if (!c)
        return -ENOMEM;
    set_groups(c, g);
    return commit_creds(c);
}

bool in_group_p(kgid_t gid)
{
    const credentials *c = current_cred();
    return gid == c->fsgid || group_list_contains(c->groups, gid);
}

bool in_egroup_p(kgid_t gid)
{
    const credentials *c = current_cred();
    return gid == c->egid || group_list_contains(c->groups, gid);
}

long getgroups_syscall(int size, kgid_t *list)
{
    if (size < 0)
        return -EINVAL;
    const credentials *c = current_cred();
    const group_list *g = c->groups;
    const int n = g->ngroups;
    if (size == 0)
        return n;
    if (size < n)
        return -EINVAL;
    for (int i = 0; i < n; i++) {
        const u32 gid = from_kgid_munged(c->user_ns, g->gid[i]);
        if (_copy_to_user(list + i, &gid, sizeof(gid)))
            return -EFAULT;
    }
    return n;
}

long setgroups_syscall(int size, const kgid_t *list)
{
    user_namespace *ns = current_user_ns();
    if (!ns_capable_setid(ns, CAP_SETGID) || !user_ns_setgroups_allowed(ns))
        return -EPERM;
    if ((unsigned int)size > NGROUPS_MAX)
        return -EINVAL;
    group_list *g = groups_alloc(size);
    if (!g)
        return -ENOMEM;
    for (int i = 0; i < size; i++) {
        u32 gid;
        if (_copy_from_user(&gid, list + i, sizeof(gid))) {
            put_group_list(g);
            return -EFAULT;
        }
        g->gid[i] = make_kgid(ns, gid);
        if (g->gid[i] == INVALID_GID) {
            put_group_list(g);
            return -EINVAL;
        }
    }
    groups_sort(g);
    int err = set_current_groups(g);
    put_group_list(g);
    return err;
}
