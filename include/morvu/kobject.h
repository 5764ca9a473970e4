// Kernel objects: reference-counted named nodes that each own a sysfs
// directory once added, and sets of them that decide their members'
// uevents. Never freed directly: the last kobject_put calls the type's
// release.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/refcount.h>
#include <morvu/sysfs.h>
#include <morvu/gfp.h>

struct kset;
struct kernfs_node;
struct kobj_ns_type_ops;
struct uevent_env;

struct kobject_type_ops {
    void (*release)(kobject *kobj);
    const struct sysfs_ops *sysfs_ops;
    attribute **default_attrs;
    const attribute_group **default_groups;
    const kobj_ns_type_ops *(*child_ns_type)(kobject *kobj);
    const void *(*namespace_tag)(kobject *kobj);
    void (*get_ownership)(kobject *kobj, kuid_t *uid, kgid_t *gid);
};

struct kobject {
    const char *name; // constant of the image or an owned copy
    list_head entry;  // on the kset's member list
    kobject *parent;  // counted while in sysfs
    struct kset *kset;
    const kobject_type_ops *ktype;
    kernfs_node *sd; // counted while in sysfs
    refcount_t kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};
static_assert(sizeof(void *) != 4 || sizeof(kobject) == 36, "kobject is nine words");

struct kset_event_ops {
    int (*filter)(kset *kset, kobject *kobj);
    const char *(*name)(kset *kset, kobject *kobj);
    int (*uevent)(kset *kset, kobject *kobj, uevent_env *env);
};

struct kset {
    list_head list;
    spinlock_t list_lock;
    kobject kobj;
    const kset_event_ops *uevent_ops;
};

enum kobj_ns_type { KOBJ_NS_TYPE_NONE = 0, KOBJ_NS_TYPE_NET, KOBJ_NS_TYPES };

struct sock;
struct kobj_ns_type_ops {
    kobj_ns_type type;
    bool (*current_may_mount)();
    void *(*grab_current_ns)();
    const void *(*netlink_ns)(sock *sk);
    const void *(*initial_ns)();
    void (*drop_ns)(void *tag);
};

struct kobject_attribute {
    attribute attr;
    ssize_t (*show)(kobject *kobj, kobject_attribute *attr, char *buf);
    ssize_t (*store)(kobject *kobj, kobject_attribute *attr, const char *buf, size_t count);
};

extern const sysfs_ops kobj_sysfs_ops;
extern const kobject_type_ops plain_kobject_type;
extern const kobject_type_ops kset_type_ops;
extern kobject *kernel_kobj;

inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }

void kobject_init(kobject *kobj, const kobject_type_ops *ktype);
[[nodiscard]] __printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
[[nodiscard]] __printf(2, 0) int kobject_name_vformat(kobject *kobj, const char *fmt, va_list vargs);
[[nodiscard]] __printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(kobject *kobj, const kobject_type_ops *ktype, kobject *parent,
                                                      const char *fmt, ...);
[[nodiscard]] int kobject_add_internal(kobject *kobj);
kobject *kobject_create_and_add(const char *name, kobject *parent);

// Out of line so the inline get and put stay short: the warning for a count
// taken on an object never initialised, and the release of an object whose
// last reference went (then of each parent whose last one goes with it).
void kobject_warn_uninitialized(const kobject *kobj, const char *op);
void kobject_release_last(kobject *kobj);

inline kobject *kobject_get(kobject *kobj)
{
    if (kobj) {
        if (unlikely(!kobj->state_initialized))
            kobject_warn_uninitialized(kobj, "kobject_get");
        refcount_inc(&kobj->kref);
    }
    return kobj;
}
[[nodiscard]] kobject *kobject_get_unless_zero(kobject *kobj);

inline void kobject_put(kobject *kobj)
{
    if (kobj) {
        if (unlikely(!kobj->state_initialized))
            kobject_warn_uninitialized(kobj, "kobject_put");
        if (refcount_dec_and_test(&kobj->kref))
            kobject_release_last(kobj);
    }
}
void kobject_del(kobject *kobj);
char *kobject_get_path(const kobject *kobj, gfp_t gfp);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(kobject *kobj, kobject *new_parent);
void kobject_owner_ids(kobject *kobj, kuid_t *uid, kgid_t *gid);

void kset_prepare(kset *k);
[[nodiscard]] int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_event_ops *uevent_ops, kobject *parent);
kobject *kset_find_obj(kset *k, const char *name);
inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
inline void kset_put(kset *k) { kobject_put(&k->kobj); }

[[nodiscard]] int kobj_ns_type_install(const kobj_ns_type_ops *ops);
bool kobj_ns_may_mount(kobj_ns_type type);
void *kobj_ns_grab_current(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void *ns);
const kobj_ns_type_ops *kobject_ns_ops(const kobject *kobj);
const void *kobject_ns_tag(kobject *kobj);

// Uevents.
#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048
#define UEVENT_HELPER_PATH_LEN 256

enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_BIND,
    KOBJ_UNBIND,
};

struct uevent_env {
    char *argv[3];
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

extern char uevent_helper_path[UEVENT_HELPER_PATH_LEN];
extern u64 uevent_sequence_number;

[[nodiscard]] __printf(2, 3) int add_uevent_var(uevent_env *env, const char *fmt, ...);
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[]);
int kobject_uevent(kobject *kobj, kobject_action action);
[[nodiscard]] int kobject_synthetic_uevent(kobject *kobj, const char *buf, size_t count);
u64 uevent_next_seqnum();

// A network namespace's uevent socket (netlink protocol 15, group 1).
struct sock;
struct skbuff;
struct uevent_socket_entry {
    list_head list; // on the list of initial-user-namespace sockets
    sock *sk;
};
// Sends a prepared message to every listed uevent socket and frees it: 0
// or the first send error.
int broadcast_uevent(skbuff *skb, u32 portid, u32 group, gfp_t allocation);
int uevent_start();
