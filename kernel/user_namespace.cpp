// The initial user namespace and the id maps every id crossing the user
// boundary goes through.
#include <morvu/cred.h>
#include <morvu/bug.h>
#include <morvu/key.h>

constexpr userns_id_map IDENTITY_MAP = {1, {{0, 0, 4294967295u}, {}, {}, {}, {}}};

constinit user_namespace init_user_ns = {
    .uid_map = IDENTITY_MAP,
    .gid_map = IDENTITY_MAP,
    .count = {3},
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .inum = 0xeffffffd,
    .flags = USERNS_SETGROUPS_ALLOWED,
    .parent_could_setfcap = false,
    .ucounts = nullptr,
    .sysctls = nullptr,
    .sysctl_table = nullptr,
    .ucount_max = {},
    .keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
    .user_keyring_register = nullptr,
    .keyring_sem = RW_SEM_INITIALIZER(init_user_ns.keyring_sem),
};

constinit int overflowuid = 65534;
constinit int overflowgid = 65534;
constinit int fs_overflowuid = 65534;
constinit int fs_overflowgid = 65534;

user_namespace *get_user_ns(user_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}

void put_user_ns(user_namespace *ns)
{
    if (ns && atomic_dec_and_test(&ns->count))
        __put_user_ns(ns);
}

// Only the initial namespace exists, and it is never released.
void __put_user_ns(user_namespace *ns)
{
    if (WARN_ON_ONCE(ns == &init_user_ns))
        return;
    key_user_ns_release(ns);
}

// The id one level down for id, or the invalid id.
static u32 map_id_down(const userns_id_map *map, u32 id)
{
    for (u32 i = 0; i < map->nr_extents && i < 5; i++) {
        const userns_id_extent &e = map->extent[i];
        if (id >= e.first && id - e.first <= e.count - 1)
            return e.lower_first + (id - e.first);
    }
    return 0xffffffffu;
}

static u32 map_id_up(const userns_id_map *map, u32 id)
{
    for (u32 i = 0; i < map->nr_extents && i < 5; i++) {
        const userns_id_extent &e = map->extent[i];
        if (id >= e.lower_first && id - e.lower_first <= e.count - 1)
            return e.first + (id - e.lower_first);
    }
    return 0xffffffffu;
}

kuid_t make_kuid(const user_namespace *ns, u32 uid) { return map_id_down(&ns->uid_map, uid); }
kgid_t make_kgid(const user_namespace *ns, u32 gid) { return map_id_down(&ns->gid_map, gid); }
u32 from_kuid(const user_namespace *ns, kuid_t uid) { return map_id_up(&ns->uid_map, uid); }
u32 from_kgid(const user_namespace *ns, kgid_t gid) { return map_id_up(&ns->gid_map, gid); }

u32 from_kuid_munged(const user_namespace *ns, kuid_t kuid)
{
    u32 uid = from_kuid(ns, kuid);
    return uid == 0xffffffffu ? (u32)overflowuid : uid;
}

u32 from_kgid_munged(const user_namespace *ns, kgid_t kgid)
{
    u32 gid = from_kgid(ns, kgid);
    return gid == 0xffffffffu ? (u32)overflowgid : gid;
}

bool kuid_has_mapping(const user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != 0xffffffffu; }
bool kgid_has_mapping(const user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != 0xffffffffu; }

bool user_ns_setgroups_allowed(const user_namespace *ns) { return ns->flags & USERNS_SETGROUPS_ALLOWED; }

bool in_userns(const user_namespace *ancestor, const user_namespace *child)
{
    for (const user_namespace *ns = child; ns; ns = ns->parent) {
        if (ns == ancestor)
            return true;
        if (ns->level <= ancestor->level)
            return false;
    }
    return false;
}
