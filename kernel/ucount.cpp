// Per-namespace counts of what each user owns, charged along the chain of
// namespaces, and the "user" sysctl directory that shows the limits.
#include <morvu/cred.h>
#include <morvu/sysctl.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

// Keeps one entry per pair of namespace and uid in a hash table, and charges an object to that
// entry and to the ones above it, reached through ns->ucounts. A successful charge holds one use
// of the first entry, so it must be paired with one uncharge of the returned entry and the same
// type. Masked interrupts guard the table and the use counts, while the per-type counts are
// atomics. The limits tested are the ucount_max values that the sysctl half exposes through a
// table per namespace.
constexpr unsigned int UCOUNTS_HASHTABLE_BITS = 7;

static constinit hlist_head ucounts_hashtable[1u << UCOUNTS_HASHTABLE_BITS] = {};

static hlist_head *ucounts_hashentry(const user_namespace *ns, kuid_t uid)
{
    // The top 7 bits of the 32-bit product pick one of 128 buckets: key 1 gives 48 and key 2 gives
    // 97.
    const u32 key = (u32)(reinterpret_cast<uintptr_t>(ns) + uid);
    return &ucounts_hashtable[(key * 0x61c88647u) >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

// Interrupts masked.
static ucount_entry *ucount_find(const user_namespace *ns, kuid_t uid, hlist_head *h)
{
    for (hlist_node *n = h->first; n; n = n->next) {
        ucount_entry *uc = container_of(n, ucount_entry, node);
        if (uc->ns == ns && uc->uid == uid)
            return uc;
    }
    return nullptr;
}

// The entry with one more use, or null at the use limit or without memory.
static ucount_entry *ucount_entry_get(user_namespace *ns, kuid_t uid)
{
    hlist_head *h = ucounts_hashentry(ns, uid);
    unsigned long flags = arch_local_irq_save();
    ucount_entry *uc = ucount_find(ns, uid, h);
    if (!uc) {
        // A GFP_KERNEL allocation may sleep, so the mask is lifted for it. The same pair may be
        // added meanwhile, hence the second search before inserting.
        arch_local_irq_restore(flags);
        auto *nu = static_cast<ucount_entry *>(kzalloc(sizeof(ucount_entry), GFP_KERNEL));
        if (!nu)
            return nullptr;
        nu->ns = ns;
        nu->uid = uid;
        flags = arch_local_irq_save();
        uc = ucount_find(ns, uid, h);
        if (uc) {
            kfree(nu);
        } else {
            hlist_add_head(&nu->node, h);
            uc = nu;
        }
    }
    if (uc->count == 0x7fffffff)
        uc = nullptr;
    else
        uc->count++;
    arch_local_irq_restore(flags);
    return uc;
}

// The last put unlinks the entry in the same masked section that brings its count to zero, so no
// lookup can find an entry about to be freed.
static void ucount_entry_put(ucount_entry *uc)
{
    bool dead;
    {
        irq_save_guard irq;
        dead = --uc->count == 0;
        if (dead)
            hlist_del_init(&uc->node);
    }
    if (dead)
        kfree(uc);
}

// Counts one more object unless the count is at max.
static bool ucount_inc_below(atomic_t *v, int max)
{
    int c = atomic_read(v);
    for (;;) {
        if (c >= max)
            return false;
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        // The failed exchange returned the current value, which is tested against max again. With
        // max 5 and count 4, one of two racing callers makes it 5 and the other is refused.
        c = old;
    }
}

ucount_entry *ucount_charge(user_namespace *ns, kuid_t uid, int type)
{
    ucount_entry *uc = ucount_entry_get(ns, uid);
    if (!uc)
        return nullptr;
    ucount_entry *iter;
    for (iter = uc; iter; iter = iter->ns->ucounts) {
        if (!ucount_inc_below(&iter->ucount[type], READ_ONCE(iter->ns->ucount_max[type])))
            break;
    }
    if (!iter)
        return uc;
    // Takes back only the levels already counted. If the third level is full, the first two are
    // decremented and the third, where iter stopped, is left alone.
    for (ucount_entry *undo = uc; undo != iter; undo = undo->ns->ucounts)
        atomic_dec(&undo->ucount[type]);
    ucount_entry_put(uc);
    return nullptr;
}

void ucount_uncharge(ucount_entry *uc, int type)
{
    for (ucount_entry *iter = uc; iter; iter = iter->ns->ucounts) {
        int c = atomic_read(&iter->ucount[type]);
        // A level already at zero is warned about and skipped, and the walk goes on to the levels
        // above.
        if (c == 0) {
            WARN_ON_ONCE(true);
            continue;
        }
        atomic_dec(&iter->ucount[type]);
    }
    // This comes last because it may free uc, where the walk begins.
    ucount_entry_put(uc);
}

// The "user" directory: each namespace sees its own limits.
static sysctl_set *userns_sysctl_set_lookup(sysctl_root *);
static int userns_sysctl_permissions(sysctl_table_header *head, const sysctl_entry *e);

static constinit sysctl_root user_sysctl_root = {
    .default_set = {},
    .lookup = userns_sysctl_set_lookup,
    .set_ownership = nullptr,
    .permissions = userns_sysctl_permissions,
};

struct userns_sysctls {
    sysctl_set set;
    sysctl_entry table[UCOUNT_COUNTS + 1];
};
static constinit userns_sysctls init_userns_sysctls = {};

// A child name space's directory is allocated with it; its table field
// points into the record.
static userns_sysctls *userns_sysctls_of(const user_namespace *ns)
{
    if (ns == &init_user_ns)
        return &init_userns_sysctls;
    return ns->sysctl_table ? container_of(ns->sysctl_table, userns_sysctls, table[0]) : nullptr;
}

static sysctl_set *userns_sysctl_set_lookup(sysctl_root *)
{
    userns_sysctls *s = userns_sysctls_of(current_user_ns());
    return s ? &s->set : nullptr;
}

static int userns_sysctl_set_visible(sysctl_set *set) { return set == userns_sysctl_set_lookup(&user_sysctl_root); }

// Group and other bits are made equal to the owner's, so the caller's class does not matter. Mode
// 0644 becomes 0666 with CAP_SYS_RESOURCE and 0444 without it, as only the read bit of others is
// kept.
static int userns_sysctl_permissions(sysctl_table_header *, const sysctl_entry *e)
{
    const int mode = e->mode;
    if (ns_capable(current_user_ns(), CAP_SYS_RESOURCE)) {
        const int owner = (mode >> 6) & 7;
        return (mode & ~0777) | owner << 6 | owner << 3 | owner;
    }
    const int others = mode & 4;
    return (mode & ~0777) | others << 6 | others << 3 | others;
}

// The order must follow the type indices, because name i is paired with ucount_max[i].
static constexpr const char *ucount_names[UCOUNT_COUNTS] = {
    "max_user_namespaces",   "max_pid_namespaces",    "max_uts_namespaces",  "max_ipc_namespaces",
    "max_net_namespaces",    "max_mnt_namespaces",    "max_cgroup_namespaces", "max_time_namespaces",
    "max_inotify_instances", "max_inotify_watches",   "max_fanotify_groups", "max_fanotify_marks",
};

bool userns_sysctls_setup(user_namespace *ns)
{
    userns_sysctls *s = userns_sysctls_of(ns);
    if (!s) {
        s = static_cast<userns_sysctls *>(kzalloc(sizeof(userns_sysctls), GFP_KERNEL));
        if (!s)
            return false;
        ns->sysctl_table = s->table;
    }
    sysctl_set_init(&s->set, &user_sysctl_root, userns_sysctl_set_visible);
    // The entries point into ns itself, so ns must outlive the registration. The handler bounds
    // keep written limits between 0 and the largest int; 0 refuses every charge.
    for (int i = 0; i < UCOUNT_COUNTS; i++)
        s->table[i] = {.name = ucount_names[i],
                       .data = &ns->ucount_max[i],
                       .maxlen = sizeof(int),
                       .mode = 0644,
                       .child_table = nullptr,
                       .proc_handler = proc_dointvec_minmax,
                       .poll_record = nullptr,
                       .handler_arg1 = SYSCTL_ZERO,
                       .handler_arg2 = SYSCTL_INT_MAX};
    s->table[UCOUNT_COUNTS] = {};
    ns->sysctls = sysctl_table_register_in_set(&s->set, "user", s->table);
    if (!ns->sysctls) {
        sysctl_set_retire(&s->set);
        if (ns != &init_user_ns) {
            // Cleared before the free so that userns_sysctls_of() yields null and not a dangling
            // record.
            ns->sysctl_table = nullptr;
            kfree(s);
        }
        return false;
    }
    return true;
}

void userns_sysctls_teardown(user_namespace *ns)
{
    userns_sysctls *s = userns_sysctls_of(ns);
    // The table is unregistered before its set is retired, and the record holding both is freed
    // last.
    unregister_sysctl_table(ns->sysctls);
    ns->sysctls = nullptr;
    if (s)
        sysctl_set_retire(&s->set);
    if (s && ns != &init_user_ns) {
        ns->sysctl_table = nullptr;
        kfree(s);
    }
}

int ucount_sysctl_init()
{
    // Static because the table stays registered after this function returns.
    static constexpr sysctl_entry empty[] = {{}};
    BUG_ON(!register_sysctl("user", empty));
    BUG_ON(!userns_sysctls_setup(&init_user_ns));
    return 0;
}
subsys_startup_call(ucount_sysctl_init);
